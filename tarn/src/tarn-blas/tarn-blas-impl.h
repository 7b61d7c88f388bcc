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

// Most f32 values of converted weights the work buffer holds (16 MB).
#define TARN_BLAS_WORK_FLOATS ((int64_t)4 << 20)

// Rows of an ne00 x ne01 non-f32 weight matrix converted and multiplied at
// a time: as many as TARN_BLAS_WORK_FLOATS holds, at least one, at most ne01.
int64_t tarn_blas_rows_per_stretch(int64_t ne00, int64_t ne01);
