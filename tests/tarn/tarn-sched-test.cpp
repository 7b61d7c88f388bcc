// Tests of the scheduler: backend assignment, splits, copies across backends, results against a
// single-backend run and a double-precision reference, allocation failure and the debug printout.

#include "tarn-alloc.h"
#include "tarn-blas/tarn-blas-impl.h"
#include "tarn-test-backends.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <random>

namespace {

// Each deleter lets a unique_ptr free its handle when the test scope ends, including when an
// ASSERT returns early; locals are destroyed in reverse order, so a scheduler declared after its
// backends is freed before them.
struct backend_deleter {
    void operator()(tarn_backend *b) const { tarn_backend_free(b); }
};
using backend_ptr = std::unique_ptr<tarn_backend, backend_deleter>;

struct sched_deleter {
    void operator()(tarn_backend_sched *s) const { tarn_backend_sched_free(s); }
};
using sched_ptr = std::unique_ptr<tarn_backend_sched, sched_deleter>;

struct buffer_deleter {
    void operator()(tarn_backend_buffer *b) const { tarn_backend_buffer_free(b); }
};
using buffer_ptr = std::unique_ptr<tarn_backend_buffer, buffer_deleter>;

// A fixed seed gives the same values on every run, and each test passes its own seed so that
// inputs differ between tests; values are uniform in [-1, 1).
std::vector<float> random_values(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float &x : v) x = dist(rng);
    return v;
}

// w has K elements per row and M rows and x has K elements per column and N columns, so w x has M
// values per column: 5 × 3 = 15 outputs.
constexpr int K = 8, M = 5, N = 3;

// Weights of the test model: w [K, M] for a matrix product and b [M] for a bias, in buffers of one type.
struct weights {
    // The context is created with no_alloc set, so it holds only tensor metadata; the data of w
    // and b lives in the two buffers made by place.
    tarn_context *ctx;
    tarn_tensor *w, *b;
    buffer_ptr w_buffer, b_buffer;
    // Member initializers run before the constructor body, so these values already exist when the
    // body writes them into the tensors; reference reads the same vectors.
    std::vector<float> w_values = random_values(K * M, 1), b_values = random_values(M, 2);

    // Each tensor gets a buffer of its own, so w and b can sit in different buffer types, for
    // example w in accelerator memory and b in host memory.
    weights(tarn_backend_buffer_type_t w_buft, tarn_backend_buffer_type_t b_buft) {
        ctx = tarn_init({2 * tarn_tensor_overhead(), NULL, true});
        w   = tarn_set_name(tarn_new_tensor_2d(ctx, TARN_TYPE_F32, K, M), "w");
        b   = tarn_set_name(tarn_new_tensor_1d(ctx, TARN_TYPE_F32, M), "b");
        w_buffer.reset(place(w, w_buft));
        b_buffer.reset(place(b, b_buft));
        test_set_f32(w, w_values);
        test_set_f32(b, b_values);
    }
    // The body frees the context first; the buffers are released afterwards as members, b_buffer
    // before w_buffer.
    ~weights() { tarn_free(ctx); }

    // The size is rounded up to the buffer type's alignment: w is 8 × 5 × 4 = 160 bytes, which
    // with an alignment of 64 becomes (160 + 63) / 64 × 64 = 192.
    static tarn_backend_buffer_t place(tarn_tensor *t, tarn_backend_buffer_type_t buft) {
        size_t align = tarn_backend_buft_get_alignment(buft);
        tarn_backend_buffer_t buffer =
            tarn_backend_buft_alloc_buffer(buft, (tarn_nbytes(t) + align - 1) / align * align);
        // A tensor allocator on the fresh buffer places the single tensor at its start.
        tarn_tallocr talloc = tarn_tallocr_new(buffer);
        TARN_ASSERT(tarn_tallocr_alloc(&talloc, t) == TARN_STATUS_SUCCESS);
        // Marking the buffer as weights is what the tests below rely on when they expect nodes
        // reading these tensors to follow the buffer's backend.
        tarn_backend_buffer_set_usage(buffer, TARN_BUFFER_USAGE_WEIGHTS);
        return buffer;
    }
};

// out = ((w x) * (w x) + b) * 0.5, with x [K, N] an input.
struct model_graph {
    tarn_context *ctx;
    tarn_cgraph *graph;
    tarn_tensor *x, *y, *u, *z, *out;

