// AVX2/FMA/F16C attention kernels: eight lanes, scalar tails; score tiles in
// register blocks of 4 query rows x 16 keys.
#include "kernels/attn/by-row.h"
#include "kernels/kernels.h"

#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
#include <immintrin.h>
#include <math.h>

#include "kernels/fp16/half.h"

// Reads exactly 8 binary16 values (16 bytes, unaligned) and widens them to f32 with F16C.
static inline __m256 load_half(const uint16_t *x) {
    return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)x));
}

// Folds the upper 128 bits onto the lower, then the upper pair onto the lower pair, then odd onto
// even; the sum ends in lane 0. The order differs from a left-to-right scalar sum, so the results
// can differ in the last bits.
static inline float hsum(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s        = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s        = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// Two accumulators alternate over 16-value steps so consecutive multiply-adds do not wait on each
// other. They are reduced once, then the n mod 16 leftovers are added by scalar fmaf. Example: n =
// 21 runs one vector step over 0..15 and the scalar loop over 16..20; n = 0 returns 0.
float tarn_cpu_attn_dot_f16__avx2(int64_t n, const uint16_t *x, const uint16_t *y) {
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        a0 = _mm256_fmadd_ps(load_half(x + i), load_half(y + i), a0);
        a1 = _mm256_fmadd_ps(load_half(x + i + 8), load_half(y + i + 8), a1);
    }
    float s = hsum(_mm256_add_ps(a0, a1));
    for (; i < n; i++) s = fmaf(tarn_cpu_half_to_f32(x[i]), tarn_cpu_half_to_f32(y[i]), s);
    return s;
}

// The same scheme as the binary16 dot product, on f32 input.
float tarn_cpu_attn_dot_f32__avx2(int64_t n, const float *x, const float *y) {
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i), a0);
        a1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 8), _mm256_loadu_ps(y + i + 8), a1);
    }
    float s = hsum(_mm256_add_ps(a0, a1));
    for (; i < n; i++) s = fmaf(x[i], y[i], s);
    return s;
}

// Register block: 4 rows x 16 columns, eight accumulators.
void tarn_cpu_attn_scores__avx2(int n_a, int64_t dk, float *s, const float *a, const float *bt) {
    // bt is key-major: bt[d * T + c] is dimension d of key c, and s gets row r's score for key c
    // at s[r * T + c]. Rows go four at a time and all T columns are computed, so a and s must have
    // room up to the next multiple of 4 rows, and T must be a multiple of 16.
    const int T = TARN_CPU_ATTN_TILE;
    for (int r = 0; r < n_a; r += 4) {
        const float *a0 = a + r * dk, *a1 = a0 + dk, *a2 = a1 + dk, *a3 = a2 + dk;
        for (int c = 0; c < T; c += 16) {
            __m256 s0a = _mm256_setzero_ps(), s0b = s0a, s1a = s0a, s1b = s0a;
            __m256 s2a = s0a, s2b = s0a, s3a = s0a, s3b = s0a;
            // Per dimension, two key loads are shared by four row broadcasts, giving eight
            // multiply-adds.
            for (int64_t d = 0; d < dk; d++) {
                const __m256 ka = _mm256_loadu_ps(bt + d * T + c);
                const __m256 kb = _mm256_loadu_ps(bt + d * T + c + 8);
                __m256 b        = _mm256_set1_ps(a0[d]);
                s0a             = _mm256_fmadd_ps(b, ka, s0a);
                s0b             = _mm256_fmadd_ps(b, kb, s0b);
                b               = _mm256_set1_ps(a1[d]);
                s1a             = _mm256_fmadd_ps(b, ka, s1a);
                s1b             = _mm256_fmadd_ps(b, kb, s1b);
                b               = _mm256_set1_ps(a2[d]);
                s2a             = _mm256_fmadd_ps(b, ka, s2a);
                s2b             = _mm256_fmadd_ps(b, kb, s2b);
                b               = _mm256_set1_ps(a3[d]);
                s3a             = _mm256_fmadd_ps(b, ka, s3a);
                s3b             = _mm256_fmadd_ps(b, kb, s3b);
            }
            float *o = s + r * T + c;
            _mm256_storeu_ps(o, s0a);
            _mm256_storeu_ps(o + 8, s0b);
            _mm256_storeu_ps(o + T, s1a);
            _mm256_storeu_ps(o + T + 8, s1b);
            _mm256_storeu_ps(o + 2 * T, s2a);
            _mm256_storeu_ps(o + 2 * T + 8, s2b);
            _mm256_storeu_ps(o + 3 * T, s3a);
            _mm256_storeu_ps(o + 3 * T + 8, s3b);
        }
    }
}

