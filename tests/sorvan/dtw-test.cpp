// Alignment by dynamic time warping: the median filter, the path search and the times it gives,
// checked against plain double-precision references and hand-worked cases; the heads each layer
// contributes; and whole transcriptions of a small random model whose text a logits filter
// scripts, with the cost matrix recomputed from the captured attention weights.
#include "common-audio.h"
#include "log-capture.h"
#include "short-window-model.h"
#include "shipped-models.h"
#include "sorvan-dtw.h"
#include "sorvan-impl.h"
#include "tarn-cpu.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// A tensor context that allocates data, released at scope end.
struct data_context {
    tarn_context *ctx;
    explicit data_context(size_t size = 16 * 1024 * 1024) : ctx(tarn_init({size, nullptr, false})) {}
    ~data_context() { tarn_free(ctx); }
    data_context(const data_context &) = delete;
};

// ---- median filter ----

// Median of width values centred on k, from the row padded by mirroring its inner values.
double reference_median(const std::vector<double> &row, int64_t k, int width) {
    const int64_t n = (int64_t)row.size(), half = width / 2;
    std::vector<double> padded;
    for (int64_t i = half; i >= 1; --i) padded.push_back(row[i]);
    padded.insert(padded.end(), row.begin(), row.end());
    for (int64_t i = n - 2; i >= n - 1 - half; --i) padded.push_back(row[i]);
    std::vector<double> window(padded.begin() + k, padded.begin() + k + width);
    std::nth_element(window.begin(), window.begin() + half, window.end());
    return window[half];
}

// Runs the filter as a graph on values (i fastest) of shape ne; with permuted the source is a
// transposed view of a contiguous tensor, as the alignment graph gives it.
std::vector<float> run_median(const std::vector<float> &values, const int64_t ne[3], int width, bool permuted) {
    data_context dc;
    tarn_tensor *a;
    if (permuted) {
        tarn_tensor *c = tarn_new_tensor_3d(dc.ctx, TARN_TYPE_F32, ne[2], ne[1], ne[0]);
        for (int64_t i = 0; i < ne[0]; ++i)
            for (int64_t j = 0; j < ne[1]; ++j)
                for (int64_t k = 0; k < ne[2]; ++k)
                    ((float *)c->data)[k + ne[2] * (j + ne[1] * i)] = values[i + ne[0] * (j + ne[1] * k)];
        a = tarn_permute(dc.ctx, c, 2, 1, 0, 3);
    } else {
        a = tarn_new_tensor_3d(dc.ctx, TARN_TYPE_F32, ne[0], ne[1], ne[2]);
        std::copy(values.begin(), values.end(), (float *)a->data);
    }
    tarn_tensor *d  = tarn_map_custom1(dc.ctx, a, sorvan_median_filter, 1, &width);
    tarn_cgraph *gf = tarn_new_graph(dc.ctx);
    tarn_build_forward_expand(gf, d);
    EXPECT_EQ(tarn_graph_compute_with_ctx(dc.ctx, gf, 2), TARN_STATUS_SUCCESS);
    return std::vector<float>((float *)d->data, (float *)d->data + values.size());
}

// The edge cases of width 7 on a row of 8: position 0 takes indices 3 2 1 0 1 2 3 (median 3),
// position 7 takes 4 5 6 7 6 5 4 (median 7). Repeating the edge value would give 5 and 6.
TEST(MedianFilter, ReflectsWithoutRepeatingTheEdge) {
    const std::vector<float> row = {5, 1, 9, 3, 7, 2, 8, 6};
    const int64_t ne[3]          = {1, 1, 8};
    for (bool permuted : {false, true}) {
        const std::vector<float> out = run_median(row, ne, 7, permuted);
        EXPECT_EQ(out[0], 3.0f);
        EXPECT_EQ(out[7], 7.0f);
    }
}

