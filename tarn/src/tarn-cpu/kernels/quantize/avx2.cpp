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

// ---- Q8_0 and Q8_1: groups of eight blocks ----
//
// The eight block maxima (and Q8_1's eight sums) are reduced together into
// one vector, so one division, one reciprocal and one half-precision
// conversion serve eight blocks, where a block at a time pays a full
// horizontal reduction and scalar arithmetic each.

enum { GROUP_BLOCKS = 8 };

static inline __m256i interleave_halves_index(void) {
    return _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
}

static inline __m256 max_ps(__m256 a, __m256 b) {
    return _mm256_max_ps(a, b);
}

static inline __m256 add_epi32_ps(__m256 a, __m256 b) {
    return _mm256_castsi256_ps(_mm256_add_epi32(_mm256_castps_si256(a), _mm256_castps_si256(b)));
}

// Lane b of the result combines the eight lanes of v[b]; v is clobbered.
// Each level pairs vectors and halves their count: one level across the
// 128-bit halves, two within them. They leave block 2p + h in lane 4h + p,
// which the final permutation puts back in order.
template <__m256 (*combine)(__m256, __m256)>
static inline __m256 reduce_8(__m256 v[GROUP_BLOCKS]) {
    for (int k = 0; k < 4; ++k) {
        v[k] = combine(_mm256_permute2f128_ps(v[2 * k], v[2 * k + 1], 0x20),
                       _mm256_permute2f128_ps(v[2 * k], v[2 * k + 1], 0x31));
    }
    for (int k = 0; k < 2; ++k) {
        v[k] =
            combine(_mm256_shuffle_ps(v[2 * k], v[2 * k + 1], 0x44), _mm256_shuffle_ps(v[2 * k], v[2 * k + 1], 0xEE));
    }
    v[0] = combine(_mm256_shuffle_ps(v[0], v[1], 0x88), _mm256_shuffle_ps(v[0], v[1], 0xDD));
    return _mm256_permutevar8x32_ps(v[0], interleave_halves_index());
}

// Lane-wise largest magnitude of one block of 32. vmaxps returns its second
// operand when either is NaN; with the running maximum second, NaN inputs
// are skipped as the scalar form's fmaxf skips them.
static inline __m256 block_abs_max(const float *x) {
    __m256 m = _mm256_setzero_ps();
    for (int j = 0; j < 4; ++j) m = _mm256_max_ps(abs_ps(_mm256_loadu_ps(x + 8 * j)), m);
    return m;
}

// Scales d = max|x| / 127 and multipliers 1/d of the nb <= 8 blocks at x,
// lane b for block b; lanes from nb on hold d = 0.
static inline void group_scales(const float *x, int nb, __m256 *d, __m256 *id) {
    __m256 m[GROUP_BLOCKS];
    for (int b = 0; b < GROUP_BLOCKS; ++b) m[b] = b < nb ? block_abs_max(x + 32 * b) : _mm256_setzero_ps();
    *d               = _mm256_div_ps(reduce_8<max_ps>(m), _mm256_set1_ps(127.0f));
    const __m256 inv = _mm256_div_ps(_mm256_set1_ps(1.0f), *d);
    // As tarn_block_inverse_scale: 0 where 1/d is infinite (d is 0 or subnormal).
    *id = _mm256_and_ps(inv, _mm256_cmp_ps(inv, _mm256_set1_ps(INFINITY), _CMP_LT_OQ));
}

// Levels of the nb <= 8 blocks at x with multipliers id[b], ties to even,
// written to qs + b * stride. With sums set, sums[b] receives block b's
// lane-wise level sums (as int32 bits) and zero from nb on.
static inline __attribute__((always_inline)) void group_levels(const float *x, int nb, const float *id, int8_t *qs,
                                                               size_t stride, __m256 *sums) {
    for (int b = 0; b < nb; ++b) {
        const __m256 mul = _mm256_set1_ps(id[b]);
        __m256i q[4];
        for (int j = 0; j < 4; ++j) q[j] = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(x + 32 * b + 8 * j), mul));
        _mm256_storeu_si256((__m256i *)(qs + b * stride), pack_epi32_to_epi8(q[0], q[1], q[2], q[3]));
        if (sums) {
            const __m256i s = _mm256_add_epi32(_mm256_add_epi32(q[0], q[1]), _mm256_add_epi32(q[2], q[3]));
            sums[b]         = _mm256_castsi256_ps(s);
        }
    }
    if (sums) {
        for (int b = nb; b < GROUP_BLOCKS; ++b) sums[b] = _mm256_setzero_ps();
    }
}

// Rounds to nearest even as tarn_fp32_to_fp16 does; the two differ only in
// NaN payloads, and d and s are not NaN for finite inputs.
static inline __m128i to_fp16(__m256 v) {
    return _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

// nb <= 8 blocks of Q8_0 from x.
static inline __attribute__((always_inline)) void group_q8_0(const float *x, int nb, block_q8_0 *y) {
    __m256 d, id;
    group_scales(x, nb, &d, &id);
    alignas(32) float ids[GROUP_BLOCKS];
    alignas(16) tarn_fp16_t dh[GROUP_BLOCKS];
    _mm256_store_ps(ids, id);
    _mm_store_si128((__m128i *)dh, to_fp16(d));
    group_levels(x, nb, ids, y[0].qs, sizeof(block_q8_0), NULL);
    for (int b = 0; b < nb; ++b) y[b].d = dh[b];
}

// nb <= 8 blocks of Q8_1 from x; s = d * sum is formed in the group's lanes.
static inline __attribute__((always_inline)) void group_q8_1(const float *x, int nb, block_q8_1 *y) {
    __m256 d, id, sums[GROUP_BLOCKS];
    group_scales(x, nb, &d, &id);
    alignas(32) float ids[GROUP_BLOCKS];
    alignas(16) tarn_fp16_t dh[GROUP_BLOCKS], sh[GROUP_BLOCKS];
    _mm256_store_ps(ids, id);
    _mm_store_si128((__m128i *)dh, to_fp16(d));
    group_levels(x, nb, ids, y[0].qs, sizeof(block_q8_1), sums);
    const __m256 sum = _mm256_cvtepi32_ps(_mm256_castps_si256(reduce_8<add_epi32_ps>(sums)));
    _mm_store_si128((__m128i *)sh, to_fp16(_mm256_mul_ps(sum, d)));
    for (int b = 0; b < nb; ++b) {
        y[b].d = dh[b];
        y[b].s = sh[b];
    }
}

void tarn_cpu_quantize_row_q8_0__avx2(int64_t n, void *vy, const float *x) {
    tarn_cpu_quantize_in_groups<GROUP_BLOCKS, block_q8_0>(
        n, vy, x, [](const float *xg, int nb, block_q8_0 *yg) { group_q8_0(xg, nb, yg); });
}

void tarn_cpu_quantize_row_q8_1__avx2(int64_t n, void *vy, const float *x) {
    tarn_cpu_quantize_in_groups<GROUP_BLOCKS, block_q8_1>(
        n, vy, x, [](const float *xg, int nb, block_q8_1 *yg) { group_q8_1(xg, nb, yg); });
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
