// Partner-type quantizers, AVX2 (eight floats per step); bytes equal the
// scalar forms.
#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)

#include <immintrin.h>
#include <math.h>
#include <string.h>

#include "block-layout.h"
#include "kernels/quantize/quantize.h"

static inline __m256 abs_ps(__m256 v) {
    return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v);
}

static inline float hmax_ps(__m256 v) {
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m        = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m        = _mm_max_ss(m, _mm_movehdup_ps(m));
    return _mm_cvtss_f32(m);
}

static inline int hsum_epi32(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s         = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s         = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(s);
}

// Narrows four vectors of eight int32 (all within int8) to 32 bytes in order:
// the packs work per 128-bit lane, so a final permute restores the order.
static inline __m256i pack_epi32_to_epi8(__m256i i0, __m256i i1, __m256i i2, __m256i i3) {
    const __m256i w0 = _mm256_packs_epi32(i0, i1);
    const __m256i w1 = _mm256_packs_epi32(i2, i3);
    const __m256i b  = _mm256_packs_epi16(w0, w1);
    return _mm256_permutevar8x32_epi32(b, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Quantizes 32 floats with scale 1/d (id), ties to even; returns their sum.
static inline int quantize_block_q8(const float *x, float *d_out, int8_t *qs) {
    __m256 v[4];
    __m256 amax = _mm256_setzero_ps();
    for (int j = 0; j < 4; ++j) {
        v[j] = _mm256_loadu_ps(x + 8 * j);
        amax = _mm256_max_ps(amax, abs_ps(v[j]));
    }
    const float d    = hmax_ps(amax) / 127;
    const float id   = tarn_block_inverse_scale(d);
    const __m256 mul = _mm256_set1_ps(id);
    __m256i q[4];
    for (int j = 0; j < 4; ++j) q[j] = _mm256_cvtps_epi32(_mm256_mul_ps(v[j], mul));
    _mm256_storeu_si256((__m256i *)qs, pack_epi32_to_epi8(q[0], q[1], q[2], q[3]));
    *d_out = d;
    return hsum_epi32(_mm256_add_epi32(_mm256_add_epi32(q[0], q[1]), _mm256_add_epi32(q[2], q[3])));
}

void tarn_cpu_quantize_row_q8_0__avx2(int64_t n, void *vy, const float *x) {
    block_q8_0 *y = (block_q8_0 *)vy;
    for (int64_t i = 0; i < n / QK8_0; ++i) {
        float d;
        quantize_block_q8(x + i * QK8_0, &d, y[i].qs);
        y[i].d = tarn_fp32_to_fp16(d);
    }
}

void tarn_cpu_quantize_row_q8_1__avx2(int64_t n, void *vy, const float *x) {
    block_q8_1 *y = (block_q8_1 *)vy;
    for (int64_t i = 0; i < n / QK8_1; ++i) {
        float d;
        const int sum = quantize_block_q8(x + i * QK8_1, &d, y[i].qs);
        y[i].d        = tarn_fp32_to_fp16(d);
        y[i].s        = tarn_fp32_to_fp16(sum * d);
    }
}

// Q8_K: the first element of largest magnitude becomes -127; the products
// stay within +-127.00002, where the ties-to-even conversion equals the
// reference's rounding.
void tarn_cpu_quantize_row_q8_K__avx2(int64_t n, void *vy, const float *x) {
    block_q8_K *y = (block_q8_K *)vy;
    for (int64_t i = 0; i < n / QK_K; ++i) {
        const float *xb = x + i * QK_K;
        __m256 vmax     = _mm256_setzero_ps();
        for (int j = 0; j < QK_K; j += 8) vmax = _mm256_max_ps(vmax, abs_ps(_mm256_loadu_ps(xb + j)));
        const float amax = hmax_ps(vmax);
        if (!amax) {
            memset(&y[i], 0, sizeof(y[i]));
            continue;
        }
        const __m256 target = _mm256_set1_ps(amax);
        int first           = 0;
        for (int j = 0; j < QK_K; j += 8) {
            const int mask = _mm256_movemask_ps(_mm256_cmp_ps(abs_ps(_mm256_loadu_ps(xb + j)), target, _CMP_EQ_OQ));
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
        const __m256 mul  = _mm256_set1_ps(iscale);
        const __m256i top = _mm256_set1_epi32(127);
        for (int g = 0; g < QK_K / 32; ++g) {
            __m256i q[4];
            for (int j = 0; j < 4; ++j) {
                const __m256 v = _mm256_mul_ps(_mm256_loadu_ps(xb + 32 * g + 8 * j), mul);
                q[j]           = _mm256_min_epi32(_mm256_cvtps_epi32(v), top);
            }
            _mm256_storeu_si256((__m256i *)(y[i].qs + 32 * g), pack_epi32_to_epi8(q[0], q[1], q[2], q[3]));
            y[i].bsums[2 * g]     = (int16_t)hsum_epi32(_mm256_add_epi32(q[0], q[1]));
            y[i].bsums[2 * g + 1] = (int16_t)hsum_epi32(_mm256_add_epi32(q[2], q[3]));
        }
        y[i].d = 1 / iscale;
    }
}

#endif
