// MUL_MAT on the CPU: conversion of the right operand into the dot partner
// type, the chunk grid, and 16 x 16 output tiles of dot products with batch
// broadcasting of the weights; wide products through packed panels and
// register-blocked microkernels (kernels/gemm), integer ones on the matrix
// unit's tiles when it is in use (kernels/amx).
#include "ops-mul-mat.h"

#include <stdint.h>
#include <string.h>

#include <memory>

#include "block-layout.h"
#include "tarn-impl.h"
#include "kernels/amx/amx.h"
#include "kernels/gemm/gemm.h"
#include "kernels/gemm/pack.h"
#include "kernels/quantize/quantize.h"
#include "threadpool.h"

// ---- dot traits ----

bool tarn_cpu_dot_traits_get(tarn_type type, struct tarn_cpu_dot_traits *traits) {
    const tarn_cpu_vec_dot_fn dot = tarn_cpu_vec_dot_for_type(tarn_cpu_vec_dot_get(), type);
    if (dot == NULL) return false;
    tarn_type partner;
    switch (type) {
        case TARN_TYPE_F32:
        case TARN_TYPE_F16:
        case TARN_TYPE_BF16:
            partner = type;
            break;
        case TARN_TYPE_Q4_1:
        case TARN_TYPE_Q5_1:
            partner = TARN_TYPE_Q8_1;
            break;
        case TARN_TYPE_Q4_0:
        case TARN_TYPE_Q5_0:
        case TARN_TYPE_Q8_0:
            partner = TARN_TYPE_Q8_0;
            break;
        default:
            partner = TARN_TYPE_Q8_K;
            break;
    }
    traits->partner = partner;
    switch (partner) {
        case TARN_TYPE_F32:
            traits->from_f32 = NULL;
            break;
        case TARN_TYPE_Q8_0:
            traits->from_f32 = quantize_row_q8_0;
            break;
        case TARN_TYPE_Q8_1:
            traits->from_f32 = quantize_row_q8_1;
            break;
        case TARN_TYPE_Q8_K:
            traits->from_f32 = quantize_row_q8_K;
            break;
        default:
            traits->from_f32 = tarn_get_type_traits_cpu(partner)->from_f32_row;
            break; // F16, BF16
    }
    traits->rows    = 1;
    traits->vec_dot = dot;
    return true;
}

// ---- packed product: layout ----

// Shape of the panels of a packed product (layouts in kernels/gemm/gemm.h):
// every weight matrix in panels of MR rows, then every batch of the right
// operand in panels of nr columns, each panel 64-byte aligned.
struct packed_plan {
    bool q8;                         // integer panels, else f32
    bool stream;                     // weights packed per chunk, not stored (integer panels only)
    tarn_cpu_amx_q8_panel_fn amx;    // integer products on tile panels, else null
    tarn_cpu_amx_bf16_panel_fn bf16; // binary16 weights on bf16 tile panels, else null
    int nr;                          // columns per right-operand panel
    int64_t k;                       // values per row
    int64_t nmat, mpanels;           // weight matrices, row panels per matrix
    int64_t nbatch, npanels;         // right-operand batches, column panels per batch
    size_t a_panel, b_panel;         // bytes per panel
    size_t a_bytes, bytes;           // weight panels, all panels
};

static const size_t PACKED_MAX_WEIGHT_BYTES = (size_t)64 << 20;
static const int64_t PACKED_MIN_COLUMNS_F32 = 24, PACKED_MIN_COLUMNS_Q8 = 12, STREAMED_MIN_COLUMNS = 4;

static size_t round_up_64(size_t n) {
    return (n + 63) & ~(size_t)63;
}

// Groups of k values of the bf16 tile panels.
static int64_t bf16_groups(const struct packed_plan *p) {
    return (p->k + TARN_CPU_AMX_BF16_K - 1) / TARN_CPU_AMX_BF16_K;
}

// Whether a product takes the packed path, and its panel layout. Packing
// pays for itself only with vector kernels. Packed weights are stored for
// the whole product when many columns share them; integer weights with few
// columns (the decoder's), or too large to store, are packed a stretch at a
// time by the thread that multiplies them, which reads each weight once.
static bool packed_plan_get(const tarn_tensor *node, bool stream_only, struct packed_plan *p) {
    const tarn_tensor *src0 = node->src[0], *src1 = node->src[1];
    const tarn_cpu_gemm_variant *g = tarn_cpu_gemm_get();
    if (g->level == TARN_CPU_ISA_SCALAR) return false;
    switch (src0->type) {
        case TARN_TYPE_F32:
        case TARN_TYPE_F16:
            if (src0->ne[1] < 16) return false;
            p->q8 = false;
            break;
        case TARN_TYPE_Q8_0:
        case TARN_TYPE_Q4_0:
        case TARN_TYPE_Q5_0:
            if (g->q8_panel == NULL) return false;
            p->q8 = true;
            break;
        default:
            return false;
    }
    // Fewer columns than these are faster without storing packed weights.
    p->stream = p->q8 && (stream_only || src1->ne[1] < PACKED_MIN_COLUMNS_Q8);
    if (src1->ne[1] < (p->q8 ? STREAMED_MIN_COLUMNS : PACKED_MIN_COLUMNS_F32)) return false;
    p->amx           = p->q8 ? tarn_cpu_amx_get() : NULL;
    p->bf16          = src0->type == TARN_TYPE_F16 ? tarn_cpu_amx_bf16_get() : NULL;
    const int64_t mr = TARN_CPU_GEMM_MR;
    p->nr            = p->amx || p->bf16 ? TARN_CPU_AMX_NR : p->q8 ? TARN_CPU_GEMM_NR_Q8 : TARN_CPU_GEMM_NR_F32;
    p->k             = src0->ne[0];
    p->nmat          = src0->ne[2] * src0->ne[3];
    p->mpanels       = (src0->ne[1] + mr - 1) / mr;
    p->nbatch        = src1->ne[2] * src1->ne[3];
    p->npanels       = (src1->ne[1] + p->nr - 1) / p->nr;
    if (p->q8) {
        p->a_panel           = round_up_64((size_t)(p->k / 32) * sizeof(tarn_cpu_gemm_q8_a_block));
        const size_t b_block = p->amx ? sizeof(tarn_cpu_amx_q8_b_block) : sizeof(tarn_cpu_gemm_q8_b_block);
        p->b_panel           = round_up_64((size_t)(p->k / 32) * b_block);
    } else if (p->bf16) {
        const size_t ng = (size_t)bf16_groups(p);
        p->a_panel      = ng * sizeof(tarn_cpu_amx_bf16_a_group);
        p->b_panel      = ng * sizeof(tarn_cpu_amx_bf16_b_group);
    } else {
        p->a_panel = round_up_64((size_t)(p->k * mr) * sizeof(float));
        p->b_panel = round_up_64((size_t)(p->k * p->nr) * sizeof(float));
    }
    p->a_bytes = (size_t)(p->nmat * p->mpanels) * p->a_panel;
    // Stored packed weights take up to twice their own size (binary16
    // widened); beyond this the scratch would rival the model: integer
    // weights are then streamed, f32 ones take the row dot products.
    if (p->a_bytes > PACKED_MAX_WEIGHT_BYTES) {
        if (!p->q8) return false;
        p->stream = true;
    }
    if (p->stream) p->a_bytes = 0;
    p->bytes = p->a_bytes + (size_t)(p->nbatch * p->npanels) * p->b_panel;
    return true;
}

