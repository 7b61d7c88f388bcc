// server-response.h: the answer of a finished transcription in each response format.
#pragma once

#include "common-params.h"
#include "sorvan.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

struct server_answer {
    std::string body;
    std::string content_type;
};

// A request the server refuses or cannot serve: the HTTP status, the message, and the form field
// it concerns ("" when none).
struct server_failure {
    int status = 500;
    std::string message;
    std::string param;
};

// The answer in params.response_format ("text", "srt", "vtt",
// "verbose_json", anything else "json") from the last run on the
// context's default state. `pcmf32` is the run's input (its length gives
// the duration, and verbose_json detects the language on it again unless
// language probabilities are off); `pcmf32s` holds the channel buffers
// used for speaker labels with diarize.
server_answer server_format_result(sorvan_context *ctx, const sorvan_params &params, const std::vector<float> &pcmf32,
                                   const std::vector<std::vector<float>> &pcmf32s);

// A compact JSON object {"error": message}.
std::string server_error_json(const std::string &message);

// The error object of the standard transcription API:
// {"error": {"message", "type", "param", "code"}}, with the type named by the status class
// ("invalid_request_error" for 4xx, "server_error" for 5xx) and param null when empty.
std::string server_api_error_json(const server_failure &failure);

// The answer of the standard transcription API in `format` ("json", "text", "srt", "vtt",
// "verbose_json"; the caller has checked the name). `words` adds per-word times to verbose_json;
// `task` is "transcribe" or "translate".
server_answer server_api_result(sorvan_context *ctx, const sorvan_params &params, const std::string &format, bool words,
                                size_t n_samples);

// The transcript as one line of text: the segment texts joined, without surrounding blanks.
std::string server_api_text(sorvan_context *ctx);

// Compact JSON with invalid UTF-8 replaced, as every JSON answer is written.
std::string server_json_dump(const nlohmann::ordered_json &j);
