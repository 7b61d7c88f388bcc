// The integer tile-panel product on 8-bit tiles, signed by signed. Per block
// one dot product of the column tile with a 16-row weight tile gives the
// exact block sums, 16 columns by 16 rows. A stretch of blocks' sums is
// stored first (two sets of tiles alternate, so the tile unit never waits
// for a store), then converted and added with the scale products into f32
// accumulators.
#include "kernels/amx/amx.h"

// GCC and Clang name the tile feature macros differently.
#if (defined(__AMX_TILE__) || defined(__AMXTILE__)) && (defined(__AMX_INT8__) || defined(__AMXINT8__)) && \
    defined(__AVX512F__)
// GCC 12 reports the placeholders inside its own AVX-512 intrinsics as
// uninitialised; the warning is about the header, not this code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#include <string.h>

#include "kernels/amx/tiles.h"

namespace {

// Tiles 0 and 1 hold sums (16 columns by 16 rows of int32), tiles 2 and 3
// columns (16 by the 32 bytes of a block), tiles 4 and 5 weights (8 groups
// by 16 rows of four bytes); a block uses one of each, even blocks the
// first, odd blocks the second.
void configure_tiles(void) {
    static const uint8_t rows[8]   = {16, 16, 16, 16, 8, 8, 0, 0};
    static const uint16_t colsb[8] = {64, 64, 32, 32, 64, 64, 0, 0};
    tarn_cpu_amx_load_shapes(TARN_CPU_AMX_SHAPES_INT8, rows, colsb);
}

// The tile intrinsics paste their tile numbers into the instruction text,
// so a block's tiles are spelled out: sums s, columns y, weights w.
#define BLOCK_SUMS(s, y, w, cols, weights, out) \
    do {                                        \
        _tile_zero(s);                          \
        _tile_loadd(y, cols, 32);               \
        _tile_loadd(w, weights, 128);           \
        _tile_dpbssd(s, y, w);                  \
        _tile_stored(s, out, 64);               \
    } while (0)

// Blocks per stretch: the tile unit stores a whole stretch's sums before
// the vectors read any of them back, as a load waiting on a tile store
// stalls the pipeline until that store has retired.
static const int64_t STRETCH = 16;
typedef int32_t block_sums[TARN_CPU_AMX_NR][16];

// The sums of rows [16h, 16h + 16) of nb <= STRETCH blocks.
void stretch_sums(int64_t nb, const tarn_cpu_gemm_q8_a_block *a, const tarn_cpu_amx_q8_b_block *b, int h,
                  block_sums *sums) {
    int64_t blk = 0;
    for (; blk + 1 < nb; blk += 2) {
        BLOCK_SUMS(0, 2, 4, b[blk].q, a[blk].q[0][16 * h], sums[blk]);
        BLOCK_SUMS(1, 3, 5, b[blk + 1].q, a[blk + 1].q[0][16 * h], sums[blk + 1]);
    }
    if (blk < nb) BLOCK_SUMS(0, 2, 4, b[blk].q, a[blk].q[0][16 * h], sums[blk]);
}

// acc[j] += sums[blk][j] * (d_x * d_y[j]) over the stretch's blocks, eight
// columns at a time so that eight chains of additions run side by side.
void stretch_scale_add(int64_t nb, const tarn_cpu_gemm_q8_a_block *a, const tarn_cpu_amx_q8_b_block *b, int h,
                       const block_sums *sums, float (*acc)[16]) {
    for (int j0 = 0; j0 < TARN_CPU_AMX_NR; j0 += 8) {
        __m512 v[8];
        for (int j = 0; j < 8; j++) v[j] = _mm512_load_ps(acc[j0 + j]);
        for (int64_t blk = 0; blk < nb; blk++) {
            const __m512 dx = _mm512_loadu_ps(a[blk].d + 16 * h);
#pragma GCC unroll 8
            for (int j = 0; j < 8; j++) {
                const __m512 s = _mm512_cvtepi32_ps(_mm512_load_si512(sums[blk][j0 + j]));
                v[j]           = _mm512_fmadd_ps(s, _mm512_mul_ps(dx, _mm512_set1_ps(b[blk].d[j0 + j])), v[j]);
            }
        }
        for (int j = 0; j < 8; j++) _mm512_store_ps(acc[j0 + j], v[j]);
    }
}

void q8_panel_tiles(int64_t nb, const tarn_cpu_gemm_q8_a_block *a, const tarn_cpu_amx_q8_b_block *b, float *c,
                    size_t ldc, int mr, int nr, int accumulate) {
    configure_tiles();
    alignas(64) block_sums sums[STRETCH];
    alignas(64) float acc[TARN_CPU_AMX_NR][16];
    for (int h = 0; 16 * h < mr; h++) {
        memset(acc, 0, sizeof acc);
        for (int64_t k0 = 0; k0 < nb; k0 += STRETCH) {
            const int64_t kb = nb - k0 < STRETCH ? nb - k0 : STRETCH;
            stretch_sums(kb, a + k0, b + k0, h, sums);
            stretch_scale_add(kb, a + k0, b + k0, h, sums, acc);
        }
        const int rows    = mr - 16 * h < 16 ? mr - 16 * h : 16;
        const __mmask16 m = (__mmask16)((1u << rows) - 1u);
        for (int j = 0; j < nr; j++) {
            float *col = (float *)((char *)c + j * ldc) + 16 * h;
            __m512 v   = _mm512_load_ps(acc[j]);
            if (accumulate) v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(m, col));
            _mm512_mask_storeu_ps(col, m, v);
        }
    }
}

} // namespace

const tarn_cpu_amx_q8_panel_fn tarn_cpu_amx_q8_panel__tiles = q8_panel_tiles;
#else
const tarn_cpu_amx_q8_panel_fn tarn_cpu_amx_q8_panel__tiles = NULL;
#endif
