// decoder-reuse-test.cpp: the decoder graph a state keeps between evaluations against a graph built
// for each evaluation alone. Both states run the same evaluations (a prompt, greedy steps, a failed
// evaluation, a cache resized for five beams, five-beam steps, then one beam left after the others'
// cells were freed) and must give bit-identical logits, with and without fused attention.
#include "model-fixture.h"
#include "reference-runner.h"

#include "log-capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct reuse_case {
    const char *name;
    bool flash;
    tarn_type wtype;
};

class decoder_reuse : public ::testing::TestWithParam<reuse_case> {
  protected:
    model_dims d = small_dims();
    test_model model{d, GetParam().wtype, true, GetParam().flash};
    sorvan_state *kept  = nullptr; // evaluated by the library, which keeps its graph
    sorvan_state *fresh = nullptr; // evaluated below with a graph built for every evaluation
    sorvan_batch batch;

    void SetUp() override {
        if (!reference::engine_available()) GTEST_SKIP() << "no CPU backend with every operation";
        log_capture quiet;
        std::vector<float> mel((size_t)d.n_mels * 2 * d.n_audio_ctx);
        for (size_t i = 0; i < mel.size(); ++i) mel[i] = 0.01f * (float)(i % 89) - 0.3f;
        for (sorvan_state **s : {&kept, &fresh}) {
            *s = sorvan_init_state(model.ctx.get());
            ASSERT_NE(*s, nullptr);
            ASSERT_EQ(sorvan_set_mel_with_state(model.ctx.get(), *s, mel.data(), 2 * d.n_audio_ctx, d.n_mels), 0);
            ASSERT_EQ(sorvan_encode_with_state(model.ctx.get(), *s, 0, 2), 0);
        }
        sorvan_batch_init(batch, d.n_text_ctx);
    }
    void TearDown() override {
        sorvan_free_state(kept);
        sorvan_free_state(fresh);
    }

    // The evaluation as it was before graphs were kept: a graph built for exactly the attended
    // cells, allocated, run and released.
    bool decode_fresh() {
        sorvan_state &s     = *fresh;
        sorvan_kv_cache &kv = s.kv_self;
        if (!sorvan_kv_cache_find_slot(kv, batch)) return false;
        kv.active_len              = sorvan_kv_cache_active_len(kv, 1);
        tarn_backend_sched_t sched = s.decode_sched.scheduler;
        tarn_cgraph *gf            = sorvan_build_graph_decoder(*model, s, batch, false, false);
        if (!tarn_backend_sched_alloc_graph(sched, gf)) return false;
        const size_t n = batch.n_tokens * sizeof(int32_t);
        tarn_backend_tensor_set(tarn_graph_get_tensor(gf, "embd"), batch.tokens.data(), 0, n);
        tarn_backend_tensor_set(tarn_graph_get_tensor(gf, "position"), batch.positions.data(), 0, n);
        sorvan_kv_cache_fill_mask(kv, batch, kv.active_len, s.inp_mask);
        tarn_backend_tensor_set(tarn_graph_get_tensor(gf, "KQ_mask"), s.inp_mask.data(), 0,
                                s.inp_mask.size() * sizeof(float));
        if (!sorvan_sched_graph_compute(sched, gf, 2, true)) return false;
        tarn_tensor *logits = tarn_graph_node(gf, tarn_graph_n_nodes(gf) - 1);
        s.logits.assign((size_t)batch.n_tokens * d.n_vocab, 0.0f);
        tarn_backend_tensor_get(logits, s.logits.data(), 0, s.logits.size() * sizeof(float));
        return true;
    }

    // One row per listed sequence at position pos, every row wanting logits.
    void fill(const std::vector<int32_t> &seqs, int32_t pos) {
        batch.n_tokens = (int32_t)seqs.size();
        for (size_t r = 0; r < seqs.size(); ++r) {
            batch.tokens[r]       = (11 + 37 * pos + 53 * seqs[r]) % d.n_vocab;
            batch.positions[r]    = pos;
            batch.seq_counts[r]   = 1;
            batch.seq_lists[r][0] = seqs[r];
            batch.want_logits[r]  = 1;
        }
    }

