// Forward functions of the CPU backend: the per-node dispatcher, and the row
// kernels of SCALE, NORM, SOFT_MAX and MEAN.
//
// Divisions: scale; norm; soft-max; mean; dispatch. ADD and MUL live in
// binary-ops.cpp, the unary codes and SQRT in unary-ops.cpp, MUL_MAT in
// ops-mul-mat.cpp, attention and data movement in ops-attention.cpp,
// ops-copy.cpp, ops-rows.cpp, ops-conv.cpp, ops-layout.cpp and
// ops-custom.cpp. Kernels are reached only through the selected-kernel
// record.
#include "tarn-cpu-impl.h"

#include "ops-data.h"
#include "ops-mul-mat.h"

#include <math.h>
#include <string.h>

// ---- scale ----

// dst = src0 * s + b, rows split in blocks. Without a bias the product is
// taken in place when dst is src0, so nothing is copied.
static void forward_scale(const tarn_compute_params *params, tarn_tensor *dst) {
    const tarn_tensor *src0 = dst->src[0];
    TARN_ASSERT(tarn_is_contiguous(src0));
    TARN_ASSERT(tarn_is_contiguous(dst));
    TARN_ASSERT(tarn_are_same_shape(src0, dst));
    TARN_ASSERT(src0->type == TARN_TYPE_F32 && dst->type == TARN_TYPE_F32);
    const float s                   = tarn_get_op_args_f32(dst, 0);
    const float b                   = tarn_get_op_args_f32(dst, 1);
    const tarn_cpu_vec_variant *vec = tarn_cpu_kernels_get()->vec;
    const int64_t n                 = src0->ne[0];
    int64_t r0, r1;
    tarn_cpu_block_split(tarn_nrows(src0), params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1; r++) {
        float *d       = (float *)tarn_cpu_row(dst, r);
        const float *x = (const float *)tarn_cpu_row(src0, r);
        if (b != 0.0f) {
            vec->affine(n, d, x, s, b);
        } else {
            vec->scale(n, d, x, s);
        }
    }
}

// ---- norm ----

// Layer normalisation of every row (no gain, no bias), rows interleaved
// between threads within each matrix.
static void forward_norm(const tarn_compute_params *params, tarn_tensor *dst) {
    const tarn_tensor *src0 = dst->src[0];
    const float eps         = tarn_get_op_args_f32(dst, 0);
    TARN_ASSERT(tarn_are_same_shape(src0, dst));
    TARN_ASSERT(src0->nb[0] == sizeof(float));
    TARN_ASSERT(eps >= 0.0f);
    if (src0->type != TARN_TYPE_F32 || dst->type != TARN_TYPE_F32) TARN_FATAL_ERROR();
    const tarn_cpu_norm_variant *k = tarn_cpu_kernels_get()->norm;
    for (int64_t i3 = 0; i3 < src0->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < src0->ne[2]; i2++) {
            for (int64_t i1 = params->ith; i1 < src0->ne[1]; i1 += params->nth) {
                const float *x =
                    (const float *)((const char *)src0->data + i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3]);
                float *y = (float *)((char *)dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
                k->norm(src0->ne[0], y, x, eps);
            }
        }
    }
}

// ---- soft-max ----

// ALiBi slope of head h: 1 without a position bias; otherwise m0^(h+1) for
// the first H2 heads (H2 the largest power of two not above the head count)
// and m1^(2(h - H2) + 1) for the rest.
static float alibi_slope(float max_bias, int64_t n_head, int64_t h) {
    if (max_bias <= 0.0f) return 1.0f;
    const int64_t h2 = (int64_t)1 << (int)floorf(log2f((float)n_head));
    const float m0   = powf(2.0f, -max_bias / (float)h2);
    const float m1   = powf(2.0f, -max_bias / 2.0f / (float)h2);
    return h < h2 ? powf(m0, (float)(h + 1)) : powf(m1, (float)(2 * (h - h2) + 1));
}

// One row: w = x * scale + slope * mask, then dst = exp(w - max) / sum.
// w is the thread's scratch row.
static void soft_max_row(const tarn_tensor *dst, int64_t i1, int64_t i2, int64_t i3, float *w, float slope) {
    const tarn_tensor *src0 = dst->src[0], *mask = dst->src[1], *sinks = dst->src[2];
    const tarn_cpu_kernels *k = tarn_cpu_kernels_get();
    const int64_t nc          = src0->ne[0];
    const float *x = (const float *)((const char *)src0->data + i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3]);
    float *y       = (float *)((char *)dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);

    k->vec->scale(nc, w, x, tarn_get_op_args_f32(dst, 0));
    if (mask) {
        const char *m = (const char *)mask->data + i1 * mask->nb[1] + (i2 % mask->ne[2]) * mask->nb[2] +
                        (i3 % mask->ne[3]) * mask->nb[3];
        if (mask->type == TARN_TYPE_F16) {
            k->fp16->mad(nc, w, (const tarn_fp16_t *)m, slope);
        } else {
            k->vec->mad(nc, w, (const float *)m, slope);
        }
    }
    float max        = k->vec->max(nc, w);
    const float sink = sinks ? ((const float *)sinks->data)[i2] : -INFINITY;
    if (sinks) max = fmaxf(max, sink);
    // Subtracting the row maximum keeps every exponential at most 1.
    double sum = k->softmax->exp_sum(nc, y, w, max);
    if (sinks) sum += exp((double)sink - max);
    k->vec->scale(nc, y, y, (float)(1.0 / sum));
}

