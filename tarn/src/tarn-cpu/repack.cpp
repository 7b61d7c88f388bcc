// The repacking buffer type ("CPU_REPACK"): Q4_0 weights with a multiple of
// 8 rows are merged 8 rows at a time when written (on processors with AVX2
// or wider vectors), read back in plain layout, and multiplied by their own
// matrix-vector and matrix-matrix kernels. Tensors without a merged layout
// are stored and computed as in a plain CPU buffer. Not a host buffer: the
// bytes of a merged tensor are not its plain layout, and products with
// weights here stay on the CPU, which is also why 8-bit-family weights the
// packed integer product handles are held here in plain layout.
//
// Divisions: layouts; merging; buffer; buffer type; operations.
#include "repack.h"

#include <string.h>

#include <vector>

#include "block-layout.h"
#include "kernels/gemm/gemm.h"
#include "kernels/quantize/quantize.h"
#include "kernels/repack/repack.h"
#include "ops-mul-mat.h"
#include "tarn-backend-impl.h"
#include "tarn-cpu-impl.h"
#include "threadpool.h"

// ---- layouts ----

// A merged layout: R rows merged block by block, quant bytes interleaved in
// chunks of `interleave` bytes.
struct repack_layout {
    tarn_type type;
    int rows;
    int interleave;
};

static const repack_layout q4_0_8x8 = {TARN_TYPE_Q4_0, 8, 8};

// The layout a tensor gets in this buffer type on this processor, or null
// when it keeps the plain one: 2-D Q4_0 with a multiple of 8 rows, when the
// merged kernels have a vector variant here.
static const repack_layout *layout_for(const tarn_tensor *t) {
    if (t->type != TARN_TYPE_Q4_0 || t->ne[2] != 1 || t->ne[3] != 1 || t->ne[1] % 8 != 0) return NULL;
    if (tarn_cpu_repack_get()->level < TARN_CPU_ISA_AVX2) return NULL;
    return &q4_0_8x8;
}

// Matrices whose wide products the packed integer kernels compute from the
// 8-bit partner rows, faster than a float library multiplies them after
// widening each one to f32: kept here, in plain layout, so that the
// scheduler leaves their products to this backend.
static bool kept_plain_for_products(const tarn_tensor *t) {
    if (t->type != TARN_TYPE_Q8_0 && t->type != TARN_TYPE_Q5_0 && t->type != TARN_TYPE_Q4_0) return false;
    return t->ne[2] == 1 && t->ne[3] == 1 && tarn_cpu_gemm_get()->level != TARN_CPU_ISA_SCALAR;
}

// ---- merging ----

// Quant byte j of row r of a merged block sits in chunk (j / ib) * 8 + r.
static inline size_t merged_offset(int r, int j, int ib) {
    return (size_t)((j / ib) * 8 + r) * ib + j % ib;
}

// Merges 8 plain rows (src: 8 rows of nb blocks) into nb merged blocks.
static void merge_group(block_q4_0x8 *dst, const block_q4_0 *src, int64_t nb, int ib) {
    for (int64_t b = 0; b < nb; b++) {
        for (int r = 0; r < 8; r++) {
            const block_q4_0 *in = src + r * nb + b;
            dst[b].d[r]          = in->d;
            for (int j = 0; j < QK4_0 / 2; j++) dst[b].qs[merged_offset(r, j, ib)] = in->qs[j] ^ 0x88;
        }
    }
}

// The inverse of merge_group.
static void split_group(block_q4_0 *dst, const block_q4_0x8 *src, int64_t nb, int ib) {
    for (int64_t b = 0; b < nb; b++) {
        for (int r = 0; r < 8; r++) {
            block_q4_0 *out = dst + r * nb + b;
            out->d          = src[b].d[r];
            for (int j = 0; j < QK4_0 / 2; j++) out->qs[j] = src[b].qs[merged_offset(r, j, ib)] ^ 0x88;
        }
    }
}

