// common-print.cpp: the library callbacks through which a front end reports a run as it goes.
#include "common-print.h"
#include "common-colors.h"
#include "common-speaker.h"
#include "common-timestamp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace {

// Colour of a token: its probability cubed picks one of the seven palette entries.
const std::string &probability_color(float p) {
    // The cube pushes middling probabilities toward the low colours: with seven entries, p = 0.9
    // gives 0.729 × 7 ≈ 5.1, so entry 5. p = 1 gives 7, and the clamp brings it to the last entry,
    // 6.
    const std::vector<std::string> &palette = confidence_colors();
    const int k = std::clamp((int)std::floor(std::pow(p, 3.0f) * (float)palette.size()), 0, (int)palette.size() - 1);
    return palette[k];
}

// Reverse video for low, underline for medium, dim for high confidence.
const char *probability_style(float p) {
    // Boundaries belong to the higher band: p = 0.33 is underlined, p = 0.66 is dim.
    return p < 0.33f ? "\033[7m" : p < 0.66f ? "\033[4m" : "\033[2m";
}

// The segment's tokens one by one, each behind the speaker label and in its colour or style.
void print_tokens(sorvan_context *ctx, sorvan_state *state, int i, const sorvan_params &params,
                  const std::string &speaker) {
    // Tokens whose id is at or above the end-of-text token are left out unless print_special is
    // set.
    const sorvan_token eot = sorvan_token_eot(ctx);
    for (int j = 0; j < sorvan_full_n_tokens_from_state(state, i); ++j) {
        const sorvan_token_data token = sorvan_full_get_token_data_from_state(state, i, j);
        if (!params.print_special && token.id >= eot) continue;
        const char *text   = sorvan_full_get_token_text_from_state(ctx, state, i, j);
        // When both -pc and --print-confidence are given, the colours win.
        const char *escape = params.print_colors ? probability_color(token.p).c_str() : probability_style(token.p);
        // The speaker label repeats before every token, and each token ends with a reset so its
        // colour or style does not spill into the next.
        printf("%s%s%s%s", speaker.c_str(), escape, text, "\033[0m");
    }
}

void print_segment(sorvan_context *ctx, sorvan_state *state, int i, const sorvan_print_user_data &data) {
    const sorvan_params &params = *data.params;
    const int64_t t0            = sorvan_full_get_segment_t0_from_state(state, i);
    const int64_t t1            = sorvan_full_get_segment_t1_from_state(state, i);
    if (!params.no_timestamps) printf("[%s --> %s]  ", to_timestamp(t0).c_str(), to_timestamp(t1).c_str());
    std::string speaker;
    // This is the same two-buffer test as output_has_speakers, so the console and the result files
    // label the same segments.
    if (params.diarize && data.pcmf32s->size() == 2) speaker = estimate_diarization_speaker(*data.pcmf32s, t0, t1);
    if (params.print_colors || params.print_confidence) {
        print_tokens(ctx, state, i, params, speaker);
    } else {
        printf("%s%s", speaker.c_str(), sorvan_full_get_segment_text_from_state(state, i));
    }
    if (params.tinydiarize && sorvan_full_get_segment_speaker_turn_next_from_state(state, i)) {
        printf("%s", params.speaker_turn_mark.c_str());
    }
    // With -nt and no --diarize, consecutive segments run together on one line.
    if (!params.no_timestamps || params.diarize) printf("\n");
    // Flushing makes each segment appear as soon as it is decoded, even when stdout is not a
    // terminal.
    fflush(stdout);
}

} // namespace

void sorvan_print_segment_callback(sorvan_context *ctx, sorvan_state *state, int n_new, void *user_data) {
    const auto &data = *static_cast<const sorvan_print_user_data *>(user_data);
    const int n      = sorvan_full_n_segments_from_state(state);
    // The new segments are the last n_new: with n = 5 and n_new = 2 it prints segments 3 and 4. s0
    // of 0 marks the run's first batch.
    const int s0     = n - n_new;
    if (s0 == 0) printf("\n");
    for (int i = s0; i < n; ++i) print_segment(ctx, state, i, data);
}

void sorvan_print_progress_callback(sorvan_context *ctx, sorvan_state *state, int progress, void *user_data) {
    auto *data = static_cast<sorvan_print_user_data *>(user_data);
    // It moves at most one step per call, so a jump lags behind. With step 5, prev 0 and two calls
    // at progress 12, both calls print, and prev becomes 5 and then 10.
    if (progress >= data->progress_prev + data->params->progress_step) {
        data->progress_prev += data->params->progress_step;
        fprintf(stderr, "%s: progress = %3d%%\n", __func__, progress);
    }
}