bool tarn_cpu_mul_mat_outruns_blas(tarn_type weight_type) {
    return weight_type == TARN_TYPE_F16 && tarn_cpu_amx_bf16_get() != NULL;
}

// Scratch bytes of the right operand converted into the partner type.
static size_t converted_size(const tarn_tensor *node) {
    struct tarn_cpu_dot_traits traits;
    TARN_ASSERT(tarn_cpu_dot_traits_get(node->src[0]->type, &traits));
    return node->src[1]->type == traits.partner ? 0 : tarn_row_size(traits.partner, tarn_nelements(node->src[1]));
}

// Scratch bytes before the panels of a packed product: the converted rows,
// except for bf16 panels, which round f32 rows straight from the source.
static size_t packed_converted_size(const tarn_tensor *node, const struct packed_plan *plan) {
    return plan->bf16 ? 0 : converted_size(node);
}

size_t tarn_cpu_mul_mat_work_size(const tarn_tensor *node) {
    struct packed_plan plan;
    if (!packed_plan_get(node, false, &plan)) return converted_size(node);
    // The panels start at the first 64-byte boundary after the converted rows.
    return packed_converted_size(node, &plan) + 64 + plan.bytes;
}

size_t tarn_cpu_mul_mat_streamed_work_size(const tarn_tensor *node) {
    struct packed_plan plan;
    TARN_ASSERT(packed_plan_get(node, true, &plan) && plan.stream);
    return packed_converted_size(node, &plan) + 64 + plan.bytes;
}

// ---- chunks ----

struct tarn_cpu_mul_mat_chunks tarn_cpu_mul_mat_chunking(int64_t nr0, int64_t nr1, int nth) {
    const int64_t size = (nr0 == 1 || nr1 == 1) ? 64 : 16;
    struct tarn_cpu_mul_mat_chunks c;
    c.nchunk0 = (nr0 + size - 1) / size;
    c.nchunk1 = (nr1 + size - 1) / size;
    // Too few chunks to balance dynamically: one static share per thread.
    if (c.nchunk0 * c.nchunk1 < 4 * nth) {
        c.nchunk0 = nr0 > nr1 ? nth : 1;
        c.nchunk1 = nr0 > nr1 ? 1 : nth;
    }
    c.dr0 = (nr0 + c.nchunk0 - 1) / c.nchunk0;
    c.dr1 = (nr1 + c.nchunk1 - 1) / c.nchunk1;
    return c;
}

// ---- the kernel ----

// Shape of one product, read once per thread.
struct mul_mat_job {
    const tarn_tensor *src0, *src1;
    tarn_tensor *dst;
    struct tarn_cpu_dot_traits traits;
    const char *src1_rows; // converted rows in scratch, or src1's own data
    size_t src1_stride;    // bytes between consecutive src1 rows (i11)
    bool converted;
    // Wide chunks of f32/f16 weights go through the blocked product of
    // widened tiles (integer weights take the packed panels instead).
    bool blocked;
    // Chunks of few columns read each weight row once for all of them when
    // the weight type has a multi-column dot product.
    tarn_cpu_vec_dot_cols_fn cols;
    int64_t r2, r3; // broadcast factors of src0 over dims 2 and 3
};

// Converts this thread's share of blocks of every src1 row into the partner
// type, rows laid out densely in (i11, i12, i13) order at the start of wdata.
static void convert_src1(const struct tarn_cpu_mul_mat_thread *p, const struct mul_mat_job *job) {
    const tarn_tensor *src1 = job->src1;
    const tarn_type partner = job->traits.partner;
    const int64_t bs        = tarn_blck_size(partner);
    const int64_t nb        = src1->ne[0] / bs;
    const int64_t b0 = nb * p->ith / p->nth, b1 = nb * (p->ith + 1) / p->nth;
    if (b0 == b1) return;
    const size_t row_size = tarn_row_size(partner, src1->ne[0]);
    const size_t bsize    = tarn_type_size(partner);
    char *out             = (char *)p->wdata;
    for (int64_t i13 = 0; i13 < src1->ne[3]; i13++) {
        for (int64_t i12 = 0; i12 < src1->ne[2]; i12++) {
            for (int64_t i11 = 0; i11 < src1->ne[1]; i11++) {
                const float *row = (const float *)((const char *)src1->data + i11 * src1->nb[1] + i12 * src1->nb[2] +
                                                   i13 * src1->nb[3]);
                char *dst_row    = out + ((i13 * src1->ne[2] + i12) * src1->ne[1] + i11) * row_size;
                job->traits.from_f32(row + b0 * bs, dst_row + b0 * bsize, (b1 - b0) * bs);
            }
        }
    }
}

