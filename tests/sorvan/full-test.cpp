// The transcription driver on a small random model whose choices a logits filter scripts: every
// step keeps only the next token of a script, so windows, segments, timestamps, fallback, history
// and the error returns can be checked against hand-worked results.
#include "log-capture.h"
#include "scripted-decoding.h"
#include "short-window-model.h"
#include "sorvan-impl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

struct expected_segment {
    int64_t t0, t1;
    std::string text;
    std::vector<sorvan_token> ids;
};

std::vector<sorvan_token> ids_of(const sorvan_segment &s) {
    std::vector<sorvan_token> ids;
    for (const sorvan_token_data &t : s.tokens) ids.push_back(t.id);
    return ids;
}

class Full : public ::testing::Test {
  protected:
    void SetUp() override {
        ctx = load_short_window_model(11);
        ASSERT_NE(ctx, nullptr);
        beg = ctx->vocab.token_beg;
        eot = ctx->vocab.token_eot;
    }

    sorvan_full_params params_for(script &s, sorvan_sampling_strategy strategy = SORVAN_SAMPLING_GREEDY) {
        sorvan_full_params p               = sorvan_full_default_params(strategy);
        p.n_threads                        = 1;
        p.language                         = "en";
        p.logits_filter_callback           = script::filter;
        p.logits_filter_callback_user_data = &s;
        return p;
    }

    int run(const sorvan_full_params &p, int n_samples) {
        const std::vector<float> samples = chirp(n_samples);
        return sorvan_full(ctx.get(), p, samples.data(), (int)samples.size());
    }

    const std::string &text(sorvan_token id) { return ctx->vocab.token_texts.at(id); }

    void expect_segments(const std::vector<expected_segment> &expected) {
        const std::vector<sorvan_segment> &got = ctx->state->segments;
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].t0, expected[i].t0);
            EXPECT_EQ(got[i].t1, expected[i].t1);
            EXPECT_EQ(got[i].text, expected[i].text);
            EXPECT_EQ(ids_of(got[i]), expected[i].ids);
        }
    }

    context_ptr ctx;
    sorvan_token beg = 0, eot = 0;
    const sorvan_token A = 1000, B = 1001, C = 1002;
};

// Segments close at timestamp tokens; a timestamp pair continues the text; a lone closing
// timestamp moves the window past the end of this short audio.
TEST_F(Full, TimestampTokensCutTheWindowIntoSegments) {
    script s;
    s.attempts           = {{beg, A, B, beg + 50, beg + 50, C, beg + 100, eot}};
    sorvan_full_params p = params_for(s);
    std::vector<int> progress, new_segments;
    p.progress_callback = [](sorvan_context *, sorvan_state *, int value, void *user) {
        ((std::vector<int> *)user)->push_back(value);
    };
    p.progress_callback_user_data = &progress;
    p.new_segment_callback        = [](sorvan_context *, sorvan_state *, int n, void *user) {
        ((std::vector<int> *)user)->push_back(n);
    };
    p.new_segment_callback_user_data = &new_segments;
    p.print_realtime                 = true;

    testing::internal::CaptureStdout();
    ASSERT_EQ(run(p, 40000), 0);
    const std::string printed = testing::internal::GetCapturedStdout();

    expect_segments({{0, 100, text(A) + text(B), {beg, A, B, beg + 50}}, {100, 200, text(C), {C, beg + 100}}});
    EXPECT_EQ(printed, "[00:00:00.000 --> 00:00:01.000]  " + text(A) + text(B) + "\n[00:00:01.000 --> 00:00:02.000]  " +
                           text(C) + "\n");
    EXPECT_EQ(progress, (std::vector<int>{0, 100}));
    EXPECT_EQ(new_segments, (std::vector<int>{1, 1}));
    for (const sorvan_segment &seg : ctx->state->segments) EXPECT_EQ(seg.no_speech_prob, ctx->state->no_speech_prob);
    EXPECT_EQ(ctx->state->history_tokens, (std::vector<sorvan_token>{beg, A, B, beg + 50, beg + 50, C, beg + 100}));
    EXPECT_EQ(ctx->state->lang_id, sorvan_lang_id("en"));
    for (const sorvan_segment &seg : ctx->state->segments) {
        for (const sorvan_token_data &t : seg.tokens) EXPECT_FLOAT_EQ(t.p, 1.0f);
    }
}

