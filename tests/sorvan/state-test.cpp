// state-test.cpp: run-state creation and release (backend order, cache capacities, batch, logits
// and generators), alignment-head masks, the spectrogram entry points and the timing report.
#include "model-fixture.h"

#include "log-capture.h"
#include "tarn-cpu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// True when the backend registry holds a CPU device; tests that build a run state skip without
// one, and the unload test checks it to confirm the CPU backend is removed and then restored.
bool have_cpu_backend() {
    return tarn_backend_dev_by_type(TARN_BACKEND_DEVICE_TYPE_CPU) != nullptr;
}

// ---- spectrogram entry points ----

TEST(StateMel, SilenceGivesTheFlooredValueEverywhere) {
    test_model model(small_dims(), TARN_TYPE_F16, false);
    // The test supplies its own empty state, so the spectrogram entry points are exercised apart
    // from sorvan_init_state.
    sorvan_state state;
    const std::vector<float> silence(16000, 0.0f);
    ASSERT_EQ(sorvan_pcm_to_mel_with_state(model.ctx.get(), &state, silence.data(), 16000, 2), 0);
    // One second of silence gives fixed lengths: the padded length of 3100 is far longer than the
    // 99 reported frames, and sorvan_n_len_from_state returns the reported count, not the padded
    // one.
    EXPECT_EQ(state.mel.n_len_padded, 3100);
    EXPECT_EQ(state.mel.n_len, 99);
    EXPECT_EQ(state.mel.n_bands, small_dims().n_mels);
    // Every value, padding included, must equal the floor of -1.5; ASSERT stops at the first
    // mismatch instead of logging thousands of failures.
    for (float v : state.mel.data) ASSERT_EQ(v, -1.5f);
    EXPECT_EQ(sorvan_n_len_from_state(&state), 99);
}

TEST(StateMel, SetMelChecksTheBandCount) {
    test_model model(small_dims(), TARN_TYPE_F16, false);
    const int n_mels = small_dims().n_mels;
    sorvan_state state;
    std::vector<float> data(5 * n_mels);
    // Distinct values make the comparison below catch any reordering or rescaling of the stored
    // frames.
    for (size_t i = 0; i < data.size(); ++i) data[i] = 0.25f * i;
    // A spectrogram set directly is stored as given, so its padded length equals its frame count
    // of 5.
    ASSERT_EQ(sorvan_set_mel_with_state(model.ctx.get(), &state, data.data(), 5, n_mels), 0);
    EXPECT_EQ(state.mel.n_len, 5);
    EXPECT_EQ(state.mel.n_len_padded, 5);
    EXPECT_EQ(state.mel.data, data);

    log_capture log;
    // A band count other than the model's (17 against 16) returns -1, logs both counts and leaves
    // the previously stored spectrogram as it was.
    EXPECT_EQ(sorvan_set_mel_with_state(model.ctx.get(), &state, data.data(), 4, n_mels + 1), -1);
    EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_ERROR,
                        "sorvan_set_mel_with_state: invalid number of mel bands: 17 "
                        "(expected 16)\n"));
    EXPECT_EQ(state.mel.n_len, 5); // unchanged
    EXPECT_EQ(state.mel.data, data);
    // A negative frame count is rejected with -1 as well.
    EXPECT_EQ(sorvan_set_mel_with_state(model.ctx.get(), &state, data.data(), -1, n_mels), -1);
}

// ---- timing report ----

