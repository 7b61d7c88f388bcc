// Reference dot products: plain loops over blocks, exact integer inner sums,
// one float accumulation. Every vector variant is checked against these.
#include <string.h>

#include "block-layout.h"
#include "kernels/fp16/half.h"
#include "kernels/vec-dot/vec-dot.h"

// A two-row call becomes four one-row calls of the same kernel through tarn_cpu_vec_dot_by_rows,
// which fills s[0], s[1], s[bs] and s[bs + 1]. The return is needed because the body below writes
// only s[0]. Any nrc other than 2 runs the one-row body.
#define TWO_ROWS_BY_ONE(one)                                       \
    do {                                                           \
        if (nrc == 2) {                                            \
            tarn_cpu_vec_dot_by_rows(one, n, s, bs, x, bx, y, by); \
            return;                                                \
        }                                                          \
    } while (0)

static inline float half(tarn_fp16_t h) {
    return tarn_cpu_half_to_f32(h);
}

// bfloat16 is the upper half of an f32 bit pattern, so shifting left by 16 restores it with the
// low mantissa bits zero. memcpy reinterprets the bits without an aliasing cast. Example: 0x3F80
// becomes 0x3F800000, which is 1.0f.
static inline float bf16(tarn_bf16_t h) {
    uint32_t u = (uint32_t)h << 16;
    float f;
    memcpy(&f, &u, sizeof f);
    return f;
}

// Fifth bit of element j of a Q5 block.
static inline int fifth_bit(const uint8_t qh[4], int j) {
    // The four bytes are loaded into one word through memcpy, so any alignment of qh works. The
    // bit for element j (0..31) is bit j of that word.
    uint32_t h;
    memcpy(&h, qh, sizeof h);
    return (h >> j) & 1;
}

// Six-bit scale and min of sub-block j of a Q4_K/Q5_K block.
static inline void scale_min_k4(int j, const uint8_t *q, int *sc, int *m) {
    // Eight 6-bit scales and eight 6-bit mins share twelve bytes. Sub-blocks 0..3 use the low six
    // bits of bytes 0..3 (scale) and 4..7 (min). Sub-blocks 4..7 take their low bits from the
    // nibbles of bytes 8..11 and their top two bits from the spare high bits of bytes 0..7.
    // Example, j = 5: sc = (q[9] & 15) | ((q[1] >> 6) << 4) and m = (q[9] >> 4) | ((q[5] >> 6) <<
    // 4).
    if (j < 4) {
        *sc = q[j] & 63;
        *m  = q[j + 4] & 63;
    } else {
        *sc = (q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4);
        *m  = (q[j + 4] >> 4) | ((q[j] >> 6) << 4);
    }
}

// Scale j (0..15, offset 32 removed) of a Q3_K block.
static inline int scale_q3_K(const uint8_t *q, int j) {
    // The low four bits come from the nibbles of bytes 0..7. The top two bits come from byte 8 + j
    // % 4, at bit pair j / 4. Example, j = 13: low = q[5] >> 4 and high = (q[9] >> 6) & 3. The
    // result lies in -32..31.
    const int low  = j < 8 ? q[j] & 0xF : q[j - 8] >> 4;
    const int high = (q[8 + j % 4] >> (2 * (j / 4))) & 3;
    return (low | (high << 4)) - 32;
}

// sum of x[i] * y[i], f32 rows
void tarn_cpu_vec_dot_f32__scalar(TARN_CPU_VEC_DOT_ARGS) {
    TWO_ROWS_BY_ONE(tarn_cpu_vec_dot_f32__scalar);
    const float *a = (const float *)x, *b = (const float *)y;
    float sum = 0.0f;
    // Plain left-to-right float sum over unblocked elements, so any n works; n = 0 stores 0.
    for (int i = 0; i < n; i++) sum += a[i] * b[i];
    s[0] = sum;
}