// Token times are computed for each new segment, then a length limit of one character splits it
// before every text token; the callback hears of all the parts at once.
TEST_F(Full, TokenTimesAndLengthLimitSplitNewSegments) {
    script s;
    s.attempts           = {{beg, A, B, beg + 50, eot}};
    sorvan_full_params p = params_for(s);
    p.token_timestamps   = true;
    p.max_len            = 1;
    std::vector<int> new_segments;
    p.new_segment_callback = [](sorvan_context *, sorvan_state *, int n, void *user) {
        ((std::vector<int> *)user)->push_back(n);
    };
    p.new_segment_callback_user_data = &new_segments;
    ASSERT_EQ(run(p, 40000), 0);
    EXPECT_EQ(new_segments, (std::vector<int>{3}));
    const std::vector<sorvan_segment> &got = ctx->state->segments;
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].text, "");
    EXPECT_EQ(got[1].text, text(A));
    EXPECT_EQ(got[2].text, text(B));
    EXPECT_EQ(got[0].t0, 0);
    EXPECT_EQ(got[2].t1, 100);
    for (const sorvan_segment &seg : got) {
        for (const sorvan_token_data &t : seg.tokens) {
            EXPECT_GE(t.t0, 0);
            EXPECT_LE(t.t0, t.t1);
            EXPECT_LE(t.t1, 100);
        }
    }
}

TEST_F(Full, OffsetShiftsEveryTime) {
    script s;
    s.attempts           = {{beg, A, B, beg + 50, beg + 50, C, beg + 100, eot}};
    sorvan_full_params p = params_for(s);
    p.offset_ms          = 500;
    ASSERT_EQ(run(p, 40000), 0);
    expect_segments({{50, 150, text(A) + text(B), {beg, A, B, beg + 50}}, {150, 250, text(C), {C, beg + 100}}});
}

// The first window ends on a timestamp pair, so the next starts at that timestamp (12 s) with the
// first window's text as prompt; its history then holds both.
TEST_F(Full, WindowsAdvanceToTheirLastTimestampAndCarryHistory) {
    script s;
    s.attempts = {{beg, A, beg + 500, beg + 500, B, beg + 600, beg + 600, eot}, {beg, C, beg + 100, eot}};
    ASSERT_EQ(run(params_for(s), 640000), 0);
    expect_segments({{0, 1000, text(A), {beg, A, beg + 500}},
                     {1000, 1200, text(B), {B, beg + 600}},
                     {1200, 1400, text(C), {beg, C, beg + 100}}});
    EXPECT_EQ(ctx->state->history_tokens,
              (std::vector<sorvan_token>{beg, A, beg + 500, beg + 500, B, beg + 600, beg + 600, beg, C, beg + 100}));
}

// A window that never produces a timestamp fails at the step limit and is decoded again at the
// next temperature with five sampled decoders.
TEST_F(Full, FailedWindowFallsBackToTheNextTemperature) {
    script s;
    s.attempts           = {{A}, {beg, A, B, beg + 50, eot}};
    sorvan_full_params p = params_for(s);
    p.n_threads          = 2; // the five decoders sample on two threads
    ASSERT_EQ(run(p, 40000), 0);
    EXPECT_EQ(ctx->state->n_fail_p, 1);
    expect_segments({{0, 100, text(A) + text(B), {beg, A, B, beg + 50}}});
    EXPECT_FLOAT_EQ(sorvan_full_get_segment_temperature(ctx.get(), 0), p.temperature + p.temperature_inc)
        << "the segment reports the temperature it was decoded at";
}

// Without fallback the failed decoder's whole sequence is used, from the window start to its end,
// which is the end of the 2.5-s input, not of the 30-s window.
TEST_F(Full, WithoutFallbackTheFailedSequenceIsUsedUncut) {
    script s;
    s.attempts           = {{A}};
    sorvan_full_params p = params_for(s);
    p.temperature_inc    = 0.0f;
    ASSERT_EQ(run(p, 40000), 0);
    EXPECT_EQ(ctx->state->n_fail_p, 0);
    std::string twelve;
    for (int i = 0; i < 12; ++i) twelve += text(A);
    expect_segments({{0, 250, twelve, std::vector<sorvan_token>(12, A)}});
    EXPECT_FLOAT_EQ(sorvan_full_get_segment_temperature(ctx.get(), 0), p.temperature);
    EXPECT_TRUE(ctx->state->history_tokens.empty());
}