TEST(MedianFilter, MatchesThePaddedRowMedian) {
    struct median_case {
        int64_t ne[3];
        int width;
        bool permuted;
    };
    const median_case cases[] = {
        {{2, 3, 8}, 7, false}, {{3, 4, 20}, 7, true},  {{1, 5, 9}, 3, false},
        {{4, 2, 12}, 5, true}, {{2, 2, 40}, 7, false},
    };
    std::mt19937 rng(7);
    std::normal_distribution<float> dist;
    for (const median_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.ne[2]) + " width " + std::to_string(c.width));
        std::vector<float> values(c.ne[0] * c.ne[1] * c.ne[2]);
        for (float &v : values) v = dist(rng);
        const std::vector<float> out = run_median(values, c.ne, c.width, c.permuted);
        for (int64_t i = 0; i < c.ne[0]; ++i) {
            for (int64_t j = 0; j < c.ne[1]; ++j) {
                std::vector<double> row(c.ne[2]);
                for (int64_t k = 0; k < c.ne[2]; ++k) row[k] = values[i + c.ne[0] * (j + c.ne[1] * k)];
                for (int64_t k = 0; k < c.ne[2]; ++k) {
                    EXPECT_EQ(out[i + c.ne[0] * (j + c.ne[1] * k)], (float)reference_median(row, k, c.width))
                        << i << "," << j << "," << k;
                }
            }
        }
    }
}

// ---- path search ----

struct reference_path {
    std::vector<std::vector<double>> cost; // [N + 1][M + 1]
    std::vector<sorvan_dtw_step> path;
};

// Double-precision accumulation; the path is found again from the costs alone, not from a trace.
reference_path reference_dtw(const std::vector<std::vector<double>> &x) {
    const size_t N = x.size(), M = x[0].size();
    reference_path r;
    r.cost.assign(N + 1, std::vector<double>(M + 1, INFINITY));
    r.cost[0][0] = 0;
    // Which neighbour a cell extends: 0 diagonal, 1 above, 2 left (which takes every tie).
    auto choice = [&](size_t i, size_t j) {
        const double c0 = r.cost[i - 1][j - 1], c1 = r.cost[i - 1][j], c2 = r.cost[i][j - 1];
        if (c0 < c1 && c0 < c2) return 0;
        if (c1 < c0 && c1 < c2) return 1;
        return 2;
    };
    for (size_t j = 1; j <= M; ++j) {
        for (size_t i = 1; i <= N; ++i) {
            const double from[3] = {r.cost[i - 1][j - 1], r.cost[i - 1][j], r.cost[i][j - 1]};
            r.cost[i][j]         = from[choice(i, j)] + x[i - 1][j - 1];
        }
    }
    size_t i = N, j = M;
    while (i > 0 || j > 0) {
        r.path.insert(r.path.begin(), sorvan_dtw_step{(int64_t)i - 1, (int64_t)j - 1});
        const int c = i == 0 ? 2 : j == 0 ? 1 : choice(i, j);
        if (c != 2) --i;
        if (c != 1) --j;
    }
    return r;
}

// The engine's path over x; with padded rows x is a view inside a larger matrix, as in a run.
reference_path engine_dtw(const std::vector<std::vector<double>> &x, bool padded) {
    data_context dc;
    const int64_t N = (int64_t)x.size(), M = (int64_t)x[0].size(), pad = padded ? 2 : 0;
    tarn_tensor *all = tarn_new_tensor_2d(dc.ctx, TARN_TYPE_F32, N + 2 * pad, M);
    for (int64_t j = 0; j < M; ++j) {
        for (int64_t i = 0; i < N + 2 * pad; ++i) {
            const bool inside                        = i >= pad && i < N + pad;
            ((float *)all->data)[i + j * all->ne[0]] = inside ? (float)x[i - pad][j] : 1e9f;
        }
    }
    tarn_tensor *view  = tarn_view_2d(dc.ctx, all, N, M, all->nb[1], pad * sizeof(float));
    tarn_tensor *cost  = tarn_new_tensor_2d(dc.ctx, TARN_TYPE_F32, N + 1, M + 1);
    tarn_tensor *trace = tarn_new_tensor_2d(dc.ctx, TARN_TYPE_I32, N + 1, M + 1);
    sorvan_dtw_accumulate(view, cost, trace);
    reference_path r;
    r.cost.assign(N + 1, std::vector<double>(M + 1));
    for (int64_t i = 0; i <= N; ++i)
        for (int64_t j = 0; j <= M; ++j) r.cost[i][j] = ((float *)cost->data)[i + j * (N + 1)];
    r.path = sorvan_dtw_backtrace(trace);
    return r;
}

std::vector<std::pair<int64_t, int64_t>> pairs(const std::vector<sorvan_dtw_step> &path) {
    std::vector<std::pair<int64_t, int64_t>> p;
    for (const sorvan_dtw_step &s : path) p.emplace_back(s.row, s.column);
    return p;
}

