// Dot products of the matrix product: one kernel per weight type and its
// partner type, in one variant per instruction set, and the run-time choice.
//
// Every quantized kernel forms the same exact integer inner sums per block as
// the scalar reference and differs from it only in the order of the float
// accumulation of the scaled block sums. Partner rows come from the CPU
// quantizers (values in -127..127, so the sign trick of the 8-bit products
// cannot overflow).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kernels/kernels.h"
#include "tarn.h"

// s[0] = x . y for nrc = 1. For nrc = 2 the 2 x 2 block of rows x0 = x,
// x1 = x + bx against y0 = y, y1 = y + by: s[0] = x0.y0, s[1] = x1.y0,
// s[bs] = x0.y1, s[bs + 1] = x1.y1. n is the row length in elements, a
// multiple of the weight type's block size; x rows are weight blocks, y rows
// partner blocks.
typedef void (*tarn_cpu_vec_dot_fn)(int n, float *__restrict s, size_t bs, const void *__restrict x, size_t bx,
                                    const void *__restrict y, size_t by, int nrc);

// Most right-operand rows one multi-column call takes.
#define TARN_CPU_VEC_DOT_MAX_COLS 8

// One weight row x against nc partner rows y_c = y + c * by (1 <= nc <=
// TARN_CPU_VEC_DOT_MAX_COLS): s[c * bs] = x . y_c. yd holds what the caller
// widens to f32 once for many weight rows, column after column: for the
// quantized types the scales of the partner blocks (n / 32 per column), for
// binary16 the partner rows themselves (n per column); f32 rows are read in
// place. Each weight block is read and unpacked once for all columns; every
// column gets the same products, integer block sums and accumulation order
// as the variant's one-row form, so the results are the same floats.
typedef void (*tarn_cpu_vec_dot_cols_fn)(int n, float *__restrict s, size_t bs, const void *__restrict x,
                                         const void *__restrict y, size_t by, const float *__restrict yd, int nc);

struct tarn_cpu_vec_dot_variant {
    tarn_cpu_isa level;
    const char *isa;
    int tile; // elements per vector step of the float kernels
    tarn_cpu_vec_dot_fn f32;
    tarn_cpu_vec_dot_fn f16;  // x86 accumulates in f32
    tarn_cpu_vec_dot_fn bf16; // f32 accumulation
    tarn_cpu_vec_dot_fn q4_0_q8_0;
    tarn_cpu_vec_dot_fn q4_1_q8_1;
    tarn_cpu_vec_dot_fn q5_0_q8_0;
    tarn_cpu_vec_dot_fn q5_1_q8_1;
    tarn_cpu_vec_dot_fn q8_0_q8_0;
    tarn_cpu_vec_dot_fn q2_K_q8_K;
    tarn_cpu_vec_dot_fn q3_K_q8_K;
    tarn_cpu_vec_dot_fn q4_K_q8_K;
    tarn_cpu_vec_dot_fn q5_K_q8_K;
    tarn_cpu_vec_dot_fn q6_K_q8_K;
    tarn_cpu_vec_dot_cols_fn f32_cols;
    tarn_cpu_vec_dot_cols_fn f16_cols;
    tarn_cpu_vec_dot_cols_fn q4_0_q8_0_cols;
    tarn_cpu_vec_dot_cols_fn q5_0_q8_0_cols;
    tarn_cpu_vec_dot_cols_fn q8_0_q8_0_cols;
};

#define TARN_CPU_VEC_DOT_ARGS                                                                                        \
    int n, float *__restrict s, size_t bs, const void *__restrict x, size_t bx, const void *__restrict y, size_t by, \
        int nrc
#define TARN_CPU_VEC_DOT_COLS_ARGS                                                                        \
    int n, float *__restrict s, size_t bs, const void *__restrict x, const void *__restrict y, size_t by, \
        const float *__restrict yd, int nc
#define TARN_CPU_DECLARE_VEC_DOT(isa)                                        \
    void tarn_cpu_vec_dot_f32__##isa(TARN_CPU_VEC_DOT_ARGS);                 \
    void tarn_cpu_vec_dot_f16__##isa(TARN_CPU_VEC_DOT_ARGS);                 \
    void tarn_cpu_vec_dot_bf16__##isa(TARN_CPU_VEC_DOT_ARGS);                \
    void tarn_cpu_vec_dot_q4_0_q8_0__##isa(TARN_CPU_VEC_DOT_ARGS);           \
    void tarn_cpu_vec_dot_q4_1_q8_1__##isa(TARN_CPU_VEC_DOT_ARGS);           \
    void tarn_cpu_vec_dot_q5_0_q8_0__##isa(TARN_CPU_VEC_DOT_ARGS);           \
    void tarn_cpu_vec_dot_q5_1_q8_1__##isa(TARN_CPU_VEC_DOT_ARGS);           \
    void tarn_cpu_vec_dot_q8_0_q8_0__##isa(TARN_CPU_VEC_DOT_ARGS);           \
    void tarn_cpu_vec_dot_q2_K_q8_K__##isa(TARN_CPU_VEC_DOT_ARGS);           \
    void tarn_cpu_vec_dot_q3_K_q8_K__##isa(TARN_CPU_VEC_DOT_ARGS);           \
    void tarn_cpu_vec_dot_q4_K_q8_K__##isa(TARN_CPU_VEC_DOT_ARGS);           \
    void tarn_cpu_vec_dot_q5_K_q8_K__##isa(TARN_CPU_VEC_DOT_ARGS);           \
    void tarn_cpu_vec_dot_q6_K_q8_K__##isa(TARN_CPU_VEC_DOT_ARGS);           \
    void tarn_cpu_vec_dot_f32_cols__##isa(TARN_CPU_VEC_DOT_COLS_ARGS);       \
    void tarn_cpu_vec_dot_f16_cols__##isa(TARN_CPU_VEC_DOT_COLS_ARGS);       \
    void tarn_cpu_vec_dot_q4_0_q8_0_cols__##isa(TARN_CPU_VEC_DOT_COLS_ARGS); \
    void tarn_cpu_vec_dot_q5_0_q8_0_cols__##isa(TARN_CPU_VEC_DOT_COLS_ARGS); \
    void tarn_cpu_vec_dot_q8_0_q8_0_cols__##isa(TARN_CPU_VEC_DOT_COLS_ARGS);