// Output rows [a0, b0) by columns [a1, b1) in 16 x 16 tiles, nrows rows
// (and columns) per dot call.
static void compute_chunk(const struct mul_mat_job *job, int nrows, int64_t a0, int64_t b0, int64_t a1, int64_t b1) {
    if (a0 >= b0 || a1 >= b1) return;
    const tarn_tensor *src0 = job->src0, *src1 = job->src1;
    tarn_tensor *dst  = job->dst;
    const int64_t ne1 = dst->ne[1], ne12 = src1->ne[2];
    const int64_t ne00 = src0->ne[0];
    const size_t nb01  = src0->nb[1];
    const int64_t tile = 16;
    float tmp[32];

    for (int64_t t1 = a1; t1 < b1; t1 += tile) {
        for (int64_t t0 = a0; t0 < b0; t0 += tile) {
            const int64_t e0 = t0 + tile < b0 ? t0 + tile : b0;
            const int64_t e1 = t1 + tile < b1 ? t1 + tile : b1;
            for (int64_t ir1 = t1; ir1 < e1; ir1 += nrows) {
                const int64_t i13 = ir1 / (ne12 * ne1);
                const int64_t i12 = (ir1 - i13 * ne12 * ne1) / ne1;
                const int64_t i11 = ir1 - i13 * ne12 * ne1 - i12 * ne1;
                const char *x =
                    (const char *)src0->data + (i12 / job->r2) * src0->nb[2] + (i13 / job->r3) * src0->nb[3];
                const char *y = job->converted
                                    ? job->src1_rows + (i11 + i12 * ne1 + i13 * ne12 * ne1) * job->src1_stride
                                    : job->src1_rows + i11 * src1->nb[1] + i12 * src1->nb[2] + i13 * src1->nb[3];
                char *d       = (char *)dst->data + i11 * dst->nb[1] + i12 * dst->nb[2] + i13 * dst->nb[3];
                for (int64_t ir0 = t0; ir0 < e0; ir0 += nrows) {
                    job->traits.vec_dot((int)ne00, &tmp[ir0 - t0], nrows > 1 ? 16 : 0, x + ir0 * nb01, nb01, y,
                                        job->src1_stride, nrows);
                }
                for (int cn = 0; cn < nrows; cn++) {
                    memcpy(d + cn * dst->nb[1] + t0 * sizeof(float), tmp + 16 * cn, (size_t)(e0 - t0) * sizeof(float));
                }
            }
        }
    }
}

// Address of the src1 row (converted or in place) of output column ir1,
// and the batch indices of that column.
static const char *src1_row(const struct mul_mat_job *job, int64_t ir1, int64_t *i12, int64_t *i13) {
    const tarn_tensor *src1 = job->src1;
    const int64_t ne1 = src1->ne[1], ne12 = src1->ne[2];
    *i13              = ir1 / (ne12 * ne1);
    *i12              = (ir1 - *i13 * ne12 * ne1) / ne1;
    const int64_t i11 = ir1 - *i13 * ne12 * ne1 - *i12 * ne1;
    if (job->converted) return job->src1_rows + (i11 + *i12 * ne1 + *i13 * ne12 * ne1) * job->src1_stride;
    return job->src1_rows + i11 * src1->nb[1] + *i12 * src1->nb[2] + *i13 * src1->nb[3];
}

// Asks for the bytes [p, p + n) ahead of their use. Weight rows stream
// from memory once per product; on their own the hardware's prefetchers
// keep too few reads in flight (a Q4_0 row took twice as long from memory as
// from the cache).
static void prefetch_bytes(const char *p, size_t n) {
    for (size_t off = 0; off < n; off += 64) __builtin_prefetch(p + off, 0, 3);
}

// Weight rows a multi-column dot product fetches ahead of the one it reads.
static const int64_t PREFETCH_ROWS = 16;

// The right-operand side of one thread's multi-column calls: the partner
// rows of a run of columns widened once (whole binary16 rows, or the
// scales of the partner blocks), kept while later chunks read the same run.
struct cols_widened {
    std::unique_ptr<float[]> yd; // uninitialised: filled before it is read
    size_t size   = 0;
    const char *y = nullptr;
    int nc        = 0;
};

static const float *widen_cols(const struct mul_mat_job *job, const char *y, int nc, struct cols_widened *w) {
    const tarn_type type = job->src0->type;
    const int64_t k      = job->src0->ne[0];
    if (type == TARN_TYPE_F32) return nullptr;
    if (w->y == y && w->nc == nc) return w->yd.get();
    const int64_t per_col = type == TARN_TYPE_F16 ? k : k / 32;
    if (w->size < (size_t)(per_col * nc)) {
        w->size = (size_t)(per_col * TARN_CPU_VEC_DOT_MAX_COLS);
        w->yd.reset(new float[w->size]);
    }
    for (int c = 0; c < nc; c++) {
        const char *row = y + c * job->src1_stride;
        float *out      = w->yd.get() + c * per_col;
        if (type == TARN_TYPE_F16) {
            tarn_cpu_kernels_get()->fp16->to_f32(k, out, (const uint16_t *)row);
        } else {
            const block_q8_0 *yb = (const block_q8_0 *)row;
            for (int64_t b = 0; b < per_col; b++) out[b] = tarn_fp16_to_fp32(yb[b].d);
        }
    }
    w->y  = y;
    w->nc = nc;
    return w->yd.get();
}

