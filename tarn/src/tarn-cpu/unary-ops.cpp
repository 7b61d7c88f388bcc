// Element-wise unary operations: the UNARY codes (GELU through its binary16
// tables, tanh, ReLU, sigmoid and the other simple functions) and SQRT.
//
// Each element is widened to f32, transformed and narrowed. Rows are split
// between threads in blocks.
#include "tarn-cpu-impl.h"

#include <math.h>
#include <stdio.h>

// ---- element functions ----

static float f_abs(float x) {
    return fabsf(x);
}
static float f_sgn(float x) {
    // NaN fails both comparisons and returns 0, and -0 returns +0.
    return x > 0.0f ? 1.0f : x < 0.0f ? -1.0f : 0.0f;
}
static float f_neg(float x) {
    return -x;
}
static float f_step(float x) {
    // Zero, negative numbers and NaN all give 0.
    return x > 0.0f ? 1.0f : 0.0f;
}
static float f_tanh(float x) {
    return tanhf(x);
}
static float f_elu(float x) {
    // expm1f keeps precision for small negative x, where expf(x) - 1 would cancel. Large negative
    // x approaches -1.
    return x > 0.0f ? x : expm1f(x);
}
// ReLU of -0 and of NaN is +0.
static float f_relu(float x) {
    // Any input that is not above zero, -0 and NaN included, takes the zero branch, which returns
    // +0.
    return x > 0.0f ? x : 0.0f;
}
static float f_sigmoid(float x) {
    // Large negative x makes expf(-x) overflow to infinity, so the result falls to 0 instead of
    // producing NaN. Large positive x gives 1.
    return 1.0f / (1.0f + expf(-x));
}
static float f_silu(float x) {
    // x divided by (1 + e^-x) equals x times the sigmoid. For very negative x, e.g. -100, the
    // denominator is infinite and the result is -0.
    return x / (1.0f + expf(-x));
}
static float f_hardswish(float x) {
    // The clamped factor runs from 0 at x <= -3 to 1 at x >= 3. For example, x = 1 gives 1 * 4/6 =
    // 0.667.
    return x * fminf(1.0f, fmaxf(0.0f, (x + 3.0f) / 6.0f));
}
static float f_hardsigmoid(float x) {
    // fmaxf returns its non-NaN argument, so a NaN input comes out as 0 here. In hardswish the
    // same NaN is multiplied back in and stays NaN.
    return fminf(1.0f, fmaxf(0.0f, (x + 3.0f) / 6.0f));
}
static float f_exp(float x) {
    return expf(x);
}
static float f_expm1(float x) {
    return expm1f(x);
}
static float f_softplus(float x) {
    // Above 20, log1p(e^x) differs from x by less than f32 precision can show. Returning x also
    // avoids expf overflowing to infinity, which happens past about 88.7.
    return x > 20.0f ? x : log1pf(expf(x));
}
static float f_gelu_erf(float x) {
    // 0.70710677 is 1/sqrt(2), which gives the exact erf form of GELU.
    return 0.5f * x * (1.0f + erff(0.70710677f * x));
}
static float f_floor(float x) {
    return floorf(x);
}
static float f_ceil(float x) {
    return ceilf(x);
}
static float f_round(float x) {
    // Halves round away from zero: 2.5 gives 3, and -2.5 gives -3.
    return roundf(x);
}
static float f_trunc(float x) {
    return truncf(x);
}
static float f_sqrt(float x) {
    // Negative inputs give NaN.
    return sqrtf(x);
}

typedef float (*element_fn)(float);

// ---- element access ----

struct bf16 {
    tarn_bf16_t bits;
};
static inline float load(const float *p) {
    return *p;
}
static inline float load(const tarn_fp16_t *p) {
    return tarn_cpu_fp16_to_fp32(*p);
}
static inline float load(const bf16 *p) {
    return tarn_bf16_to_fp32(p->bits);
}
static inline void store(float *p, float v) {
    *p = v;
}
static inline void store(tarn_fp16_t *p, float v) {
    *p = tarn_fp32_to_fp16(v);
}
static inline void store(bf16 *p, float v) {
    p->bits = tarn_fp32_to_bf16(v);
}

// ---- the unary template ----

