// AVX-512 attention kernels: sixteen lanes, masked tails; score tiles in
// register blocks of 4 query rows x 16 keys.
#include "kernels/kernels.h"

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512DQ__) && defined(__AVX512VL__)
// GCC 12 reports the placeholders inside its own AVX-512 intrinsics as
// uninitialised; the warning is about the header, not this code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

static inline __mmask16 tail_mask(int64_t left) {
    return (__mmask16)((1u << left) - 1u);
}

static inline __m512 load_half(__mmask16 m, const uint16_t *x) {
    return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, x));
}

float tarn_cpu_attn_dot_f16__avx512(int64_t n, const uint16_t *x, const uint16_t *y) {
    __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps();
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        a0 = _mm512_fmadd_ps(load_half(0xFFFF, x + i), load_half(0xFFFF, y + i), a0);
        a1 = _mm512_fmadd_ps(load_half(0xFFFF, x + i + 16), load_half(0xFFFF, y + i + 16), a1);
    }
    for (; i < n; i += 16) {
        __mmask16 m = n - i >= 16 ? (__mmask16)0xFFFF : tail_mask(n - i);
        a0          = _mm512_fmadd_ps(load_half(m, x + i), load_half(m, y + i), a0);
    }
    return _mm512_reduce_add_ps(_mm512_add_ps(a0, a1));
}

float tarn_cpu_attn_dot_f32__avx512(int64_t n, const float *x, const float *y) {
    __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps();
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        a0 = _mm512_fmadd_ps(_mm512_loadu_ps(x + i), _mm512_loadu_ps(y + i), a0);
        a1 = _mm512_fmadd_ps(_mm512_loadu_ps(x + i + 16), _mm512_loadu_ps(y + i + 16), a1);
    }
    for (; i < n; i += 16) {
        __mmask16 m = n - i >= 16 ? (__mmask16)0xFFFF : tail_mask(n - i);
        a0          = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, x + i), _mm512_maskz_loadu_ps(m, y + i), a0);
    }
    return _mm512_reduce_add_ps(_mm512_add_ps(a0, a1));
}

// Register block: 4 rows x 64 columns, sixteen accumulators, so each step
// issues 16 multiply-adds for 4 loads and 4 broadcasts.
void tarn_cpu_attn_scores__avx512(int n_a, int64_t dk, float *s, const float *a, const float *bt) {
    const int T = TARN_CPU_ATTN_TILE;
    for (int r = 0; r < n_a; r += 4) {
        const float *a0 = a + r * dk, *a1 = a0 + dk, *a2 = a1 + dk, *a3 = a2 + dk;
        __m512 x[4][4];
        for (int i = 0; i < 4; i++)
            for (int b = 0; b < 4; b++) x[i][b] = _mm512_setzero_ps();
        for (int64_t d = 0; d < dk; d++) {
            const float *row = bt + d * T;
            __m512 k0 = _mm512_loadu_ps(row), k1 = _mm512_loadu_ps(row + 16);
            __m512 k2 = _mm512_loadu_ps(row + 32), k3 = _mm512_loadu_ps(row + 48);
            // Left to itself the compiler folds these loads into each of the
            // four multiply-adds that use them: 20 loads per 16 multiply-adds,
            // more than the cache serves once the tile falls out of L1.
            __asm__("" : "+v"(k0), "+v"(k1), "+v"(k2), "+v"(k3));
            const float *ai[4] = {a0, a1, a2, a3};
            for (int i = 0; i < 4; i++) {
                const __m512 q = _mm512_set1_ps(ai[i][d]);
                x[i][0]        = _mm512_fmadd_ps(q, k0, x[i][0]);
                x[i][1]        = _mm512_fmadd_ps(q, k1, x[i][1]);
                x[i][2]        = _mm512_fmadd_ps(q, k2, x[i][2]);
                x[i][3]        = _mm512_fmadd_ps(q, k3, x[i][3]);
            }
        }
        for (int i = 0; i < 4; i++)
            for (int b = 0; b < 4; b++) _mm512_storeu_ps(s + (r + i) * T + 16 * b, x[i][b]);
    }
}

