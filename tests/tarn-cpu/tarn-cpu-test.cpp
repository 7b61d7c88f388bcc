// Compute plan and graph execution: task counts and scratch sizes, thread
// counts capped by the pool, aborting between nodes, many graphs back to
// back on one pool, the one-time tables and the feature queries.
#include <atomic>
#include <string>
#include <thread>

#include "tarn-cpu/graph-test-util.h"

namespace {

tarn_cgraph *graph_of(tarn_context *ctx, tarn_tensor *out) {
    tarn_cgraph *g = tarn_new_graph(ctx);
    tarn_build_forward_expand(g, out);
    return g;
}

struct task_case {
    const char *what;
    tarn_tensor *(*build)(tarn_context *ctx, tarn_tensor *x);
    int want_threads; // with 8 requested
};

// x is [16, 3]: three rows.
TEST(GraphPlan, TaskCountsDecideTheThreadCount) {
    const task_case cases[] = {
        {"soft_max over 3 rows", [](tarn_context *c, tarn_tensor *x) { return tarn_soft_max(c, x); }, 3},
        {"tanh", [](tarn_context *c, tarn_tensor *x) { return tarn_tanh(c, x); }, 1},
        {"relu", [](tarn_context *c, tarn_tensor *x) { return tarn_relu(c, x); }, 1},
        {"sigmoid", [](tarn_context *c, tarn_tensor *x) { return tarn_sigmoid(c, x); }, 1},
        {"gelu", [](tarn_context *c, tarn_tensor *x) { return tarn_gelu(c, x); }, 8},
        {"scale", [](tarn_context *c, tarn_tensor *x) { return tarn_scale(c, x, 2.0f); }, 1},
        {"add", [](tarn_context *c, tarn_tensor *x) { return tarn_add(c, x, x); }, 8},
        {"norm", [](tarn_context *c, tarn_tensor *x) { return tarn_norm(c, x, 1e-5f); }, 8},
        {"views only", [](tarn_context *c, tarn_tensor *x) { return tarn_transpose(c, tarn_reshape_1d(c, x, 48)); }, 1},
    };
    for (auto &c : cases) {
        auto ctx               = new_context(1 << 20);
        tarn_tensor *x         = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, 16, 3);
        tarn_compute_plan plan = tarn_graph_plan(graph_of(ctx.get(), c.build(ctx.get(), x)), 8, nullptr);
        EXPECT_EQ(plan.n_threads, c.want_threads) << c.what;
    }
}

TEST(GraphPlan, ScratchSizes) {
    auto ctx       = new_context(1 << 20);
    tarn_tensor *x = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, 100, 6);
    // soft-max: one f32 row per task, plus a cache line per requested thread
    tarn_compute_plan sm = tarn_graph_plan(graph_of(ctx.get(), tarn_soft_max(ctx.get(), x)), 4, nullptr);
    EXPECT_EQ(sm.work_size, 4u * 100 * 4 + 64 * 4);
    // element-wise f32 operations need none
    tarn_compute_plan add = tarn_graph_plan(graph_of(ctx.get(), tarn_add(ctx.get(), x, x)), 4, nullptr);
    EXPECT_EQ(add.work_size, 0u);
    // a quantized first operand needs an f32 row per task
    tarn_tensor *q         = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_Q8_0, 64, 2);
    tarn_tensor *f         = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, 64, 2);
    tarn_compute_plan addq = tarn_graph_plan(graph_of(ctx.get(), tarn_add(ctx.get(), q, f)), 3, nullptr);
    EXPECT_EQ(addq.work_size, 4u * 64 * 3 + 64 * 3);
}

TEST(GraphPlan, ZeroThreadsMeansFourWithoutPoolAndThePoolsCountWithOne) {
    auto ctx       = new_context(1 << 20);
    tarn_tensor *x = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, 16, 3);
    tarn_cgraph *g = graph_of(ctx.get(), tarn_add(ctx.get(), x, x));
    EXPECT_EQ(tarn_graph_plan(g, 0, nullptr).n_threads, 4);
    EXPECT_EQ(tarn_graph_plan(g, -1, nullptr).n_threads, 4);
    tarn_threadpool_params p = tarn_threadpool_params_default(3);
    p.poll_level             = 0;
    tarn_threadpool *pool    = tarn_threadpool_new(&p);
    EXPECT_EQ(tarn_graph_plan(g, 0, pool).n_threads, 3);
    tarn_threadpool_free(pool);
}

