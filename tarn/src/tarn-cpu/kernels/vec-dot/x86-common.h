// Helpers shared by the AVX2 and AVX-512 dot products: horizontal sums, block
// unpacking and the scale tables of the K-quant super-blocks. Include only
// from files compiled for AVX2 or better.
#pragma once

#include <immintrin.h>
#include <stdint.h>
#include <string.h>

#include <type_traits>

static inline float tarn_x86_hsum_ps(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s        = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s        = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

static inline int tarn_x86_hsum_epi32(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s         = _mm_add_epi32(s, _mm_unpackhi_epi64(s, s));
    s         = _mm_add_epi32(s, _mm_shuffle_epi32(s, 1));
    return _mm_cvtsi128_si32(s);
}

static inline float tarn_x86_bf16_to_f32(uint16_t h) {
    const uint32_t u = (uint32_t)h << 16;
    float f;
    memcpy(&f, &u, sizeof f);
    return f;
}

// The 32 four-bit values of a 16-byte Q4 block, in element order: bytes
// 0..15 from the low nibbles, bytes 16..31 from the high nibbles.
static inline __m256i tarn_x86_unpack_nibbles(const uint8_t *qs) {
    const __m128i t = _mm_loadu_si128((const __m128i *)qs);
    return _mm256_and_si256(_mm256_setr_m128i(t, _mm_srli_epi16(t, 4)), _mm256_set1_epi8(0xF));
}

// 0xFF in byte j where bit j of the little-endian 32-bit word is set, else 0.
static inline __m256i tarn_x86_bits_to_bytes(const uint8_t *bits) {
    uint32_t w;
    memcpy(&w, bits, sizeof w);
    // Byte j takes source byte j / 8, then tests its bit j % 8.
    const __m256i spread = _mm256_shuffle_epi8(
        _mm256_set1_epi32((int)w),
        _mm256_setr_epi64x(0x0000000000000000, 0x0101010101010101, 0x0202020202020202, 0x0303030303030303));
    const __m256i select = _mm256_set1_epi64x((long long)0x8040201008040201ULL);
    return _mm256_cmpeq_epi8(_mm256_and_si256(spread, select), select);
}

// The sixteen signed scales (s_j - 32) of a Q3_K block.
static inline void tarn_x86_q3_K_scales(const uint8_t *q, int16_t sc[16]) {
    for (int j = 0; j < 16; j++) {
        const int low  = j < 8 ? q[j] & 0xF : q[j - 8] >> 4;
        const int high = (q[8 + j % 4] >> (2 * (j / 4))) & 3;
        sc[j]          = (int16_t)((low | (high << 4)) - 32);
    }
}

// The eight 6-bit scales of a Q4_K/Q5_K block, and its eight mins, each
// repeated for the two bsums groups of its 32-element sub-block.
static inline void tarn_x86_k4_scales(const uint8_t *q, uint8_t sc[8], int16_t mins[16]) {
    for (int j = 0; j < 8; j++) {
        int m;
        if (j < 4) {
            sc[j] = q[j] & 63;
            m     = q[j + 4] & 63;
        } else {
            sc[j] = (q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4);
            m     = (q[j + 4] >> 4) | ((q[j] >> 6) << 4);
        }
        mins[2 * j] = mins[2 * j + 1] = (int16_t)m;
    }
}

// Calls run(first column, std::integral_constant<int, k>) over nc columns
// in groups of k = MAX columns, the last group shorter, so that kernels can
// keep one accumulator per column in registers.
template <int MAX, typename F>
static inline void tarn_x86_column_groups(int nc, F run) {
    static_assert(MAX == 4 || MAX == 8, "groups of 4 or 8 columns");
    for (int c = 0; c < nc; c += MAX) {
        switch (nc - c < MAX ? nc - c : MAX) {
            case 1:
                run(c, std::integral_constant<int, 1>{});
                break;
            case 2:
                run(c, std::integral_constant<int, 2>{});
                break;
            case 3:
                run(c, std::integral_constant<int, 3>{});
                break;
            case 4:
                run(c, std::integral_constant<int, 4>{});
                break;
            case 5:
                run(c, std::integral_constant<int, (MAX > 5 ? 5 : 1)>{});
                break;
            case 6:
                run(c, std::integral_constant<int, (MAX > 6 ? 6 : 1)>{});
                break;
            case 7:
                run(c, std::integral_constant<int, (MAX > 7 ? 7 : 1)>{});
                break;
            default:
                run(c, std::integral_constant<int, MAX>{});
                break;
        }
    }
}
