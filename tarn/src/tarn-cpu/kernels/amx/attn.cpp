// The fused attention's two tile products on bf16 tiles (layouts in amx.h)
// and the vector packing of f32 panels into pairs of two bf16 parts. Two
// 16 x 16 outputs (tiles 0, 1) that share the f32 side go together: per
// group of 32 values of the reduction, the two parts of each one's binary16
// side (tiles 2-5) meet the two parts of the f32 side in six dot products
// (the product of the two low parts is left out).
#include "kernels/amx/amx.h"

#if (defined(__AMX_TILE__) || defined(__AMXTILE__)) && (defined(__AMX_BF16__) || defined(__AMXBF16__)) && \
    defined(__AVX512F__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "kernels/amx/tiles.h"

namespace {

const int T = TARN_CPU_AMX_ATTN_TILE;

// Tiles 0 and 1 += the three part products of one group for two outputs
// that share the f32 side: a and a2 the binary16 sides' first parts
// (second parts a_part elements on, rows a_stride bytes apart), b the f32
// side's first part (1 KB tiles, second part b_part elements on) in tiles 6
// and 7.
inline void three_products_twice(const uint16_t *a, const uint16_t *a2, size_t a_part, size_t a_stride,
                                 const uint16_t *b, size_t b_part) {
    _tile_loadd(2, a, a_stride);
    _tile_loadd(3, a + a_part, a_stride);
    _tile_loadd(6, b, 64);
    _tile_dpbf16ps(0, 2, 6);
    _tile_dpbf16ps(0, 3, 6);
    _tile_loadd(4, a2, a_stride);
    _tile_loadd(5, a2 + a_part, a_stride);
    _tile_dpbf16ps(1, 4, 6);
    _tile_dpbf16ps(1, 5, 6);
    _tile_loadd(7, b + b_part, 64);
    _tile_dpbf16ps(0, 2, 7);
    _tile_dpbf16ps(1, 4, 7);
}

// Key blocks kb and kb + 1 of each lane block.
void scores_tiles(int64_t dk, const uint16_t *k, size_t k_part, const uint16_t *q, float *s) {
    tarn_cpu_amx_load_bf16_shapes();
    const size_t q_part = (size_t)dk * T;
    for (int kb = 0; kb < T / 16; kb += 2) {
        for (int rb = 0; rb < T / 16; rb++) {
            _tile_zero(0);
            _tile_zero(1);
            for (int64_t g = 0; g < dk / 32; g++) {
                const uint16_t *kt = k + (size_t)(16 * kb) * dk + 32 * g;
                three_products_twice(kt, kt + 16 * dk, k_part, (size_t)dk * 2, q + (size_t)(g * 4 + rb) * 512, q_part);
            }
            _tile_stored(0, s + 16 * kb * T + 16 * rb, T * sizeof(float));
            _tile_stored(1, s + 16 * (kb + 1) * T + 16 * rb, T * sizeof(float));
        }
    }
}

// Value blocks nb and nb + 1 of each lane block (dv a multiple of 32).
void values_tiles(int64_t dv, const uint16_t *v, size_t v_part, const uint16_t *w, float *acct) {
    tarn_cpu_amx_load_bf16_shapes();
    const size_t w_part = (size_t)T * T;
    for (int64_t nb = 0; nb < dv / 16; nb += 2) {
        for (int rb = 0; rb < T / 16; rb++) {
            float *c = acct + 16 * nb * T + 16 * rb;
            _tile_loadd(0, c, T * sizeof(float));
            _tile_loadd(1, c + 16 * T, T * sizeof(float));
            for (int kg = 0; kg < T / 32; kg++) {
                const uint16_t *vt = v + (size_t)(kg * (dv / 16) + nb) * 512;
                three_products_twice(vt, vt + 512, v_part, 64, w + (size_t)(kg * 4 + rb) * 512, w_part);
            }
            _tile_stored(0, c, T * sizeof(float));
            _tile_stored(1, c + 16 * T, T * sizeof(float));
        }
    }
}

// The two truncated bf16 parts of 16 values, each in the low half of a
// 32-bit lane.
inline void split2(__m512 v, __m512i *p0, __m512i *p1) {
    const __m512i mask     = _mm512_set1_epi32((int)0xFFFF0000u);
    const __m512i exponent = _mm512_set1_epi32(0x7F800000);
    const __m512i b0       = _mm512_castps_si512(v);
    const __mmask16 finite = _mm512_cmpneq_epi32_mask(_mm512_and_si512(b0, exponent), exponent);
    const __m512 r1        = _mm512_maskz_sub_ps(finite, v, _mm512_castsi512_ps(_mm512_and_si512(b0, mask)));
    *p0                    = _mm512_srli_epi32(b0, 16);
    *p1                    = _mm512_srli_epi32(_mm512_castps_si512(r1), 16);
}

void pack_pairs(int64_t n, const float *x, uint16_t *pairs) {
    const size_t part = (size_t)n * T;
    for (int64_t g = 0; g < n / 32; g++) {
        for (int rb = 0; rb < T / 16; rb++) {
            uint16_t *out = pairs + (size_t)(g * 4 + rb) * 512;
            for (int j = 0; j < 16; j++) {
                const float *row = x + (32 * g + 2 * j) * T + 16 * rb;
                __m512i a[2], b[2];
                split2(_mm512_loadu_ps(row), &a[0], &a[1]);
                split2(_mm512_loadu_ps(row + T), &b[0], &b[1]);
                for (int p = 0; p < 2; p++) {
                    _mm512_storeu_si512(out + p * part + 32 * j, _mm512_or_si512(a[p], _mm512_slli_epi32(b[p], 16)));
                }
            }
        }
    }
}

} // namespace

const tarn_cpu_amx_attn_scores_fn tarn_cpu_amx_attn_scores__tiles     = scores_tiles;
const tarn_cpu_amx_attn_values_fn tarn_cpu_amx_attn_values__tiles     = values_tiles;
const tarn_cpu_amx_pack_pairs_fn tarn_cpu_amx_attn_pack_pairs__avx512 = pack_pairs;
#else
const tarn_cpu_amx_attn_scores_fn tarn_cpu_amx_attn_scores__tiles     = NULL;
const tarn_cpu_amx_attn_values_fn tarn_cpu_amx_attn_values__tiles     = NULL;
const tarn_cpu_amx_pack_pairs_fn tarn_cpu_amx_attn_pack_pairs__avx512 = NULL;
#endif
