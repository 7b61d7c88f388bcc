// Register-blocked products for matrix products with several columns:
// packed panels and their microkernels for wide products and for integer
// weights from four columns on, and 4 x 4 blocks of f32 dot products (four
// left rows with four right rows, so each loaded vector feeds four
// multiply-adds) for narrower f32 and binary16 ones. Results equal the plain
// dot products up to the order of summation.
#pragma once

#include <stdint.h>

#include "kernels/kernels.h"
#include "tarn.h"

// s[4 c + r] += sum over i < k of x[r][i] * y[c][i], r, c < 4. Rows are k
// contiguous floats at any address; rows may repeat (to pad a short block).
typedef void (*tarn_cpu_gemm_f32_fn)(int64_t k, const float *const x[4], const float *const y[4], float s[16]);

// ---- packed panels ----
// The large products pack the weights into panels of TARN_CPU_GEMM_MR rows
// (once per product, or a stretch at a time just before use) and the right
// operand into panels of NR columns, both in the order the microkernels
// read them. One microkernel call adds
// an MR x NR output tile over a stretch of k: the weight values go into
// vectors (output rows are contiguous in the destination), the right
// operand's values are broadcast.
#define TARN_CPU_GEMM_MR 32
#define TARN_CPU_GEMM_NR_F32 12
#define TARN_CPU_GEMM_NR_Q8 6

// Values [k0, k1) of n rows of f32 or binary16 values (type F32 or F16;
// rows point at value k0) into an f32 panel of width rows (MR or NR):
// panel[i * width + r] = value i of row r; rows n..width-1 are zero.
typedef void (*tarn_cpu_gemm_pack_f32_fn)(tarn_type type, const void *const *rows, int n, int width, int64_t k0,
                                          int64_t k1, float *panel);

// f32 panels over k values: a[i * MR + r] is value i of row r, b[i * NR + j]
// value i of column j. Column j of the tile is the floats at c + j * ldc
// bytes; rows r < mr of columns j < nr are written (added to the
// destination when accumulate is set, else stored).
typedef void (*tarn_cpu_gemm_f32_panel_fn)(int64_t k, const float *a, const float *b, float *c, size_t ldc, int mr,
                                           int nr, int accumulate);

// Integer panels, one record per block of 32 values: weight bytes signed in
// groups of four consecutive values (q[g][r] holds values 4g..4g+3 of row
// r), with -128 times each row's block sum (the term that undoes the +128
// of the right operand) and the row scales; right-operand bytes stored as
// value + 128, with the column scales.
typedef struct {
    int8_t q[8][TARN_CPU_GEMM_MR][4];
    int32_t corr[TARN_CPU_GEMM_MR];
    float d[TARN_CPU_GEMM_MR];
} tarn_cpu_gemm_q8_a_block;
typedef struct {
    uint8_t q[8][TARN_CPU_GEMM_NR_Q8][4];
    float d[TARN_CPU_GEMM_NR_Q8];
} tarn_cpu_gemm_q8_b_block;

// Over nb blocks: tile (r, j) gets sum over blocks of (exact integer block
// sum) * d_x * d_y, accumulated in f32; c, ldc, mr, nr, accumulate as above.
typedef void (*tarn_cpu_gemm_q8_panel_fn)(int64_t nb, const tarn_cpu_gemm_q8_a_block *a,
                                          const tarn_cpu_gemm_q8_b_block *b, float *c, size_t ldc, int mr, int nr,
                                          int accumulate);
// nb blocks of n weight rows with the Q8_0 partner (Q8_0, Q4_0 or Q5_0;
// rows point at their first block to pack) into nb panel records; rows
// n..MR-1 are zero.
typedef void (*tarn_cpu_gemm_pack_q8_a_fn)(tarn_type type, const char *const *rows, int n, int64_t nb,
                                           tarn_cpu_gemm_q8_a_block *panel);

struct tarn_cpu_gemm_variant {
    tarn_cpu_isa level;
    const char *isa;
    int tile; // floats per vector step
    tarn_cpu_gemm_f32_fn f32_4x4;
    tarn_cpu_gemm_pack_f32_fn pack_f32;
    tarn_cpu_gemm_f32_panel_fn f32_panel;
    tarn_cpu_gemm_q8_panel_fn q8_panel;   // null when the integer product is not available
    tarn_cpu_gemm_pack_q8_a_fn pack_q8_a; // null when the integer product is not available
};

#define TARN_CPU_DECLARE_GEMM(isa)                                                                               \
    void tarn_cpu_gemm_f32_4x4__##isa(int64_t k, const float *const x[4], const float *const y[4], float s[16]); \
    extern const tarn_cpu_gemm_pack_f32_fn tarn_cpu_gemm_pack_f32__##isa;                                        \
    extern const tarn_cpu_gemm_f32_panel_fn tarn_cpu_gemm_f32_panel__##isa;                                      \
    extern const tarn_cpu_gemm_q8_panel_fn tarn_cpu_gemm_q8_panel__##isa;                                        \
    extern const tarn_cpu_gemm_pack_q8_a_fn tarn_cpu_gemm_pack_q8_a__##isa;

#define TARN_CPU_VARIANT(level, isa, tile) TARN_CPU_DECLARE_GEMM(isa)
#include "kernels/gemm/gemm.inc"
#undef TARN_CPU_VARIANT

// Every compiled variant, most capable first, scalar last.
extern const tarn_cpu_gemm_variant tarn_cpu_gemm_variants[];
extern const int tarn_cpu_gemm_n_variants;

// The best variant this processor can run, chosen on the first call.
// Thread-safe.
const tarn_cpu_gemm_variant *tarn_cpu_gemm_get(void);