TEST(GraphCompute, ViewsOnlyGraphComputesNothing) {
    auto ctx               = new_context(1 << 20);
    tarn_tensor *x         = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, 16, 3);
    tarn_tensor *out       = tarn_permute(ctx.get(), tarn_reshape_3d(ctx.get(), x, 4, 4, 3), 1, 0, 2, 3);
    tarn_cgraph *g         = graph_of(ctx.get(), out);
    tarn_compute_plan plan = tarn_graph_plan(g, 4, nullptr);
    EXPECT_EQ(plan.n_threads, 1);
    EXPECT_EQ(plan.work_size, 0u);
    EXPECT_EQ(tarn_graph_compute(g, &plan), TARN_STATUS_SUCCESS);
}

// A chain of n_nodes element-wise nodes over x: each adds x to the previous.
struct chain {
    tarn_tensor *x;
    std::vector<tarn_tensor *> nodes;
    tarn_cgraph *graph;
};

chain make_chain(tarn_context *ctx, int n_nodes) {
    chain c;
    c.x = tarn_new_tensor_2d(ctx, TARN_TYPE_F32, 40, 8);
    for (int i = 0; i < 40 * 8; i++) ((float *)c.x->data)[i] = 1.0f;
    tarn_tensor *cur = c.x;
    for (int i = 0; i < n_nodes; i++) c.nodes.push_back(cur = tarn_add(ctx, cur, c.x));
    c.graph = graph_of(ctx, cur);
    for (tarn_tensor *t : c.nodes) memset(t->data, 0, tarn_nbytes(t));
    return c;
}

struct abort_after {
    std::atomic<int> calls{0};
    int limit;
};

bool abort_when_limit_reached(void *data) {
    abort_after *a = (abort_after *)data;
    return ++a->calls >= a->limit;
}

// The callback answering true after node k stops every thread there: nodes
// up to k are computed, later ones are not, and the status says aborted.
TEST(GraphCompute, AbortStopsAfterTheNodeOnEveryThread) {
    for (int limit : {1, 3}) {
        for (int nth = 1; nth <= 4; nth++) {
            auto ctx = new_context(1 << 20);
            chain c  = make_chain(ctx.get(), 6);
            abort_after a;
            a.limit                = limit;
            tarn_compute_plan plan = tarn_graph_plan(c.graph, nth, shared_pool());
            plan.abort_callback    = abort_when_limit_reached;
            plan.abort_user_data   = &a;
            ASSERT_EQ(tarn_graph_compute(c.graph, &plan), TARN_STATUS_ABORTED);
            EXPECT_EQ(a.calls.load(), limit) << "only thread 0 polls, once per node";
            for (int k = 0; k < 6; k++) {
                const float want = k < limit ? (float)(k + 2) : 0.0f;
                for (int i = 0; i < 320; i++) {
                    ASSERT_EQ(((float *)c.nodes[k]->data)[i], want) << "node " << k << " threads " << nth;
                }
            }
        }
    }
}

// Graphs of every element-wise kind run back to back on one pool with the
// thread count changing each time; results equal the one-thread run.
TEST(GraphCompute, ManyGraphsBackToBackOnOnePool) {
    auto ctx          = new_context(8 << 20);
    tarn_tensor *x    = tarn_new_tensor_3d(ctx.get(), TARN_TYPE_F32, 96, 5, 2);
    tarn_tensor *b    = tarn_new_tensor_1d(ctx.get(), TARN_TYPE_F32, 96);
    tarn_tensor *mask = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F16, 96, 5);
    fill(x, 31), fill(b, 32), fill(mask, 33);
    tarn_tensor *h   = tarn_norm(ctx.get(), tarn_add(ctx.get(), x, b), 1e-5f);
    h                = tarn_gelu(ctx.get(), tarn_mul(ctx.get(), h, b));
    h                = tarn_soft_max_ext(ctx.get(), tarn_scale(ctx.get(), h, 0.5f), mask, 0.25f, 0.0f);
    tarn_tensor *out = tarn_sqrt(ctx.get(), h);
    tarn_cgraph *g   = graph_of(ctx.get(), out);
    std::vector<uint8_t> work(1 << 20);

    std::vector<uint8_t> first;
    for (int run = 0; run < 24; run++) {
        tarn_compute_plan plan = tarn_graph_plan(g, 1 + (run * 3) % 4, shared_pool());
        ASSERT_LE(plan.work_size, work.size());
        plan.work_data = work.data();
        memset(out->data, 0, tarn_nbytes(out));
        ASSERT_EQ(tarn_graph_compute(g, &plan), TARN_STATUS_SUCCESS);
        if (run == 0) first = bytes_of(out);
        ASSERT_EQ(bytes_of(out), first) << "run " << run;
    }
}