template <typename D, typename S>
static void unary_rows(const tarn_compute_params *params, tarn_tensor *dst, element_fn f) {
    const tarn_tensor *src0 = dst->src[0];
    const size_t nb0 = dst->nb[0], nb00 = src0->nb[0];
    TARN_ASSERT(tarn_is_contiguous_rows(src0) && tarn_is_contiguous_rows(dst) && tarn_are_same_shape(src0, dst));
    // Elements must be packed within a row so that d[i] and x[i] address element i. Rows
    // themselves may be strided and are reached through tarn_cpu_row.
    TARN_ASSERT(nb0 == sizeof(D));
    TARN_ASSERT(nb00 == sizeof(S));
    int64_t r0, r1;
    // Each thread gets the row range [r0, r1) for its ith. The ranges are disjoint, so threads
    // never write the same row and no barrier is needed inside.
    tarn_cpu_block_split(tarn_nrows(src0), params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1; r++) {
        D *d       = (D *)tarn_cpu_row(dst, r);
        const S *x = (const S *)tarn_cpu_row(src0, r);
        // Each element is widened to f32 by load, transformed, and narrowed by store to the
        // destination type.
        for (int64_t i = 0; i < src0->ne[0]; i++) store(&d[i], f(load(&x[i])));
    }
}

// f32 rows through a vector kernel; the result equals the element function.
static void unary_rows_f32_kernel(const tarn_compute_params *params, tarn_tensor *dst,
                                  void (*kernel)(int64_t, float *, const float *)) {
    const tarn_tensor *src0 = dst->src[0];
    TARN_ASSERT(tarn_is_contiguous_rows(src0) && tarn_is_contiguous_rows(dst) && tarn_are_same_shape(src0, dst));
    int64_t r0, r1;
    tarn_cpu_block_split(tarn_nrows(src0), params->ith, params->nth, &r0, &r1);
    // Each row goes to the kernel whole, with length ne[0].
    for (int64_t r = r0; r < r1; r++)
        kernel(src0->ne[0], (float *)tarn_cpu_row(dst, r), (const float *)tarn_cpu_row(src0, r));
}

static void unary_by_types(const tarn_compute_params *params, tarn_tensor *dst, element_fn f) {
    const tarn_type ts = dst->src[0]->type, td = dst->type;
    // Accepted type pairs are same-type F32, F16 and BF16, plus widening from F16 or BF16 to F32.
    // Any other pair, such as F32 to F16, aborts.
    if (ts == TARN_TYPE_F32 && td == TARN_TYPE_F32) return unary_rows<float, float>(params, dst, f);
    if (ts == TARN_TYPE_F16 && td == TARN_TYPE_F16) return unary_rows<tarn_fp16_t, tarn_fp16_t>(params, dst, f);
    if (ts == TARN_TYPE_BF16 && td == TARN_TYPE_BF16) return unary_rows<bf16, bf16>(params, dst, f);
    if (ts == TARN_TYPE_BF16 && td == TARN_TYPE_F32) return unary_rows<float, bf16>(params, dst, f);
    if (ts == TARN_TYPE_F16 && td == TARN_TYPE_F32) return unary_rows<float, tarn_fp16_t>(params, dst, f);
    fprintf(stderr, "%s: unsupported types: dst: %s, src0: %s\n", "unary_op", tarn_type_name(td), tarn_type_name(ts));
    TARN_FATAL_ERROR();
}

// ---- GELU through the binary16 tables ----

// F32 rows: the kernel rounds to binary16 and looks up (0 below -10, x above
// 10); F16 rows index the table with their bit patterns directly.
static void gelu_table_rows(const tarn_compute_params *params, tarn_tensor *dst, const tarn_fp16_t *table) {
    const tarn_tensor *src0 = dst->src[0];
    TARN_ASSERT(tarn_is_contiguous_rows(src0) && tarn_is_contiguous_rows(dst) && tarn_are_same_shape(src0, dst));
    const int64_t n = src0->ne[0];
    int64_t r0, r1;
    tarn_cpu_block_split(tarn_nrows(src0), params->ith, params->nth, &r0, &r1);
    // Only same-type F32 or F16 pairs are accepted here. A mixed pair reaches the fatal branch
    // even though other unary ops support it.
    if (src0->type == TARN_TYPE_F32 && dst->type == TARN_TYPE_F32) {
        const tarn_cpu_unary_variant *k = tarn_cpu_kernels_get()->unary;
        for (int64_t r = r0; r < r1; r++)
            k->gelu(n, (float *)tarn_cpu_row(dst, r), (const float *)tarn_cpu_row(src0, r), table);
    } else if (src0->type == TARN_TYPE_F16 && dst->type == TARN_TYPE_F16) {
        for (int64_t r = r0; r < r1; r++) {
            tarn_fp16_t *d       = (tarn_fp16_t *)tarn_cpu_row(dst, r);
            const tarn_fp16_t *x = (const tarn_fp16_t *)tarn_cpu_row(src0, r);
            // The bit pattern is the index, so the table needs an entry for every binary16 pattern
            // and the conversion to f32 is skipped.
            for (int64_t i = 0; i < n; i++) d[i] = table[x[i]];
        }
    } else {
        TARN_FATAL_ERROR();
    }
}