// Masks of the four 16-float pieces of outputs [j, j + 64) of a row of dv.
static inline void piece_masks(int64_t dv, int64_t j, __mmask16 m[4]) {
    for (int b = 0; b < 4; b++) {
        const int64_t left = dv - j - 16 * b;
        m[b]               = left >= 16 ? (__mmask16)0xFFFF : left > 0 ? tail_mask(left) : (__mmask16)0;
    }
}

// Register block: 4 rows x 64 outputs (masked at the end of a row); each key
// brings 4 value loads and 4 weight broadcasts for 16 multiply-adds.
static void values_4rows(int n_keys, int64_t dv, float *acc, const float *wt, const float *v, int64_t j) {
    const int T = TARN_CPU_ATTN_TILE;
    __mmask16 m[4];
    piece_masks(dv, j, m);
    float *a0 = acc + j, *a1 = a0 + dv, *a2 = a1 + dv, *a3 = a2 + dv;
#define TARN_LOAD_ROW(a, x)                                                                   \
    __m512 x##0 = _mm512_maskz_loadu_ps(m[0], a), x##1 = _mm512_maskz_loadu_ps(m[1], a + 16); \
    __m512 x##2 = _mm512_maskz_loadu_ps(m[2], a + 32), x##3 = _mm512_maskz_loadu_ps(m[3], a + 48);
    TARN_LOAD_ROW(a0, x0)
    TARN_LOAD_ROW(a1, x1)
    TARN_LOAD_ROW(a2, x2)
    TARN_LOAD_ROW(a3, x3)
#undef TARN_LOAD_ROW
    for (int c = 0; c < n_keys; c++) {
        const float *vc = v + c * dv + j;
        const __m512 v0 = _mm512_maskz_loadu_ps(m[0], vc), v1 = _mm512_maskz_loadu_ps(m[1], vc + 16);
        const __m512 v2 = _mm512_maskz_loadu_ps(m[2], vc + 32), v3 = _mm512_maskz_loadu_ps(m[3], vc + 48);
        const float *w = wt + c * T;
#define TARN_FMA_ROW(i)                                     \
    {                                                       \
        const __m512 wi = _mm512_set1_ps(w[i]);             \
        x##i##0         = _mm512_fmadd_ps(wi, v0, x##i##0); \
        x##i##1         = _mm512_fmadd_ps(wi, v1, x##i##1); \
        x##i##2         = _mm512_fmadd_ps(wi, v2, x##i##2); \
        x##i##3         = _mm512_fmadd_ps(wi, v3, x##i##3); \
    }
        TARN_FMA_ROW(0)
        TARN_FMA_ROW(1)
        TARN_FMA_ROW(2)
        TARN_FMA_ROW(3)
#undef TARN_FMA_ROW
    }
#define TARN_STORE_ROW(a, x)                                                         \
    _mm512_mask_storeu_ps(a, m[0], x##0), _mm512_mask_storeu_ps(a + 16, m[1], x##1); \
    _mm512_mask_storeu_ps(a + 32, m[2], x##2), _mm512_mask_storeu_ps(a + 48, m[3], x##3);
    TARN_STORE_ROW(a0, x0)
    TARN_STORE_ROW(a1, x1)
    TARN_STORE_ROW(a2, x2)
    TARN_STORE_ROW(a3, x3)
#undef TARN_STORE_ROW
}

// One row x 64 outputs, for the rows left over after blocks of four.
static void values_1row(int n_keys, int64_t dv, float *acc, const float *wt, const float *v, int64_t j) {
    const int T = TARN_CPU_ATTN_TILE;
    __mmask16 m[4];
    piece_masks(dv, j, m);
    float *a  = acc + j;
    __m512 x0 = _mm512_maskz_loadu_ps(m[0], a), x1 = _mm512_maskz_loadu_ps(m[1], a + 16);
    __m512 x2 = _mm512_maskz_loadu_ps(m[2], a + 32), x3 = _mm512_maskz_loadu_ps(m[3], a + 48);
    for (int c = 0; c < n_keys; c++) {
        const float *vc = v + c * dv + j;
        const __m512 w  = _mm512_set1_ps(wt[c * T]);
        x0              = _mm512_fmadd_ps(w, _mm512_maskz_loadu_ps(m[0], vc), x0);
        x1              = _mm512_fmadd_ps(w, _mm512_maskz_loadu_ps(m[1], vc + 16), x1);
        x2              = _mm512_fmadd_ps(w, _mm512_maskz_loadu_ps(m[2], vc + 32), x2);
        x3              = _mm512_fmadd_ps(w, _mm512_maskz_loadu_ps(m[3], vc + 48), x3);
    }
    _mm512_mask_storeu_ps(a, m[0], x0);
    _mm512_mask_storeu_ps(a + 16, m[1], x1);
    _mm512_mask_storeu_ps(a + 32, m[2], x2);
    _mm512_mask_storeu_ps(a + 48, m[3], x3);
}

// exp(x) = 2^k exp(r), k = round(x log2 e), r = x - k ln 2 in two steps;
// exp(r) by its degree-6 Taylor polynomial (|r| <= ln2/2, error near 1 ulp).
// Arguments below -87 give 0 (that covers -inf); above 88 are clamped.
static inline __m512 exp16(__m512 x) {
    const __mmask16 keep = _mm512_cmp_ps_mask(x, _mm512_set1_ps(-87.0f), _CMP_GE_OQ);
    x                    = _mm512_min_ps(_mm512_max_ps(x, _mm512_set1_ps(-87.0f)), _mm512_set1_ps(88.0f));
    const __m512 k       = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                                _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r             = _mm512_fmadd_ps(k, _mm512_set1_ps(-0.693145751953125f), x);
    r                    = _mm512_fmadd_ps(k, _mm512_set1_ps(-1.428606765330187e-06f), r);
    __m512 p             = _mm512_set1_ps(1.0f / 720);
    p                    = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 120));
    p                    = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 24));
    p                    = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 6));
    p                    = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.5f));
    p                    = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
    p                    = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
    return _mm512_maskz_mov_ps(keep, _mm512_scalef_ps(p, k));
}