struct captured_log {
    std::vector<std::string> warnings;
};

void capture_warnings(tarn_log_level level, const char *text, void *data) {
    if (level == TARN_LOG_LEVEL_WARN) ((captured_log *)data)->warnings.push_back(text);
}

TEST(GraphCompute, MoreThreadsThanThePoolWarnsAndUsesThePool) {
    auto ctx                 = new_context(1 << 20);
    chain c                  = make_chain(ctx.get(), 3);
    tarn_threadpool_params p = tarn_threadpool_params_default(4);
    p.poll_level             = 0;
    tarn_threadpool *pool    = tarn_threadpool_new(&p);
    tarn_compute_plan plan   = tarn_graph_plan(c.graph, 8, pool);
    ASSERT_EQ(plan.n_threads, 8);

    captured_log log;
    tarn_log_callback previous;
    void *previous_data;
    tarn_log_get(&previous, &previous_data);
    tarn_log_set(capture_warnings, &log);
    tarn_status status = tarn_graph_compute(c.graph, &plan);
    tarn_log_set(previous, previous_data);
    tarn_threadpool_free(pool);

    EXPECT_EQ(status, TARN_STATUS_SUCCESS);
    ASSERT_EQ(log.warnings.size(), 1u);
    EXPECT_EQ(log.warnings[0], "cplan requested more threads (8) than available (4)\n");
    for (int i = 0; i < 320; i++) ASSERT_EQ(((float *)c.nodes[2]->data)[i], 4.0f);
}

TEST(GraphCompute, WithContextCarvesTheScratch) {
    auto ctx       = new_context(1 << 20);
    tarn_tensor *x = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, 50, 4);
    fill(x, 34);
    tarn_tensor *out    = tarn_soft_max(ctx.get(), x);
    const size_t before = tarn_used_mem(ctx.get());
    ASSERT_EQ(tarn_graph_compute_with_ctx(ctx.get(), graph_of(ctx.get(), out), 2), TARN_STATUS_SUCCESS);
    EXPECT_GT(tarn_used_mem(ctx.get()), before);
    for (int64_t r = 0; r < 4; r++) {
        double sum = 0;
        for (int64_t i = 0; i < 50; i++) sum += get(out, i, r);
        EXPECT_NEAR(sum, 1.0, 1e-5);
    }
}

TEST(GraphComputeDeathTest, PlanWithoutScratchIsFatal) {
    auto ctx               = new_context(1 << 20);
    tarn_tensor *x         = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, 50, 4);
    tarn_cgraph *g         = graph_of(ctx.get(), tarn_soft_max(ctx.get(), x));
    tarn_compute_plan plan = tarn_graph_plan(g, 2, nullptr);
    ASSERT_GT(plan.work_size, 0u);
    EXPECT_DEATH(tarn_graph_compute(g, &plan), "cplan->work_size == 0 \\|\\| cplan->work_data != NULL");
}

TEST(GraphComputeDeathTest, OperationWithoutKernelIsFatal) {
    auto ctx               = new_context(1 << 20);
    tarn_tensor *x         = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, 8, 2);
    tarn_cgraph *g         = graph_of(ctx.get(), tarn_sum_rows(ctx.get(), x));
    tarn_compute_plan plan = tarn_graph_plan(g, 1, nullptr);
    std::vector<uint8_t> work(plan.work_size + 1);
    plan.work_data = work.data();
    EXPECT_DEATH(tarn_graph_compute(g, &plan), "fatal error");
}

// ---- one-time tables ----