// binary16 rows, products and sum in f32
void tarn_cpu_vec_dot_f16__scalar(TARN_CPU_VEC_DOT_ARGS) {
    TWO_ROWS_BY_ONE(tarn_cpu_vec_dot_f16__scalar);
    const tarn_fp16_t *a = (const tarn_fp16_t *)x, *b = (const tarn_fp16_t *)y;
    float sum = 0.0f;
    for (int i = 0; i < n; i++) sum += half(a[i]) * half(b[i]);
    s[0] = sum;
}

// bfloat16 rows, products and sum in f32
void tarn_cpu_vec_dot_bf16__scalar(TARN_CPU_VEC_DOT_ARGS) {
    TWO_ROWS_BY_ONE(tarn_cpu_vec_dot_bf16__scalar);
    const tarn_bf16_t *a = (const tarn_bf16_t *)x, *b = (const tarn_bf16_t *)y;
    float sum = 0.0f;
    for (int i = 0; i < n; i++) sum += bf16(a[i]) * bf16(b[i]);
    s[0] = sum;
}

// per block: d_x * d_y * sum (q - 8) * y.q
void tarn_cpu_vec_dot_q4_0_q8_0__scalar(TARN_CPU_VEC_DOT_ARGS) {
    TWO_ROWS_BY_ONE(tarn_cpu_vec_dot_q4_0_q8_0__scalar);
    const block_q4_0 *a = (const block_q4_0 *)x;
    const block_q8_0 *b = (const block_q8_0 *)y;
    float sum           = 0.0f;
    // Blocks are counted by integer division, so n must be a whole number of blocks, and n = 0
    // stores 0.
    for (int i = 0; i < n / QK4_0; i++) {
        int sumi = 0;
        for (int j = 0; j < QK4_0 / 2; j++) {
            // Byte j holds element j in its low nibble and element j + QK4_0 / 2 in its high
            // nibble, hence the two partner indices. Subtracting 8 maps 0..15 to -8..7. Example:
            // byte 0x3C gives 12 - 8 = 4 and 3 - 8 = -5.
            sumi += ((a[i].qs[j] & 0xF) - 8) * b[i].qs[j] + ((a[i].qs[j] >> 4) - 8) * b[i].qs[j + QK4_0 / 2];
        }
        // The integer block sum is exact; only the scaling and the running float sum round.
        sum += (float)sumi * (half(a[i].d) * half(b[i].d));
    }
    s[0] = sum;
}

// per block: d_x * d_y * sum q * y.q + m_x * s_y
void tarn_cpu_vec_dot_q4_1_q8_1__scalar(TARN_CPU_VEC_DOT_ARGS) {
    TWO_ROWS_BY_ONE(tarn_cpu_vec_dot_q4_1_q8_1__scalar);
    const block_q4_1 *a = (const block_q4_1 *)x;
    const block_q8_1 *b = (const block_q8_1 *)y;
    float sum           = 0.0f;
    for (int i = 0; i < n / QK4_1; i++) {
        int sumi = 0;
        for (int j = 0; j < QK4_1 / 2; j++) {
            sumi += (a[i].qs[j] & 0xF) * b[i].qs[j] + (a[i].qs[j] >> 4) * b[i].qs[j + QK4_1 / 2];
        }
        // The weight offset m enters once per block, multiplied by the partner block's stored s,
        // instead of once per element.
        sum += (float)sumi * (half(a[i].d) * half(b[i].d)) + half(a[i].m) * half(b[i].s);
    }
    s[0] = sum;
}

// per block: d_x * d_y * sum (q5 - 16) * y.q
void tarn_cpu_vec_dot_q5_0_q8_0__scalar(TARN_CPU_VEC_DOT_ARGS) {
    TWO_ROWS_BY_ONE(tarn_cpu_vec_dot_q5_0_q8_0__scalar);
    const block_q5_0 *a = (const block_q5_0 *)x;
    const block_q8_0 *b = (const block_q8_0 *)y;
    float sum           = 0.0f;
    for (int i = 0; i < n / QK5_0; i++) {
        int sumi = 0;
        for (int j = 0; j < QK5_0 / 2; j++) {
            // The fifth bits of elements j and j + 16 are bits j and j + 16 of qh. Joined with the
            // nibbles they give 0..31, and subtracting 16 gives -16..15.
            const int lo = (a[i].qs[j] & 0xF) | (fifth_bit(a[i].qh, j) << 4);
            const int hi = (a[i].qs[j] >> 4) | (fifth_bit(a[i].qh, j + 16) << 4);
            sumi += (lo - 16) * b[i].qs[j] + (hi - 16) * b[i].qs[j + QK5_0 / 2];
        }
        sum += (float)sumi * (half(a[i].d) * half(b[i].d));
    }
    s[0] = sum;
}

