// params-test.cpp: defaults of the public parameter records, their _by_ref
// forms, the log sink and the version text.
#include "sorvan.h"
#include "sorvan-log.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(ContextParams, Defaults) {
    const sorvan_context_params p = sorvan_context_default_params();
    EXPECT_TRUE(p.use_gpu);
    EXPECT_TRUE(p.flash_attn);
    EXPECT_EQ(p.gpu_device, 0);
    EXPECT_FALSE(p.dtw_token_timestamps);
    EXPECT_EQ(p.dtw_aheads_preset, SORVAN_AHEADS_NONE);
    EXPECT_EQ(p.dtw_n_top, -1);
    EXPECT_EQ(p.dtw_aheads.n_heads, 0u);
    EXPECT_EQ(p.dtw_aheads.heads, nullptr);
    EXPECT_EQ(p.dtw_mem_size, 134217728u);
}

// The by-ref form must match the by-value defaults field for field and be released with
// sorvan_free_context_params; the second free call checks that a null pointer is accepted and does
// not crash.
TEST(ContextParams, ByRefIsAnOwnedCopyOfTheDefaults) {
    sorvan_context_params *p             = sorvan_context_default_params_by_ref();
    const sorvan_context_params by_value = sorvan_context_default_params();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->use_gpu, by_value.use_gpu);
    EXPECT_EQ(p->flash_attn, by_value.flash_attn);
    EXPECT_EQ(p->dtw_n_top, by_value.dtw_n_top);
    EXPECT_EQ(p->dtw_mem_size, by_value.dtw_mem_size);
    sorvan_free_context_params(p);
    sorvan_free_context_params(nullptr);
}

// Pins the numeric values of the preset enum. Only these seven are checked, so the values that
// fall between them are not covered here.
TEST(AlignmentHeadsPreset, Values) {
    EXPECT_EQ(SORVAN_AHEADS_NONE, 0);
    EXPECT_EQ(SORVAN_AHEADS_N_TOP_MOST, 1);
    EXPECT_EQ(SORVAN_AHEADS_CUSTOM, 2);
    EXPECT_EQ(SORVAN_AHEADS_TINY_EN, 3);
    EXPECT_EQ(SORVAN_AHEADS_BASE, 6);
    EXPECT_EQ(SORVAN_AHEADS_MEDIUM, 10);
    EXPECT_EQ(SORVAN_AHEADS_LARGE_V3_TURBO, 14);
}

// The element's size is part of the public record layout; adding or widening a field makes this
// fail.
TEST(GrammarElement, IsEightBytes) {
    EXPECT_EQ(sizeof(sorvan_grammar_element), 8u);
}

TEST(VadParams, Defaults) {
    const sorvan_vad_params p = sorvan_vad_default_params();
    EXPECT_FLOAT_EQ(p.threshold, 0.5f);
    EXPECT_EQ(p.min_speech_duration_ms, 250);
    EXPECT_EQ(p.min_silence_duration_ms, 100);
    // The maximum speech length defaults to FLT_MAX, so compared exactly rather than with a float
    // tolerance.
    EXPECT_EQ(p.max_speech_duration_s, FLT_MAX);
    EXPECT_EQ(p.speech_pad_ms, 30);
    EXPECT_FLOAT_EQ(p.samples_overlap, 0.1f);

    const sorvan_vad_context_params c = sorvan_vad_default_context_params();
    EXPECT_EQ(c.n_threads, 4);
    EXPECT_FALSE(c.use_gpu);
    EXPECT_EQ(c.gpu_device, 0);
}

