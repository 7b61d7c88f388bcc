// Reference f32 row primitives: plain loops, the definition every vector
// variant is checked against. Rows are n contiguous floats.
#include <math.h>

#include "kernels/kernels.h"

// z = x + y
void tarn_cpu_vec_add_f32__scalar(int64_t n, float *z, const float *x, const float *y) {
    for (int64_t i = 0; i < n; i++) z[i] = x[i] + y[i];
}

// z = x * y
void tarn_cpu_vec_mul_f32__scalar(int64_t n, float *z, const float *x, const float *y) {
    for (int64_t i = 0; i < n; i++) z[i] = x[i] * y[i];
}

// y = s * x
void tarn_cpu_vec_scale_f32__scalar(int64_t n, float *y, const float *x, float s) {
    for (int64_t i = 0; i < n; i++) y[i] = x[i] * s;
}

// y = s * x + b
void tarn_cpu_vec_affine_f32__scalar(int64_t n, float *y, const float *x, float s, float b) {
    for (int64_t i = 0; i < n; i++) y[i] = fmaf(x[i], s, b);
}

// y += s * x
void tarn_cpu_vec_mad_f32__scalar(int64_t n, float *y, const float *x, float s) {
    for (int64_t i = 0; i < n; i++) y[i] = fmaf(x[i], s, y[i]);
}

// sum of x
float tarn_cpu_vec_sum_f32__scalar(int64_t n, const float *x) {
    float s = 0.0f;
    for (int64_t i = 0; i < n; i++) s += x[i];
    return s;
}

// sum of x^2 / n
float tarn_cpu_vec_mean_sq_f32__scalar(int64_t n, const float *x) {
    if (n == 0) return 0.0f;
    float s = 0.0f;
    for (int64_t i = 0; i < n; i++) s += x[i] * x[i];
    return s / (float)n;
}

// largest element; NaN elements are skipped
float tarn_cpu_vec_max_f32__scalar(int64_t n, const float *x) {
    float m = -INFINITY;
    for (int64_t i = 0; i < n; i++) m = x[i] > m ? x[i] : m;
    return m;
}
