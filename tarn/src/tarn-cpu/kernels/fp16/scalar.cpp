// Reference binary16 row kernels: widening, narrowing and a widening
// multiply-add. Rows are n contiguous elements.
#include <math.h>

#include "kernels/fp16/half.h"
#include "kernels/kernels.h"

// y = widen(x)
void tarn_cpu_fp16_to_f32__scalar(int64_t n, float *y, const uint16_t *x) {
    for (int64_t i = 0; i < n; i++) y[i] = tarn_cpu_half_to_f32(x[i]);
}

// y = narrow(x), round to nearest even
void tarn_cpu_fp16_from_f32__scalar(int64_t n, uint16_t *y, const float *x) {
    for (int64_t i = 0; i < n; i++) y[i] = tarn_cpu_half_from_f32(x[i]);
}

// y += s * widen(x)
void tarn_cpu_fp16_mad_f32__scalar(int64_t n, float *y, const uint16_t *x, float s) {
    for (int64_t i = 0; i < n; i++) y[i] = fmaf(tarn_cpu_half_to_f32(x[i]), s, y[i]);
}