// exp(x) = 2^k exp(r), k = round(x log2 e), r = x - k ln 2 in two steps;
// exp(r) by its degree-6 Taylor polynomial, 2^k built in the exponent bits.
// Arguments below -87 give 0 (that covers -inf); above 88 are clamped.
static inline __m256 exp8(__m256 x) {
    // The mask is taken before the clamp, and the ordered compare is false for NaN, so NaN inputs
    // also give 0.
    const __m256 keep = _mm256_cmp_ps(x, _mm256_set1_ps(-87.0f), _CMP_GE_OQ);
    x                 = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-87.0f)), _mm256_set1_ps(88.0f));
    const __m256 k    = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // 0.693145751953125 has few significant bits, so k times it is exact for the clamped k; the
    // second constant restores the rest of ln 2.
    __m256 r          = _mm256_fmadd_ps(k, _mm256_set1_ps(-0.693145751953125f), x);
    r                 = _mm256_fmadd_ps(k, _mm256_set1_ps(-1.428606765330187e-06f), r);
    // Horner form of 1 + r + r^2/2 + ... + r^6/720.
    __m256 p          = _mm256_set1_ps(1.0f / 720);
    p                 = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 120));
    p                 = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 24));
    p                 = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 6));
    p                 = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.5f));
    p                 = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f));
    p                 = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f));
    // k + 127 lies in [1, 254] after the clamp, a valid exponent field.
    const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(k), _mm256_set1_epi32(127)), 23);
    // ANDing with the mask zeroes the lanes whose input was below -87 or NaN.
    return _mm256_and_ps(keep, _mm256_mul_ps(p, _mm256_castsi256_ps(e)));
}

// s holds n_keys rows of T lanes. Lane b of each row is shifted by shift[b], exponentiated in
// place and added to sums[b]. sums is loaded, not cleared, so it accumulates across calls; T must
// be a multiple of 8.
void tarn_cpu_attn_exp_tile__avx2(int n_keys, float *s, const float *shift, float *sums) {
    const int T = TARN_CPU_ATTN_TILE;
    for (int b = 0; b < T; b += 8) {
        const __m256 sh = _mm256_loadu_ps(shift + b);
        __m256 sum      = _mm256_loadu_ps(sums + b);
        for (int c = 0; c < n_keys; c++) {
            const __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(s + c * T + b), sh));
            _mm256_storeu_ps(s + c * T + b, e);
            sum = _mm256_add_ps(sum, e);
        }
        _mm256_storeu_ps(sums + b, sum);
    }
}

// Register block: 2 rows x 32 outputs, eight accumulators; the last
// outputs of a row (fewer than 32) and an odd last row run lane by lane.
void tarn_cpu_attn_values__avx2(int n_rows, int n_keys, int64_t dv, float *acc, const float *wt, const float *v) {
    // Adds into acc (n_rows rows of dv) the weighted sum of the value rows. wt[c * T + r] is the
    // weight of key c for row r, and v holds n_keys rows of dv.
    const int T = TARN_CPU_ATTN_TILE;
    int64_t j   = 0;
    for (; j + 32 <= dv; j += 32) {
        for (int r = 0; r < n_rows; r += 2) {
            // For an odd last row, p1 aliases p0 and w1 is zero. The second accumulator set then
            // does harmless work and is never stored.
            const bool two = r + 1 < n_rows;
            float *p0 = acc + r * dv + j, *p1 = two ? p0 + dv : p0;
            __m256 x00 = _mm256_loadu_ps(p0), x01 = _mm256_loadu_ps(p0 + 8);
            __m256 x02 = _mm256_loadu_ps(p0 + 16), x03 = _mm256_loadu_ps(p0 + 24);
            __m256 x10 = _mm256_loadu_ps(p1), x11 = _mm256_loadu_ps(p1 + 8);
            __m256 x12 = _mm256_loadu_ps(p1 + 16), x13 = _mm256_loadu_ps(p1 + 24);
            for (int c = 0; c < n_keys; c++) {
                const float *vc = v + c * dv + j;
                const __m256 v0 = _mm256_loadu_ps(vc), v1 = _mm256_loadu_ps(vc + 8);
                const __m256 v2 = _mm256_loadu_ps(vc + 16), v3 = _mm256_loadu_ps(vc + 24);
                const __m256 w0 = _mm256_set1_ps(wt[c * T + r]);
                const __m256 w1 = _mm256_set1_ps(two ? wt[c * T + r + 1] : 0.0f);
                x00             = _mm256_fmadd_ps(w0, v0, x00);
                x01             = _mm256_fmadd_ps(w0, v1, x01);
                x02             = _mm256_fmadd_ps(w0, v2, x02);
                x03             = _mm256_fmadd_ps(w0, v3, x03);
                x10             = _mm256_fmadd_ps(w1, v0, x10);
                x11             = _mm256_fmadd_ps(w1, v1, x11);
                x12             = _mm256_fmadd_ps(w1, v2, x12);
                x13             = _mm256_fmadd_ps(w1, v3, x13);
            }
            _mm256_storeu_ps(p0, x00);
            _mm256_storeu_ps(p0 + 8, x01);
            _mm256_storeu_ps(p0 + 16, x02);
            _mm256_storeu_ps(p0 + 24, x03);
            if (!two) continue;
            _mm256_storeu_ps(p1, x10);
            _mm256_storeu_ps(p1 + 8, x11);
            _mm256_storeu_ps(p1 + 16, x12);
            _mm256_storeu_ps(p1 + 24, x13);
        }
    }
    // The dv mod 32 tail runs scalar for every row. Example: dv = 80 covers 0..63 in blocks and
    // 64..79 here.
    for (int r = 0; r < n_rows; r++) {
        for (int64_t jj = j; jj < dv; jj++) {
            float x = acc[r * dv + jj];
            for (int c = 0; c < n_keys; c++) x = fmaf(wt[c * T + r], v[c * dv + jj], x);
            acc[r * dv + jj] = x;
        }
    }
}

