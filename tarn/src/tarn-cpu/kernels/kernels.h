// Kernel families of the CPU backend: one pointer type per kernel, the list of
// compiled variants of each family, and the record of selected kernels.
//
// Kernels are pure functions over raw rows: counts first, then pointers, then
// parameters. They never allocate, log or start threads; ops.cpp splits the
// work and calls them only through the selected record. Each family's
// <family>.inc names its variants, most capable first, scalar last.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cpu-features.h"

// Instruction-set levels a variant may require. Each level includes the
// ones below it.
enum tarn_cpu_isa {
    TARN_CPU_ISA_SCALAR = 0,
    TARN_CPU_ISA_AVX2   = 1, // AVX2 + FMA + F16C
    TARN_CPU_ISA_AVX512 = 2, // AVX-512 F, BW, DQ, VL
    TARN_CPU_ISA_COUNT,
};

// True when this processor can run variants of the given level.
bool tarn_cpu_isa_supported(const tarn_cpu_features *features, tarn_cpu_isa level);

// ---- f32 row primitives (vec/) ----
// Every row is n contiguous floats. Outputs may alias inputs exactly (in
// place) but must not partially overlap them.
struct tarn_cpu_vec_variant {
    tarn_cpu_isa level;
    const char *isa;
    int tile; // floats per main-loop step; shorter rows run the tail only
    void (*add)(int64_t n, float *z, const float *x, const float *y);      // z = x + y
    void (*mul)(int64_t n, float *z, const float *x, const float *y);      // z = x * y
    void (*scale)(int64_t n, float *y, const float *x, float s);           // y = s * x
    void (*affine)(int64_t n, float *y, const float *x, float s, float b); // y = s * x + b
    void (*mad)(int64_t n, float *y, const float *x, float s);             // y += s * x
    float (*sum)(int64_t n, const float *x);                               // sum of x
    float (*mean_sq)(int64_t n, const float *x);                           // sum of x^2 / n; 0 for n = 0
    float (*max)(int64_t n, const float *x);                               // largest x; -inf for n = 0
};

// ---- soft-max exponentials (softmax/) ----
// y is n floats: y_i = exp(x_i - max); returns the sum of y in double
// precision. Groups of four use the fast exponential, the tail uses expf.
struct tarn_cpu_softmax_variant {
    tarn_cpu_isa level;
    const char *isa;
    int tile;
    double (*exp_sum)(int64_t n, float *y, const float *x, float max);
};

// ---- layer normalisation (norm/) ----
// y = (x - mean(x)) / sqrt(var(x) + eps), one row of n floats, sums in
// single precision. y may equal x.
struct tarn_cpu_norm_variant {
    tarn_cpu_isa level;
    const char *isa;
    int tile;
    void (*norm)(int64_t n, float *y, const float *x, float eps);
};

// ---- f32 activations (unary/) ----
// Rows of n floats; y may equal x. gelu and gelu_quick round each input to
// binary16 and look it up in a 65 536-entry binary16 table (indexed by the bit
// pattern); inputs at or below -10 give 0, at or above 10 give x.
struct tarn_cpu_unary_variant {
    tarn_cpu_isa level;
    const char *isa;
    int tile;
    void (*gelu)(int64_t n, float *y, const float *x, const uint16_t *table);
    void (*relu)(int64_t n, float *y, const float *x); // max(x, 0); NaN gives 0
    void (*sqrt)(int64_t n, float *y, const float *x);
};

// ---- binary16 rows (fp16/) ----
// Conversions round to nearest even; every NaN becomes 0x7E00 with the
// input's sign; overflow gives infinity.
struct tarn_cpu_fp16_variant {
    tarn_cpu_isa level;
    const char *isa;
    int tile;
    void (*to_f32)(int64_t n, float *y, const uint16_t *x);
    void (*from_f32)(int64_t n, uint16_t *y, const float *x);
    void (*mad)(int64_t n, float *y, const uint16_t *x, float s); // y += s * widen(x)
};

