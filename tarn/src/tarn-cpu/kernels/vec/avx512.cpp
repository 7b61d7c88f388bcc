// AVX-512 f32 row primitives: four 16-float registers per step, one register
// per step after that, and a masked step for the tail.
#include "kernels/kernels.h"

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512DQ__) && defined(__AVX512VL__)
// GCC 12 reports the placeholders inside its own AVX-512 intrinsics as
// uninitialised; the warning is about the header, not this code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#include <math.h>

// Only called with left in 1..15, when fewer than 16 floats remain. Bit j is set for lanes below
// left, so left = 5 gives 0x1F.
static inline __mmask16 tail_mask(int64_t left) {
    return (__mmask16)((1u << left) - 1u);
}

void tarn_cpu_vec_add_f32__avx512(int64_t n, float *z, const float *x, const float *y) {
    int64_t i = 0;
    // For example, n = 20 runs one full step over 0..15, then the masked step over 16..19 with
    // mask 0xF.
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(z + i, _mm512_add_ps(_mm512_loadu_ps(x + i), _mm512_loadu_ps(y + i)));
    if (i < n) {
        __mmask16 m = tail_mask(n - i);
        // A masked load zero-fills the inactive lanes and does not touch memory past n. A masked
        // store writes only the first n - i floats.
        _mm512_mask_storeu_ps(z + i, m,
                              _mm512_add_ps(_mm512_maskz_loadu_ps(m, x + i), _mm512_maskz_loadu_ps(m, y + i)));
    }
}

void tarn_cpu_vec_mul_f32__avx512(int64_t n, float *z, const float *x, const float *y) {
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(z + i, _mm512_mul_ps(_mm512_loadu_ps(x + i), _mm512_loadu_ps(y + i)));
    if (i < n) {
        __mmask16 m = tail_mask(n - i);
        _mm512_mask_storeu_ps(z + i, m,
                              _mm512_mul_ps(_mm512_maskz_loadu_ps(m, x + i), _mm512_maskz_loadu_ps(m, y + i)));
    }
}

void tarn_cpu_vec_scale_f32__avx512(int64_t n, float *y, const float *x, float s) {
    const __m512 vs = _mm512_set1_ps(s);
    int64_t i       = 0;
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(y + i, _mm512_mul_ps(_mm512_loadu_ps(x + i), vs));
    if (i < n) {
        __mmask16 m = tail_mask(n - i);
        _mm512_mask_storeu_ps(y + i, m, _mm512_mul_ps(_mm512_maskz_loadu_ps(m, x + i), vs));
    }
}

void tarn_cpu_vec_affine_f32__avx512(int64_t n, float *y, const float *x, float s, float b) {
    const __m512 vs = _mm512_set1_ps(s), vb = _mm512_set1_ps(b);
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(y + i, _mm512_fmadd_ps(_mm512_loadu_ps(x + i), vs, vb));
    if (i < n) {
        __mmask16 m = tail_mask(n - i);
        // Inactive lanes compute b, but the masked store drops them.
        _mm512_mask_storeu_ps(y + i, m, _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, x + i), vs, vb));
    }
}

void tarn_cpu_vec_mad_f32__avx512(int64_t n, float *y, const float *x, float s) {
    const __m512 vs = _mm512_set1_ps(s);
    int64_t i       = 0;
    for (; i + 16 <= n; i += 16) {
        _mm512_storeu_ps(y + i, _mm512_fmadd_ps(_mm512_loadu_ps(x + i), vs, _mm512_loadu_ps(y + i)));
    }
    if (i < n) {
        __mmask16 m = tail_mask(n - i);
        // y is loaded and stored under the same mask, so floats past the end of the row are left
        // as they were.
        __m512 r    = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, x + i), vs, _mm512_maskz_loadu_ps(m, y + i));
        _mm512_mask_storeu_ps(y + i, m, r);
    }
}

