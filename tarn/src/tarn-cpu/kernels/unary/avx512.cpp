// AVX-512 f32 activations, sixteen lanes per step, masked tail.
#include "kernels/kernels.h"

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512DQ__) && defined(__AVX512VL__)
// GCC 12 reports the placeholders inside its own AVX-512 intrinsics as
// uninitialised; the warning is about the header, not this code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

static inline __mmask16 tail_mask(int64_t left) {
    return (__mmask16)((1u << left) - 1u);
}

// Looks up sixteen binary16 bit patterns. The gather reads the aligned 32-bit
// word holding each entry and shifts the wanted half down, so it never reads
// past the 65 536 entries.
static inline __m512 lookup16(__m512 v, const uint16_t *table) {
    __m512i idx  = _mm512_cvtepu16_epi32(_mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    __m512i word = _mm512_i32gather_epi32(_mm512_srli_epi32(idx, 1), (const int *)table, 4);
    __m512i half = _mm512_srlv_epi32(word, _mm512_slli_epi32(_mm512_and_si512(idx, _mm512_set1_epi32(1)), 4));
    return _mm512_cvtph_ps(_mm512_cvtepi32_epi16(half));
}

static inline __m512 gelu16(__m512 v, const uint16_t *table) {
    __m512 r = lookup16(v, table);
    r        = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(v, _mm512_set1_ps(-10.0f), _CMP_LE_OQ), r, _mm512_setzero_ps());
    return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(v, _mm512_set1_ps(10.0f), _CMP_GE_OQ), r, v);
}

void tarn_cpu_unary_gelu_f32__avx512(int64_t n, float *y, const float *x, const uint16_t *table) {
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(y + i, gelu16(_mm512_loadu_ps(x + i), table));
    if (i < n) {
        __mmask16 m = tail_mask(n - i);
        _mm512_mask_storeu_ps(y + i, m, gelu16(_mm512_maskz_loadu_ps(m, x + i), table));
    }
}

// max_ps returns its second operand (+0) when x is NaN or either zero.
void tarn_cpu_unary_relu_f32__avx512(int64_t n, float *y, const float *x) {
    const __m512 zero = _mm512_setzero_ps();
    int64_t i         = 0;
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(y + i, _mm512_max_ps(_mm512_loadu_ps(x + i), zero));
    if (i < n) {
        __mmask16 m = tail_mask(n - i);
        _mm512_mask_storeu_ps(y + i, m, _mm512_max_ps(_mm512_maskz_loadu_ps(m, x + i), zero));
    }
}

void tarn_cpu_unary_sqrt_f32__avx512(int64_t n, float *y, const float *x) {
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(y + i, _mm512_sqrt_ps(_mm512_loadu_ps(x + i)));
    if (i < n) {
        __mmask16 m = tail_mask(n - i);
        _mm512_mask_storeu_ps(y + i, m, _mm512_sqrt_ps(_mm512_maskz_loadu_ps(m, x + i)));
    }
}

#endif
