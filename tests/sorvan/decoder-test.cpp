// decoder-test.cpp: cache cell bookkeeping (slot search, removal, attended length, mask) and the
// decoder graph's shapes and cache addressing.
#include "model-fixture.h"
#include "reference-runner.h"

#include "log-capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// Every cell starts as a default cell, which these tests treat as empty: position -1 and no
// sequences, as the untouched cell 3 of the first slot test shows.
sorvan_kv_cache cache_of(uint32_t capacity) {
    sorvan_kv_cache cache;
    cache.capacity = capacity;
    cache.cells.assign(capacity, sorvan_kv_cell{});
    return cache;
}

// A batch of consecutive positions from p0, every token in the listed sequences.
sorvan_batch batch_of(int n_tokens, int p0, std::vector<int32_t> seqs = {0}, int capacity = 600) {
    // Positions run p0, p0 + 1, … and every token carries the same sequence list. The batch's
    // capacity of 600 must cover n_tokens, which is why the 513-token batch below still fits in
    // it.
    sorvan_batch batch;
    sorvan_batch_init(batch, capacity);
    batch.n_tokens = n_tokens;
    for (int i = 0; i < n_tokens; ++i) {
        batch.tokens[i]     = 100 + i;
        batch.positions[i]  = p0 + i;
        batch.seq_counts[i] = (int32_t)seqs.size();
        for (size_t j = 0; j < seqs.size(); ++j) batch.seq_lists[i][j] = seqs[j];
    }
    // Only the last token asks for logits, as in a prompt run.
    batch.want_logits[n_tokens - 1] = 1;
    return batch;
}

// Writes a cell directly, without going through find_slot. Tests can therefore lay out any
// occupancy, and slot_start is left untouched.
void occupy(sorvan_kv_cache &cache, uint32_t cell, int32_t pos, std::set<int32_t> seqs) {
    cache.cells[cell].position  = pos;
    cache.cells[cell].sequences = std::move(seqs);
}

TEST(KvCacheSlot, PromptOnEmptyCacheFillsFromCellZero) {
    sorvan_kv_cache cache = cache_of(512);
    ASSERT_TRUE(sorvan_kv_cache_find_slot(cache, batch_of(3, 0)));
    EXPECT_EQ(cache.slot_start, 0u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(cache.cells[i].position, i);
        EXPECT_EQ(cache.cells[i].sequences, std::set<int32_t>{0});
    }
    EXPECT_EQ(cache.cells[3].position, -1);
    // With padding 1 the attended length is the index of the last occupied cell plus one: cells 0
    // to 2 give 3. With padding 32 that 3 rounds up to 32.
    EXPECT_EQ(sorvan_kv_cache_active_len(cache, 1), 3u);
    EXPECT_EQ(sorvan_kv_cache_active_len(cache, 32), 32u);
}

// Each case occupies some cells of an 8-cell cache and asks for a contiguous run of n_tokens free
// cells, searching from slot_start. For example, with {0, 3} occupied, a run of 3 cannot use cells
// 1 and 2 (only two free), so it lands on cells 4 to 6. With slot_start 7, only cell 7 remains
// before the end, so the search restarts at cell 0.
TEST(KvCacheSlot, SkipsPastOccupiedCellsAndWraps) {
    struct slot_case {
        const char *name;
        std::vector<uint32_t> occupied;
        uint32_t slot_start;
        int n_tokens;
        bool found;
        uint32_t first_cell;
    };
    const slot_case cases[] = {
        {"gap after an occupied cell", {0, 1, 4}, 0, 2, true, 2},
        {"gap too small, next one fits", {0, 3}, 0, 3, true, 4},
        {"start near the end wraps to 0", {}, 7, 3, true, 0},
        {"full cache", {0, 1, 2, 3, 4, 5, 6, 7}, 0, 1, false, 0},
        {"no run long enough", {1, 3, 5, 7}, 0, 2, false, 0},
        {"whole cache in one batch", {}, 0, 8, true, 0},
    };
    for (const slot_case &c : cases) {
        SCOPED_TRACE(c.name);
        sorvan_kv_cache cache = cache_of(8);
        // Occupied cells get positions 50 and up and sequence 9, so they cannot be mistaken for
        // the batch's cells, which hold positions 20 and up.
        for (uint32_t cell : c.occupied) occupy(cache, cell, 50 + cell, {9});
        cache.slot_start = c.slot_start;
        ASSERT_EQ(sorvan_kv_cache_find_slot(cache, batch_of(c.n_tokens, 20)), c.found);
        if (!c.found) continue;
        EXPECT_EQ(cache.slot_start, c.first_cell);
        // The batch must land in consecutive cells starting at the returned slot, in token order.
        for (int i = 0; i < c.n_tokens; ++i) EXPECT_EQ(cache.cells[c.first_cell + i].position, 20 + i);
    }
}

