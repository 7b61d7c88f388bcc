// Throughput of the element-wise CPU ops (NORM, SOFT_MAX, ADD, GELU) on
// encoder-sized activations, as GB/s and as a ratio to memcpy over the same
// buffers measured in the same run; one row per op, shape and instruction-set
// level, on one thread.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "kernels/kernels-testing.h"
#include "tarn-cpu-impl.h"

static double now_s(void) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Best time of several repetitions, each at least a few milliseconds long.
template <typename F>
static double best_time(F run) {
    run(); // warm caches, page in the buffers
    double best = 1e30;
    for (int rep = 0; rep < 7; rep++) {
        double t0 = now_s();
        run();
        best = std::min(best, now_s() - t0);
    }
    return best;
}

struct op_case {
    const char *name;
    int n_streams; // rows of n floats read or written per row of the input
};

int main(void) {
    tarn_cpu_init();
    const int64_t rows     = 1500;
    const int64_t widths[] = {384, 512, 768, 1024, 1280};
    const char *levels[]   = {"scalar", "avx2", "avx512"};
    printf("%-9s %-6s %-7s %10s %10s %10s %8s\n", "op", "width", "isa", "time(us)", "GB/s", "memcpy", "ratio");

    for (int64_t n : widths) {
        const size_t bytes         = (size_t)rows * n * sizeof(float);
        tarn_context_params params = {7 * bytes + (8u << 20), NULL, false}; // x, y, four outputs, graphs
        tarn_context *ctx          = tarn_init(params);
        tarn_tensor *x             = tarn_new_tensor_2d(ctx, TARN_TYPE_F32, n, rows);
        tarn_tensor *y             = tarn_new_tensor_2d(ctx, TARN_TYPE_F32, n, rows);
        std::mt19937 gen(1);
        std::uniform_real_distribution<float> dist(-4.0f, 4.0f);
        for (int64_t i = 0; i < rows * n; i++) ((float *)x->data)[i] = dist(gen), ((float *)y->data)[i] = dist(gen);

        // memcpy moves the same buffer: one read and one write stream.
        std::vector<float> dst(rows * n);
        const double t_copy   = best_time([&] { memcpy(dst.data(), x->data, bytes); });
        const double copy_gbs = 2.0 * bytes / t_copy / 1e9;

        struct {
            op_case c;
            tarn_tensor *out;
        } ops[] = {
            {{"norm", 2}, tarn_norm(ctx, x, 1e-5f)},
            {{"soft_max", 2}, tarn_soft_max_ext(ctx, x, NULL, 0.125f, 0.0f)},
            {{"add", 3}, tarn_add(ctx, x, y)},
            {{"gelu", 2}, tarn_gelu(ctx, x)},
        };
        for (auto &op : ops) {
            tarn_cgraph *graph = tarn_new_graph(ctx);
            tarn_build_forward_expand(graph, op.out);
            tarn_compute_plan plan = tarn_graph_plan(graph, 1, NULL);
            std::vector<uint8_t> work(plan.work_size);
            plan.work_data = work.data();
            for (int level = 0; level < TARN_CPU_ISA_COUNT; level++) {
                if (!tarn_cpu_isa_supported(tarn_cpu_features_get(), (tarn_cpu_isa)level)) continue;
                tarn_cpu_kernels_cap_isa((tarn_cpu_isa)level);
                const double t   = best_time([&] { tarn_graph_compute(graph, &plan); });
                const double gbs = op.c.n_streams * (double)bytes / t / 1e9;
                printf("%-9s %-6lld %-7s %10.1f %10.2f %10.2f %8.2f\n", op.c.name, (long long)n, levels[level], t * 1e6,
                       gbs, copy_gbs, gbs / copy_gbs);
            }
            tarn_cpu_kernels_cap_isa(TARN_CPU_ISA_COUNT);
        }
        tarn_free(ctx);
    }
    return 0;
}
