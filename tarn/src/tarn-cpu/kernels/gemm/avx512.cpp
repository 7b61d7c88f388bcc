// AVX-512 blocked products. The 4 x 4 blocks: sixteen 16-lane accumulators,
// one per output, fed by four left and four right vectors per step (eight
// loads for sixteen fused multiply-adds); a masked step for the tail; the
// sixteen accumulators are reduced together at the end. The packed panels:
// transposing packers and broadcast microkernels (f32 and 8-bit integer).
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

// ---- packed panels ----

// Store masks of the two row vectors of a tile with mr valid rows.
static inline void row_masks(int mr, __mmask16 *m0, __mmask16 *m1) {
    *m0 = mr >= 16 ? (__mmask16)0xFFFF : (__mmask16)((1u << mr) - 1u);
    *m1 = mr >= 32 ? (__mmask16)0xFFFF : mr <= 16 ? (__mmask16)0 : (__mmask16)((1u << (mr - 16)) - 1u);
}

static inline void store_column(float *col, __mmask16 m0, __mmask16 m1, __m512 v0, __m512 v1, int accumulate) {
    if (accumulate) {
        v0 = _mm512_add_ps(v0, _mm512_maskz_loadu_ps(m0, col));
        v1 = _mm512_add_ps(v1, _mm512_maskz_loadu_ps(m1, col + 16));
    }
    _mm512_mask_storeu_ps(col, m0, v0);
    _mm512_mask_storeu_ps(col + 16, m1, v1);
}

// In-register transpose of 16 vectors: lane j of t[i] becomes lane i of
// t[j].
static inline void transpose16(__m512 t[16]) {
    __m512 a[16], b[16];
    for (int p = 0; p < 8; p++) {
        a[2 * p]     = _mm512_unpacklo_ps(t[2 * p], t[2 * p + 1]);
        a[2 * p + 1] = _mm512_unpackhi_ps(t[2 * p], t[2 * p + 1]);
    }
    // b[4 q + m], 128-bit lane l: element 4 l + m of rows 4 q .. 4 q + 3.
    for (int q = 0; q < 4; q++) {
        b[4 * q + 0] = _mm512_shuffle_ps(a[4 * q + 0], a[4 * q + 2], 0x44);
        b[4 * q + 1] = _mm512_shuffle_ps(a[4 * q + 0], a[4 * q + 2], 0xEE);
        b[4 * q + 2] = _mm512_shuffle_ps(a[4 * q + 1], a[4 * q + 3], 0x44);
        b[4 * q + 3] = _mm512_shuffle_ps(a[4 * q + 1], a[4 * q + 3], 0xEE);
    }
    // A 4 x 4 transpose of 128-bit lanes for each m.
    for (int m = 0; m < 4; m++) {
        const __m512 c0 = _mm512_shuffle_f32x4(b[m], b[4 + m], 0x44);
        const __m512 c1 = _mm512_shuffle_f32x4(b[m], b[4 + m], 0xEE);
        const __m512 c2 = _mm512_shuffle_f32x4(b[8 + m], b[12 + m], 0x44);
        const __m512 c3 = _mm512_shuffle_f32x4(b[8 + m], b[12 + m], 0xEE);
        t[m]            = _mm512_shuffle_f32x4(c0, c2, 0x88);
        t[4 + m]        = _mm512_shuffle_f32x4(c0, c2, 0xDD);
        t[8 + m]        = _mm512_shuffle_f32x4(c1, c3, 0x88);
        t[12 + m]       = _mm512_shuffle_f32x4(c1, c3, 0xDD);
    }
}

// Sixteen values of up to sixteen rows at a time, widened and transposed in
// registers, stored as sixteen panel lines.
static void pack_f32_avx512(tarn_type type, const void *const *rows, int n, int width, int64_t k0, int64_t k1,
                            float *panel) {
    for (int g0 = 0; g0 < width; g0 += 16) {
        const int gw          = width - g0 < 16 ? width - g0 : 16;
        const __mmask16 store = (__mmask16)((1u << gw) - 1u);
        for (int64_t i = k0; i < k1; i += 16) {
            const int kw         = k1 - i < 16 ? (int)(k1 - i) : 16;
            const __mmask16 load = (__mmask16)((1u << kw) - 1u);
            __m512 t[16];
            for (int r = 0; r < 16; r++) {
                if (g0 + r >= n) {
                    t[r] = _mm512_setzero_ps();
                } else if (type == TARN_TYPE_F32) {
                    t[r] = _mm512_maskz_loadu_ps(load, (const float *)rows[g0 + r] + (i - k0));
                } else {
                    t[r] = _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(load, (const uint16_t *)rows[g0 + r] + (i - k0)));
                }
            }
            transpose16(t);
            for (int j = 0; j < kw; j++) _mm512_mask_storeu_ps(panel + (i + j) * width + g0, store, t[j]);
        }
    }
}