    // The graph context is also no_alloc: the scheduler gives x and the intermediates their memory
    // at allocation. The names matter, since the observer and debug-printout tests match on them.
    explicit model_graph(const weights &wt) {
        ctx   = tarn_init({64 * tarn_tensor_overhead() + tarn_graph_overhead(), NULL, true});
        x     = tarn_set_input(tarn_set_name(tarn_new_tensor_2d(ctx, TARN_TYPE_F32, K, N), "x"));
        // Nodes are added in the order y, u, z, out, which is the order the observer test expects
        // to see them evaluated.
        y     = tarn_set_name(tarn_mul_mat(ctx, wt.w, x), "y");
        u     = tarn_set_name(tarn_mul(ctx, y, y), "u");
        z     = tarn_set_name(tarn_add(ctx, u, wt.b), "z");
        out   = tarn_set_output(tarn_set_name(tarn_scale(ctx, z, 0.5f), "out"));
        graph = tarn_new_graph(ctx);
        tarn_build_forward_expand(graph, out);
    }
    ~model_graph() { tarn_free(ctx); }
};

// The same computation in double precision.
std::vector<double> reference(const weights &wt, const std::vector<float> &x) {
    // Results are stored with M values per column: element m of column n sits at n × M + m, and
    // row m of w starts at m × K, so out[1 × 5 + 2] is m = 2 of n = 1.
    std::vector<double> out(M * N);
    for (int n = 0; n < N; n++) {
        for (int m = 0; m < M; m++) {
            double y = 0;
            for (int k = 0; k < K; k++) y += (double)wt.w_values[m * K + k] * x[n * K + k];
            out[n * M + m] = (y * y + wt.b_values[m]) * 0.5;
        }
    }
    return out;
}

// The tolerance is relative with a floor: for want = 2.0 it is 1e-5 × 3 = 3e-5, for want = 0 it is
// 1e-5.
void expect_close(const std::vector<float> &got, const std::vector<double> &want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) EXPECT_NEAR(got[i], want[i], 1e-5 * (1 + fabs(want[i]))) << i;
}

// A fresh graph is built on each call. x can only be written after alloc_graph, because that is
// when it gets memory; the output is copied out before the reset and before g frees its context.
std::vector<float> run_model(tarn_backend_sched_t sched, const weights &wt, const std::vector<float> &x_values) {
    model_graph g(wt);
    EXPECT_TRUE(tarn_backend_sched_alloc_graph(sched, g.graph));
    test_set_f32(g.x, x_values);
    EXPECT_EQ(tarn_backend_sched_graph_compute(sched, g.graph), TARN_STATUS_SUCCESS);
    std::vector<float> out = test_get_f32(g.out);
    // Resetting lets the same scheduler allocate the next graph in a later call.
    tarn_backend_sched_reset(sched);
    return out;
}

// The fixture creates one CPU backend per test; members are destroyed after the test body's
// locals, so schedulers made in the body are freed first.
class TarnSched : public ::testing::Test {
  protected:
    backend_ptr cpu{test_cpu_backend_new()};
    // The accelerator counters are reached through a shared reference, so they are cleared before
    // each test to keep the counts checked below per test.
    void SetUp() override { test_acc_stats() = test_backend_stats(); }
};

// Two schedulers over the single CPU backend: one plain, used only for its copy count, and one
// built while TARN_SCHED_DEBUG is set.
TEST_F(TarnSched, CpuOnlyGivesOneSplitAndNoCopies) {
    weights wt(tarn_backend_cpu_buffer_type(), tarn_backend_cpu_buffer_type());
    tarn_backend_t backends[] = {cpu.get()};
    sched_ptr sched(tarn_backend_sched_new(backends, NULL, 1, 256, false, true));
    std::vector<float> x = random_values(K * N, 3);
    // The log capture starts before the debug scheduler exists, so the split line it prints during
    // allocation is recorded.
    log_capture log;
    // The variable is set only around creation, which is the point where the scheduler reads it.
    setenv("TARN_SCHED_DEBUG", "1", 1);
    sched_ptr debug_sched(tarn_backend_sched_new(backends, NULL, 1, 256, false, true));
    unsetenv("TARN_SCHED_DEBUG");
    expect_close(run_model(debug_sched.get(), wt, x), reference(wt, x));
    EXPECT_EQ(tarn_backend_sched_get_n_splits(debug_sched.get()), 1);
    EXPECT_TRUE(log.contains("## SPLIT #0: TestCPU # 0 inputs\n")) << log.all();
    // A scheduler created without pipelining keeps one copy; the pipelined one in
    // PipelineCopiesGiveTheSameResults reports four.
    EXPECT_EQ(tarn_backend_sched_get_n_copies(sched.get()), 1);
}

