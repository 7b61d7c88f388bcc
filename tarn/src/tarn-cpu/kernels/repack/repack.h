// Kernels of repacked Q4_0 and Q8_0 weights: groups of 8 rows merged block
// by block (8 scales, then the quant bytes interleaved in chunks of 8 bytes,
// chunk k from row k mod 8, made unsigned: Q4_0 nibbles XOR 0x8, Q8_0 bytes
// XOR 0x80), against right-operand rows in plain Q8_0. One variant per
// instruction set.
//
// Every variant forms the same integer block sums as the plain dot product
// of the type with Q8_0 and differs from it only in the order of the float
// accumulation of the scaled sums.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "block-layout.h"
#include "kernels/kernels.h"

// Block b of 8 merged Q4_0 rows: d[r] is the scale of row r's block b;
// quant byte j of row r is qs[8 * (8 * (j / 8) + r) + j % 8].
typedef struct {
    tarn_fp16_t d[8];
    uint8_t qs[8 * QK4_0 / 2];
} block_q4_0x8;
static_assert(sizeof(block_q4_0x8) == 8 * sizeof(block_q4_0), "merged blocks take the bytes of their rows");

// Block b of 8 merged Q8_0 rows, the same arrangement with 32 quant bytes a row.
typedef struct {
    tarn_fp16_t d[8];
    uint8_t qs[8 * QK8_0];
} block_q8_0x8;
static_assert(sizeof(block_q8_0x8) == 8 * sizeof(block_q8_0), "merged blocks take the bytes of their rows");

// Most right-operand rows one kernel call takes.
#define TARN_CPU_REPACK_MAX_COLS 8

// What the kernels read of block b of a right row besides its quants, made
// once per row: the block's scale in f32, and what each lane of a weight
// row's lane pair gives back for the offset the merged weight quants are
// stored with: minus half the offset (8 for Q4_0, 128 for Q8_0) times the
// sum of the block's quants.
typedef struct {
    float d;
    int32_t corr;
} tarn_cpu_repack_yblock;

// The nb block records of a Q8_0 row y for weights of the given merged type.
void tarn_cpu_repack_yblocks(tarn_type wtype, const block_q8_0 *y, int64_t nb, tarn_cpu_repack_yblock *out);

// ng groups of 8 merged rows (n elements each, groups consecutive from x)
// against nc Q8_0 rows y[c] of n elements at once (1 <= nc <= the variant's
// max_cols): s[c][8 g + r] = row r of group g . y[c]; yb[c] holds y[c]'s
// block records. Each weight block is read once for all nc rows.
typedef void (*tarn_cpu_repack_gemm_fn)(int n, float *const *s, const void *x, int ng, const void *const *y,
                                        const tarn_cpu_repack_yblock *const *yb, int nc);

struct tarn_cpu_repack_variant {
    tarn_cpu_isa level;
    const char *isa;
    int max_cols; // right-operand rows per call, at most
    tarn_cpu_repack_gemm_fn gemm_q4_0_8x8;
    tarn_cpu_repack_gemm_fn gemm_q8_0_8x8; // null where the variant has no exact 8-bit kernel
};

#define TARN_CPU_DECLARE_REPACK(isa)                                                                               \
    void tarn_cpu_repack_gemm_q4_0_8x8__##isa(int n, float *const *s, const void *x, int ng, const void *const *y, \
                                              const tarn_cpu_repack_yblock *const *yb, int nc);                    \
    void tarn_cpu_repack_gemm_q8_0_8x8__##isa(int n, float *const *s, const void *x, int ng, const void *const *y, \
                                              const tarn_cpu_repack_yblock *const *yb, int nc);

#define TARN_CPU_VARIANT(level, isa, max_cols, q8) TARN_CPU_DECLARE_REPACK(isa)
#include "kernels/repack/repack.inc"
#undef TARN_CPU_VARIANT

// Every compiled variant, most capable first, scalar last.
extern const tarn_cpu_repack_variant tarn_cpu_repack_variants[];
extern const int tarn_cpu_repack_n_variants;

// The best variant this processor can run, chosen on the first call.
// Thread-safe.
const tarn_cpu_repack_variant *tarn_cpu_repack_get(void);
