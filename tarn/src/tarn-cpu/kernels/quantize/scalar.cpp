// Partner-type quantizers, scalar reference forms.
//
// Q8_0/Q8_1, per block of 32: d = max|x| / 127, q = round_half_even(x / d)
// computed as x * (1/d); Q8_1 adds s = d * sum(q) with the sum exact.
// Q8_K is the reference converter itself.
#include <math.h>

#include "block-layout.h"
#include "kernels/quantize/quantize.h"
#include "tarn-quants.h"

// Largest magnitude in x[0..n).
static float max_abs(const float *x, int n) {
    float amax = 0.0f;
    for (int j = 0; j < n; ++j) amax = fmaxf(amax, fabsf(x[j]));
    return amax;
}

// Levels of one block of 32 with ties to even (the processor's default
// rounding mode, as the vector conversions use); returns their sum.
static int quantize_block_q8(const float *x, float id, int8_t *qs) {
    int sum = 0;
    for (int j = 0; j < 32; ++j) {
        qs[j] = (int8_t)nearbyintf(x[j] * id);
        sum += qs[j];
    }
    return sum;
}

void tarn_cpu_quantize_row_q8_0__scalar(int64_t n, void *vy, const float *x) {
    block_q8_0 *y = (block_q8_0 *)vy;
    for (int64_t i = 0; i < n / QK8_0; ++i) {
        const float *xb = x + i * QK8_0;
        const float d   = max_abs(xb, QK8_0) / 127;
        const float id  = tarn_block_inverse_scale(d);
        y[i].d          = tarn_fp32_to_fp16(d);
        quantize_block_q8(xb, id, y[i].qs);
    }
}

void tarn_cpu_quantize_row_q8_1__scalar(int64_t n, void *vy, const float *x) {
    block_q8_1 *y = (block_q8_1 *)vy;
    for (int64_t i = 0; i < n / QK8_1; ++i) {
        const float *xb = x + i * QK8_1;
        const float d   = max_abs(xb, QK8_1) / 127;
        const float id  = tarn_block_inverse_scale(d);
        const int sum   = quantize_block_q8(xb, id, y[i].qs);
        y[i].d          = tarn_fp32_to_fp16(d);
        y[i].s          = tarn_fp32_to_fp16(sum * d);
    }
}

void tarn_cpu_quantize_row_q8_K__scalar(int64_t n, void *y, const float *x) {
    quantize_row_q8_K_ref(x, y, n);
}