TEST(KvCacheSlot, BatchLargerThanCacheFailsWithMessage) {
    log_capture log;
    sorvan_kv_cache cache = cache_of(512);
    // 513 tokens exceed the 512 cells, so the search fails outright and logs the error below.
    EXPECT_FALSE(sorvan_kv_cache_find_slot(cache, batch_of(513, 0)));
    EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_ERROR, "sorvan_kv_cache_find_slot: n_tokens=513 > n_ctx=512\n"));
}

// A negative seq removes every sequence. p0 = -1 and p1 = -1 leave that side of the position range
// open, and p1 is exclusive: in [1, 3), cells 1 and 2 are emptied but cell 3 is not. slot_start
// falls to the lowest emptied cell, or stays at 5 when nothing is emptied.
TEST(KvCacheSeqRm, RemovesOneSequenceOrAll) {
    struct rm_case {
        const char *name;
        int32_t seq, p0, p1;
        std::vector<int32_t> positions_after; // -1: empty
        uint32_t slot_start;
    };
    // Cells 0-2 shared by sequences 0 and 1, cell 3 of 0 and cell 4 of 1 (both at position 3).
    const rm_case cases[] = {
        {"sequence 1 from position 3", 1, 3, -1, {0, 1, 2, 3, -1}, 4},
        {"sequence 0 everywhere", 0, -1, -1, {0, 1, 2, -1, 3}, 3},
        {"all sequences in [1, 3)", -1, 1, 3, {0, -1, -1, 3, 3}, 1},
        {"unknown sequence", 7, -1, -1, {0, 1, 2, 3, 3}, 5},
    };
    for (const rm_case &c : cases) {
        SCOPED_TRACE(c.name);
        sorvan_kv_cache cache = cache_of(6);
        for (uint32_t i = 0; i < 3; ++i) occupy(cache, i, (int32_t)i, {0, 1});
        occupy(cache, 3, 3, {0});
        occupy(cache, 4, 3, {1});
        cache.slot_start = 5;
        sorvan_kv_cache_seq_rm(cache, c.seq, c.p0, c.p1);
        for (uint32_t i = 0; i < 5; ++i) {
            EXPECT_EQ(cache.cells[i].position, c.positions_after[i]) << "cell " << i;
            // A cell is empty exactly when its position is negative. Removing a sequence from a
            // shared cell keeps the cell's position; only removing its last sequence clears it.
            EXPECT_EQ(cache.cells[i].position < 0, cache.cells[i].sequences.empty()) << "cell " << i;
        }
        EXPECT_EQ(cache.slot_start, c.slot_start);
    }
}

// A prompt of 5 fills cells 0 to 4. Removing sequence 0 from position 2 empties cells 2 to 4 and
// moves slot_start back to 2, so the next batch at positions 2 and 3 overwrites those cells. The
// attended length then becomes 4.
TEST(KvCacheSeqRm, DecodeWithNPastEmptiesTheTailAndRefillsIt) {
    sorvan_kv_cache cache = cache_of(16);
    ASSERT_TRUE(sorvan_kv_cache_find_slot(cache, batch_of(5, 0)));
    sorvan_kv_cache_seq_rm(cache, 0, 2, -1);
    EXPECT_EQ(cache.slot_start, 2u);
    for (int i = 2; i < 5; ++i) EXPECT_EQ(cache.cells[i].position, -1);
    ASSERT_TRUE(sorvan_kv_cache_find_slot(cache, batch_of(2, 2)));
    EXPECT_EQ(cache.slot_start, 2u);
    EXPECT_EQ(cache.cells[2].position, 2);
    EXPECT_EQ(cache.cells[3].position, 3);
    EXPECT_EQ(sorvan_kv_cache_active_len(cache, 1), 4u);
}

