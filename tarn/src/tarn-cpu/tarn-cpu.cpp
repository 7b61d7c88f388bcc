// The CPU backend: one-time tables, the CPU type table, feature queries, the
// compute plan and the graph executor (node loop on the thread pool).
//
// Divisions: one-time tables; type table; features; planning; execution.
#include "tarn-cpu-impl.h"

#include <math.h>
#include <string.h>

#include <atomic>

#include "ops-data.h"
#include "kernels/vec-dot/vec-dot.h"
#include "ops-mul-mat.h"
#include "repack.h"
#include "tarn-quants.h"
#include "threadpool.h"

// ---- one-time tables ----

float tarn_cpu_table_f32_f16[1 << 16];
tarn_fp16_t tarn_cpu_table_gelu_f16[1 << 16];
tarn_fp16_t tarn_cpu_table_gelu_quick_f16[1 << 16];
// Each table has one entry per input pattern: the three binary16 tables are indexed by all 65536
// bit patterns, this one by all 256 values of an e8m0 byte, and fill_tables writes every entry of
// all four.
float tarn_cpu_table_e8m0_half[1 << 8];

// GELU, tanh form, in f32: 0.5 x (1 + tanh(sqrt(2/pi) x (1 + 0.044715 x^2))).
static float gelu_f32(float x) {
    // Evaluated in f32; fill_tables rounds each result to binary16, so the table entries carry
    // that rounding rather than the exact f32 value.
    return 0.5f * x * (1.0f + tanhf(0x1.988454p-1f * x * (1.0f + 0x1.6e4e26p-5f * x * x)));
}

// For large negative x, expf overflows to infinity and the quotient becomes -0; for large positive
// x, expf underflows to 0 and the result is x itself.
static float gelu_quick_f32(float x) {
    return x / (1.0f + expf(-1.702f * x));
}

// The counter is 32-bit so that the loop can reach 1 << 16; a 16-bit counter would wrap to 0 and
// never end. The NaN and infinity patterns are converted too, so every index is valid.
static void fill_tables(void) {
    for (uint32_t i = 0; i < (1u << 16); i++) {
        const float x                    = tarn_fp16_to_fp32((tarn_fp16_t)i);
        tarn_cpu_table_f32_f16[i]        = x;
        tarn_cpu_table_gelu_f16[i]       = tarn_fp32_to_fp16(gelu_f32(x));
        tarn_cpu_table_gelu_quick_f16[i] = tarn_fp32_to_fp16(gelu_quick_f32(x));
    }
    // e = 128 gives 1.0, e = 0 gives 2^-128 (an f32 subnormal), and e = 255 gives 2^127.
    for (int e = 0; e < 256; e++) tarn_cpu_table_e8m0_half[e] = ldexpf(1.0f, e - 128);
}

// Double-checked initialisation: every graph computation calls this, and after the first call only
// the acquire load runs.
void tarn_cpu_init(void) {
    static std::atomic<bool> done{false};
    // Pairs with the release store below: a thread that sees true here also sees the filled
    // tables.
    if (done.load(std::memory_order_acquire)) return;
    // A throw-away context makes sure the core library is initialised. It is
    // made outside the critical section, which tarn_init takes itself.
    tarn_context_params params = {16, NULL, false};
    tarn_free(tarn_init(params));
    tarn_critical_section_start();
    // Relaxed is enough because the critical section orders this read against the store made under
    // the same lock by another thread. A second caller that raced past the fast path finds true
    // here and does nothing.
    if (!done.load(std::memory_order_relaxed)) {
        fill_tables();
        tarn_cpu_kernels_get();
        // The store comes last, so no thread takes the fast path before the tables and the kernel
        // set are in place.
        done.store(true, std::memory_order_release);
    }
    tarn_critical_section_end();
}

// ---- type table ----

static void f32_from_f32_row(const float *x, void *y, int64_t k) {
    // k elements, copied byte for byte with no conversion.
    memcpy(y, x, (size_t)k * sizeof(float));
}

static void f16_from_f32_row(const float *x, void *y, int64_t k) {
    // Converts through the fp16 routine of the selected kernel set, so the instruction-set variant
    // chosen at initialisation is used.
    tarn_cpu_kernels_get()->fp16->from_f32(k, (uint16_t *)y, x);
}

static void bf16_from_f32_row(const float *x, void *y, int64_t k) {
    tarn_fp32_to_bf16_row(x, (tarn_bf16_t *)y, k);
}