TEST(CpuInit, TablesHoldEveryBinary16Value) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++) threads.emplace_back(tarn_cpu_init);
    for (auto &t : threads) t.join();
    for (uint32_t i = 0; i < 65536; i++) {
        const float want = tarn_fp16_to_fp32((tarn_fp16_t)i);
        if (std::isnan(want)) {
            ASSERT_TRUE(std::isnan(tarn_cpu_table_f32_f16[i])) << i;
        } else {
            ASSERT_EQ(tarn_cpu_table_f32_f16[i], want) << i;
        }
    }
    EXPECT_EQ(tarn_cpu_table_e8m0_half[128], 1.0f);
    EXPECT_EQ(tarn_cpu_table_e8m0_half[129], 2.0f);
    EXPECT_EQ(tarn_cpu_table_e8m0_half[0], std::ldexp(1.0f, -128));
    EXPECT_EQ(tarn_cpu_table_e8m0_half[255], std::ldexp(1.0f, 127));
}

// GELU table: binary16 rounding of the f32 formula for every binary16 input;
// checked against the formula in double within one binary16 step.
TEST(CpuInit, GeluTablesFollowTheirFormulas) {
    tarn_cpu_init();
    EXPECT_EQ(tarn_cpu_table_gelu_f16[tarn_fp32_to_fp16(1.0f)], tarn_fp32_to_fp16(0.8412f));
    EXPECT_EQ(tarn_cpu_table_gelu_f16[tarn_fp32_to_fp16(0.0f)], 0);
    for (uint32_t i = 0; i < 65536; i++) {
        const double x = tarn_fp16_to_fp32((tarn_fp16_t)i);
        if (!std::isfinite(x) || std::fabs(x) > 20) continue;
        const double g = 0.5 * x * (1 + std::tanh(0.7978845608028654 * x * (1 + 0.044715 * x * x)));
        const double q = x / (1 + std::exp(-1.702 * x));
        // One binary16 rounding of the result (relative, or absolute among
        // the subnormals), plus the f32 formula's own cancellation in
        // 1 + tanh(...) for negative x, a few f32 ulp of x.
        const double tol = std::ldexp(std::fabs(x), -21) + std::ldexp(1.0, -24);
        ASSERT_NEAR(tarn_fp16_to_fp32(tarn_cpu_table_gelu_f16[i]), g, std::ldexp(std::fabs(g), -11) + tol) << x;
        ASSERT_NEAR(tarn_fp16_to_fp32(tarn_cpu_table_gelu_quick_f16[i]), q, std::ldexp(std::fabs(q), -11) + tol) << x;
    }
}

TEST(CpuFeatures, QueriesAgreeWithTheProcessorRecord) {
    const tarn_cpu_features *f = tarn_cpu_features_get();
#if defined(__AVX2__)
    EXPECT_EQ(tarn_cpu_has_avx2() != 0, f->avx2);
#endif
#if defined(__AVX512F__)
    EXPECT_EQ(tarn_cpu_has_avx512() != 0, f->avx512f);
#endif
#if defined(__F16C__)
    EXPECT_EQ(tarn_cpu_has_f16c() != 0, f->f16c);
#endif
    // An instruction set the OS does not save cannot be reported.
    if (!f->avx) {
        EXPECT_FALSE(f->avx2);
        EXPECT_FALSE(f->avx512f);
    }
    EXPECT_EQ(tarn_cpu_has_neon(), 0);
    EXPECT_FALSE(tarn_is_numa());
}

} // namespace

namespace {

// Nodes whose kernels live beside the element-wise ones are reached through
// the same dispatcher: a transposed copy, a conversion, a row gather and a
// matrix product.
TEST(GraphCompute, DataMovementNodesRunThroughTheGraph) {
    auto ctx       = new_context(1 << 20);
    tarn_tensor *x = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, 8, 3);
    fill(x, 41);
    tarn_tensor *t            = tarn_cont(ctx.get(), tarn_transpose(ctx.get(), x));
    tarn_tensor *half         = tarn_cast(ctx.get(), x, TARN_TYPE_F16);
    tarn_tensor *idx          = tarn_new_tensor_1d(ctx.get(), TARN_TYPE_I32, 2);
    ((int32_t *)idx->data)[0] = 2, ((int32_t *)idx->data)[1] = 0;
    tarn_tensor *rows = tarn_get_rows(ctx.get(), x, idx);
    tarn_tensor *y    = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, 8, 2);
    fill(y, 42);
    tarn_tensor *prod = tarn_mul_mat(ctx.get(), x, y); // [3, 2]: rows of x against rows of y
    for (tarn_tensor *out : {t, half, rows, prod}) ASSERT_EQ(compute(ctx.get(), out, 3), TARN_STATUS_SUCCESS);
    for (int64_t j = 0; j < 2; j++)
        for (int64_t i = 0; i < 3; i++) {
            double dot = 0;
            for (int64_t k = 0; k < 8; k++) dot += get(x, k, i) * get(y, k, j);
            EXPECT_NEAR(get(prod, i, j), dot, 1e-5);
        }
    for (int64_t i1 = 0; i1 < 3; i1++)
        for (int64_t i0 = 0; i0 < 8; i0++) {
            EXPECT_EQ(get(t, i1, i0), get(x, i0, i1));
            EXPECT_EQ(get(half, i0, i1), (double)tarn_fp16_to_fp32(tarn_fp32_to_fp16((float)get(x, i0, i1))));
        }
    for (int64_t i0 = 0; i0 < 8; i0++) {
        EXPECT_EQ(get(rows, i0, 0), get(x, i0, 2));
        EXPECT_EQ(get(rows, i0, 1), get(x, i0, 0));
    }
}

} // namespace

