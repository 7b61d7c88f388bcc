// AVX-512 binary16 row kernels, sixteen elements per step, masked tail.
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

void tarn_cpu_fp16_to_f32__avx512(int64_t n, float *y, const uint16_t *x) {
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(y + i, _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i *)(x + i))));
    if (i < n) {
        __mmask16 m = tail_mask(n - i);
        _mm512_mask_storeu_ps(y + i, m, _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, x + i)));
    }
}

// The hardware keeps part of a NaN's payload; every NaN becomes the one
// canonical quiet NaN with the input's sign instead.
static inline __m256i narrow16(__m512 v) {
    __m256i h     = _mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __mmask16 nan = _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
    __m256i canon = _mm256_or_si256(_mm256_and_si256(h, _mm256_set1_epi16((short)0x8000)), _mm256_set1_epi16(0x7E00));
    return _mm256_mask_blend_epi16(nan, h, canon);
}

void tarn_cpu_fp16_from_f32__avx512(int64_t n, uint16_t *y, const float *x) {
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) _mm256_storeu_si256((__m256i *)(y + i), narrow16(_mm512_loadu_ps(x + i)));
    if (i < n) {
        __mmask16 m = tail_mask(n - i);
        _mm256_mask_storeu_epi16(y + i, m, narrow16(_mm512_maskz_loadu_ps(m, x + i)));
    }
}

void tarn_cpu_fp16_mad_f32__avx512(int64_t n, float *y, const uint16_t *x, float s) {
    const __m512 vs = _mm512_set1_ps(s);
    int64_t i       = 0;
    for (; i + 16 <= n; i += 16) {
        __m512 vx = _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i *)(x + i)));
        _mm512_storeu_ps(y + i, _mm512_fmadd_ps(vx, vs, _mm512_loadu_ps(y + i)));
    }
    if (i < n) {
        __mmask16 m = tail_mask(n - i);
        __m512 vx   = _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, x + i));
        _mm512_mask_storeu_ps(y + i, m, _mm512_fmadd_ps(vx, vs, _mm512_maskz_loadu_ps(m, y + i)));
    }
}

#endif
