// decoder-test.cpp: cache cell bookkeeping (slot search, removal, attended length, mask) and the
// decoder graph's shapes and cache addressing.
#include "model-fixture.h"

#include "log-capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

sorvan_kv_cache cache_of(uint32_t capacity) {
    sorvan_kv_cache cache;
    cache.capacity = capacity;
    cache.cells.assign(capacity, sorvan_kv_cell{});
    return cache;
}

// A batch of consecutive positions from p0, every token in the listed sequences.
sorvan_batch batch_of(int n_tokens, int p0, std::vector<int32_t> seqs = {0}, int capacity = 600) {
    sorvan_batch batch;
    sorvan_batch_init(batch, capacity);
    batch.n_tokens = n_tokens;
    for (int i = 0; i < n_tokens; ++i) {
        batch.tokens[i]     = 100 + i;
        batch.positions[i]  = p0 + i;
        batch.seq_counts[i] = (int32_t)seqs.size();
        for (size_t j = 0; j < seqs.size(); ++j) batch.seq_lists[i][j] = seqs[j];
    }
    batch.want_logits[n_tokens - 1] = 1;
    return batch;
}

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
    EXPECT_EQ(sorvan_kv_cache_active_len(cache, 1), 3u);
    EXPECT_EQ(sorvan_kv_cache_active_len(cache, 32), 32u);
}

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
        for (uint32_t cell : c.occupied) occupy(cache, cell, 50 + cell, {9});
        cache.slot_start = c.slot_start;
        ASSERT_EQ(sorvan_kv_cache_find_slot(cache, batch_of(c.n_tokens, 20)), c.found);
        if (!c.found) continue;
        EXPECT_EQ(cache.slot_start, c.first_cell);
        for (int i = 0; i < c.n_tokens; ++i) EXPECT_EQ(cache.cells[c.first_cell + i].position, 20 + i);
    }
}

TEST(KvCacheSlot, BatchLargerThanCacheFailsWithMessage) {
    log_capture log;
    sorvan_kv_cache cache = cache_of(512);
    EXPECT_FALSE(sorvan_kv_cache_find_slot(cache, batch_of(513, 0)));
    EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_ERROR, "sorvan_kv_cache_find_slot: n_tokens=513 > n_ctx=512\n"));
}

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
            EXPECT_EQ(cache.cells[i].position < 0, cache.cells[i].sequences.empty()) << "cell " << i;
        }
        EXPECT_EQ(cache.slot_start, c.slot_start);
    }
}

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

TEST(KvCacheActiveLen, RoundsUpAndStaysWithinTheCache) {
    sorvan_kv_cache cache = cache_of(40);
    EXPECT_EQ(sorvan_kv_cache_active_len(cache, 1), 1u); // never below 1
    occupy(cache, 32, 0, {0});
    EXPECT_EQ(sorvan_kv_cache_active_len(cache, 1), 33u);
    EXPECT_EQ(sorvan_kv_cache_active_len(cache, 32), 40u); // 64, capped at the capacity
    cache.cells[32].sequences.clear();                     // a cell without sequences does not count
    EXPECT_EQ(sorvan_kv_cache_active_len(cache, 1), 1u);
}

TEST(KvCacheMask, TokenSeesOnlyItsSequenceUpToItsPosition) {
    sorvan_kv_cache cache = cache_of(8);
    for (uint32_t i = 0; i < 3; ++i) occupy(cache, i, (int32_t)i, {0, 1});
    occupy(cache, 3, 3, {0});
    occupy(cache, 4, 3, {1});
    sorvan_batch batch    = batch_of(2, 4, {1});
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
    sorvan_kv_cache_fill_mask(cache, early, 4, mask);
    EXPECT_EQ(mask, (std::vector<float>{0, 0, -inf, -inf}));
}

// ---- decoder graph ----

struct decoder_graph : ::testing::TestWithParam<bool> {
    model_dims d = small_dims();
    test_model model{d, TARN_TYPE_F16, false, GetParam()};
    sorvan_state state;
    test_cache self{state.kv_self, d.n_text_state, d.n_text_layer, 256};
    test_cache cross{state.kv_cross, d.n_text_state, d.n_text_layer, 256};

    decoder_graph() {
        state.decode_sched.record_memory.resize(tarn_tensor_overhead() * 4096 +
                                                tarn_graph_overhead_custom(4096, false));
    }

    // The copy node whose destination views the cache tensor, in graph order.
    static std::vector<tarn_tensor *> copies_into(tarn_cgraph *gf, const tarn_tensor *cache) {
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
        EXPECT_EQ(k_copies[il]->src[1]->view_offs, (il * s * 256 + 7 * s) * es);
        if (flash) {
            EXPECT_EQ(v_copies[il]->src[1]->view_offs, (il * s * 256 + 7 * s) * es);
        } else {
            // Values stored transposed: channel rows of 256 cells, the batch from cell 7.
            EXPECT_EQ(v_copies[il]->src[1]->view_offs, (il * s * 256 + 7) * es);
            EXPECT_EQ(v_copies[il]->src[1]->nb[1], 256 * es);
            EXPECT_EQ(v_copies[il]->src[1]->ne[0], 3);
        }
    }
}

TEST_P(decoder_graph, WorstCasePlacesTheBatchAtTheEndAndAttendsEveryCell) {
    sorvan_batch batch = batch_of(d.n_text_ctx, 0, {0}, d.n_text_ctx);
    tarn_cgraph *gf    = sorvan_build_graph_decoder(*model, state, batch, false, true);
    EXPECT_EQ(tarn_graph_get_tensor(gf, "KQ_mask")->ne[0], 256);
    auto k_copies = copies_into(gf, state.kv_self.k);
    ASSERT_FALSE(k_copies.empty());
    EXPECT_EQ(k_copies[0]->src[1]->view_offs, (256 - d.n_text_ctx) * d.n_text_state * sizeof(tarn_fp16_t));
}

TEST_P(decoder_graph, CrossAttentionReadsOnlyTheWindowsCells) {
    const bool flash         = GetParam();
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
            const int64_t layer = (int64_t)src->view_offs / (int64_t)sizeof(tarn_fp16_t) / d.n_text_state;
            EXPECT_EQ(layer % (flash ? 256 : 30), 0);
        }
    }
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
    tarn_cgraph *gf          = sorvan_build_graph_decoder(*model, state, batch, true, false);
    ASSERT_NE(state.aheads_cross_QKs, nullptr);
    EXPECT_EQ(state.aheads_cross_QKs->ne[0], 3);
    EXPECT_EQ(state.aheads_cross_QKs->ne[1], d.n_audio_ctx);
    EXPECT_EQ(state.aheads_cross_QKs->ne[2], 2);
    EXPECT_EQ(tarn_graph_node(gf, tarn_graph_n_nodes(gf) - 1)->ne[0], d.n_vocab); // logits stay last

    sorvan_build_graph_decoder(*model, state, batch, false, false);
    EXPECT_EQ(state.aheads_cross_QKs, nullptr);
    tarn_free(mctx);
}

} // namespace
