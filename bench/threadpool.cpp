// Thread pool under more threads than cores: a chain of small additions (one barrier per node,
// little work between them, as in a decoder step) run with as many threads as the machine has
// cores, then with two and four times as many. Prints the time per node and its ratio to the
// run with one thread per core, measured in the same process; the oversubscribed runs should
// stay within a small factor, not grow with the scheduler's time slice.
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "tarn-cpu.h"
#include "tarn.h"

static double now_s(void) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int main(void) {
    const int n_nodes = 400;
    const int64_t n   = 4096;
    const int cores   = (int)std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));

    tarn_context_params params = {(size_t)(n_nodes + 2) * (n * sizeof(float) + 1024) + (4u << 20), NULL, false};
    tarn_context *ctx          = tarn_init(params);
    tarn_tensor *x             = tarn_new_tensor_1d(ctx, TARN_TYPE_F32, n);
    tarn_tensor *y             = tarn_new_tensor_1d(ctx, TARN_TYPE_F32, n);
    for (int64_t i = 0; i < n; i++) ((float *)x->data)[i] = 1.0f, ((float *)y->data)[i] = 1e-3f;
    tarn_tensor *cur = x;
    for (int i = 0; i < n_nodes; i++) cur = tarn_add(ctx, cur, y);
    tarn_cgraph *graph = tarn_new_graph(ctx);
    tarn_build_forward_expand(graph, cur);

    printf("%d cores, %d nodes of %lld floats; best of 5 runs\n", cores, n_nodes, (long long)n);
    printf("%-8s %14s %8s\n", "threads", "us per node", "ratio");
    double base = 0;
    for (int factor : {1, 2, 4}) {
        const int n_threads = cores * factor;
        double best         = 1e30;
        for (int rep = 0; rep < 6; rep++) { // the first run starts the pool's threads and is not counted
            const double t0 = now_s();
            tarn_graph_compute_with_ctx(ctx, graph, n_threads);
            if (rep > 0) best = std::min(best, now_s() - t0);
        }
        const double per_node = best / n_nodes * 1e6;
        if (factor == 1) base = per_node;
        printf("%-8d %14.2f %8.2f\n", n_threads, per_node, per_node / base);
    }
    tarn_free(ctx);
    return 0;
}
