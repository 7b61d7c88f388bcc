// Test helper: runs one node's forward function on several threads of a
// pool, the way the graph executor calls kernels, with its own scratch.
#pragma once

#include <vector>

#include "compute-params.h"
#include "threadpool.h"

typedef void (*op_forward_fn)(const tarn_compute_params *params, tarn_tensor *dst);

struct op_run {
    op_forward_fn forward;
    tarn_tensor *node;
    std::vector<char> work;
    bool use_ref;
};

inline void op_run_job(tarn_threadpool *pool, int32_t ith, int32_t nth, void *data) {
    op_run *run = (op_run *)data;
    tarn_compute_params params{ith, nth, run->work.size(), run->work.data(), pool, run->use_ref};
    run->forward(&params, run->node);
    tarn_threadpool_barrier(pool);
}

// Calls forward on n_threads threads (a fresh pool per call) with work_size
// bytes of scratch.
inline void run_op(op_forward_fn forward, tarn_tensor *node, int n_threads, size_t work_size, bool use_ref = false) {
    tarn_threadpool_params p = tarn_threadpool_params_default(n_threads);
    p.poll_level             = 0;
    tarn_threadpool *pool    = tarn_threadpool_new(&p);
    op_run run{forward, node, std::vector<char>(work_size + 64 * n_threads), use_ref};
    tarn_threadpool_run(pool, n_threads, op_run_job, &run);
    tarn_threadpool_free(pool);
}