// The attended length is the last occupied cell plus one, rounded up to the padding, never below 1
// and capped at the capacity. Cell 32 gives 33, and padding 32 gives 64, capped to 40.
TEST(KvCacheActiveLen, RoundsUpAndStaysWithinTheCache) {
    sorvan_kv_cache cache = cache_of(40);
    EXPECT_EQ(sorvan_kv_cache_active_len(cache, 1), 1u); // never below 1
    occupy(cache, 32, 0, {0});
    EXPECT_EQ(sorvan_kv_cache_active_len(cache, 1), 33u);
    EXPECT_EQ(sorvan_kv_cache_active_len(cache, 32), 40u); // 64, capped at the capacity
    cache.cells[32].sequences.clear();                     // a cell without sequences does not count
    EXPECT_EQ(sorvan_kv_cache_active_len(cache, 1), 1u);
}

// The mask has one row of n_kv values per batch token, and row i starts at i * n_kv. A cell is
// visible (0) when it holds the token's sequence at a position no later than the token's. All
// other cells, including empty ones, are -inf.
TEST(KvCacheMask, TokenSeesOnlyItsSequenceUpToItsPosition) {
    sorvan_kv_cache cache = cache_of(8);
    for (uint32_t i = 0; i < 3; ++i) occupy(cache, i, (int32_t)i, {0, 1});
    occupy(cache, 3, 3, {0});
    occupy(cache, 4, 3, {1});
    sorvan_batch batch    = batch_of(2, 4, {1});
    // Row 0 (position 4, sequence 0) sees cells 0 to 3 but not cell 4, which belongs to sequence
    // 1. Row 1 (position 5, sequence 1) sees cells 0 to 2 and 4 but not cell 3.
    batch.seq_lists[0][0] = 0; // row 0: sequence 0 at position 4; row 1: sequence 1 at position 5
    std::vector<float> mask;
    sorvan_kv_cache_fill_mask(cache, batch, 6, mask);
    ASSERT_EQ(mask.size(), 12u);
    const float inf               = INFINITY;
    const std::vector<float> row0 = {0, 0, 0, 0, -inf, -inf};
    const std::vector<float> row1 = {0, 0, 0, -inf, 0, -inf};
    EXPECT_EQ(std::vector<float>(mask.begin(), mask.begin() + 6), row0);
    EXPECT_EQ(std::vector<float>(mask.begin() + 6, mask.end()), row1);

    // A token does not see cells of its own sequence at later positions.
    sorvan_batch early = batch_of(1, 1, {0});
    // Sequence 0 at position 1 with n_kv 4 sees cells 0 and 1 only, since cells 2 and 3 hold
    // positions 2 and 3.
    sorvan_kv_cache_fill_mask(cache, early, 4, mask);
    EXPECT_EQ(mask, (std::vector<float>{0, 0, -inf, -inf}));
}

// ---- decoder graph ----

struct decoder_graph : ::testing::TestWithParam<bool> {
    model_dims d = small_dims();
    // The test parameter is passed to the model and read back as the flash-attention switch in the
    // tests.
    test_model model{d, TARN_TYPE_F16, false, GetParam()};
    sorvan_state state;
    // Both caches have 256 cells per layer and are attached to the state's own self and cross
    // caches.
    test_cache self{state.kv_self, d.n_text_state, d.n_text_layer, 256};
    test_cache cross{state.kv_cross, d.n_text_state, d.n_text_layer, 256};

    decoder_graph() {
        // The decoder build records its graph into this buffer, sized here for 4096 tensors and a
        // graph of 4096 nodes.
        state.decode_sched.record_memory.resize(tarn_tensor_overhead() * 4096 +
                                                tarn_graph_overhead_custom(4096, false));
    }

    // The copy node whose destination views the cache tensor, in graph order.
    static std::vector<tarn_tensor *> copies_into(tarn_cgraph *gf, const tarn_tensor *cache) {
        // Collects the CPY nodes whose destination, src[1], is a view of the given cache, in graph
        // order. The tests expect one per layer.
        std::vector<tarn_tensor *> found;
        for (int i = 0; i < tarn_graph_n_nodes(gf); ++i) {
            tarn_tensor *n = tarn_graph_node(gf, i);
            if (n->op == TARN_OP_CPY && n->src[1]->view_src == cache) found.push_back(n);
        }
        return found;
    }
};