    // Both states evaluate the batch; the wanted rows must match bit for bit.
    void decode_both(const std::string &what) {
        SCOPED_TRACE(what);
        ASSERT_TRUE(sorvan_decode_internal(*model, *kept, batch, 2, false, nullptr, nullptr));
        ASSERT_TRUE(decode_fresh());
        EXPECT_EQ(kept->kv_self.slot_start, fresh->kv_self.slot_start);
        EXPECT_EQ(kept->kv_self.active_len, fresh->kv_self.active_len);
        for (int32_t r = 0; r < batch.n_tokens; ++r) {
            if (!batch.want_logits[r]) continue;
            const float *a = kept->logits.data() + (size_t)r * d.n_vocab;
            const float *b = fresh->logits.data() + (size_t)r * d.n_vocab;
            EXPECT_EQ(memcmp(a, b, d.n_vocab * sizeof(float)), 0) << "row " << r;
        }
    }

    void prompt() {
        sorvan_fill_prompt_batch(batch, {50, 51, 52, 53});
        decode_both("prompt");
    }

    int32_t graphs_built() const { return kept->decode_parts.n_graphs; }
};

bool abort_now(void *) {
    return true;
}

TEST_P(decoder_reuse, KeptGraphGivesTheLogitsOfAFreshOne) {
    prompt();
    int32_t pos = 4;

    // Greedy steps: one graph for all of them, aimed at a new cell and one more attended cell each.
    const int32_t before_greedy = graphs_built();
    for (int i = 0; i < 3; ++i, ++pos) {
        fill({0}, pos);
        decode_both("greedy step " + std::to_string(i));
    }
    EXPECT_EQ(graphs_built(), before_greedy + 1);
    EXPECT_EQ(kept->decoder_graph.mask->ne[0], 7); // built for more cells, attending to the 7 in use
    EXPECT_GT(kept->decoder_graph.n_kv_cap, 7u);

    // An evaluation stopped by its callback leaves the cache as it was and no graph to reuse.
    fill({0}, pos);
    EXPECT_FALSE(sorvan_decode_internal(*model, *kept, batch, 2, false, abort_now, nullptr));
    EXPECT_EQ(kept->decoder_graph.graph, nullptr);
    decode_both("after a stopped evaluation");
    ++pos;

    // The cache made anew for five decoders: the kept graph must not write to the old one.
    for (sorvan_state *s : {kept, fresh}) ASSERT_TRUE(sorvan_kv_self_init(*model, *s, 5));
    prompt();
    pos = 4;
    for (int j = 1; j < 5; ++j) {
        for (sorvan_state *s : {kept, fresh}) sorvan_kv_cache_seq_cp(s->kv_self, 0, j);
    }
    const int32_t before_beams = graphs_built();
    for (int i = 0; i < 3; ++i, ++pos) {
        fill({0, 1, 2, 3, 4}, pos);
        decode_both("five beams, step " + std::to_string(i));
    }
    EXPECT_EQ(graphs_built(), before_beams + 1);

    // Beam 2 alone goes on; the cells freed by the others are written again, before the last one.
    for (int j : {0, 1, 3, 4}) {
        for (sorvan_state *s : {kept, fresh}) sorvan_kv_cache_seq_rm(s->kv_self, j, -1, -1);
    }
    const int32_t before_single = graphs_built();
    for (int i = 0; i < 3; ++i, ++pos) {
        fill({2}, pos);
        decode_both("one beam left, step " + std::to_string(i));
    }
    EXPECT_EQ(graphs_built(), before_single + 1);
    EXPECT_LT(kept->kv_self.slot_start, 4u + 5 * 3) << "the single beam should fill freed cells";
}

INSTANTIATE_TEST_SUITE_P(Attention, decoder_reuse,
                         ::testing::Values(reuse_case{"plain_f16", false, TARN_TYPE_F16},
                                           reuse_case{"flash_f16", true, TARN_TYPE_F16},
                                           reuse_case{"flash_q8_0", true, TARN_TYPE_Q8_0}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
