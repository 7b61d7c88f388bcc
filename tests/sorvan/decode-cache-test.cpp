// decode-cache-test.cpp: decodings on a whole run state of a small model: which logits rows are
// written, how batches are counted in the timing report, rewinding with n_past, batches larger
// than the cache and calls without tokens.
#include "model-fixture.h"
#include "reference-runner.h"

#include "log-capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A run state of the small model (24 text positions in a 256-cell cache, 300 tokens) after one
// encoding of a fixed spectrogram.
class decode_state : public ::testing::Test {
  protected:
    model_dims d = small_dims();
    test_model model{d, TARN_TYPE_F16, true, false};
    sorvan_state *state = nullptr;

    void SetUp() override {
        if (!reference::engine_available()) GTEST_SKIP() << "no CPU backend with every operation";
        log_capture quiet;
        state = sorvan_init_state(model.ctx.get());
        ASSERT_NE(state, nullptr);
        std::vector<float> mel((size_t)d.n_mels * 2 * d.n_audio_ctx);
        for (size_t i = 0; i < mel.size(); ++i) mel[i] = 0.01f * (float)(i % 97) - 0.4f;
        ASSERT_EQ(sorvan_set_mel_with_state(model.ctx.get(), state, mel.data(), 2 * d.n_audio_ctx, d.n_mels), 0);
        ASSERT_EQ(sorvan_encode_with_state(model.ctx.get(), state, 0, 2), 0);
    }
    void TearDown() override { sorvan_free_state(state); }

    // n tokens of sequence 0 from position p0; logits wanted for the rows listed.
    static sorvan_batch batch_of(int n, int p0, const std::vector<int> &want) {
        sorvan_batch batch;
        sorvan_batch_init(batch, std::max(n, 1));
        batch.n_tokens = n;
        for (int i = 0; i < n; ++i) {
            batch.tokens[i]       = (7 + 31 * i) % 300;
            batch.positions[i]    = p0 + i;
            batch.seq_counts[i]   = 1;
            batch.seq_lists[i][0] = 0;
        }
        for (int r : want) batch.want_logits[r] = 1;
        return batch;
    }

    bool decode(const sorvan_batch &batch) {
        return sorvan_decode_internal(*model, *state, batch, 2, false, nullptr, nullptr);
    }

    std::vector<float> row(int r) const {
        const size_t n = d.n_vocab;
        return {state->logits.begin() + r * n, state->logits.begin() + (r + 1) * n};
    }
};

TEST_F(decode_state, OnlyRowsThatWantLogitsAreWritten) {
    ASSERT_TRUE(decode(batch_of(3, 0, {0, 1, 2})));
    const std::vector<float> all = state->logits;
    ASSERT_EQ(all.size(), (size_t)3 * d.n_vocab);

    // Rows the array already had keep what they held; the wanted row is the same as before.
    sorvan_kv_cache_clear(state->kv_self);
    state->logits.assign(all.size(), 123.0f);
    ASSERT_TRUE(decode(batch_of(3, 0, {2})));
    EXPECT_EQ(row(0), std::vector<float>(d.n_vocab, 123.0f));
    EXPECT_EQ(row(1), std::vector<float>(d.n_vocab, 123.0f));
    EXPECT_EQ(row(2), std::vector<float>(all.begin() + 2 * d.n_vocab, all.end()));

    // Rows the array grows by hold zeros.
    sorvan_kv_cache_clear(state->kv_self);
    state->logits.clear();
    ASSERT_TRUE(decode(batch_of(3, 0, {2})));
    ASSERT_EQ(state->logits.size(), all.size());
    EXPECT_EQ(row(0), std::vector<float>(d.n_vocab, 0.0f));
    EXPECT_EQ(row(1), std::vector<float>(d.n_vocab, 0.0f));
    EXPECT_EQ(row(2), std::vector<float>(all.begin() + 2 * d.n_vocab, all.end()));
}