// Output rows [a0, b0) by at most TARN_CPU_VEC_DOT_MAX_COLS columns [a1, b1):
// one multi-column dot call per weight row for each run of columns that
// share their batch indices (and so their weight matrix), through a tile of
// 16 rows.
static void compute_chunk_cols(const struct mul_mat_job *job, int64_t a0, int64_t b0, int64_t a1, int64_t b1,
                               struct cols_widened *w) {
    const tarn_tensor *src0 = job->src0;
    tarn_tensor *dst        = job->dst;
    const size_t nb01       = src0->nb[1];
    float tmp[16 * TARN_CPU_VEC_DOT_MAX_COLS];
    for (int64_t c = a1; c < b1;) {
        int64_t i12, i13, j12, j13;
        const char *y = src1_row(job, c, &i12, &i13);
        int64_t cend  = c + 1;
        while (cend < b1 && (src1_row(job, cend, &j12, &j13), j12 == i12 && j13 == i13)) cend++;
        const char *x   = (const char *)src0->data + (i12 / job->r2) * src0->nb[2] + (i13 / job->r3) * src0->nb[3];
        const int nc    = (int)(cend - c);
        const float *yd = widen_cols(job, y, nc, w);
        for (int64_t t0 = a0; t0 < b0; t0 += 16) {
            const int64_t e0 = t0 + 16 < b0 ? t0 + 16 : b0;
            for (int64_t ir0 = t0; ir0 < e0; ir0++) {
                if (ir0 + PREFETCH_ROWS < src0->ne[1]) prefetch_bytes(x + (ir0 + PREFETCH_ROWS) * nb01, nb01);
                job->cols((int)src0->ne[0], &tmp[ir0 - t0], 16, x + ir0 * nb01, y, job->src1_stride, yd, nc);
            }
            for (int64_t col = c; col < cend; col++) {
                const int64_t k13 = col / (dst->ne[2] * dst->ne[1]);
                const int64_t k12 = (col - k13 * dst->ne[2] * dst->ne[1]) / dst->ne[1];
                const int64_t k11 = col - k13 * dst->ne[2] * dst->ne[1] - k12 * dst->ne[1];
                char *d           = (char *)dst->data + k11 * dst->nb[1] + k12 * dst->nb[2] + k13 * dst->nb[3];
                memcpy(d + t0 * sizeof(float), tmp + 16 * (col - c), (size_t)(e0 - t0) * sizeof(float));
            }
        }
        c = cend;
    }
}

// Rows of k floats for the blocked product: f32 rows are used in place,
// binary16 rows are widened into panel (one row of `stride` floats each).
static void panel_rows(tarn_type type, const char *const *rows, int n, int64_t k0, int64_t kb, float *panel,
                       int64_t stride, const float **out) {
    for (int j = 0; j < n; j++) {
        if (type == TARN_TYPE_F32) {
            out[j] = (const float *)rows[j] + k0;
        } else {
            tarn_cpu_kernels_get()->fp16->to_f32(kb, panel + j * stride, (const uint16_t *)rows[j] + k0);
            out[j] = panel + j * stride;
        }
    }
}

// One 16 x 16 output tile of f32/f16 weights, all its columns from the same
// weight matrix: k is taken in blocks of up to 512, the rows of each block
// widened once and combined 4 x 4 by the blocked product.
static void compute_tile_blocked(const struct mul_mat_job *job, const char *x, const char *const *ycols, int nr, int nc,
                                 float *out /* [16 columns][16 rows] */) {
    const int64_t KB = 512;
    alignas(64) float xpanel[16 * KB], ypanel[16 * KB];
    const tarn_type type = job->src0->type;
    const int64_t k      = job->src0->ne[0];
    const char *xrows[16];
    for (int r = 0; r < nr; r++) xrows[r] = x + r * job->src0->nb[1];
    const tarn_cpu_gemm_f32_fn gemm = tarn_cpu_gemm_get()->f32_4x4;
    for (int64_t k0 = 0; k0 < k; k0 += KB) {
        const int64_t kb = k - k0 < KB ? k - k0 : KB;
        const float *xr[16], *yc[16];
        panel_rows(type, xrows, nr, k0, kb, xpanel, KB, xr);
        panel_rows(type, ycols, nc, k0, kb, ypanel, KB, yc);
        for (int c0 = 0; c0 < nc; c0 += 4) {
            for (int r0 = 0; r0 < nr; r0 += 4) {
                // A short block repeats its last row or column; only real outputs are kept.
                const float *xs[4], *ys[4];
                float s[16];
                for (int j = 0; j < 4; j++) {
                    xs[j] = xr[r0 + j < nr ? r0 + j : nr - 1];
                    ys[j] = yc[c0 + j < nc ? c0 + j : nc - 1];
                }
                for (int c = 0; c < 4; c++) {
                    for (int r = 0; r < 4; r++) s[4 * c + r] = out[(c0 + c) % 16 * 16 + (r0 + r) % 16];
                }
                gemm(kb, xs, ys, s);
                for (int c = 0; c < 4 && c0 + c < nc; c++) {
                    for (int r = 0; r < 4 && r0 + r < nr; r++) out[(c0 + c) * 16 + r0 + r] = s[4 * c + r];
                }
            }
        }
    }
}