TEST_P(decoder_graph, LogitsAreTheLastNodeAndKeysGoToTheFirstCell) {
    const bool flash         = GetParam();
    sorvan_batch batch       = batch_of(3, 5, {0}, d.n_text_ctx);
    state.kv_self.slot_start = 7;
    state.kv_self.active_len = 10;
    // slot_start 7 and active_len 10 fix where the three new keys and values go and how many cells
    // are attended, so the mask is 10 wide with 3 rows.
    tarn_cgraph *gf          = sorvan_build_graph_decoder(*model, state, batch, false, false);

    tarn_tensor *logits = tarn_graph_node(gf, tarn_graph_n_nodes(gf) - 1);
    EXPECT_EQ(logits->ne[0], d.n_vocab);
    EXPECT_EQ(logits->ne[1], 3);
    tarn_tensor *mask = tarn_graph_get_tensor(gf, "KQ_mask");
    ASSERT_NE(mask, nullptr);
    EXPECT_EQ(mask->ne[0], 10);
    EXPECT_EQ(mask->ne[1], 3);
    ASSERT_NE(tarn_graph_get_tensor(gf, "embd"), nullptr);
    ASSERT_NE(tarn_graph_get_tensor(gf, "position"), nullptr);

    const size_t es = sizeof(tarn_fp16_t);
    const int64_t s = d.n_text_state;
    auto k_copies   = copies_into(gf, state.kv_self.k);
    auto v_copies   = copies_into(gf, state.kv_self.v);
    ASSERT_EQ(k_copies.size(), (size_t)d.n_text_layer);
    ASSERT_EQ(v_copies.size(), (size_t)d.n_text_layer);
    for (int il = 0; il < d.n_text_layer; ++il) {
        // Layer il's keys occupy n_text_state × 256 half-precision values. The batch starts at
        // cell 7, that is 7 × n_text_state values into the layer.
        EXPECT_EQ(k_copies[il]->src[1]->view_offs, (il * s * 256 + 7 * s) * es);
        if (flash) {
            EXPECT_EQ(v_copies[il]->src[1]->view_offs, (il * s * 256 + 7 * s) * es);
        } else {
            // Values stored transposed: channel rows of 256 cells, the batch from cell 7.
            EXPECT_EQ(v_copies[il]->src[1]->view_offs, (il * s * 256 + 7) * es);
            // Each channel row spans all 256 cells, so consecutive channels of one token lie 256
            // elements apart, and the view is 3 tokens wide.
            EXPECT_EQ(v_copies[il]->src[1]->nb[1], 256 * es);
            EXPECT_EQ(v_copies[il]->src[1]->ne[0], 3);
        }
    }
}

TEST_P(decoder_graph, WorstCasePlacesTheBatchAtTheEndAndAttendsEveryCell) {
    sorvan_batch batch = batch_of(d.n_text_ctx, 0, {0}, d.n_text_ctx);
    // The last argument asks for the worst case: the mask spans all 256 cells, and a batch of
    // n_text_ctx tokens is placed in the last cells of the cache.
    tarn_cgraph *gf    = sorvan_build_graph_decoder(*model, state, batch, false, true);
    EXPECT_EQ(tarn_graph_get_tensor(gf, "KQ_mask")->ne[0], 256);
    auto k_copies = copies_into(gf, state.kv_self.k);
    ASSERT_FALSE(k_copies.empty());
    EXPECT_EQ(k_copies[0]->src[1]->view_offs, (256 - d.n_text_ctx) * d.n_text_state * sizeof(tarn_fp16_t));
}

