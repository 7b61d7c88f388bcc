// Private records of the CPU backend shared by its files: what every kernel
// call receives, the one-time conversion tables, and the forward functions
// of the element-wise operations.
#pragma once

#include "compute-params.h"
#include "tarn-cpu.h"
#include "tarn-impl.h"

#include "kernels/kernels.h"

// ---- one-time tables, filled by tarn_cpu_init ----

extern float tarn_cpu_table_f32_f16[1 << 16];              // binary16 bit pattern -> its f32 value
extern tarn_fp16_t tarn_cpu_table_gelu_f16[1 << 16];       // GELU (tanh form) of every binary16 value
extern tarn_fp16_t tarn_cpu_table_gelu_quick_f16[1 << 16]; // x / (1 + exp(-1.702 x)) of every binary16 value
extern float tarn_cpu_table_e8m0_half[1 << 8];             // 2^(e - 128): half of an e8m0 scale

static inline float tarn_cpu_fp16_to_fp32(tarn_fp16_t h) {
    return tarn_cpu_table_f32_f16[h];
}

// ---- rows of a tensor ----

// Address of row r (a flat index over dimensions 1 to 3) of a tensor.
static inline char *tarn_cpu_row(const tarn_tensor *t, int64_t r) {
    const int64_t i3 = r / (t->ne[2] * t->ne[1]);
    const int64_t i2 = (r - i3 * t->ne[2] * t->ne[1]) / t->ne[1];
    const int64_t i1 = r - i3 * t->ne[2] * t->ne[1] - i2 * t->ne[1];
    return (char *)t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// Block split of nr rows: thread ith takes [*r0, *r1).
static inline void tarn_cpu_block_split(int64_t nr, int32_t ith, int32_t nth, int64_t *r0, int64_t *r1) {
    const int64_t dr = (nr + nth - 1) / nth;
    *r0              = dr * ith < nr ? dr * ith : nr;
    *r1              = *r0 + dr < nr ? *r0 + dr : nr;
}

// ---- forward functions (ops.cpp, binary-ops.cpp, unary-ops.cpp) ----
// Each is called by every thread of the run with the node as dst; each
// writes only its own share of dst and of the scratch.

// Runs one node's kernel; an operation without a CPU kernel is fatal.
void tarn_cpu_compute_forward(const tarn_compute_params *params, tarn_tensor *dst);
// Whether tarn_cpu_compute_forward has a kernel for op's operation.
bool tarn_cpu_has_kernel(const tarn_tensor *op);

void tarn_cpu_forward_add(const tarn_compute_params *params, tarn_tensor *dst);
void tarn_cpu_forward_mul(const tarn_compute_params *params, tarn_tensor *dst);
void tarn_cpu_forward_unary(const tarn_compute_params *params, tarn_tensor *dst);
void tarn_cpu_forward_sqrt(const tarn_compute_params *params, tarn_tensor *dst);
