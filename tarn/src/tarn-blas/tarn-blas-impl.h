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

// Widest vector instructions of a BLAS core's kernels, or of this processor
// as the CPU backend's kernels use it.
enum tarn_blas_simd {
    TARN_BLAS_SIMD_UNKNOWN = -1,
    TARN_BLAS_SIMD_SSE     = 0,
    TARN_BLAS_SIMD_AVX     = 1,
    TARN_BLAS_SIMD_AVX2    = 2,
    TARN_BLAS_SIMD_AVX512  = 3,
};

// Kernel width of a core named as the library's openblas_get_corename()
// names it (case-insensitive); UNKNOWN for any other name or null.
enum tarn_blas_simd tarn_blas_core_simd(const char *core_name);

// Kernel width of the CPU backend on this processor.
enum tarn_blas_simd tarn_blas_cpu_simd(void);

// True when the named core is known to run narrower kernels than `cpu`.
bool tarn_blas_core_is_fallback(const char *core_name, enum tarn_blas_simd cpu);

// Whether the device takes matrix products in this process: false when the
// library runs a fallback core. Decided once, on first use.
bool tarn_blas_takes_products(void);

// Overrides that decision (tests that exercise the BLAS path on any machine).
void tarn_blas_set_takes_products(bool take);

// Device description: the library, its core, and whether it is a fallback.
const char *tarn_blas_description(void);