// Weights of the product in accelerator memory: the product and the following multiplication run
// there, the addition with the host bias on the CPU; x is copied in and u copied out.
TEST_F(TarnSched, WeightsKeepTheirBackendAndCrossingsAreCopied) {
    // The accelerator accepts products and element-wise multiplications only, so y and u can run
    // there while the addition cannot.
    backend_ptr acc(test_acc_backend_new({TARN_OP_MUL_MAT, TARN_OP_MUL}));
    weights wt(test_acc_buffer_type(), tarn_backend_cpu_buffer_type());
    tarn_backend_t backends[] = {acc.get(), cpu.get()};
    sched_ptr sched(tarn_backend_sched_new(backends, NULL, 2, 256, false, true));

    std::vector<float> x = random_values(K * N, 4);
    model_graph g(wt);
    log_capture log;
    ASSERT_TRUE(tarn_backend_sched_alloc_graph(sched.get(), g.graph));
    EXPECT_EQ(tarn_backend_sched_get_tensor_backend(sched.get(), g.y), acc.get());
    EXPECT_EQ(tarn_backend_sched_get_tensor_backend(sched.get(), g.u), acc.get());
    EXPECT_EQ(tarn_backend_sched_get_tensor_backend(sched.get(), g.z), cpu.get());
    EXPECT_EQ(tarn_backend_sched_get_tensor_backend(sched.get(), g.out), cpu.get());
    // Two splits: y and u on the accelerator, then z and out on the CPU.
    EXPECT_EQ(tarn_backend_sched_get_n_splits(sched.get()), 2);

    test_set_f32(g.x, x);
    ASSERT_EQ(tarn_backend_sched_graph_compute(sched.get(), g.graph), TARN_STATUS_SUCCESS);
    expect_close(test_get_f32(g.out), reference(wt, x));
    // One copy into the accelerator (x), one out of it (u); the weight write was before.
    EXPECT_EQ(test_acc_stats().set_calls, 2);
    // The single read from the accelerator is the transfer of u; out is in CPU memory.
    EXPECT_EQ(test_acc_stats().get_calls, 1);
    // Only y and u are computed on the accelerator.
    EXPECT_EQ(test_acc_stats().nodes_computed, 2);
    EXPECT_EQ(log.count(TARN_LOG_LEVEL_ERROR), 0);
    // Both backends hold intermediate tensors, so each gets a compute buffer of non-zero size.
    EXPECT_GT(tarn_backend_sched_get_buffer_size(sched.get(), acc.get()), 0u);
    EXPECT_GT(tarn_backend_sched_get_buffer_size(sched.get(), cpu.get()), 0u);
}

// The accelerator takes only the product; everything after it runs on the CPU.
TEST_F(TarnSched, UnsupportedOperationsFallBackToTheCpuWithSameResults) {
    backend_ptr acc(test_acc_backend_new({TARN_OP_MUL_MAT}));
    // Two weight sets with the same seeds hold identical values, one on the accelerator for the
    // split run and one on the host for the CPU-only comparison.
    weights acc_wt(test_acc_buffer_type(), tarn_backend_cpu_buffer_type());
    weights cpu_wt(tarn_backend_cpu_buffer_type(), tarn_backend_cpu_buffer_type());
    tarn_backend_t two[] = {acc.get(), cpu.get()};
    tarn_backend_t one[] = {cpu.get()};
    sched_ptr split_sched(tarn_backend_sched_new(two, NULL, 2, 256, false, true));
    sched_ptr cpu_sched(tarn_backend_sched_new(one, NULL, 1, 256, false, true));

    std::vector<float> x   = random_values(K * N, 5);
    std::vector<float> got = run_model(split_sched.get(), acc_wt, x);
    std::vector<float> ref = run_model(cpu_sched.get(), cpu_wt, x);
    EXPECT_EQ(tarn_backend_sched_get_n_splits(split_sched.get()), 2);
    // Only the product y ran on the accelerator.
    EXPECT_EQ(test_acc_stats().nodes_computed, 1);
    // EXPECT_FLOAT_EQ allows a difference of a few units in the last place, so the split and
    // single-backend runs must agree almost bit for bit.
    for (size_t i = 0; i < got.size(); i++) EXPECT_FLOAT_EQ(got[i], ref[i]) << i;
    expect_close(got, reference(acc_wt, x));
}

