// The scheduler over the registered backends (BLAS and the CPU backend) against direct execution on a
// context with data, and the compute memory against the plan.

#include "tarn-alloc.h"
#include "tarn-backend.h"
#include "tarn-blas/tarn-blas-impl.h"
#include "tarn-cpu.h"
#include "tarn-test-backends.h"

#include <gtest/gtest.h>
#include <math.h>

#include <random>

namespace {

const int n_embd = 64, n_ctx = 48, n_ff = 96;

struct block_weights {
    tarn_tensor *w1, *w2, *wq, *g;
};

// out = w2 * gelu(w1 * x) + softmax(scale * (wq x)^T (wq x)) applied to x, then multiplied by g: a
// small block with products large enough for BLAS, norms, soft-max and activations.
tarn_tensor *build(tarn_context *ctx, tarn_tensor *x, const block_weights &w) {
    tarn_tensor *cur = tarn_norm(ctx, x, 1e-5f);
    tarn_tensor *q   = tarn_mul_mat(ctx, w.wq, cur);                                        // [n_embd, n_ctx]
    tarn_tensor *kq  = tarn_soft_max_ext(ctx, tarn_mul_mat(ctx, q, q), NULL, 0.125f, 0.0f); // [n_ctx, n_ctx]
    tarn_tensor *att = tarn_mul_mat(ctx, tarn_cont(ctx, tarn_transpose(ctx, cur)), kq);     // [n_embd, n_ctx]
    tarn_tensor *ff  = tarn_mul_mat(ctx, w.w2, tarn_gelu(ctx, tarn_mul_mat(ctx, w.w1, cur)));
    return tarn_mul(ctx, tarn_add(ctx, ff, att), w.g);
}

std::vector<float> values(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> v(n);
    for (float &x : v) x = dist(rng);
    return v;
}

struct block_data {
    std::vector<float> x = values(n_embd * n_ctx, 1), w1 = values(n_embd * n_ff, 2), w2 = values(n_ff * n_embd, 3),
                       wq = values(n_embd * n_embd, 4), g = values(n_embd, 5);
};

block_weights make_weights(tarn_context *ctx) {
    return {tarn_new_tensor_2d(ctx, TARN_TYPE_F32, n_embd, n_ff), tarn_new_tensor_2d(ctx, TARN_TYPE_F32, n_ff, n_embd),
            tarn_new_tensor_2d(ctx, TARN_TYPE_F32, n_embd, n_embd), tarn_new_tensor_1d(ctx, TARN_TYPE_F32, n_embd)};
}

// Direct execution: one context holding every tensor's data, computed by the CPU graph runner.
std::vector<float> run_direct(const block_data &d) {
    tarn_context *ctx = tarn_init({64 * 1024 * 1024, NULL, false});
    block_weights w   = make_weights(ctx);
    tarn_tensor *x    = tarn_new_tensor_2d(ctx, TARN_TYPE_F32, n_embd, n_ctx);
    memcpy(x->data, d.x.data(), d.x.size() * 4);
    memcpy(w.w1->data, d.w1.data(), d.w1.size() * 4);
    memcpy(w.w2->data, d.w2.data(), d.w2.size() * 4);
    memcpy(w.wq->data, d.wq.data(), d.wq.size() * 4);
    memcpy(w.g->data, d.g.data(), d.g.size() * 4);
    tarn_tensor *out   = build(ctx, x, w);
    tarn_cgraph *graph = tarn_new_graph(ctx);
    tarn_build_forward_expand(graph, out);
    EXPECT_EQ(tarn_graph_compute_with_ctx(ctx, graph, 2), TARN_STATUS_SUCCESS);
    std::vector<float> result((float *)out->data, (float *)out->data + tarn_nelements(out));
    tarn_free(ctx);
    return result;
}

TEST(TarnSchedCpu, CpuBackendIsRegisteredAfterBlas) {
    tarn_backend_reg_t blas = tarn_backend_reg_by_name("BLAS");
    tarn_backend_reg_t cpu  = tarn_backend_reg_by_name("CPU");
    ASSERT_NE(blas, nullptr);
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(tarn_backend_reg_get(0), blas);
    EXPECT_EQ(tarn_backend_reg_get(1), cpu);
    EXPECT_EQ(tarn_backend_dev_by_type(TARN_BACKEND_DEVICE_TYPE_CPU), tarn_backend_reg_dev_get(cpu, 0));
    EXPECT_EQ(tarn_backend_dev_by_name("cpu"), tarn_backend_reg_dev_get(cpu, 0));
}

// Every registered device gets a backend (accelerators first, the CPU last), as the speech library does.
// With BLAS taking the large products they run as splits of their own; on a
// fallback library core BLAS takes none and the graph is one CPU split.
void expect_registered_backends_match(bool blas_products) {
    SCOPED_TRACE(blas_products ? "BLAS takes products" : "BLAS on a fallback core");
    tarn_blas_set_takes_products(blas_products);
    std::vector<tarn_backend_t> backends;
    for (size_t i = 0; i < tarn_backend_dev_count(); i++) {
        tarn_backend_dev_t dev = tarn_backend_dev_get(i);
        if (tarn_backend_dev_type(dev) == TARN_BACKEND_DEVICE_TYPE_ACCELERATOR) {
            backends.push_back(tarn_backend_dev_init(dev, NULL));
        }
    }
    backends.push_back(tarn_backend_init_by_type(TARN_BACKEND_DEVICE_TYPE_CPU, NULL));
    ASSERT_GE(backends.size(), 2u);
    ASSERT_TRUE(tarn_backend_is_cpu(backends.back()));
    tarn_backend_cpu_set_n_threads(backends.back(), 2);

    block_data d;
    tarn_context *wctx         = tarn_init({8 * tarn_tensor_overhead(), NULL, true});
    block_weights w            = make_weights(wctx);
    tarn_backend_buffer_t wbuf = tarn_backend_alloc_ctx_tensors(wctx, backends.back());
    ASSERT_NE(wbuf, nullptr);
    tarn_backend_buffer_set_usage(wbuf, TARN_BUFFER_USAGE_WEIGHTS);
    test_set_f32(w.w1, d.w1);
    test_set_f32(w.w2, d.w2);
    test_set_f32(w.wq, d.wq);
    test_set_f32(w.g, d.g);

    tarn_backend_sched_t sched = tarn_backend_sched_new(backends.data(), NULL, (int)backends.size(), 1024, false, true);
    tarn_context *ctx          = tarn_init({256 * tarn_tensor_overhead() + tarn_graph_overhead(), NULL, true});
    tarn_tensor *x             = tarn_set_input(tarn_new_tensor_2d(ctx, TARN_TYPE_F32, n_embd, n_ctx));
    tarn_tensor *out           = tarn_set_output(build(ctx, x, w));
    tarn_cgraph *graph         = tarn_new_graph(ctx);
    tarn_build_forward_expand(graph, out);

    std::vector<size_t> planned(backends.size());
    tarn_backend_sched_reserve_size(sched, graph, planned.data());
    ASSERT_TRUE(tarn_backend_sched_alloc_graph(sched, graph));
    for (size_t i = 0; i < backends.size(); i++) {
        EXPECT_EQ(tarn_backend_sched_get_buffer_size(sched, backends[i]), planned[i]) << tarn_backend_name(backends[i]);
    }
    if (blas_products) {
        EXPECT_GE(tarn_backend_sched_get_n_splits(sched), 2);
    } else {
        EXPECT_EQ(tarn_backend_sched_get_n_splits(sched), 1);
    }
    test_set_f32(x, d.x);
    ASSERT_EQ(tarn_backend_sched_graph_compute(sched, graph), TARN_STATUS_SUCCESS);

    std::vector<float> got = test_get_f32(out), want = run_direct(d);
    ASSERT_EQ(got.size(), want.size());
    double max_diff = 0;
    for (size_t i = 0; i < got.size(); i++) max_diff = std::max(max_diff, (double)fabs(got[i] - want[i]));
    EXPECT_LT(max_diff, 1e-4) << "first values " << got[0] << " " << want[0];

    tarn_backend_sched_free(sched);
    tarn_free(ctx);
    tarn_backend_buffer_free(wbuf);
    tarn_free(wctx);
    for (tarn_backend_t b : backends) tarn_backend_free(b);
}

TEST(TarnSchedCpu, RegisteredBackendsMatchDirectExecutionWithPlannedMemory) {
    expect_registered_backends_match(true);
    expect_registered_backends_match(false);
    tarn_blas_set_takes_products(true);
}

} // namespace
