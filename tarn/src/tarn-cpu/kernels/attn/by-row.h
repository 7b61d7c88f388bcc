// The rows forms of the per-row kernels row by row: what the variants
// without a faster form give (the same floats by definition).
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef void (*tarn_cpu_attn_keys_f16_fn)(int n_keys, int64_t dk, float *s, const uint16_t *k, size_t k_stride,
                                          const uint16_t *q);
typedef void (*tarn_cpu_attn_values_f16_fn)(int n_keys, int64_t dv, float *acc, const uint16_t *v, size_t v_stride,
                                            const float *w);

template <tarn_cpu_attn_keys_f16_fn keys>
inline void tarn_cpu_attn_keys_by_row(int n_rows, int n_keys, int64_t dk, float *s, size_t s_stride, const uint16_t *k,
                                      size_t k_stride, const uint16_t *q, size_t q_stride) {
    for (int r = 0; r < n_rows; r++) keys(n_keys, dk, s + r * s_stride, k, k_stride, q + r * q_stride);
}

template <tarn_cpu_attn_values_f16_fn values>
inline void tarn_cpu_attn_values_by_row(int n_rows, int n_keys, int64_t dv, float *acc, size_t acc_stride,
                                        const uint16_t *v, size_t v_stride, const float *w, size_t w_stride) {
    for (int r = 0; r < n_rows; r++) values(n_keys, dv, acc + r * acc_stride, v, v_stride, w + r * w_stride);
}
