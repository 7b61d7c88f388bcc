// Partner-type quantizers, AVX-512 (sixteen floats per step); bytes equal
// the scalar forms.
#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512DQ__) && defined(__AVX512VL__)

#include <immintrin.h>
#include <math.h>
#include <string.h>

// The compiler's 512-bit intrinsics start from "undefined" registers, which
// its uninitialised-use analysis flags in every caller.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "block-layout.h"
#include "kernels/quantize/quantize.h"

static inline __m512 abs_ps(__m512 v) {
    return _mm512_abs_ps(v);
}

// Quantizes 32 floats with scale 1/d, ties to even; returns their sum.
static inline int quantize_block_q8(const float *x, float *d_out, int8_t *qs) {
    const __m512 v0  = _mm512_loadu_ps(x);
    const __m512 v1  = _mm512_loadu_ps(x + 16);
    const float d    = _mm512_reduce_max_ps(_mm512_max_ps(abs_ps(v0), abs_ps(v1))) / 127;
    const float id   = tarn_block_inverse_scale(d);
    const __m512 mul = _mm512_set1_ps(id);
    const __m512i q0 = _mm512_cvtps_epi32(_mm512_mul_ps(v0, mul));
    const __m512i q1 = _mm512_cvtps_epi32(_mm512_mul_ps(v1, mul));
    _mm_storeu_si128((__m128i *)qs, _mm512_cvtepi32_epi8(q0));
    _mm_storeu_si128((__m128i *)(qs + 16), _mm512_cvtepi32_epi8(q1));
    *d_out = d;
    return _mm512_reduce_add_epi32(_mm512_add_epi32(q0, q1));
}

void tarn_cpu_quantize_row_q8_0__avx512(int64_t n, void *vy, const float *x) {
    block_q8_0 *y = (block_q8_0 *)vy;
    for (int64_t i = 0; i < n / QK8_0; ++i) {
        float d;
        quantize_block_q8(x + i * QK8_0, &d, y[i].qs);
        y[i].d = tarn_fp32_to_fp16(d);
    }
}

void tarn_cpu_quantize_row_q8_1__avx512(int64_t n, void *vy, const float *x) {
    block_q8_1 *y = (block_q8_1 *)vy;
    for (int64_t i = 0; i < n / QK8_1; ++i) {
        float d;
        const int sum = quantize_block_q8(x + i * QK8_1, &d, y[i].qs);
        y[i].d        = tarn_fp32_to_fp16(d);
        y[i].s        = tarn_fp32_to_fp16(sum * d);
    }
}

// Q8_K: as the AVX2 form; one vector is one group of 16 for bsums.
void tarn_cpu_quantize_row_q8_K__avx512(int64_t n, void *vy, const float *x) {
    block_q8_K *y = (block_q8_K *)vy;
    for (int64_t i = 0; i < n / QK_K; ++i) {
        const float *xb = x + i * QK_K;
        __m512 vmax     = _mm512_setzero_ps();
        for (int j = 0; j < QK_K; j += 16) vmax = _mm512_max_ps(vmax, abs_ps(_mm512_loadu_ps(xb + j)));
        const float amax = _mm512_reduce_max_ps(vmax);
        if (!amax) {
            memset(&y[i], 0, sizeof(y[i]));
            continue;
        }
        const __m512 target = _mm512_set1_ps(amax);
        int first           = 0;
        for (int j = 0; j < QK_K; j += 16) {
            const __mmask16 mask = _mm512_cmp_ps_mask(abs_ps(_mm512_loadu_ps(xb + j)), target, _CMP_EQ_OQ);
            if (mask) {
                first = j + __builtin_ctz(mask);
                break;
            }
        }
        const float iscale = -127.f / xb[first];
        if (!isfinite(iscale)) {
            memset(&y[i], 0, sizeof(y[i]));
            continue;
        }
        const __m512 mul  = _mm512_set1_ps(iscale);
        const __m512i top = _mm512_set1_epi32(127);
        for (int g = 0; g < QK_K / 16; ++g) {
            const __m512 v  = _mm512_mul_ps(_mm512_loadu_ps(xb + 16 * g), mul);
            const __m512i q = _mm512_min_epi32(_mm512_cvtps_epi32(v), top);
            _mm_storeu_si128((__m128i *)(y[i].qs + 16 * g), _mm512_cvtepi32_epi8(q));
            y[i].bsums[g] = (int16_t)_mm512_reduce_add_epi32(q);
        }
        y[i].d = 1 / iscale;
    }
}

#endif
