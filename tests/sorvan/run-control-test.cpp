// run-control-test.cpp: where an encoding window may start (offsets near and past the end of the
// spectrogram, against the reference model) and stopping encodings and decodings through the
// abort callback, after which the state must compute as a fresh one.
#include "model-fixture.h"
#include "reference-runner.h"

#include "log-capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ---- mel offsets at the end of the spectrogram ----

struct offset_case {
    const char *name;
    int offset; // first frame of the window
    int n_real; // frames of the window that come from the spectrogram
};

// The window of a 750-position encoder is 1500 frames; the installed spectrogram has 1000.
const offset_case OFFSET_CASES[] = {
    {"window runs 900 frames past the end", 400, 600},
    {"window starts at the last frame", 999, 1},
    {"window starts at the end", 1000, 0},
    {"window starts past the end", 1300, 0},
};

TEST(EncoderOffset, WindowsReachingPastTheSpectrogramMatchTheReference) {
    if (!reference::engine_available()) GTEST_SKIP() << "no CPU backend with every operation, or no python";
    const std::string path = reference::model("tiny", "f16");
    ASSERT_FALSE(path.empty());
    reference::engine eng(path, false);
    ASSERT_NE(eng.ctx, nullptr);
    sorvan_state &st      = eng.state();
    const int audio_ctx   = 750;
    st.audio_ctx_override = audio_ctx;

    // The first 1000 frames of the spectrogram of 12 s of signal: real audio up to the last frame,
    // so every frame of a window before the end carries signal and every frame after it is 0.
    const std::vector<float> pcm = reference::test_signal(12 * SORVAN_SAMPLE_RATE);
    ASSERT_EQ(sorvan_pcm_to_mel_with_state(eng.ctx, &st, pcm.data(), (int)pcm.size(), 2), 0);
    const int n_bands = st.mel.n_bands, n_full = st.mel.n_len_padded, n_frames = 1000;
    std::vector<float> head((size_t)n_bands * n_frames);
    for (int b = 0; b < n_bands; ++b) {
        memcpy(&head[(size_t)b * n_frames], &st.mel.data[(size_t)b * n_full], n_frames * sizeof(float));
    }
    ASSERT_EQ(sorvan_set_mel_with_state(eng.ctx, &st, head.data(), n_frames, n_bands), 0);
    const std::string dir = reference::temp_dir();
    const std::string mel = dir + "/offset-mel.f32";
    ASSERT_EQ(eng.write_mel(mel), n_frames);

    const int n_state = eng.ctx->model.hparams.n_audio_state;
    for (const offset_case &c : OFFSET_CASES) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(sorvan_encode_with_state(eng.ctx, &st, c.offset, 2), 0);

        // The "mel" input: the spectrogram's frames first, then zeros, band by band.
        ASSERT_EQ(st.inp_mel.size(), (size_t)n_bands * 2 * audio_ctx);
        for (int b = 0; b < n_bands; ++b) {
            const float *row = &st.inp_mel[(size_t)b * 2 * audio_ctx];
            for (int i = 0; i < 2 * audio_ctx; ++i) {
                const float want = i < c.n_real ? head[(size_t)b * n_frames + c.offset + i] : 0.0f;
                ASSERT_EQ(row[i], want) << "band " << b << " frame " << i;
            }
        }

        std::vector<float> enc((size_t)n_state * audio_ctx);
        tarn_backend_tensor_get(st.enc_output, enc.data(), 0, enc.size() * sizeof(float));
        const std::string out = dir + "/offset-enc.f32";
        ASSERT_TRUE(reference::run("encode --model " + path + " --mel " + mel + " --mel-frames " +
                                   std::to_string(n_frames) + " --offset " + std::to_string(c.offset) +
                                   " --audio-ctx " + std::to_string(audio_ctx) + " --engine-precision --out " + out));
        const std::vector<float> ref = reference::read_floats(out);
        ASSERT_EQ(ref.size(), enc.size());
        EXPECT_LT(reference::relative_max_error(enc, ref), 2e-3);
    }
}