// Worked by hand: the left neighbour takes a tie of the two smallest (first case) and also a tie
// of the diagonal and the upper neighbour even when the left one is larger (second case).
TEST(DtwPath, TiesGoToTheLeftNeighbour) {
    struct tie_case {
        const char *name;
        std::vector<std::vector<double>> x;
        std::vector<std::pair<int64_t, int64_t>> path;
        double last_cost;
    };
    const tie_case cases[] = {
        {"above and left equal", {{1, -1}, {-1, 0}}, {{0, 0}, {1, 0}, {1, 1}}, 0},
        {"diagonal and above equal", {{1, 0}, {5, 2}}, {{0, 0}, {1, 0}, {1, 1}}, 8},
        {"diagonal smallest", {{1, 1}, {1, 1}}, {{0, 0}, {1, 1}}, 2},
    };
    for (const tie_case &c : cases) {
        SCOPED_TRACE(c.name);
        const reference_path got = engine_dtw(c.x, false);
        EXPECT_EQ(pairs(got.path), c.path);
        EXPECT_EQ(got.cost[2][2], c.last_cost);
        EXPECT_EQ(pairs(reference_dtw(c.x).path), c.path);
    }
}

TEST(DtwPath, MatchesTheDoublePrecisionReference) {
    struct size_case {
        int64_t n, m;
        bool padded;
    };
    const size_case cases[] = {{1, 8, false}, {3, 3, true}, {6, 20, false}, {12, 40, true}, {30, 9, true}};
    std::mt19937 rng(3);
    std::normal_distribution<double> dist;
    for (const size_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + "x" + std::to_string(c.m));
        std::vector<std::vector<double>> x(c.n, std::vector<double>(c.m));
        for (auto &row : x)
            for (double &v : row) v = (float)dist(rng);
        const reference_path want = reference_dtw(x);
        const reference_path got  = engine_dtw(x, c.padded);
        for (int64_t i = 0; i <= c.n; ++i) {
            for (int64_t j = 0; j <= c.m; ++j) {
                if (std::isinf(want.cost[i][j])) {
                    EXPECT_TRUE(std::isinf(got.cost[i][j])) << i << "," << j;
                } else {
                    EXPECT_NEAR(got.cost[i][j], want.cost[i][j], 1e-4 * (1 + std::fabs(want.cost[i][j])));
                }
            }
        }
        EXPECT_EQ(pairs(got.path), pairs(want.path));
        ASSERT_FALSE(got.path.empty());
        EXPECT_EQ(pairs({got.path.front()}), pairs({{0, 0}}));
        EXPECT_EQ(pairs({got.path.back()}), pairs({{c.n - 1, c.m - 1}}));
    }
}

sorvan_token_data token(sorvan_token id) {
    sorvan_token_data t{};
    t.id    = id;
    t.t0    = -1;
    t.t1    = -1;
    t.t_dtw = -1;
    return t;
}

sorvan_segment segment_of(std::vector<sorvan_token> ids) {
    sorvan_segment s;
    for (sorvan_token id : ids) s.tokens.push_back(token(id));
    return s;
}

std::vector<int64_t> times_of(const sorvan_segment &s) {
    std::vector<int64_t> t;
    for (const sorvan_token_data &d : s.tokens) t.push_back(d.t_dtw);
    return t;
}

// Text tokens (below 100 here) take the column where the path enters their row, moving across
// segments; others, row 0 and the segments before the window keep -1; surplus rows are ignored.
TEST(DtwPath, TimesAreWhereThePathEntersEachRow) {
    std::vector<sorvan_segment> segments = {segment_of({7}), segment_of({150, 1, 2, 160}), segment_of({120, 3, 170})};
    const std::vector<sorvan_dtw_step> path = {{0, 0}, {0, 1}, {1, 2}, {1, 3}, {2, 3}, {3, 4}, {3, 5}, {4, 6}};
    sorvan_dtw_set_times(segments, 1, 2, 100, path, 100);
    EXPECT_EQ(times_of(segments[0]), (std::vector<int64_t>{-1}));
    EXPECT_EQ(times_of(segments[1]), (std::vector<int64_t>{-1, 104, 106, -1}));
    EXPECT_EQ(times_of(segments[2]), (std::vector<int64_t>{-1, 108, -1}));
}

// ---- heads of a layer ----

