// server-request-test.cpp: form fields of a transcription request and the run parameters they lead to.
#include "server-params.h"
#include "server-request.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Each field becomes a multipart entry in req.files with its value as content and an empty file
// name and type. server_apply_form reads these entries.
httplib::Request form(const std::vector<std::pair<std::string, std::string>> &fields) {
    httplib::Request req;
    for (const auto &[name, value] : fields) req.files.emplace(name, httplib::MultipartFormData{name, value, "", ""});
    return req;
}

using P = const sorvan_params &;

struct field_case {
    const char *field;
    const char *value;
    std::function<void(P)> check;
};

// Each case sends one field plus a "file" entry, applied to fresh defaults. Integer fields read
// the leading number: "2000ms" gives 2000 and "768.9" gives 768. Both suppress_non_speech and
// suppress_nst set suppress_nst.
TEST(ServerRequest, EachFieldSetsItsOption) {
    const field_case cases[] = {
        {"offset_t", "1500", [](P p) { EXPECT_EQ(p.offset_t, 1500); }},
        {"offset_n", "3", [](P p) { EXPECT_EQ(p.offset_n, 3); }},
        {"duration", "2000ms", [](P p) { EXPECT_EQ(p.duration, 2000); }},
        {"max_context", "16", [](P p) { EXPECT_EQ(p.max_context, 16); }},
        {"max_len", "42", [](P p) { EXPECT_EQ(p.max_len, 42); }},
        {"best_of", "5", [](P p) { EXPECT_EQ(p.best_of, 5); }},
        {"beam_size", "3", [](P p) { EXPECT_EQ(p.beam_size, 3); }},
        {"audio_ctx", "768.9", [](P p) { EXPECT_EQ(p.audio_ctx, 768); }},
        {"word_thold", "0.25", [](P p) { EXPECT_FLOAT_EQ(p.word_thold, 0.25f); }},
        {"entropy_thold", "2.8", [](P p) { EXPECT_FLOAT_EQ(p.entropy_thold, 2.8f); }},
        {"logprob_thold", "-0.5", [](P p) { EXPECT_FLOAT_EQ(p.logprob_thold, -0.5f); }},
        {"debug_mode", "true", [](P p) { EXPECT_TRUE(p.debug_mode); }},
        {"translate", "y", [](P p) { EXPECT_TRUE(p.translate); }},
        {"diarize", "1", [](P p) { EXPECT_TRUE(p.diarize); }},
        {"tinydiarize", "yes", [](P p) { EXPECT_TRUE(p.tinydiarize); }},
        {"split_on_word", "true", [](P p) { EXPECT_TRUE(p.split_on_word); }},
        {"no_timestamps", "true", [](P p) { EXPECT_TRUE(p.no_timestamps); }},
        {"language", "DE", [](P p) { EXPECT_EQ(p.language, "DE"); }},
        {"detect_language", "true", [](P p) { EXPECT_TRUE(p.detect_language); }},
        {"prompt", "a prompt", [](P p) { EXPECT_EQ(p.prompt, "a prompt"); }},
        {"response_format", "srt", [](P p) { EXPECT_EQ(p.response_format, "srt"); }},
        {"temperature", "0.4", [](P p) { EXPECT_FLOAT_EQ(p.temperature, 0.4f); }},
        {"temperature_inc", "0.1", [](P p) { EXPECT_FLOAT_EQ(p.temperature_inc, 0.1f); }},
        {"suppress_non_speech", "true", [](P p) { EXPECT_TRUE(p.suppress_nst); }},
        {"suppress_nst", "true", [](P p) { EXPECT_TRUE(p.suppress_nst); }},
        {"vad", "true", [](P p) { EXPECT_TRUE(p.vad); }},
        {"vad_threshold", "0.7", [](P p) { EXPECT_FLOAT_EQ(p.vad_threshold, 0.7f); }},
        {"vad_min_speech_duration_ms", "120.7", [](P p) { EXPECT_EQ(p.vad_min_speech_duration_ms, 120); }},
        {"vad_min_silence_duration_ms", "55.5", [](P p) { EXPECT_EQ(p.vad_min_silence_duration_ms, 55); }},
        {"vad_max_speech_duration_s", "12.5", [](P p) { EXPECT_FLOAT_EQ(p.vad_max_speech_duration_s, 12.5f); }},
        {"vad_speech_pad_ms", "40", [](P p) { EXPECT_EQ(p.vad_speech_pad_ms, 40); }},
        {"vad_samples_overlap", "0.3", [](P p) { EXPECT_FLOAT_EQ(p.vad_samples_overlap, 0.3f); }},
        {"no_language_probabilities", "true", [](P p) { EXPECT_TRUE(p.no_language_probabilities); }},
    };
    for (const field_case &c : cases) {
        SCOPED_TRACE(c.field);
        sorvan_params params = server_sorvan_params_default();
        // The "file" entry is present as in a real request, showing that it does not interfere
        // with reading the option field.
        server_apply_form(form({{c.field, c.value}, {"file", "RIFF"}}), params);
        c.check(params);
    }
}

