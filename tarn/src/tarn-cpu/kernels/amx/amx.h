// Matrix-unit (AMX) products: integer panels on 8-bit tiles, binary16
// weights and the fused attention on bf16 tiles, the mode that picks them.
//
// ---- integer panels on 8-bit tiles ----
// The weights keep the integer panel layout of the packed products
// (tarn_cpu_gemm_q8_a_block): per block, group g of row r is four signed
// bytes, so rows 0-15 and 16-31 of a block are two tiles of 8 rows by 64
// bytes at a stride of 128, the layout the tile dot product wants for its
// second operand. The right operand needs rows of contiguous bytes instead:
// panels of 16 columns, per block 16 x 32 signed bytes and the 16 column
// scales. Both are signed, so the rows' +128 corrections go unused. Sums
// are the exact integer block sums of the other integer kernels, scaled
// per block, so results equal theirs up to the order of the f32 additions.
#pragma once

#include <stdint.h>

#include "kernels/fp16/half.h"
#include "kernels/gemm/gemm.h"

#define TARN_CPU_AMX_NR 16

typedef struct {
    int8_t q[TARN_CPU_AMX_NR][32];
    float d[TARN_CPU_AMX_NR];
} tarn_cpu_amx_q8_b_block;

// Over nb blocks: tile (r, j) gets sum over blocks of (exact integer block
// sum) * d_x * d_y, accumulated in f32. Column j of the tile is the floats at
// c + j * ldc bytes; rows r < mr of columns j < nr are written (added to the
// destination when accumulate is set, else stored).
typedef void (*tarn_cpu_amx_q8_panel_fn)(int64_t nb, const tarn_cpu_gemm_q8_a_block *a,
                                         const tarn_cpu_amx_q8_b_block *b, float *c, size_t ldc, int mr, int nr,
                                         int accumulate);

// Blocks [b0, b1) of n Q8_0 rows into the panel records b0..b1-1; columns
// n..NR-1 hold the value 0 with a zero scale.
void tarn_cpu_amx_pack_q8_b(const char *const *rows, int n, int64_t b0, int64_t b1, tarn_cpu_amx_q8_b_block *panel);

// The same sums in plain loops over the same panels: the reference of the
// tile kernel, and what tests run on processors without tiles.
void tarn_cpu_amx_q8_panel__reference(int64_t nb, const tarn_cpu_gemm_q8_a_block *a, const tarn_cpu_amx_q8_b_block *b,
                                      float *c, size_t ldc, int mr, int nr, int accumulate);
// The tile kernel; null when the build has no tile instructions. Runs only
// on a thread of a process granted tile data (tarn_cpu_amx_get).
extern const tarn_cpu_amx_q8_panel_fn tarn_cpu_amx_q8_panel__tiles;

// ---- binary16 weights on bf16 tiles ----
// Every binary16 value v splits exactly into hi + lo: hi its first 8
// significant bits, lo the other 3, both bf16. Per group of 32 values of
// k, tile dot products add x_hi * w_hi, x_lo * w_hi, x_hi * w_lo and
// x_lo * w_lo, each exact in f32, so the result equals the f32 kernels'
// up to the order of the additions.
//
// Weights: per group and 16-row half h, a tile of 16 pair rows (values 2p
// and 2p + 1) by the 16 rows of the half; right operand: 16 columns by 32
// values. Values past the end of k are zero.
#define TARN_CPU_AMX_BF16_K 32

static inline float tarn_cpu_amx_bf16_to_f32(uint16_t b) {
    return tarn_cpu_half_bits_to_f32((uint32_t)b << 16);
}

typedef struct {
    uint16_t hi[2][16][16][2];
    uint16_t lo[2][16][16][2];
} tarn_cpu_amx_bf16_a_group;
typedef struct {
    uint16_t hi[TARN_CPU_AMX_NR][TARN_CPU_AMX_BF16_K];
    uint16_t lo[TARN_CPU_AMX_NR][TARN_CPU_AMX_BF16_K];
} tarn_cpu_amx_bf16_b_group;