TEST(AlignmentHeads, HeadsOfEachLayer) {
    struct heads_case {
        const char *name;
        sorvan_alignment_heads_preset preset;
        int n_top;
        std::vector<std::vector<int>> layers; // of a model with 4 text layers and 6 heads
    };
    const heads_case cases[] = {
        {"top-most 2", SORVAN_AHEADS_N_TOP_MOST, 2, {{}, {}, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}}},
        {"top-most 4", SORVAN_AHEADS_N_TOP_MOST, 4, std::vector<std::vector<int>>(4, {0, 1, 2, 3, 4, 5})},
        {"tiny", SORVAN_AHEADS_TINY, 0, {{}, {}, {2}, {0, 2, 3, 4, 5}}},
        {"tiny.en", SORVAN_AHEADS_TINY_EN, 0, {{}, {0}, {0, 5}, {0, 1, 2, 3, 4}}},
        {"large.v3.turbo", SORVAN_AHEADS_LARGE_V3_TURBO, 0, {{}, {}, {4, 11}, {3, 6, 11, 14}}},
        {"none", SORVAN_AHEADS_NONE, 0, {{}, {}, {}, {}}},
    };
    for (const heads_case &c : cases) {
        SCOPED_TRACE(c.name);
        sorvan_context_params p = sorvan_context_default_params();
        p.dtw_aheads_preset     = c.preset;
        p.dtw_n_top             = c.n_top;
        for (int il = 0; il < 4; ++il) EXPECT_EQ(sorvan_aheads_of_layer(p, il, 4, 6), c.layers[il]) << il;
    }
}

// ---- whole transcriptions ----

// Keeps only the next token of the script at every step.
void force_script(sorvan_context *ctx, sorvan_state *, const sorvan_token_data *, int n_tokens, float *logits,
                  void *user_data) {
    const auto &ids         = *(const std::vector<sorvan_token> *)user_data;
    const sorvan_token next = ids[std::min<size_t>(n_tokens, ids.size() - 1)];
    const float keep        = logits[next];
    std::fill(logits, logits + sorvan_n_vocab(ctx), -INFINITY);
    logits[next] = keep;
}

// What the new-segment callback saw: the counts, and whether every text token had its time.
struct callback_log {
    std::vector<int> counts;
    bool all_timed = true;
};

class AlignedRun : public ::testing::Test {
  protected:
    // The short window's model with four text layers of two heads, the top two aligned.
    static context_ptr load(size_t dtw_mem_size = 128u << 20) {
        model_writer_params wp;
        wp.n_vocab      = 51865;
        wp.n_audio_ctx  = 64;
        wp.n_text_ctx   = 32;
        wp.n_text_layer = 4;
        wp.seed         = 21;
        model_file m;
        std::string error;
        EXPECT_TRUE(model_file_make(wp, m, error)) << error;
        std::vector<uint8_t> bytes = m.serialize();
        sorvan_context_params cp   = sorvan_context_default_params();
        cp.use_gpu                 = false;
        cp.flash_attn              = false; // alignment needs the attention weights
        cp.dtw_token_timestamps    = true;
        cp.dtw_aheads_preset       = SORVAN_AHEADS_N_TOP_MOST;
        cp.dtw_n_top               = 2;
        cp.dtw_mem_size            = dtw_mem_size;
        return context_ptr(sorvan_init_from_buffer_with_params(bytes.data(), bytes.size(), cp));
    }

    void SetUp() override {
        ctx = load();
        ASSERT_NE(ctx, nullptr);
        beg = ctx->vocab.token_beg;
        eot = ctx->vocab.token_eot;
    }

    int run(sorvan_context *c, const std::vector<sorvan_token> &ids, int audio_ctx = 0) {
        sorvan_full_params p               = sorvan_full_default_params(SORVAN_SAMPLING_GREEDY);
        p.n_threads                        = 1;
        p.language                         = "en";
        p.temperature_inc                  = 0.0f;
        p.audio_ctx                        = audio_ctx;
        p.logits_filter_callback           = force_script;
        p.logits_filter_callback_user_data = (void *)&ids;
        p.new_segment_callback             = [](sorvan_context *c, sorvan_state *s, int n, void *user) {
            auto *log = (callback_log *)user;
            log->counts.push_back(n);
            for (size_t i = s->segments.size() - n; i < s->segments.size(); ++i) {
                for (const sorvan_token_data &t : s->segments[i].tokens) {
                    if (t.id < c->vocab.token_eot && t.t_dtw < 0) log->all_timed = false;
                }
            }
        };
        p.new_segment_callback_user_data = &callback;
        const std::vector<float> samples = chirp(40000); // 250 frames
        return sorvan_full(c, p, samples.data(), (int)samples.size());
    }