// The row dot product per key.
void tarn_cpu_attn_keys_f16__avx2(int n_keys, int64_t dk, float *s, const uint16_t *k, size_t k_stride,
                                  const uint16_t *q) {
    // k_stride counts binary16 elements between consecutive key rows.
    for (int j = 0; j < n_keys; j++) s[j] = tarn_cpu_attn_dot_f16__avx2(dk, k + j * k_stride, q);
}

// 32 accumulator elements stay in registers across the keys; elements past
// the last 8 take scalar fused multiply-adds.
void tarn_cpu_attn_values_f16__avx2(int n_keys, int64_t dv, float *acc, const uint16_t *v, size_t v_stride,
                                    const float *w) {
    int64_t d0 = 0;
    while (d0 + 8 <= dv) {
        // nv is at most 4 and shrinks near the end of the row. Example: dv = 100 makes passes at
        // 0, 32 and 64 with nv = 4 each, then leaves 96..99 to the scalar loop.
        const int nv = (int)((dv - d0) / 8 < 4 ? (dv - d0) / 8 : 4);
        __m256 a[4];
        for (int b = 0; b < nv; b++) a[b] = _mm256_loadu_ps(acc + d0 + 8 * b);
        for (int j = 0; j < n_keys; j++) {
            // Zero weights are skipped, which saves the loads and means a zero weight never turns
            // an infinite or NaN value into NaN.
            if (w[j] == 0.0f) continue;
            const __m256 wv    = _mm256_set1_ps(w[j]);
            const uint16_t *vr = v + j * v_stride + d0;
            for (int b = 0; b < nv; b++) {
                a[b] = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)(vr + 8 * b))), wv, a[b]);
            }
        }
        for (int b = 0; b < nv; b++) _mm256_storeu_ps(acc + d0 + 8 * b, a[b]);
        d0 += 8 * nv;
    }
    for (; d0 < dv; d0++) {
        for (int j = 0; j < n_keys; j++) {
            // _cvtsh_ss widens a single binary16 value; the skip of zero weights matches the
            // vector loop.
            if (w[j] != 0.0f) acc[d0] = fmaf(_cvtsh_ss(v[j * v_stride + d0]), w[j], acc[d0]);
        }
    }
}

// Row by row.
void tarn_cpu_attn_keys_f16_rows__avx2(int n_rows, int n_keys, int64_t dk, float *s, size_t s_stride, const uint16_t *k,
                                       size_t k_stride, const uint16_t *q, size_t q_stride) {
    tarn_cpu_attn_keys_by_row<tarn_cpu_attn_keys_f16__avx2>(n_rows, n_keys, dk, s, s_stride, k, k_stride, q, q_stride);
}

void tarn_cpu_attn_values_f16_rows__avx2(int n_rows, int n_keys, int64_t dv, float *acc, size_t acc_stride,
                                         const uint16_t *v, size_t v_stride, const float *w, size_t w_stride) {
    tarn_cpu_attn_values_by_row<tarn_cpu_attn_values_f16__avx2>(n_rows, n_keys, dv, acc, acc_stride, v, v_stride, w,
                                                                w_stride);
}

#endif
