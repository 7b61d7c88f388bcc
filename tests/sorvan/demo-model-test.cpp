// demo-model-test.cpp: the trained demo model on the spoken sample against the reference: the
// log-mel spectrogram, the encoder output, and the logits of a prompt and of greedy steps, with
// and without fused attention. No transcript is asserted: the small model transcribes poorly.
#include "common-audio.h"
#include "reference-runner.h"
#include "shipped-models.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

const std::string SAMPLE = std::string(SORVAN_SOURCE_DIR) + "/samples/speech-en.wav";

// The shipped model is Q8_0: every weight product re-rounds its activations to Q8_0, and a value
// that lands on the other side of a rounding step in engine and reference moves its block, so the
// tolerances are those of the Q8_0 rows of the agreement test rather than the F16 ones. The
// encoder's largest relative error on the sample ranged from 0.65% to 1.7% when the shared
// spectrogram was moved by one unit in the last place in random cells.
constexpr double ENCODER_TOLERANCE = 2e-2;
constexpr double LOGITS_TOLERANCE  = 3e-2;
constexpr double KL_TOLERANCE      = 5e-3;
constexpr int GREEDY_STEPS         = 8;

// The engine on the demo model with the sample's spectrogram computed, written for the reference.
class demo_model_test {
  protected:
    std::string path, dir, mel_path;
    std::unique_ptr<reference::engine> eng;
    int n_frames = 0;

    // Skips when the model or the engine is missing; fails when the sample cannot be read.
    void start(bool flash) {
        path = shipped::DEMO_MODEL;
        if (!reference::engine_available()) GTEST_SKIP() << "no CPU backend with every operation, or no python";
        eng = std::make_unique<reference::engine>(path, flash);
        ASSERT_NE(eng->ctx, nullptr);
        std::vector<float> pcm;
        std::vector<std::vector<float>> stereo;
        ASSERT_TRUE(read_audio_data(SAMPLE, pcm, stereo, false));
        ASSERT_GT(pcm.size(), (size_t)SORVAN_SAMPLE_RATE);
        ASSERT_EQ(sorvan_pcm_to_mel_with_state(eng->ctx, &eng->state(), pcm.data(), (int)pcm.size(), 2), 0);
        dir      = reference::temp_dir();
        mel_path = dir + "/demo-mel.f32";
        n_frames = eng->write_mel(mel_path);
    }

    // The reference reads the engine's own spectrogram, so that each stage is compared on the
    // same input. Fused attention attends to the window's cells only, as the plain path does, so
    // the reference runs without its padded-cell emulation either way.
    std::string mel_args() const {
        return "--model " + path + " --mel " + mel_path + " --mel-frames " + std::to_string(n_frames) +
               " --engine-precision";
    }
};

class demo_model_mel : public ::testing::Test, protected demo_model_test {
  protected:
    void SetUp() override { start(false); }
};

// The sample read by the front ends' audio reader and the reference's own WAV reader.
TEST_F(demo_model_mel, SpectrogramMatchesFromTheWavFile) {
    const std::string out = dir + "/demo-mel-ref.f32";
    ASSERT_TRUE(reference::run("mel --model " + path + " --audio " + SAMPLE + " --out " + out));
    const std::vector<float> want = reference::read_floats(out);
    const std::vector<float> &got = eng->state().mel.data;
    ASSERT_EQ(got.size(), want.size());
    double worst = 0.0;
    for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, (double)std::fabs(got[i] - want[i]));
    EXPECT_LE(worst, 1e-4);
}

class demo_model_reference : public ::testing::TestWithParam<bool>, protected demo_model_test {
  protected:
    void SetUp() override { start(GetParam()); }
};

