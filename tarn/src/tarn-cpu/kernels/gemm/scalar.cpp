// Reference blocked products: plain dot products for the 4 x 4 blocks and
// the panel microkernels, plain loops for the packers.
#include "kernels/gemm/gemm.h"

// s[4 c + r] += x[r] . y[c]
void tarn_cpu_gemm_f32_4x4__scalar(int64_t k, const float *const x[4], const float *const y[4], float s[16]) {
    // Each of the 16 outputs is its own k-long dot product, summed from i = 0 upwards and then
    // added to s. When rows repeat, the matching outputs come out equal.
    for (int c = 0; c < 4; c++) {
        for (int r = 0; r < 4; r++) {
            float sum = 0.0f;
            for (int64_t i = 0; i < k; i++) sum += x[r][i] * y[c][i];
            s[4 * c + r] += sum;
        }
    }
}

#include <string.h>

#include "block-layout.h"
#include "kernels/fp16/half.h"

// Value j of a weight block with the Q8_0 partner, and its scale.
static int block_value(tarn_type type, const void *row, int64_t b, int j, float *d) {
    switch (type) {
        // Q4_0 values 0..15 take byte j's low nibble for j < 16 and byte j-16's high nibble from
        // 16 on, then subtract 8 to give -8..7. For example, j = 20 reads qs[4] >> 4.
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
            // Bit j of the 32-bit qh word is the fifth bit, so the level 0..31 minus 16 gives
            // -16..15. The memcpy reads qh without depending on its alignment.
            return ((j < 16 ? x->qs[j] & 0xF : x->qs[j - 16] >> 4) | (((h >> j) & 1) << 4)) - 16;
        }
        // Every type other than Q4_0 and Q5_0 is read as a Q8_0 block.
        default: {
            const block_q8_0 *x = (const block_q8_0 *)row + b;
            *d                  = tarn_cpu_half_to_f32(x->d);
            return x->qs[j];
        }
    }
}

// ---- packed panels ----

static void store_tile(const float *tile, int ldt, float *c, size_t ldc, int mr, int nr, int accumulate) {
    for (int j = 0; j < nr; j++) {
        // Columns are ldc bytes apart. Only rows below mr of columns below nr are touched, so the
        // padded rows and columns of the tile are dropped.
        float *col = (float *)((char *)c + j * ldc);
        for (int r = 0; r < mr; r++) col[r] = accumulate ? col[r] + tile[j * ldt + r] : tile[j * ldt + r];
    }
}

static void pack_f32_scalar(tarn_type type, const void *const *rows, int n, int width, int64_t k0, int64_t k1,
                            float *panel) {
    for (int64_t i = k0; i < k1; i++) {
        // The panel is indexed by the absolute value index i while rows are read at i - k0. One
        // stretch therefore fills only its own slots: k0 = 64 with width 32 starts writing at
        // panel[2048].
        float *out = panel + i * width;
        for (int r = 0; r < n; r++) {
            out[r] = type == TARN_TYPE_F32 ? ((const float *)rows[r])[i - k0]
                                           : tarn_cpu_half_to_f32(((const uint16_t *)rows[r])[i - k0]);
        }
        // Zero padding lets the microkernels read full MR- or NR-wide panels with no bounds
        // checks.
        for (int r = n; r < width; r++) out[r] = 0.0f;
    }
}

static void f32_panel_scalar(int64_t k, const float *a, const float *b, float *c, size_t ldc, int mr, int nr,
                             int accumulate) {
    enum { MR = TARN_CPU_GEMM_MR, NR = TARN_CPU_GEMM_NR_F32 };
    float tile[NR * MR];
    // The full 32 x 12 tile is always computed. Padded panel rows and columns are zero, so the
    // extra entries are 0, and store_tile discards them.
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
                // The sum starts at -128 times the row's block sum. The right bytes hold v + 128,
                // so each product's extra 128·a cancels and the block sum is exact. For example, a
                // = 1 and v = -3 (stored 125) give 125 - 128 = -3. The largest magnitude,
                // 32·128·255 plus 524 288, fits in int32.
                int32_t sumi = a[blk].corr[r];
                for (int g = 0; g < 8; g++) {
                    for (int l = 0; l < 4; l++) sumi += a[blk].q[g][r][l] * b[blk].q[g][j][l];
                }
                // Each block's exact integer sum is scaled by its two scales and added in f32, in
                // ascending block order.
                sum += (float)sumi * (a[blk].d[r] * b[blk].d[j]);
            }
            tile[j * MR + r] = sum;
        }
    }
    store_tile(tile, MR, c, ldc, mr, nr, accumulate);
}

static void pack_q8_a_scalar(tarn_type type, const char *const *rows, int n, int64_t nb,
                             tarn_cpu_gemm_q8_a_block *panel) {
    // The whole panel is zeroed first. Rows n..MR-1 are never written below, so they keep zero
    // levels, corrections and scales.
    memset(panel, 0, (size_t)nb * sizeof *panel);
    for (int r = 0; r < n; r++) {
        for (int64_t b = 0; b < nb; b++) {
            int32_t sum = 0;
            for (int j = 0; j < 32; j++) {
                // block_value writes the block's scale into d[r] for every j, and it is the same
                // value each time.
                const int v                 = block_value(type, rows[r], b, j, &panel[b].d[r]);
                // Value j goes to group j / 4, slot j % 4. For example, j = 13 lands in
                // q[3][r][1].
                panel[b].q[j / 4][r][j % 4] = (int8_t)v;
                sum += v;
            }
            panel[b].corr[r] = -128 * sum;
        }
    }
}

// These are the pointers declared by TARN_CPU_DECLARE_GEMM(scalar). The variant table finds them
// by their __scalar suffix.
const tarn_cpu_gemm_pack_f32_fn tarn_cpu_gemm_pack_f32__scalar   = pack_f32_scalar;
const tarn_cpu_gemm_f32_panel_fn tarn_cpu_gemm_f32_panel__scalar = f32_panel_scalar;
const tarn_cpu_gemm_q8_panel_fn tarn_cpu_gemm_q8_panel__scalar   = q8_panel_scalar;
const tarn_cpu_gemm_pack_q8_a_fn tarn_cpu_gemm_pack_q8_a__scalar = pack_q8_a_scalar;
