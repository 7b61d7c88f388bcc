// agreement-test.cpp: the decoder against the reference over a long teacher-forced sequence, every
// row's logits checked: a bounded largest error, the same best token or a near tie, and over all
// rows a high share of equal best tokens and a small mean KL divergence.
#include "reference-runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct agreement_case {
    const char *ftype;
    bool flash;
    double tolerance;  // largest logit error of a row relative to the row's largest reference logit
    double min_argmax; // least fraction of rows whose best token is the reference's best
    double mean_kl;    // bound on the mean KL divergence over the rows, in nats
};

// The prompt of a window (start, language, task, no timestamps, one text token), then fixed
// pseudo-random text tokens, decoded in chunks that want logits on every row. With fused attention
// the prompt takes the per-row form and the chunks of 64 rows and more the tiled form.
std::vector<sorvan_token> teacher_tokens(int n_text) {
    std::vector<sorvan_token> tokens = {50258, 50259, 50360, 50364, 440};
    uint32_t random                  = 2024;
    for (int i = 0; i < n_text; ++i) {
        random = random * 1664525u + 1013904223u;
        tokens.push_back((sorvan_token)((random >> 8) % 50257));
    }
    return tokens;
}

constexpr int N_TEXT    = 195;
constexpr int CHUNKS[]  = {5, 64, 64, 67}; // 200 rows: the prompt, then three chunks after it
constexpr int AUDIO_CTX = 750;

class decoder_agreement : public ::testing::TestWithParam<agreement_case> {};

TEST_P(decoder_agreement, EveryRowOfALongSequenceMatches) {
    if (!reference::engine_available()) GTEST_SKIP() << "no CPU backend, or no python";
    const agreement_case c = GetParam();
    const std::string path = reference::model("tiny", c.ftype);
    ASSERT_FALSE(path.empty());
    reference::engine eng(path, c.flash);
    ASSERT_NE(eng.ctx, nullptr);
    sorvan_state &st             = eng.state();
    st.audio_ctx_override        = AUDIO_CTX;
    const std::vector<float> pcm = reference::test_signal(8 * SORVAN_SAMPLE_RATE);
    ASSERT_EQ(sorvan_pcm_to_mel_with_state(eng.ctx, &st, pcm.data(), (int)pcm.size(), 2), 0);
    const std::string dir = reference::temp_dir();
    const std::string mel = dir + "/agree-mel.f32";
    const int n_frames    = eng.write_mel(mel);
    ASSERT_EQ(sorvan_encode_with_state(eng.ctx, &st, 0, 2), 0);

    const std::vector<sorvan_token> tokens = teacher_tokens(N_TEXT);
    const int n_vocab                      = eng.ctx->model.hparams.n_vocab;
    std::vector<float> logits;
    int n_past = 0;
    for (int n : CHUNKS) {
        sorvan_batch batch;
        sorvan_batch_init(batch, n);
        batch.n_tokens = n;
        for (int i = 0; i < n; ++i) {
            batch.tokens[i]       = tokens[n_past + i];
            batch.positions[i]    = n_past + i;
            batch.seq_counts[i]   = 1;
            batch.seq_lists[i][0] = 0;
            batch.want_logits[i]  = 1;
        }
        ASSERT_TRUE(sorvan_decode_internal(*eng.ctx, st, batch, 2, false, nullptr, nullptr));
        logits.insert(logits.end(), st.logits.begin(), st.logits.begin() + (size_t)n * n_vocab);
        n_past += n;
    }
    ASSERT_EQ(n_past, (int)tokens.size());

    std::string list;
    for (sorvan_token t : tokens) list += (list.empty() ? "" : ",") + std::to_string(t);
    const std::string out = dir + "/agree-logits.f32";
    ASSERT_TRUE(reference::run("decode --model " + path + " --mel " + mel + " --mel-frames " +
                               std::to_string(n_frames) + " --audio-ctx " + std::to_string(AUDIO_CTX) +
                               " --engine-precision --tokens " + list + " --out " + out));
    const std::vector<float> ref = reference::read_floats(out);
    ASSERT_EQ(ref.size(), logits.size());

    int n_same    = 0;
    double kl_sum = 0.0, worst_error = 0.0, worst_kl = 0.0;
    for (size_t r = 0; r < tokens.size(); ++r) {
        SCOPED_TRACE("row " + std::to_string(r));
        const float *a = &logits[r * n_vocab], *b = &ref[r * n_vocab];
        const std::vector<float> av(a, a + n_vocab), bv(b, b + n_vocab);
        const double error = reference::relative_max_error(av, bv);
        EXPECT_LT(error, c.tolerance);
        // Where the best tokens differ, they are a near tie for the reference.
        const int best = reference::argmax(a, n_vocab), ref_best = reference::argmax(b, n_vocab);
        const double scale = std::fabs(
            *std::max_element(bv.begin(), bv.end(), [](float x, float y) { return std::fabs(x) < std::fabs(y); }));
        EXPECT_GE(b[best], b[ref_best] - c.tolerance * scale);
        const double kl = reference::kl_divergence(b, a, n_vocab);
        n_same += best == ref_best;
        kl_sum += kl;
        worst_error = std::max(worst_error, error);
        worst_kl    = std::max(worst_kl, kl);
    }
    const double agreement = (double)n_same / tokens.size();
    const double mean_kl   = kl_sum / tokens.size();
    std::printf("tiny %s%s: arg-max agreement %.3f, mean KL %.3g, largest KL %.3g, largest relative error %.3g\n",
                c.ftype, c.flash ? " flash" : "", agreement, mean_kl, worst_kl, worst_error);
    EXPECT_GE(agreement, c.min_argmax);
    EXPECT_LT(mean_kl, c.mean_kl);
}

// Row tolerances are those of the decoder's reference tests for each weight type.
//
// The other bounds come from how far the reference moves from itself when it computes in f32
// instead of f64 (same sequence, same roundings). Binary16 weights: largest row error 5e-4, mean
// KL 7e-8, every best token the same; so at least 99% of rows must agree and the mean KL stays
// below 1e-6. Quantized weights: every weight product re-rounds its activations to Q8_0, and a
// difference in the last f32 bit that moves one value across a rounding step changes it by 1/127
// of its block's largest value; later layers amplify that into noise at the level of the format
// itself. The reference against itself then shows a largest row error of 1.2%, mean KL 5e-5, and
// the same best token in only 96.5% of rows: random weights over 51865 tokens leave the top two
// logits within 0.2% of the logit range in 5% of rows, and such near ties flip. So quantized
// rows must agree in 90% (and every disagreement must be a near tie, checked above), with the
// mean KL below 2e-4. Positions off by one after the prompt, for comparison, give row errors of
// 25% and a mean KL of 5e-3; the best tokens of random weights hardly change, so the arg-max share
// alone would not see it.
const agreement_case AGREEMENT_CASES[] = {
    {"f16", false, 5e-3, 0.99, 1e-6}, {"f16", true, 5e-3, 0.99, 1e-6},   {"q8_0", false, 3e-2, 0.90, 2e-4},
    {"q8_0", true, 3e-2, 0.90, 2e-4}, {"q4_0", false, 3e-2, 0.90, 2e-4},
};

INSTANTIATE_TEST_SUITE_P(TinyModels, decoder_agreement, ::testing::ValuesIn(AGREEMENT_CASES), [](const auto &info) {
    return std::string(info.param.ftype) + (info.param.flash ? "_flash" : "");
});

} // namespace