// 24 accumulators: two row vectors by twelve broadcast columns, so each
// step is 2 vector loads and 12 broadcasts for 24 fused multiply-adds.
static void f32_panel_avx512(int64_t k, const float *a, const float *b, float *c, size_t ldc, int mr, int nr,
                             int accumulate) {
    enum { NR = TARN_CPU_GEMM_NR_F32 };
    __m512 lo[NR], hi[NR];
#pragma GCC unroll 12
    for (int j = 0; j < NR; j++) lo[j] = hi[j] = _mm512_setzero_ps();
    for (int64_t i = 0; i < k; i++) {
        const __m512 a0 = _mm512_loadu_ps(a + 32 * i), a1 = _mm512_loadu_ps(a + 32 * i + 16);
#pragma GCC unroll 12
        for (int j = 0; j < NR; j++) {
            const __m512 bj = _mm512_set1_ps(b[NR * i + j]);
            lo[j]           = _mm512_fmadd_ps(a0, bj, lo[j]);
            hi[j]           = _mm512_fmadd_ps(a1, bj, hi[j]);
        }
    }
    __mmask16 m0, m1;
    row_masks(mr, &m0, &m1);
#pragma GCC unroll 12
    for (int j = 0; j < NR; j++) {
        if (j < nr) store_column((float *)((char *)c + j * ldc), m0, m1, lo[j], hi[j], accumulate);
    }
}

const tarn_cpu_gemm_pack_f32_fn tarn_cpu_gemm_pack_f32__avx512   = pack_f32_avx512;
const tarn_cpu_gemm_f32_panel_fn tarn_cpu_gemm_f32_panel__avx512 = f32_panel_avx512;

// ---- integer panels ----

#if defined(__AVX512VNNI__) && defined(__AVX2__) && defined(__F16C__)
#include "block-layout.h"
#include "kernels/vec-dot/x86-common.h"

// The 32 signed values of block b of a weight row with the Q8_0 partner.
static inline __m256i block_values(tarn_type type, const void *row, int64_t b, float *d) {
    switch (type) {
        case TARN_TYPE_Q4_0: {
            const block_q4_0 *x = (const block_q4_0 *)row + b;
            *d                  = _cvtsh_ss(x->d);
            return _mm256_sub_epi8(tarn_x86_unpack_nibbles(x->qs), _mm256_set1_epi8(8));
        }
        case TARN_TYPE_Q5_0: {
            const block_q5_0 *x = (const block_q5_0 *)row + b;
            *d                  = _cvtsh_ss(x->d);
            // q5 - 16 is the nibble with 0xF0 or-ed in wherever the fifth bit is clear.
            const __m256i high = _mm256_andnot_si256(tarn_x86_bits_to_bytes(x->qh), _mm256_set1_epi8((char)0xF0));
            return _mm256_or_si256(tarn_x86_unpack_nibbles(x->qs), high);
        }
        default: {
            const block_q8_0 *x = (const block_q8_0 *)row + b;
            *d                  = _cvtsh_ss(x->d);
            return _mm256_loadu_si256((const __m256i *)x->qs);
        }
    }
}

// Per block: twelve integer accumulators (two row vectors by six columns)
// start from the rows' +128 correction and take eight 8-bit dot-product
// steps, one per group of four values; the exact block sums are then
// converted and added with the scale products into twelve f32 accumulators.
static void q8_panel_avx512(int64_t nb, const tarn_cpu_gemm_q8_a_block *a, const tarn_cpu_gemm_q8_b_block *b, float *c,
                            size_t ldc, int mr, int nr, int accumulate) {
    enum { NR = TARN_CPU_GEMM_NR_Q8 };
    __m512 lo[NR], hi[NR];
#pragma GCC unroll 6
    for (int j = 0; j < NR; j++) lo[j] = hi[j] = _mm512_setzero_ps();
    for (int64_t blk = 0; blk < nb; blk++) {
        const tarn_cpu_gemm_q8_a_block *x = a + blk;
        const tarn_cpu_gemm_q8_b_block *y = b + blk;
        const __m512i c0 = _mm512_loadu_si512(x->corr), c1 = _mm512_loadu_si512(x->corr + 16);
        __m512i s0[NR], s1[NR];
#pragma GCC unroll 6
        for (int j = 0; j < NR; j++) s0[j] = c0, s1[j] = c1;
#pragma GCC unroll 8
        for (int g = 0; g < 8; g++) {
            const __m512i x0 = _mm512_loadu_si512(x->q[g][0]), x1 = _mm512_loadu_si512(x->q[g][16]);
#pragma GCC unroll 6
            for (int j = 0; j < NR; j++) {
                int32_t w;
                memcpy(&w, y->q[g][j], sizeof w);
                const __m512i yj = _mm512_set1_epi32(w);
                s0[j]            = _mm512_dpbusd_epi32(s0[j], yj, x0);
                s1[j]            = _mm512_dpbusd_epi32(s1[j], yj, x1);
            }
        }
        const __m512 d0 = _mm512_loadu_ps(x->d), d1 = _mm512_loadu_ps(x->d + 16);
#pragma GCC unroll 6
        for (int j = 0; j < NR; j++) {
            const __m512 dy = _mm512_set1_ps(y->d[j]);
            lo[j]           = _mm512_fmadd_ps(_mm512_cvtepi32_ps(s0[j]), _mm512_mul_ps(d0, dy), lo[j]);
            hi[j]           = _mm512_fmadd_ps(_mm512_cvtepi32_ps(s1[j]), _mm512_mul_ps(d1, dy), hi[j]);
        }
    }
    __mmask16 m0, m1;
    row_masks(mr, &m0, &m1);
#pragma GCC unroll 6
    for (int j = 0; j < NR; j++) {
        if (j < nr) store_column((float *)((char *)c + j * ldc), m0, m1, lo[j], hi[j], accumulate);
    }
}

