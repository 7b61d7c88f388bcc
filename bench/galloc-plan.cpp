// galloc-plan: compute memory of an encoder-sized graph as planned by the graph allocator.
//
// Builds the layer stack of a 512-wide, 8-head, 6-layer encoder over 1500
// positions (weights in a host buffer, activations without data), plans it,
// and prints the planned compute bytes against the sum of every activation's
// size (what a plan without reuse would need), plus the planning time against
// the time to build the graph in the same run.

#include "tarn-alloc.h"
#include "tarn-backend.h"

#include <stdio.h>

#include <vector>

namespace {

// Each head has n_state / n_head = 512 / 8 = 64 values per position; heads() and the soft-max
// scale both rely on this.
const int n_state = 512, n_head = 8, n_layer = 6, n_ctx = 1500;

// ln_w/ln_b and ln2_w/ln2_b are the two norms' scale and bias, wq to wo are the attention
// projections, and w1 and w2 are the feed-forward pair.
struct layer {
    tarn_tensor *ln_w, *ln_b, *wq, *wk, *wv, *wo, *ln2_w, *ln2_b, *w1, *w2;
};

// Normalises each row with epsilon 1e-5, then multiplies by w and adds b, in that order.
tarn_tensor *norm(tarn_context *ctx, tarn_tensor *x, tarn_tensor *w, tarn_tensor *b) {
    return tarn_add(ctx, tarn_mul(ctx, tarn_norm(ctx, x, 1e-5f), w), b);
}

// Splits the 512 rows into 8 heads of 64, then swaps the head and position axes so each head's
// positions are grouped together.
tarn_tensor *heads(tarn_context *ctx, tarn_tensor *t) {
    return tarn_permute(ctx, tarn_reshape_3d(ctx, t, n_state / n_head, n_head, n_ctx), 0, 2, 1, 3);
}

tarn_tensor *block(tarn_context *ctx, tarn_tensor *x, const layer &l) {
    tarn_tensor *cur = norm(ctx, x, l.ln_w, l.ln_b);
    tarn_tensor *q   = heads(ctx, tarn_mul_mat(ctx, l.wq, cur));
    tarn_tensor *k   = heads(ctx, tarn_mul_mat(ctx, l.wk, cur));
    // v uses a different axis order (1, 2, 0) from q and k, and tarn_cont copies it into a
    // contiguous tensor, so it adds a node with its own bytes to the plan.
    tarn_tensor *v   = tarn_cont(
          ctx, tarn_permute(ctx, tarn_reshape_3d(ctx, tarn_mul_mat(ctx, l.wv, cur), n_state / n_head, n_head, n_ctx), 1,
                            2, 0, 3));
    // 0.125 is 1 / sqrt(64), the head size.
    tarn_tensor *kq  = tarn_soft_max_ext(ctx, tarn_mul_mat(ctx, k, q), NULL, 0.125f, 0.0f);
    // Puts the heads back next to each other and copies the result contiguous, so reshape_2d can
    // fold them into 512 rows.
    tarn_tensor *kqv = tarn_cont(ctx, tarn_permute(ctx, tarn_mul_mat(ctx, v, kq), 0, 2, 1, 3));
    tarn_tensor *att = tarn_mul_mat(ctx, l.wo, tarn_reshape_2d(ctx, kqv, n_state, n_ctx));
    x                = tarn_add(ctx, x, att);
    cur              = norm(ctx, x, l.ln2_w, l.ln2_b);
    cur              = tarn_mul_mat(ctx, l.w2, tarn_gelu(ctx, tarn_mul_mat(ctx, l.w1, cur)));
    return tarn_add(ctx, x, cur);
}

} // namespace

int main() {
    // This context only holds tensor records (the third field is true): 10 weights per layer, with
    // room for 16. Their data comes from the buffer allocated below.
    tarn_context *wctx = tarn_init({(size_t)n_layer * 16 * tarn_tensor_overhead(), NULL, true});
    std::vector<layer> layers(n_layer);
    for (layer &l : layers) {
        auto vec = [&](int n) { return tarn_new_tensor_1d(wctx, TARN_TYPE_F32, n); };
        auto mat = [&](int a, int b) { return tarn_new_tensor_2d(wctx, TARN_TYPE_F16, a, b); };
        l        = {vec(n_state),
                    vec(n_state),
                    mat(n_state, n_state),
                    mat(n_state, n_state),
                    mat(n_state, n_state),
                    mat(n_state, n_state),
                    vec(n_state),
                    vec(n_state),
                    mat(n_state, 4 * n_state),
                    mat(4 * n_state, n_state)};
    }
    tarn_backend_buffer_t weights = tarn_backend_alloc_ctx_tensors_from_buft(wctx, tarn_backend_cpu_buffer_type());

    int64_t t0 = tarn_time_us();
    // There is room for 4096 tensor records and a 4096-node graph. The activations get shapes here
    // but no data, which leaves their memory to the planner.
    tarn_context *ctx =
        tarn_init({4096 * tarn_tensor_overhead() + tarn_graph_overhead_custom(4096, false), NULL, true});
    tarn_tensor *x = tarn_set_input(tarn_new_tensor_2d(ctx, TARN_TYPE_F32, n_state, n_ctx));
    for (const layer &l : layers) x = block(ctx, x, l);
    tarn_set_output(x);
    tarn_cgraph *graph = tarn_new_graph_custom(ctx, 4096, false);
    tarn_build_forward_expand(graph, x);
    int64_t t1 = tarn_time_us();

    tarn_gallocr_t galloc = tarn_gallocr_new(tarn_backend_cpu_buffer_type());
    size_t planned        = 0;
    // Plans the graph and writes the compute buffer size into planned.
    tarn_gallocr_reserve_n_size(galloc, graph, NULL, NULL, &planned);
    int64_t t2 = tarn_time_us();

    // Every node that owns its bytes adds its size. Views share their source's bytes, so they are
    // skipped.
    size_t naive = tarn_nbytes(x);
    for (int i = 0; i < tarn_graph_n_nodes(graph); i++) {
        tarn_tensor *node = tarn_graph_node(graph, i);
        if (node->view_src == NULL) naive += tarn_nbytes(node);
    }
    printf("graph: %d nodes, %d layers, %d positions\n", tarn_graph_n_nodes(graph), n_layer, n_ctx);
    printf("compute memory: planned %.2f MB, without reuse %.2f MB, ratio %.3f\n", planned / 1e6, naive / 1e6,
           (double)planned / naive);
    // If the build took under a microsecond, the divisor becomes 1 so the ratio stays finite.
    printf("time: build %.3f ms, plan %.3f ms, plan/build %.2f\n", (t1 - t0) / 1e3, (t2 - t1) / 1e3,
           (double)(t2 - t1) / (double)(t1 - t0 > 0 ? t1 - t0 : 1));

    tarn_gallocr_free(galloc);
    tarn_free(ctx);
    tarn_backend_buffer_free(weights);
    tarn_free(wctx);
    return 0;
}