// The accelerator is created with its second argument set; with host-side weights, the product
// moves to it only when the scheduler allows offloading. A fresh backend and scheduler are made on
// each pass.
TEST_F(TarnSched, OffloadMovesHostWeightOperationsToAWillingBackend) {
    for (bool allow_offload : {false, true}) {
        backend_ptr acc(test_acc_backend_new({TARN_OP_MUL_MAT}, true));
        weights wt(tarn_backend_cpu_buffer_type(), tarn_backend_cpu_buffer_type());
        tarn_backend_t backends[] = {acc.get(), cpu.get()};
        sched_ptr sched(tarn_backend_sched_new(backends, NULL, 2, 256, false, allow_offload));
        model_graph g(wt);
        ASSERT_TRUE(tarn_backend_sched_alloc_graph(sched.get(), g.graph));
        EXPECT_EQ(tarn_backend_sched_get_tensor_backend(sched.get(), g.y), allow_offload ? acc.get() : cpu.get());
        std::vector<float> x = random_values(K * N, 6);
        test_set_f32(g.x, x);
        ASSERT_EQ(tarn_backend_sched_graph_compute(sched.get(), g.graph), TARN_STATUS_SUCCESS);
        expect_close(test_get_f32(g.out), reference(wt, x));
    }
}

// Offloading is off and the weights are in host memory, so y stays on the CPU; pinning u to the
// accelerator gives three splits: y on the CPU, u on the accelerator, z and out back on the CPU.
TEST_F(TarnSched, PinnedTensorRunsWhereItWasPut) {
    backend_ptr acc(test_acc_backend_new({TARN_OP_MUL_MAT, TARN_OP_MUL}));
    weights wt(tarn_backend_cpu_buffer_type(), tarn_backend_cpu_buffer_type());
    tarn_backend_t backends[] = {acc.get(), cpu.get()};
    sched_ptr sched(tarn_backend_sched_new(backends, NULL, 2, 256, false, false));
    model_graph g(wt);
    tarn_backend_sched_set_tensor_backend(sched.get(), g.u, acc.get());
    ASSERT_TRUE(tarn_backend_sched_alloc_graph(sched.get(), g.graph));
    EXPECT_EQ(tarn_backend_sched_get_tensor_backend(sched.get(), g.u), acc.get());
    EXPECT_EQ(tarn_backend_sched_get_tensor_backend(sched.get(), g.y), cpu.get());
    EXPECT_EQ(tarn_backend_sched_get_n_splits(sched.get()), 3);
    std::vector<float> x = random_values(K * N, 7);
    test_set_f32(g.x, x);
    ASSERT_EQ(tarn_backend_sched_graph_compute(sched.get(), g.graph), TARN_STATUS_SUCCESS);
    expect_close(test_get_f32(g.out), reference(wt, x));
}

// The first graph only reserves memory and is then destroyed; the sizes it leaves must serve later
// graphs of the same shape.
TEST_F(TarnSched, ReservedBuffersServeLaterGraphsWithoutGrowing) {
    backend_ptr acc(test_acc_backend_new({TARN_OP_MUL_MAT, TARN_OP_MUL}));
    weights wt(test_acc_buffer_type(), tarn_backend_cpu_buffer_type());
    tarn_backend_t backends[] = {acc.get(), cpu.get()};
    sched_ptr sched(tarn_backend_sched_new(backends, NULL, 2, 256, false, true));
    {
        model_graph g(wt);
        ASSERT_TRUE(tarn_backend_sched_reserve(sched.get(), g.graph));
    }
    size_t acc_size = tarn_backend_sched_get_buffer_size(sched.get(), acc.get());
    size_t cpu_size = tarn_backend_sched_get_buffer_size(sched.get(), cpu.get());
    // One size per backend, in the order the backends were given to the scheduler.
    size_t sizes[2];
    {
        model_graph g(wt);
        // reserve_size on a second, identical graph reports the same sizes as the reserved
        // buffers.
        tarn_backend_sched_reserve_size(sched.get(), g.graph, sizes);
    }
    EXPECT_EQ(sizes[0], acc_size);
    EXPECT_EQ(sizes[1], cpu_size);
    // Three full rounds must fit in the reserved buffers: the sizes never change.
    for (int round = 0; round < 3; round++) {
        std::vector<float> x = random_values(K * N, 10 + round);
        expect_close(run_model(sched.get(), wt, x), reference(wt, x));
        EXPECT_EQ(tarn_backend_sched_get_buffer_size(sched.get(), acc.get()), acc_size);
        EXPECT_EQ(tarn_backend_sched_get_buffer_size(sched.get(), cpu.get()), cpu_size);
    }
}

