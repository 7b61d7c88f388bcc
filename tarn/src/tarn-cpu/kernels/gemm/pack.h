// Packing of weight rows and right-operand rows into the panels of the
// packed products (layouts in gemm.h).
#pragma once

#include <stdint.h>

#include "kernels/gemm/gemm.h"

// n weight rows of nb blocks (Q8_0, Q4_0 or Q5_0) into nb panel records;
// rows n..MR-1 are zero. q and d: scratch of nb * 32 bytes and nb floats.
void tarn_cpu_gemm_pack_q8_a(tarn_cpu_gemm_unpack_fn unpack, tarn_type type, const char *const *rows, int n, int64_t nb,
                             tarn_cpu_gemm_q8_a_block *panel, int8_t *q, float *d);

// Blocks [b0, b1) of n Q8_0 rows into the panel records b0..b1-1; columns
// n..NR-1 hold zero values with a zero scale.
void tarn_cpu_gemm_pack_q8_b(const char *const *rows, int n, int64_t b0, int64_t b1, tarn_cpu_gemm_q8_b_block *panel);
