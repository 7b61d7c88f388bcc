// Packing of right-operand rows into the panels of the packed products
// (layouts in gemm.h); the weights' packers are per variant.
#pragma once

#include <stdint.h>

#include "kernels/gemm/gemm.h"

// Blocks [b0, b1) of n Q8_0 rows into the panel records b0..b1-1; columns
// n..NR-1 hold zero values with a zero scale.
void tarn_cpu_gemm_pack_q8_b(const char *const *rows, int n, int64_t b0, int64_t b1, tarn_cpu_gemm_q8_b_block *panel);
