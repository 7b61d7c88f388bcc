// AVX-512 kernels of repacked Q4_0 weights. One merged block is two 64-byte
// vectors: the first holds bytes 0-7 of all eight rows, the second bytes
// 8-15, so each 32-bit lane pair belongs to one row. The nibbles are made
// unsigned again (q = stored ^ 8) and multiplied with the partner bytes by
// the 8-bit dot-product instruction (VNNI) where present; the offset of 8
// is taken back with the block's sum of partner quants, half on each lane
// of the pair. Lane pairs share their scale, so they are summed only at the end.
#include "kernels/repack/repack.h"

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512DQ__) && defined(__AVX512VL__) && \
    defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
#include <immintrin.h>
#include <string.h>

// The compiler's 512-bit intrinsics start from "undefined" registers, which
// its uninitialised-use analysis flags in every caller.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// acc + sums of the products of unsigned bytes u and signed bytes v, four per lane.
static inline __m512i dot_add(__m512i acc, __m512i u, __m512i v) {
#if defined(__AVX512VNNI__)
    return _mm512_dpbusd_epi32(acc, u, v);
#else
    return _mm512_add_epi32(acc, _mm512_madd_epi16(_mm512_maddubs_epi16(u, v), _mm512_set1_epi16(1)));
#endif
}

// The four unsigned nibble vectors of one merged block: low and high
// nibbles of bytes 0-7 (lo0, hi0) and of bytes 8-15 (lo1, hi1).
struct nibbles {
    __m512i lo0, hi0, lo1, hi1;
};

static inline nibbles unpack(const block_q4_0x8 *xb) {
    const __m512i flip = _mm512_set1_epi8((char)0x88), m4 = _mm512_set1_epi8(0xF);
    const __m512i a = _mm512_xor_si512(_mm512_loadu_si512(xb->qs), flip);
    const __m512i b = _mm512_xor_si512(_mm512_loadu_si512(xb->qs + 64), flip);
    return {_mm512_and_si512(a, m4), _mm512_and_si512(_mm512_srli_epi16(a, 4), m4), _mm512_and_si512(b, m4),
            _mm512_and_si512(_mm512_srli_epi16(b, 4), m4)};
}

static inline __m512i bcast8(const int8_t *p) {
    int64_t v;
    memcpy(&v, p, sizeof v);
    return _mm512_set1_epi64(v);
}

// Integer sums of the eight rows of a merged block with one Q8_0 block,
// each split over the two lanes of its pair.
static inline __m512i block_sums(const nibbles &q, const block_q8_0 *yb, int32_t ysum) {
    __m512i acc = _mm512_set1_epi32(-4 * ysum);
    acc         = dot_add(acc, q.lo0, bcast8(yb->qs));
    acc         = dot_add(acc, q.lo1, bcast8(yb->qs + 8));
    acc         = dot_add(acc, q.hi0, bcast8(yb->qs + 16));
    return dot_add(acc, q.hi1, bcast8(yb->qs + 24));
}

// The eight row scales of a merged block, each in both lanes of its pair.
static inline __m512 pair_scales(const block_q4_0x8 *xb) {
    const __m512i dup = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
    const __m256 d    = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)xb->d));
    return _mm512_permutexvar_ps(dup, _mm512_castps256_ps512(d));
}

// Sums the lane pairs of acc and stores the eight row results.
static inline void store_rows(float *s, __m512 acc) {
    const __m512 sum   = _mm512_add_ps(acc, _mm512_permute_ps(acc, 0xB1));
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 0, 2, 4, 6, 8, 10, 12, 14);
    _mm256_storeu_ps(s, _mm512_castps512_ps256(_mm512_permutexvar_ps(even, sum)));
}

void tarn_cpu_repack_gemv_q4_0_8x8__avx512(int n, float *s, const void *x, int ng, const void *y, const int32_t *ysum) {
    const int nb           = n / QK4_0;
    const block_q8_0 *yb   = (const block_q8_0 *)y;
    const block_q4_0x8 *xb = (const block_q4_0x8 *)x;
    for (int g = 0; g < ng; g++, xb += nb) {
        __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
        int b = 0;
        // Two accumulators so consecutive fused multiply-adds do not wait on each other.
        for (; b + 2 <= nb; b += 2) {
            const __m512i s0 = block_sums(unpack(xb + b), yb + b, ysum[b]);
            const __m512i s1 = block_sums(unpack(xb + b + 1), yb + b + 1, ysum[b + 1]);
            acc0             = _mm512_fmadd_ps(_mm512_cvtepi32_ps(s0),
                                               _mm512_mul_ps(pair_scales(xb + b), _mm512_set1_ps(_cvtsh_ss(yb[b].d))), acc0);
            acc1 =
                _mm512_fmadd_ps(_mm512_cvtepi32_ps(s1),
                                _mm512_mul_ps(pair_scales(xb + b + 1), _mm512_set1_ps(_cvtsh_ss(yb[b + 1].d))), acc1);
        }
        if (b < nb) {
            const __m512i s0 = block_sums(unpack(xb + b), yb + b, ysum[b]);
            acc0             = _mm512_fmadd_ps(_mm512_cvtepi32_ps(s0),
                                               _mm512_mul_ps(pair_scales(xb + b), _mm512_set1_ps(_cvtsh_ss(yb[b].d))), acc0);
        }
        store_rows(s + 8 * g, _mm512_add_ps(acc0, acc1));
    }
}

void tarn_cpu_repack_gemm_q4_0_8x8__avx512(int n, float *const *s, const void *x, int ng, const void *const *y,
                                           const int32_t *const *ysum) {
    const int nb = n / QK4_0;
    const block_q8_0 *yb[4];
    for (int c = 0; c < 4; c++) yb[c] = (const block_q8_0 *)y[c];
    const block_q4_0x8 *xb = (const block_q4_0x8 *)x;
    for (int g = 0; g < ng; g++, xb += nb) {
        __m512 acc[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
        for (int b = 0; b < nb; b++) {
            const nibbles q = unpack(xb + b);
            const __m512 dx = pair_scales(xb + b);
            for (int c = 0; c < 4; c++) {
                const __m512i sum = block_sums(q, yb[c] + b, ysum[c][b]);
                const __m512 d    = _mm512_mul_ps(dx, _mm512_set1_ps(_cvtsh_ss(yb[c][b].d)));
                acc[c]            = _mm512_fmadd_ps(_mm512_cvtepi32_ps(sum), d, acc[c]);
            }
        }
        for (int c = 0; c < 4; c++) store_rows(s[c] + 8 * g, acc[c]);
    }
}

#endif
