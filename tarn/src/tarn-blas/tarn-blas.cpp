// tarn-blas.cpp: the BLAS backend. Takes large single-precision matrix
// products and outer products off the CPU kernels and runs each batch
// matrix as cblas_sgemm calls over disjoint row ranges, one per thread; it
// owns no tensor memory and works on host buffers.
//
// Divisions: backend context and products, backend object, device,
// registry entry.

#include "tarn-blas.h"

#include <cblas.h>

#include <string.h>

#include <future>
#include <vector>

#include "tarn-backend-impl.h"
#include "tarn-blas/tarn-blas-impl.h"
#include "tarn-cpu/ops-mul-mat.h"
#include "tarn-impl.h"

// ---- backend context and products ----

// State of one backend. One instance is never used by two threads at once.
struct blas_context {
    int n_threads = 4;                      // threads converting weights and sharing each product
    std::vector<float> work;                // f32 copy of a stretch of converted weight rows; grows only
    std::vector<std::future<void>> pending; // conversions of the current product
};

int64_t tarn_blas_conversion_threads(int64_t ne00, int64_t ne01, int n_threads) {
    int64_t min_rows = 4096 / ne00;
    if (min_rows < 2) min_rows = 1;
    int64_t n = ne01 / min_rows < n_threads ? ne01 / min_rows : n_threads;
    return n < 1 ? 1 : n;
}

int64_t tarn_blas_product_parts(int64_t m, int n_threads) {
    const int64_t parts = m / TARN_BLAS_MIN_PART_ROWS;
    if (parts < 1) return 1;
    return parts < n_threads ? parts : n_threads;
}

// C (m x n, row-major) = op(A) op(B), alpha 1 and beta 0, its rows shared
// out over threads that end with the product. The library itself runs
// single-threaded: its own workers spin with sched_yield after every call
// and, on few cores, starve the CPU backend's threads between splits.
static void sgemm_rows(int n_threads, bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, const float *a,
                       int64_t lda, const float *b, int64_t ldb, float *c, int64_t ldc) {
    auto part = [=](int64_t m0, int64_t m1) {
        const float *a0 = trans_a ? a + m0 : a + m0 * lda;
        cblas_sgemm(CblasRowMajor, trans_a ? CblasTrans : CblasNoTrans, trans_b ? CblasTrans : CblasNoTrans,
                    (int)(m1 - m0), (int)n, (int)k, 1.0f, a0, (int)lda, b, (int)ldb, 0.0f, c + m0 * ldc, (int)ldc);
    };
    const int64_t parts = tarn_blas_product_parts(m, n_threads);
    std::vector<std::future<void>> others;
    for (int64_t p = 1; p < parts; p++)
        others.push_back(std::async(std::launch::async, part, m * p / parts, m * (p + 1) / parts));
    part(0, m / parts);
    for (std::future<void> &f : others) f.get();
}

int64_t tarn_blas_rows_per_stretch(int64_t ne00, int64_t ne01) {
    const int64_t rows = TARN_BLAS_WORK_FLOATS / ne00;
    if (rows < 1) return 1;
    return rows < ne01 ? rows : ne01;
}

// Converts rows [r0, r1) of one ne00-wide matrix with the type's to-f32 routine.
static void convert_rows(tarn_to_float_fn to_f32, const char *src, size_t row_bytes, float *dst, int64_t ne00,
                         int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; r++) to_f32(src + r * row_bytes, dst + r * ne00, ne00);
}

// Converts `rows` rows of a non-f32 weight matrix, starting at x, into
// ctx->work. The rows are split over up to n_threads threads, each taking at
// least 4096 elements; the calling thread converts the first share itself and
// joins the others.
static void convert_stretch(blas_context *ctx, const tarn_tensor *src0, const char *x, int64_t rows) {
    const int64_t ne00            = src0->ne[0];
    const tarn_to_float_fn to_f32 = tarn_get_type_traits(src0->type)->to_f32_row;
    const int64_t n_used          = tarn_blas_conversion_threads(ne00, rows, ctx->n_threads);
    float *w                      = ctx->work.data();
    for (int64_t t = 1; t < n_used; t++) {
        const int64_t r0 = rows * t / n_used, r1 = rows * (t + 1) / n_used;
        if (r0 < r1) {
            ctx->pending.push_back(
                std::async(std::launch::async, convert_rows, to_f32, x, src0->nb[1], w, ne00, r0, r1));
        }
    }
    convert_rows(to_f32, x, src0->nb[1], w, ne00, 0, rows / n_used);
    for (std::future<void> &f : ctx->pending) f.get();
    ctx->pending.clear();
}