// Output rows [a0, b0) by columns [a1, b1) through the blocked product, in
// 16 x 16 tiles split where the columns change weight matrix.
static void compute_chunk_blocked(const struct mul_mat_job *job, int64_t a0, int64_t b0, int64_t a1, int64_t b1) {
    const tarn_tensor *src0 = job->src0;
    tarn_tensor *dst        = job->dst;
    const int64_t tile      = 16;
    float out[16 * 16];
    for (int64_t t1 = a1; t1 < b1; t1 += tile) {
        const int64_t e1 = t1 + tile < b1 ? t1 + tile : b1;
        for (int64_t t0 = a0; t0 < b0; t0 += tile) {
            const int64_t e0 = t0 + tile < b0 ? t0 + tile : b0;
            for (int64_t c = t1; c < e1;) {
                // Columns [c, c_end) share the batch indices and so the weight matrix.
                int64_t i12, i13, j12, j13;
                const char *ycols[16];
                int nc       = 0;
                ycols[nc++]  = src1_row(job, c, &i12, &i13);
                int64_t cend = c + 1;
                for (; cend < e1; cend++) {
                    const char *row = src1_row(job, cend, &j12, &j13);
                    if (j12 != i12 || j13 != i13) break;
                    ycols[nc++] = row;
                }
                const char *x = (const char *)src0->data + (i12 / job->r2) * src0->nb[2] +
                                (i13 / job->r3) * src0->nb[3] + t0 * src0->nb[1];
                memset(out, 0, sizeof out);
                compute_tile_blocked(job, x, ycols, (int)(e0 - t0), nc, out);
                for (int64_t col = c; col < cend; col++) {
                    const int64_t k13 = col / (dst->ne[2] * dst->ne[1]);
                    const int64_t k12 = (col - k13 * dst->ne[2] * dst->ne[1]) / dst->ne[1];
                    const int64_t k11 = col - k13 * dst->ne[2] * dst->ne[1] - k12 * dst->ne[1];
                    char *d           = (char *)dst->data + k11 * dst->nb[1] + k12 * dst->nb[2] + k13 * dst->nb[3];
                    memcpy(d + t0 * sizeof(float), out + (col - c) * 16, (size_t)(e0 - t0) * sizeof(float));
                }
                c = cend;
            }
        }
    }
}

// Whether wide chunks of this weight type take the blocked product. Only
// vector variants pay for the widening; the scalar ones serve as references.
static bool takes_blocked_product(tarn_type type) {
    if (tarn_cpu_gemm_get()->level == TARN_CPU_ISA_SCALAR) return false;
    return type == TARN_TYPE_F32 || type == TARN_TYPE_F16;
}

// ---- packed product ----

// Blocks [b0, b1) of n Q8_0 rows into an integer right-operand panel, in
// the layout of the plan's microkernel.
static void pack_q8_b(const struct packed_plan *plan, const char *const *rows, int n, int64_t b0, int64_t b1,
                      char *panel) {
    if (plan->amx) {
        tarn_cpu_amx_pack_q8_b(rows, n, b0, b1, (tarn_cpu_amx_q8_b_block *)panel);
    } else {
        tarn_cpu_gemm_pack_q8_b(rows, n, b0, b1, (tarn_cpu_gemm_q8_b_block *)panel);
    }
}

// kb blocks of weight panel records a by blocks k0.. of the right-operand
// panel b, stored into the tile at c for the first stretch of k and added
// for the others.
static void q8_panel(const struct packed_plan *plan, int64_t kb, const tarn_cpu_gemm_q8_a_block *a, const char *b,
                     int64_t k0, float *c, size_t ldc, int rows, int cols) {
    if (plan->amx) {
        plan->amx(kb, a, (const tarn_cpu_amx_q8_b_block *)b + k0, c, ldc, rows, cols, k0 > 0);
    } else {
        tarn_cpu_gemm_get()->q8_panel(kb, a, (const tarn_cpu_gemm_q8_b_block *)b + k0, c, ldc, rows, cols, k0 > 0);
    }
}

// Row i11 of batch bt of an f32 right operand, in place.
static const float *src1_f32_row(const struct mul_mat_job *job, int64_t bt, int64_t i11) {
    const tarn_tensor *src1 = job->src1;
    return (const float *)((const char *)src1->data + i11 * src1->nb[1] + (bt % src1->ne[2]) * src1->nb[2] +
                           (bt / src1->ne[2]) * src1->nb[3]);
}

