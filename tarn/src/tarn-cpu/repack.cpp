// The repacking buffer type ("CPU_REPACK"): Q4_0 and Q8_0 matrices are
// merged 8 rows at a time when written (on processors with a vector variant
// of the merged kernels for the type), read back in plain layout, and
// multiplied by their own kernels; rows gathered from them are read
// through the merged layout. Tensors without a merged layout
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
static const repack_layout q8_0_8x8 = {TARN_TYPE_Q8_0, 8, 8};

// The layout a tensor gets in this buffer type on this processor, or null
// when it keeps the plain one: 2-D Q4_0 or Q8_0 with at least 8 rows, when
// the merged kernels have a vector variant for the type here. Rows past the
// last whole group of 8 stay plain behind the merged groups.
static const repack_layout *layout_for(const tarn_tensor *t) {
    if (t->ne[2] != 1 || t->ne[3] != 1 || t->ne[1] < 8) return NULL;
    const tarn_cpu_repack_variant *k = tarn_cpu_repack_get();
    if (k->level < TARN_CPU_ISA_AVX2) return NULL;
    if (t->type == TARN_TYPE_Q4_0) return &q4_0_8x8;
    if (t->type == TARN_TYPE_Q8_0 && k->gemm_q8_0_8x8 != NULL) return &q8_0_8x8;
    return NULL;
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

// The bytes of a plain block of a mergeable type: its size, its quant bytes
// (after the 2-byte scale), and the XOR that the merged layout stores them
// with (signed four-bit nibbles for Q4_0, quants offset by 128 for Q8_0).
struct block_bytes {
    size_t size;
    int quants;
    uint8_t flip;
};

static block_bytes bytes_of(tarn_type type) {
    TARN_ASSERT(type == TARN_TYPE_Q4_0 || type == TARN_TYPE_Q8_0);
    if (type == TARN_TYPE_Q4_0) return {sizeof(block_q4_0), QK4_0 / 2, 0x88};
    return {sizeof(block_q8_0), QK8_0, 0x80};
}

// Quant byte j of row r of a merged block sits in chunk (j / ib) * 8 + r,
// after the 8 scales.
static inline size_t merged_offset(int r, int j, int ib) {
    return 8 * sizeof(tarn_fp16_t) + (size_t)((j / ib) * 8 + r) * ib + j % ib;
}

// n bytes (a multiple of 8) from src to dst, each XOR flip, eight at a time.
static inline void copy_flipped(uint8_t *dst, const uint8_t *src, int n, uint8_t flip) {
    const uint64_t mask = 0x0101010101010101ull * flip;
    for (int i = 0; i < n; i += 8) {
        uint64_t v;
        memcpy(&v, src + i, sizeof v);
        v ^= mask;
        memcpy(dst + i, &v, sizeof v);
    }
}

// Merges 8 plain rows (src: 8 rows of nb blocks) into nb merged blocks.
static void merge_group(uint8_t *dst, const uint8_t *src, int64_t nb, int ib, block_bytes f) {
    for (int64_t b = 0; b < nb; b++) {
        uint8_t *merged = dst + b * 8 * f.size;
        for (int r = 0; r < 8; r++) {
            const uint8_t *in = src + (r * nb + b) * f.size;
            memcpy(merged + r * sizeof(tarn_fp16_t), in, sizeof(tarn_fp16_t));
            for (int j = 0; j < f.quants; j += ib) {
                copy_flipped(merged + merged_offset(r, j, ib), in + sizeof(tarn_fp16_t) + j, ib, f.flip);
            }
        }
    }
}

// Row r of one merged block as a plain block.
static void split_block_row(uint8_t *out, const uint8_t *merged, int r, int ib, block_bytes f) {
    memcpy(out, merged + r * sizeof(tarn_fp16_t), sizeof(tarn_fp16_t));
    for (int j = 0; j < f.quants; j += ib) {
        copy_flipped(out + sizeof(tarn_fp16_t) + j, merged + merged_offset(r, j, ib), ib, f.flip);
    }
}

// The inverse of merge_group.
static void split_group(uint8_t *dst, const uint8_t *src, int64_t nb, int ib, block_bytes f) {
    for (int64_t b = 0; b < nb; b++) {
        for (int r = 0; r < 8; r++) split_block_row(dst + (r * nb + b) * f.size, src + b * 8 * f.size, r, ib, f);
    }
}

// Whole groups of 8 rows of a tensor, merged when it has a layout.
static int64_t full_groups(const tarn_tensor *t) {
    return t->ne[1] / 8;
}

// Writes data (plain rows of t, data_size bytes) into t->data: whole groups
// merged, the rows after them as they are.
static void repack_rows(tarn_tensor *t, const repack_layout *layout, const void *data, size_t data_size) {
    TARN_ASSERT(data_size == tarn_nbytes(t));
    const block_bytes f = bytes_of(layout->type);
    const size_t gsize  = 8 * t->nb[1];
    const int64_t nb = t->ne[0] / tarn_blck_size(t->type), ng = full_groups(t);
    for (int64_t g = 0; g < ng; g++) {
        merge_group((uint8_t *)t->data + g * gsize, (const uint8_t *)data + g * gsize, nb, layout->interleave, f);
    }
    memcpy((char *)t->data + ng * gsize, (const char *)data + ng * gsize, data_size - ng * gsize);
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

// Calls fn(plain bytes, tensor offset, count) for every stretch of a merged
// tensor's plain bytes in [offset, offset + size): a whole group split into
// plain rows (merged back afterwards when write is set), or the rows after
// the last whole group in place.
template <typename F>
static void for_plain_groups(tarn_tensor *t, size_t offset, size_t size, bool write, F fn) {
    const repack_layout *layout = (const repack_layout *)t->backend_extra;
    const block_bytes f         = bytes_of(layout->type);
    const size_t gsize = group_size(t), merged_end = full_groups(t) * gsize, end = offset + size;
    const int64_t nb = t->ne[0] / tarn_blck_size(t->type);
    std::vector<uint8_t> plain(gsize);
    for (size_t g = offset / gsize; g * gsize < end && g * gsize < merged_end; g++) {
        uint8_t *merged = (uint8_t *)t->data + g * gsize;
        split_group(plain.data(), merged, nb, layout->interleave, f);
        const size_t lo = offset > g * gsize ? offset - g * gsize : 0;
        const size_t hi = end < (g + 1) * gsize ? end - g * gsize : gsize;
        fn((char *)plain.data() + lo, g * gsize + lo, hi - lo);
        if (write) merge_group(merged, plain.data(), nb, layout->interleave, f);
    }
    if (end > merged_end) {
        const size_t lo = offset > merged_end ? offset : merged_end;
        fn((char *)t->data + lo, lo, end - lo);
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
    repack_rows(tensor, layout, data, size);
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
    if (!in_repack_buffer(src0)) return false;
    const bool src1_host = src1->buffer == NULL || tarn_backend_buffer_is_host(src1->buffer);
    // Rows of a merged table (a token embedding that is also the output
    // projection) are gathered from the merged layout.
    if (op->op == TARN_OP_GET_ROWS) {
        return layout_for(src0) != NULL && src1->type == TARN_TYPE_I32 && src1_host && op->type == TARN_TYPE_F32;
    }
    if (op->op != TARN_OP_MUL_MAT) return false;
    if (layout_for(src0) == NULL && !kept_plain_for_products(src0)) return false;
    return src1->type == TARN_TYPE_F32 && src1_host && src1->ne[3] == 1;
}

// A product this file computes: its weight holds a merged layout.
static bool is_repacked_product(const tarn_tensor *node) {
    return node->op == TARN_OP_MUL_MAT && in_repack_buffer(node->src[0]) && node->src[0]->backend_extra != NULL;
}

// A row gathering from a merged table.
static bool is_merged_gather(const tarn_tensor *node) {
    return node->op == TARN_OP_GET_ROWS && in_repack_buffer(node->src[0]) && node->src[0]->backend_extra != NULL;
}

// Row i of a merged table in f32: block by block through a plain block, or
// in place for the rows after the last whole group.
static void merged_row_to_f32(const tarn_tensor *t, int64_t i, float *out) {
    const repack_layout *layout   = (const repack_layout *)t->backend_extra;
    const tarn_to_float_fn to_f32 = tarn_get_type_traits(t->type)->to_f32_row;
    const int64_t bk = tarn_blck_size(t->type), nb = t->ne[0] / bk;
    if (i >= full_groups(t) * 8) {
        to_f32((const char *)t->data + i * t->nb[1], out, t->ne[0]);
        return;
    }
    const block_bytes f   = bytes_of(layout->type);
    const uint8_t *merged = (const uint8_t *)t->data + i / 8 * group_size(t);
    const int r           = (int)(i % 8);
    uint8_t block[sizeof(block_q8_0)];
    for (int64_t b = 0; b < nb; b++, merged += 8 * f.size) {
        split_block_row(block, merged, r, layout->interleave, f);
        to_f32(block, out + b * bk, bk);
    }
}

// GET_ROWS of a merged table (2-D): dst row (i10, i11, i12) = table row
// b[i10, i11, i12], rows shared out among the threads.
static void gather_merged_rows(const tarn_compute_params *params, tarn_tensor *dst) {
    const tarn_tensor *a = dst->src[0], *b = dst->src[1];
    TARN_ASSERT(dst->nb[0] == sizeof(float));
    const int64_t n = tarn_nelements(b), ne10 = b->ne[0], ne11 = b->ne[1];
    for (int64_t p = n * params->ith / params->nth; p < n * (params->ith + 1) / params->nth; p++) {
        const int64_t i10 = p % ne10, i11 = (p / ne10) % ne11, i12 = p / (ne10 * ne11);
        const int64_t i01 =
            *(const int32_t *)((const char *)b->data + i10 * b->nb[0] + i11 * b->nb[1] + i12 * b->nb[2]);
        TARN_ASSERT(i01 >= 0 && i01 < a->ne[1]);
        merged_row_to_f32(a, i01,
                          (float *)((char *)dst->data + i10 * dst->nb[1] + i11 * dst->nb[2] + i12 * dst->nb[3]));
    }
}

// Scratch layout: the right operand's rows in Q8_0 (in (i11, i12) order),
// then from a 64-byte boundary the kernels' record of every block of every row.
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
    *size =
        q8_rows_size(src1) + sizeof(tarn_cpu_repack_yblock) * (size_t)(src1->ne[0] / QK8_0 * src1->ne[1] * src1->ne[2]);
    return true;
}

// Shape of one product with a merged weight, read once per thread.
struct repack_job {
    const tarn_tensor *src0, *src1;
    tarn_tensor *dst;
    const char *q8;                   // converted rows
    const tarn_cpu_repack_yblock *yb; // block records of the converted rows
    size_t q8_row_size;
    int64_t nb; // blocks per row
    tarn_cpu_repack_gemm_fn gemm;
    int max_cols;
    tarn_cpu_dot_traits plain; // of the rows after the last whole group
};

// Converts this thread's share of the blocks of every src1 row and makes
// their records.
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
        tarn_cpu_repack_yblocks(job->src0->type, out + b0, b1 - b0, (tarn_cpu_repack_yblock *)job->yb + r * nb + b0);
    }
}