TEST(StateTimings, ReportCountsAPhaseThatNeverRanAsOneRun) {
    test_model model(small_dims(), TARN_TYPE_F16, false);
    // The state is attached by hand with chosen counters, so the report's arithmetic can be
    // checked without running anything.
    auto *state        = new sorvan_state;
    model.ctx->state   = state;
    state->t_encode_us = 30000;
    state->n_encode    = 3;
    state->t_decode_us = 5000;
    state->n_decode    = 0;
    state->t_prompt_us = 8000;
    state->n_prompt    = 16;
    {
        log_capture log;
        // Each phase prints its total and its total divided by its run count: 30000 us over 3 runs
        // gives 10.00 ms per run, 8000 us over 16 gives 0.50, and decode's count of 0 is shown as
        // 1 run, so 5000 us gives 5.00 ms instead of a division by zero.
        sorvan_print_timings(model.ctx.get());
        EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_INFO,
                            "sorvan_print_timings:   encode time =    30.00 ms /     3 runs (    10.00 ms per run)\n"));
        EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_INFO,
                            "sorvan_print_timings:   decode time =     5.00 ms /     1 runs (     5.00 ms per run)\n"));
        EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_INFO,
                            "sorvan_print_timings:   prompt time =     8.00 ms /    16 runs (     0.50 ms per run)\n"));
        EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_INFO, "sorvan_print_timings:     fallbacks =   0 p /   0 h\n"));
        // The total depends on the real clock, so only the prefix is matched.
        EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_INFO, "sorvan_print_timings:    total time = "));
    }
    // The returned struct holds per-run milliseconds matching the report; sample time was never
    // set and stays 0. The caller releases it with free.
    sorvan_timings *t = sorvan_get_timings(model.ctx.get());
    ASSERT_NE(t, nullptr);
    EXPECT_FLOAT_EQ(t->encode_ms, 10.0f);
    EXPECT_FLOAT_EQ(t->decode_ms, 5.0f);
    EXPECT_FLOAT_EQ(t->prompt_ms, 0.5f);
    EXPECT_FLOAT_EQ(t->sample_ms, 0.0f);
    free(t);

    // Resetting clears times and counts, so the following read gives 0 and the prompt count drops
    // from 16 to 0.
    sorvan_reset_timings(model.ctx.get());
    t = sorvan_get_timings(model.ctx.get());
    EXPECT_FLOAT_EQ(t->encode_ms, 0.0f);
    EXPECT_EQ(state->n_prompt, 0);
    free(t);
    // The state is detached before it is deleted so the context keeps no pointer to freed memory;
    // with no state, sorvan_get_timings returns null.
    model.ctx->state = nullptr;
    delete state;
    EXPECT_EQ(sorvan_get_timings(model.ctx.get()), nullptr);
}

// ---- creation and release ----

TEST(StateInit, FreeAcceptsNull) {
    // Passing null must return without touching anything.
    sorvan_free_state(nullptr);
}

// The CPU backend registers at start-up; it is taken out of the registry for this test and put
// back after it.
TEST(StateInit, WithoutCpuBackendCreationThrows) {
    ASSERT_TRUE(have_cpu_backend());
    test_model model(small_dims(), TARN_TYPE_F16, true);
    // Unloading the CPU registration leaves no CPU device, so state creation must fail; the
    // backend is registered again at the end so later tests in the same process still find it.
    tarn_backend_unload(tarn_backend_cpu_reg());
    ASSERT_FALSE(have_cpu_backend());
    try {
        // Creation reports this failure by throwing std::runtime_error with a fixed message rather
        // than returning null.
        sorvan_init_state(model.ctx.get());
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "failed to initialize CPU backend");
    }
    tarn_backend_register(tarn_backend_cpu_reg());
    EXPECT_TRUE(have_cpu_backend());
}

// The parameter is passed to test_model as its fourth argument and selects flash or plain
// attention, as the instance names below show.
struct state_init : ::testing::TestWithParam<bool> {
    void SetUp() override {
        if (!have_cpu_backend()) GTEST_SKIP() << "no CPU backend registered";
    }
};

TEST_P(state_init, LogsCacheAndComputeSizesAndReleases) {
    test_model model(small_dims(), TARN_TYPE_F16, true, GetParam());
    log_capture log;
    sorvan_state *state = sorvan_init_state(model.ctx.get());
    ASSERT_NE(state, nullptr) << log.text(SORVAN_LOG_LEVEL_ERROR);
    // 24 text positions and 40 audio positions round up to 256 cells.
    EXPECT_EQ(state->kv_self.capacity, 256u);
    EXPECT_EQ(state->kv_cross.capacity, 256u);
    EXPECT_EQ(state->kv_pad.capacity, 256u);
    // kv_self holds 32 channels times 2 text layers times 256 cells; kv_pad has no layer factor,
    // so 32 times 1 times 256.
    EXPECT_EQ(tarn_nelements(state->kv_self.k), 32 * 2 * 256);
    EXPECT_EQ(tarn_nelements(state->kv_pad.v), 32 * 1 * 256);
    // Keys plus values of 32x2x256 half-precision elements make 65536 bytes, which the log prints
    // as 0.07 MB, counting a megabyte as a million bytes; kv_pad's 32768 bytes print as 0.03.
    EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_INFO, "sorvan_init_state: kv self size  =    0.07 MB\n"));
    EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_INFO, "sorvan_init_state: kv cross size =    0.07 MB\n"));
    EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_INFO, "sorvan_init_state: kv pad  size  =    0.03 MB\n"));
    // The four compute buffer sizes depend on the backend, so only each line's prefix is checked.
    for (const char *kind : {"(conv)   = ", "(encode) = ", "(cross)  = ", "(decode) = "}) {
        EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_INFO, std::string("sorvan_init_state: compute buffer ") + kind)) << kind;
    }
    EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_INFO, "sorvan_backend_init_gpu: no GPU found\n"));
    // The CPU backend is always last in the backend list.
    EXPECT_EQ(tarn_backend_dev_type(tarn_backend_get_device(state->backends.back())), TARN_BACKEND_DEVICE_TYPE_CPU);
    EXPECT_EQ(state->batch.n_tokens, 0);
    // The batch is sized to the 24 text positions, and logits are reserved for the 300 vocabulary
    // entries at each of them.
    EXPECT_EQ(state->batch.tokens.size(), 24u);
    EXPECT_GE(state->logits.capacity(), (size_t)300 * 24);
    EXPECT_EQ(log.count(SORVAN_LOG_LEVEL_ERROR), 0) << log.text(SORVAN_LOG_LEVEL_ERROR);
    sorvan_free_state(state);
}

