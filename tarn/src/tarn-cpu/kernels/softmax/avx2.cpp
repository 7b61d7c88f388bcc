// AVX2/FMA soft-max exponentials: the polynomial exponential eight lanes at a
// time, each group of four summed into the double accumulator, expf tail.
#include "kernels/kernels.h"

#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
#include <immintrin.h>
#include <math.h>

// Same steps as the scalar fast_exp, lane by lane.
static inline __m256 fast_exp8(__m256 v) {
    // As in the scalar fast_exp, adding the shifting constant leaves k, the nearest integer to v
    // log2(e), in the low mantissa bits of z. Subtracting the constant again recovers k as a
    // float.
    const __m256 magic = _mm256_set1_ps(0x1.8p23f);
    __m256 z           = _mm256_fmadd_ps(v, _mm256_set1_ps(0x1.715476p+0f), magic);
    __m256 k           = _mm256_sub_ps(z, magic);
    // b = v - k ln2 is taken in two fused steps, first the large part of the constant and then the
    // small remainder, so the reduced argument keeps low bits that a single product would lose.
    __m256 b           = _mm256_fnmadd_ps(k, _mm256_set1_ps(0x1.62e4p-1f), v);
    b                  = _mm256_fnmadd_ps(k, _mm256_set1_ps(0x1.7f7d1cp-20f), b);
    __m256 u           = _mm256_mul_ps(b, b);
    __m256 p    = _mm256_fmadd_ps(_mm256_fmadd_ps(_mm256_set1_ps(0x1.0e4020p-7f), b, _mm256_set1_ps(0x1.573e2ep-5f)), u,
                                  _mm256_fmadd_ps(_mm256_set1_ps(0x1.555e66p-3f), b, _mm256_set1_ps(0x1.fffdb6p-2f)));
    p           = _mm256_fmadd_ps(p, u, _mm256_mul_ps(_mm256_set1_ps(0x1.ffffecp-1f), b));
    // Shifting z's bits left by 23 moves the integer k into the exponent field, and adding the
    // bits of 1.0 makes s = 2^k. Example: v = 1 gives k = 1, b ≈ 0.307, p ≈ 0.359 and s = 2, so s
    // + s p ≈ 2.718.
    __m256i e   = _mm256_slli_epi32(_mm256_castps_si256(z), 23);
    __m256 s    = _mm256_castsi256_ps(_mm256_add_epi32(e, _mm256_castps_si256(_mm256_set1_ps(1.0f))));
    __m256 absk = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), k);
    __m256 big  = _mm256_cmp_ps(absk, _mm256_set1_ps(126.0f), _CMP_GT_OQ);
    // In the common case no lane has |k| above 126, so the split-exponent work and the blends are
    // skipped.
    if (!_mm256_movemask_ps(big)) return _mm256_fmadd_ps(s, p, s);

    // For the out-of-range lanes, 2^k is built as s2 times s1, two powers of two each inside the
    // normal range, with the split chosen by the sign of k. Beyond 192, s1 squared overflows to
    // inf or underflows to zero.
    __m256i d   = _mm256_and_si256(_mm256_castps_si256(_mm256_cmp_ps(k, _mm256_setzero_ps(), _CMP_LE_OQ)),
                                   _mm256_set1_epi32((int)0x82000000u));
    __m256 s1   = _mm256_castsi256_ps(_mm256_add_epi32(_mm256_set1_epi32(0x7f000000), d));
    __m256 s2   = _mm256_castsi256_ps(_mm256_sub_epi32(e, d));
    __m256 huge = _mm256_cmp_ps(absk, _mm256_set1_ps(192.0f), _CMP_GT_OQ);
    __m256 far  = _mm256_blendv_ps(_mm256_mul_ps(_mm256_fmadd_ps(s2, p, s2), s1), _mm256_mul_ps(s1, s1), huge);
    return _mm256_blendv_ps(_mm256_fmadd_ps(s, p, s), far, big);
}

double tarn_cpu_softmax_exp_sum_f32__avx2(int64_t n, float *y, const float *x, float max) {
    const __m256 vmax = _mm256_set1_ps(max);
    __m256d acc       = _mm256_setzero_pd();
    int64_t i         = 0;
    // The eight results are widened to double in two halves of four before they are added, so the
    // four accumulator lanes never sum in single precision.
    for (; i + 8 <= n; i += 8) {
        __m256 e = fast_exp8(_mm256_sub_ps(_mm256_loadu_ps(x + i), vmax));
        _mm256_storeu_ps(y + i, e);
        acc = _mm256_add_pd(acc, _mm256_cvtps_pd(_mm256_castps256_ps128(e)));
        acc = _mm256_add_pd(acc, _mm256_cvtps_pd(_mm256_extractf128_ps(e, 1)));
    }
    // At most one group of four is left. Only the low four lanes are loaded, and the undefined
    // upper lanes of the cast are neither stored nor summed. Example: n = 15 gives eight in the
    // loop, four here and three through expf.
    if (i + 4 <= n) {
        __m256 e = fast_exp8(_mm256_sub_ps(_mm256_castps128_ps256(_mm_loadu_ps(x + i)), vmax));
        _mm_storeu_ps(y + i, _mm256_castps256_ps128(e));
        acc = _mm256_add_pd(acc, _mm256_cvtps_pd(_mm256_castps256_ps128(e)));
        i += 4;
    }
    // Adds the two 128-bit halves of the four double lanes, then the two remaining doubles.
    __m128d h  = _mm_add_pd(_mm256_castpd256_pd128(acc), _mm256_extractf128_pd(acc, 1));
    double sum = _mm_cvtsd_f64(_mm_add_sd(h, _mm_unpackhi_pd(h, h)));
    for (; i < n; i++) {
        y[i] = expf(x[i] - max);
        sum += y[i];
    }
    return sum;
}

#endif
