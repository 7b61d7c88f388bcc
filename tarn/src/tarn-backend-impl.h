/*
 * tarn-backend-impl.h: the operation tables every backend fills in.
 *
 * Each object is a record whose first member is its table of operations,
 * followed by its own fields and a `context` pointer for private state. The
 * public wrappers in tarn-backend.cpp check their handle, apply the default
 * documented on a slot when that slot is null, and dispatch; the core never
 * calls a slot directly. Tables are `static const` in each backend, one slot
 * per line, with NULL written out for every slot left empty.
 *
 * Divisions: buffer types, buffers, backends, events, devices, registry
 * entries, loadable libraries, internal helpers shared by the core files.
 */
#pragma once

#include "tarn-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Interface version a loadable backend library must report. */
#define TARN_BACKEND_API_VERSION 2

/* ---- buffer types ---- */

struct tarn_backend_buffer_type_i {
    /* Required. Name for logs. */
    const char *(*get_name)(tarn_backend_buffer_type_t buft);
    /* Required. Allocates a buffer of `size` > 0 bytes; null (after one error line) on failure. */
    tarn_backend_buffer_t (*alloc_buffer)(tarn_backend_buffer_type_t buft, size_t size);
    /* Required. Alignment of tensor addresses in bytes. */
    size_t (*get_alignment)(tarn_backend_buffer_type_t buft);
    /* Optional. Largest buffer; default SIZE_MAX. */
    size_t (*get_max_size)(tarn_backend_buffer_type_t buft);
    /* Optional. Bytes a tensor needs (padding, repacking); default tarn_nbytes. */
    size_t (*get_alloc_size)(tarn_backend_buffer_type_t buft, const struct tarn_tensor *tensor);
    /* Optional. True for plain host memory; default false. */
    bool (*is_host)(tarn_backend_buffer_type_t buft);
};

struct tarn_backend_buffer_type {
    struct tarn_backend_buffer_type_i iface;
    tarn_backend_dev_t device; /* owning device; may be null */
    void *context;
};

/* ---- buffers ---- */

struct tarn_backend_buffer_i {
    /* Optional. Releases the memory and `context` (not the record); default nothing. */
    void (*free_buffer)(tarn_backend_buffer_t buffer);
    /* Required. First byte of the buffer; must not be null. */
    void *(*get_base)(tarn_backend_buffer_t buffer);
    /* Optional. Prepares a tensor just bound to the buffer; default success. */
    enum tarn_status (*init_tensor)(tarn_backend_buffer_t buffer, struct tarn_tensor *tensor);
    /* Optional. Fills `size` bytes at `offset` of the tensor; the public memset requires it. */
    void (*memset_tensor)(tarn_backend_buffer_t buffer, struct tarn_tensor *tensor, uint8_t value, size_t offset,
                          size_t size);
    /* Required. Writes `size` bytes at `offset` of the tensor from host memory. */
    void (*set_tensor)(tarn_backend_buffer_t buffer, struct tarn_tensor *tensor, const void *data, size_t offset,
                       size_t size);
    /* Required. Reads `size` bytes at `offset` of the tensor into host memory. */
    void (*get_tensor)(tarn_backend_buffer_t buffer, const struct tarn_tensor *tensor, void *data, size_t offset,
                       size_t size);
    /* Optional. Copies src (any buffer) into dst (this buffer); false if unsupported; default unsupported. */
    bool (*cpy_tensor)(tarn_backend_buffer_t buffer, const struct tarn_tensor *src, struct tarn_tensor *dst);
    /* Required. Fills the whole buffer with `value`. */
    void (*clear)(tarn_backend_buffer_t buffer, uint8_t value);
    /* Optional. Forgets per-tensor state before the buffer is reused; default nothing. */
    void (*reset)(tarn_backend_buffer_t buffer);
};

struct tarn_backend_buffer {
    struct tarn_backend_buffer_i iface;
    tarn_backend_buffer_type_t buft; /* the type that made it */
    void *context;
    size_t size; /* bytes */
    enum tarn_backend_buffer_usage usage;
};

/* Creates a buffer record (released by tarn_backend_buffer_free). */
tarn_backend_buffer_t tarn_backend_buffer_init(tarn_backend_buffer_type_t buft, struct tarn_backend_buffer_i iface,
                                               void *context, size_t size);