TEST_P(demo_model_reference, EncoderOutputMatches) {
    const std::string out = dir + "/demo-enc.f32";
    ASSERT_TRUE(reference::run("encode " + mel_args() + " --out " + out));
    ASSERT_EQ(sorvan_encode_with_state(eng->ctx, &eng->state(), 0, 2), 0);
    const int n_state = eng->ctx->model.hparams.n_audio_state, n_ctx = eng->ctx->model.hparams.n_audio_ctx;
    std::vector<float> enc((size_t)n_state * n_ctx);
    tarn_backend_tensor_get(eng->state().enc_output, enc.data(), 0, enc.size() * sizeof(float));
    const std::vector<float> want = reference::read_floats(out);
    ASSERT_EQ(want.size(), enc.size());
    EXPECT_LT(reference::relative_max_error(enc, want), ENCODER_TOLERANCE);
}

// The engine decodes the prompt and then its own arg-max for a few steps; the reference decodes the
// same tokens, and every step's logits must agree.
TEST_P(demo_model_reference, PromptAndGreedyStepsMatch) {
    sorvan_context *ctx = eng->ctx;
    sorvan_state &st    = eng->state();
    ASSERT_EQ(sorvan_encode_with_state(ctx, &st, 0, 2), 0);
    const std::vector<sorvan_token> prompt = {sorvan_token_sot(ctx), sorvan_token_lang(ctx, sorvan_lang_id("en")),
                                              sorvan_token_transcribe(ctx), sorvan_token_not(ctx)};
    const int n_vocab                      = sorvan_n_vocab(ctx);
    std::vector<float> rows;
    std::vector<sorvan_token> chosen;
    auto step = [&](const std::vector<sorvan_token> &tokens, int n_past) {
        ASSERT_EQ(sorvan_decode_with_state(ctx, &st, tokens.data(), (int)tokens.size(), n_past, 2), 0);
        const float *last = sorvan_get_logits_from_state(&st) + (tokens.size() - 1) * n_vocab;
        rows.insert(rows.end(), last, last + n_vocab);
        chosen.push_back(reference::argmax(last, n_vocab));
    };
    step(prompt, 0);
    for (int i = 0; i < GREEDY_STEPS; ++i) step({chosen.back()}, (int)prompt.size() + i);

    std::string groups;
    for (sorvan_token t : prompt) groups += (groups.empty() ? "" : ",") + std::to_string(t);
    for (int i = 0; i < GREEDY_STEPS; ++i) groups += ";" + std::to_string(chosen[i]);
    const std::string out = dir + "/demo-logits.f32";
    ASSERT_TRUE(reference::run("decode " + mel_args() + " --tokens \"" + groups + "\" --out " + out));
    const std::vector<float> ref = reference::read_floats(out);
    ASSERT_EQ(ref.size(), (prompt.size() + GREEDY_STEPS) * n_vocab);

    for (int i = 0; i <= GREEDY_STEPS; ++i) {
        SCOPED_TRACE(i == 0 ? std::string("prompt") : "step " + std::to_string(i));
        const float *a = &rows[(size_t)i * n_vocab], *b = &ref[(prompt.size() - 1 + i) * n_vocab];
        const std::vector<float> av(a, a + n_vocab), bv(b, b + n_vocab);
        EXPECT_LT(reference::relative_max_error(av, bv), LOGITS_TOLERANCE);
        EXPECT_LT(reference::kl_divergence(b, a, n_vocab), KL_TOLERANCE);
        // The engine's choice is the reference's best token or a near tie with it: Q8_0 roundings
        // can swap two tokens whose logits lie within the tolerance (seen between builds).
        const double scale = std::fabs(
            *std::max_element(bv.begin(), bv.end(), [](float x, float y) { return std::fabs(x) < std::fabs(y); }));
        EXPECT_GE(b[chosen[i]], b[reference::argmax(b, n_vocab)] - LOGITS_TOLERANCE * scale);
    }
}

INSTANTIATE_TEST_SUITE_P(Attention, demo_model_reference, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "flash" : "plain"; });

} // namespace
