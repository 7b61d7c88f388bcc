// The bf16 tile-panel product of binary16 weights (layout in amx.h). Tiles
// 0 and 1 accumulate the sums of weight rows 0-15 and 16-31 over the whole
// call, in f32; per group the right operand's hi and lo (tiles 2, 3) meet
// the weights' hi and lo of both halves (tiles 4-7) in eight dot products.
// The sums go through memory only at the end.
#include "kernels/amx/amx.h"

#if (defined(__AMX_TILE__) || defined(__AMXTILE__)) && (defined(__AMX_BF16__) || defined(__AMXBF16__)) && \
    defined(__AVX512F__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#include <string.h>

#include "kernels/amx/tiles.h"

namespace {

void bf16_panel_tiles(int64_t ng, const tarn_cpu_amx_bf16_a_group *a, const tarn_cpu_amx_bf16_b_group *b, float *c,
                      size_t ldc, int mr, int nr, int accumulate) {
    enum { NR = TARN_CPU_AMX_NR, MR = 32 };
    tarn_cpu_amx_load_bf16_shapes();
    // Whole tiles load and store straight from the destination; partial
    // ones go through a buffer.
    const bool whole = mr == MR && nr == NR;
    alignas(64) float buf[NR][MR];
    float *out      = whole ? c : &buf[0][0];
    const size_t ld = whole ? ldc : sizeof buf[0];
    if (accumulate) {
        if (!whole) {
            memset(buf, 0, sizeof buf);
            for (int j = 0; j < nr; j++) memcpy(buf[j], (const char *)c + j * ldc, (size_t)mr * sizeof(float));
        }
        _tile_loadd(0, out, ld);
        _tile_loadd(1, out + 16, ld);
    } else {
        _tile_zero(0);
        _tile_zero(1);
    }
    for (int64_t g = 0; g < ng; g++) {
        // The right operand streams from L2: fetch the next group's during this one.
        if (g + 1 < ng) {
            for (size_t off = 0; off < sizeof *b; off += 64) _mm_prefetch((const char *)(b + g + 1) + off, _MM_HINT_T0);
        }
        _tile_loadd(2, b[g].hi, 64);
        _tile_loadd(3, b[g].lo, 64);
        _tile_loadd(4, a[g].hi[0], 64);
        _tile_loadd(5, a[g].hi[1], 64);
        _tile_loadd(6, a[g].lo[0], 64);
        _tile_loadd(7, a[g].lo[1], 64);
        _tile_dpbf16ps(0, 2, 4);
        _tile_dpbf16ps(1, 2, 5);
        _tile_dpbf16ps(0, 3, 4);
        _tile_dpbf16ps(1, 3, 5);
        _tile_dpbf16ps(0, 2, 6);
        _tile_dpbf16ps(1, 2, 7);
        _tile_dpbf16ps(0, 3, 6);
        _tile_dpbf16ps(1, 3, 7);
    }
    _tile_stored(0, out, ld);
    _tile_stored(1, out + 16, ld);
    if (!whole) {
        for (int j = 0; j < nr; j++) memcpy((char *)c + j * ldc, buf[j], (size_t)mr * sizeof(float));
    }
}

// The halves of 16 values (the vector form of the scalar split in pack.cpp).
inline void split16(__m512 v, uint16_t *hi, uint16_t *lo) {
    const __m512i bits     = _mm512_castps_si512(v);
    const __m512i exponent = _mm512_set1_epi32(0x7F800000);
    const __mmask16 finite = _mm512_cmpneq_epi32_mask(_mm512_and_si512(bits, exponent), exponent);
    const __m512i top      = _mm512_and_si512(bits, _mm512_set1_epi32((int)0xFFFF0000u));
    const __m512 rest      = _mm512_maskz_sub_ps(finite, v, _mm512_castsi512_ps(top));
    _mm256_storeu_si256((__m256i *)hi, _mm512_cvtepi32_epi16(_mm512_srli_epi32(bits, 16)));
    _mm256_storeu_si256((__m256i *)lo, _mm512_cvtepi32_epi16(_mm512_srli_epi32(_mm512_castps_si512(rest), 16)));
}

inline __m512 load_half16(const uint16_t *src) {
    return _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i *)src));
}

// f32 rounded to binary16 to nearest, ties to even, as the partner conversion does.
inline __m512 load_rounded16(const float *src) {
    return _mm512_cvtph_ps(_mm512_cvtps_ph(_mm512_loadu_ps(src), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

void split_bf16(const void *src, uint16_t *hi, uint16_t *lo) {
    const uint16_t *v = (const uint16_t *)src;
    split16(load_half16(v), hi, lo);
    split16(load_half16(v + 16), hi + 16, lo + 16);
}

void split_f32_bf16(const void *src, uint16_t *hi, uint16_t *lo) {
    const float *v = (const float *)src;
    split16(load_rounded16(v), hi, lo);
    split16(load_rounded16(v + 16), hi + 16, lo + 16);
}

} // namespace

const tarn_cpu_amx_bf16_panel_fn tarn_cpu_amx_bf16_panel__tiles = bf16_panel_tiles;
const tarn_cpu_amx_split_fn tarn_cpu_amx_split_bf16__avx512     = split_bf16;
const tarn_cpu_amx_split_fn tarn_cpu_amx_split_f32_bf16__avx512 = split_f32_bf16;
#else
const tarn_cpu_amx_bf16_panel_fn tarn_cpu_amx_bf16_panel__tiles = NULL;
const tarn_cpu_amx_split_fn tarn_cpu_amx_split_bf16__avx512     = NULL;
const tarn_cpu_amx_split_fn tarn_cpu_amx_split_f32_bf16__avx512 = NULL;
#endif
