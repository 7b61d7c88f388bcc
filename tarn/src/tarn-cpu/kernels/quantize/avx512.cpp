// Partner-type quantizers, AVX-512 (sixteen floats per step); bytes equal
// the scalar forms.
#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512DQ__) && defined(__AVX512VL__)

#include <immintrin.h>
#include <math.h>
#include <string.h>

// The compiler's 512-bit intrinsics start from "undefined" registers, which
// its uninitialised-use analysis flags in every caller.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "block-layout.h"
#include "kernels/quantize/quantize.h"

static inline __m512 abs_ps(__m512 v) {
    return _mm512_abs_ps(v);
}

// ---- Q8_0 and Q8_1: groups of sixteen blocks ----
//
// The sixteen block maxima (and Q8_1's sixteen sums) are reduced together
// into one vector, so one division, one reciprocal and one half-precision
// conversion serve sixteen blocks, where a block at a time pays a full
// horizontal reduction and scalar arithmetic each.

enum { GROUP_BLOCKS = 16 };

// Dword order that undoes a 4 x 4 transpose of (128-bit chunk, dword in chunk).
static inline __m512i transpose_4x4_index(void) {
    return _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
}

static inline __m512 max_ps(__m512 a, __m512 b) {
    return _mm512_max_ps(a, b);
}

static inline __m512 add_epi32_ps(__m512 a, __m512 b) {
    return _mm512_castsi512_ps(_mm512_add_epi32(_mm512_castps_si512(a), _mm512_castps_si512(b)));
}

// Lane b of the result combines the sixteen lanes of v[b]; v is clobbered.
// Each level pairs vectors and halves their count: two levels across 128-bit
// chunks, two within them. They leave block 4p + c in lane 4c + p, which the
// final permutation puts back in order.
template <__m512 (*combine)(__m512, __m512)>
static inline __m512 reduce_16(__m512 v[GROUP_BLOCKS]) {
    for (int k = 0; k < 8; ++k) {
        v[k] = combine(_mm512_shuffle_f32x4(v[2 * k], v[2 * k + 1], 0x44),
                       _mm512_shuffle_f32x4(v[2 * k], v[2 * k + 1], 0xEE));
    }
    for (int k = 0; k < 4; ++k) {
        v[k] = combine(_mm512_shuffle_f32x4(v[2 * k], v[2 * k + 1], 0x88),
                       _mm512_shuffle_f32x4(v[2 * k], v[2 * k + 1], 0xDD));
    }
    for (int k = 0; k < 2; ++k) {
        v[k] =
            combine(_mm512_shuffle_ps(v[2 * k], v[2 * k + 1], 0x44), _mm512_shuffle_ps(v[2 * k], v[2 * k + 1], 0xEE));
    }
    v[0] = combine(_mm512_shuffle_ps(v[0], v[1], 0x88), _mm512_shuffle_ps(v[0], v[1], 0xDD));
    return _mm512_permutexvar_ps(transpose_4x4_index(), v[0]);
}

// Lane-wise largest magnitude of one block of 32. vmaxps returns its second
// operand when either is NaN; with the running maximum second, NaN inputs
// are skipped as the scalar form's fmaxf skips them.
static inline __m512 block_abs_max(const float *x) {
    const __m512 m = _mm512_max_ps(abs_ps(_mm512_loadu_ps(x)), _mm512_setzero_ps());
    return _mm512_max_ps(abs_ps(_mm512_loadu_ps(x + 16)), m);
}

// Scales d = max|x| / 127 and multipliers 1/d of the nb <= 16 blocks at x,
// lane b for block b; lanes from nb on hold d = 0.
static inline void group_scales(const float *x, int nb, __m512 *d, __m512 *id) {
    __m512 m[GROUP_BLOCKS];
    for (int b = 0; b < GROUP_BLOCKS; ++b) m[b] = b < nb ? block_abs_max(x + 32 * b) : _mm512_setzero_ps();
    *d               = _mm512_div_ps(reduce_16<max_ps>(m), _mm512_set1_ps(127.0f));
    const __m512 inv = _mm512_div_ps(_mm512_set1_ps(1.0f), *d);
    // As tarn_block_inverse_scale: 0 where 1/d is infinite (d is 0 or subnormal).
    *id = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(inv, _mm512_set1_ps(INFINITY), _CMP_LT_OQ), inv);
}

static inline __m512i levels_16(const float *x, __m512 mul) {
    return _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_loadu_ps(x), mul));
}