/* Copies between two buffers through the destination's cpy_tensor; false when it declines. */
bool tarn_backend_buffer_copy_tensor(const struct tarn_tensor *src, struct tarn_tensor *dst);

/*
 * One buffer made of several (a context's tensors split over buffers of
 * limited size). Its size is the sum; free, clear and usage apply to every
 * part. Takes ownership of the parts.
 */
tarn_backend_buffer_t tarn_backend_multi_buffer_alloc_buffer(tarn_backend_buffer_t *buffers, size_t n_buffers);
bool tarn_backend_buffer_is_multi_buffer(tarn_backend_buffer_t buffer);
void tarn_backend_multi_buffer_set_usage(tarn_backend_buffer_t buffer, enum tarn_backend_buffer_usage usage);

/* ---- backends ---- */

struct tarn_backend_i {
    /* Required. Name for logs. */
    const char *(*get_name)(tarn_backend_t backend);
    /* Required. Releases the context and the backend record. */
    void (*free)(tarn_backend_t backend);
    /* Optional. Queued tensor write/read; default: the synchronous buffer path. */
    void (*set_tensor_async)(tarn_backend_t backend, struct tarn_tensor *tensor, const void *data, size_t offset,
                             size_t size);
    void (*get_tensor_async)(tarn_backend_t backend, const struct tarn_tensor *tensor, void *data, size_t offset,
                             size_t size);
    /* Optional. Queued copy into this (destination) backend; false if it cannot; default synchronous copy. */
    bool (*copy_tensor_async)(tarn_backend_t backend_src, tarn_backend_t backend_dst, const struct tarn_tensor *src,
                              struct tarn_tensor *dst);
    /* Optional. Waits for queued work; default: nothing to wait for. */
    void (*synchronize)(tarn_backend_t backend);
    /* Optional, as a group. Reusable execution plans; the public calls are fatal without them. */
    tarn_backend_graph_plan_t (*graph_plan_create)(tarn_backend_t backend, const struct tarn_cgraph *cgraph);
    void (*graph_plan_free)(tarn_backend_t backend, tarn_backend_graph_plan_t plan);
    void (*graph_plan_renew)(tarn_backend_t backend, tarn_backend_graph_plan_t plan, const struct tarn_cgraph *cgraph);
    enum tarn_status (*graph_plan_compute)(tarn_backend_t backend, tarn_backend_graph_plan_t plan);
    /* Required. Computes every node of the graph (may return before it has finished). */
    enum tarn_status (*graph_compute)(tarn_backend_t backend, struct tarn_cgraph *cgraph);
    /* Optional. Records an event / makes the backend wait for one; required when the device has events. */
    void (*event_record)(tarn_backend_t backend, tarn_backend_event_t event);
    void (*event_wait)(tarn_backend_t backend, tarn_backend_event_t event);
    /* Optional. May reorder or fuse the nodes of a split before it runs; default nothing. */
    void (*graph_optimize)(tarn_backend_t backend, struct tarn_cgraph *cgraph);
};

struct tarn_backend {
    tarn_guid_t guid; /* identity of the backend kind */
    struct tarn_backend_i iface;
    tarn_backend_dev_t device;
    void *context;
};

/* ---- events ---- */

struct tarn_backend_event {
    tarn_backend_dev_t device;
    void *context;
};

/* ---- devices ---- */