// Partner types and row counts are fixed by the block formats; vec_dot is
// the dot product of the selected instruction-set variant.
#define NONE TARN_TYPE_COUNT
// Entries are positional: entry i belongs to the type whose enum value is i. Unused enum values
// (4, 5, 31 to 33, 36 to 38) hold NULL functions and the NONE partner.
static const tarn_cpu_type_info type_traits_cpu[TARN_TYPE_COUNT] = {
    /* f32     */ {f32_from_f32_row, tarn_vec_dot_f32_rows, TARN_TYPE_F32, 1},
    /* f16     */ {f16_from_f32_row, tarn_vec_dot_f16_rows, TARN_TYPE_F16, 1},
    /* q4_0    */ {quantize_row_q4_0_ref, tarn_vec_dot_q4_0_q8_0, TARN_TYPE_Q8_0, 2},
    /* q4_1    */ {quantize_row_q4_1_ref, tarn_vec_dot_q4_1_q8_1, TARN_TYPE_Q8_1, 2},
    /* 4       */ {NULL, NULL, NONE, 0},
    /* 5       */ {NULL, NULL, NONE, 0},
    /* q5_0    */ {quantize_row_q5_0_ref, tarn_vec_dot_q5_0_q8_0, TARN_TYPE_Q8_0, 1},
    /* q5_1    */ {quantize_row_q5_1_ref, tarn_vec_dot_q5_1_q8_1, TARN_TYPE_Q8_1, 1},
    /* q8_0    */ {quantize_row_q8_0_ref, tarn_vec_dot_q8_0_q8_0, TARN_TYPE_Q8_0, 2},
    /* q8_1    */ {quantize_row_q8_1_ref, NULL, NONE, 1},
    /* q2_K    */ {quantize_row_q2_K_ref, tarn_vec_dot_q2_K_q8_K, TARN_TYPE_Q8_K, 1},
    /* q3_K    */ {quantize_row_q3_K_ref, tarn_vec_dot_q3_K_q8_K, TARN_TYPE_Q8_K, 1},
    /* q4_K    */ {quantize_row_q4_K_ref, tarn_vec_dot_q4_K_q8_K, TARN_TYPE_Q8_K, 2},
    /* q5_K    */ {quantize_row_q5_K_ref, tarn_vec_dot_q5_K_q8_K, TARN_TYPE_Q8_K, 1},
    /* q6_K    */ {quantize_row_q6_K_ref, tarn_vec_dot_q6_K_q8_K, TARN_TYPE_Q8_K, 2},
    /* q8_K    */ {quantize_row_q8_K_ref, NULL, NONE, 0},
    /* iq2_xxs */ {NULL, NULL, TARN_TYPE_Q8_K, 1},
    /* iq2_xs  */ {NULL, NULL, TARN_TYPE_Q8_K, 1},
    /* iq3_xxs */ {NULL, NULL, TARN_TYPE_Q8_K, 1},
    /* iq1_s   */ {NULL, NULL, TARN_TYPE_Q8_K, 1},
    /* iq4_nl  */ {NULL, NULL, TARN_TYPE_Q8_0, 1},
    /* iq3_s   */ {NULL, NULL, TARN_TYPE_Q8_K, 1},
    /* iq2_s   */ {NULL, NULL, TARN_TYPE_Q8_K, 1},
    /* iq4_xs  */ {NULL, NULL, TARN_TYPE_Q8_K, 1},
    /* i8      */ {NULL, NULL, NONE, 0},
    /* i16     */ {NULL, NULL, NONE, 0},
    /* i32     */ {NULL, NULL, NONE, 0},
    /* i64     */ {NULL, NULL, NONE, 0},
    /* f64     */ {NULL, NULL, NONE, 0},
    /* iq1_m   */ {NULL, NULL, TARN_TYPE_Q8_K, 1},
    /* bf16    */ {bf16_from_f32_row, tarn_vec_dot_bf16_rows, TARN_TYPE_BF16, 1},
    /* 31      */ {NULL, NULL, NONE, 0},
    /* 32      */ {NULL, NULL, NONE, 0},
    /* 33      */ {NULL, NULL, NONE, 0},
    /* tq1_0   */ {NULL, NULL, TARN_TYPE_Q8_K, 1},
    /* tq2_0   */ {NULL, NULL, TARN_TYPE_Q8_K, 1},
    /* 36      */ {NULL, NULL, NONE, 0},
    /* 37      */ {NULL, NULL, NONE, 0},
    /* 38      */ {NULL, NULL, NONE, 0},
    /* mxfp4   */ {NULL, NULL, TARN_TYPE_Q8_0, 1},
};
#undef NONE
// Checks only the number of entries, not their order; inserting a row out of place would shift
// every later type onto the wrong traits.
static_assert(sizeof(type_traits_cpu) / sizeof(type_traits_cpu[0]) == TARN_TYPE_COUNT, "one entry per type");

