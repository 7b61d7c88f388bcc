// tarn-convert-x86.cpp: half and bfloat16 row conversions, eight elements at a time with F16C/AVX2.
//
// Each routine converts the largest multiple of eight and returns that
// count; the caller in tarn-types.cpp converts the tail with the scalar
// reference. Without the instructions the routines convert nothing.

#include "tarn-impl.h"

#if defined(__F16C__) && defined(__AVX2__)
#include <immintrin.h>

int64_t tarn_fp16_to_fp32_row_x86(const tarn_fp16_t *x, float *y, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m128i h = _mm_loadu_si128((const __m128i *)(x + i));
        _mm256_storeu_ps(y + i, _mm256_cvtph_ps(h));
    }
    return i;
}

// The instruction keeps NaN payloads; the library's rule makes every NaN
// the quiet 0x7E00 with the input's sign, so NaN lanes are patched.
int64_t tarn_fp32_to_fp16_row_x86(const float *x, tarn_fp16_t *y, int64_t n) {
    const __m128i quiet_nan = _mm_set1_epi16(0x7E00);
    int64_t i               = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 v        = _mm256_loadu_ps(x + i);
        __m128i h       = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        __m256i is_nan  = _mm256_castps_si256(_mm256_cmp_ps(v, v, _CMP_UNORD_Q));
        __m128i nan16   = _mm_packs_epi32(_mm256_castsi256_si128(is_nan), _mm256_extracti128_si256(is_nan, 1));
        __m128i patched = _mm_or_si128(_mm_and_si128(h, _mm_set1_epi16((short)0x8000)), quiet_nan);
        _mm_storeu_si128((__m128i *)(y + i), _mm_blendv_epi8(h, patched, nan16));
    }
    return i;
}

int64_t tarn_bf16_to_fp32_row_x86(const tarn_bf16_t *x, float *y, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256i w = _mm256_cvtepu16_epi32(_mm_loadu_si128((const __m128i *)(x + i)));
        _mm256_storeu_si256((__m256i *)(y + i), _mm256_slli_epi32(w, 16));
    }
    return i;
}

// Round to nearest even on the integer bits; NaNs keep sign and high payload with the quiet bit set.
int64_t tarn_fp32_to_bf16_row_x86(const float *x, tarn_bf16_t *y, int64_t n) {
    const __m256i abs_mask = _mm256_set1_epi32(0x7FFFFFFF);
    const __m256i inf_bits = _mm256_set1_epi32(0x7F800000);
    const __m256i one      = _mm256_set1_epi32(1);
    const __m256i round    = _mm256_set1_epi32(0x7FFF);
    const __m256i quiet    = _mm256_set1_epi32(0x40);
    int64_t i              = 0;
    for (; i + 8 <= n; i += 8) {
        __m256i w       = _mm256_loadu_si256((const __m256i *)(x + i));
        __m256i is_nan  = _mm256_cmpgt_epi32(_mm256_and_si256(w, abs_mask), inf_bits);
        __m256i lsb     = _mm256_and_si256(_mm256_srli_epi32(w, 16), one);
        __m256i rounded = _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(w, round), lsb), 16);
        __m256i nan     = _mm256_or_si256(_mm256_srli_epi32(w, 16), quiet);
        __m256i r       = _mm256_blendv_epi8(rounded, nan, is_nan);
        // Lanes hold values below 2^16, so an unsigned pack is exact; packus works per 128-bit half.
        __m128i packed = _mm_packus_epi32(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
        _mm_storeu_si128((__m128i *)(y + i), packed);
    }
    return i;
}

#else

int64_t tarn_fp16_to_fp32_row_x86(const tarn_fp16_t *x, float *y, int64_t n) {
    return 0;
}
int64_t tarn_fp32_to_fp16_row_x86(const float *x, tarn_fp16_t *y, int64_t n) {
    return 0;
}
int64_t tarn_bf16_to_fp32_row_x86(const tarn_bf16_t *x, float *y, int64_t n) {
    return 0;
}
int64_t tarn_fp32_to_bf16_row_x86(const float *x, tarn_bf16_t *y, int64_t n) {
    return 0;
}

#endif