// Writes data (plain rows of t, data_size bytes) merged into t->data.
// Returns 0, or -1 when the row count is not a multiple of 8.
static int repack_q4_0_to_q4_0_8_bl(tarn_tensor *t, int interleave_block, const void *data, size_t data_size) {
    TARN_ASSERT(t->type == TARN_TYPE_Q4_0);
    TARN_ASSERT(interleave_block == 4 || interleave_block == 8);
    const int64_t nrow = tarn_nrows(t), nblocks = t->ne[0] / QK4_0;
    TARN_ASSERT(data_size == nrow * nblocks * sizeof(block_q4_0));
    if (nrow % 8 != 0) return -1;
    const block_q4_0 *src = (const block_q4_0 *)data;
    block_q4_0x8 *dst     = (block_q4_0x8 *)t->data;
    for (int64_t g = 0; g < nrow / 8; g++)
        merge_group(dst + g * nblocks, src + g * 8 * nblocks, nblocks, interleave_block);
    return 0;
}

// ---- buffer ----

static void *repack_buffer_get_base(tarn_backend_buffer_t buffer) {
    return buffer->context; // page-aligned memory
}

static void repack_buffer_free_buffer(tarn_backend_buffer_t buffer) {
    tarn_aligned_free(buffer->context, buffer->size);
}

// A tensor just bound here holds no merged bytes yet.
static enum tarn_status repack_buffer_init_tensor(tarn_backend_buffer_t buffer, tarn_tensor *tensor) {
    tensor->backend_extra = NULL;
    return TARN_STATUS_SUCCESS;
}

// Bytes of one group of 8 rows, the same in both layouts.
static size_t group_size(const tarn_tensor *t) {
    return 8 * t->nb[1];
}

// Calls fn(plain bytes, tensor offset, count) for every group of 8 rows of a
// merged tensor that overlaps [offset, offset + size), with the group split
// into plain rows; merges the group back afterwards when write is set.
template <typename F>
static void for_plain_groups(tarn_tensor *t, size_t offset, size_t size, bool write, F fn) {
    const repack_layout *layout = (const repack_layout *)t->backend_extra;
    const size_t gsize          = group_size(t);
    const int64_t nb            = t->ne[0] / QK4_0;
    std::vector<block_q4_0> plain((size_t)(8 * nb));
    for (size_t g = offset / gsize; g * gsize < offset + size; g++) {
        block_q4_0x8 *merged = (block_q4_0x8 *)((char *)t->data + g * gsize);
        split_group(plain.data(), merged, nb, layout->interleave);
        const size_t lo = offset > g * gsize ? offset - g * gsize : 0;
        const size_t hi = offset + size < (g + 1) * gsize ? offset + size - g * gsize : gsize;
        fn((char *)plain.data() + lo, g * gsize + lo, hi - lo);
        if (write) merge_group(merged, plain.data(), nb, layout->interleave);
    }
}

// Whole tensors only for a merged layout: the bytes of a row are spread
// over its group.
static void repack_buffer_set_tensor(tarn_backend_buffer_t buffer, tarn_tensor *tensor, const void *data, size_t offset,
                                     size_t size) {
    const repack_layout *layout = layout_for(tensor);
    if (layout == NULL) {
        tensor->backend_extra = NULL;
        memcpy((char *)tensor->data + offset, data, size);
        return;
    }
    TARN_ASSERT(offset == 0);
    TARN_ASSERT(size == tarn_nbytes(tensor));
    int OK = repack_q4_0_to_q4_0_8_bl(tensor, layout->interleave, data, size);
    TARN_ASSERT(OK == 0);
    tensor->backend_extra = (void *)layout;
    TARN_LOG_DEBUG("%s: repack tensor %s with %s_%dx%d\n", "repack_buffer_set_tensor", tensor->name,
                   tarn_type_name(tensor->type), layout->rows, layout->interleave);
}

