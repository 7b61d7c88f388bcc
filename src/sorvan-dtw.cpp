// The cost matrix of an alignment and the dynamic time warping path through it.
#include "sorvan-dtw.h"

#include "tarn-cpu.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Reads through the byte strides nb rather than a flat index, so it also serves the permuted,
// non-contiguous view that the median filter receives.
const float &value_at(const tarn_tensor *t, int64_t i, int64_t j, int64_t k) {
    return *(const float *)((const char *)t->data + i * t->nb[0] + j * t->nb[1] + k * t->nb[2]);
}

// Index k + offset of a run of n values, reflected at both ends without repeating the edge.
int64_t reflected(int64_t index, int64_t n) {
    // A single reflection suffices because the filter's width is asserted below n, so index stays
    // within -half … n - 1 + half; for n = 5: -2 -> 2, -1 -> 1, 5 -> 3, 6 -> 2.
    if (index < 0) return -index;
    if (index >= n) return 2 * (n - 1) - index;
    return index;
}

// Elements of the contiguous matrices of the path search, (i, j) at i + j x ne0.
float &cost_at(tarn_tensor *t, int64_t i, int64_t j) {
    // The flat index ignores strides, so only contiguous F32 tensors are accepted.
    TARN_ASSERT(t->type == TARN_TYPE_F32);
    TARN_ASSERT(tarn_is_contiguous(t));
    return ((float *)t->data)[i + j * t->ne[0]];
}

int32_t &trace_at(tarn_tensor *t, int64_t i, int64_t j) {
    TARN_ASSERT(t->type == TARN_TYPE_I32);
    TARN_ASSERT(tarn_is_contiguous(t));
    return ((int32_t *)t->data)[i + j * t->ne[0]];
}

// Read-only access that reuses the checked overload; the const_cast only serves to share the
// asserts.
int32_t trace_at(const tarn_tensor *t, int64_t i, int64_t j) {
    return trace_at(const_cast<tarn_tensor *>(t), i, j);
}

} // namespace

void sorvan_median_filter(tarn_tensor *dst, const tarn_tensor *a, int ith, int /*nth*/, void *userdata) {
    // Threads other than 0 return at once, so one thread filters the whole tensor.
    if (ith != 0) return;
    // userdata is the data of the one-element I32 tensor that sorvan_dtw_cost_graph stores the
    // width in.
    const int filter_width = *(const int *)userdata;
    SORVAN_ASSERT(filter_width < a->ne[2]);
    SORVAN_ASSERT(filter_width % 2);
    SORVAN_ASSERT(tarn_n_dims(a) == 3);
    SORVAN_ASSERT(a->type == TARN_TYPE_F32);

    const int half = filter_width / 2;
    std::vector<float> window(filter_width);
    for (int64_t i = 0; i < a->ne[0]; ++i) {
        for (int64_t j = 0; j < a->ne[1]; ++j) {
            for (int64_t k = 0; k < a->ne[2]; ++k) {
                // With width 7 (half 3) at k = 0 the window gathers positions 3, 2, 1, 0, 1, 2, 3.
                for (int o = -half; o <= half; ++o) window[o + half] = value_at(a, i, j, reflected(k + o, a->ne[2]));
                // The whole window is sorted for each output value; the median is then the middle
                // element window[half].
                std::sort(window.begin(), window.end());
                *(float *)((char *)dst->data + i * dst->nb[0] + j * dst->nb[1] + k * dst->nb[2]) = window[half];
            }
        }
    }
}

tarn_tensor *sorvan_dtw_cost_graph(tarn_context *ctx, const std::vector<float> &weights, int64_t n_tokens,
                                   int64_t n_audio_ctx, int64_t n_heads, int64_t n_audio, int n_skip,
                                   int median_width) {
    // Only the first n_audio positions of each head are kept: with n_tokens 10, n_audio_ctx 1500
    // and n_audio 400, head h, position a is copied from offset (h x 1500 + a) x 10 to (h x 400 +
    // a) x 10.
    tarn_tensor *w = tarn_new_tensor_3d(ctx, TARN_TYPE_F32, n_tokens, n_audio, n_heads);
    for (int64_t h = 0; h < n_heads; ++h) {
        for (int64_t a = 0; a < n_audio; ++a) {
            memcpy((float *)w->data + (h * n_audio + a) * n_tokens, weights.data() + (h * n_audio_ctx + a) * n_tokens,
                   n_tokens * sizeof(float));
        }
    }
    // The filter reads its width when the graph runs, so it lives in the context with the graph.
    tarn_tensor *width      = tarn_new_tensor_1d(ctx, TARN_TYPE_I32, 1);
    *(int32_t *)width->data = median_width;

    w = tarn_norm(ctx, w, 1e-9f);
    w = tarn_permute(ctx, tarn_permute(ctx, w, 2, 1, 0, 3), 0, 2, 1, 3); // [heads, tokens, positions]
    // The filter runs along the third dimension, which after the permutes holds the positions, so
    // n_audio must exceed median_width. One task is requested, matching the filter's single
    // working thread.
    w = tarn_map_custom1(ctx, w, sorvan_median_filter, 1, width->data);
    // The mean reduces the first dimension, the heads. Negation makes strong attention a low cost,
    // so the cheapest path follows it.
    w = tarn_scale(ctx, tarn_mean(ctx, w), -1.0f);
    // Drops the leading size-1 dimension left by the mean.
    w = tarn_reshape_2d(ctx, w, n_tokens, n_audio);
    // Keeps the row stride and shifts the start by n_skip elements; with n_tokens 12 and n_skip 3
    // the view has 8 rows, the tokens 3 … 10.
    return tarn_view_2d(ctx, w, n_tokens - n_skip - 1, n_audio, w->nb[1], n_skip * w->nb[0]);
}