void tarn_cpu_attn_exp_tile__avx512(int n_keys, float *s, const float *shift, float *sums) {
    const int T = TARN_CPU_ATTN_TILE;
    __m512 sh[4], sum[4];
    for (int b = 0; b < 4; b++) sh[b] = _mm512_loadu_ps(shift + 16 * b), sum[b] = _mm512_loadu_ps(sums + 16 * b);
    for (int c = 0; c < n_keys; c++) {
        float *row = s + c * T;
        for (int b = 0; b < 4; b++) {
            const __m512 e = exp16(_mm512_sub_ps(_mm512_loadu_ps(row + 16 * b), sh[b]));
            _mm512_storeu_ps(row + 16 * b, e);
            sum[b] = _mm512_add_ps(sum[b], e);
        }
    }
    for (int b = 0; b < 4; b++) _mm512_storeu_ps(sums + 16 * b, sum[b]);
}

void tarn_cpu_attn_values__avx512(int n_rows, int n_keys, int64_t dv, float *acc, const float *wt, const float *v) {
    for (int64_t j = 0; j < dv; j += 64) {
        int r = 0;
        for (; r + 4 <= n_rows; r += 4) values_4rows(n_keys, dv, acc + r * dv, wt + r, v, j);
        for (; r < n_rows; r++) values_1row(n_keys, dv, acc + r * dv, wt + r, v, j);
    }
}