// A merged tensor reads back in plain layout, any range of it.
static void repack_buffer_get_tensor(tarn_backend_buffer_t buffer, const tarn_tensor *tensor, void *data, size_t offset,
                                     size_t size) {
    if (tensor->backend_extra == NULL) {
        memcpy(data, (const char *)tensor->data + offset, size);
        return;
    }
    for_plain_groups((tarn_tensor *)tensor, offset, size, false,
                     [&](char *plain, size_t at, size_t n) { memcpy((char *)data + (at - offset), plain, n); });
}

// Fills plain bytes: a merged tensor is split, filled and merged again.
static void repack_buffer_memset_tensor(tarn_backend_buffer_t buffer, tarn_tensor *tensor, uint8_t value, size_t offset,
                                        size_t size) {
    if (tensor->backend_extra == NULL) {
        memset((char *)tensor->data + offset, value, size);
        return;
    }
    for_plain_groups(tensor, offset, size, true, [&](char *plain, size_t, size_t n) { memset(plain, value, n); });
}

// Copies from host memory through the tensor write, so the copy is merged too.
static bool repack_buffer_cpy_tensor(tarn_backend_buffer_t buffer, const tarn_tensor *src, tarn_tensor *dst) {
    if (src->buffer == NULL || !tarn_backend_buffer_is_host(src->buffer)) return false;
    repack_buffer_set_tensor(buffer, dst, src->data, 0, tarn_nbytes(src));
    return true;
}

static void repack_buffer_clear(tarn_backend_buffer_t buffer, uint8_t value) {
    memset(buffer->context, value, buffer->size);
}

static const struct tarn_backend_buffer_i repack_buffer_i = {
    /* .free_buffer   = */ repack_buffer_free_buffer,
    /* .get_base      = */ repack_buffer_get_base,
    /* .init_tensor   = */ repack_buffer_init_tensor,
    /* .memset_tensor = */ repack_buffer_memset_tensor,
    /* .set_tensor    = */ repack_buffer_set_tensor,
    /* .get_tensor    = */ repack_buffer_get_tensor,
    /* .cpy_tensor    = */ repack_buffer_cpy_tensor,
    /* .clear         = */ repack_buffer_clear,
    /* .reset         = */ NULL,
};

// ---- buffer type ----

static const char *repack_buft_get_name(tarn_backend_buffer_type_t buft) {
    return "CPU_REPACK";
}

static tarn_backend_buffer_t repack_buft_alloc_buffer(tarn_backend_buffer_type_t buft, size_t size) {
    void *data = tarn_aligned_malloc(size);
    if (data == NULL) {
        TARN_LOG_ERROR("%s: failed to allocate buffer of size %zu\n", "repack_buft_alloc_buffer", size);
        return NULL;
    }
    return tarn_backend_buffer_init(buft, repack_buffer_i, data, size);
}

static size_t repack_buft_get_alignment(tarn_backend_buffer_type_t buft) {
    return 64;
}

tarn_backend_buffer_type_t tarn_backend_cpu_repack_buffer_type(void) {
    static struct tarn_backend_buffer_type buft = {
        /* .iface = */ {
            /* .get_name       = */ repack_buft_get_name,
            /* .alloc_buffer   = */ repack_buft_alloc_buffer,
            /* .get_alignment  = */ repack_buft_get_alignment,
            /* .get_max_size   = */ NULL,
            /* .get_alloc_size = */ NULL,
            /* .is_host        = */ NULL,
        },
        /* .device  = */ tarn_backend_reg_dev_get(tarn_backend_cpu_reg(), 0),
        /* .context = */ NULL,
    };
    return &buft;
}

// ---- operations ----

static bool in_repack_buffer(const tarn_tensor *t) {
    return t != NULL && t->buffer != NULL && t->buffer->buft == tarn_backend_cpu_repack_buffer_type();
}

// Products of merged weights and of the weights kept plain for the packed
// integer kernels; any other weight belongs in a plain CPU buffer, where
// other backends can read it too.
bool tarn_cpu_repack_supports_op(const tarn_tensor *op) {
    const tarn_tensor *src0 = op->src[0], *src1 = op->src[1];
    if (op->op != TARN_OP_MUL_MAT || !in_repack_buffer(src0)) return false;
    if (layout_for(src0) == NULL && !kept_plain_for_products(src0)) return false;
    const bool src1_host = src1->buffer == NULL || tarn_backend_buffer_is_host(src1->buffer);
    return src1->type == TARN_TYPE_F32 && src1_host && src1->ne[3] == 1;
}