// per block: d_x * d_y * sum q5 * y.q + m_x * s_y
void tarn_cpu_vec_dot_q5_1_q8_1__scalar(TARN_CPU_VEC_DOT_ARGS) {
    TWO_ROWS_BY_ONE(tarn_cpu_vec_dot_q5_1_q8_1__scalar);
    const block_q5_1 *a = (const block_q5_1 *)x;
    const block_q8_1 *b = (const block_q8_1 *)y;
    float sum           = 0.0f;
    for (int i = 0; i < n / QK5_1; i++) {
        int sumi = 0;
        for (int j = 0; j < QK5_1 / 2; j++) {
            const int lo = (a[i].qs[j] & 0xF) | (fifth_bit(a[i].qh, j) << 4);
            const int hi = (a[i].qs[j] >> 4) | (fifth_bit(a[i].qh, j + 16) << 4);
            sumi += lo * b[i].qs[j] + hi * b[i].qs[j + QK5_1 / 2];
        }
        // As in Q4_1, the offset m is added per block through the partner's s, so the 5-bit values
        // stay 0..31.
        sum += (float)sumi * (half(a[i].d) * half(b[i].d)) + half(a[i].m) * half(b[i].s);
    }
    s[0] = sum;
}

// per block: d_x * d_y * sum x.q * y.q
void tarn_cpu_vec_dot_q8_0_q8_0__scalar(TARN_CPU_VEC_DOT_ARGS) {
    TWO_ROWS_BY_ONE(tarn_cpu_vec_dot_q8_0_q8_0__scalar);
    const block_q8_0 *a = (const block_q8_0 *)x;
    const block_q8_0 *b = (const block_q8_0 *)y;
    float sum           = 0.0f;
    for (int i = 0; i < n / QK8_0; i++) {
        int sumi = 0;
        // Products of signed 8-bit values over one block sum exactly in int.
        for (int j = 0; j < QK8_0; j++) sumi += a[i].qs[j] * b[i].qs[j];
        sum += (float)sumi * (half(a[i].d) * half(b[i].d));
    }
    s[0] = sum;
}

// per 256: y.d * d * sum_g (sc_g & 15) * sum_16 q * y.q - y.d * dmin * sum_g (sc_g >> 4) * bsums[g]
void tarn_cpu_vec_dot_q2_K_q8_K__scalar(TARN_CPU_VEC_DOT_ARGS) {
    TWO_ROWS_BY_ONE(tarn_cpu_vec_dot_q2_K_q8_K__scalar);
    const block_q2_K *a = (const block_q2_K *)x;
    const block_q8_K *b = (const block_q8_K *)y;
    float sum           = 0.0f;
    for (int i = 0; i < n / QK_K; i++) {
        int sumi = 0, summ = 0;
        for (int e = 0; e < QK_K; e++) {
            // Each 128-element half uses 32 bytes, and each byte carries one 2-bit value from each
            // of its four 32-element planes. Example, e = 200: half 1, plane 2, l = 8, so the
            // value is bits 4..5 of qs[40].
            const int half_ = e / 128, plane = (e % 128) / 32, l = e % 32;
            const int q = (a[i].qs[32 * half_ + l] >> (2 * plane)) & 3;
            sumi += (a[i].scales[e / 16] & 0xF) * q * b[i].qs[e];
        }
        // The min term uses the partner's precomputed sums over 16 elements instead of summing y.q
        // again. It is scaled by the high nibble of the scale byte, then by dmin.
        for (int g = 0; g < QK_K / 16; g++) summ += (a[i].scales[g] >> 4) * b[i].bsums[g];
        sum += b[i].d * half(a[i].d) * (float)sumi - b[i].d * half(a[i].dmin) * (float)summ;
    }
    s[0] = sum;
}