// ---- attention (attn/) ----
// Row dot products of the per-row form and the two products of one tile of
// the tiled form. Tiles are TARN_CPU_ATTN_TILE (64) wide. scores:
// s (n_a x 64) = a (n_a x dk) . bt (dk x 64), for rows [0, ceil4(n_a)) and
// all 64 columns, so a must hold those rows. values: acc (n_rows x dv) += wt^T . v, with wt (n_keys x 64)
// holding the weight of key c for row r at wt[c * 64 + r] and v (n_keys x dv).
#define TARN_CPU_ATTN_TILE 64
struct tarn_cpu_attn_variant {
    tarn_cpu_isa level;
    const char *isa;
    int tile;
    float (*dot_f16)(int64_t n, const uint16_t *x, const uint16_t *y); // x . y, summed in f32
    float (*dot_f32)(int64_t n, const float *x, const float *y);       // x . y
    void (*scores)(int n_a, int64_t dk, float *s, const float *a, const float *bt);
    void (*values)(int n_rows, int n_keys, int64_t dv, float *acc, const float *wt, const float *v);
    // s[c][r] = exp(s[c][r] - shift[r]) and sums[r] += s[c][r] for keys c <
    // n_keys and all 64 lanes r; results below 2^-126 (arguments below -87)
    // are flushed to 0, so exp(-inf) is exactly 0.
    void (*exp_tile)(int n_keys, float *s, const float *shift, float *sums);
    // The per-row form's block of binary16 keys: s[j] = k_j . q for the n_keys
    // rows k_j = k + j * k_stride (elements), summed in f32.
    void (*keys_f16)(int n_keys, int64_t dk, float *s, const uint16_t *k, size_t k_stride, const uint16_t *q);
    // acc += w[j] * v_j over the n_keys binary16 rows v_j = v + j * v_stride,
    // keys in ascending order, one fused multiply-add per element and key
    // with a non-zero weight (the same floats as a fp16 mad per key).
    void (*values_f16)(int n_keys, int64_t dv, float *acc, const uint16_t *v, size_t v_stride, const float *w);
    // keys_f16 and values_f16 for n_rows <= TARN_CPU_ATTN_ROWS query rows of
    // one head at once (the decoder's beams): row r's scores, query,
    // accumulator and weights at s + r * s_stride, q + r * q_stride,
    // acc + r * acc_stride and w + r * w_stride. The same floats as row by
    // row; the keys and values are widened once for all the rows.
    void (*keys_f16_rows)(int n_rows, int n_keys, int64_t dk, float *s, size_t s_stride, const uint16_t *k,
                          size_t k_stride, const uint16_t *q, size_t q_stride);
    void (*values_f16_rows)(int n_rows, int n_keys, int64_t dv, float *acc, size_t acc_stride, const uint16_t *v,
                            size_t v_stride, const float *w, size_t w_stride);
};
#define TARN_CPU_ATTN_ROWS 8

// Declares every kernel of one variant; the .inc lists expand this.
#define TARN_CPU_DECLARE_VEC(isa)                                                               \
    void tarn_cpu_vec_add_f32__##isa(int64_t n, float *z, const float *x, const float *y);      \
    void tarn_cpu_vec_mul_f32__##isa(int64_t n, float *z, const float *x, const float *y);      \
    void tarn_cpu_vec_scale_f32__##isa(int64_t n, float *y, const float *x, float s);           \
    void tarn_cpu_vec_affine_f32__##isa(int64_t n, float *y, const float *x, float s, float b); \
    void tarn_cpu_vec_mad_f32__##isa(int64_t n, float *y, const float *x, float s);             \
    float tarn_cpu_vec_sum_f32__##isa(int64_t n, const float *x);                               \
    float tarn_cpu_vec_mean_sq_f32__##isa(int64_t n, const float *x);                           \
    float tarn_cpu_vec_max_f32__##isa(int64_t n, const float *x);
#define TARN_CPU_DECLARE_SOFTMAX(isa) \
    double tarn_cpu_softmax_exp_sum_f32__##isa(int64_t n, float *y, const float *x, float max);
#define TARN_CPU_DECLARE_NORM(isa) void tarn_cpu_norm_f32__##isa(int64_t n, float *y, const float *x, float eps);
#define TARN_CPU_DECLARE_UNARY(isa)                                                                  \
    void tarn_cpu_unary_gelu_f32__##isa(int64_t n, float *y, const float *x, const uint16_t *table); \
    void tarn_cpu_unary_relu_f32__##isa(int64_t n, float *y, const float *x);                        \
    void tarn_cpu_unary_sqrt_f32__##isa(int64_t n, float *y, const float *x);
#define TARN_CPU_DECLARE_FP16(isa)                                              \
    void tarn_cpu_fp16_to_f32__##isa(int64_t n, float *y, const uint16_t *x);   \
    void tarn_cpu_fp16_from_f32__##isa(int64_t n, uint16_t *y, const float *x); \
    void tarn_cpu_fp16_mad_f32__##isa(int64_t n, float *y, const uint16_t *x, float s);

