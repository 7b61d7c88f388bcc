// Reference soft-max exponentials: y_i = exp(x_i - max) for a row of n
// floats, and their sum in double precision.
//
// Groups of four elements use a polynomial exponential accurate to about
// 1.5 ulp; the last n mod 4 elements use expf. Each group is summed in single
// precision and then added to the double accumulator.
#include <math.h>
#include <string.h>

#include "kernels/kernels.h"

static float from_bits(uint32_t u) {
    float f;
    memcpy(&f, &u, sizeof f);
    return f;
}

static uint32_t to_bits(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof u);
    return u;
}

// exp(v): v = k ln2 + b with k the nearest integer to v log2(e) and |b| <=
// ln2/2; exp(b) - 1 is a degree-5 polynomial, 2^k is built in the exponent
// bits. Exponents beyond the normal range are formed as a product of two
// powers of two so the result overflows to inf or underflows through the
// subnormals correctly.
static float fast_exp(float v) {
    const float magic = 0x1.8p23f; // adding it rounds to an integer in the low mantissa bits
    float z           = fmaf(v, 0x1.715476p+0f, magic);
    float k           = z - magic;
    float b           = fmaf(k, -0x1.62e4p-1f, v);
    b                 = fmaf(k, -0x1.7f7d1cp-20f, b);
    float u           = b * b;
    float p           = fmaf(fmaf(0x1.0e4020p-7f, b, 0x1.573e2ep-5f), u, fmaf(0x1.555e66p-3f, b, 0x1.fffdb6p-2f));
    p                 = fmaf(p, u, 0x1.ffffecp-1f * b);
    uint32_t e        = to_bits(z) << 23;
    if (fabsf(k) <= 126.0f) {
        float s = from_bits(e + to_bits(1.0f));
        return fmaf(s, p, s);
    }
    uint32_t d = k <= 0.0f ? 0x82000000u : 0u;
    float s1   = from_bits(0x7f000000u + d);
    if (fabsf(k) > 192.0f) return s1 * s1;
    float s2 = from_bits(e - d);
    return fmaf(s2, p, s2) * s1;
}

double tarn_cpu_softmax_exp_sum_f32__scalar(int64_t n, float *y, const float *x, float max) {
    double sum = 0.0;
    int64_t i  = 0;
    for (; i + 4 <= n; i += 4) {
        float g = 0.0f;
        for (int j = 0; j < 4; j++) {
            y[i + j] = fast_exp(x[i + j] - max);
            g += y[i + j];
        }
        sum += g;
    }
    for (; i < n; i++) {
        y[i] = expf(x[i] - max);
        sum += y[i];
    }
    return sum;
}