// per 256: y.d * d * sum_g (s_g - 32) * sum_16 value * y.q, value = q - 4 unless the high bit is set
void tarn_cpu_vec_dot_q3_K_q8_K__scalar(TARN_CPU_VEC_DOT_ARGS) {
    TWO_ROWS_BY_ONE(tarn_cpu_vec_dot_q3_K_q8_K__scalar);
    const block_q3_K *a = (const block_q3_K *)x;
    const block_q8_K *b = (const block_q8_K *)y;
    float sum           = 0.0f;
    for (int i = 0; i < n / QK_K; i++) {
        int sumi = 0;
        for (int e = 0; e < QK_K; e++) {
            const int half_ = e / 128, plane = (e % 128) / 32, l = e % 32;
            const int q    = (a[i].qs[32 * half_ + l] >> (2 * plane)) & 3;
            // The high bit of element e is bit 4 * half + plane of hmask[l]. When it is set the
            // value is q (0..3); when it is clear the value is q - 4 (-4..-1).
            const int high = (a[i].hmask[l] >> (4 * half_ + plane)) & 1;
            sumi += scale_q3_K(a[i].scales, e / 16) * (high ? q : q - 4) * b[i].qs[e];
        }
        sum += b[i].d * half(a[i].d) * (float)sumi;
    }
    s[0] = sum;
}

// Four- or five-bit value of element e of a Q4_K/Q5_K block (qh null for Q4_K).
static inline int value_k(const uint8_t *qs, const uint8_t *qh, int e) {
    // Each 64-element chunk k uses 32 bytes: its first 32 elements sit in the low nibbles, its
    // last 32 in the high nibbles. For Q5_K the fifth bit is bit 2k + upper of qh[l]. Example, e =
    // 100: high nibble of qs[36] and bit 3 of qh[4].
    const int k = e / 64, l = e % 32, upper = (e % 64) / 32;
    int q = upper ? qs[32 * k + l] >> 4 : qs[32 * k + l] & 0xF;
    if (qh) q |= ((qh[l] >> (2 * k + upper)) & 1) << 4;
    return q;
}

// per 256: y.d * d * sum_j sc_j * sum_32 q * y.q - y.d * dmin * sum_j m_j * (bsums[2j] + bsums[2j+1])
static float dot_k4(const uint8_t *qs, const uint8_t *qh, const uint8_t *scales, tarn_fp16_t d, tarn_fp16_t dmin,
                    const block_q8_K *b) {
    int sumi = 0, summ = 0;
    for (int j = 0; j < QK_K / 32; j++) {
        int sc, m, sub = 0;
        scale_min_k4(j, scales, &sc, &m);
        for (int e = 32 * j; e < 32 * j + 32; e++) sub += value_k(qs, qh, e) * b->qs[e];
        sumi += sc * sub;
        // Each 32-element sub-block's min is weighted by the two partner 16-sums that cover it.
        summ += m * (b->bsums[2 * j] + b->bsums[2 * j + 1]);
    }
    return b->d * half(d) * (float)sumi - b->d * half(dmin) * (float)summ;
}

void tarn_cpu_vec_dot_q4_K_q8_K__scalar(TARN_CPU_VEC_DOT_ARGS) {
    TWO_ROWS_BY_ONE(tarn_cpu_vec_dot_q4_K_q8_K__scalar);
    const block_q4_K *a = (const block_q4_K *)x;
    const block_q8_K *b = (const block_q8_K *)y;
    float sum           = 0.0f;
    // Passing NULL for qh keeps the values at 0..15.
    for (int i = 0; i < n / QK_K; i++) sum += dot_k4(a[i].qs, NULL, a[i].scales, a[i].d, a[i].dmin, &b[i]);
    s[0] = sum;
}