const tarn_cpu_type_info *tarn_get_type_traits_cpu(tarn_type type) {
    // An out-of-range type, including TARN_TYPE_COUNT itself, stops on the assertion instead of
    // reading past the table.
    TARN_ASSERT(type >= 0 && type < TARN_TYPE_COUNT);
    return &type_traits_cpu[type];
}

// ---- features ----
// Each answer needs the instruction set both compiled in and present.

static const tarn_cpu_features *features(void) {
    return tarn_cpu_features_get();
}

#if defined(__x86_64__) || defined(__i386__)
// The && short-circuits: when the instruction set was not compiled in, features() is never called
// and the answer is 0 even if the processor has it. On other architectures the macro is a constant
// 0.
#define X86_HAS(macro_defined, bit) ((macro_defined) && features()->bit)
#else
#define X86_HAS(macro_defined, bit) 0
#endif

#ifdef __SSE3__
// Each BUILT_ flag is 0 or 1 so that it can be used as an operand of X86_HAS in ordinary
// expressions rather than only in #if.
#define BUILT_SSE3 1
#else
#define BUILT_SSE3 0
#endif
#ifdef __SSSE3__
#define BUILT_SSSE3 1
#else
#define BUILT_SSSE3 0
#endif
#ifdef __AVX__
#define BUILT_AVX 1
#else
#define BUILT_AVX 0
#endif
#ifdef __AVXVNNI__
#define BUILT_AVX_VNNI 1
#else
#define BUILT_AVX_VNNI 0
#endif
#ifdef __AVX2__
#define BUILT_AVX2 1
#else
#define BUILT_AVX2 0
#endif
#ifdef __BMI2__
#define BUILT_BMI2 1
#else
#define BUILT_BMI2 0
#endif
#ifdef __F16C__
#define BUILT_F16C 1
#else
#define BUILT_F16C 0
#endif
#ifdef __FMA__
#define BUILT_FMA 1
#else
#define BUILT_FMA 0
#endif
#ifdef __AVX512F__
#define BUILT_AVX512 1
#else
#define BUILT_AVX512 0
#endif
#ifdef __AVX512VBMI__
#define BUILT_AVX512_VBMI 1
#else
#define BUILT_AVX512_VBMI 0
#endif
#ifdef __AVX512VNNI__
#define BUILT_AVX512_VNNI 1
#else
#define BUILT_AVX512_VNNI 0
#endif
#ifdef __AVX512BF16__
#define BUILT_AVX512_BF16 1
#else
#define BUILT_AVX512_BF16 0
#endif
#ifdef __AMX_INT8__
#define BUILT_AMX_INT8 1
#else
#define BUILT_AMX_INT8 0
#endif

int tarn_cpu_has_sse3(void) {
    return X86_HAS(BUILT_SSE3, sse3);
}
int tarn_cpu_has_ssse3(void) {
    return X86_HAS(BUILT_SSSE3, ssse3);
}
int tarn_cpu_has_avx(void) {
    return X86_HAS(BUILT_AVX, avx);
}
int tarn_cpu_has_avx_vnni(void) {
    return X86_HAS(BUILT_AVX_VNNI, avx_vnni);
}
int tarn_cpu_has_avx2(void) {
    return X86_HAS(BUILT_AVX2, avx2);
}
int tarn_cpu_has_bmi2(void) {
    return X86_HAS(BUILT_BMI2, bmi2);
}
int tarn_cpu_has_f16c(void) {
    return X86_HAS(BUILT_F16C, f16c);
}
int tarn_cpu_has_fma(void) {
    return X86_HAS(BUILT_FMA, fma);
}
int tarn_cpu_has_avx512(void) {
    return X86_HAS(BUILT_AVX512, avx512f);
}
int tarn_cpu_has_avx512_vbmi(void) {
    return X86_HAS(BUILT_AVX512_VBMI, avx512_vbmi);
}
int tarn_cpu_has_avx512_vnni(void) {
    return X86_HAS(BUILT_AVX512_VNNI, avx512_vnni);
}
// Not a feature query: it passes n, y, x and max unchanged to the exp_sum of the selected softmax
// kernels and returns its result.
double tarn_cpu_exp_sum_f32(int64_t n, float *y, const float *x, float max) {
    return tarn_cpu_kernels_get()->softmax->exp_sum(n, y, x, max);
}

