// AVX2/FMA f32 row primitives: four 8-float registers per step, one register
// per step after that, scalar tail.
#include "kernels/kernels.h"

#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
#include <immintrin.h>
#include <math.h>

// Folds the upper 128 bits onto the lower, then the upper pair onto the lower pair, then lane 1
// onto lane 0. The result is lane 0. The adds run in this tree order, not left to right, so
// results can differ from the scalar reference in the last bits.
static inline float hsum(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s        = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s        = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// Same folding as hsum with max in place of add. The accumulators passed in never hold NaN,
// because every max keeps the accumulator when the loaded element is NaN.
static inline float hmax(__m256 v) {
    __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s        = _mm_max_ps(s, _mm_movehl_ps(s, s));
    s        = _mm_max_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// Each block of 8 is loaded before it is stored at the same offsets, so z equal to x or y gives
// the in-place result.
void tarn_cpu_vec_add_f32__avx2(int64_t n, float *z, const float *x, const float *y) {
    int64_t i = 0;
    // For example, n = 20 runs two vector steps over elements 0..15, and the scalar loop handles
    // 16..19.
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(z + i, _mm256_add_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    for (; i < n; i++) z[i] = x[i] + y[i];
}

void tarn_cpu_vec_mul_f32__avx2(int64_t n, float *z, const float *x, const float *y) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(z + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    for (; i < n; i++) z[i] = x[i] * y[i];
}

void tarn_cpu_vec_scale_f32__avx2(int64_t n, float *y, const float *x, float s) {
    const __m256 vs = _mm256_set1_ps(s);
    int64_t i       = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), vs));
    for (; i < n; i++) y[i] = x[i] * s;
}

// A fused multiply-add rounds once, the same as fmaf in the tail and in the scalar reference.
void tarn_cpu_vec_affine_f32__avx2(int64_t n, float *y, const float *x, float s, float b) {
    const __m256 vs = _mm256_set1_ps(s), vb = _mm256_set1_ps(b);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_fmadd_ps(_mm256_loadu_ps(x + i), vs, vb));
    for (; i < n; i++) y[i] = fmaf(x[i], s, b);
}

void tarn_cpu_vec_mad_f32__avx2(int64_t n, float *y, const float *x, float s) {
    const __m256 vs = _mm256_set1_ps(s);
    int64_t i       = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(_mm256_loadu_ps(x + i), vs, _mm256_loadu_ps(y + i)));
    }
    for (; i < n; i++) y[i] = fmaf(x[i], s, y[i]);
}

// Four independent accumulators hide the add latency.
float tarn_cpu_vec_sum_f32__avx2(int64_t n, const float *x) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        a0 = _mm256_add_ps(a0, _mm256_loadu_ps(x + i));
        a1 = _mm256_add_ps(a1, _mm256_loadu_ps(x + i + 8));
        a2 = _mm256_add_ps(a2, _mm256_loadu_ps(x + i + 16));
        a3 = _mm256_add_ps(a3, _mm256_loadu_ps(x + i + 24));
    }
    // After the 32-wide loop at most three blocks of 8 remain. For n = 45: elements 0..31 go to
    // a0..a3, 32..39 go to a0, and 40..44 are summed by the scalar loop.
    for (; i + 8 <= n; i += 8) a0 = _mm256_add_ps(a0, _mm256_loadu_ps(x + i));
    float s = hsum(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
    for (; i < n; i++) s += x[i];
    return s;
}

float tarn_cpu_vec_mean_sq_f32__avx2(int64_t n, const float *x) {
    // Returning early avoids 0/0, which would give NaN.
    if (n == 0) return 0.0f;
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        __m256 v0 = _mm256_loadu_ps(x + i), v1 = _mm256_loadu_ps(x + i + 8);
        __m256 v2 = _mm256_loadu_ps(x + i + 16), v3 = _mm256_loadu_ps(x + i + 24);
        a0 = _mm256_fmadd_ps(v0, v0, a0);
        a1 = _mm256_fmadd_ps(v1, v1, a1);
        a2 = _mm256_fmadd_ps(v2, v2, a2);
        a3 = _mm256_fmadd_ps(v3, v3, a3);
    }
    for (; i + 8 <= n; i += 8) {
        __m256 v = _mm256_loadu_ps(x + i);
        a0       = _mm256_fmadd_ps(v, v, a0);
    }
    float s = hsum(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
    for (; i < n; i++) s += x[i] * x[i];
    return s / (float)n;
}

// max_ps returns its second operand when either is NaN, so NaN elements are
// skipped as in the reference.
float tarn_cpu_vec_max_f32__avx2(int64_t n, const float *x) {
    // Starting at -inf means n = 0, or a row that is all NaN, returns -inf, as the reference does.
    __m256 m0 = _mm256_set1_ps(-INFINITY), m1 = m0, m2 = m0, m3 = m0;
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        // x is the first operand, so a NaN element leaves the accumulator unchanged.
        m0 = _mm256_max_ps(_mm256_loadu_ps(x + i), m0);
        m1 = _mm256_max_ps(_mm256_loadu_ps(x + i + 8), m1);
        m2 = _mm256_max_ps(_mm256_loadu_ps(x + i + 16), m2);
        m3 = _mm256_max_ps(_mm256_loadu_ps(x + i + 24), m3);
    }
    for (; i + 8 <= n; i += 8) m0 = _mm256_max_ps(_mm256_loadu_ps(x + i), m0);
    float m = hmax(_mm256_max_ps(_mm256_max_ps(m0, m1), _mm256_max_ps(m2, m3)));
    // A comparison with NaN is false, so the tail skips NaN elements as well.
    for (; i < n; i++) m = x[i] > m ? x[i] : m;
    return m;
}

#endif
