// cli-run-params-test.cpp: the mapping of sorvan-cli options onto the context and run records.
#include "cli-options.h"
#include "cli-params.h"
#include "cli-run-params.h"
#include "common-context-params.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <functional>
#include <string>
#include <vector>

namespace {

// Builds a full argument vector with the program name first, as on a real command line, and parses
// it over the defaults. A failed parse is recorded through EXPECT rather than ASSERT, so the test
// goes on with whatever the parser left in params, and the diagnostics are printed with the
// failure.
sorvan_params parsed(const std::vector<std::string> &options) {
    std::vector<std::string> args = {"sorvan-cli"};
    args.insert(args.end(), options.begin(), options.end());
    sorvan_params params = sorvan_params_default();
    std::string diagnostics;
    EXPECT_EQ(sorvan_params_parse(args, params, diagnostics), std::nullopt) << diagnostics;
    return params;
}

// One table row holds the options after the program name, the second argument handed to
// cli_full_params, and a lambda that checks the resulting run record.
struct run_case {
    const char *name;
    std::vector<std::string> options;
    // Passed straight to cli_full_params; the grammar row shows its effect: with it set, "-bs 1"
    // no longer switches the strategy to greedy.
    bool grammar_in_use;
    std::function<void(const sorvan_full_params &)> check;
};

// Each row is parsed on its own from sorvan_params_default(), so options never leak between rows;
// a new mapping is tested by adding a row here.
std::vector<run_case> run_cases() {
    using W = const sorvan_full_params &;
    return {
        {"defaults use beam search with five beams",
         {},
         false,
         [](W w) {
             // With no options the strategy is beam search, and both the beam size and
             // greedy.best_of come out as 5.
             EXPECT_EQ(w.strategy, SORVAN_SAMPLING_BEAM_SEARCH);
             EXPECT_EQ(w.beam_search.beam_size, 5);
             EXPECT_EQ(w.greedy.best_of, 5);
             EXPECT_EQ(w.max_context, 16384); // -mc -1 keeps the library default
             EXPECT_FALSE(w.token_timestamps);
             EXPECT_EQ(w.max_len, 0);
             EXPECT_EQ(w.suppress_regex, nullptr);
             // initial_prompt and vad_model_path must be empty strings, not null, whereas
             // suppress_regex stays null until --suppress-regex is given.
             ASSERT_NE(w.initial_prompt, nullptr);
             EXPECT_STREQ(w.initial_prompt, "");
             EXPECT_STREQ(w.language, "en");
             EXPECT_FALSE(w.print_progress);
             EXPECT_FALSE(w.print_realtime);
             EXPECT_TRUE(w.print_timestamps);
             EXPECT_FLOAT_EQ(w.temperature_inc, 0.2f);
             EXPECT_FALSE(w.vad);
             ASSERT_NE(w.vad_model_path, nullptr);
             EXPECT_STREQ(w.vad_model_path, "");
             // Stays FLT_MAX until -vmsd sets it; the VAD row below gets 9.5 from it.
             EXPECT_EQ(w.vad_params.max_speech_duration_s, FLT_MAX);
             EXPECT_EQ(w.new_segment_callback, nullptr);
             EXPECT_EQ(w.progress_callback, nullptr);
             EXPECT_EQ(w.grammar_rules, nullptr);
         }},
        {"beam size 1 selects greedy",
         {"-bs", "1", "-bo", "3"},
         false,
         [](W w) {
             // A beam size of 1 picks greedy sampling; -bo then lands in greedy.best_of, and
             // beam_size still reads 1.
             EXPECT_EQ(w.strategy, SORVAN_SAMPLING_GREEDY);
             EXPECT_EQ(w.greedy.best_of, 3);
             EXPECT_EQ(w.beam_search.beam_size, 1);
         }},
        {"a grammar in use keeps beam search at beam size 1",
         {"-bs", "1"},
         true,
         [](W w) { EXPECT_EQ(w.strategy, SORVAN_SAMPLING_BEAM_SEARCH); }},
        {"-owts without -ml",
         {"-owts"},
         false,
         [](W w) {
             // -owts on its own turns on token timestamps and sets max_len to 60.
             EXPECT_TRUE(w.token_timestamps);
             EXPECT_EQ(w.max_len, 60);
         }},
        {"-owts with -ml",
         {"-owts", "-ml", "20"},
         false,
         [](W w) {
             // An explicit -ml takes the place of the 60 that -owts would set.
             EXPECT_TRUE(w.token_timestamps);
             EXPECT_EQ(w.max_len, 20);
         }},
        {"-ml alone turns on token timestamps",
         {"-ml", "1"},
         false,
         [](W w) {
             // Any -ml, even 1, turns on token timestamps. By the next rows, -ojf does so too but
             // plain -oj does not; -nf forces temperature_inc to 0 even when -tpi is given, and
             // -mc 0 is kept as 0 instead of the default.
             EXPECT_TRUE(w.token_timestamps);
             EXPECT_EQ(w.max_len, 1);
         }},
        {"-ojf turns on token timestamps", {"-ojf"}, false, [](W w) { EXPECT_TRUE(w.token_timestamps); }},
        {"-oj alone does not", {"-oj"}, false, [](W w) { EXPECT_FALSE(w.token_timestamps); }},
        {"-nf switches the fallback off",
         {"-nf", "-tpi", "0.4"},
         false,
         [](W w) { EXPECT_FLOAT_EQ(w.temperature_inc, 0.0f); }},
        {"-tpi without -nf", {"-tpi", "0.4"}, false, [](W w) { EXPECT_FLOAT_EQ(w.temperature_inc, 0.4f); }},
        {"-nt",
         {"-nt"},
         false,
         [](W w) {
             // -nt sets no_timestamps and also clears print_timestamps, which is true by default.
             EXPECT_TRUE(w.no_timestamps);
             EXPECT_FALSE(w.print_timestamps);
         }},
        {"-mc 0 is taken", {"-mc", "0"}, false, [](W w) { EXPECT_EQ(w.max_context, 0); }},
        {"options of the same meaning",
         {"-t",       "3",        "-ot",   "1500",   "-d",    "2000",
          "-ps",      "-pp",      "-tr",   "-l",     "DE",    "-dl",
          "-sow",     "-ac",      "768",   "-debug", "-tdrz", "--carry-initial-prompt",
          "-sns",     "-tp",      "0.3",   "-et",    "2.0",   "-lpt",
          "-0.7",     "-nth",     "0.4",   "-wt",    "0.2",   "--suppress-regex",
          "^[0-9]+$", "--prompt", "Hello."},
         false,
         [](W w) {
             // One row covers many one-to-one mappings at once; a failure is reported at its field
             // through the lambda's own EXPECT lines.
             EXPECT_EQ(w.n_threads, 3);
             EXPECT_EQ(w.offset_ms, 1500);
             EXPECT_EQ(w.duration_ms, 2000);
             EXPECT_TRUE(w.print_special);
             EXPECT_TRUE(w.print_progress);
             EXPECT_TRUE(w.translate);
             // "-l DE" comes out as "de", so the language is lowercased on its way into the
             // record.
             EXPECT_STREQ(w.language, "de");
             EXPECT_TRUE(w.detect_language);
             EXPECT_TRUE(w.split_on_word);
             EXPECT_EQ(w.audio_ctx, 768);
             EXPECT_TRUE(w.debug_mode);
             EXPECT_TRUE(w.tinydiarize);
             EXPECT_TRUE(w.carry_initial_prompt);
             EXPECT_TRUE(w.suppress_nst);
             EXPECT_FLOAT_EQ(w.temperature, 0.3f);
             EXPECT_FLOAT_EQ(w.entropy_thold, 2.0f);
             EXPECT_FLOAT_EQ(w.logprob_thold, -0.7f);
             EXPECT_FLOAT_EQ(w.no_speech_thold, 0.4f);
             EXPECT_FLOAT_EQ(w.word_thold, 0.2f);
             EXPECT_STREQ(w.suppress_regex, "^[0-9]+$");
             EXPECT_STREQ(w.initial_prompt, "Hello.");
         }},
        {"VAD options",
         {"--vad", "-vm", "vad.bin", "-vt", "0.6", "-vspd", "200", "-vsd", "300", "-vmsd", "9.5", "-vp", "50", "-vo",
          "0.3"},
         false,
         [](W w) {
             // --vad and -vm fill the top-level fields; the remaining options fill vad_params,
             // with milliseconds kept as integers and seconds as floats.
             EXPECT_TRUE(w.vad);
             EXPECT_STREQ(w.vad_model_path, "vad.bin");
             EXPECT_FLOAT_EQ(w.vad_params.threshold, 0.6f);
             EXPECT_EQ(w.vad_params.min_speech_duration_ms, 200);
             EXPECT_EQ(w.vad_params.min_silence_duration_ms, 300);
             EXPECT_FLOAT_EQ(w.vad_params.max_speech_duration_s, 9.5f);
             EXPECT_EQ(w.vad_params.speech_pad_ms, 50);
             EXPECT_FLOAT_EQ(w.vad_params.samples_overlap, 0.3f);
         }},
    };
}

// SCOPED_TRACE adds the row name to every failure, since all rows share this one test.
TEST(CliFullParams, Table) {
    for (const run_case &c : run_cases()) {
        SCOPED_TRACE(c.name);
        const sorvan_params params = parsed(c.options);
        c.check(cli_full_params(params, c.grammar_in_use));
    }
}

// The language and prompt fields are the c_str() pointers of the strings in params, not copies, so
// the run record is only usable while that params object lives unchanged.
TEST(CliFullParams, TextsPointIntoTheOptionRecord) {
    const sorvan_params params = parsed({"-l", "fr", "--prompt", "p"});
    const sorvan_full_params w = cli_full_params(params, false);
    EXPECT_EQ(w.language, params.language.c_str());
    EXPECT_EQ(w.initial_prompt, params.prompt.c_str());
}

// Both hooks are set even by default: the encoder-begin hook answers true and the abort hook
// false, and they are called here with null context and state.
TEST(CliFullParams, HooksNeverStopTheRun) {
    const sorvan_full_params w = cli_full_params(sorvan_params_default(), false);
    ASSERT_NE(w.encoder_begin_callback, nullptr);
    ASSERT_NE(w.abort_callback, nullptr);
    EXPECT_TRUE(w.encoder_begin_callback(nullptr, nullptr, w.encoder_begin_callback_user_data));
    EXPECT_FALSE(w.abort_callback(w.abort_callback_user_data));
}

// By default the GPU and flash attention are on, device 0 is chosen and DTW is off with no
// alignment-head preset.
TEST(CliContextParams, GpuFlashAttentionAndDevice) {
    std::string diagnostics;
    const auto defaults = common_context_params(parsed({}), diagnostics);
    ASSERT_TRUE(defaults);
    EXPECT_TRUE(defaults->use_gpu);
    EXPECT_TRUE(defaults->flash_attn);
    EXPECT_EQ(defaults->gpu_device, 0);
    EXPECT_FALSE(defaults->dtw_token_timestamps);
    EXPECT_EQ(defaults->dtw_aheads_preset, SORVAN_AHEADS_NONE);
    EXPECT_EQ(defaults->dtw_mem_size, 134217728u);

    // diagnostics is shared by both calls, so the final empty check covers both of them.
    const auto changed = common_context_params(parsed({"-ng", "-nfa", "-dev", "2"}), diagnostics);
    ASSERT_TRUE(changed);
    EXPECT_FALSE(changed->use_gpu);
    EXPECT_FALSE(changed->flash_attn);
    EXPECT_EQ(changed->gpu_device, 2);
    EXPECT_EQ(diagnostics, "");
}

// Each known preset name maps to its own enum value and also turns on DTW token timestamps,
// without any diagnostics.
TEST(CliContextParams, DtwPresets) {
    const struct {
        const char *name;
        sorvan_alignment_heads_preset preset;
    } presets[] = {
        {"tiny.en", SORVAN_AHEADS_TINY_EN},     {"tiny", SORVAN_AHEADS_TINY},
        {"base.en", SORVAN_AHEADS_BASE_EN},     {"base", SORVAN_AHEADS_BASE},
        {"small.en", SORVAN_AHEADS_SMALL_EN},   {"small", SORVAN_AHEADS_SMALL},
        {"medium.en", SORVAN_AHEADS_MEDIUM_EN}, {"medium", SORVAN_AHEADS_MEDIUM},
        {"large.v1", SORVAN_AHEADS_LARGE_V1},   {"large.v2", SORVAN_AHEADS_LARGE_V2},
        {"large.v3", SORVAN_AHEADS_LARGE_V3},   {"large.v3.turbo", SORVAN_AHEADS_LARGE_V3_TURBO},
    };
    for (const auto &p : presets) {
        SCOPED_TRACE(p.name);
        std::string diagnostics;
        // "--dtw" is used here and "-dtw" below; both spellings are accepted.
        const auto cparams = common_context_params(parsed({"--dtw", p.name}), diagnostics);
        ASSERT_TRUE(cparams);
        EXPECT_TRUE(cparams->dtw_token_timestamps);
        EXPECT_EQ(cparams->dtw_aheads_preset, p.preset);
        EXPECT_EQ(diagnostics, "");
    }
}

// Names are matched exactly: case, a trailing space, a family without its version and an unknown
// version all fail. Each failure returns an empty result and exactly one error line naming the
// input.
TEST(CliContextParams, UnknownDtwPreset) {
    for (const char *name : {"large", "Tiny", "tiny.en ", "base.EN", "large.v4"}) {
        SCOPED_TRACE(name);
        std::string diagnostics;
        EXPECT_FALSE(common_context_params(parsed({"-dtw", name}), diagnostics));
        EXPECT_EQ(diagnostics, std::string("error: unknown DTW preset '") + name + "'\n");
    }
}

} // namespace