// ---- forward functions ----

void tarn_cpu_forward_unary(const tarn_compute_params *params, tarn_tensor *dst) {
    const tarn_type ts = dst->src[0]->type, td = dst->type;
    // Only ReLU uses this flag, to pick the vector kernel.
    const bool f32 = ts == TARN_TYPE_F32 && td == TARN_TYPE_F32;
    switch (tarn_get_unary_op(dst)) {
        case TARN_UNARY_OP_GELU:
            return gelu_table_rows(params, dst, tarn_cpu_table_gelu_f16);
        case TARN_UNARY_OP_GELU_QUICK:
            return gelu_table_rows(params, dst, tarn_cpu_table_gelu_quick_f16);
        case TARN_UNARY_OP_RELU:
            // Pure f32 rows go through the dispatched vector kernel. Every other type pair takes
            // the per-element path.
            if (f32) return unary_rows_f32_kernel(params, dst, tarn_cpu_kernels_get()->unary->relu);
            return unary_by_types(params, dst, f_relu);
        case TARN_UNARY_OP_ABS:
            return unary_by_types(params, dst, f_abs);
        case TARN_UNARY_OP_SGN:
            return unary_by_types(params, dst, f_sgn);
        case TARN_UNARY_OP_NEG:
            return unary_by_types(params, dst, f_neg);
        case TARN_UNARY_OP_STEP:
            return unary_by_types(params, dst, f_step);
        case TARN_UNARY_OP_TANH:
            return unary_by_types(params, dst, f_tanh);
        case TARN_UNARY_OP_ELU:
            return unary_by_types(params, dst, f_elu);
        case TARN_UNARY_OP_SIGMOID:
            return unary_by_types(params, dst, f_sigmoid);
        case TARN_UNARY_OP_SILU:
            return unary_by_types(params, dst, f_silu);
        case TARN_UNARY_OP_HARDSWISH:
            return unary_by_types(params, dst, f_hardswish);
        case TARN_UNARY_OP_HARDSIGMOID:
            return unary_by_types(params, dst, f_hardsigmoid);
        case TARN_UNARY_OP_EXP:
            return unary_by_types(params, dst, f_exp);
        case TARN_UNARY_OP_EXPM1:
            return unary_by_types(params, dst, f_expm1);
        case TARN_UNARY_OP_SOFTPLUS:
            return unary_by_types(params, dst, f_softplus);
        case TARN_UNARY_OP_GELU_ERF:
            return unary_by_types(params, dst, f_gelu_erf);
        case TARN_UNARY_OP_FLOOR:
            return unary_by_types(params, dst, f_floor);
        case TARN_UNARY_OP_CEIL:
            return unary_by_types(params, dst, f_ceil);
        case TARN_UNARY_OP_ROUND:
            return unary_by_types(params, dst, f_round);
        case TARN_UNARY_OP_TRUNC:
            return unary_by_types(params, dst, f_trunc);
        default:
            TARN_FATAL_ERROR();
    }
}

void tarn_cpu_forward_sqrt(const tarn_compute_params *params, tarn_tensor *dst) {
    if (dst->type == TARN_TYPE_F32 && dst->src[0]->type == TARN_TYPE_F32) {
        // The f32 pair uses the vector kernel. Other pairs fall through to the per-element sqrtf
        // path and are checked by unary_by_types.
        return unary_rows_f32_kernel(params, dst, tarn_cpu_kernels_get()->unary->sqrt);
    }
    unary_by_types(params, dst, f_sqrt);
}
