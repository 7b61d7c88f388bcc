// server-response.cpp: the answer of a finished transcription in each response format.
#include "server-response.h"

#include "common-output-text.h"

#include <nlohmann/json.hpp>

#include <zlib.h>

#include <cctype>
#include <sstream>

namespace {

using json = nlohmann::ordered_json;

// Compact, non-ASCII kept as is, invalid UTF-8 replaced by U+FFFD.
std::string dump(const json &j) {
    // Indent -1 gives compact output, `false` keeps non-ASCII bytes unescaped, and the replace
    // handler swaps invalid UTF-8 for U+FFFD, so a bad token text never makes dump() throw.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Runs a writer that takes a stream and an output_source on a string stream and returns everything
// it wrote, so each text format reuses the shared output writers.
template <typename writer>
std::string write_text(writer write, const output_source &src) {
    std::ostringstream out;
    write(out, src);
    return out.str();
}

// Token j of segment i as a word entry. Token times are centiseconds, so multiplying by 0.01 gives
// seconds (t0 = 152 gives 1.52). t_dtw is written unscaled, and -1 means it was not computed. The
// probability is written even when times are left out.
json word_json(sorvan_context *ctx, const sorvan_params &params, int i, int j) {
    const sorvan_token_data token = sorvan_full_get_token_data(ctx, i, j);
    json word                     = {{"word", sorvan_full_get_token_text(ctx, i, j)}};
    if (!params.no_timestamps) {
        word["start"] = token.t0 * 0.01;
        word["end"]   = token.t1 * 0.01;
        word["t_dtw"] = token.t_dtw;
    }
    word["probability"] = token.p;
    return word;
}

json segment_json(sorvan_context *ctx, const sorvan_params &params, int i) {
    json segment = {{"id", i}, {"text", sorvan_full_get_segment_text(ctx, i)}};
    if (!params.no_timestamps) {
        segment["start"] = sorvan_full_get_segment_t0(ctx, i) * 0.01;
        segment["end"]   = sorvan_full_get_segment_t1(ctx, i) * 0.01;
    }
    const sorvan_token eot = sorvan_token_eot(ctx);
    const int n_tokens     = sorvan_full_n_tokens(ctx, i);
    json tokens            = json::array();
    json words             = json::array();
    float sum_logprob      = 0.0f;
    for (int j = 0; j < n_tokens; ++j) {
        const sorvan_token_data token = sorvan_full_get_token_data(ctx, i, j);
        // Ids from the end-of-text token up are skipped, so only tokens below it reach `tokens`,
        // `words` and the log-probability sum.
        if (token.id >= eot) continue;
        tokens.push_back(token.id);
        words.push_back(word_json(ctx, params, i, j));
        sum_logprob += token.log_p;
    }
    segment["tokens"]      = tokens;
    segment["words"]       = words;
    segment["temperature"] = sorvan_full_get_segment_temperature(ctx, i);
    // Divided by every token of the segment; a segment without tokens gives NaN, written as null.
    segment["avg_logprob"]    = sum_logprob / static_cast<float>(n_tokens);
    segment["no_speech_prob"] = sorvan_full_get_segment_no_speech_prob(ctx, i);
    return segment;
}

// Detects the language of the input once more and adds the most probable
// one and every language above 0.001.
void add_language_probabilities(json &out, sorvan_context *ctx, const sorvan_params &params) {
    // Sized lang_max_id() + 1, as sorvan_lang_auto_detect requires for its probability array, so
    // each language id indexes it directly.
    std::vector<float> probs(sorvan_lang_max_id() + 1, 0.0f);
    const int best = sorvan_lang_auto_detect(ctx, 0, params.threads, probs.data());
    // A negative id means detection failed; then none of the three language fields are added, and
    // the rest of the answer is still sent.
    if (best < 0) return;
    out["detected_language"]             = sorvan_lang_str_full(best);
    out["detected_language_probability"] = probs[best];
    json languages                       = json::object();
    for (int id = 0; id < (int)probs.size(); ++id) {
        // Keys are short language codes, while detected_language holds the full name. With
        // probabilities 0.97, 0.02 and 0.0005, only the first two are listed.
        if (probs[id] > 0.001f) languages[sorvan_lang_str(id)] = probs[id];
    }
    out["language_probabilities"] = languages;
}

std::string verbose_json(sorvan_context *ctx, const sorvan_params &params, const std::vector<float> &pcmf32,
                         const std::string &text) {
    json out        = json::object();
    out["task"]     = params.translate ? "translate" : "transcribe";
    out["language"] = sorvan_lang_str_full(sorvan_full_lang_id(ctx));
    // Samples over the 16 kHz rate: 48000 samples give 3.0 seconds.
    out["duration"] = static_cast<float>(pcmf32.size()) / 16000.0f;
    // `text` is the plain-text writer's output, so it matches what the "text" format returns.
    out["text"]     = text;
    json segments   = json::array();
    for (int i = 0; i < sorvan_full_n_segments(ctx); ++i) segments.push_back(segment_json(ctx, params, i));
    out["segments"] = segments;
    if (!params.no_language_probabilities) add_language_probabilities(out, ctx, params);
    return dump(out);
}

// Text bytes over their deflated size: repetitive text, a sign of a decoding loop, compresses well.
double compression_ratio(const std::string &text) {
    // Empty text gives 0 instead of a ratio over a compressed empty input.
    if (text.empty()) return 0.0;
    uLongf size = compressBound(text.size());
    std::vector<Bytef> packed(size);
    // compressBound gives the largest possible deflated size, and compress2 then overwrites `size`
    // with the actual length at level 9. Any zlib failure gives 0.
    if (compress2(packed.data(), &size, reinterpret_cast<const Bytef *>(text.data()), text.size(), 9) != Z_OK) {
        return 0.0;
    }
    // 200 bytes that deflate to 50 give 4.0.
    return static_cast<double>(text.size()) / static_cast<double>(size);
}

// Unlike segment_json, this always writes times, adds seek and compression_ratio, and has no word
// list.
json api_segment(sorvan_context *ctx, int i) {
    const sorvan_token eot = sorvan_token_eot(ctx);
    const int n_tokens     = sorvan_full_n_tokens(ctx, i);
    const std::string text = sorvan_full_get_segment_text(ctx, i);
    json tokens            = json::array();
    float sum_logprob      = 0.0f;
    for (int j = 0; j < n_tokens; ++j) {
        const sorvan_token_data token = sorvan_full_get_token_data(ctx, i, j);
        if (token.id >= eot) continue;
        tokens.push_back(token.id);
        sum_logprob += token.log_p;
    }
    json segment                 = json::object();
    segment["id"]                = i;
    segment["seek"]              = sorvan_full_get_segment_t0(ctx, i); // in 10 ms frames
    segment["start"]             = sorvan_full_get_segment_t0(ctx, i) * 0.01;
    segment["end"]               = sorvan_full_get_segment_t1(ctx, i) * 0.01;
    segment["text"]              = text;
    segment["tokens"]            = tokens;
    segment["temperature"]       = sorvan_full_get_segment_temperature(ctx, i);
    // n_tokens also counts the skipped special tokens. An empty segment gives 0 instead of NaN.
    segment["avg_logprob"]       = n_tokens > 0 ? sum_logprob / static_cast<float>(n_tokens) : 0.0f;
    segment["compression_ratio"] = compression_ratio(text);
    segment["no_speech_prob"]    = sorvan_full_get_segment_no_speech_prob(ctx, i);
    return segment;
}

// Words from text tokens: a token whose text begins with a blank starts a new word; a word runs
// from its first token's start to its last token's end.
void add_api_words(sorvan_context *ctx, int i, json &words) {
    const sorvan_token eot = sorvan_token_eot(ctx);
    std::string word;
    double start = 0.0, end = 0.0;
    auto flush = [&] {
        // Leading blanks are dropped from the word, and a word made only of blanks is not added at
        // all.
        const size_t first = word.find_first_not_of(' ');
        if (first != std::string::npos) words.push_back({{"word", word.substr(first)}, {"start", start}, {"end", end}});
        word.clear();
    };
    for (int j = 0; j < sorvan_full_n_tokens(ctx, i); ++j) {
        const sorvan_token_data token = sorvan_full_get_token_data(ctx, i, j);
        if (token.id >= eot) continue;
        const std::string piece = sorvan_full_get_token_text(ctx, i, j);
        // A blank-led piece closes the word built so far. For pieces " Hello", "," and " world",
        // this yields "Hello," (start of " Hello" to end of ",") and then "world".
        if (!piece.empty() && std::isspace(static_cast<unsigned char>(piece[0]))) flush();
        // The start is taken from the first piece added after a flush.
        if (word.empty()) start = token.t0 * 0.01;
        word += piece;
        end = token.t1 * 0.01;
    }
    // Emits the last word of the segment, which no later blank-led piece would close.
    flush();
}

json api_verbose_json(sorvan_context *ctx, const sorvan_params &params, bool words, size_t n_samples) {
    json out        = json::object();
    out["task"]     = params.translate ? "translate" : "transcribe";
    out["language"] = sorvan_lang_str_full(sorvan_full_lang_id(ctx));
    out["duration"] = static_cast<double>(n_samples) / 16000.0;
    out["text"]     = server_api_text(ctx);
    json segments   = json::array();
    json word_list  = json::array();
    // Words from every segment go into one top-level list, which is added only when `words` is
    // set; segments are always added.
    for (int i = 0; i < sorvan_full_n_segments(ctx); ++i) {
        segments.push_back(api_segment(ctx, i));
        if (words) add_api_words(ctx, i, word_list);
    }
    out["segments"] = segments;
    if (words) out["words"] = word_list;
    return out;
}

} // namespace

std::string server_error_json(const std::string &message) {
    return dump(json{{"error", message}});
}

std::string server_json_dump(const json &j) {
    return dump(j);
}

std::string server_api_error_json(const server_failure &failure) {
    json error       = json::object();
    error["message"] = failure.message;
    // Every status below 500 counts as a request error, not only 4xx.
    error["type"]    = failure.status >= 500 ? "server_error" : "invalid_request_error";
    // An empty param is written as JSON null rather than "".
    error["param"]   = failure.param.empty() ? json(nullptr) : json(failure.param);
    error["code"]    = failure.status;
    return dump(json{{"error", error}});
}

std::string server_api_text(sorvan_context *ctx) {
    std::string text;
    for (int i = 0; i < sorvan_full_n_segments(ctx); ++i) text += sorvan_full_get_segment_text(ctx, i);
    // Only spaces, tabs and newlines are trimmed, at both ends; inner blanks stay. "  Hi there\n"
    // gives "Hi there".
    const size_t first = text.find_first_not_of(" \t\n");
    // Text that is all blanks returns "" here, because substr at npos would throw.
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
}

server_answer server_api_result(sorvan_context *ctx, const sorvan_params &params, const std::string &format, bool words,
                                size_t n_samples) {
    std::vector<std::vector<float>> no_channels;
    // These answers have no channel buffers and an empty file name, so the writers see no speaker
    // audio.
    const output_source src = {ctx, &params, "", n_samples, &no_channels};
    // Plain text here is the trimmed segment join, not the plain-text writer's output.
    if (format == "text") return {server_api_text(ctx), "text/plain; charset=utf-8"};
    if (format == "srt") return {write_text(output_srt, src), "application/x-subrip"};
    if (format == "vtt") return {write_text(output_vtt, src), "text/vtt"};
    if (format == "verbose_json") return {dump(api_verbose_json(ctx, params, words, n_samples)), "application/json"};
    // Any other format name gives the "json" answer.
    return {dump(json{{"text", server_api_text(ctx)}}), "application/json"};
}

server_answer server_format_result(sorvan_context *ctx, const sorvan_params &params, const std::vector<float> &pcmf32,
                                   const std::vector<std::vector<float>> &pcmf32s) {
    const output_source src   = {ctx, &params, "", pcmf32.size(), &pcmf32s};
    const std::string &format = params.response_format;
    // "text", "srt" and "vtt" come straight from the writers. "json", "verbose_json" and any
    // unknown format reuse the plain-text writer's output as their text.
    if (format == "text") return {write_text(output_txt, src), "text/plain; charset=utf-8"};
    if (format == "srt") return {write_text(output_srt, src), "application/x-subrip"};
    if (format == "vtt") return {write_text(output_vtt, src), "text/vtt"};
    const std::string text = write_text(output_txt, src);
    if (format == "verbose_json") return {verbose_json(ctx, params, pcmf32, text), "application/json"};
    return {dump(json{{"text", text}}), "application/json"};
}