// Every field that does not depend on the strategy, checked for both.
void expect_common_full_defaults(const sorvan_full_params &p) {
    // The expected thread count is capped at four. On an eight-thread machine min(4, 8) gives 4,
    // and on two threads it gives 2. If hardware_concurrency reports 0, the expectation becomes 0.
    const int hardware = static_cast<int>(std::thread::hardware_concurrency());
    EXPECT_EQ(p.n_threads, std::min(4, hardware));
    EXPECT_EQ(p.max_context, 16384);
    EXPECT_EQ(p.offset_ms, 0);
    EXPECT_EQ(p.duration_ms, 0);
    EXPECT_FALSE(p.translate);
    EXPECT_TRUE(p.no_context);
    EXPECT_FALSE(p.no_timestamps);
    EXPECT_FALSE(p.single_segment);
    EXPECT_FALSE(p.print_special);
    EXPECT_TRUE(p.print_progress);
    EXPECT_FALSE(p.print_realtime);
    EXPECT_TRUE(p.print_timestamps);
    EXPECT_FALSE(p.token_timestamps);
    EXPECT_FLOAT_EQ(p.word_thold, 0.01f);
    EXPECT_FLOAT_EQ(p.word_sum_thold, 0.01f);
    EXPECT_EQ(p.max_len, 0);
    EXPECT_FALSE(p.split_on_word);
    EXPECT_EQ(p.max_tokens, 0);
    EXPECT_FALSE(p.debug_mode);
    EXPECT_EQ(p.audio_ctx, 0);
    EXPECT_FALSE(p.tinydiarize);
    EXPECT_EQ(p.suppress_regex, nullptr);
    EXPECT_EQ(p.initial_prompt, nullptr);
    EXPECT_FALSE(p.carry_initial_prompt);
    EXPECT_EQ(p.prompt_tokens, nullptr);
    EXPECT_EQ(p.n_prompt_tokens, 0);
    // ASSERT_NE here returns from this helper only, so the STREQ below never reads a null
    // language, but the calling test continues.
    ASSERT_NE(p.language, nullptr);
    EXPECT_STREQ(p.language, "en");
    EXPECT_FALSE(p.detect_language);
    EXPECT_TRUE(p.suppress_blank);
    EXPECT_FALSE(p.suppress_nst);
    EXPECT_FLOAT_EQ(p.temperature, 0.0f);
    EXPECT_FLOAT_EQ(p.max_initial_timestamp, 1.0f);
    EXPECT_FLOAT_EQ(p.length_penalty, -1.0f);
    EXPECT_FLOAT_EQ(p.temperature_inc, 0.2f);
    EXPECT_FLOAT_EQ(p.entropy_thold, 2.4f);
    EXPECT_FLOAT_EQ(p.logprob_thold, -1.0f);
    EXPECT_FLOAT_EQ(p.no_speech_thold, 0.6f);
    EXPECT_FLOAT_EQ(p.beam_search.beam_patience, -1.0f);
    EXPECT_EQ(p.new_segment_callback, nullptr);
    EXPECT_EQ(p.new_segment_callback_user_data, nullptr);
    EXPECT_EQ(p.progress_callback, nullptr);
    EXPECT_EQ(p.progress_callback_user_data, nullptr);
    EXPECT_EQ(p.encoder_begin_callback, nullptr);
    EXPECT_EQ(p.encoder_begin_callback_user_data, nullptr);
    EXPECT_EQ(p.abort_callback, nullptr);
    EXPECT_EQ(p.abort_callback_user_data, nullptr);
    EXPECT_EQ(p.logits_filter_callback, nullptr);
    EXPECT_EQ(p.logits_filter_callback_user_data, nullptr);
    EXPECT_EQ(p.grammar_rules, nullptr);
    EXPECT_EQ(p.n_grammar_rules, 0u);
    EXPECT_EQ(p.start_rule, 0u);
    EXPECT_FLOAT_EQ(p.grammar_penalty, 100.0f);
    EXPECT_FALSE(p.vad);
    EXPECT_EQ(p.vad_model_path, nullptr);
    EXPECT_EQ(p.vad_params.min_speech_duration_ms, 250);
    EXPECT_EQ(p.vad_params.max_speech_duration_s, FLT_MAX);
}

// The strategy is held as an int so the cases can be brace-initialised from the enum constants; it
// is cast back in the test body.
struct strategy_case {
    int strategy;
    int best_of;
    int beam_size;
};

class FullParamsByStrategy : public ::testing::TestWithParam<strategy_case> {};

TEST_P(FullParamsByStrategy, Defaults) {
    const strategy_case c = GetParam();
    const auto strategy   = static_cast<sorvan_sampling_strategy>(c.strategy);

    // The by-value and by-ref defaults are checked against the same case, including the shared
    // fields, so the two paths cannot drift apart.
    const sorvan_full_params p = sorvan_full_default_params(strategy);
    EXPECT_EQ(p.strategy, strategy);
    EXPECT_EQ(p.greedy.best_of, c.best_of);
    EXPECT_EQ(p.beam_search.beam_size, c.beam_size);
    expect_common_full_defaults(p);

    sorvan_full_params *r = sorvan_full_default_params_by_ref(strategy);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->strategy, strategy);
    EXPECT_EQ(r->greedy.best_of, c.best_of);
    EXPECT_EQ(r->beam_search.beam_size, c.beam_size);
    expect_common_full_defaults(*r);
    // The by-ref record is owned by the caller and released with sorvan_free_params; an ASSERT
    // failure above returns before this line.
    sorvan_free_params(r);
}

// Each strategy sets its own count and leaves the other at -1. Greedy gives best_of 5 and
// beam_size -1; beam search gives the reverse.
INSTANTIATE_TEST_SUITE_P(Strategies, FullParamsByStrategy,
                         ::testing::Values(strategy_case{SORVAN_SAMPLING_GREEDY, 5, -1},
                                           strategy_case{SORVAN_SAMPLING_BEAM_SEARCH, -1, 5}));

