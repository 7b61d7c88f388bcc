// AVX-512 kernels of repacked weights. One merged block is four 64-byte
// vectors of unsigned quants, vector k meeting bytes 8k..8k+7 of the
// partner block: for Q4_0 the low nibbles of bytes 0-7 and 8-15, then the
// high ones (q = stored ^ 8); for Q8_0 the stored bytes, which hold q + 128.
// Each 32-bit lane pair belongs to one row. The 8-bit dot-product
// instruction (VNNI, where present) multiplies them with the partner bytes;
// the offset (8 or 128) is taken back with the block's sum of partner
// quants, half on each lane of the pair. Lane pairs share their scale, so
// they are summed only at the end.
#include "kernels/repack/repack.h"
#include "tarn.h"

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512DQ__) && defined(__AVX512VL__) && \
    defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
#include <immintrin.h>
#include <string.h>

// The compiler's 512-bit intrinsics start from "undefined" registers, which
// its uninitialised-use analysis flags in every caller.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// acc + sums of the products of unsigned bytes u and signed bytes v, four
// per lane. Without VNNI the 16-bit pair sums saturate above 32767, which
// four-bit quants never reach.
static inline __m512i dot_add(__m512i acc, __m512i u, __m512i v) {
#if defined(__AVX512VNNI__)
    return _mm512_dpbusd_epi32(acc, u, v);
#else
    return _mm512_add_epi32(acc, _mm512_madd_epi16(_mm512_maddubs_epi16(u, v), _mm512_set1_epi16(1)));
#endif
}

// The unsigned quant vectors of one merged block, in partner-byte order.
struct quads {
    __m512i v[4];
};

static inline quads load_quads(const block_q4_0x8 *xb) {
    const __m512i flip = _mm512_set1_epi8((char)0x88), m4 = _mm512_set1_epi8(0xF);
    const __m512i a = _mm512_xor_si512(_mm512_loadu_si512(xb->qs), flip);
    const __m512i b = _mm512_xor_si512(_mm512_loadu_si512(xb->qs + 64), flip);
    return {{_mm512_and_si512(a, m4), _mm512_and_si512(b, m4), _mm512_and_si512(_mm512_srli_epi16(a, 4), m4),
             _mm512_and_si512(_mm512_srli_epi16(b, 4), m4)}};
}

static inline quads load_quads(const block_q8_0x8 *xb) {
    return {{_mm512_loadu_si512(xb->qs), _mm512_loadu_si512(xb->qs + 64), _mm512_loadu_si512(xb->qs + 128),
             _mm512_loadu_si512(xb->qs + 192)}};
}

static inline __m512i bcast8(const int8_t *p) {
    int64_t v;
    memcpy(&v, p, sizeof v);
    return _mm512_set1_epi64(v);
}

// Integer sums of the eight rows of a merged block with one Q8_0 block,
// each split over the two lanes of its pair (corr: each lane's offset correction).
static inline __m512i block_sums(const quads &q, const block_q8_0 *yb, int32_t corr) {
    __m512i acc = _mm512_set1_epi32(corr);
    for (int k = 0; k < 4; k++) acc = dot_add(acc, q.v[k], bcast8(yb->qs + 8 * k));
    return acc;
}

// The eight row scales of a merged block, each in both lanes of its pair.
static inline __m512 pair_scales(const tarn_fp16_t *d8) {
    const __m512i dup = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
    const __m256 d    = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)d8));
    return _mm512_permutexvar_ps(dup, _mm512_castps256_ps512(d));
}

// Sums the lane pairs of acc and stores the eight row results.
static inline void store_rows(float *s, __m512 acc) {
    const __m512 sum   = _mm512_add_ps(acc, _mm512_permute_ps(acc, 0xB1));
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 0, 2, 4, 6, 8, 10, 12, 14);
    _mm256_storeu_ps(s, _mm512_castps512_ps256(_mm512_permutexvar_ps(even, sum)));
}

// acc[c] += block b of the group at xb times block b of every right row c.
template <typename B, int NC>
static inline void add_block(__m512 *acc, const B *xb, const block_q8_0 *const *y,
                             const tarn_cpu_repack_yblock *const *yb, int b) {
    const quads q   = load_quads(xb);
    const __m512 dx = pair_scales(xb->d);
    for (int c = 0; c < NC; c++) {
        const __m512i sum = block_sums(q, y[c] + b, yb[c][b].corr);
        const __m512 d    = _mm512_mul_ps(dx, _mm512_set1_ps(yb[c][b].d));
        acc[c]            = _mm512_fmadd_ps(_mm512_cvtepi32_ps(sum), d, acc[c]);
    }
}

template <typename B, int NC>
static void gemm(int n, float *const *s, const B *x, int ng, const block_q8_0 *const *y,
                 const tarn_cpu_repack_yblock *const *yb) {
    const int nb = n / QK8_0;
    for (int g = 0; g < ng; g++, x += nb) {
        __m512 acc0[NC], acc1[NC];
        for (int c = 0; c < NC; c++) acc0[c] = acc1[c] = _mm512_setzero_ps();
        int b = 0;
        // A single row alternates two accumulators so that consecutive fused
        // multiply-adds do not wait on each other; more rows are chains enough.
        if (NC == 1) {
            for (; b + 2 <= nb; b += 2) {
                add_block<B, NC>(acc0, x + b, y, yb, b);
                add_block<B, NC>(acc1, x + b + 1, y, yb, b + 1);
            }
        }
        for (; b < nb; b++) {
            // The same block of the next group, asked for a group ahead: with
            // long rows the hardware's prefetchers fell behind from seven right
            // rows on (a fetch past the last group is dropped, not a fault).
            const char *next = (const char *)(x + nb + b);
            for (size_t off = 0; off < sizeof(B); off += 64) _mm_prefetch(next + off, _MM_HINT_T0);
            add_block<B, NC>(acc0, x + b, y, yb, b);
        }
        for (int c = 0; c < NC; c++) store_rows(s[c] + 8 * g, _mm512_add_ps(acc0[c], acc1[c]));
    }
}

template <typename B>
using gemm_fn = void (*)(int, float *const *, const B *, int, const block_q8_0 *const *,
                         const tarn_cpu_repack_yblock *const *);

// The kernel for each count of right rows, 1 to 8.
template <typename B>
static const gemm_fn<B> gemm_for_rows[] = {gemm<B, 1>, gemm<B, 2>, gemm<B, 3>, gemm<B, 4>,
                                           gemm<B, 5>, gemm<B, 6>, gemm<B, 7>, gemm<B, 8>};

template <typename B>
static void gemm_any(int n, float *const *s, const void *x, int ng, const void *const *y,
                     const tarn_cpu_repack_yblock *const *yb, int nc) {
    TARN_ASSERT(nc >= 1 && nc <= 8);
    gemm_for_rows<B>[nc - 1](n, s, (const B *)x, ng, (const block_q8_0 *const *)y, yb);
}

void tarn_cpu_repack_gemm_q4_0_8x8__avx512(int n, float *const *s, const void *x, int ng, const void *const *y,
                                           const tarn_cpu_repack_yblock *const *yb, int nc) {
    gemm_any<block_q4_0x8>(n, s, x, ng, y, yb, nc);
}

#if defined(__AVX512VNNI__)
void tarn_cpu_repack_gemm_q8_0_8x8__avx512(int n, float *const *s, const void *x, int ng, const void *const *y,
                                           const tarn_cpu_repack_yblock *const *yb, int nc) {
    gemm_any<block_q8_0x8>(n, s, x, ng, y, yb, nc);
}
#endif

#endif