TEST_F(TarnSched, PipelineCopiesGiveTheSameResults) {
    backend_ptr acc(test_acc_backend_new({TARN_OP_MUL_MAT, TARN_OP_MUL}));
    weights wt(test_acc_buffer_type(), tarn_backend_cpu_buffer_type());
    tarn_backend_t backends[] = {acc.get(), cpu.get()};
    // The fifth argument turns on pipelining, which raises the number of copies kept to four.
    sched_ptr sched(tarn_backend_sched_new(backends, NULL, 2, 256, true, true));
    EXPECT_EQ(tarn_backend_sched_get_n_copies(sched.get()), 4);
    for (int round = 0; round < 5; round++) {
        std::vector<float> x = random_values(K * N, 20 + round);
        model_graph g(wt);
        // A snapshot before each round turns the cumulative counters into per-round deltas.
        test_backend_stats before = test_acc_stats();
        ASSERT_TRUE(tarn_backend_sched_alloc_graph(sched.get(), g.graph));
        test_set_f32(g.x, x);
        // The asynchronous compute may still be running on return; synchronizing first makes the
        // output readable.
        ASSERT_EQ(tarn_backend_sched_graph_compute_async(sched.get(), g.graph), TARN_STATUS_SUCCESS);
        tarn_backend_sched_synchronize(sched.get());
        expect_close(test_get_f32(g.out), reference(wt, x));
        EXPECT_EQ(test_acc_stats().nodes_computed - before.nodes_computed, 2);
        // The accelerator's split waits on its copy event before taking x and records it afterwards.
        EXPECT_EQ(test_acc_stats().events_recorded - before.events_recorded, 1);
        EXPECT_GE(test_acc_stats().events_waited - before.events_waited, 1);
        tarn_backend_sched_reset(sched.get());
    }
    // The events made for the four copies live as long as the scheduler and are all released when
    // it is freed.
    EXPECT_EQ(test_acc_stats().events_live, 4);
    sched.reset();
    EXPECT_EQ(test_acc_stats().events_live, 0);
}

// A split takes at most TARN_SCHED_MAX_SPLIT_INPUTS copies; the node needing one more opens a new split.
TEST_F(TarnSched, SplitWithTooManyInputsIsCut) {
    // Only addition runs on the accelerator. Each partial sum is pinned there, so every input x
    // must be copied in, one more than a single split can take.
    backend_ptr acc(test_acc_backend_new({TARN_OP_ADD}));
    tarn_backend_t backends[] = {acc.get(), cpu.get()};
    sched_ptr sched(tarn_backend_sched_new(backends, NULL, 2, 256, false, true));
    const int n_inputs = TARN_SCHED_MAX_SPLIT_INPUTS + 1;
    tarn_context *ctx  = tarn_init({128 * tarn_tensor_overhead() + tarn_graph_overhead(), NULL, true});
    std::vector<tarn_tensor *> xs;
    for (int i = 0; i < n_inputs; i++) xs.push_back(tarn_set_input(tarn_new_tensor_1d(ctx, TARN_TYPE_F32, 4)));
    tarn_tensor *sum = xs[0];
    for (int i = 1; i < n_inputs; i++) {
        // Pinning each new sum forces the whole chain onto the accelerator regardless of what
        // assignment would choose.
        sum = tarn_add(ctx, sum, xs[i]);
        tarn_backend_sched_set_tensor_backend(sched.get(), sum, acc.get());
    }
    tarn_set_output(sum);
    tarn_cgraph *graph = tarn_new_graph(ctx);
    tarn_build_forward_expand(graph, sum);
    ASSERT_TRUE(tarn_backend_sched_alloc_graph(sched.get(), graph));
    EXPECT_EQ(tarn_backend_sched_get_n_splits(sched.get()), 2);
    // Input i holds {i, 2i, -i, 0.5}, so sums over all inputs are known in closed form.
    for (int i = 0; i < n_inputs; i++) test_set_f32(xs[i], {1.0f * i, 2.0f * i, -1.0f * i, 0.5f});
    ASSERT_EQ(tarn_backend_sched_graph_compute(sched.get(), graph), TARN_STATUS_SUCCESS);
    // Summing i for i from 0 to n-1 gives n(n-1)/2: for n_inputs = 4 that is 0+1+2+3 = 6. Small
    // integer sums in float are exact, so exact equality is tested.
    float total = n_inputs * (n_inputs - 1) / 2.0f;
    EXPECT_EQ(test_get_f32(sum), (std::vector<float>{total, 2 * total, -total, 0.5f * n_inputs}));
    // One accelerator write per input x.
    EXPECT_EQ(test_acc_stats().set_calls, n_inputs);
    // This context is not wrapped in a guard and is freed here.
    tarn_free(ctx);
}

