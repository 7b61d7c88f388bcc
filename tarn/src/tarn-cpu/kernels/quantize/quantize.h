// Quantizers of the CPU backend: the partner types Q8_0, Q8_1 and Q8_K that
// the right-hand operand of every quantized matrix product is converted
// into, in one variant per instruction set, plus the from_f32_row entries
// of the CPU type table.
//
// Every variant of a kernel writes the same bytes as its scalar form. The
// Q8_0/Q8_1 forms round x / d to nearest with ties to even (the vector
// conversion), so they may differ from the reference converters in
// tarn-quants.h in the last unit for exact halves; the Q8_K form equals its
// reference.
#pragma once

#include <stdint.h>

#include "kernels/kernels.h"

// Kernels: y is n / block-size blocks, x is n floats; a partial trailing
// block is left untouched.
struct tarn_cpu_quantize_variant {
    tarn_cpu_isa level;
    const char *isa;
    int tile; // floats per vector step
    void (*q8_0)(int64_t n, void *y, const float *x);
    void (*q8_1)(int64_t n, void *y, const float *x); // also stores s = d * sum of qs
    void (*q8_K)(int64_t n, void *y, const float *x); // also stores the group sums bsums
};

#define TARN_CPU_DECLARE_QUANTIZE(isa)                                          \
    void tarn_cpu_quantize_row_q8_0__##isa(int64_t n, void *y, const float *x); \
    void tarn_cpu_quantize_row_q8_1__##isa(int64_t n, void *y, const float *x); \
    void tarn_cpu_quantize_row_q8_K__##isa(int64_t n, void *y, const float *x);

#define TARN_CPU_VARIANT(level, isa, tile) TARN_CPU_DECLARE_QUANTIZE(isa)
#include "kernels/quantize/quantize.inc"
#undef TARN_CPU_VARIANT

// The vector forms of 32-value blocks: group(x, count, y) quantizes count
// <= GROUP blocks at a time over the n / 32 blocks of a row, a shorter group
// last.
template <int GROUP, typename Block, typename F>
static inline void tarn_cpu_quantize_in_groups(int64_t n, void *vy, const float *x, F group) {
    Block *y         = (Block *)vy;
    const int64_t nb = n / 32;
    int64_t i        = 0;
    for (; i + GROUP <= nb; i += GROUP) group(x + i * 32, GROUP, y + i);
    if (i < nb) group(x + i * 32, (int)(nb - i), y + i);
}

// Every compiled variant, most capable first, scalar last.
extern const tarn_cpu_quantize_variant tarn_cpu_quantize_variants[];
extern const int tarn_cpu_quantize_n_variants;

// The best variant this processor can run, chosen on the first call.
// Thread-safe.
const tarn_cpu_quantize_variant *tarn_cpu_quantize_get(void);

// from_f32_row entries of the CPU type table, (x, y, k) like every row
// converter. The partner types go through the selected variant; the weight
// types are their reference quantizers.
void quantize_row_q8_0(const float *x, void *y, int64_t k);
void quantize_row_q8_1(const float *x, void *y, int64_t k);
void quantize_row_q8_K(const float *x, void *y, int64_t k);
void quantize_row_q4_0(const float *x, void *y, int64_t k);
void quantize_row_q4_1(const float *x, void *y, int64_t k);
void quantize_row_q5_0(const float *x, void *y, int64_t k);
void quantize_row_q5_1(const float *x, void *y, int64_t k);
void quantize_row_q2_K(const float *x, void *y, int64_t k);
void quantize_row_q3_K(const float *x, void *y, int64_t k);
void quantize_row_q4_K(const float *x, void *y, int64_t k);
void quantize_row_q5_K(const float *x, void *y, int64_t k);
void quantize_row_q6_K(const float *x, void *y, int64_t k);
