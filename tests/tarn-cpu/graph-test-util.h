// Helpers of the CPU op and graph tests: a context with data, fixed-seed
// fills, running one node on n threads, and the instruction-set levels the
// op suite repeats over.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "kernels/kernels-testing.h"
#include "tarn-cpu-impl.h"

struct context_deleter {
    void operator()(tarn_context *ctx) const { tarn_free(ctx); }
};
using context_ptr = std::unique_ptr<tarn_context, context_deleter>;

inline context_ptr new_context(size_t mem = 64u << 20) {
    tarn_context_params p = {mem, nullptr, false};
    return context_ptr(tarn_init(p));
}

// Value of element (i0, i1, i2, i3) of a float, binary16 or bfloat16 tensor.
inline double get(const tarn_tensor *t, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    const char *p = (const char *)t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
    switch (t->type) {
        case TARN_TYPE_F32:
            return *(const float *)p;
        case TARN_TYPE_F16:
            return tarn_fp16_to_fp32(*(const tarn_fp16_t *)p);
        case TARN_TYPE_BF16:
            return tarn_bf16_to_fp32(*(const tarn_bf16_t *)p);
        default:
            ADD_FAILURE() << "no element access for " << tarn_type_name(t->type);
            return 0;
    }
}

inline void set(tarn_tensor *t, double v, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    char *p = (char *)t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
    switch (t->type) {
        case TARN_TYPE_F32:
            *(float *)p = (float)v;
            break;
        case TARN_TYPE_F16:
            *(tarn_fp16_t *)p = tarn_fp32_to_fp16((float)v);
            break;
        case TARN_TYPE_BF16:
            *(tarn_bf16_t *)p = tarn_fp32_to_bf16((float)v);
            break;
        default:
            ADD_FAILURE() << "no element access for " << tarn_type_name(t->type);
    }
}

// Fills every element of a (possibly strided) tensor from a fixed seed.
inline void fill(tarn_tensor *t, unsigned seed, float lo = -2.0f, float hi = 2.0f) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    for (int64_t i3 = 0; i3 < t->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < t->ne[2]; i2++)
            for (int64_t i1 = 0; i1 < t->ne[1]; i1++)
                for (int64_t i0 = 0; i0 < t->ne[0]; i0++) set(t, dist(gen), i0, i1, i2, i3);
}

struct pool_deleter {
    void operator()(tarn_threadpool *pool) const { tarn_threadpool_free(pool); }
};

// One pool of 4 threads shared by the op tests, so that a run does not pay
// for starting threads; its workers spin briefly, then sleep.
inline tarn_threadpool *shared_pool() {
    static std::unique_ptr<tarn_threadpool, pool_deleter> pool([] {
        tarn_threadpool_params p = tarn_threadpool_params_default(4);
        p.poll_level             = 1;
        return tarn_threadpool_new(&p);
    }());
    return pool.get();
}

// Plans and runs a graph with one output on n threads (at most 4) of the
// shared pool.
inline tarn_status compute(tarn_context *ctx, tarn_tensor *out, int n_threads) {
    tarn_cgraph *graph = tarn_new_graph(ctx);
    tarn_build_forward_expand(graph, out);
    tarn_compute_plan plan = tarn_graph_plan(graph, n_threads, shared_pool());
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    return tarn_graph_compute(graph, &plan);
}

// Bytes of a contiguous tensor's data, to compare runs bit for bit.
inline std::vector<uint8_t> bytes_of(const tarn_tensor *t) {
    const uint8_t *p = (const uint8_t *)t->data;
    return std::vector<uint8_t>(p, p + tarn_nbytes(t));
}

// Instruction-set levels: the op tests run once per level this processor
// has, with the kernel record capped at that level.
class IsaLevel : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        tarn_cpu_init();
        if (!tarn_cpu_isa_supported(tarn_cpu_features_get(), (tarn_cpu_isa)GetParam())) {
            GTEST_SKIP() << "instruction set not available on this processor";
        }
        tarn_cpu_kernels_cap_isa((tarn_cpu_isa)GetParam());
    }
    void TearDown() override { tarn_cpu_kernels_cap_isa(TARN_CPU_ISA_COUNT); }
};

inline std::string isa_level_name(int level) {
    static const char *names[] = {"scalar", "avx2", "avx512"};
    return names[level];
}

#define INSTANTIATE_ISA_LEVELS(suite)                                                     \
    INSTANTIATE_TEST_SUITE_P(Levels, suite, ::testing::Range(0, (int)TARN_CPU_ISA_COUNT), \
                             [](const auto &info) { return isa_level_name(info.param); })