#define TARN_CPU_VARIANT(level, isa, tile) TARN_CPU_DECLARE_VEC_DOT(isa)
#include "kernels/vec-dot/vec-dot.inc"
#undef TARN_CPU_VARIANT

// Every compiled variant, most capable first, scalar last.
extern const tarn_cpu_vec_dot_variant tarn_cpu_vec_dot_variants[];
extern const int tarn_cpu_vec_dot_n_variants;

// The best variant this processor can run, chosen on the first call.
// Thread-safe.
const tarn_cpu_vec_dot_variant *tarn_cpu_vec_dot_get(void);

// The variant's dot product for weights of the given type, or null when the
// type has none.
tarn_cpu_vec_dot_fn tarn_cpu_vec_dot_for_type(const tarn_cpu_vec_dot_variant *v, tarn_type type);

// The variant's multi-column dot product for weights of the given type, or
// null when the type has none.
tarn_cpu_vec_dot_cols_fn tarn_cpu_vec_dot_cols_for_type(const tarn_cpu_vec_dot_variant *v, tarn_type type);

// Runs a one-row kernel four times for the 2 x 2 block of a two-row call.
static inline void tarn_cpu_vec_dot_by_rows(tarn_cpu_vec_dot_fn one, int n, float *s, size_t bs, const void *x,
                                            size_t bx, const void *y, size_t by) {
    const char *x1 = (const char *)x + bx;
    const char *y1 = (const char *)y + by;
    one(n, s, bs, x, bx, y, by, 1);
    one(n, s + 1, bs, x1, bx, y, by, 1);
    one(n, s + bs, bs, x, bx, y1, by, 1);
    one(n, s + bs + 1, bs, x1, bx, y1, by, 1);
}

// Public dot products of float rows, through the selected variant: s[0] = x . y
// over n elements.
void tarn_vec_dot_f32(int n, float *s, size_t bs, const float *x, size_t bx, const float *y, size_t by, int nrc);
void tarn_vec_dot_f16(int n, float *s, size_t bs, const tarn_fp16_t *x, size_t bx, const tarn_fp16_t *y, size_t by,
                      int nrc);
void tarn_vec_dot_bf16(int n, float *s, size_t bs, const tarn_bf16_t *x, size_t bx, const tarn_bf16_t *y, size_t by,
                       int nrc);

// The dot products of the selected variant, for the vec_dot entries of the
// CPU type table; arguments as tarn_cpu_vec_dot_fn.
void tarn_vec_dot_f32_rows(int n, float *s, size_t bs, const void *x, size_t bx, const void *y, size_t by, int nrc);
void tarn_vec_dot_f16_rows(int n, float *s, size_t bs, const void *x, size_t bx, const void *y, size_t by, int nrc);
void tarn_vec_dot_bf16_rows(int n, float *s, size_t bs, const void *x, size_t bx, const void *y, size_t by, int nrc);
void tarn_vec_dot_q4_0_q8_0(int n, float *s, size_t bs, const void *x, size_t bx, const void *y, size_t by, int nrc);
void tarn_vec_dot_q4_1_q8_1(int n, float *s, size_t bs, const void *x, size_t bx, const void *y, size_t by, int nrc);
void tarn_vec_dot_q5_0_q8_0(int n, float *s, size_t bs, const void *x, size_t bx, const void *y, size_t by, int nrc);
void tarn_vec_dot_q5_1_q8_1(int n, float *s, size_t bs, const void *x, size_t bx, const void *y, size_t by, int nrc);
void tarn_vec_dot_q8_0_q8_0(int n, float *s, size_t bs, const void *x, size_t bx, const void *y, size_t by, int nrc);
void tarn_vec_dot_q2_K_q8_K(int n, float *s, size_t bs, const void *x, size_t bx, const void *y, size_t by, int nrc);
void tarn_vec_dot_q3_K_q8_K(int n, float *s, size_t bs, const void *x, size_t bx, const void *y, size_t by, int nrc);
void tarn_vec_dot_q4_K_q8_K(int n, float *s, size_t bs, const void *x, size_t bx, const void *y, size_t by, int nrc);
void tarn_vec_dot_q5_K_q8_K(int n, float *s, size_t bs, const void *x, size_t bx, const void *y, size_t by, int nrc);
void tarn_vec_dot_q6_K_q8_K(int n, float *s, size_t bs, const void *x, size_t bx, const void *y, size_t by, int nrc);
