// The voice activity step of a run: the reduced audio and its time mapping from hand-made
// segments, the mapped result times, and whole runs of sorvan_full and sorvan_full_parallel on a
// small speech model whose decoding a script fixes, with voice activity models whose speech
// probabilities are known (always speech, never speech, or speech exactly where the audio is loud).
#include "log-capture.h"
#include "reference-runner.h"
#include "scripted-decoding.h"
#include "short-window-model.h"
#include "sorvan-vad.h"
#include "vad-model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// ---- reduction and mapping ----

// Segments 1.00-2.50 s and 4.00-5.20 s of 10 s, 0.1 s overlap: the first copies 16000 … 41600
// (its end plus the overlap), then 1600 samples of silence, then 64000 … 83200.
TEST(VadReduce, CopiesSpeechWithGapsAndMapsItsTimes) {
    std::vector<float> input(160000);
    for (size_t i = 0; i < input.size(); ++i) input[i] = (float)i;
    log_capture log;
    const sorvan_vad_reduction r = sorvan_vad_reduce({{100, 250}, {400, 520}}, input.data(), (int)input.size(), 0.1f);

    ASSERT_EQ(r.samples.size(), 25600u + 1600u + 19200u);
    EXPECT_EQ(r.samples[0], 16000.0f);
    EXPECT_EQ(r.samples[25599], 41599.0f);
    for (size_t i = 25600; i < 27200; ++i) ASSERT_EQ(r.samples[i], 0.0f) << i;
    EXPECT_EQ(r.samples[27200], 64000.0f);
    EXPECT_EQ(r.samples.back(), 83199.0f);

    // Ends of each copy, the silence's end, and points every 20 cs inside the copies (more than 1 s):
    // 100 + 20k * 150 / 160 and 400 + 20k * 120 / 120, truncated.
    const std::vector<std::pair<int64_t, int64_t>> expected = {
        {0, 100},   {20, 118},  {40, 137},  {60, 156},  {80, 175},  {100, 193}, {120, 212}, {140, 231},
        {160, 250}, {170, 400}, {190, 420}, {210, 440}, {230, 460}, {250, 480}, {270, 500}, {290, 520}};
    ASSERT_EQ(r.mapping.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(r.mapping[i].reduced, expected[i].first) << i;
        EXPECT_EQ(r.mapping[i].input, expected[i].second) << i;
    }
    EXPECT_TRUE(log.has(TARN_LOG_LEVEL_INFO, "sorvan_vad: Created time mapping table with 16 points\n"));
    EXPECT_TRUE(
        log.has(TARN_LOG_LEVEL_INFO, "sorvan_vad: Reduced audio from 160000 to 46400 samples (71.0% reduction)"));
}

// Ends reaching past the input stop at its last sample; the last segment gets no overlap.
TEST(VadReduce, ClampsToTheInput) {
    std::vector<float> input(16000, 1.0f);
    const sorvan_vad_reduction r = sorvan_vad_reduce({{0, 103}}, input.data(), (int)input.size(), 0.1f);
    EXPECT_EQ(r.samples.size(), 15999u);
    EXPECT_TRUE(sorvan_vad_reduce({}, input.data(), (int)input.size(), 0.1f).samples.empty());
}

TEST(VadMapping, ClampsInterpolatesAndHitsPoints) {
    const std::vector<sorvan_vad_time_point> m           = {{0, 100}, {20, 118}, {160, 250}, {170, 400}, {290, 520}};
    const std::vector<std::pair<int64_t, int64_t>> cases = {{-5, 100},  {0, 100},   {10, 109}, // 100 + 10 * 18 / 20
                                                            {20, 118},  {165, 325},            // 250 + 5 * 150 / 10
                                                            {170, 400}, {230, 460}, {290, 520}, {400, 520}};
    for (const auto &[t, expected] : cases) EXPECT_EQ(sorvan_vad_map_time(m, t), expected) << t;
}