// Instances are named after the attention kind so a failure shows which variant broke.
INSTANTIATE_TEST_SUITE_P(Attention, state_init, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "flash" : "plain"; });

TEST(StateInit, StandardDimensionsGetCachesOf512And1536Cells) {
    if (!have_cpu_backend()) GTEST_SKIP() << "no CPU backend registered";
    // The standard positions (1500 audio, 448 text) with narrow layers, so the state stays small.
    const model_dims d = {300, 1500, 32, 4, 1, 448, 32, 4, 1, 16};
    test_model model(d, TARN_TYPE_F16, true, true);
    log_capture log;
    sorvan_state *state = sorvan_init_state(model.ctx.get());
    ASSERT_NE(state, nullptr) << log.text(SORVAN_LOG_LEVEL_ERROR);
    // Capacities round up to multiples of 256: 448 text positions become 512 cells and 1500 audio
    // positions become 1536.
    EXPECT_EQ(state->kv_self.capacity, 512u);
    EXPECT_EQ(state->kv_cross.capacity, 1536u);
    EXPECT_EQ(state->kv_pad.capacity, 1536u);
    EXPECT_EQ(state->kv_self.cells.size(), 512u);
    EXPECT_EQ(state->kv_cross.cells.size(), 1536u);
    EXPECT_EQ(tarn_nelements(state->kv_cross.k), 32 * 1 * 1536);
    // 32 channels x 1536 cells x 2 bytes, keys and values.
    EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_INFO, "sorvan_init_state: kv cross size =    0.20 MB\n"));

    // A batch of 513 tokens cannot be placed in 512 cells.
    sorvan_batch batch;
    // 513 tokens of sequence 0 at positions 0 to 512, with logits wanted only for the last, are
    // one more than the 512 self-attention cells can hold.
    sorvan_batch_init(batch, 513);
    batch.n_tokens = 513;
    for (int i = 0; i < 513; ++i) {
        batch.positions[i]    = i;
        batch.seq_counts[i]   = 1;
        batch.seq_lists[i][0] = 0;
    }
    batch.want_logits[512] = 1;
    EXPECT_FALSE(sorvan_decode_internal(*model, *state, batch, 1, false, nullptr, nullptr));
    EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_ERROR, "sorvan_kv_cache_find_slot: n_tokens=513 > n_ctx=512\n"));
    // A failed placement must leave the cache untouched, with every cell still free at position
    // -1.
    for (const sorvan_kv_cell &cell : state->kv_self.cells) ASSERT_EQ(cell.position, -1);
    sorvan_free_state(state);
}