// Without timestamps, or as a single segment, a window is one segment of the whole 30 s, cut at the
// end of the 2.5-s input.
TEST_F(Full, NoTimestampsAndSingleSegmentGiveOneSegmentPerWindow) {
    struct mode_case {
        bool no_timestamps, single_segment;
        std::vector<sorvan_token> script, ids;
    };
    const std::vector<mode_case> cases = {
        {true, false, {A, B, eot}, {A, B, eot}},
        {false, true, {beg, A, beg + 50, beg + 50, B, beg + 100, eot}, {beg, A, beg + 50, beg + 50, B, beg + 100, eot}},
    };
    for (const mode_case &c : cases) {
        SCOPED_TRACE(c.no_timestamps);
        script s;
        s.attempts           = {c.script};
        sorvan_full_params p = params_for(s);
        p.no_timestamps      = c.no_timestamps;
        p.single_segment     = c.single_segment;
        ASSERT_EQ(run(p, 40000), 0);
        expect_segments({{0, 250, text(A) + text(B), c.ids}});
    }
}

TEST_F(Full, BeamSearchFollowsTheScriptLikeGreedy) {
    script s;
    s.attempts               = {{beg, A, B, beg + 50, beg + 50, C, beg + 100, eot}};
    const int sampled_before = ctx->state->n_sample;
    sorvan_full_params p     = params_for(s, SORVAN_SAMPLING_BEAM_SEARCH);
    p.n_threads              = 2;
    ASSERT_EQ(run(p, 40000), 0);
    expect_segments({{0, 100, text(A) + text(B), {beg, A, B, beg + 50}}, {100, 200, text(C), {C, beg + 100}}});
    EXPECT_GT(ctx->state->n_sample, sampled_before);
}

TEST_F(Full, RunsThatEndEarly) {
    script s;
    s.attempts = {{beg, A, beg + 50, eot}};
    struct early_case {
        std::string name;
        void (*adjust)(sorvan_full_params &);
        int n_samples;
        int result;
        int level;
        std::string message;
    };
    const std::vector<early_case> cases = {
        {"decoders", [](sorvan_full_params &p) { p.greedy.best_of = 9; }, 40000, -4, TARN_LOG_LEVEL_ERROR,
         "sorvan_full_with_state: too many decoders requested (9), max = 8\n"},
        {"audio_ctx", [](sorvan_full_params &p) { p.audio_ctx = 65; }, 40000, -5, TARN_LOG_LEVEL_ERROR,
         "sorvan_full_with_state: audio_ctx is larger than the maximum allowed (65 > 64)\n"},
        {"duration", [](sorvan_full_params &p) { p.duration_ms = 90; }, 40000, 0, TARN_LOG_LEVEL_WARN,
         "sorvan_full_with_state: input is too short - 90 ms < 100 ms. consider padding the input audio with "
         "silence\n"},
        {"offset", [](sorvan_full_params &p) { p.offset_ms = 2450; }, 40000, 0, TARN_LOG_LEVEL_WARN,
         "ms < 100 ms. consider padding the input audio with silence\n"},
        {"encoder_begin",
         [](sorvan_full_params &p) {
             p.encoder_begin_callback = [](sorvan_context *, sorvan_state *, void *) { return false; };
         },
         40000, 0, TARN_LOG_LEVEL_ERROR, "sorvan_full_with_state: encoder_begin_callback returned false - aborting\n"},
        {"abort", [](sorvan_full_params &p) { p.abort_callback = [](void *) { return true; }; }, 40000, -6,
         TARN_LOG_LEVEL_ERROR, "sorvan_full_with_state: failed to encode\n"},
        {"vad", [](sorvan_full_params &p) { p.vad = true; }, 40000, -1, TARN_LOG_LEVEL_ERROR,
         "sorvan_full: failed to compute VAD\n"},
    };
    for (const early_case &c : cases) {
        SCOPED_TRACE(c.name);
        ctx->state->segments = {sorvan_segment{}};
        sorvan_full_params p = params_for(s);
        c.adjust(p);
        log_capture log;
        EXPECT_EQ(run(p, c.n_samples), c.result);
        EXPECT_TRUE(log.has(c.level, c.message)) << log.text(c.level);
        if (c.name != "vad") {
            EXPECT_TRUE(ctx->state->segments.empty());
        }
    }
}

// An invalid suppression expression leaves the run as the expression library's error.
TEST_F(Full, InvalidSuppressionExpressionLeavesTheRun) {
    script s;
    s.attempts                       = {{beg, A, beg + 50, eot}};
    sorvan_full_params p             = params_for(s);
    p.suppress_regex                 = "([a-z";
    const std::vector<float> samples = chirp(40000);
    EXPECT_THROW(sorvan_full(ctx.get(), p, samples.data(), (int)samples.size()), std::regex_error);
}