// ---- abort callback ----

// Answers "stop" from its stop_at-th poll on (never when stop_at is 0) and counts the polls.
struct abort_probe {
    int stop_at = 0;
    int polls   = 0;

    static bool poll(void *data) {
        auto *p = static_cast<abort_probe *>(data);
        return ++p->polls >= p->stop_at && p->stop_at > 0;
    }
};

// A run state of the small model with a spectrogram of one window installed.
struct small_run {
    test_model model;
    sorvan_state *state = nullptr;

    explicit small_run(bool flash) : model(small_dims(), TARN_TYPE_F16, true, flash) {
        log_capture quiet;
        state              = sorvan_init_state(model.ctx.get());
        const model_dims d = small_dims();
        const int n_frames = 2 * d.n_audio_ctx + 7;
        std::vector<float> mel((size_t)d.n_mels * n_frames);
        for (size_t i = 0; i < mel.size(); ++i) mel[i] = 0.5f * std::sin(0.37f * (float)i);
        if (state) sorvan_set_mel_with_state(model.ctx.get(), state, mel.data(), n_frames, d.n_mels);
    }
    ~small_run() { sorvan_free_state(state); }
    small_run(const small_run &) = delete;

    sorvan_context &ctx() { return *model.ctx; }

    // Everything an encoding leaves behind for the decoder: the encoder output and the cross cache.
    std::vector<uint8_t> encoding() const {
        std::vector<uint8_t> bytes(tarn_nbytes(state->enc_output));
        tarn_backend_tensor_get(state->enc_output, bytes.data(), 0, bytes.size());
        for (tarn_tensor *t : {state->kv_cross.k, state->kv_cross.v}) {
            const size_t at = bytes.size();
            bytes.resize(at + tarn_nbytes(t));
            tarn_backend_tensor_get(t, bytes.data() + at, 0, tarn_nbytes(t));
        }
        return bytes;
    }
};

// Five prompt tokens of sequence 0 at positions 0-4, logits for the last.
sorvan_batch prompt_batch() {
    sorvan_batch batch;
    sorvan_batch_init(batch, 5);
    batch.n_tokens = 5;
    for (int i = 0; i < 5; ++i) {
        batch.tokens[i]       = 40 + 17 * i;
        batch.positions[i]    = i;
        batch.seq_counts[i]   = 1;
        batch.seq_lists[i][0] = 0;
    }
    batch.want_logits[4] = 1;
    return batch;
}

std::vector<float> last_row(const sorvan_state &state, int n_vocab, int n_tokens) {
    return {state.logits.begin() + (size_t)(n_tokens - 1) * n_vocab, state.logits.begin() + (size_t)n_tokens * n_vocab};
}

class abort_run : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        if (!reference::engine_available()) GTEST_SKIP() << "no CPU backend with every operation";
    }
};

TEST_P(abort_run, EncoderStopsAtTheNodeWhereTheCallbackAsks) {
    small_run run(GetParam());
    ASSERT_NE(run.state, nullptr);

    // A callback that never stops is polled at every node of the three graphs, then once more.
    abort_probe never;
    ASSERT_TRUE(sorvan_encode_internal(run.ctx(), *run.state, 0, 2, abort_probe::poll, &never));
    EXPECT_EQ(run.state->n_encode, 1);
    const int n_polls = never.polls;
    EXPECT_GT(n_polls, 10);

    for (int stop_at : {1, 5, n_polls - 1}) {
        SCOPED_TRACE(stop_at);
        abort_probe stop{stop_at};
        EXPECT_FALSE(sorvan_encode_internal(run.ctx(), *run.state, 0, 2, abort_probe::poll, &stop));
        EXPECT_EQ(stop.polls, stop_at); // no node after the one where it asked ran, no graph after it
        EXPECT_EQ(run.state->n_encode, 1);
    }

    // Asking only at the final poll, after every graph ran, still fails the encoding.
    abort_probe last{n_polls};
    EXPECT_FALSE(sorvan_encode_internal(run.ctx(), *run.state, 0, 2, abort_probe::poll, &last));
    EXPECT_EQ(last.polls, n_polls);
}

