// Packing of the fused attention's tile operands (layouts in amx.h), the
// plain split of f32 panels, and the plain loops over the packed operands:
// the reference of the tile kernels and what tests run without tiles.
#include <math.h>
#include <string.h>

#include "cpu-features.h"
#include "kernels/amx/amx.h"

static const int T = TARN_CPU_AMX_ATTN_TILE;

static int64_t padded_keys(int64_t n) {
    return (n + T - 1) / T * T;
}

void tarn_cpu_amx_attn_pack_keys(int64_t dk, int64_t n, const void *k0, size_t stride, uint16_t *k) {
    const int64_t n_pad = padded_keys(n);
    uint16_t *hi = k, *lo = k + n_pad * dk;
    memset(hi + n * dk, 0, (size_t)((n_pad - n) * dk) * sizeof *hi);
    memset(lo + n * dk, 0, (size_t)((n_pad - n) * dk) * sizeof *lo);
    for (int64_t c = 0; c < n; c++) {
        tarn_cpu_amx_split_half_row((const uint16_t *)((const char *)k0 + c * stride), dk, hi + c * dk, lo + c * dk);
    }
}

void tarn_cpu_amx_attn_pack_values(int64_t dv, int64_t n, const void *v0, size_t stride, uint16_t *v) {
    const int64_t n_pad = padded_keys(n);
    const size_t part   = (size_t)(n_pad * dv);
    memset(v, 0, 2 * part * sizeof *v);
    uint16_t hi[1024], lo[1024];
    for (int64_t c = 0; c < n; c++) {
        for (int64_t j0 = 0; j0 < dv; j0 += 1024) {
            const int64_t m = dv - j0 < 1024 ? dv - j0 : 1024;
            tarn_cpu_amx_split_half_row((const uint16_t *)((const char *)v0 + c * stride) + j0, m, hi, lo);
            for (int64_t j = 0; j < m; j++) {
                const int64_t col = j0 + j;
                const size_t at   = (size_t)((c / 32) * (dv / 16) + col / 16) * 512 + (size_t)(col % 16) * 32 + c % 32;
                v[at]             = hi[j];
                v[part + at]      = lo[j];
            }
        }
    }
}

// The truncated parts of x: p0 its first 8 significant bits, p1 the next 8
// of the rest (the bits after those are dropped).
static void split2(float x, uint16_t *p0, uint16_t *p1) {
    const uint32_t b0 = tarn_cpu_half_f32_to_bits(x);
    const float r1    = isfinite(x) ? x - tarn_cpu_half_bits_to_f32(b0 & 0xFFFF0000u) : 0.0f;
    *p0               = (uint16_t)(b0 >> 16);
    *p1               = (uint16_t)(tarn_cpu_half_f32_to_bits(r1) >> 16);
}

void tarn_cpu_amx_attn_pack_pairs__scalar(int64_t n, const float *x, uint16_t *pairs) {
    const size_t part = (size_t)n * T;
    for (int64_t i = 0; i < n; i++) {
        for (int r = 0; r < T; r++) {
            const size_t at =
                (size_t)((i / 32) * 4 + r / 16) * 512 + (size_t)((i % 32) / 2) * 32 + (r % 16) * 2 + i % 2;
            split2(x[i * T + r], &pairs[at], &pairs[part + at]);
        }
    }
}

void tarn_cpu_amx_attn_pack_pairs(int64_t n, const float *x, uint16_t *pairs) {
    static const tarn_cpu_amx_pack_pairs_fn fn =
        tarn_cpu_amx_attn_pack_pairs__avx512 != NULL && tarn_cpu_features_get()->avx512f
            ? tarn_cpu_amx_attn_pack_pairs__avx512
            : tarn_cpu_amx_attn_pack_pairs__scalar;
    fn(n, x, pairs);
}

// Which parts of the binary16 side (first) meet which parts of the f32 side
// (second): all but the two low parts.
static const int PART_PRODUCTS[3][2] = {{0, 0}, {1, 0}, {0, 1}};

// One value of a pairs layout: row i, lane r of a panel of n rows.
static float pair_value(const uint16_t *pairs, int64_t i, int r) {
    return tarn_cpu_amx_bf16_to_f32(
        pairs[(size_t)((i / 32) * 4 + r / 16) * 512 + (size_t)((i % 32) / 2) * 32 + (r % 16) * 2 + i % 2]);
}

void tarn_cpu_amx_attn_scores__reference(int64_t dk, const uint16_t *k, size_t k_part, const uint16_t *q, float *s) {
    const size_t q_part = (size_t)dk * T;
    for (int c = 0; c < T; c++) {
        for (int r = 0; r < T; r++) {
            float sum = 0.0f;
            for (int64_t d = 0; d < dk; d++) {
                for (const auto &pp : PART_PRODUCTS) {
                    sum += tarn_cpu_amx_bf16_to_f32(k[pp[0] * k_part + (size_t)c * dk + d]) *
                           pair_value(q + pp[1] * q_part, d, r);
                }
            }
            s[c * T + r] = sum;
        }
    }
}

void tarn_cpu_amx_attn_values__reference(int64_t dv, const uint16_t *v, size_t v_part, const uint16_t *w, float *acct) {
    const size_t w_part = (size_t)T * T;
    for (int64_t j = 0; j < dv; j++) {
        for (int r = 0; r < T; r++) {
            float sum = acct[j * T + r];
            for (int c = 0; c < T; c++) {
                const size_t at = (size_t)((c / 32) * (dv / 16) + j / 16) * 512 + (size_t)(j % 16) * 32 + c % 32;
                for (const auto &pp : PART_PRODUCTS) {
                    sum += tarn_cpu_amx_bf16_to_f32(v[pp[0] * v_part + at]) * pair_value(w + pp[1] * w_part, c, r);
                }
            }
            acct[j * T + r] = sum;
        }
    }
}