namespace {

// The CPU type table: partners as the block formats fix them, and each
// type's dot product against its partner equals the dot product of the
// dequantized rows.
TEST(CpuTypeTable, DotProductsAgainstThePartnerType) {
    tarn_cpu_init();
    const int64_t n = 512;
    std::mt19937 gen(51);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> a(n), b(n);
    for (int64_t i = 0; i < n; i++) a[i] = dist(gen), b[i] = dist(gen);
    for (tarn_type t :
         {TARN_TYPE_F32, TARN_TYPE_F16, TARN_TYPE_BF16, TARN_TYPE_Q4_0, TARN_TYPE_Q4_1, TARN_TYPE_Q5_0, TARN_TYPE_Q5_1,
          TARN_TYPE_Q8_0, TARN_TYPE_Q2_K, TARN_TYPE_Q3_K, TARN_TYPE_Q4_K, TARN_TYPE_Q5_K, TARN_TYPE_Q6_K}) {
        SCOPED_TRACE(tarn_type_name(t));
        const tarn_cpu_type_info *info = tarn_get_type_traits_cpu(t);
        ASSERT_NE(info->from_f32_row, nullptr);
        ASSERT_NE(info->vec_dot, nullptr);
        const tarn_type partner = info->dot_partner_type;
        ASSERT_NE(partner, TARN_TYPE_COUNT);
        std::vector<uint8_t> x(tarn_row_size(t, n)), y(tarn_row_size(partner, n));
        info->from_f32_row(a.data(), x.data(), n);
        tarn_get_type_traits_cpu(partner)->from_f32_row(b.data(), y.data(), n);
        std::vector<float> xa(n), yb(n);
        if (t == TARN_TYPE_F32) {
            memcpy(xa.data(), x.data(), n * 4);
        } else {
            tarn_get_type_traits(t)->to_f32_row(x.data(), xa.data(), n);
        }
        if (partner == TARN_TYPE_F32) {
            memcpy(yb.data(), y.data(), n * 4);
        } else if (partner == TARN_TYPE_Q8_K || partner == TARN_TYPE_Q8_1) {
            yb = b; // no widening of these partners: compare with the values they hold approximately
        } else {
            tarn_get_type_traits(partner)->to_f32_row(y.data(), yb.data(), n);
        }
        double want = 0;
        for (int64_t i = 0; i < n; i++) want += (double)xa[i] * yb[i];
        float got = 0;
        info->vec_dot((int)n, &got, 0, x.data(), 0, y.data(), 0, 1);
        // Exact rows on both sides leave only f32 rounding; for the Q8_K and
        // Q8_1 partners the reference uses the unquantized values, whose
        // 8-bit rounding errors (about 1/254 each) largely cancel over 512
        // terms.
        EXPECT_NEAR(got, want, 0.05) << "partner " << tarn_type_name(partner);
    }
    EXPECT_EQ(tarn_get_type_traits_cpu(TARN_TYPE_Q4_0)->dot_rows, 2);
    EXPECT_EQ(tarn_get_type_traits_cpu(TARN_TYPE_Q5_0)->dot_rows, 1);
    EXPECT_EQ(tarn_get_type_traits_cpu(TARN_TYPE_IQ2_XXS)->from_f32_row, nullptr);
}

} // namespace