// Blocks [k0, k0 + kb) of the n rows from row0 of a merged matrix: rows of
// whole groups split into plain rows of kb blocks in scratch, the rows after
// them read in place.
static void merged_panel_rows(const tarn_tensor *src0, const char *mat, int64_t row0, int n, int64_t k0, int64_t kb,
                              const char **rows, char *scratch) {
    const repack_layout *layout = (const repack_layout *)src0->backend_extra;
    const block_bytes f         = bytes_of(layout->type);
    const int64_t merged_rows   = full_groups(src0) * 8;
    const int nm                = (int)(row0 + n <= merged_rows ? n : row0 < merged_rows ? merged_rows - row0 : 0);
    TARN_ASSERT(row0 % 8 == 0 && nm % 8 == 0 && (size_t)(nm * kb) * f.size <= TARN_CPU_PANEL_ROWS_SCRATCH);
    for (int g = 0; g < nm / 8; g++) {
        const uint8_t *merged = (const uint8_t *)mat + (row0 + 8 * g) * src0->nb[1] + k0 * 8 * f.size;
        split_group((uint8_t *)scratch + g * 8 * kb * f.size, merged, kb, layout->interleave, f);
    }
    for (int r = 0; r < nm; r++) rows[r] = scratch + r * kb * f.size;
    for (int r = nm; r < n; r++) rows[r] = mat + (row0 + r) * src0->nb[1] + k0 * f.size;
}