// The products of one src0 matrix (i02, i03), which serves batches
// i12 in [i02 r2, (i02 + 1) r2) and i13 in [i03 r3, (i03 + 1) r3). Non-f32
// weights are converted a stretch of rows at a time, so that the work
// buffer stays bounded however large the weights (a vocabulary projection
// would otherwise keep a float copy of the whole embedding).
static void multiply_matrix(blas_context *ctx, tarn_tensor *dst, int64_t i02, int64_t i03) {
    const tarn_tensor *src0 = dst->src[0], *src1 = dst->src[1];
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne10 = src1->ne[0], ne11 = src1->ne[1];
    const int64_t r2 = src1->ne[2] / src0->ne[2], r3 = src1->ne[3] / src0->ne[3];
    const char *x0        = (const char *)src0->data + i02 * src0->nb[2] + i03 * src0->nb[3];
    const bool is_f32     = src0->type == TARN_TYPE_F32;
    const int64_t stretch = is_f32 ? ne01 : tarn_blas_rows_per_stretch(ne00, ne01);
    if (!is_f32 && ctx->work.size() < (size_t)(stretch * ne00)) {
        ctx->work = std::vector<float>(); // replaced, not grown: the old contents are dropped
        ctx->work.resize((size_t)(stretch * ne00));
    }
    for (int64_t r0 = 0; r0 < ne01; r0 += stretch) {
        const int64_t rows = stretch < ne01 - r0 ? stretch : ne01 - r0;
        const char *xr     = x0 + r0 * src0->nb[1];
        if (!is_f32) convert_stretch(ctx, src0, xr, rows);
        const float *x = is_f32 ? (const float *)xr : ctx->work.data();
        for (int64_t i13 = i03 * r3; i13 < (i03 + 1) * r3; i13++) {
            for (int64_t i12 = i02 * r2; i12 < (i02 + 1) * r2; i12++) {
                const float *y = (const float *)((const char *)src1->data + i12 * src1->nb[2] + i13 * src1->nb[3]);
                float *d       = (float *)((char *)dst->data + i12 * dst->nb[2] + i13 * dst->nb[3]);
                sgemm_rows(ctx->n_threads, false, true, ne11, rows, ne10, y, ne10, x, ne00, d + r0, ne01);
            }
        }
    }
}

