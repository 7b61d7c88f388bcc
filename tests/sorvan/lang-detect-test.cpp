// Language detection on a small random multilingual model: the probabilities are a double-precision
// soft-max of the language tokens' logits after start-of-transcript, and bad offsets fail with
// their codes and messages, leaving the caller's array alone.
#include "log-capture.h"
#include "short-window-model.h"
#include "sorvan-impl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kLanguages = 100;

class LangDetect : public ::testing::Test {
  protected:
    void SetUp() override {
        // An ASSERT failure inside SetUp ends the test before its body runs, so every body below
        // can rely on ctx being loaded and holding a mel of the chirp.
        ctx = load_short_window_model(7);
        ASSERT_NE(ctx, nullptr);
        // Every fixture test starts from this 32000-sample mel; SilenceStillGivesALanguage
        // replaces it with its own.
        const std::vector<float> samples = chirp(32000);
        ASSERT_EQ(sorvan_pcm_to_mel(ctx.get(), samples.data(), (int)samples.size(), 2), 0);
    }

    // Soft-max in double over the language tokens' logits of [sot] decoded after the window at frame.
    std::vector<double> expected_probabilities(int frame) {
        // The expected values are computed independently of sorvan_lang_auto_detect: encode the
        // window at the given mel frame, then decode the single start-of-transcript token at
        // position 0 and read its logits.
        EXPECT_EQ(sorvan_encode(ctx.get(), frame, 2), 0);
        const sorvan_token sot = sorvan_token_sot(ctx.get());
        EXPECT_EQ(sorvan_decode(ctx.get(), &sot, 1, 0, 2), 0);
        const float *logits = sorvan_get_logits(ctx.get());
        double max_logit    = -INFINITY;
        // The test takes the language tokens to be the ids sot + 1 through sot + kLanguages.
        // Subtracting their largest logit before exp keeps every exponent at or below zero, so
        // nothing overflows.
        for (int id = 0; id < kLanguages; ++id) max_logit = std::max(max_logit, (double)logits[sot + 1 + id]);
        std::vector<double> p(kLanguages);
        double sum = 0;
        // The float logit is promoted to double by the subtraction, so the exponent and the sum
        // are both taken in double.
        for (int id = 0; id < kLanguages; ++id) sum += p[id] = std::exp(logits[sot + 1 + id] - max_logit);
        for (double &v : p) v /= sum;
        return p;
    }

    // std::max_element returns the first of equal maxima, so ties resolve to the lowest language
    // id.
    static int arg_max(const std::vector<double> &p) { return (int)(std::max_element(p.begin(), p.end()) - p.begin()); }

    context_ptr ctx;
};

TEST_F(LangDetect, ProbabilitiesAreTheSoftMaxOfTheLanguageLogits) {
    for (int offset_ms : {0, 500}) {
        SCOPED_TRACE(offset_ms);
        // Filling with -1 makes any entry the call leaves unwritten fail the comparison below.
        std::vector<float> probs(kLanguages, -1.0f);
        const int best                     = sorvan_lang_auto_detect(ctx.get(), offset_ms, 2, probs.data());
        // Offsets map to mel frames at 10 ms each, so 500 ms is frame 50.
        const std::vector<double> expected = expected_probabilities(offset_ms / 10);
        double sum                         = 0;
        for (int id = 0; id < kLanguages; ++id) {
            // The tolerance is relative, plus 1e-12 absolute, so languages with probabilities near
            // zero still pass against the float results.
            EXPECT_NEAR(probs[id], expected[id], 1e-6 * expected[id] + 1e-12) << id;
            sum += probs[id];
        }
        EXPECT_NEAR(sum, 1.0, 1e-5);
        EXPECT_EQ(best, arg_max(expected));
    }
}

TEST_F(LangDetect, SilenceStillGivesALanguage) {
    // This replaces the fixture's chirp mel with one second of zeros.
    const std::vector<float> silence(16000, 0.0f);
    ASSERT_EQ(sorvan_pcm_to_mel(ctx.get(), silence.data(), (int)silence.size(), 2), 0);
    std::vector<float> probs(kLanguages, 0.0f);
    const int best = sorvan_lang_auto_detect(ctx.get(), 0, 1, probs.data());
    ASSERT_GE(best, 0);
    ASSERT_LT(best, kLanguages);
    // Exact equality holds because best is checked against values from the same array.
    EXPECT_EQ(probs[best], *std::max_element(probs.begin(), probs.end()));
    double sum = 0;
    for (float p : probs) sum += p;
    EXPECT_NEAR(sum, 1.0, 1e-5);
}