TEST_P(decoder_graph, CrossAttentionReadsOnlyTheWindowsCells) {
    const bool flash         = GetParam();
    // A window of 30 audio positions: cross attention must view only 30 cells of each layer's
    // cross keys.
    state.audio_ctx_override = 30;
    sorvan_batch batch       = batch_of(2, 0, {0}, d.n_text_ctx);
    state.kv_self.active_len = 2;
    tarn_cgraph *gf          = sorvan_build_graph_decoder(*model, state, batch, false, false);
    int n_views              = 0;
    for (int i = 0; i < tarn_graph_n_nodes(gf); ++i) {
        tarn_tensor *n = tarn_graph_node(gf, i);
        for (tarn_tensor *src : n->src) {
            if (src == nullptr || src->view_src != state.kv_cross.k) continue;
            ++n_views;
            EXPECT_EQ(src->ne[1], 30); // cells attended: the window's 30, not the padded 256
            // Dividing the offset by the element size and the state width gives the offset in
            // cells. Layers are 256 cells apart under flash attention and 30 apart otherwise, so
            // the offset is a multiple of that stride.
            const int64_t layer = (int64_t)src->view_offs / (int64_t)sizeof(tarn_fp16_t) / d.n_text_state;
            EXPECT_EQ(layer % (flash ? 256 : 30), 0);
        }
    }
    // One view of the cross keys per layer.
    EXPECT_EQ(n_views, d.n_text_layer);
}

INSTANTIATE_TEST_SUITE_P(Attention, decoder_graph, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "flash" : "plain"; });

TEST(DecoderGraph, CapturesAlignmentHeadsWithoutFlashAttention) {
    model_dims d = small_dims();
    test_model model(d, TARN_TYPE_F16, false, false);
    model.ctx->params.dtw_token_timestamps = true;
    sorvan_state state;
    test_cache self(state.kv_self, d.n_text_state, d.n_text_layer, 256);
    test_cache cross(state.kv_cross, d.n_text_state, d.n_text_layer, 256);
    state.decode_sched.record_memory.resize(tarn_tensor_overhead() * 4096 + tarn_graph_overhead_custom(4096, false));
    // Layer 0 selects no head, layer 1 heads 1 and 3.
    tarn_context *mctx       = tarn_init({2 * tarn_tensor_overhead(), nullptr, true});
    state.aheads_masks.masks = {nullptr, tarn_new_tensor_2d(mctx, TARN_TYPE_F32, d.n_text_head, 2)};

    sorvan_batch batch       = batch_of(3, 0, {0}, d.n_text_ctx);
    state.kv_self.active_len = 3;
    // Passing true asks the build to capture the cross-attention weights of the selected heads,
    // shaped tokens × audio positions × selected heads.
    tarn_cgraph *gf          = sorvan_build_graph_decoder(*model, state, batch, true, false);
    ASSERT_NE(state.aheads_cross_QKs, nullptr);
    EXPECT_EQ(state.aheads_cross_QKs->ne[0], 3);
    EXPECT_EQ(state.aheads_cross_QKs->ne[1], d.n_audio_ctx);
    EXPECT_EQ(state.aheads_cross_QKs->ne[2], 2);
    EXPECT_EQ(tarn_graph_node(gf, tarn_graph_n_nodes(gf) - 1)->ne[0], d.n_vocab); // logits stay last

    // Building again without the capture clears the captured tensor, so a stale pointer cannot
    // survive into a plain decode.
    sorvan_build_graph_decoder(*model, state, batch, false, false);
    EXPECT_EQ(state.aheads_cross_QKs, nullptr);
    tarn_free(mctx);
}

} // namespace

// ---- against the reference model ----

namespace {

// One model shape, one weight type and its tolerance, paired with the flash switch in the test
// parameter.
struct decoder_case {
    const char *dims;
    const char *ftype;
    double tolerance; // largest logit error relative to the largest reference logit
};

// The reference runs with the engine's roundings; see encoder-test.cpp for what is left. Logits
// are compared row by row: relative error, the same arg-max and a small KL divergence.
class decoder_reference : public ::testing::TestWithParam<std::tuple<decoder_case, bool>> {
  protected:
    std::unique_ptr<reference::engine> eng;
    std::string path, mel_args;
    int n_vocab = 0;

