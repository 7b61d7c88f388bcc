/*
 * tarn-cpu.h: the CPU backend of the tensor library: thread pools, compute
 * plans and graph execution on the calling thread plus workers, processor
 * feature queries, single-element accessors of host tensors, and the CPU
 * backend object.
 *
 * A graph runs on n threads: the calling thread is thread 0, the others are
 * the workers of a thread pool that sleep between graphs. Every thread walks
 * the node list in lockstep, a barrier between consecutive nodes.
 */
#ifndef TARN_CPU_H
#define TARN_CPU_H

#include "tarn.h"
#include "tarn-backend.h"

#ifdef __cplusplus
extern "C" {
#endif
TARN_API_BEGIN

#define TARN_MAX_N_THREADS 512      /* processor slots of a placement mask */
#define TARN_DEFAULT_N_THREADS 4    /* threads of a plan without pool or count */
#define TARN_DEFAULT_POLL_LEVEL 50u /* idle spinning of workers, 0 to 100 */

/* Scheduling priority of the threads of a pool. */
enum tarn_sched_priority {
    TARN_SCHED_PRIO_LOW      = -1,
    TARN_SCHED_PRIO_NORMAL   = 0,
    TARN_SCHED_PRIO_MEDIUM   = 1,
    TARN_SCHED_PRIO_HIGH     = 2,
    TARN_SCHED_PRIO_REALTIME = 3
};

/* Parameters of a thread pool. Processor masks are recorded but not applied
 * on this platform. */
typedef struct tarn_threadpool_params {
    bool cpu_mask[TARN_MAX_N_THREADS]; /* processors the threads may use; all false: no placement */
    int32_t n_threads;                 /* threads, the caller's included */
    int32_t priority;                  /* enum tarn_sched_priority */
    uint32_t poll_level;               /* 0 to 100: idle workers spin poll_level x 131072 rounds, then sleep */
    bool strict_cpu_placement;         /* one processor of the mask per thread instead of the whole mask */
    bool start_paused;                 /* create the workers asleep */
} tarn_threadpool_params;

typedef struct tarn_threadpool tarn_threadpool;

/* Fills params for n_threads threads: empty mask, normal priority, poll level
 * 50, no strict placement, not paused. */
void tarn_threadpool_params_init(tarn_threadpool_params *params, int n_threads);

/* Returns parameters filled as by tarn_threadpool_params_init. */
tarn_threadpool_params tarn_threadpool_params_default(int n_threads);

/* True when two parameter records ask for the same pool: thread count,
 * priority, poll level, placement and mask (start_paused is ignored). */
bool tarn_threadpool_params_match(const tarn_threadpool_params *a, const tarn_threadpool_params *b);

/* Thread pool constructor and destructor. tarn_threadpool_new starts
 * n_threads - 1 workers (the caller is thread 0 of every run); a thread that
 * cannot be started is fatal. tarn_threadpool_free stops and joins the
 * workers and releases the pool; NULL is ignored. A pool runs one graph at a
 * time. */
tarn_threadpool *tarn_threadpool_new(const tarn_threadpool_params *params);
void tarn_threadpool_free(tarn_threadpool *pool);

/* Puts the workers to sleep until resumed or the next run; resume wakes
 * them. Both are no-ops when already in that state. */
void tarn_threadpool_pause(tarn_threadpool *pool);
void tarn_threadpool_resume(tarn_threadpool *pool);

/* The pool's shared work counter for kernels that balance work dynamically:
 * set stores value, add returns the previous value (atomic fetch-and-add).
 * The counter is reset to 0 at the start of every run. */
void tarn_threadpool_chunk_set(tarn_threadpool *pool, int value);
int tarn_threadpool_chunk_add(tarn_threadpool *pool, int value);

/* ---- graph execution ---- */

/*
 * How a graph runs: threads, scratch and the abort hook. Made by
 * tarn_graph_plan; the caller supplies work_data (at least work_size bytes)
 * before tarn_graph_compute.
 */
typedef struct tarn_compute_plan {
    size_t work_size;                   /* scratch bytes the run needs */
    uint8_t *work_data;                 /* caller's scratch of at least work_size bytes */
    int n_threads;                      /* threads of the run */
    tarn_threadpool *pool;              /* pool to run on, or null for one made for this run */
    tarn_abort_callback abort_callback; /* polled by thread 0 between nodes; true stops the run */
    void *abort_user_data;
    bool use_ref; /* attention takes its per-row reference strategy */
} tarn_compute_plan;

/* Plans a graph: the largest task count of any node (at most n_threads) and
 * the largest scratch need. n_threads <= 0 means the pool's thread count, or
 * TARN_DEFAULT_N_THREADS without a pool. */
tarn_compute_plan tarn_graph_plan(const tarn_cgraph *graph, int n_threads, tarn_threadpool *pool);

/* Runs every node of the graph on the plan's threads and returns
 * TARN_STATUS_SUCCESS, or TARN_STATUS_ABORTED when the abort callback
 * stopped the run (later nodes are then not computed). A plan without
 * work_data for a non-zero work_size is fatal. */
tarn_status tarn_graph_compute(tarn_cgraph *graph, tarn_compute_plan *plan);

/* Plans, takes the scratch from ctx (tarn_new_buffer) and computes. */
tarn_status tarn_graph_compute_with_ctx(tarn_context *ctx, tarn_cgraph *graph, int n_threads);

/* One-time set-up of the CPU tables (binary16 values, GELU tables, e8m0
 * scales). Every CPU entry point calls it; safe to call repeatedly and from
 * several threads. */
void tarn_cpu_init(void);

/* ---- processor features ----
 * True when this build can use the instruction set and the processor (and
 * its operating system) supports it. */
int tarn_cpu_has_sse3(void);
int tarn_cpu_has_ssse3(void);
int tarn_cpu_has_avx(void);
int tarn_cpu_has_avx_vnni(void);
int tarn_cpu_has_avx2(void);
int tarn_cpu_has_bmi2(void);
int tarn_cpu_has_f16c(void);
int tarn_cpu_has_fma(void);
int tarn_cpu_has_avx512(void);
int tarn_cpu_has_avx512_vbmi(void);
int tarn_cpu_has_avx512_vnni(void);
int tarn_cpu_has_avx512_bf16(void);
int tarn_cpu_has_amx_int8(void);
int tarn_cpu_has_neon(void);
int tarn_cpu_has_arm_fma(void);
int tarn_cpu_has_fp16_va(void);
int tarn_cpu_has_dotprod(void);
int tarn_cpu_has_matmul_int8(void);
int tarn_cpu_has_sve(void);
int tarn_cpu_get_sve_cnt(void); /* SVE vector length in bytes, 0 without SVE */
int tarn_cpu_has_sme(void);
int tarn_cpu_has_riscv_v(void);
int tarn_cpu_get_rvv_vlen(void); /* RISC-V vector length in bytes, 0 without it */
int tarn_cpu_has_vsx(void);
int tarn_cpu_has_vxe(void);
int tarn_cpu_has_wasm_simd(void);

/* ---- vector helpers on the caller's arrays ---- */

/* y[i] = exp(x[i] - max) for n floats with the CPU's vector exponential
 * (within a few units in the last place of expf; -infinity gives 0);
 * returns the sum of y in double precision. y may equal x. */
double tarn_cpu_exp_sum_f32(int64_t n, float *y, const float *x, float max);

/* No NUMA handling on this platform: init does nothing, is_numa is false. */
void tarn_numa_init(int strategy);
bool tarn_is_numa(void);

/* ---- CPU type table ---- */

typedef void (*tarn_vec_dot_fn)(int n, float *s, size_t bs, const void *x, size_t bx, const void *y, size_t by,
                                int nrc);

/* What the CPU does with one element type: its conversion from f32 (null
 * when the CPU has none), its dot product against dot_partner_type (the
 * type the right operand of a matrix product is converted to;
 * TARN_TYPE_COUNT when the type has none) and how many rows one dot-product
 * call handles. */
typedef struct tarn_cpu_type_info {
    tarn_from_float_fn from_f32_row;
    tarn_vec_dot_fn vec_dot;
    tarn_type dot_partner_type;
    int64_t dot_rows;
} tarn_cpu_type_info;

/* The CPU table entry of a type (read-only, process-wide). */
const tarn_cpu_type_info *tarn_get_type_traits_cpu(tarn_type type);

/* ---- element accessors ----
 *
 * Single elements of tensors whose data lies in host memory (data inside a
 * context or in a host buffer), for tools and tests; graphs never use them.
 * Element types I8, I16, I32, F16, BF16 and F32 are accepted, any other type
 * is fatal ("<function>: element access to type <name> is not supported").
 * A tensor without data, in a non-host buffer, or an index outside the shape
 * is fatal as well.
 *
 * Conversions: a float stored into an integer type truncates toward zero as
 * a C cast does, but values beyond the type's range saturate to its limits
 * and NaN stores 0; an integer stored into a narrower integer type saturates
 * likewise. Values go into F16 and BF16 through f32 with round-to-nearest-even
 * (beyond the binary16 range: infinity). Integer reads and writes of integer
 * types are exact; reading a float type as an integer truncates as above.
 *
 * The _1d forms take element i of the tensor's flat order (dimension 0
 * fastest) and map it through the shape and strides, so views, permuted and
 * transposed tensors read the element a copy into a contiguous tensor would
 * hold at i. The _nd forms take the element at (i0, i1, i2, i3) through the
 * strides. None of them synchronise: concurrent writes to one element race.
 */

/* A one-element I32 (F32) tensor in ctx holding value. ctx must allocate
 * data (no_alloc unset). The context owns the tensor. */
tarn_tensor *tarn_new_i32(tarn_context *ctx, int32_t value);
tarn_tensor *tarn_new_f32(tarn_context *ctx, float value);

/* Stores value, converted once, into every element; returns tensor. */
tarn_tensor *tarn_set_i32(tarn_tensor *tensor, int32_t value);
tarn_tensor *tarn_set_f32(tarn_tensor *tensor, float value);

/* Element i of the flat order, 0 <= i < tarn_nelements(tensor). */
int32_t tarn_get_i32_1d(const tarn_tensor *tensor, int i);
void tarn_set_i32_1d(const tarn_tensor *tensor, int i, int32_t value);
float tarn_get_f32_1d(const tarn_tensor *tensor, int i);
void tarn_set_f32_1d(const tarn_tensor *tensor, int i, float value);

/* Element (i0, i1, i2, i3), each index in [0, ne[d]). */
int32_t tarn_get_i32_nd(const tarn_tensor *tensor, int i0, int i1, int i2, int i3);
void tarn_set_i32_nd(const tarn_tensor *tensor, int i0, int i1, int i2, int i3, int32_t value);
float tarn_get_f32_nd(const tarn_tensor *tensor, int i0, int i1, int i2, int i3);
void tarn_set_f32_nd(const tarn_tensor *tensor, int i0, int i1, int i2, int i3, float value);

/* ---- the CPU backend ---- */

/* Creates a CPU backend: 4 threads, no pool of its own (each graph gets a
 * pool for its run), no abort callback. Released with tarn_backend_free. */
tarn_backend_t tarn_backend_cpu_init(void);

/* True when backend is a CPU backend; false for null. */
bool tarn_backend_is_cpu(tarn_backend_t backend);

/* Threads of the backend's later graph runs (n >= 1). */
void tarn_backend_cpu_set_n_threads(tarn_backend_t backend_cpu, int n_threads);

/* Runs later graphs on pool (null: a pool per run). A different pool that
 * replaces the previous one pauses the previous one. The caller keeps
 * ownership of both. */
void tarn_backend_cpu_set_threadpool(tarn_backend_t backend_cpu, tarn_threadpool *pool);

/* Polled by the backend's graph runs between nodes; true stops the run. */
void tarn_backend_cpu_set_abort_callback(tarn_backend_t backend_cpu, tarn_abort_callback abort_callback,
                                         void *abort_callback_data);

/* Attention takes its per-row reference strategy when set. */
void tarn_backend_cpu_set_use_ref(tarn_backend_t backend_cpu, bool use_ref);

/* The CPU registry entry: one device, "CPU". Process-wide, never freed. */
tarn_backend_reg_t tarn_backend_cpu_reg(void);

/* The repacking buffer type for weights ("CPU_REPACK"), listed among the
 * CPU device's extra buffer types. Q4_0 weights with a multiple of 8 rows
 * written into it (whole tensors at once) are stored merged 8 rows at a time
 * on processors with AVX2 or wider vectors, and their matrix products run
 * kernels for that layout; reads return the plain layout. Not a host
 * buffer type. Process-wide, never freed. */
tarn_backend_buffer_type_t tarn_backend_cpu_repack_buffer_type(void);

TARN_API_END
#ifdef __cplusplus
}
#endif

#endif /* TARN_CPU_H */
