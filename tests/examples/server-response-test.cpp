// server-response-test.cpp: the answers of sorvan-server in each response format, from hand-made
// segments on a small random model, and the language probabilities of verbose_json after a real run.
#include "server-params.h"
#include "server-response.h"
#include "sorvan/short-window-model.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace {

using json = nlohmann::ordered_json;

// Vocabulary for the small model: ids 0 to 3 spell the segment texts built in SetUp, with a quote,
// an apostrophe and a backslash that JSON output must escape; ids 4 and 5 hold a valid multi-byte
// UTF-8 sequence and a byte that is not valid UTF-8.
const std::vector<std::string> k_words = {" Hello", " world", " \"It's\"", " a\\path", " caf\xc3\xa9", " bad\xff"};

sorvan_context *load_english_model() {
    // release() hands the context out of its smart pointer, so TearDownTestSuite must free it with
    // sorvan_free.
    return load_short_window_model(1, true, 51864, k_words).release(); // English only
}

// log_p is derived from p, so expected avg_logprob values can be written as sums of std::log of
// the same probabilities; -1 in t0, t1 or t_dtw marks a token without that time.
sorvan_token_data token(sorvan_token id, float p, int64_t t0, int64_t t1, int64_t t_dtw) {
    sorvan_token_data t = {};
    t.id                = id;
    t.p                 = p;
    t.log_p             = std::log(p);
    t.t0                = t0;
    t.t1                = t1;
    t.t_dtw             = t_dtw;
    return t;
}

// ordered_json keeps members in insertion order, so this list shows the order the formatter wrote
// them in, and the tests compare whole key sequences.
std::vector<std::string> keys(const json &object) {
    std::vector<std::string> names;
    for (auto it = object.begin(); it != object.end(); ++it) names.push_back(it.key());
    return names;
}

class ServerResponse : public ::testing::Test {
  protected:
    // The model is loaded once for the whole suite with log output discarded, then the log
    // callback is reset; each test shares ctx.
    static void SetUpTestSuite() {
        sorvan_log_set([](tarn_log_level, const char *, void *) {}, nullptr);
        ctx = load_english_model();
        sorvan_log_set(nullptr, nullptr);
    }
    static void TearDownTestSuite() { sorvan_free(ctx); }

    // Segments and params are rebuilt before every test because tests mutate them:
    // NonAsciiKeptAndInvalidUtf8Replaced shrinks the segment list and others set format flags.
    // Times are in units of 10 ms, so t1 = 150 gives an end of 1.5 s and t0 = 6150 gives
    // 00:01:01.500.
    void SetUp() override {
        ASSERT_NE(ctx, nullptr);
        const sorvan_token beg = sorvan_token_beg(ctx);
        sorvan_segment first;
        first.t0             = 0;
        first.t1             = 150;
        first.text           = " Hello world";
        first.no_speech_prob = 0.125f;
        first.temperature    = 0.4f;
        // The leading timestamp token is left out of the tokens lists, yet averages divide by all
        // three tokens: (log 0.75 + log 0.25) / 3.
        first.tokens = {token(beg, 0.5f, -1, -1, -1), token(0, 0.75f, 0, 80, -1), token(1, 0.25f, 80, 150, 120)};
        sorvan_segment second;
        second.t0     = 6150;
        second.t1     = 6234;
        second.text   = " \"It's\" a\\path";
        second.tokens = {token(2, 0.5f, 6150, 6200, 6180), token(3, 0.5f, -1, -1, -1)};
        // A segment with no text and no tokens: it yields empty cues, a null average in
        // verbose_json, and 0 in the API form.
        sorvan_segment empty;
        empty.t0                         = 6234;
        empty.t1                         = 6300;
        ctx->state->segments             = {first, second, empty};
        params                           = server_sorvan_params_default();
        // Keeps the detected_language keys out of verbose_json so the fixed key lists below match;
        // the language test leaves it at the default.
        params.no_language_probabilities = true;
    }

    // An empty pcmf32s gives no per-channel audio, which the diarized cases need.
    server_answer answer(const std::string &format, const std::vector<std::vector<float>> &pcmf32s = {}) {
        params.response_format = format;
        return server_format_result(ctx, params, samples, pcmf32s);
    }

    // Stereo buffers where the right channel is louder during the first segment and the left one after.
    std::vector<std::vector<float>> stereo() const {
        std::vector<std::vector<float>> pcmf32s(2, std::vector<float>(samples.size(), 0.1f));
        // 150 * 160 = 24000 samples, the first 1.5 s at 16000 samples per second, which is exactly
        // the first segment; there the right channel (0.5) beats the left (0.1) and gives speaker
        // 1, and afterwards 0.01 against 0.1 gives speaker 0.
        for (size_t i = 0; i < samples.size(); ++i) pcmf32s[1][i] = i < 150 * 160 ? 0.5f : 0.01f;
        return pcmf32s;
    }