// Levels of the nb <= 16 blocks at x with multipliers id[b], ties to even,
// written to qs + b * stride. With sums set, sums[b] receives block b's
// lane-wise level sums (as int32 bits) and zero from nb on. Two blocks share
// one narrowing: the saturating packs work within 128-bit chunks and leave a
// 4 x 4 transpose of dwords; every level is within int8, so saturation
// equals truncation.
static inline __attribute__((always_inline)) void group_levels(const float *x, int nb, const float *id, int8_t *qs,
                                                               size_t stride, __m512 *sums) {
    int b = 0;
    for (; b + 2 <= nb; b += 2) {
        const __m512 m0 = _mm512_set1_ps(id[b]), m1 = _mm512_set1_ps(id[b + 1]);
        const float *xb  = x + 32 * b;
        const __m512i q0 = levels_16(xb, m0), q1 = levels_16(xb + 16, m0);
        const __m512i q2 = levels_16(xb + 32, m1), q3 = levels_16(xb + 48, m1);
        const __m512i w = _mm512_packs_epi16(_mm512_packs_epi32(q0, q1), _mm512_packs_epi32(q2, q3));
        const __m512i p = _mm512_permutexvar_epi32(transpose_4x4_index(), w);
        _mm256_storeu_si256((__m256i *)(qs + b * stride), _mm512_castsi512_si256(p));
        _mm256_storeu_si256((__m256i *)(qs + (b + 1) * stride), _mm512_extracti64x4_epi64(p, 1));
        if (sums) {
            sums[b]     = _mm512_castsi512_ps(_mm512_add_epi32(q0, q1));
            sums[b + 1] = _mm512_castsi512_ps(_mm512_add_epi32(q2, q3));
        }
    }
    if (b < nb) {
        const __m512 m0  = _mm512_set1_ps(id[b]);
        const __m512i q0 = levels_16(x + 32 * b, m0), q1 = levels_16(x + 32 * b + 16, m0);
        _mm_storeu_si128((__m128i *)(qs + b * stride), _mm512_cvtepi32_epi8(q0));
        _mm_storeu_si128((__m128i *)(qs + b * stride + 16), _mm512_cvtepi32_epi8(q1));
        if (sums) sums[b++] = _mm512_castsi512_ps(_mm512_add_epi32(q0, q1));
    }
    if (sums) {
        for (; b < GROUP_BLOCKS; ++b) sums[b] = _mm512_setzero_ps();
    }
}

// Rounds to nearest even as tarn_fp32_to_fp16 does; the two differ only in
// NaN payloads, and d and s are not NaN for finite inputs.
static inline __m256i to_fp16(__m512 v) {
    return _mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

// nb <= 16 blocks of Q8_0 from x.
static inline __attribute__((always_inline)) void group_q8_0(const float *x, int nb, block_q8_0 *y) {
    __m512 d, id;
    group_scales(x, nb, &d, &id);
    alignas(64) float ids[GROUP_BLOCKS];
    alignas(32) tarn_fp16_t dh[GROUP_BLOCKS];
    _mm512_store_ps(ids, id);
    _mm256_store_si256((__m256i *)dh, to_fp16(d));
    group_levels(x, nb, ids, y[0].qs, sizeof(block_q8_0), NULL);
    for (int b = 0; b < nb; ++b) y[b].d = dh[b];
}

// nb <= 16 blocks of Q8_1 from x; s = d * sum is formed in the group's lanes.
static inline __attribute__((always_inline)) void group_q8_1(const float *x, int nb, block_q8_1 *y) {
    __m512 d, id, sums[GROUP_BLOCKS];
    group_scales(x, nb, &d, &id);
    alignas(64) float ids[GROUP_BLOCKS];
    alignas(32) tarn_fp16_t dh[GROUP_BLOCKS], sh[GROUP_BLOCKS];
    _mm512_store_ps(ids, id);
    _mm256_store_si256((__m256i *)dh, to_fp16(d));
    group_levels(x, nb, ids, y[0].qs, sizeof(block_q8_1), sums);
    const __m512 sum = _mm512_cvtepi32_ps(_mm512_castps_si512(reduce_16<add_epi32_ps>(sums)));
    _mm256_store_si256((__m256i *)sh, to_fp16(_mm512_mul_ps(sum, d)));
    for (int b = 0; b < nb; ++b) {
        y[b].d = dh[b];
        y[b].s = sh[b];
    }
}

void tarn_cpu_quantize_row_q8_0__avx512(int64_t n, void *vy, const float *x) {
    tarn_cpu_quantize_in_groups<GROUP_BLOCKS, block_q8_0>(
        n, vy, x, [](const float *xg, int nb, block_q8_0 *yg) { group_q8_0(xg, nb, yg); });
}

void tarn_cpu_quantize_row_q8_1__avx512(int64_t n, void *vy, const float *x) {
    tarn_cpu_quantize_in_groups<GROUP_BLOCKS, block_q8_1>(
        n, vy, x, [](const float *xg, int nb, block_q8_1 *yg) { group_q8_1(xg, nb, yg); });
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