// The accessors map both ends when the last run used detection, keeping at least 10 cs.
TEST(VadMapping, SegmentTimesOfAState) {
    sorvan_state state;
    state.segments.resize(3);
    state.segments[0].t0 = 0;
    state.segments[0].t1 = 10; // maps to 109, less than 10 cs after 100
    state.segments[1].t0 = 165;
    state.segments[1].t1 = 230;
    state.segments[2].t0 = 290;
    state.segments[2].t1 = 300; // both past the table: the end is raised to the start + 10
    state.vad_mapping    = {{0, 100}, {20, 118}, {160, 250}, {170, 400}, {290, 520}};
    state.vad_used       = true;
    const std::vector<std::pair<int64_t, int64_t>> mapped = {{100, 110}, {325, 460}, {520, 530}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sorvan_full_get_segment_t0_from_state(&state, i), mapped[i].first) << i;
        EXPECT_EQ(sorvan_full_get_segment_t1_from_state(&state, i), mapped[i].second) << i;
    }
    state.vad_used = false;
    EXPECT_EQ(sorvan_full_get_segment_t0_from_state(&state, 1), 165);
    EXPECT_EQ(sorvan_full_get_segment_t1_from_state(&state, 2), 300);
}

// ---- whole runs ----

// Speech probability near 1 exactly while a window holds sound: encoder weights and the input
// gate's weights are positive, nothing is remembered from window to window (forget gate shut), and
// the read-out is 9.7 for full sound against a bias of -5.
vad_model_file loudness_vad_model() {
    vad_model_file m = vad_model_make(7);
    auto fill        = [&](const std::string &name, float lo, float hi, int64_t from = 0, int64_t to = -1) {
        model_file_tensor *t = m.find(name);
        std::vector<float> values;
        model_file_to_f32(*t, values);
        std::mt19937 rng(9);
        std::uniform_real_distribution<float> dist(lo, hi);
        if (to < 0) to = (int64_t)values.size();
        for (int64_t i = 0; i < (int64_t)values.size(); ++i) values[i] = i >= from && i < to ? dist(rng) : 0.0f;
        t->data = model_file_convert(values.data(), t->ne[0], (int64_t)values.size() / t->ne[0], (tarn_type)t->ttype);
    };
    for (int i = 0; i < 4; ++i) {
        const std::string prefix = "_model.encoder." + std::to_string(i) + ".reparam_conv.";
        fill(prefix + "weight", 0.0f, 0.05f);
        fill(prefix + "bias", 0.0f, 0.0f);
    }
    const int64_t H = 128;
    fill("_model.decoder.rnn.weight_ih", 0.5f, 1.0f, 2 * H * H, 3 * H * H); // the cell input g only
    fill("_model.decoder.rnn.weight_hh", 0.0f, 0.0f);
    fill("_model.decoder.rnn.bias_hh", 0.0f, 0.0f);
    model_file_tensor *b = m.find("_model.decoder.rnn.bias_ih");
    std::vector<float> bias(4 * H, 0.0f);
    for (int64_t i = 0; i < H; ++i) {
        bias[i]         = 10.0f;  // input gate open
        bias[H + i]     = -10.0f; // forget gate shut
        bias[3 * H + i] = 10.0f;  // output gate open
    }
    b->data = model_file_convert(bias.data(), 4 * H, 1, TARN_TYPE_F32);
    fill("_model.decoder.decoder.2.weight", 0.1f, 0.1f);
    vad_model_set_final_bias(m, -5.0f);
    return m;
}

class VadRun : public ::testing::Test {
  protected:
    void SetUp() override {
        ctx = load_short_window_model(11);
        ASSERT_NE(ctx, nullptr);
        beg = ctx->vocab.token_beg;
        eot = ctx->vocab.token_eot;
    }

    // Segments 0-1 s, 1-2 s and 2-3 s of the reduced audio, in its first window.
    sorvan_full_params params(const std::string &vad_path) {
        s.attempts               = {{beg, 1000, beg + 50, beg + 50, 1001, beg + 100, beg + 100, 1002, beg + 150, eot}};
        sorvan_full_params p     = sorvan_full_default_params(SORVAN_SAMPLING_GREEDY);
        p.n_threads              = 1;
        p.language               = "en";
        p.logits_filter_callback = script::filter;
        p.logits_filter_callback_user_data = &s;
        p.vad                              = true;
        vad_path_                          = vad_path;
        p.vad_model_path                   = vad_path_.c_str();
        return p;
    }

    std::string write(const vad_model_file &m, const std::string &name) {
        const std::string path = reference::temp_dir() + "/" + name;
        std::string error;
        EXPECT_TRUE(model_file_save(m.serialize(), path, error)) << error;
        return path;
    }

    std::string speech_model(float bias) {
        vad_model_file m = vad_model_make(8);
        vad_model_set_final_bias(m, bias);
        return write(m, bias > 0 ? "always.bin" : "never.bin");
    }

    context_ptr ctx;
    script s;
    std::string vad_path_;
    sorvan_token beg = 0, eot = 0;
};