TEST(StateInit, BackendsAreAcceleratorsThenTheCpuAndTheFirstHoldsTheCaches) {
    if (!have_cpu_backend()) GTEST_SKIP() << "no CPU backend registered";
    // Accelerator device names are collected in registry order, the order the state is expected to
    // create backends in.
    std::vector<std::string> accelerators;
    for (size_t i = 0; i < tarn_backend_dev_count(); ++i) {
        tarn_backend_dev_t dev = tarn_backend_dev_get(i);
        if (tarn_backend_dev_type(dev) == TARN_BACKEND_DEVICE_TYPE_ACCELERATOR) {
            accelerators.push_back(tarn_backend_dev_name(dev));
        }
    }
    struct gpu_case {
        bool use_gpu;
        int gpu_device;
    };
    // Without a GPU device, asking for one (also for a second one) changes nothing.
    for (const gpu_case c : {gpu_case{false, 0}, gpu_case{true, 0}, gpu_case{true, 1}}) {
        SCOPED_TRACE(std::to_string(c.use_gpu) + " " + std::to_string(c.gpu_device));
        test_model model(small_dims(), TARN_TYPE_F16, true);
        model.ctx->params.use_gpu    = c.use_gpu;
        model.ctx->params.gpu_device = c.gpu_device;
        log_capture log;
        sorvan_state *state = sorvan_init_state(model.ctx.get());
        ASSERT_NE(state, nullptr) << log.text(SORVAN_LOG_LEVEL_ERROR);
        EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_INFO, "sorvan_backend_init_gpu: no GPU found\n"));
        // The state holds one backend for each accelerator, in registry order, followed by the CPU
        // backend.
        ASSERT_EQ(state->backends.size(), accelerators.size() + 1);
        for (size_t i = 0; i < accelerators.size(); ++i) {
            EXPECT_EQ(tarn_backend_dev_name(tarn_backend_get_device(state->backends[i])), accelerators[i]);
            EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_INFO, "sorvan_backend_init: using " + accelerators[i] + " backend\n"));
        }
        EXPECT_EQ(tarn_backend_dev_type(tarn_backend_get_device(state->backends.back())), TARN_BACKEND_DEVICE_TYPE_CPU);
        // All three caches live in the default buffer type of the first backend, which is the CPU
        // when no accelerator is registered.
        const tarn_backend_buffer_type_t first = tarn_backend_get_default_buffer_type(state->backends[0]);
        for (const sorvan_kv_cache *kv : {&state->kv_self, &state->kv_cross, &state->kv_pad}) {
            EXPECT_EQ(tarn_backend_buffer_get_type(kv->buffer), first);
        }
        sorvan_free_state(state);
    }
}

TEST(StateInit, BatchLogitsAndDecoderGeneratorsStartAsRunsExpect) {
    if (!have_cpu_backend()) GTEST_SKIP() << "no CPU backend registered";
    const model_dims d = small_dims();
    test_model model(d, TARN_TYPE_F16, true);
    log_capture quiet;
    sorvan_state *state = sorvan_init_state(model.ctx.get());
    ASSERT_NE(state, nullptr);

    // The worst-case decoder graph used the batch; the state hands it over empty.
    const sorvan_batch &b = state->batch;
    EXPECT_EQ(b.n_tokens, 0);
    for (size_t n :
         {b.tokens.size(), b.positions.size(), b.seq_counts.size(), b.seq_lists.size(), b.want_logits.size()}) {
        EXPECT_EQ(n, (size_t)d.n_text_ctx);
    }
    // Each token's sequence list has room for 8 sequence ids.
    EXPECT_EQ(b.seq_lists[0].size(), 8u);
    EXPECT_GE(state->logits.capacity(), (size_t)d.n_vocab * d.n_text_ctx);
    EXPECT_TRUE(state->logits.empty());
    // Cache bookkeeping starts with a single decoder until a run asks for more.
    EXPECT_EQ(state->kv_self_n_decoders, 1);

    // Slot 0 draws from a generator seeded with 0; the others keep the standard seed until a run
    // seeds them.
    std::mt19937 seeded(0), standard;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(state->decoders[0].rng(), seeded());
    for (int slot = 1; slot < SORVAN_MAX_DECODERS; ++slot) {
        // A default-constructed generator uses the standard seed.
        std::mt19937 expected;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(state->decoders[slot].rng(), expected()) << "slot " << slot;
    }
    // The two seeds must yield different draws; otherwise the per-slot checks above could not tell
    // a seeded slot from an unseeded one.
    EXPECT_NE(std::mt19937(0)(), standard());
    sorvan_free_state(state);
}

// n_top applies only to the top-most preset and heads only to the custom one; each error string is
// matched as a substring of the logged errors.
struct aheads_case {
    const char *name;
    sorvan_alignment_heads_preset preset;
    int n_top;
    std::vector<sorvan_ahead> heads;
    const char *error; // null: creation succeeds
};

