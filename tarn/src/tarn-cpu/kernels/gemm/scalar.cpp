// Reference blocked products: plain dot products for the 4 x 4 blocks and
// the panel microkernels, plain loops for the packers.
#include "kernels/gemm/gemm.h"

// s[4 c + r] += x[r] . y[c]
void tarn_cpu_gemm_f32_4x4__scalar(int64_t k, const float *const x[4], const float *const y[4], float s[16]) {
    for (int c = 0; c < 4; c++) {
        for (int r = 0; r < 4; r++) {
            float sum = 0.0f;
            for (int64_t i = 0; i < k; i++) sum += x[r][i] * y[c][i];
            s[4 * c + r] += sum;
        }
    }
}

// ---- integer panels ----

#include <string.h>

#include "block-layout.h"
#include "kernels/fp16/half.h"

// Value j of a weight block with the Q8_0 partner, and its scale.
static int block_value(tarn_type type, const void *row, int64_t b, int j, float *d) {
    switch (type) {
        case TARN_TYPE_Q4_0: {
            const block_q4_0 *x = (const block_q4_0 *)row + b;
            *d                  = tarn_cpu_half_to_f32(x->d);
            return (j < 16 ? x->qs[j] & 0xF : x->qs[j - 16] >> 4) - 8;
        }
        case TARN_TYPE_Q5_0: {
            const block_q5_0 *x = (const block_q5_0 *)row + b;
            uint32_t h;
            memcpy(&h, x->qh, sizeof h);
            *d = tarn_cpu_half_to_f32(x->d);
            return ((j < 16 ? x->qs[j] & 0xF : x->qs[j - 16] >> 4) | (((h >> j) & 1) << 4)) - 16;
        }
        default: {
            const block_q8_0 *x = (const block_q8_0 *)row + b;
            *d                  = tarn_cpu_half_to_f32(x->d);
            return x->qs[j];
        }
    }
}

static void pack_x_scalar(tarn_type type, int64_t nb, const void *row, int8_t *q, int32_t *corr, float *scales) {
    const int64_t padded = nb + (nb & 1);
    for (int64_t b = 0; b < padded; b++) {
        float d = 0.0f;
        for (int j = 0; j < 32; j++) q[32 * b + j] = (int8_t)(b < nb ? block_value(type, row, b, j, &d) : 0);
        for (int l = 0; l < 8; l++) scales[8 * b + l] = d;
    }
    for (int64_t lane = 0; lane < padded * 8; lane++) {
        corr[lane] = -128 * (q[4 * lane] + q[4 * lane + 1] + q[4 * lane + 2] + q[4 * lane + 3]);
    }
}

static void pack_y_scalar(int64_t nb, const void *row, uint8_t *q, float *scales) {
    const int64_t padded = nb + (nb & 1);
    for (int64_t b = 0; b < padded; b++) {
        const block_q8_0 *y = (const block_q8_0 *)row + b;
        const float d       = b < nb ? tarn_cpu_half_to_f32(y->d) : 0.0f;
        for (int j = 0; j < 32; j++) q[32 * b + j] = (uint8_t)((b < nb ? y->qs[j] : 0) + 128);
        for (int l = 0; l < 8; l++) scales[8 * b + l] = d;
    }
}

// s[4 c + r] += sum over blocks b of d_x(b) d_y(b) sum_j x_j (y_j + 128 - 128)
static void q8_4x4_scalar(int64_t np, const int8_t *const x[4], const int32_t *const corr[4], const float *const xs[4],
                          const uint8_t *const y[4], const float *const ys[4], float s[16]) {
    for (int c = 0; c < 4; c++) {
        for (int r = 0; r < 4; r++) {
            float sum = 0.0f;
            for (int64_t b = 0; b < 2 * np; b++) {
                int32_t sumi = 0;
                for (int j = 0; j < 32; j++) sumi += x[r][32 * b + j] * y[c][32 * b + j];
                for (int lane = 0; lane < 8; lane++) sumi += corr[r][8 * b + lane];
                sum += (float)sumi * (xs[r][8 * b] * ys[c][8 * b]);
            }
            s[4 * c + r] += sum;
        }
    }
}