TEST_F(LangDetect, WithoutAProbabilityArrayReturnsTheSameLanguage) {
    std::vector<float> probs(kLanguages);
    const int with_probs = sorvan_lang_auto_detect(ctx.get(), 0, 2, probs.data());
    EXPECT_EQ(sorvan_lang_auto_detect(ctx.get(), 0, 2, nullptr), with_probs);
}

TEST_F(LangDetect, OffsetsRoundTowardZeroAndFailOutsideTheAudio) {
    std::vector<float> at_zero(kLanguages);
    const int best_at_zero = sorvan_lang_auto_detect(ctx.get(), 0, 2, at_zero.data());
    // Each mel frame covers 10 ms, so end_ms is the first offset whose frame lies past the audio.
    const int end_ms       = sorvan_n_len(ctx.get()) * 10;

    // A failure code, or 0 for offsets that count as the start of the audio.
    struct offset_case {
        int offset_ms;
        int failure;
        std::string message;
    };
    // Offsets become frames by integer division, which truncates toward zero. For example, -5 / 10
    // and -9 / 10 are both 0, so those offsets must match offset 0. -10 / 10 is -1, which comes
    // before the audio and gives -1. end_ms / 10 is n_len, past the end, and gives -2.
    const std::vector<offset_case> cases = {
        {-5, 0, ""},
        {-9, 0, ""},
        {-10, -1, "sorvan_lang_auto_detect_with_state: offset -10ms is before the start of the audio\n"},
        {end_ms, -2,
         "sorvan_lang_auto_detect_with_state: offset " + std::to_string(end_ms) + "ms is past the end of the audio (" +
             std::to_string(end_ms) + "ms)\n"},
    };
    for (const offset_case &c : cases) {
        SCOPED_TRACE(c.offset_ms);
        std::vector<float> probs(kLanguages, -1.0f);
        // A fresh capture for each case keeps one case's errors out of the next. Its destructor
        // clears the log callback.
        log_capture log;
        const int got = sorvan_lang_auto_detect(ctx.get(), c.offset_ms, 2, probs.data());
        if (c.failure == 0) {
            EXPECT_EQ(got, best_at_zero);
            // The comparison is exact, so a rounded offset must give results bit for bit equal to
            // offset 0.
            EXPECT_EQ(probs, at_zero);
        } else {
            EXPECT_EQ(got, c.failure);
            EXPECT_TRUE(log.has(TARN_LOG_LEVEL_ERROR, c.message)) << log.text(TARN_LOG_LEVEL_ERROR);
            EXPECT_EQ(probs, std::vector<float>(kLanguages, -1.0f)) << "array changed on failure";
        }
    }
    // The last frame of the audio is still inside it.
    EXPECT_GE(sorvan_lang_auto_detect(ctx.get(), end_ms - 10, 2, nullptr), 0);
}

// Both contexts load the same model. The last check shows that bare has no default state, so it
// can only run through a state from sorvan_init_state.
TEST(LangDetectState, ExplicitStateMatchesDefaultStateAndNoStateFails) {
    context_ptr with_state = load_short_window_model(7);
    context_ptr bare       = load_short_window_model(7, false);
    ASSERT_NE(with_state, nullptr);
    ASSERT_NE(bare, nullptr);
    const std::vector<float> samples = chirp(16000);

    sorvan_state *state = sorvan_init_state(bare.get());
    ASSERT_NE(state, nullptr);
    ASSERT_EQ(sorvan_pcm_to_mel_with_state(bare.get(), state, samples.data(), (int)samples.size(), 2), 0);
    ASSERT_EQ(sorvan_pcm_to_mel(with_state.get(), samples.data(), (int)samples.size(), 2), 0);
    std::vector<float> a(kLanguages), b(kLanguages);
    // The same audio fed through an explicit state and through the default state must give the
    // same language and identical probabilities.
    EXPECT_EQ(sorvan_lang_auto_detect_with_state(bare.get(), state, 0, 2, a.data()),
              sorvan_lang_auto_detect(with_state.get(), 0, 2, b.data()));
    EXPECT_EQ(a, b);
    sorvan_free_state(state);

    log_capture log;
    // A missing state fails with -1, the same code as an offset before the start.
    EXPECT_EQ(sorvan_lang_auto_detect(bare.get(), 0, 2, nullptr), -1);
    EXPECT_TRUE(log.has(TARN_LOG_LEVEL_ERROR, "sorvan_lang_auto_detect: ERROR state was not loaded.\n"));
}

} // namespace
