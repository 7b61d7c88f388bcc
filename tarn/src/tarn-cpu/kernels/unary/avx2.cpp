// AVX2/F16C f32 activations, eight lanes per step, scalar tail.
#include "kernels/kernels.h"

#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
#include <immintrin.h>
#include <math.h>

#include "kernels/fp16/half.h"

// Looks up eight binary16 bit patterns. The gather reads the aligned 32-bit
// word holding each entry and shifts the wanted half down, so it never reads
// past the 65 536 entries.
static inline __m256 lookup8(__m256 v, const uint16_t *table) {
    __m256i idx  = _mm256_cvtepu16_epi32(_mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    __m256i word = _mm256_i32gather_epi32((const int *)table, _mm256_srli_epi32(idx, 1), 4);
    __m256i half = _mm256_srlv_epi32(word, _mm256_slli_epi32(_mm256_and_si256(idx, _mm256_set1_epi32(1)), 4));
    half         = _mm256_and_si256(half, _mm256_set1_epi32(0xFFFF));
    // Pack the eight 32-bit lanes to 16 bits; packus works per 128-bit half,
    // so the permute gathers both halves into the low 128 bits.
    __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(half, half), 0x08);
    return _mm256_cvtph_ps(_mm256_castsi256_si128(packed));
}

void tarn_cpu_unary_gelu_f32__avx2(int64_t n, float *y, const float *x, const uint16_t *table) {
    const __m256 lo = _mm256_set1_ps(-10.0f), hi = _mm256_set1_ps(10.0f);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 v = _mm256_loadu_ps(x + i);
        __m256 r = lookup8(v, table);
        r        = _mm256_blendv_ps(r, _mm256_setzero_ps(), _mm256_cmp_ps(v, lo, _CMP_LE_OQ));
        r        = _mm256_blendv_ps(r, v, _mm256_cmp_ps(v, hi, _CMP_GE_OQ));
        _mm256_storeu_ps(y + i, r);
    }
    for (; i < n; i++) {
        float v = x[i];
        y[i]    = v <= -10.0f ? 0.0f : v >= 10.0f ? v : tarn_cpu_half_to_f32(table[tarn_cpu_half_from_f32(v)]);
    }
}

// max_ps returns its second operand (+0) when x is NaN or either zero.
void tarn_cpu_unary_relu_f32__avx2(int64_t n, float *y, const float *x) {
    const __m256 zero = _mm256_setzero_ps();
    int64_t i         = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_max_ps(_mm256_loadu_ps(x + i), zero));
    for (; i < n; i++) y[i] = x[i] > 0.0f ? x[i] : 0.0f;
}

void tarn_cpu_unary_sqrt_f32__avx2(int64_t n, float *y, const float *x) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_sqrt_ps(_mm256_loadu_ps(x + i)));
    for (; i < n; i++) y[i] = sqrtf(x[i]);
}

#endif