TEST_F(Full, LanguageOnlyRunDetectsAndStops) {
    script s;
    s.attempts           = {{beg, A, beg + 50, eot}};
    sorvan_full_params p = params_for(s);
    p.language           = "auto";
    p.detect_language    = true;
    log_capture log;
    ASSERT_EQ(run(p, 40000), 0);
    EXPECT_TRUE(ctx->state->segments.empty());
    const std::string expected = std::string("sorvan_full_with_state: auto-detected language: ") +
                                 sorvan_lang_str(ctx->state->lang_id) + " (p = ";
    EXPECT_TRUE(log.has(TARN_LOG_LEVEL_INFO, expected)) << log.text(TARN_LOG_LEVEL_INFO);
    EXPECT_EQ(s.attempt.load(), -1) << "no text was decoded";
}

// Two processors on 60 s: the second half runs on its own state and its segment moves 30 s on.
TEST_F(Full, ParallelChunksMergeAtTheirOffsets) {
    script s;
    s.attempts           = {{beg, A, beg + 50, eot}};
    sorvan_full_params p = params_for(s);
    std::vector<int> new_segments;
    p.new_segment_callback = [](sorvan_context *, sorvan_state *, int n, void *user) {
        ((std::vector<int> *)user)->push_back(n);
    };
    p.new_segment_callback_user_data = &new_segments;
    const std::vector<float> samples = chirp(960000);
    log_capture log;
    ASSERT_EQ(sorvan_full_parallel(ctx.get(), p, samples.data(), (int)samples.size(), 2), 0);
    expect_segments({{0, 100, text(A), {beg, A, beg + 50}}, {3000, 3100, text(A), {beg, A, beg + 50}}});
    EXPECT_EQ(new_segments, (std::vector<int>{1, 1}));
    EXPECT_TRUE(log.has(TARN_LOG_LEVEL_WARN, "sorvan_full_parallel: split 1 - 00:00:30.000\n"));
    EXPECT_TRUE(log.has(TARN_LOG_LEVEL_WARN, "sorvan_full_parallel: the audio has been split into 2 chunks"));
}

// Two equally likely words at one step: greedy takes the lower id, unless a grammar allows only the
// other, whose rival then loses the grammar penalty.
TEST_F(Full, GrammarSteersBetweenEquallyLikelyWords) {
    static sorvan_token tie[2];
    tie[0] = A;
    tie[1] = B;
    // Keeps the step's tokens at logit 0 (those the library had not suppressed).
    auto filter = [](sorvan_context *ctx, sorvan_state *, const sorvan_token_data *, int n_tokens, float *logits,
                     void *) {
        const sorvan_token beg_                           = ctx->vocab.token_beg;
        const std::vector<std::vector<sorvan_token>> keep = {
            {beg_}, {tie[0], tie[1]}, {beg_ + 50}, {ctx->vocab.token_eot}};
        const std::vector<sorvan_token> &step = keep[std::min(n_tokens, 3)];
        std::vector<float> kept;
        for (sorvan_token id : step) kept.push_back(logits[id] == -INFINITY ? -INFINITY : 0.0f);
        std::fill(logits, logits + sorvan_n_vocab(ctx), -INFINITY);
        for (size_t k = 0; k < step.size(); ++k) logits[step[k]] = kept[k];
    };
    std::vector<sorvan_grammar_element> rule;
    for (unsigned char c : text(B)) rule.push_back({SORVAN_GRETYPE_CHAR, c});
    rule.push_back({SORVAN_GRETYPE_END, 0});
    const sorvan_grammar_element *rules[] = {rule.data()};

    for (bool with_grammar : {false, true}) {
        SCOPED_TRACE(with_grammar);
        script unused;
        sorvan_full_params p     = params_for(unused);
        p.logits_filter_callback = filter;
        if (with_grammar) {
            p.grammar_rules   = rules;
            p.n_grammar_rules = 1;
            p.start_rule      = 0;
        }
        ASSERT_EQ(run(p, 40000), 0);
        const sorvan_token chosen = with_grammar ? B : A;
        expect_segments({{0, 100, text(chosen), {beg, chosen, beg + 50}}});
    }
}

// A decoding position past the text context has no position embedding: the call fails cleanly.
TEST_F(Full, DecodingPastTheTextContextFails) {
    const std::vector<float> samples = chirp(16000);
    ASSERT_EQ(sorvan_pcm_to_mel(ctx.get(), samples.data(), (int)samples.size(), 1), 0);
    ASSERT_EQ(sorvan_encode(ctx.get(), 0, 1), 0);
    const sorvan_token token = A;
    log_capture log;
    EXPECT_EQ(sorvan_decode(ctx.get(), &token, 1, 31, 1), 0);
    EXPECT_NE(sorvan_decode(ctx.get(), &token, 1, 32, 1), 0);
}

} // namespace
