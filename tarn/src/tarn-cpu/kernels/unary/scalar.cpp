// Reference f32 activations: GELU through a binary16 table, ReLU and square
// root. Rows are n contiguous floats; y may equal x.
#include <math.h>

#include "kernels/fp16/half.h"
#include "kernels/kernels.h"

// Outside [-10, 10] GELU is 0 or x to within f32 precision, so the table is
// only consulted inside, where binary16 rounding of the input is the
// documented precision.
void tarn_cpu_unary_gelu_f32__scalar(int64_t n, float *y, const float *x, const uint16_t *table) {
    for (int64_t i = 0; i < n; i++) {
        float v = x[i];
        if (v <= -10.0f) {
            y[i] = 0.0f;
        } else if (v >= 10.0f) {
            y[i] = v;
        } else {
            y[i] = tarn_cpu_half_to_f32(table[tarn_cpu_half_from_f32(v)]);
        }
    }
}

// max(x, 0) written so that -0 and NaN both give +0.
void tarn_cpu_unary_relu_f32__scalar(int64_t n, float *y, const float *x) {
    for (int64_t i = 0; i < n; i++) y[i] = x[i] > 0.0f ? x[i] : 0.0f;
}

void tarn_cpu_unary_sqrt_f32__scalar(int64_t n, float *y, const float *x) {
    for (int64_t i = 0; i < n; i++) y[i] = sqrtf(x[i]);
}