// Everything is speech: one segment over the 79 analysed windows (0 … 2.53 s), copied up to the
// last input sample, so the driver's times stretch by 253 / 250.
TEST_F(VadRun, AllSpeechStretchesTimesOntoTheInput) {
    const std::vector<float> samples = chirp(40000);
    sorvan_full_params p             = params(speech_model(1000.0f));
    log_capture log;
    ASSERT_EQ(sorvan_full(ctx.get(), p, samples.data(), (int)samples.size()), 0) << log.text(TARN_LOG_LEVEL_ERROR);
    EXPECT_TRUE(log.has(TARN_LOG_LEVEL_INFO, "sorvan_full: VAD is enabled, processing speech segments only\n"));
    EXPECT_TRUE(log.has(TARN_LOG_LEVEL_INFO, "sorvan_vad: detected 1 speech segments\n"));
    EXPECT_TRUE(log.has(TARN_LOG_LEVEL_INFO, "sorvan_vad: Reduced audio from 40000 to 39999 samples"));
    EXPECT_EQ(sorvan_n_len(ctx.get()), 1 + (39999 - 200) / 160); // frames of the reduced audio

    ASSERT_GE(sorvan_full_n_segments(ctx.get()), 1);
    EXPECT_EQ(ctx->state->segments[0].t0, 0);
    EXPECT_EQ(ctx->state->segments[0].t1, 100);
    EXPECT_EQ(sorvan_full_get_segment_t0(ctx.get(), 0), 0);
    EXPECT_EQ(sorvan_full_get_segment_t1(ctx.get(), 0), 101); // 100 * 253 / 250
    for (int i = 0; i < sorvan_full_n_segments(ctx.get()); ++i) {
        EXPECT_GE(sorvan_full_get_segment_t1(ctx.get(), i), sorvan_full_get_segment_t0(ctx.get(), i) + 10);
    }

    // A later run without detection reports its own times.
    p.vad = false;
    ASSERT_EQ(sorvan_full(ctx.get(), p, samples.data(), (int)samples.size()), 0);
    EXPECT_FALSE(ctx->state->vad_used);
    EXPECT_EQ(sorvan_full_get_segment_t1(ctx.get(), 0), 100);
}

// Sound at 1.0-2.5 s and 3.5-5.0 s of 6 s: two speech segments; the driver's first segment starts
// where the first speech starts, and times past the first copy land in the second speech.
TEST_F(VadRun, SilenceBetweenSpeechIsSkipped) {
    std::vector<float> samples(96000, 0.0f);
    const std::vector<float> sound = chirp(24000);
    std::copy(sound.begin(), sound.end(), samples.begin() + 16000);
    std::copy(sound.begin(), sound.end(), samples.begin() + 56000);
    sorvan_full_params p = params(write(loudness_vad_model(), "loudness.bin"));
    log_capture log;
    ASSERT_EQ(sorvan_full(ctx.get(), p, samples.data(), (int)samples.size()), 0) << log.text(TARN_LOG_LEVEL_ERROR);
    EXPECT_TRUE(log.has(TARN_LOG_LEVEL_INFO, "sorvan_vad: detected 2 speech segments\n"))
        << log.text(TARN_LOG_LEVEL_INFO);

    const std::vector<sorvan_vad_time_point> &m = ctx->state->vad_mapping;
    ASSERT_FALSE(m.empty());
    // Speech from the window holding 1.0 s, less 30 ms of padding; within one window of 32 ms.
    EXPECT_NEAR((double)m.front().input, 96.0, 4.0);
    EXPECT_NEAR((double)m.back().input, 505.0, 4.0);
    // Two copies of about 1.6 s and 0.1 s of silence: about 3.4 s instead of 6 s.
    EXPECT_NEAR((double)sorvan_n_len(ctx.get()), 340.0, 8.0);

    ASSERT_EQ(sorvan_full_n_segments(ctx.get()), 3);
    EXPECT_EQ(sorvan_full_get_segment_t0(ctx.get(), 0), m.front().input);
    for (int i = 0; i < sorvan_full_n_segments(ctx.get()); ++i) {
        const int64_t t0 = sorvan_full_get_segment_t0(ctx.get(), i);
        EXPECT_GE(t0, m.front().input);
        EXPECT_LE(t0, m.back().input);
        if (ctx->state->segments[i].t0 >= 180) {
            EXPECT_GE(t0, 340) << "segment " << i << " is in the second speech";
        }
        if (ctx->state->segments[i].t1 <= 160) {
            EXPECT_LE(sorvan_full_get_segment_t1(ctx.get(), i), 260) << i;
        }
    }
}