// Lane j of the result: the sum of the lanes of v[j]. Pairs of vectors are
// interleaved and added level by level (within 128-bit lanes, then across
// them), 45 instructions for 16 sums.
static inline __m512 sum_lanes16(const __m512 *v) {
    __m512 p[8], q[4];
    for (int i = 0; i < 8; i++) {
        p[i] = _mm512_add_ps(_mm512_unpacklo_ps(v[2 * i], v[2 * i + 1]), _mm512_unpackhi_ps(v[2 * i], v[2 * i + 1]));
    }
    for (int i = 0; i < 4; i++) {
        const __m512d a = _mm512_castps_pd(p[2 * i]), b = _mm512_castps_pd(p[2 * i + 1]);
        q[i] = _mm512_add_ps(_mm512_castpd_ps(_mm512_unpacklo_pd(a, b)), _mm512_castpd_ps(_mm512_unpackhi_pd(a, b)));
    }
    // q[i], 128-bit lane L: keys 4i..4i+3 summed over the elements of lane L.
    const __m512 s01 = _mm512_add_ps(_mm512_shuffle_f32x4(q[0], q[1], _MM_SHUFFLE(2, 0, 2, 0)),
                                     _mm512_shuffle_f32x4(q[0], q[1], _MM_SHUFFLE(3, 1, 3, 1)));
    const __m512 s23 = _mm512_add_ps(_mm512_shuffle_f32x4(q[2], q[3], _MM_SHUFFLE(2, 0, 2, 0)),
                                     _mm512_shuffle_f32x4(q[2], q[3], _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm512_add_ps(_mm512_shuffle_f32x4(s01, s23, _MM_SHUFFLE(2, 0, 2, 0)),
                         _mm512_shuffle_f32x4(s01, s23, _MM_SHUFFLE(3, 1, 3, 1)));
}

// Sixteen keys at a time, one accumulator each, their sums reduced together;
// keys past the last sixteen take the row dot product.
void tarn_cpu_attn_keys_f16__avx512(int n_keys, int64_t dk, float *s, const uint16_t *k, size_t k_stride,
                                    const uint16_t *q) {
    int j = 0;
    for (; j + 16 <= n_keys; j += 16) {
        __m512 acc[16];
        for (int r = 0; r < 16; r++) acc[r] = _mm512_setzero_ps();
        for (int64_t d = 0; d < dk; d += 16) {
            const __mmask16 m = dk - d >= 16 ? (__mmask16)0xFFFF : tail_mask(dk - d);
            const __m512 qv   = load_half(m, q + d);
            for (int r = 0; r < 16; r++) acc[r] = _mm512_fmadd_ps(load_half(m, k + (j + r) * k_stride + d), qv, acc[r]);
        }
        _mm512_storeu_ps(s + j, sum_lanes16(acc));
    }
    for (; j < n_keys; j++) s[j] = tarn_cpu_attn_dot_f16__avx512(dk, k + j * k_stride, q);
}

// 64 accumulator elements stay in registers across the keys.
void tarn_cpu_attn_values_f16__avx512(int n_keys, int64_t dv, float *acc, const uint16_t *v, size_t v_stride,
                                      const float *w) {
    for (int64_t d0 = 0; d0 < dv; d0 += 64) {
        __mmask16 m[4];
        __m512 a[4];
        for (int b = 0; b < 4; b++) {
            const int64_t left = dv - d0 - 16 * b;
            m[b]               = left >= 16 ? (__mmask16)0xFFFF : left > 0 ? tail_mask(left) : (__mmask16)0;
            a[b]               = _mm512_maskz_loadu_ps(m[b], acc + d0 + 16 * b);
        }
        for (int j = 0; j < n_keys; j++) {
            if (w[j] == 0.0f) continue;
            const __m512 wv    = _mm512_set1_ps(w[j]);
            const uint16_t *vr = v + j * v_stride + d0;
            for (int b = 0; b < 4; b++) a[b] = _mm512_fmadd_ps(load_half(m[b], vr + 16 * b), wv, a[b]);
        }
        for (int b = 0; b < 4; b++) _mm512_mask_storeu_ps(acc + d0 + 16 * b, m[b], a[b]);
    }
}

// Queries and keys of the rows form are widened into these stack buffers;
// longer rows go row by row.
static const int64_t ROWS_MAX_DK = 256;

// n rows of binary16 values widened into rows of ld floats, zero past dk up
// to the next multiple of 16.
static void widen_rows(int n, int64_t dk, const uint16_t *x, size_t stride, float *out, int64_t ld) {
    for (int r = 0; r < n; r++) {
        for (int64_t d = 0; d < dk; d += 16) {
            const __mmask16 m = dk - d >= 16 ? (__mmask16)0xFFFF : tail_mask(dk - d);
            _mm512_store_ps(out + r * ld + d, load_half(m, x + r * stride + d));
        }
    }
}

// Each block of sixteen keys is widened once; every row then runs the
// single-row kernel's sums over it (masked lanes are zero there as here).
void tarn_cpu_attn_keys_f16_rows__avx512(int n_rows, int n_keys, int64_t dk, float *s, size_t s_stride,
                                         const uint16_t *k, size_t k_stride, const uint16_t *q, size_t q_stride) {
    if (dk > ROWS_MAX_DK) {
        for (int r = 0; r < n_rows; r++) {
            tarn_cpu_attn_keys_f16__avx512(n_keys, dk, s + r * s_stride, k, k_stride, q + r * q_stride);
        }
        return;
    }
    alignas(64) float qf[TARN_CPU_ATTN_ROWS][ROWS_MAX_DK];
    alignas(64) float kf[16][ROWS_MAX_DK];
    widen_rows(n_rows, dk, q, q_stride, &qf[0][0], ROWS_MAX_DK);
    int j = 0;
    for (; j + 16 <= n_keys; j += 16) {
        widen_rows(16, dk, k + j * k_stride, k_stride, &kf[0][0], ROWS_MAX_DK);
        for (int r = 0; r < n_rows; r++) {
            __m512 acc[16];
            for (int i = 0; i < 16; i++) acc[i] = _mm512_setzero_ps();
            for (int64_t d = 0; d < dk; d += 16) {
                const __m512 qv = _mm512_load_ps(qf[r] + d);
                for (int i = 0; i < 16; i++) acc[i] = _mm512_fmadd_ps(_mm512_load_ps(kf[i] + d), qv, acc[i]);
            }
            _mm512_storeu_ps(s + r * s_stride + j, sum_lanes16(acc));
        }
    }
    for (; j < n_keys; j++) {
        for (int r = 0; r < n_rows; r++) {
            s[r * s_stride + j] = tarn_cpu_attn_dot_f16__avx512(dk, k + j * k_stride, q + r * q_stride);
        }
    }
}

// NR rows' accumulators (64 elements each) in registers; each value row is
// widened once for all of them.
template <int NR>
static void values_rows_block(int n_keys, int64_t dv, int64_t d0, float *acc, size_t acc_stride, const uint16_t *v,
                              size_t v_stride, const float *w, size_t w_stride) {
    __mmask16 m[4];
    __m512 a[NR][4];
    for (int b = 0; b < 4; b++) {
        const int64_t left = dv - d0 - 16 * b;
        m[b]               = left >= 16 ? (__mmask16)0xFFFF : left > 0 ? tail_mask(left) : (__mmask16)0;
        for (int r = 0; r < NR; r++) a[r][b] = _mm512_maskz_loadu_ps(m[b], acc + r * acc_stride + d0 + 16 * b);
    }
    for (int j = 0; j < n_keys; j++) {
        __m512 vv[4];
        for (int b = 0; b < 4; b++) vv[b] = load_half(m[b], v + j * v_stride + d0 + 16 * b);
        for (int r = 0; r < NR; r++) {
            const float wj = w[r * w_stride + j];
            if (wj == 0.0f) continue;
            const __m512 wv = _mm512_set1_ps(wj);
            for (int b = 0; b < 4; b++) a[r][b] = _mm512_fmadd_ps(vv[b], wv, a[r][b]);
        }
    }
    for (int b = 0; b < 4; b++) {
        for (int r = 0; r < NR; r++) _mm512_mask_storeu_ps(acc + r * acc_stride + d0 + 16 * b, m[b], a[r][b]);
    }
}

// Up to four rows at a time, 64 elements at a time.
void tarn_cpu_attn_values_f16_rows__avx512(int n_rows, int n_keys, int64_t dv, float *acc, size_t acc_stride,
                                           const uint16_t *v, size_t v_stride, const float *w, size_t w_stride) {
    for (int r0 = 0; r0 < n_rows; r0 += 4) {
        float *ar       = acc + r0 * acc_stride;
        const float *wr = w + r0 * w_stride;
        for (int64_t d0 = 0; d0 < dv; d0 += 64) {
            switch (n_rows - r0 < 4 ? n_rows - r0 : 4) {
                case 1:
                    values_rows_block<1>(n_keys, dv, d0, ar, acc_stride, v, v_stride, wr, w_stride);
                    break;
                case 2:
                    values_rows_block<2>(n_keys, dv, d0, ar, acc_stride, v, v_stride, wr, w_stride);
                    break;
                case 3:
                    values_rows_block<3>(n_keys, dv, d0, ar, acc_stride, v, v_stride, wr, w_stride);
                    break;
                default:
                    values_rows_block<4>(n_keys, dv, d0, ar, acc_stride, v, v_stride, wr, w_stride);
                    break;
            }
        }
    }
}

#endif