    static sorvan_context *ctx;
    sorvan_params params;
    // 63 * 16000 + 8000 = 1016000 samples, reported as a duration of 63.5.
    std::vector<float> samples = std::vector<float>(63 * 16000 + 8000, 0.0f); // 63.5 s
};

sorvan_context *ServerResponse::ctx = nullptr;

// Each segment's text ends with a newline, so the empty third segment adds a lone "\n".
const std::string k_text = " Hello world\n \"It's\" a\\path\n\n";

TEST_F(ServerResponse, LineFormats) {
    const struct {
        const char *format;
        bool stereo;
        int offset_n;
        std::string content_type;
        std::string body;
    } cases[] = {
        {"text", false, 0, "text/plain; charset=utf-8", k_text},
        {"text", true, 0, "text/plain; charset=utf-8",
         "(speaker 1) Hello world\n(speaker 0) \"It's\" a\\path\n(speaker 0)\n"},
        {"srt", false, 4, "application/x-subrip",
         "5\n00:00:00,000 --> 00:00:01,500\n Hello world\n\n"
         "6\n00:01:01,500 --> 00:01:02,340\n \"It's\" a\\path\n\n"
         "7\n00:01:02,340 --> 00:01:03,000\n\n\n"},
        {"vtt", true, 0, "text/vtt",
         "WEBVTT\n\n"
         "00:00:00.000 --> 00:00:01.500\n<v Speaker1> Hello world\n\n"
         "00:01:01.500 --> 00:01:02.340\n<v Speaker0> \"It's\" a\\path\n\n"
         "00:01:02.340 --> 00:01:03.000\n<v Speaker0>\n\n"},
        {"vtt", false, 0, "text/vtt",
         "WEBVTT\n\n"
         "00:00:00.000 --> 00:00:01.500\n Hello world\n\n"
         "00:01:01.500 --> 00:01:02.340\n \"It's\" a\\path\n\n"
         "00:01:02.340 --> 00:01:03.000\n\n\n"},
    };
    // offset_n 4 makes SRT numbering start at 5; with diarize on, text lines take a "(speaker N)"
    // prefix and VTT cues take a "<v SpeakerN>" tag, and the empty segment shows only the label.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.format) + (c.stereo ? " stereo" : ""));
        params.diarize        = c.stereo;
        params.offset_n       = c.offset_n;
        const server_answer a = answer(c.format, c.stereo ? stereo() : std::vector<std::vector<float>>{});
        EXPECT_EQ(a.content_type, c.content_type);
        EXPECT_EQ(a.body, c.body);
    }
}

TEST_F(ServerResponse, JsonIsTheDefault) {
    // Unknown formats such as "xml", and an empty format, are answered as JSON.
    for (const char *format : {"json", "xml", ""}) {
        const server_answer a = answer(format);
        EXPECT_EQ(a.content_type, "application/json") << format;
        EXPECT_EQ(a.body, "{\"text\":\" Hello world\\n \\\"It's\\\" a\\\\path\\n\\n\"}") << format;
    }
}

TEST_F(ServerResponse, ApiFormats) {
    // The API text trims each segment and joins the segments with single spaces, so the empty
    // segment adds nothing.
    const std::string text = "Hello world \"It's\" a\\path";
    const struct {
        const char *format;
        std::string content_type;
        std::string body;
    } cases[] = {
        {"json", "application/json", R"({"text":"Hello world \"It's\" a\\path"})"},
        {"text", "text/plain; charset=utf-8", text},
        {"srt", "application/x-subrip", answer("srt").body},
        {"vtt", "text/vtt", answer("vtt").body},
    };
    // The srt and vtt rows are produced by answer() while the table is built, using the fixture's
    // default params, so the API must match the server output byte for byte.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        // The boolean asks for the word list, as ApiVerboseJson shows, and the sample count sets
        // duration.
        const server_answer a = server_api_result(ctx, params, c.format, false, samples.size());
        EXPECT_EQ(a.content_type, c.content_type);
        EXPECT_EQ(a.body, c.body);
    }
}