// A product this file computes: its weight holds a merged layout.
static bool is_repacked_product(const tarn_tensor *node) {
    return node->op == TARN_OP_MUL_MAT && in_repack_buffer(node->src[0]) && node->src[0]->backend_extra != NULL;
}

// Scratch layout: the right operand's rows in Q8_0 (in (i11, i12) order),
// then from a 64-byte boundary the sum of quants of every block of every row.
static size_t q8_rows_size(const tarn_tensor *src1) {
    const size_t rows = tarn_row_size(TARN_TYPE_Q8_0, src1->ne[0]) * (size_t)(src1->ne[1] * src1->ne[2]);
    return (rows + 63) & ~(size_t)63;
}

// From this many columns on, a merged product is split back into plain rows
// a panel at a time for the packed integer kernels: each weight is then
// unpacked once for all columns, where the merged kernels unpack it once per
// four.
static const int64_t STREAMED_MIN_COLUMNS = 16;

static bool streamed(const tarn_tensor *node) {
    return node->src[1]->ne[1] * node->src[1]->ne[2] >= STREAMED_MIN_COLUMNS && tarn_cpu_gemm_get()->q8_panel != NULL;
}

bool tarn_cpu_repack_work_size(const tarn_tensor *node, size_t *size) {
    if (!is_repacked_product(node)) return false;
    if (streamed(node)) {
        *size = tarn_cpu_mul_mat_streamed_work_size(node);
        return true;
    }
    const tarn_tensor *src1 = node->src[1];
    *size = q8_rows_size(src1) + sizeof(int32_t) * (size_t)(src1->ne[0] / QK8_0 * src1->ne[1] * src1->ne[2]);
    return true;
}

// Shape of one product with a merged weight, read once per thread.
struct repack_job {
    const tarn_tensor *src0, *src1;
    tarn_tensor *dst;
    const char *q8;      // converted rows
    const int32_t *sums; // block sums of the converted rows
    size_t q8_row_size;
    int64_t nb; // blocks per row
};

// Converts this thread's share of the blocks of every src1 row and sums
// their quants.
static void convert_src1(const tarn_compute_params *p, const repack_job *job) {
    const tarn_tensor *src1 = job->src1;
    const int64_t nb = job->nb, b0 = nb * p->ith / p->nth, b1 = nb * (p->ith + 1) / p->nth;
    if (b0 == b1) return;
    const int64_t nrows = src1->ne[1] * src1->ne[2];
    for (int64_t r = 0; r < nrows; r++) {
        const int64_t i12 = r / src1->ne[1], i11 = r - i12 * src1->ne[1];
        const float *row = (const float *)((const char *)src1->data + i11 * src1->nb[1] + i12 * src1->nb[2]);
        block_q8_0 *out  = (block_q8_0 *)(job->q8 + r * job->q8_row_size);
        quantize_row_q8_0(row + b0 * QK8_0, out + b0, (b1 - b0) * QK8_0);
        int32_t *sums = (int32_t *)job->sums + r * nb;
        for (int64_t b = b0; b < b1; b++) {
            int32_t sum = 0;
            for (int j = 0; j < QK8_0; j++) sum += out[b].qs[j];
            sums[b] = sum;
        }
    }
}

// Blocks [k0, k0 + kb) of the n rows from row0 of a merged matrix, split
// into plain rows of kb blocks in scratch.
static void merged_panel_rows(const tarn_tensor *src0, const char *mat, int64_t row0, int n, int64_t k0, int64_t kb,
                              const char **rows, char *scratch) {
    const int64_t nb      = src0->ne[0] / QK4_0;
    block_q4_0 *plain     = (block_q4_0 *)scratch;
    const block_q4_0x8 *x = (const block_q4_0x8 *)mat + row0 / 8 * nb;
    TARN_ASSERT(row0 % 8 == 0 && n % 8 == 0 && (size_t)(n * kb) * sizeof(block_q4_0) <= TARN_CPU_PANEL_ROWS_SCRATCH);
    for (int g = 0; g < n / 8; g++) split_group(plain + g * 8 * kb, x + g * nb + k0, kb, q4_0_8x8.interleave);
    for (int r = 0; r < n; r++) rows[r] = (const char *)(plain + r * kb);
}