TEST(FullParams, FreeAcceptsNull) {
    sorvan_free_params(nullptr);
}

TEST(Version, Text) {
    EXPECT_STREQ(sorvan_version(), "1.8.3");
}

TEST(OpenvinoHook, DoesNothingAndReturnsOne) {
    // Called with null context and path arguments and the "CPU" device, the hook is expected to
    // return 1 without touching them.
    EXPECT_EQ(sorvan_ctx_init_openvino_encoder(nullptr, nullptr, "CPU", nullptr), 1);
}

// ---- log sink ----

struct captured_log {
    std::vector<tarn_log_level> levels;
    std::vector<std::string> texts;
};

// user_data must point to a captured_log. The text is copied into a std::string, so the sink's
// buffer need not outlive the call.
void capture(tarn_log_level level, const char *text, void *user_data) {
    auto *log = static_cast<captured_log *>(user_data);
    log->levels.push_back(level);
    log->texts.emplace_back(text);
}

TEST(LogSink, InstalledSinkReceivesEveryLevelWithItsUserData) {
    captured_log log;
    sorvan_log_set(capture, &log);
    sorvan_log_internal(TARN_LOG_LEVEL_DEBUG, "%s: debug %d\n", "f", 1);
    sorvan_log_internal(TARN_LOG_LEVEL_ERROR, "%s: failed\n", "g");
    // Restoring the default sink before any ASSERT keeps the global sink from pointing at this
    // test's local log after the test returns.
    sorvan_log_set(nullptr, nullptr);
    ASSERT_EQ(log.texts.size(), 2u);
    EXPECT_EQ(log.levels[0], TARN_LOG_LEVEL_DEBUG);
    EXPECT_EQ(log.texts[0], "f: debug 1\n");
    EXPECT_EQ(log.levels[1], TARN_LOG_LEVEL_ERROR);
    EXPECT_EQ(log.texts[1], "g: failed\n");
}

// Installing a sink through sorvan_log_set also installs the same callback and user data in the
// tensor library. Resetting it leaves a non-null default there that is not capture, with null user
// data.
TEST(LogSink, TheTensorLibraryGetsTheSameSink) {
    captured_log log;
    sorvan_log_set(capture, &log);
    tarn_log_callback callback = nullptr;
    void *user_data            = nullptr;
    tarn_log_get(&callback, &user_data);
    EXPECT_EQ(callback, &capture);
    EXPECT_EQ(user_data, &log);

    sorvan_log_set(nullptr, nullptr);
    tarn_log_get(&callback, &user_data);
    EXPECT_NE(callback, nullptr);
    EXPECT_NE(callback, &capture);
    EXPECT_EQ(user_data, nullptr);
}

TEST(LogSink, MessageLongerThanTheStackBufferArrivesWhole) {
    captured_log log;
    sorvan_log_set(capture, &log);
    // 5000 characters exceed the formatter's stack buffer, so the long-message path must run. The
    // expected text is "h: " plus 5000 x plus "\n", 5004 characters in all.
    const std::string long_text(5000, 'x');
    sorvan_log_internal(TARN_LOG_LEVEL_INFO, "%s: %s\n", "h", long_text.c_str());
    sorvan_log_set(nullptr, nullptr);
    ASSERT_EQ(log.texts.size(), 1u);
    EXPECT_EQ(log.texts[0], "h: " + long_text + "\n");
}

TEST(LogSink, DefaultWritesToStderrAndDropsDebug) {
    captured_log log;
    sorvan_log_set(capture, &log);
    // Installing capture first shows that a null reset replaces an installed sink rather than only
    // setting one when none exists.
    sorvan_log_set(nullptr, nullptr); // restores the default sink
    testing::internal::CaptureStderr();
    sorvan_log_internal(TARN_LOG_LEVEL_DEBUG, "hidden\n");
    sorvan_log_internal(TARN_LOG_LEVEL_WARN, "warned %d\n", 3);
    sorvan_log_internal(TARN_LOG_LEVEL_CONT, "more\n");
    const std::string err = testing::internal::GetCapturedStderr();
    // The default sink drops DEBUG, and WARN and CONT text reaches stderr unchanged and in order;
    // nothing reaches the removed capture sink.
    EXPECT_EQ(err, "warned 3\nmore\n");
    EXPECT_TRUE(log.texts.empty());
}

TEST(Assert, FailingConditionLogsAndAborts) {
    EXPECT_DEATH(SORVAN_ASSERT(1 + 1 == 3), "SORVAN_ASSERT: .*params-test.cpp:[0-9]+: 1 \\+ 1 == 3");
}

} // namespace