// This thread's share of the conversion and packing, done before the
// barrier: of the right operand, its share of the blocks of every row,
// converted into the partner rows (as for the row dot products) and packed
// panel by panel while they are in L1; of the weights, a contiguous range
// of row panels, unless they are streamed.
static void pack_panels(const struct tarn_cpu_mul_mat_thread *params, const struct mul_mat_job *job,
                        const struct packed_plan *plan, char *panels) {
    const tarn_tensor *src0 = job->src0, *src1 = job->src1;
    const int ith = params->ith, nth = params->nth;
    const int64_t mr = TARN_CPU_GEMM_MR, ne11 = src1->ne[1];
    const char *rows[TARN_CPU_GEMM_MR];

    const tarn_cpu_gemm_variant *g = tarn_cpu_gemm_get();
    // The threads share the right operand in units of the panels' layout.
    const int64_t unit = plan->q8 ? 32 : plan->bf16 ? TARN_CPU_AMX_BF16_K : 1;
    const int64_t nb   = (plan->k + unit - 1) / unit;
    const int64_t b0 = nb * ith / nth, b1 = nb * (ith + 1) / nth;
    const int64_t v0 = b0 * unit, v1 = b1 * unit < plan->k ? b1 * unit : plan->k;
    const tarn_type ytype = job->traits.partner;
    for (int64_t bt = 0; bt < plan->nbatch && b0 < b1; bt++) {
        for (int64_t jp = 0; jp < plan->npanels; jp++) {
            const int n = (int)(ne11 - jp * plan->nr < plan->nr ? ne11 - jp * plan->nr : plan->nr);
            char *panel = panels + plan->a_bytes + (size_t)(bt * plan->npanels + jp) * plan->b_panel;
            int64_t i12, i13;
            for (int j = 0; j < n; j++) rows[j] = src1_row(job, bt * ne11 + jp * plan->nr + j, &i12, &i13);
            if (plan->bf16) {
                // f32 rows are rounded to binary16 on the way into the panel.
                for (int j = 0; j < n && job->converted; j++) {
                    rows[j] = (const char *)src1_f32_row(job, bt, jp * plan->nr + j);
                }
                tarn_cpu_amx_pack_bf16_b(job->converted ? TARN_TYPE_F32 : TARN_TYPE_F16, (const void *const *)rows, n,
                                         plan->k, b0, b1, (tarn_cpu_amx_bf16_b_group *)panel);
                continue;
            }
            if (job->converted) {
                const int64_t bs   = tarn_blck_size(ytype);
                const size_t bsize = tarn_type_size(ytype);
                for (int j = 0; j < n; j++) {
                    const float *row = src1_f32_row(job, bt, jp * plan->nr + j);
                    job->traits.from_f32(row + v0, (char *)rows[j] + v0 / bs * bsize, v1 - v0);
                }
            }
            if (plan->q8) {
                pack_q8_b(plan, rows, n, b0, b1, panel);
            } else {
                for (int j = 0; j < n; j++) rows[j] += b0 * tarn_type_size(ytype);
                g->pack_f32(ytype, (const void *const *)rows, n, plan->nr, b0, b1, (float *)panel);
            }
        }
    }

    const int64_t total = plan->stream ? 0 : plan->nmat * plan->mpanels;
    for (int64_t pi = total * ith / nth; pi < total * (ith + 1) / nth; pi++) {
        const int64_t mat = pi / plan->mpanels, ip = pi % plan->mpanels;
        const char *x = (const char *)src0->data + (mat % src0->ne[2]) * src0->nb[2] +
                        (mat / src0->ne[2]) * src0->nb[3] + ip * mr * src0->nb[1];
        const int n = (int)(src0->ne[1] - ip * mr < mr ? src0->ne[1] - ip * mr : mr);
        for (int r = 0; r < n; r++) rows[r] = x + r * src0->nb[1];
        char *panel = panels + (size_t)pi * plan->a_panel;
        if (plan->q8) {
            g->pack_q8_a(src0->type, rows, n, nb, (tarn_cpu_gemm_q8_a_block *)panel);
        } else if (plan->bf16) {
            tarn_cpu_amx_pack_bf16_a((const uint16_t *const *)rows, n, plan->k, (tarn_cpu_amx_bf16_a_group *)panel);
        } else {
            g->pack_f32(src0->type, (const void *const *)rows, n, (int)mr, 0, plan->k, (float *)panel);
        }
    }
}

// Row panels per chunk, and the stretch of k per microkernel call: a chunk's
// weight panels stay in the L2 cache across its column panels, one column
// panel's stretch in the L1 cache across the weight panels.
static const int64_t PACKED_ROW_PANELS = 8, PACKED_COLUMNS = 96, PACKED_K_F32 = 512, PACKED_K_BLOCKS = 16,
                     PACKED_K_GROUPS = 4;
// Row panels per chunk of a streamed product, at most.
static const int64_t STREAMED_RUN = 8;

// Output rows of row panels [ip0, ip1) by columns of column panels
// [jp0, jp1) of batch bt.
static void compute_packed_chunk(const struct mul_mat_job *job, const struct packed_plan *plan, const char *panels,
                                 int64_t bt, int64_t ip0, int64_t ip1, int64_t jp0, int64_t jp1) {
    const tarn_tensor *src0        = job->src0;
    const tarn_tensor *dst         = job->dst;
    const tarn_cpu_gemm_variant *g = tarn_cpu_gemm_get();
    const int64_t mr = TARN_CPU_GEMM_MR, nr = plan->nr, ne0 = dst->ne[0], ne1 = dst->ne[1];
    const int64_t i12 = bt % dst->ne[2], i13 = bt / dst->ne[2];
    const int64_t mat  = i12 / job->r2 + (i13 / job->r3) * src0->ne[2];
    const char *a      = panels + (size_t)(mat * plan->mpanels) * plan->a_panel;
    const char *b      = panels + plan->a_bytes + (size_t)(bt * plan->npanels) * plan->b_panel;
    char *d            = (char *)dst->data + i12 * dst->nb[2] + i13 * dst->nb[3];
    const size_t ldc   = dst->nb[1];
    const int64_t kn   = plan->q8 ? plan->k / 32 : plan->bf16 ? bf16_groups(plan) : plan->k;
    const int64_t step = plan->q8 ? PACKED_K_BLOCKS : plan->bf16 ? PACKED_K_GROUPS : PACKED_K_F32;
    // The stationary panel's stretch stays in L1 while the other side's
    // panels stream from L2: an integer or bf16 weight stretch is small, an
    // f32 weight stretch larger than the right operand's.
    const bool weights_stay = plan->q8 || plan->bf16;
    for (int64_t k0 = 0; k0 < kn; k0 += step) {
        const int64_t kb      = kn - k0 < step ? kn - k0 : step;
        const int64_t n_outer = weights_stay ? ip1 - ip0 : jp1 - jp0, n_inner = weights_stay ? jp1 - jp0 : ip1 - ip0;
        for (int64_t o = 0; o < n_outer; o++) {
            for (int64_t in = 0; in < n_inner; in++) {
                const int64_t ip = ip0 + (weights_stay ? o : in), jp = jp0 + (weights_stay ? in : o);
                const int rows = (int)(ne0 - ip * mr < mr ? ne0 - ip * mr : mr);
                const int cols = (int)(ne1 - jp * nr < nr ? ne1 - jp * nr : nr);
                float *c       = (float *)(d + jp * nr * ldc) + ip * mr;
                const char *ap = a + ip * plan->a_panel, *bp = b + jp * plan->b_panel;
                if (plan->q8) {
                    q8_panel(plan, kb, (const tarn_cpu_gemm_q8_a_block *)ap + k0, bp, k0, c, ldc, rows, cols);
                } else if (plan->bf16) {
                    plan->bf16(kb, (const tarn_cpu_amx_bf16_a_group *)ap + k0,
                               (const tarn_cpu_amx_bf16_b_group *)bp + k0, c, ldc, rows, cols, k0 > 0);
                } else {
                    g->f32_panel(kb, (const float *)ap + k0 * mr, (const float *)bp + k0 * nr, c, ldc, rows, cols,
                                 k0 > 0);
                }
            }
        }
    }
}

