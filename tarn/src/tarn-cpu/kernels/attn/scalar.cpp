// Reference attention kernels: row dot products for the per-row form and the
// score and value products of one 64 x 64 tile. Plain loops; the definition
// the vector variants must match.
#include <math.h>

#include "kernels/fp16/half.h"
#include "kernels/attn/by-row.h"
#include "kernels/kernels.h"

// x . y over n binary16 elements, summed in f32
float tarn_cpu_attn_dot_f16__scalar(int64_t n, const uint16_t *x, const uint16_t *y) {
    float s = 0.0f;
    for (int64_t i = 0; i < n; i++) s = fmaf(tarn_cpu_half_to_f32(x[i]), tarn_cpu_half_to_f32(y[i]), s);
    return s;
}

// x . y over n floats
float tarn_cpu_attn_dot_f32__scalar(int64_t n, const float *x, const float *y) {
    float s = 0.0f;
    for (int64_t i = 0; i < n; i++) s = fmaf(x[i], y[i], s);
    return s;
}

// s (n_a x 64) = a (n_a x dk) . bt (dk x 64), rows [0, ceil4(n_a))
void tarn_cpu_attn_scores__scalar(int n_a, int64_t dk, float *s, const float *a, const float *bt) {
    const int T    = TARN_CPU_ATTN_TILE;
    const int rows = (n_a + 3) & ~3;
    for (int r = 0; r < rows; r++) {
        for (int c = 0; c < T; c++) {
            float sum = 0.0f;
            for (int64_t d = 0; d < dk; d++) sum = fmaf(a[r * dk + d], bt[d * T + c], sum);
            s[r * T + c] = sum;
        }
    }
}

// acc[r][j] += sum over keys c of wt[c][r] * v[c][j], keys in ascending order
void tarn_cpu_attn_values__scalar(int n_rows, int n_keys, int64_t dv, float *acc, const float *wt, const float *v) {
    for (int r = 0; r < n_rows; r++) {
        for (int c = 0; c < n_keys; c++) {
            const float w = wt[c * TARN_CPU_ATTN_TILE + r];
            for (int64_t j = 0; j < dv; j++) acc[r * dv + j] = fmaf(w, v[c * dv + j], acc[r * dv + j]);
        }
    }
}

// s[c][r] = exp(s[c][r] - shift[r]), flushed to 0 below 2^-126; sums[r] += s[c][r]
void tarn_cpu_attn_exp_tile__scalar(int n_keys, float *s, const float *shift, float *sums) {
    for (int c = 0; c < n_keys; c++) {
        float *row = s + c * TARN_CPU_ATTN_TILE;
        for (int r = 0; r < TARN_CPU_ATTN_TILE; r++) {
            const float x = row[r] - shift[r];
            row[r]        = x < -87.0f ? 0.0f : expf(x);
            sums[r] += row[r];
        }
    }
}

// s[j] = k_j . q, each as the row dot product
void tarn_cpu_attn_keys_f16__scalar(int n_keys, int64_t dk, float *s, const uint16_t *k, size_t k_stride,
                                    const uint16_t *q) {
    for (int j = 0; j < n_keys; j++) s[j] = tarn_cpu_attn_dot_f16__scalar(dk, k + j * k_stride, q);
}

// acc += w[j] * v_j, keys in ascending order, zero weights skipped
void tarn_cpu_attn_values_f16__scalar(int n_keys, int64_t dv, float *acc, const uint16_t *v, size_t v_stride,
                                      const float *w) {
    for (int j = 0; j < n_keys; j++) {
        if (w[j] == 0.0f) continue;
        for (int64_t i = 0; i < dv; i++) acc[i] = fmaf(tarn_cpu_half_to_f32(v[j * v_stride + i]), w[j], acc[i]);
    }
}

// Row by row.
void tarn_cpu_attn_keys_f16_rows__scalar(int n_rows, int n_keys, int64_t dk, float *s, size_t s_stride,
                                         const uint16_t *k, size_t k_stride, const uint16_t *q, size_t q_stride) {
    tarn_cpu_attn_keys_by_row<tarn_cpu_attn_keys_f16__scalar>(n_rows, n_keys, dk, s, s_stride, k, k_stride, q,
                                                              q_stride);
}

void tarn_cpu_attn_values_f16_rows__scalar(int n_rows, int n_keys, int64_t dv, float *acc, size_t acc_stride,
                                           const uint16_t *v, size_t v_stride, const float *w, size_t w_stride) {
    tarn_cpu_attn_values_by_row<tarn_cpu_attn_values_f16__scalar>(n_rows, n_keys, dv, acc, acc_stride, v, v_stride, w,
                                                                  w_stride);
}