int tarn_cpu_has_avx512_bf16(void) {
    return X86_HAS(BUILT_AVX512_BF16, avx512_bf16);
}
int tarn_cpu_has_amx_int8(void) {
    return X86_HAS(BUILT_AMX_INT8, amx_int8);
}

// Instruction sets of other architectures; this backend has no kernels for
// them, and on x86-64 they are absent.
int tarn_cpu_has_neon(void) {
    // Constant answers: this backend reports none of these instruction sets and a zero vector
    // length.
    return 0;
}
int tarn_cpu_has_arm_fma(void) {
    return 0;
}
int tarn_cpu_has_fp16_va(void) {
    return 0;
}
int tarn_cpu_has_dotprod(void) {
    return 0;
}
int tarn_cpu_has_matmul_int8(void) {
    return 0;
}
int tarn_cpu_has_sve(void) {
    return 0;
}
int tarn_cpu_get_sve_cnt(void) {
    return 0;
}
int tarn_cpu_has_sme(void) {
    return 0;
}
int tarn_cpu_has_riscv_v(void) {
    return 0;
}
int tarn_cpu_get_rvv_vlen(void) {
    return 0;
}
int tarn_cpu_has_vsx(void) {
    return 0;
}
int tarn_cpu_has_vxe(void) {
    return 0;
}
int tarn_cpu_has_wasm_simd(void) {
    return 0;
}

// The NUMA strategy is ignored, and the system is never reported as NUMA.
void tarn_numa_init(int strategy) {}
bool tarn_is_numa(void) {
    return false;
}

// ---- planning ----

// Threads a node can use (n requested). Only the run's thread count and the
// scratch sizes depend on it: every thread of the run calls every kernel.
static int task_count(const tarn_tensor *node, int n) {
    // Empty nodes, NONE and views run no kernel, so one thread is enough for them.
    if (tarn_is_empty(node) || node->op == TARN_OP_NONE || tarn_op_is_view(node->op)) return 1;
    // The operations listed here are planned single-threaded.
    switch (node->op) {
        case TARN_OP_SUB:
        case TARN_OP_SQR:
        case TARN_OP_SQRT:
        case TARN_OP_LOG:
        case TARN_OP_SIN:
        case TARN_OP_COS:
        case TARN_OP_SUM:
        case TARN_OP_SUM_ROWS:
        case TARN_OP_MEAN:
        case TARN_OP_ARGMAX:
        case TARN_OP_REPEAT:
        case TARN_OP_REPEAT_BACK:
        case TARN_OP_SCALE:
        case TARN_OP_SET:
        case TARN_OP_GET_ROWS:
        case TARN_OP_GET_ROWS_BACK:
        case TARN_OP_SET_ROWS:
        case TARN_OP_DIAG:
        case TARN_OP_CLAMP:
        case TARN_OP_POOL_1D:
        case TARN_OP_POOL_2D:
        case TARN_OP_POOL_2D_BACK:
        case TARN_OP_LEAKY_RELU:
        case TARN_OP_WIN_PART:
        case TARN_OP_WIN_UNPART:
        case TARN_OP_GET_REL_POS:
            return 1;
        // Capped at the row count: 3 rows with n = 8 gives 3 threads.
        case TARN_OP_SOFT_MAX: {
            int64_t rows = tarn_nrows(node->src[0]);
            return rows < n ? (int)rows : n;
        }
        // Only the unary operations listed here are spread over threads; every other unary
        // operation gets 1.
        case TARN_OP_UNARY:
            switch (tarn_get_unary_op(node)) {
                case TARN_UNARY_OP_GELU:
                case TARN_UNARY_OP_GELU_QUICK:
                case TARN_UNARY_OP_SILU:
                case TARN_UNARY_OP_GELU_ERF:
                case TARN_UNARY_OP_XIELU:
                    return n;
                default:
                    return 1;
            }
        // The operation's own task count, read from op_args, limits the threads: n_tasks = 2 with
        // n = 8 gives 2, while TARN_N_TASKS_MAX, or any value not below n, gives n.
        case TARN_OP_MAP_CUSTOM1: {
            tarn_map_custom1_op_params p;
            memcpy(&p, node->op_args, sizeof(p));
            return p.n_tasks != TARN_N_TASKS_MAX && p.n_tasks < n ? p.n_tasks : n;
        }
        default:
            // An operation value outside the enum is fatal here, at planning, before any thread
            // runs; every valid operation not listed above gets all n threads.
            if (node->op < 0 || node->op >= TARN_OP_COUNT) {
                TARN_LOG_ERROR("%s: op not implemented: ", "tarn_graph_plan");
                TARN_LOG_CONT("%d\n", (int)node->op);
                TARN_FATAL_ERROR();
            }
            return n;
    }
}