// The chunks of the packed product, taken from the shared counter: per
// batch, equal blocks of at most PACKED_ROW_PANELS row panels by about
// PACKED_COLUMNS columns, narrowed until there are four chunks per thread
// where possible.
static void compute_packed(const struct tarn_cpu_mul_mat_thread *params, const struct mul_mat_job *job,
                           const struct packed_plan *plan, const char *panels) {
    const int64_t nmc = (plan->mpanels + PACKED_ROW_PANELS - 1) / PACKED_ROW_PANELS;
    const int64_t mcp = (plan->mpanels + nmc - 1) / nmc;
    int64_t ncp       = PACKED_COLUMNS / plan->nr;
    while (ncp > 1 && plan->nbatch * nmc * ((plan->npanels + ncp - 1) / ncp) < 4 * params->nth) ncp = (ncp + 1) / 2;
    const int64_t nnc      = (plan->npanels + ncp - 1) / ncp;
    const int64_t n_chunks = plan->nbatch * nmc * nnc;
    int64_t current        = params->ith;
    while (current < n_chunks) {
        const int64_t bt = current / (nmc * nnc), rest = current % (nmc * nnc);
        const int64_t ip0 = rest % nmc * mcp, jp0 = rest / nmc * ncp;
        const int64_t ip1 = ip0 + mcp < plan->mpanels ? ip0 + mcp : plan->mpanels;
        const int64_t jp1 = jp0 + ncp < plan->npanels ? jp0 + ncp : plan->npanels;
        compute_packed_chunk(job, plan, panels, bt, ip0, ip1, jp0, jp1);
        if (params->nth >= n_chunks) break;
        current = tarn_threadpool_chunk_add(params->pool, 1);
    }
}

// Output rows of row panel ip of batch bt by every column: each stretch of
// the panel's weights is packed into a stack buffer that stays in the L1
// cache while every column panel multiplies it. The ahead_size bytes at
// ahead (weights of a panel to come) are fetched a slice per microkernel
// call.
static void compute_streamed_chunk(const struct mul_mat_job *job, const struct packed_plan *plan, const char *panels,
                                   tarn_cpu_panel_rows_fn panel_rows, int64_t bt, int64_t ip, const char *ahead,
                                   size_t ahead_size) {
    const tarn_tensor *src0        = job->src0;
    const tarn_tensor *dst         = job->dst;
    const tarn_cpu_gemm_variant *g = tarn_cpu_gemm_get();
    const int64_t mr = TARN_CPU_GEMM_MR, nr = plan->nr, ne1 = dst->ne[1];
    const int64_t i12 = bt % dst->ne[2], i13 = bt / dst->ne[2];
    const char *mat  = (const char *)src0->data + (i12 / job->r2) * src0->nb[2] + (i13 / job->r3) * src0->nb[3];
    const int rows   = (int)(dst->ne[0] - ip * mr < mr ? dst->ne[0] - ip * mr : mr);
    const char *b    = panels + (size_t)(bt * plan->npanels) * plan->b_panel;
    char *d          = (char *)dst->data + i12 * dst->nb[2] + i13 * dst->nb[3] + ip * mr * sizeof(float);
    const size_t ldc = dst->nb[1];
    alignas(64) tarn_cpu_gemm_q8_a_block a[PACKED_K_BLOCKS];
    alignas(64) char scratch[TARN_CPU_PANEL_ROWS_SCRATCH];
    const char *xr[TARN_CPU_GEMM_MR];
    const int64_t calls = (plan->k / 32 + PACKED_K_BLOCKS - 1) / PACKED_K_BLOCKS * plan->npanels;
    const size_t slice  = (ahead_size / (size_t)calls + 63) & ~(size_t)63;
    size_t fetched      = 0;
    for (int64_t k0 = 0; k0 < plan->k / 32; k0 += PACKED_K_BLOCKS) {
        const int64_t kb = plan->k / 32 - k0 < PACKED_K_BLOCKS ? plan->k / 32 - k0 : PACKED_K_BLOCKS;
        panel_rows(src0, mat, ip * mr, rows, k0, kb, xr, scratch);
        g->pack_q8_a(src0->type, xr, rows, kb, a);
        for (int64_t jp = 0; jp < plan->npanels; jp++) {
            const int cols = (int)(ne1 - jp * nr < nr ? ne1 - jp * nr : nr);
            const size_t n = ahead_size - fetched < slice ? ahead_size - fetched : slice;
            prefetch_bytes(ahead + fetched, n);
            fetched += n;
            q8_panel(plan, kb, a, b + jp * plan->b_panel, k0, (float *)(d + jp * nr * ldc), ldc, rows, cols);
        }
    }
}

// The chunks of a streamed product, runs of consecutive row panels of one
// batch from the shared counter; each panel's weights are fetched while the
// one before is multiplied.
static void compute_streamed(const struct tarn_cpu_mul_mat_thread *params, const struct mul_mat_job *job,
                             const struct packed_plan *plan, const char *panels, tarn_cpu_panel_rows_fn panel_rows) {
    const tarn_tensor *src0 = job->src0;
    int64_t run             = plan->nbatch * plan->mpanels / (2 * params->nth);
    run                     = run < 1 ? 1 : run > STREAMED_RUN ? STREAMED_RUN : run;
    const int64_t runs      = (plan->mpanels + run - 1) / run;
    const int64_t n_chunks  = plan->nbatch * runs;
    const size_t panel_size = TARN_CPU_GEMM_MR * src0->nb[1];
    int64_t current         = params->ith;
    while (current < n_chunks) {
        const int64_t bt = current / runs, ip0 = current % runs * run;
        const int64_t ip1 = ip0 + run < plan->mpanels ? ip0 + run : plan->mpanels;
        const int64_t i12 = bt % job->dst->ne[2], i13 = bt / job->dst->ne[2];
        const char *mat = (const char *)src0->data + (i12 / job->r2) * src0->nb[2] + (i13 / job->r3) * src0->nb[3];
        for (int64_t ip = ip0; ip < ip1; ip++) {
            // The next panel of the run, if any.
            size_t ahead = 0;
            if (ip + 1 < ip1) {
                const size_t left = (size_t)(src0->ne[1] - (ip + 1) * TARN_CPU_GEMM_MR) * src0->nb[1];
                ahead             = left < panel_size ? left : panel_size;
            }
            compute_streamed_chunk(job, plan, panels, panel_rows, bt, ip, mat + (ip + 1) * panel_size, ahead);
        }
        if (params->nth >= n_chunks) break;
        current = tarn_threadpool_chunk_add(params->pool, 1);
    }
}