// Over ng groups: the MR x 16 tile of sums; c, ldc, mr, nr, accumulate as
// for the integer panels.
typedef void (*tarn_cpu_amx_bf16_panel_fn)(int64_t ng, const tarn_cpu_amx_bf16_a_group *a,
                                           const tarn_cpu_amx_bf16_b_group *b, float *c, size_t ldc, int mr, int nr,
                                           int accumulate);

// The halves of 32 values, binary16 or f32 rounded to binary16 first (as the
// right operand's conversion to its partner type rounds them); the vector
// forms are null where the build has no AVX-512.
typedef void (*tarn_cpu_amx_split_fn)(const void *src, uint16_t *hi, uint16_t *lo);
void tarn_cpu_amx_split_bf16__scalar(const void *src, uint16_t *hi, uint16_t *lo);
void tarn_cpu_amx_split_f32_bf16__scalar(const void *src, uint16_t *hi, uint16_t *lo);
extern const tarn_cpu_amx_split_fn tarn_cpu_amx_split_bf16__avx512;
extern const tarn_cpu_amx_split_fn tarn_cpu_amx_split_f32_bf16__avx512;

// The halves of n binary16 values.
void tarn_cpu_amx_split_half_row(const uint16_t *row, int64_t n, uint16_t *hi, uint16_t *lo);

// Values [0, k) of n <= MR binary16 weight rows into ceil(k / 32) groups;
// rows n..MR-1 are zero.
void tarn_cpu_amx_pack_bf16_a(const uint16_t *const *rows, int n, int64_t k, tarn_cpu_amx_bf16_a_group *panel);
// Groups [g0, g1) of n <= 16 rows of k values, binary16 or f32 (type F16
// or F32; rows point at value 0), into the panel records g0..g1-1; columns
// n..15 are zero.
void tarn_cpu_amx_pack_bf16_b(tarn_type type, const void *const *rows, int n, int64_t k, int64_t g0, int64_t g1,
                              tarn_cpu_amx_bf16_b_group *panel);

void tarn_cpu_amx_bf16_panel__reference(int64_t ng, const tarn_cpu_amx_bf16_a_group *a,
                                        const tarn_cpu_amx_bf16_b_group *b, float *c, size_t ldc, int mr, int nr,
                                        int accumulate);
// The tile kernel; null when the build has no bf16 tile instructions.
extern const tarn_cpu_amx_bf16_panel_fn tarn_cpu_amx_bf16_panel__tiles;

// ---- fused attention on bf16 tiles ----
// One 64-row query tile of the tiled attention against 64-key tiles.
// Queries and softmax weights (f32) split into two bf16 parts (their first
// 16 significant bits), keys and values (binary16) into two (exactly), and
// the three part products other than low by low are added. Each product is
// then off by less than 1.5 * 2^-14 of its size, a quarter of the binary16
// rounding of the queries in the per-row form (values under 2^-126 the
// tiles take as zero). bf16 layouts, one block per part:
//   keys:   k[c][d], keys by dk, row-major;
//   values: v[kg][nb][16][32]: per 32 keys and 16 value columns, the
//           columns' rows of 32 keys;
//   pairs:  x[g][rb][16][16][2] from a panel of f32 rows of 64 (x[i * 64 + r]):
//           per 32 rows i and 16 lanes r, pair row j holds rows 32g + 2j and
//           32g + 2j + 1 of each lane.
// Keys and values are padded with zero rows to a multiple of 64 keys.
#define TARN_CPU_AMX_ATTN_TILE 64