// Pairs whose copy needs an f32 row per thread.
static bool copy_needs_row(tarn_type from, tarn_type to) {
    // Any quantized destination, plus f32 to i32 and back, and f16 to bf16 and back.
    return tarn_is_quantized(to) || (from == TARN_TYPE_F32 && to == TARN_TYPE_I32) ||
           (from == TARN_TYPE_I32 && to == TARN_TYPE_F32) || (from == TARN_TYPE_F16 && to == TARN_TYPE_BF16) ||
           (from == TARN_TYPE_BF16 && to == TARN_TYPE_F16);
}

// Scratch bytes a node needs with n_tasks threads.
static size_t scratch_size(const tarn_tensor *node, int n_tasks) {
    const size_t row = (size_t)node->ne[0];
    switch (node->op) {
        case TARN_OP_DUP:
        case TARN_OP_CPY:
            // For a 4096-element row on 4 tasks this is 4 * 4096 * 4 = 65536 bytes.
            return copy_needs_row(node->src[0]->type, node->type) ? sizeof(float) * row * n_tasks : 0;
        case TARN_OP_ADD:
        case TARN_OP_ADD_ID:
        case TARN_OP_ADD1:
        case TARN_OP_OUT_PROD:
            return tarn_is_quantized(node->src[0]->type) ? sizeof(float) * node->src[0]->ne[0] * n_tasks : 0;
        case TARN_OP_ACC:
            return tarn_is_quantized(node->src[1]->type) ? sizeof(float) * node->src[1]->ne[0] * n_tasks : 0;
        case TARN_OP_COUNT_EQUAL:
            return tarn_element_size(node) * n_tasks;
        case TARN_OP_MUL_MAT: {
            size_t size;
            // The repack query answers only for products whose weight holds a merged layout; every
            // other product is sized by the general matrix-product code.
            return tarn_cpu_repack_work_size(node, &size) ? size : tarn_cpu_mul_mat_work_size(node);
        }
        case TARN_OP_SOFT_MAX:
        case TARN_OP_ROPE:
        case TARN_OP_ROPE_BACK:
            return sizeof(float) * row * n_tasks;
        case TARN_OP_CONV_2D:
        case TARN_OP_CONV_3D:
            // A fixed 16 << 20 bytes, whatever the node's shape or thread count.
            return (size_t)16 << 20;
        case TARN_OP_FLASH_ATTN_EXT:
            return tarn_flash_attn_ext_work_size(node, n_tasks);
        default:
            return 0;
    }
}

tarn_compute_plan tarn_graph_plan(const tarn_cgraph *graph, int n_threads, tarn_threadpool *pool) {
    // A non-positive request means the pool's maximum, or TARN_DEFAULT_N_THREADS when no pool is
    // given.
    if (n_threads <= 0) n_threads = pool ? tarn_threadpool_max_threads(pool) : TARN_DEFAULT_N_THREADS;
    int max_tasks    = 1;
    size_t work_size = 0;
    // The scratch is the maximum over nodes, not the sum: nodes run one at a time with barriers
    // between them, so each reuses the same region.
    for (int i = 0; i < graph->n_nodes; i++) {
        const tarn_tensor *node = graph->nodes[i];
        const int n_tasks       = task_count(node, n_threads);
        max_tasks               = n_tasks > max_tasks ? n_tasks : max_tasks;
        const size_t need       = scratch_size(node, n_tasks);
        work_size               = need > work_size ? need : work_size;
    }
    // One cache line per thread keeps the threads' scratch slices apart.
    if (work_size > 0) work_size += (size_t)TARN_CPU_CACHE_LINE * n_threads;

    tarn_compute_plan plan;
    // Zeroing leaves work_data NULL, the abort callback unset and use_ref false; the caller must
    // supply work_data when work_size is nonzero.
    memset(&plan, 0, sizeof(plan));
    // A graph whose nodes all plan one task runs on one thread, although the scratch above was
    // sized with n_threads in mind.
    plan.n_threads = max_tasks < n_threads ? max_tasks : n_threads;
    plan.work_size = work_size;
    plan.pool      = pool;
    return plan;
}