void tarn_cpu_panel_rows_plain(const tarn_tensor *src0, const char *mat, int64_t row0, int n, int64_t k0, int64_t kb,
                               const char **rows, char *scratch) {
    (void)kb;
    (void)scratch;
    const size_t offset = (size_t)k0 * tarn_type_size(src0->type);
    for (int r = 0; r < n; r++) rows[r] = mat + (row0 + r) * src0->nb[1] + offset;
}

// Checks the shapes, reads the product's shape into job and points it at
// the right operand's rows (to be converted into scratch, or in place).
static void job_init(const struct tarn_cpu_mul_mat_thread *params, tarn_tensor *dst, struct mul_mat_job *job) {
    const tarn_tensor *src0 = dst->src[0], *src1 = dst->src[1];
    const int64_t ne01 = src0->ne[1], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t nb00 = src0->nb[0], nb10 = src1->nb[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    TARN_ASSERT(tarn_cpu_dot_traits_get(src0->type, &job->traits));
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

    job->src0      = src0;
    job->src1      = src1;
    job->dst       = dst;
    job->r2        = ne12 / src0->ne[2];
    job->r3        = ne13 / src0->ne[3];
    job->converted = src1->type != job->traits.partner;
    if (job->converted) {
        TARN_ASSERT(src1->type == TARN_TYPE_F32);
        job->src1_rows   = (const char *)params->wdata;
        job->src1_stride = tarn_row_size(job->traits.partner, src1->ne[0]);
    } else {
        job->src1_rows   = (const char *)src1->data;
        job->src1_stride = tarn_is_contiguous(src1) ? tarn_row_size(job->traits.partner, src1->ne[0]) : src1->nb[1];
    }
    job->blocked = takes_blocked_product(src0->type);
    job->cols    = tarn_cpu_vec_dot_cols_for_type(tarn_cpu_vec_dot_get(), src0->type);
}

// The packed product: panels packed after the converted rows, the barrier,
// then the chunks.
static void run_packed(const struct tarn_cpu_mul_mat_thread *params, const struct mul_mat_job *job,
                       const struct packed_plan *plan, tarn_cpu_panel_rows_fn panel_rows) {
    const size_t converted = packed_converted_size(job->dst, plan);
    char *panels           = (char *)(((uintptr_t)params->wdata + converted + 63) & ~(uintptr_t)63);
    TARN_ASSERT(panels + plan->bytes <= (char *)params->wdata + params->wsize);
    pack_panels(params, job, plan, panels);
    if (params->ith == 0) tarn_threadpool_chunk_set(params->pool, params->nth);
    tarn_threadpool_barrier(params->pool);
    if (plan->stream) {
        compute_streamed(params, job, plan, panels, panel_rows);
    } else {
        compute_packed(params, job, plan, panels);
    }
}

void tarn_cpu_mul_mat_streamed(const struct tarn_cpu_mul_mat_thread *params, tarn_tensor *dst,
                               tarn_cpu_panel_rows_fn panel_rows) {
    struct mul_mat_job job;
    job_init(params, dst, &job);
    struct packed_plan plan;
    TARN_ASSERT(packed_plan_get(dst, true, &plan) && plan.stream);
    run_packed(params, &job, &plan, panel_rows);
}

void tarn_compute_forward_mul_mat(const struct tarn_cpu_mul_mat_thread *params, tarn_tensor *dst) {
    struct mul_mat_job job;
    job_init(params, dst, &job);
    struct packed_plan plan;
    if (packed_plan_get(dst, false, &plan)) {
        run_packed(params, &job, &plan, tarn_cpu_panel_rows_plain);
        return;
    }
    if (job.converted) convert_src1(params, &job);
    if (params->ith == 0) tarn_threadpool_chunk_set(params->pool, params->nth);
    tarn_threadpool_barrier(params->pool);

    const int64_t nr0 = dst->ne[0], ne11 = job.src1->ne[1];
    const int64_t nr1 = dst->ne[1] * dst->ne[2] * dst->ne[3];
    struct cols_widened widened;
    tarn_cpu_mul_mat_for_chunks(params, nr0, nr1, [&](int64_t a0, int64_t b0, int64_t a1, int64_t b1) {
        int nrows = job.traits.rows;
        if (nr0 % 2 != 0 || ne11 % 2 != 0 || (b0 - a0) % 2 != 0 || (b1 - a1) % 2 != 0) nrows = 1;
        // Few columns (decoding steps) stream each weight row once for all of
        // them; the blocked product of widened tiles pays from more columns on.
        if (job.cols != NULL && nrows == 1 && b1 - a1 <= TARN_CPU_VEC_DOT_MAX_COLS) {
            compute_chunk_cols(&job, a0, b0, a1, b1, &widened);
        } else if (job.blocked && b0 - a0 >= 4 && b1 - a1 >= 4) {
            compute_chunk_blocked(&job, a0, b0, a1, b1);
        } else {
            compute_chunk(&job, nrows, a0, b0, a1, b1);
        }
    });
}