// Graph building never touches the backend, so a failed backend init still returns false cleanly;
// the backend is freed after every compute.
bool sorvan_dtw_compute(tarn_context *ctx, tarn_tensor *x) {
    tarn_cgraph *gf = tarn_new_graph(ctx);
    tarn_build_forward_expand(gf, x);
    tarn_backend_t cpu = tarn_backend_cpu_init();
    if (cpu == nullptr) return false;
    const bool ok = tarn_backend_graph_compute(cpu, gf) == TARN_STATUS_SUCCESS;
    tarn_backend_free(cpu);
    return ok;
}

void sorvan_dtw_accumulate(const tarn_tensor *x, tarn_tensor *cost, tarn_tensor *trace) {
    SORVAN_ASSERT(tarn_n_dims(x) == 2);
    TARN_ASSERT(x->type == TARN_TYPE_F32);
    const int64_t N = x->ne[0];
    const int64_t M = x->ne[1];
    TARN_ASSERT(cost->ne[0] == N + 1 && cost->ne[1] == M + 1);
    TARN_ASSERT(trace->ne[0] == N + 1 && trace->ne[1] == M + 1);

    // Every cell starts infinite, so only paths from the (0, 0) cell, which is set to 0 next, have
    // finite cost. For example, cell (1, 1) takes the diagonal with cost 0, while cell (1, 2) can
    // only come from (1, 1).
    for (int64_t j = 0; j <= M; ++j) {
        for (int64_t i = 0; i <= N; ++i) {
            cost_at(cost, i, j)   = INFINITY;
            trace_at(trace, i, j) = -1;
        }
    }
    cost_at(cost, 0, 0) = 0.0f;
    for (int64_t j = 1; j <= M; ++j) {
        for (int64_t i = 1; i <= N; ++i) {
            const float c0 = cost_at(cost, i - 1, j - 1);
            const float c1 = cost_at(cost, i - 1, j);
            const float c2 = cost_at(cost, i, j - 1);
            float c;
            int32_t t;
            if (c0 < c1 && c0 < c2) {
                c = c0, t = 0;
            } else if (c1 < c0 && c1 < c2) {
                c = c1, t = 1;
            } else {
                c = c2, t = 2;
            }
            cost_at(cost, i, j)   = c + value_at(x, i - 1, j - 1, 0);
            trace_at(trace, i, j) = t;
        }
    }
    // These borders are set after the recurrence, so that a backtrace reaching either edge walks
    // along it to (0, 0). The loop stops there before it reads the overwritten (0, 0) trace.
    for (int64_t j = 0; j <= M; ++j) trace_at(trace, 0, j) = 2;
    for (int64_t i = 0; i <= N; ++i) trace_at(trace, i, 0) = 1;
}

std::vector<sorvan_dtw_step> sorvan_dtw_backtrace(const tarn_tensor *trace) {
    // Starts at the cell (N, M). Every step lowers i or j or both, so the path has at most N + M
    // steps, the amount reserved.
    int64_t i = trace->ne[0] - 1;
    int64_t j = trace->ne[1] - 1;
    std::vector<sorvan_dtw_step> path;
    path.reserve(i + j);
    while (i > 0 || j > 0) {
        // Steps are stored in x coordinates (one less than the trace cell), so a step on the
        // border has row or column -1.
        path.push_back({i - 1, j - 1});
        switch (trace_at(trace, i, j)) {
            case 0:
                --i, --j;
                break;
            case 1:
                --i;
                break;
            case 2:
                --j;
                break;
            default:
                SORVAN_ASSERT(0);
        }
    }
    // The path was collected from the end backwards.
    std::reverse(path.begin(), path.end());
    return path;
}

void sorvan_dtw_set_times(std::vector<sorvan_segment> &segments, int i_segment, int n_segments, sorvan_token token_eot,
                          const std::vector<sorvan_dtw_step> &path, int64_t w) {
    // s and t form a cursor that persists across calls of the lambda; t returns to 0 each time it
    // moves on to the next segment.
    size_t s             = i_segment;
    size_t t             = 0;
    const size_t end     = std::min(segments.size(), (size_t)i_segment + n_segments);
    auto next_text_token = [&]() -> sorvan_token_data * {
        for (; s < end; ++s, t = 0) {
            std::vector<sorvan_token_data> &tokens = segments[s].tokens;
            while (t < tokens.size()) {
                sorvan_token_data &token = tokens[t++];
                // Only ids below token_eot count as text; special tokens are passed over without
                // using up a path step.
                if (token.id < token_eot) return &token;
            }
        }
        return nullptr;
    };
    // Starting at 0 means that steps in row 0 never take a token. Example: rows 0, 0, 1, 1, 2 at
    // columns 0 … 4 give the first text token w + 4 and the second w + 8.
    int64_t last = 0;
    for (const sorvan_dtw_step &step : path) {
        // Steps outside the matrix (only a path through non-finite costs has them) name no token.
        if (step.row < 0 || step.column < 0 || step.row == last) continue;
        last                     = step.row;
        sorvan_token_data *token = next_text_token();
        // The walk stops once no text tokens remain, even if the path has further rows.
        if (token == nullptr) return;
        token->t_dtw = w + 2 * step.column;
    }
}