TEST_F(ServerResponse, ApiVerboseJson) {
    // The API verbose_json differs from the server form: segments carry seek and
    // compression_ratio, and words are a flat list across segments with leading spaces trimmed.
    const json j = json::parse(server_api_result(ctx, params, "verbose_json", true, samples.size()).body);
    EXPECT_EQ(keys(j), (std::vector<std::string>{"task", "language", "duration", "text", "segments", "words"}));
    EXPECT_EQ(j["task"], "transcribe");
    EXPECT_DOUBLE_EQ(j["duration"].get<double>(), 63.5);
    EXPECT_EQ(j["text"], "Hello world \"It's\" a\\path");
    ASSERT_EQ(j["segments"].size(), 3u);
    const json &s0 = j["segments"][0];
    EXPECT_EQ(keys(s0), (std::vector<std::string>{"id", "seek", "start", "end", "text", "tokens", "temperature",
                                                  "avg_logprob", "compression_ratio", "no_speech_prob"}));
    EXPECT_DOUBLE_EQ(s0["end"].get<double>(), 1.5);
    EXPECT_EQ(s0["tokens"], json::parse("[0,1]"));
    EXPECT_FLOAT_EQ(s0["temperature"].get<float>(), 0.4f);
    // 12 bytes over their 20-byte deflate stream at level 9 (zlib.compress in Python gives the same).
    EXPECT_DOUBLE_EQ(s0["compression_ratio"].get<double>(), 0.6);
    EXPECT_NEAR(s0["avg_logprob"].get<double>(), (std::log(0.75) + std::log(0.25)) / 3.0, 1e-6);
    // The API form writes 0 for an empty segment, whereas VerboseJson expects null.
    EXPECT_EQ(j["segments"][2]["avg_logprob"], 0.0) << "a segment without tokens averages to 0, never null";

    ASSERT_EQ(j["words"].size(), 4u);
    // Word times come from token t0 and t1 divided by 100: 0 to 80 gives 0.0 to 0.8.
    EXPECT_EQ(j["words"][0], json::parse(R"({"word":"Hello","start":0.0,"end":0.8})"));
    EXPECT_EQ(j["words"][1], json::parse(R"({"word":"world","start":0.8,"end":1.5})"));
    EXPECT_EQ(j["words"][2]["word"], "\"It's\"");

    const json without = json::parse(server_api_result(ctx, params, "verbose_json", false, samples.size()).body);
    EXPECT_FALSE(without.contains("words")) << "words only when asked for";
}

TEST_F(ServerResponse, ApiErrorObject) {
    // The status chooses the type: 400 gives invalid_request_error and 500 gives server_error; an
    // empty param is written as null.
    EXPECT_EQ(server_api_error_json({400, "bad \"x\"", "temperature"}),
              R"({"error":{"message":"bad \"x\"","type":"invalid_request_error","param":"temperature","code":400}})");
    EXPECT_EQ(server_api_error_json({500, "failed", ""}),
              R"({"error":{"message":"failed","type":"server_error","param":null,"code":500}})");
}

TEST_F(ServerResponse, NonAsciiKeptAndInvalidUtf8Replaced) {
    // A single segment remains, whose text holds the valid sequence and the invalid byte from
    // k_words.
    ctx->state->segments.resize(1);
    ctx->state->segments[0].text = " caf\xc3\xa9 bad\xff";
    // The valid bytes pass through unescaped, the invalid byte becomes U+FFFD, and the segment's
    // newline is escaped as \n.
    EXPECT_EQ(answer("json").body, "{\"text\":\" caf\xc3\xa9 bad\xef\xbf\xbd\\n\"}");
}

TEST_F(ServerResponse, VerboseJson) {
    params.temperature    = 0.25f;
    const server_answer a = answer("verbose_json");
    EXPECT_EQ(a.content_type, "application/json");
    const json j = json::parse(a.body);
    // Comparing with dump() proves the body has no added whitespace.
    EXPECT_EQ(a.body, j.dump()) << "compact";
    EXPECT_EQ(keys(j), (std::vector<std::string>{"task", "language", "duration", "text", "segments"}));
    EXPECT_EQ(j["task"], "transcribe");
    EXPECT_EQ(j["language"], "english");
    EXPECT_DOUBLE_EQ(j["duration"].get<double>(), 63.5);
    EXPECT_EQ(j["text"], k_text);
    ASSERT_EQ(j["segments"].size(), 3u);

    const json &s0 = j["segments"][0];
    EXPECT_EQ(keys(s0), (std::vector<std::string>{"id", "text", "start", "end", "tokens", "words", "temperature",
                                                  "avg_logprob", "no_speech_prob"}));
    EXPECT_EQ(s0["id"], 0);
    EXPECT_EQ(s0["text"], " Hello world");
    EXPECT_DOUBLE_EQ(s0["start"].get<double>(), 0.0);
    // end = 150 / 100.
    EXPECT_DOUBLE_EQ(s0["end"].get<double>(), 1.5);
    EXPECT_EQ(s0["tokens"], json::parse("[0,1]")) << "the timestamp token is left out";
    ASSERT_EQ(s0["words"].size(), 2u);
    EXPECT_EQ(keys(s0["words"][1]), (std::vector<std::string>{"word", "start", "end", "t_dtw", "probability"}));
    EXPECT_EQ(s0["words"][1]["word"], " world");
    EXPECT_DOUBLE_EQ(s0["words"][1]["start"].get<double>(), 0.8);
    EXPECT_DOUBLE_EQ(s0["words"][1]["end"].get<double>(), 1.5);
    EXPECT_EQ(s0["words"][1]["t_dtw"], 120);
    // A token without a DTW time keeps -1 rather than dropping the field.
    EXPECT_EQ(s0["words"][0]["t_dtw"], -1);
    EXPECT_DOUBLE_EQ(s0["words"][1]["probability"].get<double>(), 0.25);
    // The request temperature of 0.25 set above must not leak into segments.
    EXPECT_FLOAT_EQ(s0["temperature"].get<float>(), 0.4f) << "the segment's own temperature, not the request's";
    // Log probabilities of the two text tokens over all three tokens.
    EXPECT_NEAR(s0["avg_logprob"].get<double>(), (std::log(0.75) + std::log(0.25)) / 3.0, 1e-6);
    EXPECT_DOUBLE_EQ(s0["no_speech_prob"].get<double>(), 0.125);

    // t1 6234 / 100 = 62.34.
    EXPECT_DOUBLE_EQ(j["segments"][1]["end"].get<double>(), 62.34);
    EXPECT_NEAR(j["segments"][1]["avg_logprob"].get<double>(), std::log(0.5), 1e-6);
    EXPECT_TRUE(j["segments"][2]["avg_logprob"].is_null()) << "a segment without tokens has no average";
    EXPECT_EQ(j["segments"][2]["words"], json::array());
}