// Output row i of column c.
static float *output(const repack_job *job, int64_t c, int64_t i) {
    const tarn_tensor *src1 = job->src1, *dst = job->dst;
    const int64_t i12 = c / src1->ne[1], i11 = c - i12 * src1->ne[1];
    return (float *)((char *)dst->data + i11 * dst->nb[1] + i12 * dst->nb[2]) + i;
}

// The rows after the last whole group by columns [c0, c1), with the plain dot product.
static void compute_tail_rows(const repack_job *job, int64_t c0, int64_t c1) {
    const tarn_tensor *src0 = job->src0;
    const int n             = (int)src0->ne[0];
    for (int64_t c = c0; c < c1; c++) {
        for (int64_t i = full_groups(src0) * 8; i < src0->ne[1]; i++) {
            const char *x = (const char *)src0->data + i * src0->nb[1];
            job->plain.vec_dot(n, output(job, c, i), 0, x, 0, job->q8 + c * job->q8_row_size, 0, 1);
        }
    }
}

// Output rows of groups [g0, g1) by columns [c0, c1), up to the kernel's
// column count at a time; group index full_groups stands for the rows
// after the last whole group.
static void compute_chunk(const repack_job *job, int64_t g0, int64_t g1, int64_t c0, int64_t c1) {
    const tarn_tensor *src0 = job->src0;
    if (g1 > full_groups(src0)) {
        compute_tail_rows(job, c0, c1);
        g1 = full_groups(src0);
    }
    if (g0 >= g1 || c0 >= c1) return;
    const char *x = (const char *)src0->data + g0 * 8 * src0->nb[1];
    for (int64_t c = c0; c < c1; c += job->max_cols) {
        const int nc = (int)(c1 - c < job->max_cols ? c1 - c : job->max_cols);
        float *s[TARN_CPU_REPACK_MAX_COLS];
        const void *y[TARN_CPU_REPACK_MAX_COLS];
        const tarn_cpu_repack_yblock *yb[TARN_CPU_REPACK_MAX_COLS];
        for (int j = 0; j < nc; j++) {
            s[j]  = output(job, c + j, g0 * 8);
            y[j]  = job->q8 + (c + j) * job->q8_row_size;
            yb[j] = job->yb + (c + j) * job->nb;
        }
        job->gemm((int)src0->ne[0], s, x, (int)(g1 - g0), y, yb, nc);
    }
}