// Output rows of groups [g0, g1) by columns [c0, c1): four columns at a
// time through the matrix-matrix kernel, the rest one by one.
static void compute_chunk(const repack_job *job, int64_t g0, int64_t g1, int64_t c0, int64_t c1) {
    if (g0 >= g1 || c0 >= c1) return;
    const tarn_cpu_repack_variant *k = tarn_cpu_repack_get();
    const tarn_tensor *src0 = job->src0, *src1 = job->src1;
    tarn_tensor *dst = job->dst;
    const int n      = (int)src0->ne[0];
    const char *x    = (const char *)src0->data + g0 * 8 * src0->nb[1];
    const int ng     = (int)(g1 - g0);
    auto column      = [&](int64_t c, float **s, const void **y, const int32_t **sums) {
        const int64_t i12 = c / src1->ne[1], i11 = c - i12 * src1->ne[1];
        *s    = (float *)((char *)dst->data + i11 * dst->nb[1] + i12 * dst->nb[2]) + g0 * 8;
        *y    = job->q8 + c * job->q8_row_size;
        *sums = job->sums + c * job->nb;
    };
    int64_t c = c0;
    for (; c + 4 <= c1; c += 4) {
        float *s[4];
        const void *y[4];
        const int32_t *sums[4];
        for (int j = 0; j < 4; j++) column(c + j, &s[j], &y[j], &sums[j]);
        k->gemm_q4_0_8x8(n, s, x, ng, y, sums);
    }
    for (; c < c1; c++) {
        float *s;
        const void *y;
        const int32_t *sums;
        column(c, &s, &y, &sums);
        k->gemv_q4_0_8x8(n, s, x, ng, y, sums);
    }
}

bool tarn_cpu_repack_compute_forward(const tarn_compute_params *params, tarn_tensor *node) {
    if (!is_repacked_product(node)) return false;
    const tarn_tensor *src0 = node->src[0], *src1 = node->src[1];
    const tarn_tensor *op = node;
    const int64_t ne03 = src0->ne[3], ne13 = src1->ne[3];
    TARN_ASSERT(ne03 == 1);
    TARN_ASSERT(ne13 == 1);
    TARN_ASSERT(src1->type == TARN_TYPE_F32);
    TARN_ASSERT(tarn_n_dims(op->src[0]) == 2);
    TARN_ASSERT(node->nb[0] == sizeof(float));
    if (streamed(node)) {
        const tarn_cpu_mul_mat_thread mp = {params->ith, params->nth, params->wsize, params->wdata, params->pool};
        tarn_cpu_mul_mat_streamed(&mp, node, merged_panel_rows);
        return true;
    }

    repack_job job;
    job.src0        = src0;
    job.src1        = src1;
    job.dst         = node;
    job.nb          = src0->ne[0] / QK4_0;
    job.q8_row_size = tarn_row_size(TARN_TYPE_Q8_0, src1->ne[0]);
    job.q8          = (const char *)params->wdata;
    job.sums        = (const int32_t *)((const char *)params->wdata + q8_rows_size(src1));
    convert_src1(params, &job);
    if (params->ith == 0) tarn_threadpool_chunk_set(params->pool, params->nth);
    tarn_threadpool_barrier(params->pool);

    const int64_t nr0 = src0->ne[1] / 8, nr1 = src1->ne[1] * src1->ne[2];
    tarn_cpu_mul_mat_for_chunks(
        params, nr0, nr1, [&](int64_t a0, int64_t b0, int64_t a1, int64_t b1) { compute_chunk(&job, a0, b0, a1, b1); });
    return true;
}