#define TARN_CPU_DECLARE_ATTN(isa)                                                                                     \
    float tarn_cpu_attn_dot_f16__##isa(int64_t n, const uint16_t *x, const uint16_t *y);                               \
    float tarn_cpu_attn_dot_f32__##isa(int64_t n, const float *x, const float *y);                                     \
    void tarn_cpu_attn_scores__##isa(int n_a, int64_t dk, float *s, const float *a, const float *bt);                  \
    void tarn_cpu_attn_values__##isa(int n_rows, int n_keys, int64_t dv, float *acc, const float *wt, const float *v); \
    void tarn_cpu_attn_exp_tile__##isa(int n_keys, float *s, const float *shift, float *sums);                         \
    void tarn_cpu_attn_keys_f16__##isa(int n_keys, int64_t dk, float *s, const uint16_t *k, size_t k_stride,           \
                                       const uint16_t *q);                                                             \
    void tarn_cpu_attn_values_f16__##isa(int n_keys, int64_t dv, float *acc, const uint16_t *v, size_t v_stride,       \
                                         const float *w);                                                              \
    void tarn_cpu_attn_keys_f16_rows__##isa(int n_rows, int n_keys, int64_t dk, float *s, size_t s_stride,             \
                                            const uint16_t *k, size_t k_stride, const uint16_t *q, size_t q_stride);   \
    void tarn_cpu_attn_values_f16_rows__##isa(int n_rows, int n_keys, int64_t dv, float *acc, size_t acc_stride,       \
                                              const uint16_t *v, size_t v_stride, const float *w, size_t w_stride);

#define TARN_CPU_VARIANT(level, isa, tile) TARN_CPU_DECLARE_VEC(isa)
#include "vec/vec.inc"
#undef TARN_CPU_VARIANT
#define TARN_CPU_VARIANT(level, isa, tile) TARN_CPU_DECLARE_SOFTMAX(isa)
#include "softmax/softmax.inc"
#undef TARN_CPU_VARIANT
#define TARN_CPU_VARIANT(level, isa, tile) TARN_CPU_DECLARE_NORM(isa)
#include "norm/norm.inc"
#undef TARN_CPU_VARIANT
#define TARN_CPU_VARIANT(level, isa, tile) TARN_CPU_DECLARE_UNARY(isa)
#include "unary/unary.inc"
#undef TARN_CPU_VARIANT
#define TARN_CPU_VARIANT(level, isa, tile) TARN_CPU_DECLARE_FP16(isa)
#include "fp16/fp16.inc"
#undef TARN_CPU_VARIANT
#define TARN_CPU_VARIANT(level, isa, tile) TARN_CPU_DECLARE_ATTN(isa)
#include "attn/attn.inc"
#undef TARN_CPU_VARIANT

// Every compiled variant of each family, most capable first, scalar last.
// Tests and benchmarks walk these lists; selection takes the first usable one.
extern const tarn_cpu_vec_variant tarn_cpu_vec_variants[];
extern const int tarn_cpu_vec_n_variants;
extern const tarn_cpu_softmax_variant tarn_cpu_softmax_variants[];
extern const int tarn_cpu_softmax_n_variants;
extern const tarn_cpu_norm_variant tarn_cpu_norm_variants[];
extern const int tarn_cpu_norm_n_variants;
extern const tarn_cpu_unary_variant tarn_cpu_unary_variants[];
extern const int tarn_cpu_unary_n_variants;
extern const tarn_cpu_fp16_variant tarn_cpu_fp16_variants[];
extern const int tarn_cpu_fp16_n_variants;
extern const tarn_cpu_attn_variant tarn_cpu_attn_variants[];
extern const int tarn_cpu_attn_n_variants;

// The selected kernel of every family.
struct tarn_cpu_kernels {
    const tarn_cpu_vec_variant *vec;
    const tarn_cpu_softmax_variant *softmax;
    const tarn_cpu_norm_variant *norm;
    const tarn_cpu_unary_variant *unary;
    const tarn_cpu_fp16_variant *fp16;
    const tarn_cpu_attn_variant *attn;
};

// Returns the selected kernels. The record is filled on the first call from
// this processor's features (best usable variant of each family) and is
// read-only afterwards. Thread-safe.
const tarn_cpu_kernels *tarn_cpu_kernels_get(void);
