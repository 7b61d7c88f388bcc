// Reference layer normalisation of one f32 row (no gain, no bias).
#include <math.h>

#include "kernels/kernels.h"

// x and y are rows of n floats (y may equal x):
//   mean = sum(x) / n;  y = x - mean;  var = sum(y^2) / n;  y *= 1 / sqrt(var + eps)
// All sums are single precision. Subtracting the mean before squaring keeps
// the variance from cancelling when the mean is large.
void tarn_cpu_norm_f32__scalar(int64_t n, float *y, const float *x, float eps) {
    if (n == 0) return;
    float mean = tarn_cpu_vec_sum_f32__scalar(n, x) / (float)n;
    tarn_cpu_vec_affine_f32__scalar(n, y, x, 1.0f, -mean);
    float variance = tarn_cpu_vec_mean_sq_f32__scalar(n, y);
    tarn_cpu_vec_scale_f32__scalar(n, y, y, 1.0f / sqrtf(variance + eps));
}
