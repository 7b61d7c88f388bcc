// server-response.cpp: the answer of a finished transcription in each response format.
#include "server-response.h"

#include "common-output-text.h"

#include <nlohmann/json.hpp>

#include <sstream>

namespace {

using json = nlohmann::ordered_json;

// Compact, non-ASCII kept as is, invalid UTF-8 replaced by U+FFFD.
std::string dump(const json &j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

template <typename writer>
std::string write_text(writer write, const output_source &src) {
    std::ostringstream out;
    write(out, src);
    return out.str();
}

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
        if (token.id >= eot) continue;
        tokens.push_back(token.id);
        words.push_back(word_json(ctx, params, i, j));
        sum_logprob += token.log_p;
    }
    segment["tokens"]      = tokens;
    segment["words"]       = words;
    segment["temperature"] = params.temperature;
    // Divided by every token of the segment; a segment without tokens gives NaN, written as null.
    segment["avg_logprob"]    = sum_logprob / static_cast<float>(n_tokens);
    segment["no_speech_prob"] = sorvan_full_get_segment_no_speech_prob(ctx, i);
    return segment;
}

// Detects the language of the input once more and adds the most probable
// one and every language above 0.001.
void add_language_probabilities(json &out, sorvan_context *ctx, const sorvan_params &params) {
    std::vector<float> probs(sorvan_lang_max_id() + 1, 0.0f);
    const int best = sorvan_lang_auto_detect(ctx, 0, params.threads, probs.data());
    if (best < 0) return;
    out["detected_language"]             = sorvan_lang_str_full(best);
    out["detected_language_probability"] = probs[best];
    json languages                       = json::object();
    for (int id = 0; id < (int)probs.size(); ++id) {
        if (probs[id] > 0.001f) languages[sorvan_lang_str(id)] = probs[id];
    }
    out["language_probabilities"] = languages;
}

std::string verbose_json(sorvan_context *ctx, const sorvan_params &params, const std::vector<float> &pcmf32,
                         const std::string &text) {
    json out        = json::object();
    out["task"]     = params.translate ? "translate" : "transcribe";
    out["language"] = sorvan_lang_str_full(sorvan_full_lang_id(ctx));
    out["duration"] = static_cast<float>(pcmf32.size()) / 16000.0f;
    out["text"]     = text;
    json segments   = json::array();
    for (int i = 0; i < sorvan_full_n_segments(ctx); ++i) segments.push_back(segment_json(ctx, params, i));
    out["segments"] = segments;
    if (!params.no_language_probabilities) add_language_probabilities(out, ctx, params);
    return dump(out);
}

} // namespace

std::string server_error_json(const std::string &message) {
    return dump(json{{"error", message}});
}

server_answer server_format_result(sorvan_context *ctx, const sorvan_params &params, const std::vector<float> &pcmf32,
                                   const std::vector<std::vector<float>> &pcmf32s) {
    const output_source src   = {ctx, &params, "", pcmf32.size(), &pcmf32s};
    const std::string &format = params.response_format;
    if (format == "text") return {write_text(output_txt, src), "text/html; charset=utf-8"};
    if (format == "srt") return {write_text(output_srt, src), "application/x-subrip"};
    if (format == "vtt") return {write_text(output_vtt, src), "text/vtt"};
    const std::string text = write_text(output_txt, src);
    if (format == "verbose_json") return {verbose_json(ctx, params, pcmf32, text), "application/json"};
    return {dump(json{{"text", text}}), "application/json"};
}
