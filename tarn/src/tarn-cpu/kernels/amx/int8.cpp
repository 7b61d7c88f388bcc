// The integer tile-panel product on 8-bit tiles. Per block: two sum tiles
// (16 columns by weight rows 0-15 and 16-31) start from the rows' +128
// correction, loaded with a zero stride so every column gets it; one dot
// product each of the column tile (unsigned) with a weight tile (signed);
// then the exact sums are stored, converted and added with the scale
// products into f32 accumulators by 512-bit vectors.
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

namespace {

// The tile configuration record of palette 1.
struct tile_config {
    uint8_t palette;
    uint8_t start_row;
    uint8_t reserved[14];
    uint16_t colsb[16];
    uint8_t rows[16];
};
static_assert(sizeof(tile_config) == 64, "the tile configuration is one 64-byte record");

// Tiles 0 and 1 hold the sums of weight rows 0-15 and 16-31, tile 2 the
// columns, tiles 3 and 4 weight rows 0-15 and 16-31 (the tile intrinsics
// paste their tile numbers into the instruction text, so the numbers are
// spelled out at each use). The shapes are per thread and never change, so
// each thread loads them once.
void configure_tiles(void) {
    static thread_local bool configured = false;
    if (configured) return;
    alignas(64) tile_config cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.palette = 1;
    // Sums: 16 columns by 16 rows of int32; columns: 16 by the 32 bytes of a
    // block; weights: 8 groups by 16 rows of four bytes.
    cfg.rows[0] = cfg.rows[1] = 16;
    cfg.colsb[0] = cfg.colsb[1] = 64;
    cfg.rows[2]                 = 16;
    cfg.colsb[2]                = 32;
    cfg.rows[3] = cfg.rows[4] = 8;
    cfg.colsb[3] = cfg.colsb[4] = 64;
    _tile_loadconfig(&cfg);
    configured = true;
}

void q8_panel_tiles(int64_t nb, const tarn_cpu_gemm_q8_a_block *a, const tarn_cpu_amx_q8_b_block *b, float *c,
                    size_t ldc, int mr, int nr, int accumulate) {
    enum { NR = TARN_CPU_AMX_NR };
    configure_tiles();
    alignas(64) float acc[NR][32];
    alignas(64) int32_t sums[2][NR][16];
    memset(acc, 0, sizeof acc);
    for (int64_t blk = 0; blk < nb; blk++) {
        const tarn_cpu_gemm_q8_a_block *x = a + blk;
        const tarn_cpu_amx_q8_b_block *y  = b + blk;
        _tile_loadd(0, x->corr, 0);
        _tile_loadd(1, x->corr + 16, 0);
        _tile_loadd(2, y->q, 32);
        _tile_loadd(3, x->q[0][0], 128);
        _tile_loadd(4, x->q[0][16], 128);
        _tile_dpbusd(0, 2, 3);
        _tile_dpbusd(1, 2, 4);
        _tile_stored(0, sums[0], 64);
        _tile_stored(1, sums[1], 64);
        const __m512 d0 = _mm512_loadu_ps(x->d), d1 = _mm512_loadu_ps(x->d + 16);
#pragma GCC unroll 16
        for (int j = 0; j < NR; j++) {
            const __m512 dy = _mm512_set1_ps(y->d[j]);
            const __m512 s0 = _mm512_cvtepi32_ps(_mm512_load_si512(sums[0][j]));
            const __m512 s1 = _mm512_cvtepi32_ps(_mm512_load_si512(sums[1][j]));
            _mm512_store_ps(acc[j], _mm512_fmadd_ps(s0, _mm512_mul_ps(d0, dy), _mm512_load_ps(acc[j])));
            _mm512_store_ps(acc[j] + 16, _mm512_fmadd_ps(s1, _mm512_mul_ps(d1, dy), _mm512_load_ps(acc[j] + 16)));
        }
    }
    const __mmask16 m0 = mr >= 16 ? (__mmask16)0xFFFF : (__mmask16)((1u << mr) - 1u);
    const __mmask16 m1 = mr >= 32 ? (__mmask16)0xFFFF : mr <= 16 ? (__mmask16)0 : (__mmask16)((1u << (mr - 16)) - 1u);
    for (int j = 0; j < nr; j++) {
        float *col = (float *)((char *)c + j * ldc);
        __m512 v0 = _mm512_load_ps(acc[j]), v1 = _mm512_load_ps(acc[j] + 16);
        if (accumulate) {
            v0 = _mm512_add_ps(v0, _mm512_maskz_loadu_ps(m0, col));
            v1 = _mm512_add_ps(v1, _mm512_maskz_loadu_ps(m1, col + 16));
        }
        _mm512_mask_storeu_ps(col, m0, v0);
        _mm512_mask_storeu_ps(col + 16, m1, v1);
    }
}

} // namespace

const tarn_cpu_amx_q8_panel_fn tarn_cpu_amx_q8_panel__tiles = q8_panel_tiles;
#else
const tarn_cpu_amx_q8_panel_fn tarn_cpu_amx_q8_panel__tiles = NULL;
#endif
