/*
 * tarn-backend.h: buffer types, buffers, backends, devices, events, the
 * process-wide backend registry and the scheduler that splits graphs over
 * several backends.
 *
 * Every object kind is a record with a table of operations (see
 * tarn-backend-impl.h); the functions here check their handle, apply the
 * documented default when an operation is absent, and dispatch. Broken
 * preconditions are fatal (TARN_ASSERT); failures caused by the environment
 * (memory, libraries on disk) return null, false or a negative status after
 * one log line.
 *
 * Divisions: buffer types, buffers, backends, events, devices, registry
 * entries, registry, scheduler, utilities, CPU buffer type.
 */
#pragma once

#include "tarn.h"
#include "tarn-alloc.h"

#ifdef __cplusplus
extern "C" {
#endif
TARN_API_BEGIN

typedef struct tarn_backend_event *tarn_backend_event_t;
typedef void *tarn_backend_graph_plan_t;
typedef struct tarn_backend_reg *tarn_backend_reg_t;
typedef struct tarn_backend_device *tarn_backend_dev_t;

/* ---- buffer types ---- */

/* Name of the buffer type, for logs ("CPU", "CPU_Mapped", ...). */
const char *tarn_backend_buft_name(tarn_backend_buffer_type_t buft);
/*
 * Allocates a buffer of `size` bytes. Size 0 gives a buffer record without
 * memory and without operations, so a zero-size tensor can still be given a
 * buffer. Returns null after one error line when memory is refused; the
 * caller owns the buffer (tarn_backend_buffer_free).
 */
tarn_backend_buffer_t tarn_backend_buft_alloc_buffer(tarn_backend_buffer_type_t buft, size_t size);
/* Alignment in bytes of tensor addresses in buffers of this type. */
size_t tarn_backend_buft_get_alignment(tarn_backend_buffer_type_t buft);
/* Largest buffer this type can allocate; SIZE_MAX when unlimited. */
size_t tarn_backend_buft_get_max_size(tarn_backend_buffer_type_t buft);
/* Bytes `tensor` needs in a buffer of this type (default: tarn_nbytes). */
size_t tarn_backend_buft_get_alloc_size(tarn_backend_buffer_type_t buft, const struct tarn_tensor *tensor);
/* True when buffers of this type are plain host memory readable by the CPU. */
bool tarn_backend_buft_is_host(tarn_backend_buffer_type_t buft);
/* The device this type belongs to (may be null for a free-standing type). */
tarn_backend_dev_t tarn_backend_buft_get_device(tarn_backend_buffer_type_t buft);

/* ---- buffers ---- */

/* What a buffer holds; the scheduler keeps operations on weights with them. */
enum tarn_backend_buffer_usage {
    TARN_BUFFER_USAGE_ANY     = 0,
    TARN_BUFFER_USAGE_WEIGHTS = 1,
    TARN_BUFFER_USAGE_COMPUTE = 2,
};

const char *tarn_backend_buffer_name(tarn_backend_buffer_t buffer);
/* Releases the buffer's memory and record; null is ignored. */
void tarn_backend_buffer_free(tarn_backend_buffer_t buffer);
/* First byte of the buffer; null for a zero-size buffer. */
void *tarn_backend_buffer_get_base(tarn_backend_buffer_t buffer);
size_t tarn_backend_buffer_get_size(tarn_backend_buffer_t buffer);
/* Lets the buffer prepare a tensor just bound to it (default: nothing). */
enum tarn_status tarn_backend_buffer_init_tensor(tarn_backend_buffer_t buffer, struct tarn_tensor *tensor);
size_t tarn_backend_buffer_get_alignment(tarn_backend_buffer_t buffer);
size_t tarn_backend_buffer_get_max_size(tarn_backend_buffer_t buffer);
size_t tarn_backend_buffer_get_alloc_size(tarn_backend_buffer_t buffer, const struct tarn_tensor *tensor);
/* Fills the whole buffer with `value` (nothing for a zero-size buffer). */
void tarn_backend_buffer_clear(tarn_backend_buffer_t buffer, uint8_t value);
bool tarn_backend_buffer_is_host(tarn_backend_buffer_t buffer);
/* Sets the usage; on a multi-buffer also on every part. */
void tarn_backend_buffer_set_usage(tarn_backend_buffer_t buffer, enum tarn_backend_buffer_usage usage);
enum tarn_backend_buffer_usage tarn_backend_buffer_get_usage(tarn_backend_buffer_t buffer);
tarn_backend_buffer_type_t tarn_backend_buffer_get_type(tarn_backend_buffer_t buffer);
/* Forgets per-tensor state before the buffer is reused (default: nothing). */
void tarn_backend_buffer_reset(tarn_backend_buffer_t buffer);

/*
 * Copies `src` into `dst`; both must have the same type, extents and
 * strides. Works across any two buffers, through host memory if needed.
 */
void tarn_backend_tensor_copy(struct tarn_tensor *src, struct tarn_tensor *dst);

/* ---- backends ---- */

/* 16-byte identity of the backend's kind (compare with tarn_guid_matches). */
tarn_guid_t tarn_backend_guid(tarn_backend_t backend);
/* Name of the backend; "NULL" for a null backend. */
const char *tarn_backend_name(tarn_backend_t backend);
/* Releases the backend; null is ignored. */
void tarn_backend_free(tarn_backend_t backend);

tarn_backend_buffer_type_t tarn_backend_get_default_buffer_type(tarn_backend_t backend);
tarn_backend_buffer_t tarn_backend_alloc_buffer(tarn_backend_t backend, size_t size);
size_t tarn_backend_get_alignment(tarn_backend_t backend);
size_t tarn_backend_get_max_size(tarn_backend_t backend);

/*
 * Tensor data transfer. Size 0 does nothing; otherwise the tensor (or its
 * view source) must have a buffer and data, and offset + size must not pass
 * the tensor's byte size (fatal otherwise). The asynchronous forms use the
 * backend's queue when it has one and the synchronous path otherwise.
 */
void tarn_backend_tensor_set_async(tarn_backend_t backend, struct tarn_tensor *tensor, const void *data, size_t offset,
                                   size_t size);
void tarn_backend_tensor_get_async(tarn_backend_t backend, const struct tarn_tensor *tensor, void *data, size_t offset,
                                   size_t size);
void tarn_backend_tensor_set(struct tarn_tensor *tensor, const void *data, size_t offset, size_t size);
void tarn_backend_tensor_get(const struct tarn_tensor *tensor, void *data, size_t offset, size_t size);
void tarn_backend_tensor_memset(struct tarn_tensor *tensor, uint8_t value, size_t offset, size_t size);

/* Waits until every queued operation of the backend has finished. */
void tarn_backend_synchronize(tarn_backend_t backend);

/* Reusable execution plans; only for backends that offer them (fatal otherwise). */
tarn_backend_graph_plan_t tarn_backend_graph_plan_create(tarn_backend_t backend, struct tarn_cgraph *cgraph);
void tarn_backend_graph_plan_free(tarn_backend_t backend, tarn_backend_graph_plan_t plan);
enum tarn_status tarn_backend_graph_plan_compute(tarn_backend_t backend, tarn_backend_graph_plan_t plan);

/* Runs the graph and waits for it; the _async form returns once queued. */
enum tarn_status tarn_backend_graph_compute(tarn_backend_t backend, struct tarn_cgraph *cgraph);
enum tarn_status tarn_backend_graph_compute_async(tarn_backend_t backend, struct tarn_cgraph *cgraph);

/* Capability queries, answered by the backend's device. */
bool tarn_backend_supports_op(tarn_backend_t backend, const struct tarn_tensor *op);
bool tarn_backend_supports_buft(tarn_backend_t backend, tarn_backend_buffer_type_t buft);
bool tarn_backend_offload_op(tarn_backend_t backend, const struct tarn_tensor *op);

/*
 * Copies `src` (on backend_src) into `dst` (on backend_dst) without waiting
 * when the destination backend can; otherwise synchronises both and copies.
 */
void tarn_backend_tensor_copy_async(tarn_backend_t backend_src, tarn_backend_t backend_dst, struct tarn_tensor *src,
                                    struct tarn_tensor *dst);

tarn_backend_dev_t tarn_backend_get_device(tarn_backend_t backend);

/* ---- events ---- */

/* New event on `device`, or null when the device has no events. */
tarn_backend_event_t tarn_backend_event_new(tarn_backend_dev_t device);
/* Releases the event; null is ignored. */
void tarn_backend_event_free(tarn_backend_event_t event);
void tarn_backend_event_record(tarn_backend_event_t event, tarn_backend_t backend);
void tarn_backend_event_synchronize(tarn_backend_event_t event);
void tarn_backend_event_wait(tarn_backend_t backend, tarn_backend_event_t event);

/* ---- devices ---- */

enum tarn_backend_dev_type {
    TARN_BACKEND_DEVICE_TYPE_CPU            = 0, /* the host processor */
    TARN_BACKEND_DEVICE_TYPE_GPU            = 1, /* a discrete GPU with its own memory */
    TARN_BACKEND_DEVICE_TYPE_INTEGRATED_GPU = 2, /* a GPU sharing host memory */
    TARN_BACKEND_DEVICE_TYPE_ACCELERATOR    = 3, /* takes only some operations (BLAS) */
};

/* What a device can do. */
struct tarn_backend_dev_caps {
    bool async;                /* asynchronous set/get/copy and compute */
    bool host_buffer;          /* offers a pinned host buffer type */
    bool buffer_from_host_ptr; /* can wrap caller memory as a buffer */
    bool events;               /* supports events */
};

struct tarn_backend_dev_props {
    const char *name;
    const char *description;
    size_t memory_free;  /* bytes */
    size_t memory_total; /* bytes */
    enum tarn_backend_dev_type type;
    struct tarn_backend_dev_caps caps;
};

const char *tarn_backend_dev_name(tarn_backend_dev_t device);
const char *tarn_backend_dev_description(tarn_backend_dev_t device);
void tarn_backend_dev_memory(tarn_backend_dev_t device, size_t *free, size_t *total);
enum tarn_backend_dev_type tarn_backend_dev_type(tarn_backend_dev_t device);
void tarn_backend_dev_get_props(tarn_backend_dev_t device, struct tarn_backend_dev_props *props);
tarn_backend_reg_t tarn_backend_dev_backend_reg(tarn_backend_dev_t device);
/* Creates a backend on the device; `params` is a device-specific string or null. */
tarn_backend_t tarn_backend_dev_init(tarn_backend_dev_t device, const char *params);
tarn_backend_buffer_type_t tarn_backend_dev_buffer_type(tarn_backend_dev_t device);
/* Pinned host buffer type of the device, or null. */
tarn_backend_buffer_type_t tarn_backend_dev_host_buffer_type(tarn_backend_dev_t device);
/* Wraps caller memory as a buffer (the caller keeps ownership of the memory). */
tarn_backend_buffer_t tarn_backend_dev_buffer_from_host_ptr(tarn_backend_dev_t device, void *ptr, size_t size,
                                                            size_t max_tensor_size);
bool tarn_backend_dev_supports_op(tarn_backend_dev_t device, const struct tarn_tensor *op);
bool tarn_backend_dev_supports_buft(tarn_backend_dev_t device, tarn_backend_buffer_type_t buft);
/* True when the device wants to run `op` although its weights are in host memory. */
bool tarn_backend_dev_offload_op(tarn_backend_dev_t device, const struct tarn_tensor *op);

/* ---- registry entries ---- */

const char *tarn_backend_reg_name(tarn_backend_reg_t reg);
size_t tarn_backend_reg_dev_count(tarn_backend_reg_t reg);
tarn_backend_dev_t tarn_backend_reg_dev_get(tarn_backend_reg_t reg, size_t index);
/* Optional extension function of the backend by name, or null. */
void *tarn_backend_reg_get_proc_address(tarn_backend_reg_t reg, const char *name);

/* Signatures of the common extension functions handed out by name. */
typedef void (*tarn_backend_set_n_threads_t)(tarn_backend_t backend, int n_threads);
typedef tarn_backend_buffer_type_t *(*tarn_backend_dev_get_extra_bufts_t)(tarn_backend_dev_t device);
typedef void (*tarn_backend_set_abort_callback_t)(tarn_backend_t backend, bool (*abort_callback)(void *data),
                                                  void *abort_callback_data);

/* One name/value pair of "tarn_backend_get_features"; the list ends with a null name. */
struct tarn_backend_feature {
    const char *name;
    const char *value;
};
typedef struct tarn_backend_feature *(*tarn_backend_get_features_t)(tarn_backend_reg_t reg);

/* ---- registry ---- */

/*
 * The process-wide registry, created on first use with the built-in backends
 * (BLAS, then CPU). Registering and loading must not run concurrently with
 * lookups.
 */

/* Appends a registry entry and then each of its devices. */
void tarn_backend_register(tarn_backend_reg_t reg);
/* Appends one device. */
void tarn_backend_device_register(tarn_backend_dev_t device);

size_t tarn_backend_reg_count(void);
tarn_backend_reg_t tarn_backend_reg_get(size_t index);
/* Entry whose name matches without regard to case, or null. */
tarn_backend_reg_t tarn_backend_reg_by_name(const char *name);

size_t tarn_backend_dev_count(void);
tarn_backend_dev_t tarn_backend_dev_get(size_t index);
/* Device whose name matches without regard to case, or null. */
tarn_backend_dev_t tarn_backend_dev_by_name(const char *name);
/* First device of the type, or null. */
tarn_backend_dev_t tarn_backend_dev_by_type(enum tarn_backend_dev_type type);

/* Backend on the named device / first device of the type, or null. */
tarn_backend_t tarn_backend_init_by_name(const char *name, const char *params);
tarn_backend_t tarn_backend_init_by_type(enum tarn_backend_dev_type type, const char *params);
/* First GPU, else first integrated GPU, else first CPU; null if none. */
tarn_backend_t tarn_backend_init_best(void);

/*
 * Loads a backend library and registers it; returns its entry, or null
 * after one log line (cannot open, unsupported here, no entry point, init
 * failed or wrong interface version). The registry is unchanged on failure.
 */
tarn_backend_reg_t tarn_backend_load(const char *path);
/* Removes a loaded entry with its devices and closes its library; unknown entries are ignored. */
void tarn_backend_unload(tarn_backend_reg_t reg);
/*
 * Loads the best-scoring library of every known backend kind from the
 * executable's directory and the current directory (or from `dir_path`),
 * then the library named by TARN_BACKEND_PATH, if set.
 */
void tarn_backend_load_all(void);
void tarn_backend_load_all_from_path(const char *dir_path);

/* ---- scheduler ---- */

/*
 * Splits graphs over several backends (priority order, the CPU last), copies
 * tensors between them and plans their compute memory with one graph
 * allocator. Typical use: new → reserve (worst-case graph) → for each graph
 * alloc_graph (optional) → graph_compute → read outputs. One thread uses a
 * scheduler at a time.
 */
typedef struct tarn_backend_sched *tarn_backend_sched_t;

#define TARN_SCHED_MAX_BACKENDS 16
#define TARN_SCHED_MAX_SPLIT_INPUTS 30
#define TARN_SCHED_MAX_COPIES 4

/*
 * Observer of node evaluation. With ask set it answers whether it wants to
 * see node `t`; without ask it receives the computed node and returns false
 * to stop the whole computation.
 */
typedef bool (*tarn_backend_sched_eval_callback)(struct tarn_tensor *t, bool ask, void *user_data);

/*
 * Creates a scheduler over `n_backends` backends (at most 16; the last must be
 * a CPU device). `bufts` gives each backend's compute buffer type, or is null
 * for the defaults. `graph_size` bounds the nodes and leafs of the graphs it
 * will see; `parallel` keeps 4 copies of inputs for pipelining; `op_offload`
 * lets a preferred backend take operations on host weights.
 */
tarn_backend_sched_t tarn_backend_sched_new(tarn_backend_t *backends, tarn_backend_buffer_type_t *bufts, int n_backends,
                                            size_t graph_size, bool parallel, bool op_offload);
/* Releases the scheduler and its compute buffers (not the backends); null is ignored. */
void tarn_backend_sched_free(tarn_backend_sched_t sched);

/* Plans `measure_graph` and grows the compute buffers to fit it; false if memory is refused. */
bool tarn_backend_sched_reserve(tarn_backend_sched_t sched, struct tarn_cgraph *measure_graph);
/* As reserve without allocating; sizes[i] receives backend i's compute bytes. */
void tarn_backend_sched_reserve_size(tarn_backend_sched_t sched, struct tarn_cgraph *measure_graph, size_t *sizes);

int tarn_backend_sched_get_n_backends(tarn_backend_sched_t sched);
tarn_backend_t tarn_backend_sched_get_backend(tarn_backend_sched_t sched, int i);
/* Number of splits of the last graph. */
int tarn_backend_sched_get_n_splits(tarn_backend_sched_t sched);
/* Number of pipeline copies of the inputs: 1, or 4 for a parallel scheduler. */
int tarn_backend_sched_get_n_copies(tarn_backend_sched_t sched);
tarn_backend_buffer_type_t tarn_backend_sched_get_buffer_type(tarn_backend_sched_t sched, tarn_backend_t backend);
size_t tarn_backend_sched_get_buffer_size(tarn_backend_sched_t sched, tarn_backend_t backend);

/*
 * Pins a tensor to a backend for the next split (the pin lasts until the
 * scheduler is reset after that graph); get returns null when unassigned.
 */
void tarn_backend_sched_set_tensor_backend(tarn_backend_sched_t sched, struct tarn_tensor *node,
                                           tarn_backend_t backend);
tarn_backend_t tarn_backend_sched_get_tensor_backend(tarn_backend_sched_t sched, struct tarn_tensor *node);

/* Splits the graph and gives every tensor an address; false (one error line) on failure. */
bool tarn_backend_sched_alloc_graph(tarn_backend_sched_t sched, struct tarn_cgraph *graph);
/*
 * Allocates if needed and runs every split. Returns TARN_STATUS_SUCCESS, the
 * first failing backend's status, or TARN_STATUS_ALLOC_FAILED (-2) when the
 * graph cannot be allocated. The _async form does not wait for the backends.
 */
enum tarn_status tarn_backend_sched_graph_compute(tarn_backend_sched_t sched, struct tarn_cgraph *graph);
enum tarn_status tarn_backend_sched_graph_compute_async(tarn_backend_sched_t sched, struct tarn_cgraph *graph);
void tarn_backend_sched_synchronize(tarn_backend_sched_t sched);
/* Forgets the assignments and addresses of the last graph. */
void tarn_backend_sched_reset(tarn_backend_sched_t sched);
void tarn_backend_sched_set_eval_callback(tarn_backend_sched_t sched, tarn_backend_sched_eval_callback callback,
                                          void *user_data);

/* ---- utilities ---- */

/* A graph duplicated with all its tensors on another backend. */
struct tarn_backend_graph_copy {
    tarn_backend_buffer_t buffer;
    struct tarn_context *ctx_allocated;   /* tensors with data */
    struct tarn_context *ctx_unallocated; /* records used while copying */
    struct tarn_cgraph *graph;
};

/* Copies `graph` and its data into one buffer of `backend`; buffer is null on failure. */
struct tarn_backend_graph_copy tarn_backend_graph_copy(tarn_backend_t backend, struct tarn_cgraph *graph);
void tarn_backend_graph_copy_free(struct tarn_backend_graph_copy copy);

/* Called with each pair of matching nodes; returns false to stop. */
typedef bool (*tarn_backend_eval_callback)(int node_index, struct tarn_tensor *t1, struct tarn_tensor *t2,
                                           void *user_data);
/* Runs `graph` on both backends node by node and hands each pair of results to `callback`. */
bool tarn_backend_compare_graph_backend(tarn_backend_t backend1, tarn_backend_t backend2, struct tarn_cgraph *graph,
                                        tarn_backend_eval_callback callback, void *user_data,
                                        struct tarn_tensor *test_node);

/*
 * Binds `tensor` (no buffer, no data, no view source) to `addr` inside
 * `buffer`; the address and the tensor's allocation size must lie inside the
 * buffer (fatal otherwise).
 */
enum tarn_status tarn_backend_tensor_alloc(tarn_backend_buffer_t buffer, struct tarn_tensor *tensor, void *addr);
/* Points a view at its source's data in the source's buffer. */
enum tarn_status tarn_backend_view_init(struct tarn_tensor *tensor);

/* ---- CPU buffer type ---- */

/* Host memory aligned to 32 bytes; the type every backend can fall back to. */
tarn_backend_buffer_type_t tarn_backend_cpu_buffer_type(void);
/* Wraps caller memory (32-byte aligned) as a CPU buffer; freeing it releases nothing. */
tarn_backend_buffer_t tarn_backend_cpu_buffer_from_ptr(void *ptr, size_t size);

TARN_API_END
#ifdef __cplusplus
}
#endif