// Fields that are not sent leave earlier values alone. The "model" and "vad_model" fields are
// ignored, so the loaded models stay as configured.
TEST(ServerRequest, AbsentFieldsLeaveTheOptions) {
    sorvan_params params = server_sorvan_params_default();
    params.language      = "de";
    params.best_of       = 9;
    server_apply_form(form({{"file", "RIFF"}, {"vad_model", "/etc/passwd"}, {"model", "other.bin"}}), params);
    EXPECT_EQ(params.language, "de");
    EXPECT_EQ(params.best_of, 9);
    EXPECT_EQ(params.vad_model, "") << "the VAD model cannot be set per request";
    EXPECT_EQ(params.model, "models/tarn-base.en.bin");
}

TEST(ServerRequest, BooleanTexts) {
    // Only these four exact texts are true. Case is significant and no spaces are trimmed, so
    // "True", "Y" and " 1" are false.
    for (const char *yes : {"true", "1", "yes", "y"}) EXPECT_TRUE(server_form_bool(yes)) << yes;
    for (const char *no : {"True", "TRUE", "Y", "on", "0", "false", "", " 1", "yes "}) {
        EXPECT_FALSE(server_form_bool(no)) << no;
    }
    sorvan_params params = server_sorvan_params_default();
    params.translate     = true;
    // A field that is present but not true clears the option instead of leaving it set.
    server_apply_form(form({{"translate", "True"}}), params);
    EXPECT_FALSE(params.translate) << "a field that is not true sets false";
}

// Whatever order the form has, suppress_nst is read second, so its "no" overrides the "true" given
// for suppress_non_speech.
TEST(ServerRequest, SuppressNstIsReadAfterSuppressNonSpeech) {
    sorvan_params params = server_sorvan_params_default();
    server_apply_form(form({{"suppress_nst", "no"}, {"suppress_non_speech", "true"}}), params);
    EXPECT_FALSE(params.suppress_nst);
}

// A value that is not a finite number, or is out of range, fails with 400 and names the field.
// Count fields also refuse negatives and values too large for an int, such as 99999999999 or 1e30.
TEST(ServerRequest, BadNumbersAreRefusedNamingTheField) {
    const char *const any = "a number", *const count = "a number of at least 0";
    const struct {
        const char *field;
        const char *value;
        const char *expects;
    } cases[] = {
        {"offset_t", "abc", count},
        {"best_of", "", any},
        {"audio_ctx", "all", count},
        {"temperature", "hot", any},
        {"vad_speech_pad_ms", "x1", count},
        {"max_len", "99999999999", count},
        {"temperature", "nan", any},
        {"word_thold", "inf", any},
        {"audio_ctx", "1e30", count},
        // Negative offsets, durations and lengths would put times before the input's start.
        {"offset_t", "-5000", count},
        {"offset_n", "-1", count},
        {"duration", "-10", count},
        {"max_len", "-3", count},
        {"audio_ctx", "-1.5", count},
        {"vad_min_speech_duration_ms", "-250", count},
        {"vad_speech_pad_ms", "-30", count},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.field) + "=" + c.value);
        sorvan_params params                        = server_sorvan_params_default();
        const sorvan_params before                  = params;
        const std::optional<server_failure> failure = server_apply_form(form({{c.field, c.value}}), params);
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->status, 400);
        EXPECT_EQ(failure->param, c.field);
        // For example, offset_t=abc gives "'offset_t' expects a number of at least 0, got 'abc'".
        EXPECT_EQ(failure->message, std::string("'") + c.field + "' expects " + c.expects + ", got '" + c.value + "'");
        // Only temperature and offset_t are compared with their values before the call.
        EXPECT_EQ(params.temperature, before.temperature);
        EXPECT_EQ(params.offset_t, before.offset_t);
    }
}

