// Reference blocked product: sixteen plain dot products.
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