// Index vectors of one transposing stage: output register pairs (A', B')
// from input pairs (A, B) that swap the register bit with lane bit m.
static inline void swap_indices(int m, __m512i *ia, __m512i *ib) {
    alignas(64) int32_t a[16], b[16];
    for (int l = 0; l < 16; l++) {
        const int from_b = (l & m) ? 16 : 0;
        a[l]             = (l & ~m) | from_b;
        b[l]             = (l | m) | from_b;
    }
    *ia = _mm512_load_si512(a);
    *ib = _mm512_load_si512(b);
}

// Block b of sixteen rows into the panel's rows r0..r0+15: the rows' 32
// values are a 16 x 8 matrix of four-byte groups, transposed in three
// stages that each swap one bit of the register index (row bits r0, r1,
// r2; r3 is the lane's top bit) with one bit of the lane index (group bits
// g0, g1, g2), so that register g ends with group g of every row.
static void pack_q8_a_rows16(tarn_type type, const char *const *rows, int n, int64_t b, int r0,
                             tarn_cpu_gemm_q8_a_block *out, const __m512i idx[3][2]) {
    __m256i v[16];
    for (int r = 0; r < 16; r++) {
        out->d[r0 + r] = 0.0f;
        v[r]           = r0 + r < n ? block_values(type, rows[r0 + r], b, &out->d[r0 + r]) : _mm256_setzero_si256();
    }
    __m512i z[8];
    for (int p = 0; p < 8; p++) z[p] = _mm512_inserti64x4(_mm512_castsi256_si512(v[p]), v[p + 8], 1);
    for (int stage = 0; stage < 3; stage++) {
        const int bit = 1 << stage;
        for (int p = 0; p < 8; p++) {
            if (p & bit) continue;
            const __m512i a = z[p], c = z[p | bit];
            z[p]       = _mm512_permutex2var_epi32(a, idx[stage][0], c);
            z[p | bit] = _mm512_permutex2var_epi32(a, idx[stage][1], c);
        }
    }
    __m512i sums = _mm512_setzero_si512();
    for (int g = 0; g < 8; g++) {
        _mm512_storeu_si512(out->q[g][r0], z[g]);
        sums = _mm512_dpbusd_epi32(sums, _mm512_set1_epi8((char)0x80), z[g]);
    }
    _mm512_storeu_si512(out->corr + r0, _mm512_sub_epi32(_mm512_setzero_si512(), sums));
}

static void pack_q8_a_avx512(tarn_type type, const char *const *rows, int n, int64_t nb,
                             tarn_cpu_gemm_q8_a_block *panel) {
    __m512i idx[3][2];
    for (int stage = 0; stage < 3; stage++) swap_indices(1 << stage, &idx[stage][0], &idx[stage][1]);
    for (int64_t b = 0; b < nb; b++) {
        for (int r0 = 0; r0 < TARN_CPU_GEMM_MR; r0 += 16) pack_q8_a_rows16(type, rows, n, b, r0, panel + b, idx);
    }
}

const tarn_cpu_gemm_q8_panel_fn tarn_cpu_gemm_q8_panel__avx512   = q8_panel_avx512;
const tarn_cpu_gemm_pack_q8_a_fn tarn_cpu_gemm_pack_q8_a__avx512 = pack_q8_a_avx512;
#else
// Without the 8-bit dot-product instruction the integer panels do not pay;
// such products take the row dot products.
const tarn_cpu_gemm_q8_panel_fn tarn_cpu_gemm_q8_panel__avx512   = NULL;
const tarn_cpu_gemm_pack_q8_a_fn tarn_cpu_gemm_pack_q8_a__avx512 = NULL;
#endif

#endif