// Four independent accumulators hide the add latency; masked-off lanes load
// as zero and add nothing.
float tarn_cpu_vec_sum_f32__avx512(int64_t n, const float *x) {
    __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    int64_t i = 0;
    for (; i + 64 <= n; i += 64) {
        a0 = _mm512_add_ps(a0, _mm512_loadu_ps(x + i));
        a1 = _mm512_add_ps(a1, _mm512_loadu_ps(x + i + 16));
        a2 = _mm512_add_ps(a2, _mm512_loadu_ps(x + i + 32));
        a3 = _mm512_add_ps(a3, _mm512_loadu_ps(x + i + 48));
    }
    // At most three 16-float blocks remain after the 64-wide loop, and all of them go to a0.
    for (; i + 16 <= n; i += 16) a0 = _mm512_add_ps(a0, _mm512_loadu_ps(x + i));
    // For n = 70: elements 0..63 go to the four accumulators, and 64..69 are added into a1 under
    // the mask 0x3F. Unlike the AVX2 variant, no scalar loop follows.
    if (i < n) a1 = _mm512_add_ps(a1, _mm512_maskz_loadu_ps(tail_mask(n - i), x + i));
    // The reduction adds in tree order, so the result can differ in the last bits from the scalar
    // left-to-right sum.
    return _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)));
}

float tarn_cpu_vec_mean_sq_f32__avx512(int64_t n, const float *x) {
    // Returning early avoids 0/0, which would give NaN.
    if (n == 0) return 0.0f;
    __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    int64_t i = 0;
    for (; i + 64 <= n; i += 64) {
        __m512 v0 = _mm512_loadu_ps(x + i), v1 = _mm512_loadu_ps(x + i + 16);
        __m512 v2 = _mm512_loadu_ps(x + i + 32), v3 = _mm512_loadu_ps(x + i + 48);
        a0 = _mm512_fmadd_ps(v0, v0, a0);
        a1 = _mm512_fmadd_ps(v1, v1, a1);
        a2 = _mm512_fmadd_ps(v2, v2, a2);
        a3 = _mm512_fmadd_ps(v3, v3, a3);
    }
    for (; i + 16 <= n; i += 16) {
        __m512 v = _mm512_loadu_ps(x + i);
        a0       = _mm512_fmadd_ps(v, v, a0);
    }
    if (i < n) {
        __m512 v = _mm512_maskz_loadu_ps(tail_mask(n - i), x + i);
        // Lanes past n load as zero, so their squares add nothing.
        a1       = _mm512_fmadd_ps(v, v, a1);
    }
    return _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3))) / (float)n;
}

// max_ps returns its second operand when either is NaN, so NaN elements are
// skipped as in the reference; masked-off lanes keep -inf.
float tarn_cpu_vec_max_f32__avx512(int64_t n, const float *x) {
    const __m512 lowest = _mm512_set1_ps(-INFINITY);
    __m512 m0 = lowest, m1 = lowest, m2 = lowest, m3 = lowest;
    int64_t i = 0;
    for (; i + 64 <= n; i += 64) {
        m0 = _mm512_max_ps(_mm512_loadu_ps(x + i), m0);
        m1 = _mm512_max_ps(_mm512_loadu_ps(x + i + 16), m1);
        m2 = _mm512_max_ps(_mm512_loadu_ps(x + i + 32), m2);
        m3 = _mm512_max_ps(_mm512_loadu_ps(x + i + 48), m3);
    }
    for (; i + 16 <= n; i += 16) m0 = _mm512_max_ps(_mm512_loadu_ps(x + i), m0);
    // Inactive lanes take -inf from lowest instead of zero. A zero-filled load would report 0 as
    // the maximum of a row whose elements are all negative.
    if (i < n) m1 = _mm512_max_ps(_mm512_mask_loadu_ps(lowest, tail_mask(n - i), x + i), m1);
    // With n = 0 every accumulator stays -inf, which matches the reference.
    return _mm512_reduce_max_ps(_mm512_max_ps(_mm512_max_ps(m0, m1), _mm512_max_ps(m2, m3)));
}

#endif