    context_ptr ctx;
    callback_log callback;
    sorvan_token beg = 0, eot = 0;
    const sorvan_token A = 1000, B = 1001, C = 1002;
};

// The window's last timestamp is 0.8 s: 80 frames, 40 encoder positions, from frame 0.
TEST_F(AlignedRun, EveryTextTokenGetsOneNonDecreasingTime) {
    const std::vector<sorvan_token> script = {beg, A, B, beg + 20, beg + 20, C, beg + 40, eot};
    ASSERT_EQ(run(ctx.get(), script), 0);
    const std::vector<sorvan_segment> &segments = ctx->state->segments;
    ASSERT_EQ(segments.size(), 2u);
    std::vector<int64_t> times;
    for (const sorvan_segment &s : segments) {
        for (const sorvan_token_data &t : s.tokens) {
            if (t.id < eot) {
                times.push_back(t.t_dtw);
            } else {
                EXPECT_EQ(t.t_dtw, -1) << t.id;
            }
        }
    }
    ASSERT_EQ(times.size(), 3u);
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
    for (int64_t t : times) {
        EXPECT_GE(t, 0);
        EXPECT_LE(t, 2 * (40 - 1));
        EXPECT_EQ(t % 2, 0);
    }
    EXPECT_EQ(callback.counts, (std::vector<int>{2}));
    EXPECT_TRUE(callback.all_timed) << "the callback runs after the alignment";
}

// The cost matrix recomputed in double precision from the captured weights: normalised over the
// tokens, median filtered over the positions, averaged over the heads and negated; the path
// through it gives the times the run set.
TEST_F(AlignedRun, CostMatrixAndTimesMatchTheReference) {
    const std::vector<sorvan_token> script = {beg, A, B, beg + 20, beg + 20, C, beg + 40, eot};
    ASSERT_EQ(run(ctx.get(), script), 0);
    const sorvan_state &state = *ctx->state;
    // sot, language, no-timestamps, A, B, C, eot; 64 positions; two layers of two heads.
    ASSERT_NE(state.aheads_cross_QKs, nullptr);
    const int64_t T = 7, P = 64, H = 4, n_audio = 40, n_skip = 2;
    EXPECT_EQ(state.aheads_cross_QKs->ne[0], T);
    EXPECT_EQ(state.aheads_cross_QKs->ne[1], P);
    EXPECT_EQ(state.aheads_cross_QKs->ne[2], H);
    const std::vector<float> &qks = state.aheads_cross_QKs_data;
    ASSERT_EQ(qks.size(), (size_t)(T * P * H));
    auto weight = [&](int64_t t, int64_t a, int64_t h) { return (double)qks[t + T * (a + P * h)]; };
    for (int64_t h = 0; h < H; ++h) {
        for (int64_t t = 0; t < T; ++t) {
            double sum = 0;
            for (int64_t a = 0; a < P; ++a) sum += weight(t, a, h);
            EXPECT_NEAR(sum, 1.0, 1e-3) << "each token's attention over the positions is a distribution";
        }
    }

    std::vector<std::vector<double>> mean(T, std::vector<double>(n_audio, 0.0));
    for (int64_t h = 0; h < H; ++h) {
        std::vector<std::vector<double>> z(T, std::vector<double>(n_audio));
        for (int64_t a = 0; a < n_audio; ++a) {
            double mu = 0, var = 0;
            for (int64_t t = 0; t < T; ++t) mu += weight(t, a, h) / T;
            for (int64_t t = 0; t < T; ++t) var += (weight(t, a, h) - mu) * (weight(t, a, h) - mu) / T;
            for (int64_t t = 0; t < T; ++t) z[t][a] = (weight(t, a, h) - mu) / std::sqrt(var + 1e-9);
        }
        for (int64_t t = 0; t < T; ++t) {
            for (int64_t a = 0; a < n_audio; ++a) mean[t][a] += reference_median(z[t], a, 7) / H;
        }
    }
    std::vector<std::vector<double>> x;
    for (int64_t t = n_skip; t < T - 1; ++t) {
        x.emplace_back();
        for (double v : mean[t]) x.back().push_back(-v);
    }

    data_context dc;
    tarn_tensor *costs = sorvan_dtw_cost_graph(dc.ctx, qks, T, P, H, n_audio, (int)n_skip, 7);
    ASSERT_TRUE(sorvan_dtw_compute(dc.ctx, costs));
    ASSERT_EQ(costs->ne[0], (int64_t)x.size());
    ASSERT_EQ(costs->ne[1], n_audio);
    for (size_t i = 0; i < x.size(); ++i) {
        for (int64_t j = 0; j < n_audio; ++j) {
            const float got = *(float *)((char *)costs->data + i * costs->nb[0] + j * costs->nb[1]);
            EXPECT_NEAR(got, x[i][j], 2e-4) << i << "," << j;
        }
    }

    std::vector<int64_t> expected(3, -1), got;
    int64_t last = 0;
    size_t next  = 0;
    for (const sorvan_dtw_step &s : reference_dtw(x).path) {
        if (s.row == last) continue;
        last             = s.row;
        expected[next++] = 2 * s.column;
    }
    for (const sorvan_segment &seg : state.segments) {
        for (const sorvan_token_data &t : seg.tokens) {
            if (t.id < eot) got.push_back(t.t_dtw);
        }
    }
    EXPECT_EQ(got, expected);
}