// The registered BLAS backend shares host memory with the CPU: large products go to it as a split of
// their own, nothing is copied, and both backends plan into one compute buffer.
TEST_F(TarnSched, BlasTakesLargeProductsWithoutCopies) {
    // The products switch is a global setting that the other test file toggles, so it is set
    // explicitly here.
    tarn_blas_set_takes_products(true);
    backend_ptr blas(tarn_backend_init_by_name("BLAS", NULL));
    ASSERT_NE(blas, nullptr);
    // These dimensions are much larger than K, M and N, so the product counts as large enough for
    // BLAS.
    const int k = 64, m = 48, n = 40;
    tarn_context *wctx = tarn_init({2 * tarn_tensor_overhead(), NULL, true});
    tarn_tensor *w     = tarn_new_tensor_2d(wctx, TARN_TYPE_F32, k, m);
    tarn_tensor *b     = tarn_new_tensor_1d(wctx, TARN_TYPE_F32, m);
    buffer_ptr wbuf(tarn_backend_alloc_ctx_tensors_from_buft(wctx, tarn_backend_cpu_buffer_type()));
    tarn_backend_buffer_set_usage(wbuf.get(), TARN_BUFFER_USAGE_WEIGHTS);
    std::vector<float> wv = random_values(k * m, 60), bv = random_values(m, 61), xv = random_values(k * n, 62);
    test_set_f32(w, wv);
    test_set_f32(b, bv);

    tarn_backend_t backends[] = {blas.get(), cpu.get()};
    sched_ptr sched(tarn_backend_sched_new(backends, NULL, 2, 256, false, true));
    tarn_context *ctx  = tarn_init({16 * tarn_tensor_overhead() + tarn_graph_overhead(), NULL, true});
    tarn_tensor *x     = tarn_set_input(tarn_new_tensor_2d(ctx, TARN_TYPE_F32, k, n));
    tarn_tensor *y     = tarn_mul_mat(ctx, w, x);
    tarn_tensor *out   = tarn_set_output(tarn_add(ctx, y, b));
    tarn_cgraph *graph = tarn_new_graph(ctx);
    tarn_build_forward_expand(graph, out);
    ASSERT_TRUE(tarn_backend_sched_alloc_graph(sched.get(), graph));
    EXPECT_EQ(tarn_backend_sched_get_tensor_backend(sched.get(), y), blas.get());
    EXPECT_EQ(tarn_backend_sched_get_tensor_backend(sched.get(), out), cpu.get());
    EXPECT_EQ(tarn_backend_sched_get_n_splits(sched.get()), 2);
    // One buffer type, one compute buffer: reported once, at the first backend.
    EXPECT_EQ(tarn_backend_sched_get_buffer_size(sched.get(), cpu.get()), 0u);
    // The lower bound counts x (k × n floats) and y (m × n floats) only.
    EXPECT_GE(tarn_backend_sched_get_buffer_size(sched.get(), blas.get()), (size_t)(k * n + m * n) * sizeof(float));
    test_set_f32(x, xv);
    ASSERT_EQ(tarn_backend_sched_graph_compute(sched.get(), graph), TARN_STATUS_SUCCESS);
    std::vector<float> got = test_get_f32(out);
    // Row i of w starts at i × k and column j of x at j × k; each result is checked against a
    // double-precision sum with a relative tolerance of 1e-4.
    for (int j = 0; j < n; j++) {
        for (int i = 0; i < m; i++) {
            double sum = bv[i];
            for (int l = 0; l < k; l++) sum += (double)wv[i * k + l] * xv[j * k + l];
            EXPECT_NEAR(got[j * m + i], sum, 1e-4 * (1 + fabs(sum))) << i << "," << j;
        }
    }
    tarn_free(ctx);
    tarn_free(wctx);
}