struct tarn_backend_device_i {
    /* Required. Short name ("CPU"); the registry looks devices up by it. */
    const char *(*get_name)(tarn_backend_dev_t dev);
    /* Required. Longer description (processor model). */
    const char *(*get_description)(tarn_backend_dev_t dev);
    /* Required. Free and total memory in bytes. */
    void (*get_memory)(tarn_backend_dev_t dev, size_t *free, size_t *total);
    /* Required. Device kind. */
    enum tarn_backend_dev_type (*get_type)(tarn_backend_dev_t dev);
    /* Required. All properties at once. */
    void (*get_props)(tarn_backend_dev_t dev, struct tarn_backend_dev_props *props);
    /* Required. Creates a backend; `params` is a device-specific string or null. */
    tarn_backend_t (*init_backend)(tarn_backend_dev_t dev, const char *params);
    /* Required. Preferred buffer type for the device's tensors. */
    tarn_backend_buffer_type_t (*get_buffer_type)(tarn_backend_dev_t dev);
    /* Optional. Pinned host buffer type; default none (null). */
    tarn_backend_buffer_type_t (*host_buffer_type)(tarn_backend_dev_t dev);
    /* Optional. Wraps caller memory as a buffer; default none (null). */
    tarn_backend_buffer_t (*buffer_from_host_ptr)(tarn_backend_dev_t dev, void *ptr, size_t size,
                                                  size_t max_tensor_size);
    /* Required. Whether the device can compute `op` with its sources where they are. */
    bool (*supports_op)(tarn_backend_dev_t dev, const struct tarn_tensor *op);
    /* Required. Whether the device can compute on tensors in buffers of `buft`. */
    bool (*supports_buft)(tarn_backend_dev_t dev, tarn_backend_buffer_type_t buft);
    /* Optional. Whether the device wants `op` although its weights live in host memory; default false. */
    bool (*offload_op)(tarn_backend_dev_t dev, const struct tarn_tensor *op);
    /* Optional, as a group. Events; default: the device has none (event_new gives null). */
    tarn_backend_event_t (*event_new)(tarn_backend_dev_t dev);
    void (*event_free)(tarn_backend_dev_t dev, tarn_backend_event_t event);
    void (*event_synchronize)(tarn_backend_dev_t dev, tarn_backend_event_t event);
};

struct tarn_backend_device {
    struct tarn_backend_device_i iface;
    tarn_backend_reg_t reg; /* registry entry the device belongs to */
    void *context;
};

/* ---- registry entries ---- */

struct tarn_backend_reg_i {
    /* Required. Name of the backend kind ("CPU", "BLAS"). */
    const char *(*get_name)(tarn_backend_reg_t reg);
    /* Required. Number of devices and device by index. */
    size_t (*get_device_count)(tarn_backend_reg_t reg);
    tarn_backend_dev_t (*get_device)(tarn_backend_reg_t reg, size_t index);
    /* Optional. Extension function by name; default none (null). */
    void *(*get_proc_address)(tarn_backend_reg_t reg, const char *name);
};

struct tarn_backend_reg {
    int version; /* TARN_BACKEND_API_VERSION */
    struct tarn_backend_reg_i iface;
    void *context;
};

/* ---- loadable libraries ---- */

/*
 * A backend library exports "tarn_backend_init" (returns its registry entry,
 * or null) and may export "tarn_backend_score" (0: not usable on this
 * machine; among several libraries of one kind the highest score wins).
 */
typedef tarn_backend_reg_t (*tarn_backend_init_t)(void);
typedef int (*tarn_backend_score_t)(void);

#ifdef __cplusplus
#define TARN_BACKEND_DL_EXTERN extern "C"
#else
#define TARN_BACKEND_DL_EXTERN
#endif

/* Defines the library's "tarn_backend_init" entry point. */
#define TARN_BACKEND_DL_IMPL(reg_fn)                                                                           \
    TARN_BACKEND_DL_EXTERN __attribute__((visibility("default"))) tarn_backend_reg_t tarn_backend_init(void) { \
        return reg_fn();                                                                                       \
    }
/* Defines the library's "tarn_backend_score" entry point. */
#define TARN_BACKEND_DL_SCORE_IMPL(score_fn)                                                     \
    TARN_BACKEND_DL_EXTERN __attribute__((visibility("default"))) int tarn_backend_score(void) { \
        return score_fn();                                                                       \
    }

/* ---- internal helpers shared by the core files ---- */

/*
 * Test hook: the nth host buffer allocation from now on (1 = the next one)
 * fails as if the system refused the memory; 0 disarms it.
 */
void tarn_backend_cpu_buffer_fail_nth(int n);

/*
 * Looks for the best library "libtarn-<name>-*.so" (or "libtarn-<name>.so")
 * in `dir_path`, or in the executable's directory and the current directory
 * when it is null, and loads it. Returns the new entry or null.
 */
tarn_backend_reg_t tarn_backend_load_best(const char *name, bool silent, const char *dir_path);

#ifdef __cplusplus
}
#endif