// Windows the pass cannot align keep -1 and say so; the run and its callback go on.
TEST_F(AlignedRun, WindowsOutsideThePassKeepNoTimes) {
    struct outside_case {
        const char *name;
        size_t dtw_mem_size;
        int audio_ctx;
        std::vector<sorvan_token> script;
        std::string message;
    };
    const sorvan_token b = beg, e = eot;
    const outside_case cases[] = {
        {"seven positions", 128u << 20, 0, {b, A, b + 7, e}, "cannot align 14 frames at 0 (need 16 to 128)"},
        {"past the encoder", 128u << 20, 32, {b, A, b + 40, e}, "cannot align 80 frames at 0 (need 16 to 64)"},
        {"too little memory", 4096, 0, {b, A, b + 40, e}, "dtw_mem_size of 4096 bytes is below the "},
    };
    for (const outside_case &c : cases) {
        SCOPED_TRACE(c.name);
        context_ptr own = load(c.dtw_mem_size);
        ASSERT_NE(own, nullptr);
        callback = {};
        log_capture log;
        ASSERT_EQ(run(own.get(), c.script, c.audio_ctx), 0);
        EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_WARN, c.message)) << log.text(SORVAN_LOG_LEVEL_WARN);
        ASSERT_EQ(own->state->segments.size(), 1u);
        for (const sorvan_token_data &t : own->state->segments[0].tokens) EXPECT_EQ(t.t_dtw, -1);
        EXPECT_EQ(callback.counts, (std::vector<int>{1}));
    }
}

// The trained demo model on the spoken sample, its top text layer aligned: a plumbing check at the
// full audio context (no transcript is asserted, the small model transcribes poorly). Every text
// token gets a time inside the audio, in token order.
TEST(AlignedDemoRun, SpokenSampleGetsOrderedTimes) {
    const std::string &model = shipped::DEMO_MODEL;
    sorvan_context_params cp = sorvan_context_default_params();
    cp.use_gpu               = false;
    cp.flash_attn            = false;
    cp.dtw_token_timestamps  = true;
    cp.dtw_aheads_preset     = SORVAN_AHEADS_N_TOP_MOST;
    cp.dtw_n_top             = 1;
    context_ptr ctx(sorvan_init_from_file_with_params(model.c_str(), cp));
    ASSERT_NE(ctx, nullptr);
    std::vector<float> pcm;
    std::vector<std::vector<float>> stereo;
    ASSERT_TRUE(read_audio_data(std::string(SORVAN_SOURCE_DIR) + "/samples/speech-en.wav", pcm, stereo, false));
    sorvan_full_params p = sorvan_full_default_params(SORVAN_SAMPLING_GREEDY);
    p.n_threads          = 2;
    p.language           = "en";
    p.temperature_inc    = 0.0f; // one decoding of the window is enough here
    ASSERT_EQ(sorvan_full(ctx.get(), p, pcm.data(), (int)pcm.size()), 0);
    const int64_t n_frames = (int64_t)pcm.size() / 160;
    std::vector<int64_t> times;
    for (const sorvan_segment &s : ctx->state->segments) {
        for (const sorvan_token_data &t : s.tokens) {
            if (t.id < ctx->vocab.token_eot) {
                times.push_back(t.t_dtw);
                EXPECT_GE(t.t_dtw, 0);
                EXPECT_LT(t.t_dtw, n_frames);
            } else {
                EXPECT_EQ(t.t_dtw, -1);
            }
        }
    }
    EXPECT_FALSE(times.empty());
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
}

} // namespace
