// AVX-512 blocked product: sixteen 16-lane accumulators, one per output, fed
// by four left and four right vectors per step (eight loads for sixteen
// fused multiply-adds); a masked step for the tail; the sixteen
// accumulators are reduced together at the end.
#include "kernels/gemm/gemm.h"

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512DQ__) && defined(__AVX512VL__)
// GCC 12 reports the placeholders inside its own AVX-512 intrinsics as
// uninitialised; the warning is about the header, not this code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

// Sums of each of 16 vectors, as one vector: lane 4 i + j holds the sum of
// the lanes of v[4 j + i].
static inline __m512 reduce16(const __m512 v[16]) {
    // Each round halves the lanes per vector and doubles the vectors per register.
    __m512 a[8], b[4], c[2];
    for (int j = 0; j < 8; j++) {
        const __m512 lo = _mm512_shuffle_f32x4(v[2 * j], v[2 * j + 1], 0x44); // low 256 bits of both
        const __m512 hi = _mm512_shuffle_f32x4(v[2 * j], v[2 * j + 1], 0xEE); // high 256 bits of both
        a[j]            = _mm512_add_ps(lo, hi); // [v2j: 8 partial sums | v2j+1: 8 partial sums]
    }
    for (int j = 0; j < 4; j++) {
        const __m512 lo = _mm512_shuffle_f32x4(a[2 * j], a[2 * j + 1], 0x88); // 128-bit lanes 0, 2
        const __m512 hi = _mm512_shuffle_f32x4(a[2 * j], a[2 * j + 1], 0xDD); // lanes 1, 3
        b[j]            = _mm512_add_ps(lo, hi);                              // four vectors, 4 partial sums each
    }
    for (int j = 0; j < 2; j++) {
        const __m512 lo = _mm512_shuffle_ps(b[2 * j], b[2 * j + 1], 0x44);
        const __m512 hi = _mm512_shuffle_ps(b[2 * j], b[2 * j + 1], 0xEE);
        c[j]            = _mm512_add_ps(lo, hi); // eight vectors, 2 partial sums each
    }
    const __m512 lo = _mm512_shuffle_ps(c[0], c[1], 0x88);
    const __m512 hi = _mm512_shuffle_ps(c[0], c[1], 0xDD);
    return _mm512_add_ps(lo, hi);
}

void tarn_cpu_gemm_f32_4x4__avx512(int64_t k, const float *const x[4], const float *const y[4], float s[16]) {
    __m512 acc[16];
    for (int j = 0; j < 16; j++) acc[j] = _mm512_setzero_ps();
    int64_t i = 0;
    for (; i + 16 <= k; i += 16) {
        const __m512 x0 = _mm512_loadu_ps(x[0] + i), x1 = _mm512_loadu_ps(x[1] + i);
        const __m512 x2 = _mm512_loadu_ps(x[2] + i), x3 = _mm512_loadu_ps(x[3] + i);
        for (int c = 0; c < 4; c++) {
            const __m512 yc = _mm512_loadu_ps(y[c] + i);
            acc[4 * c + 0]  = _mm512_fmadd_ps(x0, yc, acc[4 * c + 0]);
            acc[4 * c + 1]  = _mm512_fmadd_ps(x1, yc, acc[4 * c + 1]);
            acc[4 * c + 2]  = _mm512_fmadd_ps(x2, yc, acc[4 * c + 2]);
            acc[4 * c + 3]  = _mm512_fmadd_ps(x3, yc, acc[4 * c + 3]);
        }
    }
    if (i < k) {
        const __mmask16 m = (__mmask16)((1u << (k - i)) - 1u);
        __m512 xs[4];
        for (int r = 0; r < 4; r++) xs[r] = _mm512_maskz_loadu_ps(m, x[r] + i);
        for (int c = 0; c < 4; c++) {
            const __m512 yc = _mm512_maskz_loadu_ps(m, y[c] + i);
            for (int r = 0; r < 4; r++) acc[4 * c + r] = _mm512_fmadd_ps(xs[r], yc, acc[4 * c + r]);
        }
    }
    __m512 transposed[16];
    for (int j = 0; j < 16; j++) transposed[j] = acc[4 * (j % 4) + j / 4];
    _mm512_storeu_ps(s, _mm512_add_ps(_mm512_loadu_ps(s), reduce16(transposed)));
}

#endif