    // Order matters: the spectrogram must exist before write_mel saves it for the reference, and
    // the encoder runs after that. The reference gets --audio-ctx 750 to match the override.
    void SetUp() override {
        if (!reference::engine_available()) GTEST_SKIP() << "no CPU backend, or no python";
        const auto [c, flash] = GetParam();
        path                  = reference::model(c.dims, c.ftype);
        ASSERT_FALSE(path.empty());
        eng = std::make_unique<reference::engine>(path, flash);
        ASSERT_NE(eng->ctx, nullptr);
        eng->state().audio_ctx_override = 750;
        const std::vector<float> pcm    = reference::test_signal(8 * SORVAN_SAMPLE_RATE);
        ASSERT_EQ(sorvan_pcm_to_mel_with_state(eng->ctx, &eng->state(), pcm.data(), (int)pcm.size(), 2), 0);
        const std::string mel = reference::temp_dir() + "/dec-mel.f32";
        const int n_frames    = eng->write_mel(mel);
        mel_args = "--mel " + mel + " --mel-frames " + std::to_string(n_frames) + " --audio-ctx 750 --engine-precision";
        ASSERT_EQ(sorvan_encode_with_state(eng->ctx, &eng->state(), 0, 2), 0);
        n_vocab = eng->ctx->model.hparams.n_vocab;
    }

    // Logits rows of the reference decoding the token groups.
    std::vector<float> reference_logits(const std::string &groups) {
        const std::string out = reference::temp_dir() + "/logits.f32";
        EXPECT_TRUE(
            reference::run("decode --model " + path + " " + mel_args + " --tokens \"" + groups + "\" --out " + out));
        return reference::read_floats(out);
    }

    // Roundings may swap near ties only: the engine's best token must be within the tolerance of
    // the reference's best.
    void expect_row_matches(const float *eng_row, const float *ref_row, const char *what) {
        SCOPED_TRACE(what);
        const decoder_case &c = std::get<0>(GetParam());
        const std::vector<float> a(eng_row, eng_row + n_vocab), b(ref_row, ref_row + n_vocab);
        // The scale is the largest absolute reference logit; it turns the relative tolerance into
        // a logit margin for the arg-max check.
        const double scale = std::fabs(
            *std::max_element(b.begin(), b.end(), [](float x, float y) { return std::fabs(x) < std::fabs(y); }));
        EXPECT_LT(reference::relative_max_error(a, b), c.tolerance);
        EXPECT_GE(ref_row[reference::argmax(eng_row, n_vocab)],
                  ref_row[reference::argmax(ref_row, n_vocab)] - c.tolerance * scale);
        // The KL bound is fixed at 1e-3 for every case.
        EXPECT_LT(reference::kl_divergence(ref_row, eng_row, n_vocab), 1e-3);
    }