TEST_F(ServerResponse, VerboseJsonWithoutTimestamps) {
    // no_timestamps removes start and end from both segments and words; translate changes task to
    // "translate".
    params.no_timestamps = true;
    params.translate     = true;
    const json j         = json::parse(answer("verbose_json").body);
    EXPECT_EQ(j["task"], "translate");
    const json &s0 = j["segments"][0];
    EXPECT_EQ(keys(s0), (std::vector<std::string>{"id", "text", "tokens", "words", "temperature", "avg_logprob",
                                                  "no_speech_prob"}));
    EXPECT_EQ(keys(s0["words"][0]), (std::vector<std::string>{"word", "probability"}));
}

// Runs a real decode with language forced to German, then checks that verbose_json reports
// "german" as the language used, while the detected fields come from the library's own detection
// on the same audio.
TEST(ServerResponseLanguages, ProbabilitiesOfTheInput) {
    sorvan_log_set([](tarn_log_level, const char *, void *) {}, nullptr);
    const context_ptr ctx = load_short_window_model(7);
    ASSERT_NE(ctx, nullptr);
    const std::vector<float> samples = chirp(16000);
    sorvan_full_params w             = sorvan_full_default_params(SORVAN_SAMPLING_GREEDY);
    w.n_threads                      = 1;
    w.language                       = "de";
    // Three tokens keep the decode short.
    w.max_tokens                     = 3;
    w.temperature_inc                = 0.0f;
    ASSERT_EQ(sorvan_full(ctx.get(), w, samples.data(), (int)samples.size()), 0);

    sorvan_params params   = server_sorvan_params_default();
    params.threads         = 1;
    params.response_format = "verbose_json";
    // no_language_probabilities is left at its default here, so the detection keys appear.
    const json j           = json::parse(server_format_result(ctx.get(), params, samples, {}).body);

    // The reference: the library's detection on the same input, by itself.
    std::vector<float> probs(sorvan_lang_max_id() + 1);
    const int best = sorvan_lang_auto_detect(ctx.get(), 0, 1, probs.data());
    sorvan_log_set(nullptr, nullptr);
    ASSERT_GE(best, 0);

    EXPECT_EQ(j["language"], "german") << "the language the run used";
    EXPECT_EQ(keys(j),
              (std::vector<std::string>{"task", "language", "duration", "text", "segments", "detected_language",
                                        "detected_language_probability", "language_probabilities"}));
    EXPECT_EQ(j["detected_language"], sorvan_lang_str_full(best));
    EXPECT_FLOAT_EQ(j["detected_language_probability"].get<float>(), probs[best]);
    json expected = json::object();
    for (int id = 0; id <= sorvan_lang_max_id(); ++id) {
        // Only languages above 0.001 are expected; the size check catches any extra language in
        // the response.
        if (probs[id] > 0.001f) expected[sorvan_lang_str(id)] = probs[id];
    }
    ASSERT_EQ(j["language_probabilities"].size(), expected.size());
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        EXPECT_FLOAT_EQ(j["language_probabilities"][it.key()].get<float>(), it.value().get<float>()) << it.key();
    }
}

} // namespace