TEST(StateInit, AlignmentHeadMasks) {
    if (!have_cpu_backend()) GTEST_SKIP() << "no CPU backend registered";
    // Layers and heads in error messages are printed one-based: layer 2 appears as layer 3 and
    // head 4 as head 5. A top count of 0 lies outside 1 to 2 because the model has 2 text layers.
    const aheads_case cases[] = {
        {"top-most 0",
         SORVAN_AHEADS_N_TOP_MOST,
         0,
         {},
         "aheads_masks_init: dtw_n_top must be between 1 and 2 for this model."},
        {"none", SORVAN_AHEADS_NONE, 0, {}, "aheads_masks_init: dtw_aheads_preset should be != DTW_AHEADS_NONE\n"},
        {"custom empty", SORVAN_AHEADS_CUSTOM, 0, {}, "aheads_masks_init: dtw_aheads.n_heads should be > 0"},
        {"layer past the end",
         SORVAN_AHEADS_CUSTOM,
         0,
         {{2, 0}},
         "aheads_masks_init: tried to set alignment head on text layer 3, but model only has 2 text layers"},
        {"head past the end",
         SORVAN_AHEADS_CUSTOM,
         0,
         {{1, 4}},
         "aheads_masks_init: tried to set alignment head on head 5, but model only has 4 heads"},
        {"negative head",
         SORVAN_AHEADS_CUSTOM,
         0,
         {{1, -1}},
         "aheads_masks_init: tried to set alignment head on head < 0"},
        {"preset of a bigger model",
         SORVAN_AHEADS_TINY,
         0,
         {},
         "aheads_masks_init: tried to set alignment head on text layer 3, but model only has 2 text layers"},
        {"custom", SORVAN_AHEADS_CUSTOM, 0, {{1, 3}, {1, 1}, {0, 2}}, nullptr},
        {"top-most 1", SORVAN_AHEADS_N_TOP_MOST, 1, {}, nullptr},
    };
    for (const aheads_case &c : cases) {
        SCOPED_TRACE(c.name);
        test_model model(small_dims(), TARN_TYPE_F16, true, false);
        sorvan_context_params &p = model.ctx->params;
        p.dtw_token_timestamps   = true;
        p.dtw_aheads_preset      = c.preset;
        p.dtw_n_top              = c.n_top;
        // An empty head list is passed as a null pointer with a count of 0.
        p.dtw_aheads             = {c.heads.size(), c.heads.empty() ? nullptr : c.heads.data()};
        log_capture log;
        sorvan_state *state = sorvan_init_state(model.ctx.get());
        // A failed mask setup returns a null state and logs two errors: the specific cause and the
        // sorvan_init_state line reporting it.
        if (c.error) {
            EXPECT_EQ(state, nullptr);
            EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_ERROR, c.error)) << log.text(SORVAN_LOG_LEVEL_ERROR);
            EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_ERROR,
                                "sorvan_init_state: aheads_masks_init() failed for alignment heads masks\n"));
            continue;
        }
        ASSERT_NE(state, nullptr) << log.text(SORVAN_LOG_LEVEL_ERROR);
        const auto &masks = state->aheads_masks.masks;
        // There is one mask slot per text layer, and a layer without any selected head gets a null
        // mask.
        ASSERT_EQ(masks.size(), 2u);
        // Layer 1's mask has 4 rows, one per head, and 2 columns; 1 at row 3 of column 0 and row 1
        // of column 1 gives the vector below. With layer 0's 4x1 mask, 12 floats make the logged
        // 48 bytes.
        if (c.preset == SORVAN_AHEADS_CUSTOM) {
            // Layer 1: heads 3 then 1; layer 0: head 2. Column j selects the j-th head.
            ASSERT_NE(masks[1], nullptr);
            std::vector<float> m(4 * 2);
            tarn_backend_tensor_get(masks[1], m.data(), 0, m.size() * sizeof(float));
            EXPECT_EQ(m, (std::vector<float>{0, 0, 0, 1, 0, 1, 0, 0}));
            EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_INFO, "sorvan_init_state: alignment heads masks size = 48 B\n"));
        } else {
            // Top-most 1 selects every one of the 4 heads of the last layer only, so layer 0 has
            // no mask and layer 1's mask has 4 columns.
            EXPECT_EQ(masks[0], nullptr);
            ASSERT_NE(masks[1], nullptr);
            EXPECT_EQ(masks[1]->ne[1], 4);
        }
        sorvan_free_state(state);
    }
}

} // namespace
