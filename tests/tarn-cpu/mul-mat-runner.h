// Test helper: runs the MUL_MAT kernel on threads of a pool with the scratch
// the planner would reserve, and makes the random activations the product
// tests share.
#pragma once

#include <memory>
#include <random>
#include <vector>

#include "ops-mul-mat.h"
#include "threadpool.h"

struct threadpool_deleter {
    void operator()(tarn_threadpool *pool) const { tarn_threadpool_free(pool); }
};
using threadpool_ptr = std::unique_ptr<tarn_threadpool, threadpool_deleter>;

struct mul_mat_run {
    tarn_tensor *dst;
    std::vector<uint8_t> *work;
};

inline void mul_mat_job(tarn_threadpool *pool, int32_t ith, int32_t nth, void *data) {
    mul_mat_run *run                     = (mul_mat_run *)data;
    const tarn_cpu_mul_mat_thread params = {ith, nth, run->work->size(), run->work->data(), pool};
    tarn_compute_forward_mul_mat(&params, run->dst);
    tarn_threadpool_barrier(pool);
}

// Runs the kernel on n_threads threads of a pool, with exactly the scratch
// the planner would reserve plus one cache line per thread.
inline void run_mul_mat(tarn_threadpool *pool, int n_threads, tarn_tensor *dst) {
    std::vector<uint8_t> work(tarn_cpu_mul_mat_work_size(dst) + 64 * n_threads);
    mul_mat_run run = {dst, &work};
    tarn_threadpool_run(pool, n_threads, mul_mat_job, &run);
}

// n values uniform in [-1, 1).
inline std::vector<float> random_floats(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float &x : v) x = dist(gen);
    return v;
}
