// Register-blocked f32 products for large matrix products: one call computes
// a 4 x 4 block of dot products of four left rows with four right rows, so
// each loaded vector feeds four multiply-adds. The MUL_MAT kernel widens
// binary16 rows to f32 per tile and calls these for wide products; the
// results equal the plain dot products up to the order of summation.
#pragma once

#include <stdint.h>

#include "kernels/kernels.h"
#include "tarn.h"

// s[4 c + r] += sum over i < k of x[r][i] * y[c][i], r, c < 4. Rows are k
// contiguous floats at any address; rows may repeat (to pad a short block).
typedef void (*tarn_cpu_gemm_f32_fn)(int64_t k, const float *const x[4], const float *const y[4], float s[16]);

// Integer panels for weights with the Q8_0 partner (Q8_0, Q4_0, Q5_0): a
// row of nb blocks of 32 becomes, padded with a zero block to an even count,
//   q:      32 signed values per block;
//   corr:   per pair of blocks, 16 lanes of -128 times the sum of four
//           consecutive values (the term that undoes the +128 below);
//   scales: each block's scale, repeated 8 times (one per lane of its half).
// A partner row becomes q + 128 as unsigned bytes and its repeated scales.
// Then s[4 c + r] += sum over blocks of (integer block sum) * d_x * d_y,
// the integer sums exact.
typedef void (*tarn_cpu_gemm_pack_x_fn)(tarn_type type, int64_t nb, const void *row, int8_t *q, int32_t *corr,
                                        float *scales);
typedef void (*tarn_cpu_gemm_pack_y_fn)(int64_t nb, const void *row, uint8_t *q, float *scales);
// np pairs of blocks.
typedef void (*tarn_cpu_gemm_q8_fn)(int64_t np, const int8_t *const x[4], const int32_t *const corr[4],
                                    const float *const xs[4], const uint8_t *const y[4], const float *const ys[4],
                                    float s[16]);

struct tarn_cpu_gemm_variant {
    tarn_cpu_isa level;
    const char *isa;
    int tile; // floats per vector step
    tarn_cpu_gemm_f32_fn f32_4x4;
    tarn_cpu_gemm_pack_x_fn pack_x; // null when the integer product is not available
    tarn_cpu_gemm_pack_y_fn pack_y;
    tarn_cpu_gemm_q8_fn q8_4x4;
};

#define TARN_CPU_DECLARE_GEMM(isa)                                                                               \
    void tarn_cpu_gemm_f32_4x4__##isa(int64_t k, const float *const x[4], const float *const y[4], float s[16]); \
    extern const tarn_cpu_gemm_pack_x_fn tarn_cpu_gemm_pack_x__##isa;                                            \
    extern const tarn_cpu_gemm_pack_y_fn tarn_cpu_gemm_pack_y__##isa;                                            \
    extern const tarn_cpu_gemm_q8_fn tarn_cpu_gemm_q8_4x4__##isa;

#define TARN_CPU_VARIANT(level, isa, tile) TARN_CPU_DECLARE_GEMM(isa)
#include "kernels/gemm/gemm.inc"
#undef TARN_CPU_VARIANT

// Every compiled variant, most capable first, scalar last.
extern const tarn_cpu_gemm_variant tarn_cpu_gemm_variants[];
extern const int tarn_cpu_gemm_n_variants;

// The best variant this processor can run, chosen on the first call.
// Thread-safe.
const tarn_cpu_gemm_variant *tarn_cpu_gemm_get(void);
