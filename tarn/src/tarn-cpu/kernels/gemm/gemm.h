// Register-blocked f32 products for large matrix products: one call computes
// a 4 x 4 block of dot products of four left rows with four right rows, so
// each loaded vector feeds four multiply-adds. The MUL_MAT kernel widens
// binary16 rows to f32 per tile and calls these for wide products; the
// results equal the plain dot products up to the order of summation.
#pragma once

#include <stdint.h>

#include "kernels/kernels.h"

// s[4 c + r] += sum over i < k of x[r][i] * y[c][i], r, c < 4. Rows are k
// contiguous floats at any address; rows may repeat (to pad a short block).
typedef void (*tarn_cpu_gemm_f32_fn)(int64_t k, const float *const x[4], const float *const y[4], float s[16]);

struct tarn_cpu_gemm_variant {
    tarn_cpu_isa level;
    const char *isa;
    int tile; // floats per vector step
    tarn_cpu_gemm_f32_fn f32_4x4;
};

#define TARN_CPU_DECLARE_GEMM(isa) \
    void tarn_cpu_gemm_f32_4x4__##isa(int64_t k, const float *const x[4], const float *const y[4], float s[16]);

#define TARN_CPU_VARIANT(level, isa, tile) TARN_CPU_DECLARE_GEMM(isa)
#include "kernels/gemm/gemm.inc"
#undef TARN_CPU_VARIANT

// Every compiled variant, most capable first, scalar last.
extern const tarn_cpu_gemm_variant tarn_cpu_gemm_variants[];
extern const int tarn_cpu_gemm_n_variants;

// The best variant this processor can run, chosen on the first call.
// Thread-safe.
const tarn_cpu_gemm_variant *tarn_cpu_gemm_get(void);