TEST(ServerRequest, RunParameters) {
    sorvan_params params         = server_sorvan_params_default();
    params.threads               = 3;
    params.offset_t              = 250;
    params.duration              = 4000;
    params.language              = "de";
    params.prompt                = "words";
    params.translate             = true;
    params.temperature           = 0.3f;
    params.temperature_inc       = 0.15f;
    params.no_fallback           = true; // accepted but not applied
    params.vad                   = true;
    params.vad_model             = "vad.bin";
    params.vad_threshold         = 0.4f;
    params.vad_speech_pad_ms     = 12;
    const sorvan_full_params w   = server_full_params(params, nullptr, nullptr, nullptr);
    // The library defaults serve as the reference for fields that the server leaves alone.
    const sorvan_full_params def = sorvan_full_default_params(SORVAN_SAMPLING_GREEDY);
    // The default beam_size -1 selects greedy sampling, which uses best_of 2.
    EXPECT_EQ(w.strategy, SORVAN_SAMPLING_GREEDY);
    EXPECT_EQ(w.n_threads, 3);
    EXPECT_EQ(w.offset_ms, 250);
    EXPECT_EQ(w.duration_ms, 4000);
    EXPECT_STREQ(w.language, "de");
    EXPECT_STREQ(w.initial_prompt, "words");
    EXPECT_TRUE(w.translate);
    EXPECT_FLOAT_EQ(w.temperature, 0.3f);
    EXPECT_FLOAT_EQ(w.temperature_inc, 0.15f);
    EXPECT_EQ(w.greedy.best_of, 2);
    EXPECT_EQ(w.max_context, def.max_context) << "-1 keeps the library default";
    // The default max_len of 0 is replaced by 60. An explicit 17 passes through unchanged, as
    // RunParameterRules shows.
    EXPECT_EQ(w.max_len, 60) << "0 becomes 60";
    EXPECT_TRUE(w.no_context);
    EXPECT_FALSE(w.print_realtime);
    EXPECT_TRUE(w.print_timestamps);
    // The default "json" format gives no token timestamps, and "verbose_json" turns them on.
    EXPECT_FALSE(w.token_timestamps) << "json answers need no token times";
    EXPECT_TRUE(w.vad);
    EXPECT_STREQ(w.vad_model_path, "vad.bin");
    EXPECT_FLOAT_EQ(w.vad_params.threshold, 0.4f);
    EXPECT_EQ(w.vad_params.speech_pad_ms, 12);
    // The default maximum of FLT_MAX is copied through unchanged.
    EXPECT_EQ(w.vad_params.max_speech_duration_s, FLT_MAX);
    EXPECT_EQ(w.new_segment_callback, nullptr);
    EXPECT_EQ(w.progress_callback, nullptr);
}

// A beam size above 1 selects beam search and a beam size of 1 falls back to greedy. The explicit
// max_context 0 passes through unchanged.
TEST(ServerRequest, RunParameterRules) {
    sorvan_params params   = server_sorvan_params_default();
    params.beam_size       = 4;
    params.max_context     = 0;
    params.max_len         = 17;
    params.response_format = "verbose_json";
    sorvan_full_params w   = server_full_params(params, nullptr, nullptr, nullptr);
    EXPECT_EQ(w.strategy, SORVAN_SAMPLING_BEAM_SEARCH);
    EXPECT_EQ(w.beam_search.beam_size, 4);
    EXPECT_EQ(w.max_context, 0);
    EXPECT_EQ(w.max_len, 17);
    EXPECT_TRUE(w.token_timestamps);

    // The same params are reused, so only no_timestamps differs from the run above.
    params.no_timestamps = true;
    w                    = server_full_params(params, nullptr, nullptr, nullptr);
    EXPECT_FALSE(w.token_timestamps) << "no token times without timestamps";
    EXPECT_TRUE(w.no_timestamps);
    EXPECT_FALSE(w.print_timestamps);

    params.beam_size = 1;
    EXPECT_EQ(server_full_params(params, nullptr, nullptr, nullptr).strategy, SORVAN_SAMPLING_GREEDY);
}

// The abort callback and its data are always passed through. The segment and progress callbacks
// are set only when print_realtime or print_progress is on, and they use the given user data.
TEST(ServerRequest, CallbacksFollowThePrintingOptions) {
    sorvan_params params               = server_sorvan_params_default();
    sorvan_print_user_data data        = {&params, nullptr, 0};
    int abort_data                     = 0;
    const tarn_abort_callback abort_fn = [](void *) { return false; };
    sorvan_full_params w               = server_full_params(params, &data, abort_fn, &abort_data);
    EXPECT_EQ(w.new_segment_callback, nullptr);
    EXPECT_EQ(w.progress_callback, nullptr);
    EXPECT_EQ(w.abort_callback, abort_fn);
    EXPECT_EQ(w.abort_callback_user_data, &abort_data);

    params.print_realtime = params.print_progress = true;
    w                                             = server_full_params(params, &data, abort_fn, &abort_data);
    EXPECT_EQ(w.new_segment_callback, sorvan_print_segment_callback);
    EXPECT_EQ(w.new_segment_callback_user_data, &data);
    EXPECT_EQ(w.progress_callback, sorvan_print_progress_callback);
    EXPECT_EQ(w.progress_callback_user_data, &data);
    EXPECT_TRUE(w.print_progress);
    // print_progress is passed to the library, while print_realtime is always false there, because
    // output goes through the segment callback instead.
    EXPECT_FALSE(w.print_realtime) << "the library's own printing stays off";
}

} // namespace