// s (64 keys x 64 lanes, key-major) = k . q: k the first of 64 keys (parts
// k_part elements apart), q the pairs of the transposed queries (dk x 64).
typedef void (*tarn_cpu_amx_attn_scores_fn)(int64_t dk, const uint16_t *k, size_t k_part, const uint16_t *q, float *s);
// acct (dv x 64 lanes) += v^T . w: v the values of 64 keys (parts v_part
// elements apart), w the pairs of the weights (64 keys x 64 lanes); dv a
// multiple of 32.
typedef void (*tarn_cpu_amx_attn_values_fn)(int64_t dv, const uint16_t *v, size_t v_part, const uint16_t *w,
                                            float *acct);

// Keys [0, n) binary16, key c at k0 + c * stride bytes, into both parts (each
// n_pad x dk, n_pad = n rounded up to 64).
void tarn_cpu_amx_attn_pack_keys(int64_t dk, int64_t n, const void *k0, size_t stride, uint16_t *k);
// Values likewise, into both parts (each n_pad x dv).
void tarn_cpu_amx_attn_pack_values(int64_t dv, int64_t n, const void *v0, size_t stride, uint16_t *v);
// n rows (a multiple of 32) of 64 f32 lanes into the two parts' pairs
// (each n x 64). Each value x splits by truncation into p0 + p1, within
// 2^-15 |x| of x for finite x (a non-finite x is all in p0); the vector form is
// null where the build has no AVX-512.
typedef void (*tarn_cpu_amx_pack_pairs_fn)(int64_t n, const float *x, uint16_t *pairs);
void tarn_cpu_amx_attn_pack_pairs(int64_t n, const float *x, uint16_t *pairs);
void tarn_cpu_amx_attn_pack_pairs__scalar(int64_t n, const float *x, uint16_t *pairs);
extern const tarn_cpu_amx_pack_pairs_fn tarn_cpu_amx_attn_pack_pairs__avx512;

void tarn_cpu_amx_attn_scores__reference(int64_t dk, const uint16_t *k, size_t k_part, const uint16_t *q, float *s);
void tarn_cpu_amx_attn_values__reference(int64_t dv, const uint16_t *v, size_t v_part, const uint16_t *w, float *acct);
extern const tarn_cpu_amx_attn_scores_fn tarn_cpu_amx_attn_scores__tiles;
extern const tarn_cpu_amx_attn_values_fn tarn_cpu_amx_attn_values__tiles;

// The attention's tile kernels of the current mode (both null when the f32
// tile kernels run).
struct tarn_cpu_amx_attn {
    tarn_cpu_amx_attn_scores_fn scores;
    tarn_cpu_amx_attn_values_fn values;
};
struct tarn_cpu_amx_attn tarn_cpu_amx_attn_get(void);

// Which panels the packed products use.
enum tarn_cpu_amx_mode {
    TARN_CPU_AMX_OFF,       // the vector kernels
    TARN_CPU_AMX_BF16,      // bf16 tiles for binary16 weights where granted, the vector kernels for the integer types
    TARN_CPU_AMX_TILES,     // both tile kernels where the processor and the OS allow them
    TARN_CPU_AMX_REFERENCE, // the plain loops over the tile panels (tests)
};
// The mode a process starts in: bf16 tiles, about twice as fast as the f32
// panels for binary16 weights; the 8-bit tiles measured no faster than the
// vector integer kernels (their per-block scaling goes through memory).
extern const tarn_cpu_amx_mode tarn_cpu_amx_default_mode;

// True when this processor has 8-bit (bf16) tiles and the OS granted this
// process their data; asked once per process. Thread-safe.
bool tarn_cpu_amx_available(void);
bool tarn_cpu_amx_bf16_available(void);

// The tile-panel kernel of the current mode, or null when the packed
// products use the other integer kernels.
tarn_cpu_amx_q8_panel_fn tarn_cpu_amx_get(void);

// The bf16 tile-panel kernel of the current mode for binary16 weights, or
// null when their products use the f32 panels.
tarn_cpu_amx_bf16_panel_fn tarn_cpu_amx_bf16_get(void);

// Sets the mode; not thread-safe: call only while no graph runs.
void tarn_cpu_amx_set_mode(tarn_cpu_amx_mode mode);