TEST_F(decode_state, BatchSizesCountAsDecodeBatchOrPrompt) {
    struct count_case {
        int n_tokens;
        int decode, batchd, prompt; // counts the batch adds
    };
    const count_case cases[] = {{1, 1, 0, 0}, {2, 0, 2, 0}, {15, 0, 15, 0}, {16, 0, 0, 16}};
    for (const count_case &c : cases) {
        SCOPED_TRACE(c.n_tokens);
        sorvan_kv_cache_clear(state->kv_self);
        state->n_decode = state->n_batchd = state->n_prompt = 0;
        state->t_decode_us = state->t_batchd_us = state->t_prompt_us = 0;
        ASSERT_TRUE(decode(batch_of(c.n_tokens, 0, {c.n_tokens - 1})));
        EXPECT_EQ(state->n_decode, c.decode);
        EXPECT_EQ(state->n_batchd, c.batchd);
        EXPECT_EQ(state->n_prompt, c.prompt);
        // The time goes to the same phase and to no other.
        EXPECT_EQ(state->t_decode_us > 0, c.decode > 0);
        EXPECT_EQ(state->t_batchd_us > 0, c.batchd > 0);
        EXPECT_EQ(state->t_prompt_us > 0, c.prompt > 0);
    }
}

TEST_F(decode_state, RewindWithNPastReplacesTheTail) {
    const sorvan_token first[5] = {11, 12, 13, 14, 15}, second[2] = {21, 22};
    ASSERT_EQ(sorvan_decode_with_state(model.ctx.get(), state, first, 5, 0, 2), 0);
    ASSERT_EQ(sorvan_decode_with_state(model.ctx.get(), state, second, 2, 2, 2), 0);
    const std::vector<int32_t> positions = {0, 1, 2, 3, -1};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(state->kv_self.cells[i].position, positions[i]) << "cell " << i;
    EXPECT_EQ(state->kv_self.slot_start, 2u);
    const std::vector<float> rewound = row(1);

    // The same four tokens decoded at once on an empty cache.
    sorvan_kv_cache_clear(state->kv_self);
    const sorvan_token whole[4] = {11, 12, 21, 22};
    ASSERT_EQ(sorvan_decode_with_state(model.ctx.get(), state, whole, 4, 0, 2), 0);
    EXPECT_LT(reference::relative_max_error(rewound, row(3)), 1e-4);
}

TEST_F(decode_state, BatchLargerThanTheCacheFailsAndLeavesItEmpty) {
    log_capture log;
    EXPECT_FALSE(decode(batch_of(257, 0, {256})));
    EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_ERROR, "sorvan_kv_cache_find_slot: n_tokens=257 > n_ctx=256\n"));
    for (const sorvan_kv_cell &cell : state->kv_self.cells) ASSERT_EQ(cell.position, -1);
    EXPECT_EQ(state->n_prompt, 0);

    // Through the public entry point the count is checked against the batch first.
    std::vector<sorvan_token> tokens(25, 1);
    EXPECT_EQ(sorvan_decode_with_state(model.ctx.get(), state, tokens.data(), 25, 0, 2), 1);
    EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_ERROR, "sorvan_decode_with_state: invalid number of tokens: 25\n"));
}

TEST_F(decode_state, CallsWithoutTokensAreRejectedWithoutTouchingTheBatch) {
    const sorvan_token tokens[3] = {5, 6, 7};
    ASSERT_EQ(sorvan_decode_with_state(model.ctx.get(), state, tokens, 3, 0, 2), 0);
    const sorvan_batch before               = state->batch;
    const std::vector<sorvan_kv_cell> cells = state->kv_self.cells;
    const std::vector<float> logits         = state->logits;

    log_capture log;
    for (int n : {0, -1}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(sorvan_decode_with_state(model.ctx.get(), state, tokens, n, 3, 2), 1);
        EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_ERROR,
                            "sorvan_decode_with_state: invalid number of tokens: " + std::to_string(n) + "\n"));
    }
    sorvan_batch empty = batch_of(0, 3, {});
    EXPECT_FALSE(decode(empty));

    EXPECT_EQ(state->batch.n_tokens, before.n_tokens);
    EXPECT_EQ(state->batch.tokens, before.tokens);
    EXPECT_EQ(state->batch.positions, before.positions);
    EXPECT_EQ(state->batch.seq_counts, before.seq_counts);
    EXPECT_EQ(state->batch.seq_lists, before.seq_lists);
    EXPECT_EQ(state->batch.want_logits, before.want_logits);
    ASSERT_EQ(state->kv_self.cells.size(), cells.size());
    for (size_t i = 0; i < cells.size(); ++i) {
        EXPECT_EQ(state->kv_self.cells[i].position, cells[i].position) << "cell " << i;
        EXPECT_EQ(state->kv_self.cells[i].sequences, cells[i].sequences) << "cell " << i;
    }
    EXPECT_EQ(state->logits, logits);
    EXPECT_EQ(state->n_batchd, 3);
}

} // namespace
