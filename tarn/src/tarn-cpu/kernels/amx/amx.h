// Matrix-unit (AMX) products: integer panels on 8-bit tiles.
//
// The weights keep the integer panel layout of the packed products
// (tarn_cpu_gemm_q8_a_block): per block, group g of row r is four signed
// bytes, so rows 0-15 and 16-31 of a block are two tiles of 8 rows by 64
// bytes at a stride of 128, the layout the tile dot product wants for its
// second operand. The right operand needs rows of contiguous bytes instead:
// panels of 16 columns, per block 16 x 32 signed bytes and the 16 column
// scales. Both are signed, so the rows' +128 corrections go unused. Sums are the exact integer block sums of the
// other integer kernels, scaled per block, so results equal theirs up to
// the order of the f32 additions.
#pragma once

#include <stdint.h>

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

// Which integer panels the packed products use.
enum tarn_cpu_amx_mode {
    TARN_CPU_AMX_OFF,       // the other integer kernels
    TARN_CPU_AMX_TILES,     // the tile kernel where the processor and the OS allow it, else off
    TARN_CPU_AMX_REFERENCE, // the plain loops over the tile panels (tests)
};

// True when this processor has 8-bit tiles and the OS granted this process
// their data; asked once per process. Thread-safe.
bool tarn_cpu_amx_available(void);

// The tile-panel kernel of the current mode, or null when the packed
// products use the other integer kernels.
tarn_cpu_amx_q8_panel_fn tarn_cpu_amx_get(void);

// Sets the mode; not thread-safe: call only while no graph runs.
void tarn_cpu_amx_set_mode(tarn_cpu_amx_mode mode);