// When stop_at matches no node name, the observer lets every node run.
struct observer_state {
    std::vector<std::string> seen;
    std::string stop_at;
};

// Asked first whether a node is wanted, the observer always says yes; on the call that follows, it
// records the name and returns false at stop_at, which ends the computation.
bool observe(tarn_tensor *t, bool ask, void *user_data) {
    auto *state = (observer_state *)user_data;
    if (ask) return true;
    state->seen.push_back(t->name);
    return state->stop_at != t->name;
}

TEST_F(TarnSched, ObserverSeesEveryNodeAndCanStopTheComputation) {
    weights wt(tarn_backend_cpu_buffer_type(), tarn_backend_cpu_buffer_type());
    tarn_backend_t backends[] = {cpu.get()};
    sched_ptr sched(tarn_backend_sched_new(backends, NULL, 1, 256, false, true));
    observer_state state;
    tarn_backend_sched_set_eval_callback(sched.get(), observe, &state);
    std::vector<float> x = random_values(K * N, 30);
    expect_close(run_model(sched.get(), wt, x), reference(wt, x));
    EXPECT_EQ(state.seen, (std::vector<std::string>{"y", "u", "z", "out"}));

    // Stopping at u means only y and u are seen, and compute still returns success.
    state = observer_state{{}, "u"};
    model_graph g(wt);
    ASSERT_TRUE(tarn_backend_sched_alloc_graph(sched.get(), g.graph));
    test_set_f32(g.x, x);
    ASSERT_EQ(tarn_backend_sched_graph_compute(sched.get(), g.graph), TARN_STATUS_SUCCESS);
    EXPECT_EQ(state.seen, (std::vector<std::string>{"y", "u"}));
}

// graph_compute is called without alloc_graph, so the scheduler allocates on its own and the armed
// buffer failure surfaces as TARN_STATUS_ALLOC_FAILED.
TEST_F(TarnSched, AllocationFailureReturnsStatusMinusTwo) {
    backend_ptr acc(test_acc_backend_new({TARN_OP_MUL_MAT, TARN_OP_MUL}));
    weights wt(test_acc_buffer_type(), tarn_backend_cpu_buffer_type());
    tarn_backend_t backends[] = {acc.get(), cpu.get()};
    sched_ptr sched(tarn_backend_sched_new(backends, NULL, 2, 256, false, true));
    model_graph g(wt);
    {
        log_capture log;
        // Arms a failure of a CPU buffer allocation; passing 0 disarms it before the next
        // evaluation.
        tarn_backend_cpu_buffer_fail_nth(1);
        EXPECT_EQ(tarn_backend_sched_graph_compute(sched.get(), g.graph), TARN_STATUS_ALLOC_FAILED);
        tarn_backend_cpu_buffer_fail_nth(0);
        // The failed allocation is expected to log three errors, one of them naming alloc_graph.
        EXPECT_EQ(log.count(TARN_LOG_LEVEL_ERROR), 3) << log.all();
        EXPECT_TRUE(log.contains("tarn_backend_sched_alloc_graph: failed to allocate graph\n"));
    }
    // Nothing stays half-made: the next evaluation allocates and computes.
    std::vector<float> x = random_values(K * N, 40);
    expect_close(run_model(sched.get(), wt, x), reference(wt, x));
}