TEST_P(abort_run, StateEncodesAfterAnAbortAsAFreshOne) {
    small_run run(GetParam()), fresh(GetParam());
    ASSERT_NE(run.state, nullptr);
    ASSERT_NE(fresh.state, nullptr);
    for (int stop_at : {3, 40}) {
        abort_probe stop{stop_at};
        EXPECT_FALSE(sorvan_encode_internal(run.ctx(), *run.state, 10, 2, abort_probe::poll, &stop));
    }
    // The public entry point runs without a callback: the aborted run's callback must not stay set.
    ASSERT_EQ(sorvan_encode_with_state(run.model.ctx.get(), run.state, 0, 2), 0);
    ASSERT_EQ(sorvan_encode_with_state(fresh.model.ctx.get(), fresh.state, 0, 2), 0);
    EXPECT_EQ(run.encoding(), fresh.encoding());
}

TEST_P(abort_run, DecoderStopsAndLeavesTheCacheAsItWas) {
    small_run run(GetParam()), fresh(GetParam());
    ASSERT_NE(run.state, nullptr);
    ASSERT_NE(fresh.state, nullptr);
    ASSERT_EQ(sorvan_encode_with_state(run.model.ctx.get(), run.state, 0, 2), 0);
    ASSERT_EQ(sorvan_encode_with_state(fresh.model.ctx.get(), fresh.state, 0, 2), 0);
    const int n_vocab        = small_dims().n_vocab;
    const sorvan_batch batch = prompt_batch();

    abort_probe never;
    ASSERT_TRUE(sorvan_decode_internal(fresh.ctx(), *fresh.state, batch, 2, false, abort_probe::poll, &never));
    EXPECT_GT(never.polls, 10);
    const std::vector<float> want = last_row(*fresh.state, n_vocab, 5);

    for (int stop_at : {1, 6, never.polls}) {
        SCOPED_TRACE(stop_at);
        abort_probe stop{stop_at};
        EXPECT_FALSE(sorvan_decode_internal(run.ctx(), *run.state, batch, 2, false, abort_probe::poll, &stop));
        EXPECT_EQ(stop.polls, stop_at);
        for (const sorvan_kv_cell &cell : run.state->kv_self.cells) {
            ASSERT_EQ(cell.position, -1);
            ASSERT_TRUE(cell.sequences.empty());
        }
    }
    // Only the run that computed everything counts as a batch run.
    EXPECT_EQ(run.state->n_batchd, 5);

    ASSERT_TRUE(sorvan_decode_internal(run.ctx(), *run.state, batch, 2, false, nullptr, nullptr));
    EXPECT_EQ(last_row(*run.state, n_vocab, 5), want);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(run.state->kv_self.cells[i].position, i);
}

INSTANTIATE_TEST_SUITE_P(Attention, abort_run, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "flash" : "plain"; });

// ---- entry points on the default state ----

TEST(RunEntryPoints, WithoutDefaultStateEncodeAndDecodeFail) {
    test_model model(small_dims(), TARN_TYPE_F16, false);
    const sorvan_token tokens[2] = {1, 2};
    log_capture log;
    EXPECT_EQ(sorvan_encode(model.ctx.get(), 0, 1), -1);
    EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_ERROR, "sorvan_encode: ERROR state was not loaded.\n"));
    EXPECT_EQ(sorvan_decode(model.ctx.get(), tokens, 2, 0, 1), -1);
    EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_ERROR, "sorvan_decode: ERROR state was not loaded.\n"));
}

} // namespace
