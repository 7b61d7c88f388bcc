// Reference quantizers and dequantizers of the block types, the bulk
// conversion entry point and row validation. Portable scalar C++.
//
// Divisions, in order: shared helpers, dequantizers, 32-element quantizers,
// scale searches, K-quant quantizers, bulk conversion, validation.
//
// Floating-point expressions here are evaluated exactly as written (the file
// is compiled without contraction into fused multiply-adds): the bytes they
// produce are a file format and must not depend on the processor.
#include "tarn-quants.h"

#include <float.h>
#include <stddef.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "block-layout.h"

// ---- shared helpers ----

// Round to nearest, ties to even, for |v| < 2^22: adding 1.5 * 2^23 leaves
// the rounded integer in the low mantissa bits.
static inline int round_to_int(float v) {
    float shifted = v + 12582912.f;
    int32_t bits;
    memcpy(&bits, &shifted, sizeof(bits));
    return (bits & 0x007fffff) - 0x00400000;
}

static inline int clamp_int(int v, int lo, int hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}
static inline int min_int(int a, int b) {
    return a < b ? a : b;
}

static inline float half_to_f32(tarn_fp16_t h) {
    return tarn_fp16_to_fp32(h);
}
static inline tarn_fp16_t f32_to_half(float f) {
    return tarn_fp32_to_fp16(f);
}

// Element of largest magnitude, the first one on ties (sign kept).
static float largest_magnitude(const float *x, int n) {
    float amax = 0.0f, max = 0.0f;
    for (int j = 0; j < n; ++j) {
        if (amax < fabsf(x[j])) {
            amax = fabsf(x[j]);
            max  = x[j];
        }
    }
    return max;
}