    std::vector<float> decode(std::vector<sorvan_token> tokens, int n_past) {
        EXPECT_EQ(sorvan_decode_with_state(eng->ctx, &eng->state(), tokens.data(), (int)tokens.size(), n_past, 2), 0);
        // The logits buffer holds one row per token of the call, so the last token's row starts at
        // (n - 1) × n_vocab.
        const float *row = sorvan_get_logits_from_state(&eng->state()) + (tokens.size() - 1) * n_vocab;
        return std::vector<float>(row, row + n_vocab);
    }
};

const std::vector<sorvan_token> PROMPT = {50258, 50259, 50360, 50364, 440};

TEST_P(decoder_reference, PromptStepsAndRewindMatch) {
    // Reference rows: 5 for the prompt plus one for each of the three steps gives 8. The prompt's
    // last row is index 4, and the rewound step is row 7.
    const std::vector<float> ref = reference_logits("50258,50259,50360,50364,440;1000;2000;@3:3000");
    ASSERT_EQ(ref.size(), (size_t)8 * n_vocab);
    expect_row_matches(decode(PROMPT, 0).data(), &ref[4 * n_vocab], "prompt");
    expect_row_matches(decode({1000}, 5).data(), &ref[5 * n_vocab], "step 1");
    expect_row_matches(decode({2000}, 6).data(), &ref[6 * n_vocab], "step 2");
    // n_past 3 decodes token 3000 at position 3 over the first three prompt cells, overwriting
    // what followed them in sequence 0.
    expect_row_matches(decode({3000}, 3).data(), &ref[7 * n_vocab], "rewound to position 3");
    EXPECT_EQ(eng->state().n_decode, 3);
    EXPECT_EQ(eng->state().n_prompt, 0); // a prompt of 5 tokens is a batch run
    EXPECT_EQ(eng->state().n_batchd, 5);
}

TEST_P(decoder_reference, ThreeSequencesSharingThePromptMatchEachAlone) {
    decode(PROMPT, 0);
    sorvan_state &st = eng->state();
    for (sorvan_kv_cell &cell : st.kv_self.cells) {
        // Adding sequences 1 and 2 to every prompt cell lets three sequences share the prompt
        // without decoding it again.
        if (cell.position >= 0) cell.sequences.insert({1, 2});
    }
    // Two steps of one token per sequence, as the driver batches its decoders.
    const sorvan_token first[3] = {1000, 2000, 3000}, second[3] = {7, 8, 9};
    std::vector<float> rows;
    for (const sorvan_token *step : {first, second}) {
        sorvan_batch batch;
        sorvan_batch_init(batch, 3);
        batch.n_tokens = 3;
        for (int s = 0; s < 3; ++s) {
            batch.tokens[s]       = step[s];
            batch.positions[s]    = step == first ? 5 : 6;
            batch.seq_counts[s]   = 1;
            batch.seq_lists[s][0] = s;
            batch.want_logits[s]  = 1;
        }
        ASSERT_TRUE(sorvan_decode_internal(*eng->ctx, st, batch, 2, false, nullptr, nullptr));
        // st.logits is overwritten by each step, so after the loop row s holds sequence s's logits
        // from the second step.
        rows = st.logits;
    }
    // 5 prompt tokens and two batches of 3 tokens.
    EXPECT_EQ(st.n_batchd, 5 + 3 + 3);
    // Each sequence alone on a cleared cache: the same logits up to accumulation order. A lone row
    // and a batch take different paths (under fused attention the split-key and the per-row forms;
    // in the products of half-precision weights the row dot products and the blocked kernel), whose
    // summation orders differ; the difference can move binary16 cache and 8-bit activation
    // roundings by one step, so the runs are held to the reference tolerance.
    const double alone_tolerance = std::get<0>(GetParam()).tolerance;
    for (int s = 0; s < 3; ++s) {
        SCOPED_TRACE("sequence " + std::to_string(s));
        // Clearing the cache lets each sequence rerun alone from an empty cache at the same
        // positions 0 to 6.
        sorvan_kv_cache_clear(st.kv_self);
        decode(PROMPT, 0);
        decode({first[s]}, 5);
        const std::vector<float> alone = decode({second[s]}, 6);
        const std::vector<float> batched(rows.begin() + (size_t)s * n_vocab, rows.begin() + (size_t)(s + 1) * n_vocab);
        EXPECT_LT(reference::relative_max_error(batched, alone), alone_tolerance);
    }
    // And the reference agrees with sequence 1.
    const std::vector<float> ref = reference_logits("50258,50259,50360,50364,440;2000;8");
    ASSERT_EQ(ref.size(), (size_t)7 * n_vocab);
    expect_row_matches(&rows[(size_t)n_vocab], &ref[6 * n_vocab], "sequence 1");
}

// Tolerances grow with coarser weights: 1e-3 for f32, 5e-3 for f16, 3e-2 for the 8-bit and 4-bit
// types.
const std::tuple<decoder_case, bool> DECODER_CASES[] = {
    {{"tiny", "f32", 1e-3}, false},  {{"tiny", "f16", 5e-3}, false}, {{"tiny", "q8_0", 3e-2}, false},
    {{"tiny", "q4_0", 3e-2}, false}, {{"base", "f16", 5e-3}, false},
};

auto case_name = [](const auto &info) {
    const decoder_case &c = std::get<0>(info.param);
    // For example, tiny with f16 under flash attention is named tiny_f16_flash.
    return std::string(c.dims) + "_" + c.ftype + (std::get<1>(info.param) ? "_flash" : "");
};

INSTANTIATE_TEST_SUITE_P(Models, decoder_reference, ::testing::ValuesIn(DECODER_CASES), case_name);

// The flash cases cover the tiny model only, without q4_0 or base.
const std::tuple<decoder_case, bool> FLASH_DECODER_CASES[] = {
    {{"tiny", "f32", 1e-3}, true},
    {{"tiny", "f16", 5e-3}, true},
    {{"tiny", "q8_0", 3e-2}, true},
};

INSTANTIATE_TEST_SUITE_P(FlashModels, decoder_reference, ::testing::ValuesIn(FLASH_DECODER_CASES), case_name);

} // namespace
