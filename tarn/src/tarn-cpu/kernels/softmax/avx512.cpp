// AVX-512 soft-max exponentials: the polynomial exponential sixteen lanes at
// a time, sums kept in double precision, expf for the last n mod 4.
#include "kernels/kernels.h"

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512DQ__) && defined(__AVX512VL__)
// GCC 12 reports the placeholders inside its own AVX-512 intrinsics as
// uninitialised; the warning is about the header, not this code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#include <math.h>

// Same steps as the scalar fast_exp, lane by lane.
static inline __m512 fast_exp16(__m512 v) {
    // Same reduction as the scalar fast_exp: the low mantissa bits of z hold k, the nearest
    // integer to v log2(e). k is recovered by subtracting the constant, and b = v - k ln2 is
    // subtracted in a large part and then a small part.
    const __m512 magic = _mm512_set1_ps(0x1.8p23f);
    __m512 z           = _mm512_fmadd_ps(v, _mm512_set1_ps(0x1.715476p+0f), magic);
    __m512 k           = _mm512_sub_ps(z, magic);
    __m512 b           = _mm512_fnmadd_ps(k, _mm512_set1_ps(0x1.62e4p-1f), v);
    b                  = _mm512_fnmadd_ps(k, _mm512_set1_ps(0x1.7f7d1cp-20f), b);
    __m512 u           = _mm512_mul_ps(b, b);
    __m512 p    = _mm512_fmadd_ps(_mm512_fmadd_ps(_mm512_set1_ps(0x1.0e4020p-7f), b, _mm512_set1_ps(0x1.573e2ep-5f)), u,
                                  _mm512_fmadd_ps(_mm512_set1_ps(0x1.555e66p-3f), b, _mm512_set1_ps(0x1.fffdb6p-2f)));
    p           = _mm512_fmadd_ps(p, u, _mm512_mul_ps(_mm512_set1_ps(0x1.ffffecp-1f), b));
    // The shift places k in the exponent field, and adding the bits of 1.0 gives s = 2^k. This
    // holds only while |k| <= 126, the condition tested through the big mask below.
    __m512i e   = _mm512_slli_epi32(_mm512_castps_si512(z), 23);
    __m512 s    = _mm512_castsi512_ps(_mm512_add_epi32(e, _mm512_castps_si512(_mm512_set1_ps(1.0f))));
    __m512 absk = _mm512_abs_ps(k);
    __mmask16 big = _mm512_cmp_ps_mask(absk, _mm512_set1_ps(126.0f), _CMP_GT_OQ);
    __m512 normal = _mm512_fmadd_ps(s, p, s);
    // When no lane is out of range, the normal result is returned without forming the split
    // powers.
    if (!big) return normal;

    // Lanes with k <= 0 move part of the exponent from s1 into s2 through d, so 2^k is the product
    // of two powers of two that are each representable. Above 192, s1 squared gives inf or zero.
    __mmask16 nonpos = _mm512_cmp_ps_mask(k, _mm512_setzero_ps(), _CMP_LE_OQ);
    __m512i d        = _mm512_maskz_mov_epi32(nonpos, _mm512_set1_epi32((int)0x82000000u));
    __m512 s1        = _mm512_castsi512_ps(_mm512_add_epi32(_mm512_set1_epi32(0x7f000000), d));
    __m512 s2        = _mm512_castsi512_ps(_mm512_sub_epi32(e, d));
    __mmask16 huge   = _mm512_cmp_ps_mask(absk, _mm512_set1_ps(192.0f), _CMP_GT_OQ);
    __m512 far       = _mm512_mask_blend_ps(huge, _mm512_mul_ps(_mm512_fmadd_ps(s2, p, s2), s1), _mm512_mul_ps(s1, s1));
    // Only the lanes set in big take the split result; every other lane keeps normal.
    return _mm512_mask_blend_ps(big, normal, far);
}

double tarn_cpu_softmax_exp_sum_f32__avx512(int64_t n, float *y, const float *x, float max) {
    const __m512 vmax = _mm512_set1_ps(max);
    __m512d acc       = _mm512_setzero_pd();
    int64_t i         = 0;
    // Both eight-float halves of each step are widened to double before they are added.
    for (; i + 16 <= n; i += 16) {
        __m512 e = fast_exp16(_mm512_sub_ps(_mm512_loadu_ps(x + i), vmax));
        _mm512_storeu_ps(y + i, e);
        acc = _mm512_add_pd(acc, _mm512_cvtps_pd(_mm512_castps512_ps256(e)));
        acc = _mm512_add_pd(acc, _mm512_cvtps_pd(_mm512_extractf32x8_ps(e, 1)));
    }
    // Whole groups of four left over go through one masked step.
    int64_t groups = (n - i) / 4 * 4;
    // groups is the number of elements left in whole fours, at most 12. Example: n = 45 leaves 13
    // after the loop, so groups = 12, the mask is 0x0FFF, and one element goes to expf.
    if (groups > 0) {
        __mmask16 m = (__mmask16)((1u << groups) - 1u);
        __m512 e    = fast_exp16(_mm512_sub_ps(_mm512_maskz_loadu_ps(m, x + i), vmax));
        // Masked-off lanes were loaded as zero, and their exponential of -max is generally not
        // zero. They are cleared before the unmasked conversion and sum so that they add nothing.
        e           = _mm512_maskz_mov_ps(m, e);
        _mm512_mask_storeu_ps(y + i, m, e);
        acc = _mm512_add_pd(acc, _mm512_cvtps_pd(_mm512_castps512_ps256(e)));
        acc = _mm512_add_pd(acc, _mm512_cvtps_pd(_mm512_extractf32x8_ps(e, 1)));
        i += groups;
    }
    // Sums the eight double lanes. The scalar loop then handles at most three elements.
    double sum = _mm512_reduce_add_pd(acc);
    for (; i < n; i++) {
        y[i] = expf(x[i] - max);
        sum += y[i];
    }
    return sum;
}

#endif