void tarn_cpu_vec_dot_q5_K_q8_K__scalar(TARN_CPU_VEC_DOT_ARGS) {
    TWO_ROWS_BY_ONE(tarn_cpu_vec_dot_q5_K_q8_K__scalar);
    const block_q5_K *a = (const block_q5_K *)x;
    const block_q8_K *b = (const block_q8_K *)y;
    float sum           = 0.0f;
    for (int i = 0; i < n / QK_K; i++) sum += dot_k4(a[i].qs, a[i].qh, a[i].scales, a[i].d, a[i].dmin, &b[i]);
    s[0] = sum;
}

// per 256: y.d * d * sum_g scales[g] * sum_16 (q6 - 32) * y.q
void tarn_cpu_vec_dot_q6_K_q8_K__scalar(TARN_CPU_VEC_DOT_ARGS) {
    TWO_ROWS_BY_ONE(tarn_cpu_vec_dot_q6_K_q8_K__scalar);
    const block_q6_K *a = (const block_q6_K *)x;
    const block_q8_K *b = (const block_q8_K *)y;
    float sum           = 0.0f;
    for (int i = 0; i < n / QK_K; i++) {
        int sumi = 0;
        for (int e = 0; e < QK_K; e++) {
            const int h = e / 128, p = (e % 128) / 32, l = e % 32;
            // Low nibbles use 64 bytes per half. Planes 1 and 3 read 32 bytes further on, and
            // planes 0 and 1 use the low nibble. The top two bits are bit pair p of qh[32h + l].
            // Example, e = 170: low nibble of ql[106] and bits 2..3 of qh[42].
            const uint8_t ql = a[i].ql[64 * h + l + 32 * (p & 1)];
            const int low    = p < 2 ? ql & 0xF : ql >> 4;
            const int high   = (a[i].qh[32 * h + l] >> (2 * p)) & 3;
            // Subtracting 32 maps the 6-bit value 0..63 to -32..31 before scaling.
            sumi += a[i].scales[e / 16] * ((low | (high << 4)) - 32) * b[i].qs[e];
        }
        sum += b[i].d * half(a[i].d) * (float)sumi;
    }
    s[0] = sum;
}

// ---- several right rows ----

// The one-row reference once per column (the widened scales are not needed).
#define COLS_BY_ONE(one)                                                                          \
    do {                                                                                          \
        for (int c = 0; c < nc; c++) one(n, s + c * bs, 0, x, 0, (const char *)y + c * by, 0, 1); \
    } while (0)

// Each column is a separate one-row call writing s[c * bs] from y + c * by. The results are
// therefore the reference floats, and yd is never read.
void tarn_cpu_vec_dot_q4_0_q8_0_cols__scalar(TARN_CPU_VEC_DOT_COLS_ARGS) {
    COLS_BY_ONE(tarn_cpu_vec_dot_q4_0_q8_0__scalar);
}

void tarn_cpu_vec_dot_q5_0_q8_0_cols__scalar(TARN_CPU_VEC_DOT_COLS_ARGS) {
    COLS_BY_ONE(tarn_cpu_vec_dot_q5_0_q8_0__scalar);
}

void tarn_cpu_vec_dot_q8_0_q8_0_cols__scalar(TARN_CPU_VEC_DOT_COLS_ARGS) {
    COLS_BY_ONE(tarn_cpu_vec_dot_q8_0_q8_0__scalar);
}

// The f32 and f16 columns use the same per-column path. For f16 the partner rows are read from y,
// not from the widened copy in yd.
void tarn_cpu_vec_dot_f32_cols__scalar(TARN_CPU_VEC_DOT_COLS_ARGS) {
    COLS_BY_ONE(tarn_cpu_vec_dot_f32__scalar);
}

void tarn_cpu_vec_dot_f16_cols__scalar(TARN_CPU_VEC_DOT_COLS_ARGS) {
    COLS_BY_ONE(tarn_cpu_vec_dot_f16__scalar);
}