bool tarn_cpu_repack_compute_forward(const tarn_compute_params *params, tarn_tensor *node) {
    if (is_merged_gather(node)) {
        gather_merged_rows(params, node);
        return true;
    }
    if (!is_repacked_product(node)) return false;
    const tarn_tensor *src0 = node->src[0], *src1 = node->src[1];
    TARN_ASSERT(src0->ne[3] == 1);
    TARN_ASSERT(src1->ne[3] == 1);
    TARN_ASSERT(src1->type == TARN_TYPE_F32);
    TARN_ASSERT(tarn_n_dims(src0) == 2);
    TARN_ASSERT(node->nb[0] == sizeof(float));
    if (streamed(node)) {
        const tarn_cpu_mul_mat_thread mp = {params->ith, params->nth, params->wsize, params->wdata, params->pool};
        tarn_cpu_mul_mat_streamed(&mp, node, merged_panel_rows);
        return true;
    }

    const tarn_cpu_repack_variant *k = tarn_cpu_repack_get();
    repack_job job;
    job.src0        = src0;
    job.src1        = src1;
    job.dst         = node;
    job.nb          = src0->ne[0] / QK8_0;
    job.q8_row_size = tarn_row_size(TARN_TYPE_Q8_0, src1->ne[0]);
    job.q8          = (const char *)params->wdata;
    job.yb          = (const tarn_cpu_repack_yblock *)((const char *)params->wdata + q8_rows_size(src1));
    job.gemm        = src0->type == TARN_TYPE_Q4_0 ? k->gemm_q4_0_8x8 : k->gemm_q8_0_8x8;
    job.max_cols    = k->max_cols;
    TARN_ASSERT(tarn_cpu_dot_traits_get(src0->type, &job.plain) && job.plain.partner == TARN_TYPE_Q8_0);
    convert_src1(params, &job);
    if (params->ith == 0) tarn_threadpool_chunk_set(params->pool, params->nth);
    tarn_threadpool_barrier(params->pool);

    const int64_t ng = full_groups(src0), nr0 = ng + (src0->ne[1] > ng * 8), nr1 = src1->ne[1] * src1->ne[2];
    tarn_cpu_mul_mat_for_chunks(
        params, nr0, nr1, [&](int64_t a0, int64_t b0, int64_t a1, int64_t b1) { compute_chunk(&job, a0, b0, a1, b1); });
    return true;
}