// Debug level 2 adds one line per node to the split listing printed at allocation.
TEST_F(TarnSched, DebugPrintoutListsSplitsInputsAndNodes) {
    backend_ptr acc(test_acc_backend_new({TARN_OP_MUL_MAT, TARN_OP_MUL}));
    weights wt(test_acc_buffer_type(), tarn_backend_cpu_buffer_type());
    tarn_backend_t backends[] = {acc.get(), cpu.get()};
    // As in the CPU-only test, the variable matters only while the scheduler is created.
    setenv("TARN_SCHED_DEBUG", "2", 1);
    sched_ptr sched(tarn_backend_sched_new(backends, NULL, 2, 256, false, true));
    unsetenv("TARN_SCHED_DEBUG");
    model_graph g(wt);
    log_capture log;
    ASSERT_TRUE(tarn_backend_sched_alloc_graph(sched.get(), g.graph));
    std::string text = log.all();
    // The accelerator split's only input is x and the CPU split's only input is u.
    EXPECT_NE(text.find("## SPLIT #0: TestAcc # 1 inputs: [x (   0K)] \n"), std::string::npos) << text;
    EXPECT_NE(text.find("## SPLIT #1: TestCPU # 1 inputs: [u (   0K)] \n"), std::string::npos) << text;
    char line[160];
    // The expected line is built with the same field widths as the printout so that padding
    // matches; node 2 is z, the addition on the CPU.
    snprintf(line, sizeof(line), "node #%3d (%10.10s): %20.20s (%5.5s) [%5.5s %8.8s] use=%d,c=%d:", 2, "ADD", "z", "0K",
             "TestCPU", "1.wgt", 1, 1);
    EXPECT_NE(text.find(line), std::string::npos) << text;
}

// With TARN_SCHED_DEBUG_REALLOC above 1 a graph that does not fit the reserved plan is fatal.
TEST(TarnSchedDeathTest, UnexpectedReallocationIsFatalWhenAsked) {
    backend_ptr cpu(test_cpu_backend_new());
    backend_ptr acc(test_acc_backend_new({TARN_OP_MUL_MAT, TARN_OP_MUL}));
    weights wt(test_acc_buffer_type(), tarn_backend_cpu_buffer_type());
    tarn_backend_t backends[] = {acc.get(), cpu.get()};
    // Both schedulers are created while the variable is set, so both would treat an unplanned
    // reallocation as fatal.
    setenv("TARN_SCHED_DEBUG_REALLOC", "2", 1);
    sched_ptr reserved(tarn_backend_sched_new(backends, NULL, 2, 256, false, true));
    sched_ptr unreserved(tarn_backend_sched_new(backends, NULL, 2, 256, false, true));
    unsetenv("TARN_SCHED_DEBUG_REALLOC");
    {
        model_graph g(wt);
        ASSERT_TRUE(tarn_backend_sched_reserve(reserved.get(), g.graph));
    }
    std::vector<float> x = random_values(K * N, 50);
    // The reserved scheduler runs a graph of the reserved shape without dying.
    expect_close(run_model(reserved.get(), wt, x), reference(wt, x));
    model_graph g(wt);
    // The unreserved scheduler has no plan, so its first allocation is a reallocation and aborts.
    EXPECT_DEATH(tarn_backend_sched_alloc_graph(unreserved.get(), g.graph), "unexpected graph reallocation");
}

TEST(TarnSchedDeathTest, LastBackendMustBeACpu) {
    backend_ptr acc(test_acc_backend_new({TARN_OP_MUL}));
    backend_ptr cpu(test_cpu_backend_new());
    tarn_backend_t backends[] = {cpu.get(), acc.get()};
    // The CPU is listed first and the accelerator last; the scheduler requires its last backend to
    // be a CPU device and aborts.
    EXPECT_DEATH(tarn_backend_sched_new(backends, NULL, 2, 64, false, true), "TARN_BACKEND_DEVICE_TYPE_CPU");
}

TEST(TarnSchedDeathTest, PreallocatedTensorOnUnusableBackendIsFatal) {
    // The product's result already lives in accelerator memory, but only the CPU is in the scheduler.
    backend_ptr cpu(test_cpu_backend_new());
    weights wt(tarn_backend_cpu_buffer_type(), tarn_backend_cpu_buffer_type());
    model_graph g(wt);
    // 128 bytes holds y, which is M × N = 15 floats or 60 bytes.
    buffer_ptr buf(tarn_backend_buft_alloc_buffer(test_acc_buffer_type(), 128));
    tarn_tallocr talloc = tarn_tallocr_new(buf.get());
    ASSERT_EQ(tarn_tallocr_alloc(&talloc, g.y), TARN_STATUS_SUCCESS);
    tarn_backend_t backends[] = {cpu.get()};
    sched_ptr sched(tarn_backend_sched_new(backends, NULL, 1, 256, false, true));
    EXPECT_DEATH(
        tarn_backend_sched_alloc_graph(sched.get(), g.graph),
        "pre-allocated tensor \\(y\\) in a buffer \\(TestAccBuf\\) that cannot run the operation \\(MUL_MAT\\)");
}

} // namespace