static uint32_t load_u32_le(const uint8_t *p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static void store_u32_le(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

// 6-bit scale and min of sub-block j (0..7) of a Q4_K/Q5_K block: the first
// four live in the low six bits of bytes j and j+4; the last four keep their
// low nibbles in byte j+4 and their top two bits in the spare bits of the
// first eight bytes.
static inline void get_scale_min_k4(int j, const uint8_t *q, uint8_t *sc, uint8_t *m) {
    if (j < 4) {
        *sc = q[j] & 63;
        *m  = q[j + 4] & 63;
    } else {
        *sc = (q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4);
        *m  = (q[j + 4] >> 4) | ((q[j - 0] >> 6) << 4);
    }
}

// Scale j (0..15) of a Q3_K block, still offset by 32.
static inline int get_scale_k3(int j, const uint8_t *q) {
    int low  = j < 8 ? (q[j] & 0xF) : (q[j - 8] >> 4);
    int high = (q[8 + j % 4] >> (2 * (j / 4))) & 3;
    return low | (high << 4);
}

// ---- dequantizers ----

void dequantize_row_q4_0(const void *vx, float *y, int64_t k) {
    const block_q4_0 *x = (const block_q4_0 *)vx;
    for (int64_t i = 0; i < k / QK4_0; ++i) {
        const float d = half_to_f32(x[i].d);
        for (int j = 0; j < QK4_0 / 2; ++j) {
            y[i * QK4_0 + j]             = ((x[i].qs[j] & 0xF) - 8) * d;
            y[i * QK4_0 + j + QK4_0 / 2] = ((x[i].qs[j] >> 4) - 8) * d;
        }
    }
}

void dequantize_row_q4_1(const void *vx, float *y, int64_t k) {
    const block_q4_1 *x = (const block_q4_1 *)vx;
    for (int64_t i = 0; i < k / QK4_1; ++i) {
        const float d = half_to_f32(x[i].d);
        const float m = half_to_f32(x[i].m);
        for (int j = 0; j < QK4_1 / 2; ++j) {
            y[i * QK4_1 + j]             = (x[i].qs[j] & 0xF) * d + m;
            y[i * QK4_1 + j + QK4_1 / 2] = (x[i].qs[j] >> 4) * d + m;
        }
    }
}

void dequantize_row_q5_0(const void *vx, float *y, int64_t k) {
    const block_q5_0 *x = (const block_q5_0 *)vx;
    for (int64_t i = 0; i < k / QK5_0; ++i) {
        const float d    = half_to_f32(x[i].d);
        const uint32_t h = load_u32_le(x[i].qh);
        for (int j = 0; j < QK5_0 / 2; ++j) {
            const int q0                 = (x[i].qs[j] & 0xF) | (((h >> j) & 1) << 4);
            const int q1                 = (x[i].qs[j] >> 4) | (((h >> (j + 16)) & 1) << 4);
            y[i * QK5_0 + j]             = (q0 - 16) * d;
            y[i * QK5_0 + j + QK5_0 / 2] = (q1 - 16) * d;
        }
    }
}

void dequantize_row_q5_1(const void *vx, float *y, int64_t k) {
    const block_q5_1 *x = (const block_q5_1 *)vx;
    for (int64_t i = 0; i < k / QK5_1; ++i) {
        const float d    = half_to_f32(x[i].d);
        const float m    = half_to_f32(x[i].m);
        const uint32_t h = load_u32_le(x[i].qh);
        for (int j = 0; j < QK5_1 / 2; ++j) {
            const int q0                 = (x[i].qs[j] & 0xF) | (((h >> j) & 1) << 4);
            const int q1                 = (x[i].qs[j] >> 4) | (((h >> (j + 16)) & 1) << 4);
            y[i * QK5_1 + j]             = q0 * d + m;
            y[i * QK5_1 + j + QK5_1 / 2] = q1 * d + m;
        }
    }
}

void dequantize_row_q8_0(const void *vx, float *y, int64_t k) {
    const block_q8_0 *x = (const block_q8_0 *)vx;
    for (int64_t i = 0; i < k / QK8_0; ++i) {
        const float d = half_to_f32(x[i].d);
        for (int j = 0; j < QK8_0; ++j) y[i * QK8_0 + j] = x[i].qs[j] * d;
    }
}

// Planes of 2-bit values: in each half n, byte qs[32n + l] holds elements
// 128n + 32p + l in bits 2p and 2p+1, p = 0..3. Each run of 16 elements
// shares one scale byte, so the loops go plane by plane.
void dequantize_row_q2_K(const void *vx, float *y, int64_t k) {
    const block_q2_K *x = (const block_q2_K *)vx;
    for (int64_t i = 0; i < k / QK_K; ++i) {
        const float d    = half_to_f32(x[i].d);
        const float dmin = half_to_f32(x[i].dmin);
        for (int n = 0; n < QK_K / 128; ++n) {
            for (int p = 0; p < 4; ++p) {
                for (int h = 0; h < 2; ++h) {
                    const int sc     = x[i].scales[8 * n + 2 * p + h];
                    const float dl   = d * (sc & 0xF);
                    const float ml   = dmin * (sc >> 4);
                    const uint8_t *q = x[i].qs + 32 * n + 16 * h;
                    float *yr        = y + i * QK_K + 128 * n + 32 * p + 16 * h;
                    for (int l = 0; l < 16; ++l) yr[l] = dl * ((q[l] >> (2 * p)) & 3) - ml;
                }
            }
        }
    }
}

// As Q2_K for the low two bits; the third bit of element 128n + 32p + l is
// bit 4n + p of hmask[l], and a clear bit means the level is 4 lower.
void dequantize_row_q3_K(const void *vx, float *y, int64_t k) {
    const block_q3_K *x = (const block_q3_K *)vx;
    for (int64_t i = 0; i < k / QK_K; ++i) {
        const float d = half_to_f32(x[i].d);
        for (int n = 0; n < QK_K / 128; ++n) {
            for (int p = 0; p < 4; ++p) {
                const int bit = 4 * n + p;
                for (int h = 0; h < 2; ++h) {
                    const float dl   = d * (get_scale_k3(8 * n + 2 * p + h, x[i].scales) - 32);
                    const uint8_t *q = x[i].qs + 32 * n + 16 * h;
                    const uint8_t *m = x[i].hmask + 16 * h;
                    float *yr        = y + i * QK_K + 128 * n + 32 * p + 16 * h;
                    for (int l = 0; l < 16; ++l) {
                        const int value = ((q[l] >> (2 * p)) & 3) - 4 + (((m[l] >> bit) & 1) << 2);
                        yr[l]           = dl * value;
                    }
                }
            }
        }
    }
}

void dequantize_row_q4_K(const void *vx, float *y, int64_t k) {
    const block_q4_K *x = (const block_q4_K *)vx;
    for (int64_t i = 0; i < k / QK_K; ++i) {
        const float d    = half_to_f32(x[i].d);
        const float dmin = half_to_f32(x[i].dmin);
        float *yb        = y + i * QK_K;
        for (int s = 0; s < QK_K / 64; ++s) {
            uint8_t sc0, m0, sc1, m1;
            get_scale_min_k4(2 * s, x[i].scales, &sc0, &m0);
            get_scale_min_k4(2 * s + 1, x[i].scales, &sc1, &m1);
            const float d0 = d * sc0, min0 = dmin * m0;
            const float d1 = d * sc1, min1 = dmin * m1;
            const uint8_t *q = x[i].qs + 32 * s;
            for (int l = 0; l < 32; ++l) {
                yb[64 * s + l]      = d0 * (q[l] & 0xF) - min0;
                yb[64 * s + 32 + l] = d1 * (q[l] >> 4) - min1;
            }
        }
    }
}

void dequantize_row_q5_K(const void *vx, float *y, int64_t k) {
    const block_q5_K *x = (const block_q5_K *)vx;
    for (int64_t i = 0; i < k / QK_K; ++i) {
        const float d    = half_to_f32(x[i].d);
        const float dmin = half_to_f32(x[i].dmin);
        float *yb        = y + i * QK_K;
        for (int s = 0; s < QK_K / 64; ++s) {
            uint8_t sc0, m0, sc1, m1;
            get_scale_min_k4(2 * s, x[i].scales, &sc0, &m0);
            get_scale_min_k4(2 * s + 1, x[i].scales, &sc1, &m1);
            const float d0 = d * sc0, min0 = dmin * m0;
            const float d1 = d * sc1, min1 = dmin * m1;
            const uint8_t *q = x[i].qs + 32 * s;
            for (int l = 0; l < 32; ++l) {
                const int q0        = (q[l] & 0xF) + (((x[i].qh[l] >> (2 * s)) & 1) << 4);
                const int q1        = (q[l] >> 4) + (((x[i].qh[l] >> (2 * s + 1)) & 1) << 4);
                yb[64 * s + l]      = d0 * q0 - min0;
                yb[64 * s + 32 + l] = d1 * q1 - min1;
            }
        }
    }
}

// Element 128n + 32g + l: low four bits in ql[64n + 32(g % 2) + l] (low
// nibble for g < 2), top two bits at bit 2g of qh[32n + l].
void dequantize_row_q6_K(const void *vx, float *y, int64_t k) {
    const block_q6_K *x = (const block_q6_K *)vx;
    for (int64_t i = 0; i < k / QK_K; ++i) {
        const float d = half_to_f32(x[i].d);
        for (int n = 0; n < QK_K / 128; ++n) {
            for (int g = 0; g < 4; ++g) {
                for (int h = 0; h < 2; ++h) {
                    const float dl    = d * x[i].scales[8 * n + 2 * g + h];
                    const uint8_t *ql = x[i].ql + 64 * n + 32 * (g % 2) + 16 * h;
                    const uint8_t *qh = x[i].qh + 32 * n + 16 * h;
                    float *yr         = y + i * QK_K + 128 * n + 32 * g + 16 * h;
                    for (int l = 0; l < 16; ++l) {
                        const int q = ((ql[l] >> (4 * (g / 2))) & 0xF) | (((qh[l] >> (2 * g)) & 3) << 4);
                        yr[l]       = dl * (q - 32);
                    }
                }
            }
        }
    }
}

void dequantize_row_q8_K(const void *vx, float *y, int64_t k) {
    const block_q8_K *x = (const block_q8_K *)vx;
    for (int64_t i = 0; i < k / QK_K; ++i) {
        for (int j = 0; j < QK_K; ++j) y[i * QK_K + j] = x[i].qs[j] * x[i].d;
    }
}

// ---- 32-element quantizers ----

// Adding 0.5 (plus the offset) and truncating rounds to nearest. The scale
// maps the largest-magnitude element to level 0, so its opposite lands on
// the level one above the top and is clamped.
void quantize_row_q4_0_ref(const float *x, void *vy, int64_t k) {
    block_q4_0 *y = (block_q4_0 *)vy;
    for (int64_t i = 0; i < k / QK4_0; ++i) {
        const float *xb = x + i * QK4_0;
        const float d   = largest_magnitude(xb, QK4_0) / -8;
        const float id  = tarn_block_inverse_scale(d);
        y[i].d          = f32_to_half(d);
        for (int j = 0; j < QK4_0 / 2; ++j) {
            const int q0 = min_int(15, (int8_t)(xb[j] * id + 8.5f));
            const int q1 = min_int(15, (int8_t)(xb[j + QK4_0 / 2] * id + 8.5f));
            y[i].qs[j]   = (uint8_t)(q0 | (q1 << 4));
        }
    }
}

// Smallest and largest element of a block.
static void block_range(const float *x, int n, float *lo, float *hi) {
    float min = FLT_MAX, max = -FLT_MAX;
    for (int j = 0; j < n; ++j) {
        if (x[j] < min) min = x[j];
        if (x[j] > max) max = x[j];
    }
    *lo = min;
    *hi = max;
}

void quantize_row_q4_1_ref(const float *x, void *vy, int64_t k) {
    block_q4_1 *y = (block_q4_1 *)vy;
    for (int64_t i = 0; i < k / QK4_1; ++i) {
        const float *xb = x + i * QK4_1;
        float min, max;
        block_range(xb, QK4_1, &min, &max);
        const float d  = (max - min) / 15;
        const float id = tarn_block_inverse_scale(d);
        y[i].d         = f32_to_half(d);
        y[i].m         = f32_to_half(min);
        for (int j = 0; j < QK4_1 / 2; ++j) {
            const int q0 = min_int(15, (int8_t)((xb[j] - min) * id + 0.5f));
            const int q1 = min_int(15, (int8_t)((xb[j + QK4_1 / 2] - min) * id + 0.5f));
            y[i].qs[j]   = (uint8_t)(q0 | (q1 << 4));
        }
    }
}

// Splits 32 five-bit levels into low nibbles (qs) and the fifth bits (qh).
static void pack_q5(const int *q, uint8_t *qs, uint8_t *qh) {
    uint32_t h = 0;
    for (int j = 0; j < 16; ++j) {
        qs[j] = (uint8_t)((q[j] & 0xF) | ((q[j + 16] & 0xF) << 4));
        h |= (uint32_t)((q[j] >> 4) & 1) << j;
        h |= (uint32_t)((q[j + 16] >> 4) & 1) << (j + 16);
    }
    store_u32_le(qh, h);
}

void quantize_row_q5_0_ref(const float *x, void *vy, int64_t k) {
    block_q5_0 *y = (block_q5_0 *)vy;
    for (int64_t i = 0; i < k / QK5_0; ++i) {
        const float *xb = x + i * QK5_0;
        const float d   = largest_magnitude(xb, QK5_0) / -16;
        const float id  = tarn_block_inverse_scale(d);
        y[i].d          = f32_to_half(d);
        int q[QK5_0];
        for (int j = 0; j < QK5_0; ++j) q[j] = min_int(31, (int8_t)(xb[j] * id + 16.5f));
        pack_q5(q, y[i].qs, y[i].qh);
    }
}

void quantize_row_q5_1_ref(const float *x, void *vy, int64_t k) {
    block_q5_1 *y = (block_q5_1 *)vy;
    for (int64_t i = 0; i < k / QK5_1; ++i) {
        const float *xb = x + i * QK5_1;
        float min, max;
        block_range(xb, QK5_1, &min, &max);
        const float d  = (max - min) / 31;
        const float id = tarn_block_inverse_scale(d);
        y[i].d         = f32_to_half(d);
        y[i].m         = f32_to_half(min);
        int q[QK5_1];
        for (int j = 0; j < QK5_1; ++j) q[j] = (uint8_t)((xb[j] - min) * id + 0.5f);
        pack_q5(q, y[i].qs, y[i].qh);
    }
}

// Scale of a Q8_0/Q8_1 block: the largest magnitude maps to 127.
static float q8_scale(const float *x, int n) {
    float amax = 0.0f;
    for (int j = 0; j < n; ++j) amax = fmaxf(amax, fabsf(x[j]));
    return amax / 127;
}

void quantize_row_q8_0_ref(const float *x, void *vy, int64_t k) {
    block_q8_0 *y = (block_q8_0 *)vy;
    for (int64_t i = 0; i < k / QK8_0; ++i) {
        const float *xb = x + i * QK8_0;
        const float d   = q8_scale(xb, QK8_0);
        const float id  = tarn_block_inverse_scale(d);
        y[i].d          = f32_to_half(d);
        for (int j = 0; j < QK8_0; ++j) y[i].qs[j] = (int8_t)roundf(xb[j] * id);
    }
}

void quantize_row_q8_1_ref(const float *x, void *vy, int64_t k) {
    block_q8_1 *y = (block_q8_1 *)vy;
    for (int64_t i = 0; i < k / QK8_1; ++i) {
        const float *xb = x + i * QK8_1;
        const float d   = q8_scale(xb, QK8_1);
        const float id  = tarn_block_inverse_scale(d);
        int sum         = 0;
        for (int j = 0; j < QK8_1; ++j) {
            y[i].qs[j] = (int8_t)roundf(xb[j] * id);
            sum += y[i].qs[j];
        }
        y[i].d = f32_to_half(d);
        y[i].s = f32_to_half(sum * d);
    }
}

// ---- scale searches ----

// Fits x ~ scale * L - the_min with levels L in 0..nmax, minimising the
// weighted absolute (use_mad) or squared error. Starts from the range fit,
// then tries nstep+1 stretched grids and keeps the least-squares scale and
// min of the best one. The min is returned as a positive offset (*the_min),
// never below zero: a sub-block of positive values is fitted from 0.
// One min serves throughout: a better fit's min also shifts the later grids.
static float search_scale_min(int n, int nmax, const float *x, const float *weights, uint8_t *L, float *the_min,
                              float rmin, float rdelta, int nstep, bool use_mad) {
    float min = x[0], max = x[0];
    float sum_w = 0, sum_x = 0;
    for (int i = 0; i < n; ++i) {
        if (x[i] < min) min = x[i];
        if (x[i] > max) max = x[i];
        sum_w += weights[i];
        sum_x += weights[i] * x[i];
    }
    if (min > 0) min = 0;
    if (max == min) {
        // Constant sub-block (zero or negative): represented by the min alone.
        memset(L, 0, n);
        *the_min = -min;
        return 0.0f;
    }
    float iscale     = nmax / (max - min);
    float scale      = 1 / iscale;
    float best_error = 0;
    for (int i = 0; i < n; ++i) {
        L[i]       = (uint8_t)clamp_int(round_to_int(iscale * (x[i] - min)), 0, nmax);
        float diff = scale * L[i] + min - x[i];
        diff       = use_mad ? fabsf(diff) : diff * diff;
        best_error += weights[i] * diff;
    }
    uint8_t Laux[32];
    for (int is = 0; is <= nstep; ++is) {
        iscale      = (rmin + rdelta * is + nmax) / (max - min);
        float sum_l = 0, sum_l2 = 0, sum_xl = 0;
        for (int i = 0; i < n; ++i) {
            const int l = clamp_int(round_to_int(iscale * (x[i] - min)), 0, nmax);
            Laux[i]     = (uint8_t)l;
            sum_l += weights[i] * l;
            sum_l2 += weights[i] * l * l;
            sum_xl += weights[i] * l * x[i];
        }
        const float D = sum_w * sum_l2 - sum_l * sum_l;
        if (!(D > 0)) continue;
        float this_scale = (sum_w * sum_xl - sum_x * sum_l) / D;
        float this_min   = (sum_l2 * sum_x - sum_l * sum_xl) / D;
        if (this_min > 0) {
            this_min   = 0;
            this_scale = sum_xl / sum_l2;
        }
        float cur_error = 0;
        for (int i = 0; i < n; ++i) {
            float diff = this_scale * Laux[i] + this_min - x[i];
            diff       = use_mad ? fabsf(diff) : diff * diff;
            cur_error += weights[i] * diff;
        }
        if (cur_error < best_error) {
            memcpy(L, Laux, n);
            best_error = cur_error;
            scale      = this_scale;
            min        = this_min;
        }
    }
    *the_min = -min;
    return scale;
}

// Magnitude below which a group counts as all zero.
static const float GROUP_MAX_EPS = 1e-15f;

// Weight of element i: the given importance or, without one, x^2.
static inline float element_weight(const float *x, const float *qw, int i) {
    return qw ? qw[i] : x[i] * x[i];
}

// Signed scale for symmetric levels -nmax..nmax-1 (stored + nmax), maximising
// the weighted fit sumlx^2 / suml2 over 19 grids around the range fit.
static float make_qx_quants(int n, int nmax, const float *x, int8_t *L, const float *qw) {
    const float max = largest_magnitude(x, n);
    if (fabsf(max) < GROUP_MAX_EPS) {
        memset(L, 0, n);
        return 0.0f;
    }
    float iscale = -nmax / max;
    float sumlx = 0, suml2 = 0;
    for (int i = 0; i < n; ++i) {
        const int l   = clamp_int(round_to_int(iscale * x[i]), -nmax, nmax - 1);
        L[i]          = (int8_t)(l + nmax);
        const float w = element_weight(x, qw, i);
        sumlx += w * x[i] * l;
        suml2 += w * l * l;
    }
    float scale = suml2 ? sumlx / suml2 : 0.0f;
    float best  = scale * sumlx;
    for (int is = -9; is <= 9; ++is) {
        if (is == 0) continue;
        iscale = -(nmax + 0.1f * is) / max;
        sumlx = suml2 = 0;
        for (int i = 0; i < n; ++i) {
            const int l   = clamp_int(round_to_int(iscale * x[i]), -nmax, nmax - 1);
            const float w = element_weight(x, qw, i);
            sumlx += w * x[i] * l;
            suml2 += w * l * l;
        }
        if (suml2 > 0 && sumlx * sumlx > best * suml2) {
            for (int i = 0; i < n; ++i) L[i] = (int8_t)(nmax + clamp_int(round_to_int(iscale * x[i]), -nmax, nmax - 1));
            scale = sumlx / suml2;
            best  = scale * sumlx;
        }
    }
    return scale;
}

// Signed scale for levels -4..3 of a 16-element group (stored + 4): the range
// fit, then up to five passes that move single levels while the weighted
// fit sumlx^2 / suml2 (weights x^2) improves.
static float search_scale_refine(const float *x, int8_t *L) {
    const int n = 16, nmax = 4;
    const float max = largest_magnitude(x, n);
    if (fabsf(max) < GROUP_MAX_EPS) {
        memset(L, 0, n);
        return 0.0f;
    }
    const float iscale = -nmax / max;
    float sumlx = 0, suml2 = 0;
    for (int i = 0; i < n; ++i) {
        const int l   = clamp_int(round_to_int(iscale * x[i]), -nmax, nmax - 1);
        L[i]          = (int8_t)l;
        const float w = x[i] * x[i];
        sumlx += w * x[i] * l;
        suml2 += w * l * l;
    }
    for (int pass = 0; pass < 5; ++pass) {
        int n_changed = 0;
        for (int i = 0; i < n; ++i) {
            const float w = x[i] * x[i];
            float slx     = sumlx - w * x[i] * L[i];
            if (slx <= 0) continue;
            float sl2       = suml2 - w * L[i] * L[i];
            const int new_l = clamp_int(round_to_int(x[i] * sl2 / slx), -nmax, nmax - 1);
            if (new_l == L[i]) continue;
            slx += w * x[i] * new_l;
            sl2 += w * new_l * new_l;
            if (sl2 > 0 && slx * slx * suml2 > sumlx * sumlx * sl2) {
                L[i]  = (int8_t)new_l;
                sumlx = slx;
                suml2 = sl2;
                ++n_changed;
            }
        }
        if (!n_changed) break;
    }
    for (int i = 0; i < n; ++i) L[i] += nmax;
    return sumlx / suml2;
}

// ---- K-quant quantizers ----

// Packs 256 two-bit levels into four planes per half: byte 32n + l holds
// elements 128n + 32p + l in bits 2p and 2p+1.
static void pack_2bit_planes(const uint8_t *L, uint8_t *qs) {
    for (int n = 0; n < QK_K / 128; ++n) {
        for (int l = 0; l < 32; ++l) {
            const uint8_t *Lh = L + 128 * n + l;
            qs[32 * n + l]    = (uint8_t)(Lh[0] | (Lh[32] << 2) | (Lh[64] << 4) | (Lh[96] << 6));
        }
    }
}

// Largest value of v[0..n), from zero.
static float max_positive(const float *v, int n) {
    float max = 0;
    for (int j = 0; j < n; ++j) {
        if (v[j] > max) max = v[j];
    }
    return max;
}

// Factor that maps max to the top level: top / max, or 0 when max is not
// positive or so small that the quotient overflows (all levels then 0).
static float level_factor(float top, float max) {
    const float f = max > 0 ? top / max : 0.0f;
    return isfinite(f) ? f : 0.0f;
}

// Re-derives levels of one sub-block against its final stored scale and min
// (dl = d * sc, dm = dmin * m): clamp(round((x + dm) / dl), 0, nmax).
// A sub-block whose stored scale is zero keeps the search's levels.
static void requantize_asymmetric(const float *x, int n, float dl, float dm, int nmax, uint8_t *L) {
    if (!dl) return;
    for (int i = 0; i < n; ++i) L[i] = (uint8_t)clamp_int(round_to_int((x[i] + dm) / dl), 0, nmax);
}

void quantize_row_q2_K_ref(const float *x, void *vy, int64_t k) {
    block_q2_K *y = (block_q2_K *)vy;
    for (int64_t i = 0; i < k / QK_K; ++i) {
        const float *xb = x + i * QK_K;
        uint8_t L[QK_K];
        float weights[16], scales[QK_K / 16], mins[QK_K / 16];
        for (int j = 0; j < QK_K / 16; ++j) {
            for (int l = 0; l < 16; ++l) weights[l] = fabsf(xb[16 * j + l]);
            scales[j] = search_scale_min(16, 3, xb + 16 * j, weights, L + 16 * j, &mins[j], -0.5f, 0.1f, 15, true);
        }
        const float max_scale = max_positive(scales, QK_K / 16);
        const float max_min   = max_positive(mins, QK_K / 16);
        const float inv_scale = level_factor(15, max_scale);
        const float inv_min   = level_factor(15, max_min);
        for (int j = 0; j < QK_K / 16; ++j) {
            const int ls   = clamp_int(round_to_int(inv_scale * scales[j]), 0, 15);
            const int lm   = clamp_int(round_to_int(inv_min * mins[j]), 0, 15);
            y[i].scales[j] = (uint8_t)(ls | (lm << 4));
        }
        y[i].d        = f32_to_half(max_scale / 15);
        y[i].dmin     = f32_to_half(max_min / 15);
        const float d = half_to_f32(y[i].d), dmin = half_to_f32(y[i].dmin);
        for (int j = 0; j < QK_K / 16; ++j) {
            const int sc = y[i].scales[j];
            requantize_asymmetric(xb + 16 * j, 16, d * (sc & 0xF), dmin * (sc >> 4), 3, L + 16 * j);
        }
        pack_2bit_planes(L, y[i].qs);
    }
}

void quantize_row_q3_K_ref(const float *x, void *vy, int64_t k) {
    block_q3_K *y = (block_q3_K *)vy;
    for (int64_t i = 0; i < k / QK_K; ++i) {
        const float *xb = x + i * QK_K;
        int8_t L[QK_K];
        float scales[QK_K / 16];
        for (int j = 0; j < QK_K / 16; ++j) scales[j] = search_scale_refine(xb + 16 * j, L + 16 * j);
        const float max_scale = largest_magnitude(scales, QK_K / 16);

        // Sixteen 6-bit scales, offset by 32: low nibbles in bytes 0..7
        // (j >= 8 in the high nibble of byte j-8), top two bits in bytes 8..11.
        memset(y[i].scales, 0, sizeof(y[i].scales));
        if (max_scale) {
            const float iscale = -32 / max_scale;
            for (int j = 0; j < QK_K / 16; ++j) {
                const int l = clamp_int(round_to_int(iscale * scales[j]), -32, 31) + 32;
                if (j < 8) {
                    y[i].scales[j] = (uint8_t)(l & 0xF);
                } else {
                    y[i].scales[j - 8] |= (uint8_t)((l & 0xF) << 4);
                }
                y[i].scales[8 + j % 4] |= (uint8_t)((l >> 4) << (2 * (j / 4)));
            }
            y[i].d = f32_to_half(1 / iscale);
        } else {
            y[i].d = f32_to_half(0.0f);
        }

        const float d = half_to_f32(y[i].d);
        for (int j = 0; j < QK_K / 16; ++j) {
            const float dl = d * (get_scale_k3(j, y[i].scales) - 32);
            if (!dl) continue;
            for (int l = 0; l < 16; ++l) {
                L[16 * j + l] = (int8_t)(clamp_int(round_to_int(xb[16 * j + l] / dl), -4, 3) + 4);
            }
        }

        // Bit 2 of level e goes to hmask; the low two bits are packed in planes.
        uint8_t low[QK_K];
        memset(y[i].hmask, 0, sizeof(y[i].hmask));
        for (int e = 0; e < QK_K; ++e) {
            if (L[e] > 3) y[i].hmask[e % 32] |= (uint8_t)(1 << (e / 32));
            low[e] = (uint8_t)(L[e] & 3);
        }
        pack_2bit_planes(low, y[i].qs);
    }
}

// Weights of the Q4_K/Q5_K search: the sub-block's root mean square plus |x|.
static void rms_plus_abs_weights(const float *x, float *w) {
    float sum_x2 = 0;
    for (int l = 0; l < 32; ++l) sum_x2 += x[l] * x[l];
    const float av_x = sqrtf(sum_x2 / 32);
    for (int l = 0; l < 32; ++l) w[l] = av_x + fabsf(x[l]);
}

// Stores eight 6-bit scales and mins in the layout get_scale_min_k4 reads,
// each quantized against its largest value, and sets d and dmin.
static void pack_scales_k4(const float *scales, const float *mins, uint8_t *q, tarn_fp16_t *d, tarn_fp16_t *dmin) {
    const float max_scale = max_positive(scales, 8);
    const float max_min   = max_positive(mins, 8);
    const float inv_scale = level_factor(63, max_scale);
    const float inv_min   = level_factor(63, max_min);
    for (int j = 0; j < 8; ++j) {
        const int ls = clamp_int(round_to_int(inv_scale * scales[j]), 0, 63);
        const int lm = clamp_int(round_to_int(inv_min * mins[j]), 0, 63);
        if (j < 4) {
            q[j]     = (uint8_t)ls;
            q[j + 4] = (uint8_t)lm;
        } else {
            q[j + 4] = (uint8_t)((ls & 0xF) | ((lm & 0xF) << 4));
            q[j - 4] |= (uint8_t)((ls >> 4) << 6);
            q[j - 0] |= (uint8_t)((lm >> 4) << 6);
        }
    }
    *d    = f32_to_half(max_scale / 63);
    *dmin = f32_to_half(max_min / 63);
}

// Searches the eight sub-block fits of a Q4_K/Q5_K block (levels 0..nmax),
// packs scales and mins, and re-derives the levels against them.
static void quantize_k4_levels(const float *xb, int nmax, float rmin, int nstep, uint8_t *L, uint8_t *scale_bytes,
                               tarn_fp16_t *d_half, tarn_fp16_t *dmin_half) {
    float weights[32], scales[8], mins[8];
    for (int j = 0; j < 8; ++j) {
        rms_plus_abs_weights(xb + 32 * j, weights);
        scales[j] = search_scale_min(32, nmax, xb + 32 * j, weights, L + 32 * j, &mins[j], rmin, 0.1f, nstep, false);
    }
    pack_scales_k4(scales, mins, scale_bytes, d_half, dmin_half);
    const float d = half_to_f32(*d_half), dmin = half_to_f32(*dmin_half);
    for (int j = 0; j < 8; ++j) {
        uint8_t sc, m;
        get_scale_min_k4(j, scale_bytes, &sc, &m);
        requantize_asymmetric(xb + 32 * j, 32, d * sc, dmin * m, nmax, L + 32 * j);
    }
}

void quantize_row_q4_K_ref(const float *x, void *vy, int64_t k) {
    block_q4_K *y = (block_q4_K *)vy;
    for (int64_t i = 0; i < k / QK_K; ++i) {
        uint8_t L[QK_K];
        quantize_k4_levels(x + i * QK_K, 15, -1.0f, 20, L, y[i].scales, &y[i].d, &y[i].dmin);
        for (int s = 0; s < QK_K / 64; ++s) {
            for (int l = 0; l < 32; ++l) y[i].qs[32 * s + l] = (uint8_t)(L[64 * s + l] | (L[64 * s + 32 + l] << 4));
        }
    }
}

void quantize_row_q5_K_ref(const float *x, void *vy, int64_t k) {
    block_q5_K *y = (block_q5_K *)vy;
    for (int64_t i = 0; i < k / QK_K; ++i) {
        uint8_t L[QK_K];
        quantize_k4_levels(x + i * QK_K, 31, -0.5f, 15, L, y[i].scales, &y[i].d, &y[i].dmin);
        memset(y[i].qh, 0, sizeof(y[i].qh));
        for (int s = 0; s < QK_K / 64; ++s) {
            for (int l = 0; l < 32; ++l) {
                const int q0 = L[64 * s + l], q1 = L[64 * s + 32 + l];
                y[i].qs[32 * s + l] = (uint8_t)((q0 & 0xF) | ((q1 & 0xF) << 4));
                y[i].qh[l] |= (uint8_t)(((q0 >> 4) << (2 * s)) | ((q1 >> 4) << (2 * s + 1)));
            }
        }
    }
}

void quantize_row_q6_K_ref(const float *x, void *vy, int64_t k) {
    block_q6_K *y = (block_q6_K *)vy;
    for (int64_t i = 0; i < k / QK_K; ++i) {
        const float *xb = x + i * QK_K;
        int8_t L[QK_K];
        float scales[QK_K / 16];
        for (int j = 0; j < QK_K / 16; ++j) scales[j] = make_qx_quants(16, 32, xb + 16 * j, L + 16 * j, NULL);
        const float max_scale = largest_magnitude(scales, QK_K / 16);
        if (fabsf(max_scale) < GROUP_MAX_EPS) {
            memset(&y[i], 0, sizeof(y[i]));
            continue;
        }
        const float iscale = -128 / max_scale;
        y[i].d             = f32_to_half(1 / iscale);
        for (int j = 0; j < QK_K / 16; ++j) y[i].scales[j] = (int8_t)min_int(127, round_to_int(iscale * scales[j]));

        const float d = half_to_f32(y[i].d);
        for (int j = 0; j < QK_K / 16; ++j) {
            const float dl = d * y[i].scales[j];
            if (!dl) continue;
            for (int l = 0; l < 16; ++l) {
                L[16 * j + l] = (int8_t)(clamp_int(round_to_int(xb[16 * j + l] / dl), -32, 31) + 32);
            }
        }

        // Per half n: ql[64n + l] holds elements l and l+64 (low nibbles),
        // ql[64n + l + 32] elements l+32 and l+96; qh[32n + l] their top bits.
        for (int n = 0; n < QK_K / 128; ++n) {
            const int8_t *Lh = L + 128 * n;
            uint8_t *ql      = y[i].ql + 64 * n;
            uint8_t *qh      = y[i].qh + 32 * n;
            for (int l = 0; l < 32; ++l) {
                ql[l]      = (uint8_t)((Lh[l] & 0xF) | ((Lh[l + 64] & 0xF) << 4));
                ql[l + 32] = (uint8_t)((Lh[l + 32] & 0xF) | ((Lh[l + 96] & 0xF) << 4));
                qh[l]      = (uint8_t)((Lh[l] >> 4) | ((Lh[l + 32] >> 4) << 2) | ((Lh[l + 64] >> 4) << 4) |
                                  ((Lh[l + 96] >> 4) << 6));
            }
        }
    }
}

// Largest-magnitude element gets level -127 (so d carries the sign of -max).
void quantize_row_q8_K_ref(const float *x, void *vy, int64_t k) {
    block_q8_K *y = (block_q8_K *)vy;
    for (int64_t i = 0; i < k / QK_K; ++i) {
        const float *xb    = x + i * QK_K;
        const float max    = largest_magnitude(xb, QK_K);
        const float iscale = max ? -127.f / max : 0.0f;
        // An all-zero block, or one so small that 127/max overflows, is stored as zeros.
        if (!max || !isfinite(iscale)) {
            memset(&y[i], 0, sizeof(y[i]));
            continue;
        }
        for (int j = 0; j < QK_K; ++j) y[i].qs[j] = (int8_t)min_int(127, round_to_int(iscale * xb[j]));
        for (int g = 0; g < QK_K / 16; ++g) {
            int sum = 0;
            for (int l = 0; l < 16; ++l) sum += y[i].qs[16 * g + l];
            y[i].bsums[g] = (int16_t)sum;
        }
        y[i].d = 1 / iscale;
    }
}

// ---- bulk conversion ----

// Indexable view of the element-type table, so conditions read as
// type_traits[type].field.
struct type_traits_view {
    const tarn_type_info &operator[](tarn_type type) const { return *tarn_get_type_traits(type); }
};
static const type_traits_view type_traits = {};

// Lookup tables are needed only by the IQ conversions, which this library
// does not build: there is nothing to prepare or release.
void tarn_quantize_init(tarn_type type) {
    (void)type;
}
void tarn_quantize_free(void) {}

bool tarn_quantize_requires_imatrix(tarn_type type) {
    return type == TARN_TYPE_IQ2_XXS || type == TARN_TYPE_IQ2_XS || type == TARN_TYPE_IQ1_S;
}

static void copy_row_f32(const float *x, void *y, int64_t k) {
    memcpy(y, x, (size_t)k * sizeof(float));
}

// Converts rows with the reference quantizers; importance weights, when
// given, are not used by them.
size_t tarn_quantize_chunk(tarn_type type, const float *src, void *dst, int64_t start, int64_t nrows, int64_t n_per_row,
                           const float *imatrix) {
    TARN_ASSERT(type >= 0 && type < TARN_TYPE_COUNT);
    tarn_quantize_init(type);
    TARN_ASSERT(type_traits[type].blck_size > 0);
    TARN_ASSERT(start % type_traits[type].blck_size == 0);
    TARN_ASSERT(start % n_per_row == 0);
    if (tarn_quantize_requires_imatrix(type)) TARN_ASSERT(imatrix != NULL);

    tarn_from_float_fn convert = type == TARN_TYPE_F32 ? copy_row_f32 : type_traits[type].from_f32_row_ref;
    if (!convert) TARN_ABORT("tarn_quantize_chunk: no conversion from f32 to %s", tarn_type_name(type));

    const int64_t start_row = start / n_per_row;
    const size_t row_size   = tarn_row_size(type, n_per_row);
    // A row converter writes whole blocks only, so a row length that is not
    // a multiple of the block size shows up as a byte-count mismatch.
    const size_t row_written = (size_t)(n_per_row / type_traits[type].blck_size) * type_traits[type].type_size;
    size_t result            = 0;
    for (int64_t r = 0; r < nrows; ++r) {
        convert(src + start + r * n_per_row, (char *)dst + (start_row + r) * row_size, n_per_row);
        result += row_written;
    }
    TARN_ASSERT(result == nrows * row_size);
    return result;
}

// ---- validation ----

// Reports a non-finite value of element or block i; true when x is finite.
static bool check_finite(double x, size_t i) {
    if (isinf(x)) {
        fprintf(stderr, "tarn_validate_row_data: found inf value at block %zu\n", i);
        return false;
    }
    if (isnan(x)) {
        fprintf(stderr, "tarn_validate_row_data: found nan value at block %zu\n", i);
        return false;
    }
    return true;
}

static bool check_half(tarn_fp16_t h, size_t i) {
    return check_finite(half_to_f32(h), i);
}

// Checks the half-precision scale fields (at the given byte offsets) of nb
// blocks of block_size bytes.
static bool check_block_halves(const uint8_t *data, size_t nb, size_t block_size, size_t off0, int n_offs,
                               size_t off1) {
    for (size_t i = 0; i < nb; ++i) {
        const uint8_t *b = data + i * block_size;
        tarn_fp16_t h;
        memcpy(&h, b + off0, sizeof(h));
        if (!check_half(h, i)) return false;
        if (n_offs < 2) continue;
        memcpy(&h, b + off1, sizeof(h));
        if (!check_half(h, i)) return false;
    }
    return true;
}

#define CHECK_SCALE(block, field) check_block_halves(bytes, nb, sizeof(block), offsetof(block, field), 1, 0)
#define CHECK_SCALES(block, f0, f1) \
    check_block_halves(bytes, nb, sizeof(block), offsetof(block, f0), 2, offsetof(block, f1))

static bool validate_bf16(const uint8_t *bytes, size_t n) {
    int n_nan = 0, n_inf = 0;
    for (size_t i = 0; i < n; ++i) {
        uint16_t v;
        memcpy(&v, bytes + 2 * i, sizeof(v));
        if ((v & 0x7fff) > 0x7f80) ++n_nan;
        if ((v & 0x7fff) == 0x7f80) ++n_inf;
    }
    if (n_nan) fprintf(stderr, "%s: found %d NaNs in row of %zu BF16 values\n", "tarn_validate_row_data", n_nan, n);
    if (n_inf) {
        fprintf(stderr, "%s: found %d infinities in row of %zu BF16 values\n", "tarn_validate_row_data", n_inf, n);
    }
    return !n_nan && !n_inf;
}

bool tarn_validate_row_data(tarn_type type, const void *data, size_t nbytes) {
    if (type < 0 || type >= TARN_TYPE_COUNT || type_traits[type].blck_size == 0) {
        fprintf(stderr, "%s: invalid type %d\n", "tarn_validate_row_data", (int)type);
        return false;
    }
    const size_t type_size = type_traits[type].type_size;
    if (nbytes % type_size != 0) {
        fprintf(stderr, "%s: invalid size %zu for type %s (type size = %zu)\n", "tarn_validate_row_data", nbytes,
                tarn_type_name(type), type_size);
        return false;
    }
    const uint8_t *bytes = (const uint8_t *)data;
    const size_t nb      = nbytes / type_size;
    switch (type) {
        case TARN_TYPE_F32:
            for (size_t i = 0; i < nb; ++i) {
                float v;
                memcpy(&v, bytes + 4 * i, sizeof(v));
                if (!check_finite(v, i)) return false;
            }
            return true;
        case TARN_TYPE_F64:
            for (size_t i = 0; i < nb; ++i) {
                double v;
                memcpy(&v, bytes + 8 * i, sizeof(v));
                if (!check_finite(v, i)) return false;
            }
            return true;
        case TARN_TYPE_F16:
            return check_block_halves(bytes, nb, 2, 0, 1, 0);
        case TARN_TYPE_BF16:
            return validate_bf16(bytes, nb);
        case TARN_TYPE_Q4_0:
            return CHECK_SCALE(block_q4_0, d);
        case TARN_TYPE_Q4_1:
            return CHECK_SCALES(block_q4_1, d, m);
        case TARN_TYPE_Q5_0:
            return CHECK_SCALE(block_q5_0, d);
        case TARN_TYPE_Q5_1:
            return CHECK_SCALES(block_q5_1, d, m);
        case TARN_TYPE_Q8_0:
            return CHECK_SCALE(block_q8_0, d);
        case TARN_TYPE_Q8_1:
            return CHECK_SCALES(block_q8_1, d, s);
        case TARN_TYPE_Q2_K:
            return CHECK_SCALES(block_q2_K, d, dmin);
        case TARN_TYPE_Q3_K:
            return CHECK_SCALE(block_q3_K, d);
        case TARN_TYPE_Q4_K:
            return CHECK_SCALES(block_q4_K, d, dmin);
        case TARN_TYPE_Q5_K:
            return CHECK_SCALES(block_q5_K, d, dmin);
        case TARN_TYPE_Q6_K:
            return CHECK_SCALE(block_q6_K, d);
        case TARN_TYPE_Q8_K:
            for (size_t i = 0; i < nb; ++i) {
                float d;
                memcpy(&d, bytes + i * sizeof(block_q8_K) + offsetof(block_q8_K, d), sizeof(d));
                if (!check_finite(d, i)) return false;
            }
            return true;
        case TARN_TYPE_MXFP4:
            for (size_t i = 0; i < nb; ++i) {
                const int e = bytes[i * sizeof(block_mxfp4) + offsetof(block_mxfp4, e)];
                if (e == 0xFF) {
                    fprintf(stderr, "tarn_validate_row_data: found invalid e value %d at block %zu\n", e, i);
                    return false;
                }
            }
            return true;
        default:
            // Integer types are always valid; the scales of the IQ and TQ
            // blocks are not interpreted by this library.
            return true;
    }
}