static void forward_soft_max(const tarn_compute_params *params, tarn_tensor *dst) {
    const tarn_tensor *src0 = dst->src[0], *mask = dst->src[1], *sinks = dst->src[2];
    if (src0->type != TARN_TYPE_F32 || dst->type != TARN_TYPE_F32) TARN_FATAL_ERROR();
    if (mask && mask->type != TARN_TYPE_F16 && mask->type != TARN_TYPE_F32) TARN_FATAL_ERROR();
    if (sinks && sinks->type != TARN_TYPE_F32) TARN_FATAL_ERROR();
    TARN_ASSERT(tarn_are_same_shape(src0, dst));
    const float max_bias = tarn_get_op_args_f32(dst, 1);
    float *w             = (float *)params->wdata + (src0->ne[0] + 16) * params->ith;
    for (int64_t i3 = 0; i3 < src0->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < src0->ne[2]; i2++) {
            const float slope = alibi_slope(max_bias, src0->ne[2], i2);
            for (int64_t i1 = params->ith; i1 < src0->ne[1]; i1 += params->nth) {
                soft_max_row(dst, i1, i2, i3, w, slope);
            }
        }
    }
}

// ---- mean ----

// Thread 0 alone writes the mean of every row into element 0 of the
// corresponding destination row.
static void forward_mean(const tarn_compute_params *params, tarn_tensor *dst) {
    const tarn_tensor *src0 = dst->src[0];
    if (src0->type != TARN_TYPE_F32 || dst->type != TARN_TYPE_F32) TARN_FATAL_ERROR();
    TARN_ASSERT(src0->nb[0] == sizeof(float));
    if (params->ith != 0) return;
    const tarn_cpu_vec_variant *vec = tarn_cpu_kernels_get()->vec;
    for (int64_t i3 = 0; i3 < src0->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < src0->ne[2]; i2++) {
            for (int64_t i1 = 0; i1 < src0->ne[1]; i1++) {
                const float *x =
                    (const float *)((const char *)src0->data + i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3]);
                float *y = (float *)((char *)dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
                *y       = vec->sum(src0->ne[0], x) / (float)src0->ne[0];
            }
        }
    }
}

// ---- dispatch ----

static void forward_mul_mat(const tarn_compute_params *params, tarn_tensor *dst) {
    const tarn_cpu_mul_mat_thread thread = {params->ith, params->nth, params->wsize, params->wdata, params->pool};
    tarn_compute_forward_mul_mat(&thread, dst);
}

// The operations the dispatch below has a kernel for; the device claims no others, so a graph
// holding one is refused when it is scheduled instead of stopping the process mid-run.
bool tarn_cpu_has_kernel(const tarn_tensor *op) {
    switch (op->op) {
        case TARN_OP_UNARY:
            return tarn_get_unary_op(op) != TARN_UNARY_OP_XIELU;
        case TARN_OP_ADD:
        case TARN_OP_MUL:
        case TARN_OP_SCALE:
        case TARN_OP_NORM:
        case TARN_OP_SOFT_MAX:
        case TARN_OP_SQRT:
        case TARN_OP_MEAN:
        case TARN_OP_MUL_MAT:
        case TARN_OP_DUP:
        case TARN_OP_CPY:
        case TARN_OP_CONT:
        case TARN_OP_GET_ROWS:
        case TARN_OP_IM2COL:
        case TARN_OP_PAD_REFLECT_1D:
        case TARN_OP_CONCAT:
        case TARN_OP_FLASH_ATTN_EXT:
        case TARN_OP_MAP_CUSTOM1:
            return true;
        default:
            return op->op == TARN_OP_NONE || tarn_op_is_view(op->op);
    }
}

void tarn_cpu_compute_forward(const tarn_compute_params *params, tarn_tensor *dst) {
    if (dst->op == TARN_OP_NONE || tarn_op_is_view(dst->op)) return;
    switch (dst->op) {
        case TARN_OP_ADD:
            return tarn_cpu_forward_add(params, dst);
        case TARN_OP_MUL:
            return tarn_cpu_forward_mul(params, dst);
        case TARN_OP_SCALE:
            return forward_scale(params, dst);
        case TARN_OP_NORM:
            return forward_norm(params, dst);
        case TARN_OP_SOFT_MAX:
            return forward_soft_max(params, dst);
        case TARN_OP_UNARY:
            return tarn_cpu_forward_unary(params, dst);
        case TARN_OP_SQRT:
            return tarn_cpu_forward_sqrt(params, dst);
        case TARN_OP_MEAN:
            return forward_mean(params, dst);
        case TARN_OP_MUL_MAT:
            return forward_mul_mat(params, dst);
        case TARN_OP_DUP:
        case TARN_OP_CPY:
        case TARN_OP_CONT:
            return tarn_compute_forward_dup(params, dst);
        case TARN_OP_GET_ROWS:
            return tarn_compute_forward_get_rows(params, dst);
        case TARN_OP_IM2COL:
            return tarn_compute_forward_im2col(params, dst);
        case TARN_OP_PAD_REFLECT_1D:
            return tarn_compute_forward_pad_reflect_1d(params, dst);
        case TARN_OP_CONCAT:
            return tarn_compute_forward_concat(params, dst);
        case TARN_OP_FLASH_ATTN_EXT:
            return tarn_compute_forward_flash_attn_ext(params, dst);
        case TARN_OP_MAP_CUSTOM1:
            return tarn_compute_forward_map_custom1(params, dst);
        default:
            TARN_FATAL_ERROR();
    }
}