TEST_F(VadRun, SilenceOnlyReturnsNoSegments) {
    const std::vector<float> samples = chirp(40000);
    sorvan_full_params p             = params(speech_model(-1000.0f));
    log_capture log;
    EXPECT_EQ(sorvan_full(ctx.get(), p, samples.data(), (int)samples.size()), 0);
    EXPECT_EQ(sorvan_full_n_segments(ctx.get()), 0);
    EXPECT_FALSE(ctx->state->vad_used);
    EXPECT_EQ(s.attempt.load(), -1) << "nothing was decoded";
    EXPECT_EQ(sorvan_full_parallel(ctx.get(), p, samples.data(), (int)samples.size(), 2), 0);
    EXPECT_EQ(sorvan_full_n_segments(ctx.get()), 0);
    EXPECT_TRUE(
        log.has(TARN_LOG_LEVEL_INFO, "sorvan_full_parallel: VAD is enabled, processing speech segments only\n"));
}

// The state keeps its detection context for later runs, but a run naming another file loads it.
TEST_F(VadRun, AnotherModelPathLoadsThatModel) {
    const std::vector<float> samples = chirp(40000);
    sorvan_full_params p             = params(speech_model(1000.0f));
    ASSERT_EQ(sorvan_full(ctx.get(), p, samples.data(), (int)samples.size()), 0);
    const sorvan_vad_context *first = ctx->state->vad_context;
    EXPECT_GT(sorvan_full_n_segments(ctx.get()), 0);
    ASSERT_EQ(sorvan_full(ctx.get(), p, samples.data(), (int)samples.size()), 0);
    EXPECT_EQ(ctx->state->vad_context, first);

    p = params(speech_model(-1000.0f));
    ASSERT_EQ(sorvan_full(ctx.get(), p, samples.data(), (int)samples.size()), 0);
    EXPECT_EQ(sorvan_full_n_segments(ctx.get()), 0);
    EXPECT_EQ(ctx->state->vad_context->path, vad_path_);
}

TEST_F(VadRun, MissingModelFailsTheRun) {
    const std::vector<float> samples = chirp(16000);
    sorvan_full_params p             = params("/nonexistent/vad.bin");
    for (int processors : {1, 2}) {
        log_capture log;
        EXPECT_EQ(sorvan_full_parallel(ctx.get(), p, samples.data(), (int)samples.size(), processors), -1);
        EXPECT_TRUE(log.has(TARN_LOG_LEVEL_ERROR, "sorvan_vad: failed to initialize VAD context\n"));
        const std::string caller = processors == 1 ? "sorvan_full" : "sorvan_full_parallel";
        EXPECT_TRUE(log.has(TARN_LOG_LEVEL_ERROR, caller + ": failed to compute VAD\n"))
            << log.text(TARN_LOG_LEVEL_ERROR);
    }
    EXPECT_EQ(ctx->state->vad_context, nullptr);
}

// Two processors split the reduced audio; the second chunk's times move on by its offset in the
// reduced audio and then map onto the input like the first's.
TEST_F(VadRun, ParallelRunsSplitTheReducedAudio) {
    const std::vector<float> samples = chirp(80000);
    sorvan_full_params p             = params(speech_model(1000.0f));
    log_capture log;
    ASSERT_EQ(sorvan_full_parallel(ctx.get(), p, samples.data(), (int)samples.size(), 2), 0);
    EXPECT_TRUE(log.has(TARN_LOG_LEVEL_INFO, "sorvan_vad: Reduced audio from 80000 to 79999 samples"));
    EXPECT_TRUE(log.has(TARN_LOG_LEVEL_WARN, "sorvan_full_parallel: split 1 - 00:00:02.490\n"));
    ASSERT_TRUE(ctx->state->vad_used);
    const int n = sorvan_full_n_segments(ctx.get());
    ASSERT_GE(n, 2);
    bool second_chunk = false;
    for (int i = 0; i < n; ++i) {
        const sorvan_segment &seg = ctx->state->segments[i];
        second_chunk |= seg.t0 >= 249;
        EXPECT_EQ(sorvan_full_get_segment_t0(ctx.get(), i), sorvan_vad_map_time(ctx->state->vad_mapping, seg.t0));
    }
    EXPECT_TRUE(second_chunk);
}

} // namespace
