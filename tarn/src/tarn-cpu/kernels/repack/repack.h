// Kernels of repacked Q4_0 weights: groups of 8 rows merged block by block
// (8 scales, then the quant bytes interleaved in chunks of 8 bytes, chunk k
// from row k mod 8, nibbles XOR 0x8 so they read as signed four-bit values),
// against right-operand rows in plain Q8_0. One variant per instruction set.
//
// Every variant forms the same integer block sums as the plain Q4_0 x Q8_0
// dot product and differs from it only in the order of the float
// accumulation of the scaled sums.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "block-layout.h"
#include "kernels/kernels.h"

// Block b of 8 merged rows: d[r] is the scale of row r's block b; quant
// byte j of row r is qs[8 * (8 * (j / 8) + r) + j % 8].
typedef struct {
    tarn_fp16_t d[8];
    uint8_t qs[8 * QK4_0 / 2];
} block_q4_0x8;
static_assert(sizeof(block_q4_0x8) == 8 * sizeof(block_q4_0), "merged blocks take the bytes of their rows");

// Matrix-vector: ng groups of 8 rows (n elements each, groups consecutive
// from x) against one Q8_0 row y of n elements; s[8 g + r] = row r of
// group g . y. ysum[b] is the sum of y's quants in block b.
typedef void (*tarn_cpu_repack_gemv_fn)(int n, float *s, const void *x, int ng, const void *y, const int32_t *ysum);

// Matrix-matrix: as the matrix-vector form for four right rows y[c] at
// once, results in s[c][8 g + r]; each weight block is read once for all four.
typedef void (*tarn_cpu_repack_gemm_fn)(int n, float *const *s, const void *x, int ng, const void *const *y,
                                        const int32_t *const *ysum);

struct tarn_cpu_repack_variant {
    tarn_cpu_isa level;
    const char *isa;
    int tile; // rows per merged group
    tarn_cpu_repack_gemv_fn gemv_q4_0_8x8;
    tarn_cpu_repack_gemm_fn gemm_q4_0_8x8;
};

#define TARN_CPU_DECLARE_REPACK(isa)                                                                               \
    void tarn_cpu_repack_gemv_q4_0_8x8__##isa(int n, float *s, const void *x, int ng, const void *y,               \
                                              const int32_t *ysum);                                                \
    void tarn_cpu_repack_gemm_q4_0_8x8__##isa(int n, float *const *s, const void *x, int ng, const void *const *y, \
                                              const int32_t *const *ysum);

#define TARN_CPU_VARIANT(level, isa, tile) TARN_CPU_DECLARE_REPACK(isa)
#include "kernels/repack/repack.inc"
#undef TARN_CPU_VARIANT

// Every compiled variant, most capable first, scalar last.
extern const tarn_cpu_repack_variant tarn_cpu_repack_variants[];
extern const int tarn_cpu_repack_n_variants;

// The best variant this processor can run, chosen on the first call.
// Thread-safe.
const tarn_cpu_repack_variant *tarn_cpu_repack_get(void);
