// server-response.h: the answer of a finished transcription in each response format.
#pragma once

#include "common-params.h"
#include "sorvan.h"

#include <string>
#include <vector>

struct server_answer {
    std::string body;
    std::string content_type;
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