// ---- execution ----

struct graph_run {
    tarn_cgraph *graph;
    const tarn_compute_plan *plan;
};

static bool skips_node(const tarn_tensor *node) {
    if (node->op == TARN_OP_NONE || tarn_op_is_view(node->op)) return true;
    return !(node->flags & TARN_TENSOR_FLAG_COMPUTE) || tarn_is_empty(node);
}

// The node loop every thread of a run executes: same kernel, own share,
// barrier between nodes. Thread 0 alone polls the abort callback; the stop
// mark is read by all threads after the barrier, so all stop at one node.
// Nothing of the run is touched after the final barrier: the caller may
// release it as soon as thread 0 returns.
static void node_loop(tarn_threadpool *pool, int32_t ith, int32_t nth, void *data) {
    const graph_run *run          = (const graph_run *)data;
    const tarn_compute_plan *plan = run->plan;
    const tarn_cgraph *graph      = run->graph;
    tarn_compute_params params    = {ith, nth, plan->work_size, plan->work_data, pool, plan->use_ref};
    const int n_nodes             = graph->n_nodes;
    // The stop index is read at each iteration, after the barrier that follows thread 0's stop_at,
    // so every thread leaves before the same node.
    for (int i = 0; i < n_nodes && i != tarn_threadpool_stop_index(pool); i++) {
        tarn_tensor *node = graph->nodes[i];
        // A product with a repacked weight runs the repacked kernels.
        if (!skips_node(node) && !tarn_cpu_repack_compute_forward(&params, node)) {
            tarn_cpu_compute_forward(&params, node);
        }
        // Polled after thread 0's share of node i; stopping at i + 1 lets node i finish on all
        // threads first.
        if (ith == 0 && plan->abort_callback && plan->abort_callback(plan->abort_user_data)) {
            tarn_threadpool_stop_at(pool, i + 1);
        }
        // No barrier after the last node inside the loop; the barrier after the loop covers it, so
        // each node boundary passes exactly one barrier.
        if (i + 1 < n_nodes) tarn_threadpool_barrier(pool);
    }
    tarn_threadpool_barrier(pool);
}

tarn_status tarn_graph_compute(tarn_cgraph *graph, tarn_compute_plan *cplan) {
    tarn_cpu_init();
    TARN_ASSERT(cplan);
    TARN_ASSERT(cplan->n_threads > 0);
    // A plan that needs scratch must bring it; the executor never allocates work_data itself.
    TARN_ASSERT(cplan->work_size == 0 || cplan->work_data != NULL);

    tarn_threadpool *pool = cplan->pool;
    // With no pool in the plan, one is made for this call and freed after the run.
    const bool own_pool   = pool == NULL;
    if (own_pool) {
        tarn_threadpool_params params = tarn_threadpool_params_default(cplan->n_threads);
        pool                          = tarn_threadpool_new(&params);
    }
    int n_threads = cplan->n_threads;
    // A request above the pool's capacity is cut down with a warning rather than rejected.
    if (n_threads > tarn_threadpool_max_threads(pool)) {
        TARN_LOG_WARN("cplan requested more threads (%d) than available (%d)\n", n_threads,
                      tarn_threadpool_max_threads(pool));
        n_threads = tarn_threadpool_max_threads(pool);
    }
    graph_run run  = {graph, cplan};
    int32_t status = tarn_threadpool_run(pool, n_threads, node_loop, &run);
    if (own_pool) tarn_threadpool_free(pool);
    return (tarn_status)status;
}

tarn_status tarn_graph_compute_with_ctx(tarn_context *ctx, tarn_cgraph *graph, int n_threads) {
    tarn_compute_plan plan = tarn_graph_plan(graph, n_threads, NULL);
    // The scratch comes from ctx and stays owned by it; it is not freed here.
    if (plan.work_size > 0) plan.work_data = (uint8_t *)tarn_new_buffer(ctx, plan.work_size);
    return tarn_graph_compute(graph, &plan);
}