const tarn_cpu_gemm_pack_x_fn tarn_cpu_gemm_pack_x__scalar = pack_x_scalar;
const tarn_cpu_gemm_pack_y_fn tarn_cpu_gemm_pack_y__scalar = pack_y_scalar;
const tarn_cpu_gemm_q8_fn tarn_cpu_gemm_q8_4x4__scalar     = q8_4x4_scalar;

// ---- packed panels ----

static void store_tile(const float *tile, int ldt, float *c, size_t ldc, int mr, int nr, int accumulate) {
    for (int j = 0; j < nr; j++) {
        float *col = (float *)((char *)c + j * ldc);
        for (int r = 0; r < mr; r++) col[r] = accumulate ? col[r] + tile[j * ldt + r] : tile[j * ldt + r];
    }
}

static void pack_f32_scalar(tarn_type type, const void *const *rows, int n, int width, int64_t k0, int64_t k1,
                            float *panel) {
    for (int64_t i = k0; i < k1; i++) {
        float *out = panel + i * width;
        for (int r = 0; r < n; r++) {
            out[r] = type == TARN_TYPE_F32 ? ((const float *)rows[r])[i - k0]
                                           : tarn_cpu_half_to_f32(((const uint16_t *)rows[r])[i - k0]);
        }
        for (int r = n; r < width; r++) out[r] = 0.0f;
    }
}

static void f32_panel_scalar(int64_t k, const float *a, const float *b, float *c, size_t ldc, int mr, int nr,
                             int accumulate) {
    enum { MR = TARN_CPU_GEMM_MR, NR = TARN_CPU_GEMM_NR_F32 };
    float tile[NR * MR];
    for (int j = 0; j < NR; j++) {
        for (int r = 0; r < MR; r++) {
            float sum = 0.0f;
            for (int64_t i = 0; i < k; i++) sum += a[i * MR + r] * b[i * NR + j];
            tile[j * MR + r] = sum;
        }
    }
    store_tile(tile, MR, c, ldc, mr, nr, accumulate);
}

static void q8_panel_scalar(int64_t nb, const tarn_cpu_gemm_q8_a_block *a, const tarn_cpu_gemm_q8_b_block *b, float *c,
                            size_t ldc, int mr, int nr, int accumulate) {
    enum { MR = TARN_CPU_GEMM_MR, NR = TARN_CPU_GEMM_NR_Q8 };
    float tile[NR * MR];
    for (int j = 0; j < NR; j++) {
        for (int r = 0; r < MR; r++) {
            float sum = 0.0f;
            for (int64_t blk = 0; blk < nb; blk++) {
                int32_t sumi = a[blk].corr[r];
                for (int g = 0; g < 8; g++) {
                    for (int l = 0; l < 4; l++) sumi += a[blk].q[g][r][l] * b[blk].q[g][j][l];
                }
                sum += (float)sumi * (a[blk].d[r] * b[blk].d[j]);
            }
            tile[j * MR + r] = sum;
        }
    }
    store_tile(tile, MR, c, ldc, mr, nr, accumulate);
}

static void unpack_scalar(tarn_type type, int64_t nb, const void *row, int8_t *q, float *d) {
    for (int64_t b = 0; b < nb; b++) {
        for (int j = 0; j < 32; j++) q[32 * b + j] = (int8_t)block_value(type, row, b, j, &d[b]);
    }
}

const tarn_cpu_gemm_pack_f32_fn tarn_cpu_gemm_pack_f32__scalar   = pack_f32_scalar;
const tarn_cpu_gemm_f32_panel_fn tarn_cpu_gemm_f32_panel__scalar = f32_panel_scalar;
const tarn_cpu_gemm_q8_panel_fn tarn_cpu_gemm_q8_panel__scalar   = q8_panel_scalar;
const tarn_cpu_gemm_unpack_fn tarn_cpu_gemm_unpack__scalar       = unpack_scalar;
