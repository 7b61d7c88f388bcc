// Reference kernels of repacked weights: the plain block loop read through
// the merged layout, one float accumulation per row and column. The vector
// variants are checked against these.
#include "kernels/fp16/half.h"
#include "kernels/repack/repack.h"

// Quant byte j of row r of a merged block.
static inline uint8_t merged_byte(const uint8_t *qs, int r, int j) {
    return qs[8 * (8 * (j / 8) + r) + j % 8];
}

// Exact integer sum of row r of a merged Q4_0 block with the Q8_0 block yb.
static int block_sum(const block_q4_0x8 *xb, int r, const block_q8_0 *yb) {
    int sum = 0;
    for (int j = 0; j < QK4_0 / 2; j++) {
        const uint8_t v = merged_byte(xb->qs, r, j);
        // The nibbles hold q ^ 8, the four-bit two's complement of q - 8.
        const int lo = ((v & 0xF) ^ 8) - 8, hi = ((v >> 4) ^ 8) - 8;
        sum += lo * yb->qs[j] + hi * yb->qs[j + QK4_0 / 2];
    }
    return sum;
}

// Exact integer sum of row r of a merged Q8_0 block with the Q8_0 block yb.
static int block_sum(const block_q8_0x8 *xb, int r, const block_q8_0 *yb) {
    int sum = 0;
    for (int j = 0; j < QK8_0; j++) sum += (int)(int8_t)(merged_byte(xb->qs, r, j) ^ 0x80) * yb->qs[j];
    return sum;
}

template <typename B>
static void gemv_one(int n, float *s, const B *x, int ng, const block_q8_0 *y) {
    const int nb = n / QK8_0;
    for (int g = 0; g < ng; g++) {
        for (int r = 0; r < 8; r++) {
            float acc = 0.0f;
            for (int b = 0; b < nb; b++) {
                const B *xb   = x + (size_t)g * nb + b;
                const float d = tarn_cpu_half_to_f32(xb->d[r]) * tarn_cpu_half_to_f32(y[b].d);
                acc += (float)block_sum(xb, r, y + b) * d;
            }
            s[8 * g + r] = acc;
        }
    }
}

void tarn_cpu_repack_gemm_q4_0_8x8__scalar(int n, float *const *s, const void *x, int ng, const void *const *y,
                                           const tarn_cpu_repack_yblock *const *yb, int nc) {
    for (int c = 0; c < nc; c++) gemv_one(n, s[c], (const block_q4_0x8 *)x, ng, (const block_q8_0 *)y[c]);
}

void tarn_cpu_repack_gemm_q8_0_8x8__scalar(int n, float *const *s, const void *x, int ng, const void *const *y,
                                           const tarn_cpu_repack_yblock *const *yb, int nc) {
    for (int c = 0; c < nc; c++) gemv_one(n, s[c], (const block_q8_0x8 *)x, ng, (const block_q8_0 *)y[c]);
}
