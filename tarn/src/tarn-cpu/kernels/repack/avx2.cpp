// AVX2 kernels of repacked Q4_0 weights. One merged block is four 32-byte
// vectors: rows 0-3 then rows 4-7 of bytes 0-7, then the same of bytes
// 8-15, so each 32-bit lane pair belongs to one row. The nibbles are made
// unsigned again (q = stored ^ 8) and multiplied with the partner bytes by
// unsigned-by-signed multiply-adds; the four 16-bit products of a lane stay
// below 4 * 2 * 15 * 127 and are summed before widening. The offset of 8 is
// taken back with the block's sum of partner quants, half on each lane of
// the pair. Lane pairs share their scale, so they are summed only at the end.
#include "kernels/repack/repack.h"
#include "tarn.h"

#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
#include <immintrin.h>
#include <string.h>

// Unsigned low and high nibbles of 32 stored bytes.
static inline void unpack(const uint8_t *p, __m256i *lo, __m256i *hi) {
    const __m256i m4 = _mm256_set1_epi8(0xF);
    const __m256i a  = _mm256_xor_si256(_mm256_loadu_si256((const __m256i *)p), _mm256_set1_epi8((char)0x88));
    *lo              = _mm256_and_si256(a, m4);
    *hi              = _mm256_and_si256(_mm256_srli_epi16(a, 4), m4);
}

static inline __m256i bcast8(const int8_t *p) {
    int64_t v;
    memcpy(&v, p, sizeof v);
    return _mm256_set1_epi64x(v);
}

// The nibbles of one merged block: half h (rows 4h..4h+3) of bytes 0-7
// (lo0, hi0) and of bytes 8-15 (lo1, hi1).
struct half_block {
    __m256i lo0, hi0, lo1, hi1;
};

static inline half_block unpack_half(const block_q4_0x8 *xb, int h) {
    half_block q;
    unpack(xb->qs + 32 * h, &q.lo0, &q.hi0);
    unpack(xb->qs + 64 + 32 * h, &q.lo1, &q.hi1);
    return q;
}

// Integer sums of four rows of a merged block with one Q8_0 block, each
// split over the two lanes of its pair (corr: each lane's offset correction).
static inline __m256i half_sums(const half_block &q, const block_q8_0 *yb, int32_t corr) {
    __m256i p = _mm256_maddubs_epi16(q.lo0, bcast8(yb->qs));
    p         = _mm256_add_epi16(p, _mm256_maddubs_epi16(q.lo1, bcast8(yb->qs + 8)));
    p         = _mm256_add_epi16(p, _mm256_maddubs_epi16(q.hi0, bcast8(yb->qs + 16)));
    p         = _mm256_add_epi16(p, _mm256_maddubs_epi16(q.hi1, bcast8(yb->qs + 24)));
    return _mm256_add_epi32(_mm256_madd_epi16(p, _mm256_set1_epi16(1)), _mm256_set1_epi32(corr));
}

// The scales of rows 4h..4h+3 of a merged block, each in both lanes of its pair.
static inline __m256 pair_scales(__m256 d, int h) {
    const __m256i idx = h == 0 ? _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3) : _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
    return _mm256_permutevar8x32_ps(d, idx);
}

// Sums the lane pairs of the two halves and stores the eight row results.
static inline void store_rows(float *s, __m256 acc0, __m256 acc1) {
    // hadd gives rows 0, 1, 4, 5 in the low lanes and 2, 3, 6, 7 in the high ones.
    const __m256 sum = _mm256_hadd_ps(acc0, acc1);
    _mm256_storeu_ps(s, _mm256_permutevar8x32_ps(sum, _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7)));
}

static inline __m256 row_scales(const block_q4_0x8 *xb) {
    return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)xb->d));
}

// acc[c][h] += half h of block b of the group at xb times block b of every right row c.
template <int NC>
static void gemm(int n, float *const *s, const block_q4_0x8 *xb, int ng, const block_q8_0 *const *y,
                 const tarn_cpu_repack_yblock *const *yb) {
    const int nb = n / QK4_0;
    for (int g = 0; g < ng; g++, xb += nb) {
        __m256 acc[NC][2];
        for (int c = 0; c < NC; c++) acc[c][0] = acc[c][1] = _mm256_setzero_ps();
        for (int b = 0; b < nb; b++) {
            const __m256 dx = row_scales(xb + b);
            for (int h = 0; h < 2; h++) {
                const half_block q = unpack_half(xb + b, h);
                const __m256 dh    = pair_scales(dx, h);
                for (int c = 0; c < NC; c++) {
                    const __m256i sum = half_sums(q, y[c] + b, yb[c][b].corr);
                    const __m256 d    = _mm256_mul_ps(dh, _mm256_set1_ps(yb[c][b].d));
                    acc[c][h]         = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sum), d, acc[c][h]);
                }
            }
        }
        for (int c = 0; c < NC; c++) store_rows(s[c] + 8 * g, acc[c][0], acc[c][1]);
    }
}

void tarn_cpu_repack_gemm_q4_0_8x8__avx2(int n, float *const *s, const void *x, int ng, const void *const *y,
                                         const tarn_cpu_repack_yblock *const *yb, int nc) {
    using gemm_fn = void (*)(int, float *const *, const block_q4_0x8 *, int, const block_q8_0 *const *,
                             const tarn_cpu_repack_yblock *const *);
    static const gemm_fn gemm_for_rows[] = {gemm<1>, gemm<2>, gemm<3>, gemm<4>};
    TARN_ASSERT(nc >= 1 && nc <= 4);
    gemm_for_rows[nc - 1](n, s, (const block_q4_0x8 *)x, ng, (const block_q8_0 *const *)y, yb);
}

#endif
