// F16C binary16 row kernels, eight elements per step, scalar tail.
#include "kernels/kernels.h"

#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
#include <immintrin.h>
#include <math.h>

#include "kernels/fp16/half.h"

// Eight elements per step; the n mod 8 rest goes through the exact scalar widening, e.g. n = 19
// takes two vector steps (0..15) and three scalar ones.
void tarn_cpu_fp16_to_f32__avx2(int64_t n, float *y, const uint16_t *x) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)(x + i))));
    for (; i < n; i++) y[i] = tarn_cpu_half_to_f32(x[i]);
}

// The hardware keeps part of a NaN's payload; every NaN becomes the one
// canonical quiet NaN with the input's sign instead.
static inline __m128i narrow8(__m256 v) {
    __m128i h     = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // A value compared unordered with itself is true only for NaN, giving all-ones lanes.
    __m256 nan    = _mm256_cmp_ps(v, v, _CMP_UNORD_Q);
    // Signed saturating pack keeps -1 as 0xFFFF and 0 as 0, in the same lane order as h.
    __m128i n16   = _mm_packs_epi32(_mm256_castsi256_si128(_mm256_castps_si256(nan)),
                                    _mm256_extractf128_si256(_mm256_castps_si256(nan), 1));
    __m128i sign  = _mm_and_si128(h, _mm_set1_epi16((short)0x8000));
    __m128i canon = _mm_or_si128(sign, _mm_set1_epi16(0x7E00));
    // Both bytes of a NaN lane are set, so the blend replaces the whole 16-bit lane.
    return _mm_blendv_epi8(h, canon, n16);
}

void tarn_cpu_fp16_from_f32__avx2(int64_t n, uint16_t *y, const float *x) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) _mm_storeu_si128((__m128i *)(y + i), narrow8(_mm256_loadu_ps(x + i)));
    for (; i < n; i++) y[i] = tarn_cpu_half_from_f32(x[i]);
}

void tarn_cpu_fp16_mad_f32__avx2(int64_t n, float *y, const uint16_t *x, float s) {
    const __m256 vs = _mm256_set1_ps(s);
    int64_t i       = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 vx = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)(x + i)));
        // Fused multiply-add rounds once, like the fmaf of the scalar tail.
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(vx, vs, _mm256_loadu_ps(y + i)));
    }
    for (; i < n; i++) y[i] = fmaf(tarn_cpu_half_to_f32(x[i]), s, y[i]);
}

#endif
