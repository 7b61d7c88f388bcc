// Reference kernels of repacked Q4_0 weights: the plain block loop read
// through the merged layout, one float accumulation per row. The vector
// variants are checked against these.
#include "kernels/fp16/half.h"
#include "kernels/repack/repack.h"

// Exact integer sum of block b's row r (merged in xb) with the Q8_0 block yb.
static int block_sum(const block_q4_0x8 *xb, int r, const block_q8_0 *yb) {
    int sum = 0;
    for (int j = 0; j < QK4_0 / 2; j++) {
        const uint8_t v = xb->qs[8 * (8 * (j / 8) + r) + j % 8];
        // The nibbles hold q ^ 8, the four-bit two's complement of q - 8.
        const int lo = ((v & 0xF) ^ 8) - 8, hi = ((v >> 4) ^ 8) - 8;
        sum += lo * yb->qs[j] + hi * yb->qs[j + QK4_0 / 2];
    }
    return sum;
}

static void gemv_one(int n, float *s, const block_q4_0x8 *x, int ng, const block_q8_0 *y) {
    const int nb = n / QK4_0;
    for (int g = 0; g < ng; g++) {
        for (int r = 0; r < 8; r++) {
            float acc = 0.0f;
            for (int b = 0; b < nb; b++) {
                const block_q4_0x8 *xb = x + (size_t)g * nb + b;
                const float d          = tarn_cpu_half_to_f32(xb->d[r]) * tarn_cpu_half_to_f32(y[b].d);
                acc += (float)block_sum(xb, r, y + b) * d;
            }
            s[8 * g + r] = acc;
        }
    }
}

void tarn_cpu_repack_gemv_q4_0_8x8__scalar(int n, float *s, const void *x, int ng, const void *y, const int32_t *ysum) {
    gemv_one(n, s, (const block_q4_0x8 *)x, ng, (const block_q8_0 *)y);
}

void tarn_cpu_repack_gemm_q4_0_8x8__scalar(int n, float *const *s, const void *x, int ng, const void *const *y,
                                           const int32_t *const *ysum) {
    for (int c = 0; c < 4; c++) gemv_one(n, s[c], (const block_q4_0x8 *)x, ng, (const block_q8_0 *)y[c]);
}
