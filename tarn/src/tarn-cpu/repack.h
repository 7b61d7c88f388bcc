// The repacking buffer type of the CPU backend: Q4_0 and Q8_0 matrices
// written into it are merged in groups of 8 rows so that one pass computes 8
// output rows, and the matrix products that read them run their own kernel.
#pragma once

#include <stddef.h>

#include "compute-params.h"
#include "tarn-backend.h"
#include "tarn.h"

// Whether the CPU can run op, decided for an op with a source in a buffer
// of the repacking type: only a matrix product whose weight there has a
// merged layout, with an f32 right operand in host memory (or not yet
// placed), and f32 rows gathered from such a table. Tensors without a merged layout computed from such a buffer run
// the plain kernels, but the test declines them so that placement puts
// them in a plain CPU buffer.
bool tarn_cpu_repack_supports_op(const tarn_tensor *op);

// Scratch bytes of a matrix product whose weight is repacked; false (and
// *size untouched) when node is not such a product.
bool tarn_cpu_repack_work_size(const tarn_tensor *node, size_t *size);

// Runs node when it is a matrix product with a repacked weight or a row
// gathering from one and returns true; false otherwise (nothing done).
// Every thread of the run calls it; a product passes the pool's barrier once.
bool tarn_cpu_repack_compute_forward(const tarn_compute_params *params, tarn_tensor *node);
