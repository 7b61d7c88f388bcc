// MUL_MAT on the CPU: dst = src0 . src1^T as dot products of rows, the right
// operand first converted into the weight type's dot partner, the output cut
// into chunks that threads take from the pool's chunk counter.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kernels/vec-dot/vec-dot.h"
#include "tarn-cpu.h"
#include "tarn.h"
#include "threadpool.h"

// What one thread of a MUL_MAT node receives.
struct tarn_cpu_mul_mat_thread {
    int32_t ith, nth;      // this thread's index and the run's thread count
    size_t wsize;          // scratch bytes (at least tarn_cpu_mul_mat_work_size)
    void *wdata;           // scratch shared by all threads of the node
    tarn_threadpool *pool; // chunk counter and barrier
};

// How a weight type meets its right operand: the partner type src1 is
// converted into, that conversion, rows per dot call and the dot product.
struct tarn_cpu_dot_traits {
    tarn_type partner;
    tarn_from_float_fn from_f32; // f32 row -> partner row; null for F32
    int rows;                    // 1: the dot product takes one row of each side per call
    tarn_cpu_vec_dot_fn vec_dot;
};

// Traits of weights of the given type; false when the type has no dot product.
bool tarn_cpu_dot_traits_get(tarn_type type, struct tarn_cpu_dot_traits *traits);

// Whether this backend multiplies weights of the type faster than an f32
// matrix library here: binary16 weights on bf16 tiles. The BLAS backend
// leaves such products to it.
bool tarn_cpu_mul_mat_outruns_blas(tarn_type weight_type);

// Scratch bytes a MUL_MAT node needs: the converted right operand, or 0 when
// src1 already has the partner type.
size_t tarn_cpu_mul_mat_work_size(const tarn_tensor *node);

// Chunk grid over nr0 output rows by nr1 output columns for nth threads:
// 16 x 16 chunks (64 along the other side when one side is 1), or one chunk
// per thread along the longer side when there would be fewer than four
// chunks per thread. dr0, dr1: chunk extents.
struct tarn_cpu_mul_mat_chunks {
    int64_t nchunk0, nchunk1, dr0, dr1;
};
struct tarn_cpu_mul_mat_chunks tarn_cpu_mul_mat_chunking(int64_t nr0, int64_t nr1, int nth);

// Calls fn(a0, b0, a1, b1) for each chunk of the nr0 x nr1 output grid this
// thread takes: chunk ith first, then chunks from the shared counter, which
// thread 0 set to nth before the barrier. P is a kernel's thread record.
template <typename P, typename F>
void tarn_cpu_mul_mat_for_chunks(const P *params, int64_t nr0, int64_t nr1, F fn) {
    const struct tarn_cpu_mul_mat_chunks c = tarn_cpu_mul_mat_chunking(nr0, nr1, params->nth);
    const int64_t n_chunks                 = c.nchunk0 * c.nchunk1;
    int64_t current                        = params->ith;
    while (current < n_chunks) {
        const int64_t i0 = current % c.nchunk0, i1 = current / c.nchunk0;
        const int64_t a0 = c.dr0 * i0, b0 = a0 + c.dr0 < nr0 ? a0 + c.dr0 : nr0;
        const int64_t a1 = c.dr1 * i1, b1 = a1 + c.dr1 < nr1 ? a1 + c.dr1 : nr1;
        fn(a0, b0, a1, b1);
        if (params->nth >= n_chunks) break;
        current = tarn_threadpool_chunk_add(params->pool, 1);
    }
}

// The MUL_MAT kernel; every thread of the node calls it. Passes the pool's
// barrier once, after the conversion of src1.
void tarn_compute_forward_mul_mat(const struct tarn_cpu_mul_mat_thread *params, tarn_tensor *dst);

// ---- streamed integer products ----
// Weights with the Q8_0 partner packed a stretch at a time by the thread
// that multiplies them (a weight row panel of 32 rows, 16 blocks per
// stretch), for weights a buffer type stores in a layout of its own.

// Points rows[r] (r < n) at blocks [k0, k0 + kb) of weight row row0 + r of
// the matrix at mat, in plain layout: in place, or written into scratch
// (TARN_CPU_PANEL_ROWS_SCRATCH bytes, 64-byte aligned). row0 is a multiple
// of 32.
typedef void (*tarn_cpu_panel_rows_fn)(const tarn_tensor *src0, const char *mat, int64_t row0, int n, int64_t k0,
                                       int64_t kb, const char **rows, char *scratch);
#define TARN_CPU_PANEL_ROWS_SCRATCH (32 * 16 * 34)

// Plain rows, in place.
void tarn_cpu_panel_rows_plain(const tarn_tensor *src0, const char *mat, int64_t row0, int n, int64_t k0, int64_t kb,
                               const char **rows, char *scratch);

// Scratch bytes of a streamed product, and the product itself (every thread
// of the node calls it; one barrier). Needs the integer panels
// (tarn_cpu_gemm_get()->q8_panel) and weights with the Q8_0 partner.
size_t tarn_cpu_mul_mat_streamed_work_size(const tarn_tensor *node);
void tarn_cpu_mul_mat_streamed(const struct tarn_cpu_mul_mat_thread *params, tarn_tensor *dst,
                               tarn_cpu_panel_rows_fn panel_rows);
