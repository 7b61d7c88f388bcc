// Private helpers of the BLAS backend, exposed for its tests.
#pragma once

#include <stdint.h>

// Threads that convert one ne00 x ne01 weight matrix to f32 with n_threads
// available: each takes at least 4096 elements (at least one row, and two
// rows when a row is shorter than 2048 elements), never more than
// n_threads, at least one.
int64_t tarn_blas_conversion_threads(int64_t ne00, int64_t ne01, int n_threads);

// Fewest rows of the result a thread of one product computes.
#define TARN_BLAS_MIN_PART_ROWS 32

// Row ranges one m-row product is cut into with n_threads available: at
// most n_threads, each of at least TARN_BLAS_MIN_PART_ROWS rows, at least one.
int64_t tarn_blas_product_parts(int64_t m, int n_threads);