// dst = src1 x src0^T, per (i12, i13) batch; src0 matrices are broadcast
// over the batch dimensions.
static void compute_mul_mat(blas_context *ctx, tarn_tensor *dst) {
    const tarn_tensor *src0 = dst->src[0], *src1 = dst->src[1];
    const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t nb00 = src0->nb[0], nb10 = src1->nb[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    TARN_ASSERT(ne0 == ne01);
    TARN_ASSERT(ne1 == ne11);
    TARN_ASSERT(ne2 == ne12);
    TARN_ASSERT(ne3 == ne13);
    TARN_ASSERT(nb00 == tarn_type_size(src0->type));
    TARN_ASSERT(nb10 == tarn_type_size(src1->type));
    TARN_ASSERT(nb0 == sizeof(float));
    TARN_ASSERT(nb0 <= nb1);
    TARN_ASSERT(nb1 <= nb2);
    TARN_ASSERT(nb2 <= nb3);

    for (int64_t i03 = 0; i03 < ne03; i03++) {
        for (int64_t i02 = 0; i02 < ne02; i02++) multiply_matrix(ctx, dst, i02, i03);
    }
}

// dst[i0, i1] = sum_k src0[i0, k] * src1[i1, k], plain matrices.
static void compute_out_prod(blas_context *ctx, tarn_tensor *dst) {
    const tarn_tensor *src0 = dst->src[0], *src1 = dst->src[1];
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t nb00 = src0->nb[0], nb0 = dst->nb[0];

    TARN_ASSERT(ne0 == ne00);
    TARN_ASSERT(ne1 == ne10);
    TARN_ASSERT(ne2 == ne02);
    TARN_ASSERT(ne02 == ne12);
    TARN_ASSERT(ne3 == ne13);
    TARN_ASSERT(ne03 == ne13);
    TARN_ASSERT(nb00 == sizeof(float));
    TARN_ASSERT(nb0 == sizeof(float));

    // src1 stored transposed is read as it lies, without the transposition.
    const bool transposed = tarn_is_transposed(src1);
    sgemm_rows(ctx->n_threads, !transposed, false, ne10, ne00, ne01, (const float *)src1->data,
               transposed ? ne01 : ne10, (const float *)src0->data, ne00, (float *)dst->data, ne00);
}

// ---- backend object ----

static tarn_guid_t blas_guid(void) {
    static tarn_guid guid = {0x12, 0xa8, 0xae, 0xf4, 0xc0, 0x1e, 0x4a, 0x07,
                             0xb5, 0x3d, 0x2f, 0x8a, 0x61, 0x93, 0x5c, 0x6e};
    return &guid;
}

static const char *blas_get_name(tarn_backend_t backend) {
    return "BLAS";
}

static void blas_free(tarn_backend_t backend) {
    delete (blas_context *)backend->context;
    delete backend;
}

static enum tarn_status blas_graph_compute(tarn_backend_t backend, struct tarn_cgraph *cgraph) {
    blas_context *ctx = (blas_context *)backend->context;
    for (int i = 0; i < tarn_graph_n_nodes(cgraph); i++) {
        tarn_tensor *node = tarn_graph_node(cgraph, i);
        if ((node->flags & TARN_TENSOR_FLAG_COMPUTE) == 0) continue;
        if (node->op == TARN_OP_NONE || tarn_op_is_view(node->op)) continue;
        switch (node->op) {
            case TARN_OP_MUL_MAT:
                compute_mul_mat(ctx, node);
                break;
            case TARN_OP_OUT_PROD:
                compute_out_prod(ctx, node);
                break;
            default:
                TARN_ABORT("%s: unsupported op %s\n", __func__, tarn_op_desc(node));
        }
    }
    return TARN_STATUS_SUCCESS;
}

static const struct tarn_backend_i blas_backend_i = {
    /* get_name           */ blas_get_name,
    /* free               */ blas_free,
    /* set_tensor_async   */ NULL,
    /* get_tensor_async   */ NULL,
    /* copy_tensor_async  */ NULL,
    /* synchronize        */ NULL,
    /* graph_plan_create  */ NULL,
    /* graph_plan_free    */ NULL,
    /* graph_plan_renew   */ NULL,
    /* graph_plan_compute */ NULL,
    /* graph_compute      */ blas_graph_compute,
    /* event_record       */ NULL,
    /* event_wait         */ NULL,
    /* graph_optimize     */ NULL,
};

tarn_backend_t tarn_backend_blas_init(void) {
    openblas_set_num_threads(1); // see sgemm_rows
    return new tarn_backend{blas_guid(), blas_backend_i, tarn_backend_reg_dev_get(tarn_backend_blas_reg(), 0),
                            new blas_context()};
}

bool tarn_backend_is_blas(tarn_backend_t backend) {
    return backend != NULL && tarn_guid_matches(backend->guid, blas_guid());
}

void tarn_backend_blas_set_n_threads(tarn_backend_t backend_blas, int n_threads) {
    TARN_ASSERT(tarn_backend_is_blas(backend_blas));
    ((blas_context *)backend_blas->context)->n_threads = n_threads;
}

// ---- device ----

static const char *blas_dev_get_name(tarn_backend_dev_t dev) {
    return "BLAS";
}

static const char *blas_dev_get_description(tarn_backend_dev_t dev) {
    return tarn_blas_description();
}

static void blas_dev_get_memory(tarn_backend_dev_t dev, size_t *free, size_t *total) {
    *free  = 0;
    *total = 0;
}

static enum tarn_backend_dev_type blas_dev_get_type(tarn_backend_dev_t dev) {
    return TARN_BACKEND_DEVICE_TYPE_ACCELERATOR;
}

static void blas_dev_get_props(tarn_backend_dev_t dev, struct tarn_backend_dev_props *props) {
    props->name        = blas_dev_get_name(dev);
    props->description = blas_dev_get_description(dev);
    props->type        = blas_dev_get_type(dev);
    blas_dev_get_memory(dev, &props->memory_free, &props->memory_total);
    props->caps = {/* async */ false, /* host_buffer */ false, /* buffer_from_host_ptr */ true, /* events */ false};
}

static tarn_backend_t blas_dev_init_backend(tarn_backend_dev_t dev, const char *params) {
    return tarn_backend_blas_init();
}

static tarn_backend_buffer_type_t blas_dev_get_buffer_type(tarn_backend_dev_t dev) {
    return tarn_backend_cpu_buffer_type();
}

static tarn_backend_buffer_t blas_dev_buffer_from_host_ptr(tarn_backend_dev_t dev, void *ptr, size_t size,
                                                           size_t max_tensor_size) {
    return tarn_backend_cpu_buffer_from_ptr(ptr, size);
}

// The left operand must be f32 or convertible to f32.
static bool left_operand_convertible(const tarn_tensor *src0) {
    return src0->type == TARN_TYPE_F32 || tarn_get_type_traits(src0->type)->to_f32_row != NULL;
}

static bool blas_dev_supports_op(tarn_backend_dev_t dev, const struct tarn_tensor *op) {
    const tarn_tensor *src0 = op->src[0], *src1 = op->src[1];
    if (op->op == TARN_OP_NONE || tarn_op_is_view(op->op)) return true;
    switch (op->op) {
        case TARN_OP_MUL_MAT: {
            // Smaller products stay on the CPU kernels, where they cost less
            // than a library call and a weight conversion; so do all of them
            // when the library runs a fallback core, and those whose weights
            // the CPU backend multiplies faster itself.
            const int64_t min_size = 32;
            return tarn_blas_takes_products() && !tarn_cpu_mul_mat_outruns_blas(src0->type) &&
                   tarn_is_contiguous(src0) && tarn_is_contiguous(src1) && src1->type == TARN_TYPE_F32 &&
                   op->ne[0] >= min_size && op->ne[1] >= min_size && src1->ne[0] >= min_size &&
                   left_operand_convertible(src0);
        }
        case TARN_OP_OUT_PROD:
            return src0->type == TARN_TYPE_F32 && src1->type == TARN_TYPE_F32 && tarn_is_matrix(src0) &&
                   tarn_is_matrix(src1) && tarn_is_contiguous(src0) &&
                   (tarn_is_contiguous(src1) || tarn_is_transposed(src1)) && left_operand_convertible(src0);
        default:
            return false;
    }
}

static bool blas_dev_supports_buft(tarn_backend_dev_t dev, tarn_backend_buffer_type_t buft) {
    return tarn_backend_buft_is_host(buft);
}

static const struct tarn_backend_device_i blas_device_i = {
    /* get_name             */ blas_dev_get_name,
    /* get_description      */ blas_dev_get_description,
    /* get_memory           */ blas_dev_get_memory,
    /* get_type             */ blas_dev_get_type,
    /* get_props            */ blas_dev_get_props,
    /* init_backend         */ blas_dev_init_backend,
    /* get_buffer_type      */ blas_dev_get_buffer_type,
    /* host_buffer_type     */ NULL,
    /* buffer_from_host_ptr */ blas_dev_buffer_from_host_ptr,
    /* supports_op          */ blas_dev_supports_op,
    /* supports_buft        */ blas_dev_supports_buft,
    /* offload_op           */ NULL,
    /* event_new            */ NULL,
    /* event_free           */ NULL,
    /* event_synchronize    */ NULL,
};

// ---- registry entry ----

static const char *blas_reg_get_name(tarn_backend_reg_t reg) {
    return "BLAS";
}

static size_t blas_reg_get_device_count(tarn_backend_reg_t reg) {
    return 1;
}

static tarn_backend_dev_t blas_reg_get_device(tarn_backend_reg_t reg, size_t index) {
    TARN_ASSERT(index == 0);
    static struct tarn_backend_device device = {blas_device_i, reg, NULL};
    return &device;
}

static void *blas_reg_get_proc_address(tarn_backend_reg_t reg, const char *name) {
    if (strcmp(name, "tarn_backend_set_n_threads") == 0) return (void *)tarn_backend_blas_set_n_threads;
    return NULL;
}

static const struct tarn_backend_reg_i blas_reg_i = {
    /* get_name         */ blas_reg_get_name,
    /* get_device_count */ blas_reg_get_device_count,
    /* get_device       */ blas_reg_get_device,
    /* get_proc_address */ blas_reg_get_proc_address,
};

tarn_backend_reg_t tarn_backend_blas_reg(void) {
    static struct tarn_backend_reg reg = {TARN_BACKEND_API_VERSION, blas_reg_i, NULL};
    return &reg;
}
