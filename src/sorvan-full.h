// The transcription driver's pieces: what a run fixes before its first window, decoding one window
// at one temperature, and turning the chosen decoder's tokens into segments.
#pragma once

#include "sorvan-impl.h"

#include <vector>

// Mel frames of a full window, and the least audio (100 ms) worth a window.
constexpr int SORVAN_WINDOW_FRAMES     = 3000;
constexpr int SORVAN_MIN_WINDOW_FRAMES = 10;

// What a run fixes before its first window.
struct sorvan_run {
    sorvan_full_params params;                // the run's own copy; the caller's record is untouched
    std::vector<sorvan_token> initial_prompt; // tokens of params.initial_prompt, when it was tokenized
    std::vector<float> temperatures;          // decoded in order until a result is reliable
    std::vector<sorvan_token> sot_sequence;   // start of transcript, language, task, no-timestamps
    int n_max_text_ctx     = 0;               // most prompt tokens offered to a window
    int first_window_start = 0;               // mel frame of the first window
    int window_end         = 0;               // mel frame where the audio range ends
    int64_t time_end       = 0;               // centiseconds: no segment or token time lies beyond this
};

// Decoders a window uses at temperature t, at least one.
int sorvan_decoders_at(const sorvan_full_params &params, float t);

// Decodes the window at window_start at temperature t with the decoders in use: the prompt pass,
// then one batch per step until every decoder completed or failed, then scoring. prompt receives
// the prompt used. 0, or -7 (cache), -8 (prompt pass) or -9 (step pass) with their error lines.
int sorvan_decode_window(sorvan_context &ctx, sorvan_state &state, const sorvan_run &run, int window_start, float t,
                         std::vector<sorvan_token> &prompt);

// Index of the decoder with the highest score among those in use at t, strictly, so the lowest
// index wins a tie; best when none scores above -infinity.
int sorvan_best_decoder(const sorvan_state &state, const sorvan_run &run, float t, int best);

// Finishes the window at window_start with decoder best: history, segments, alignment. Returns the
// number of mel frames the window advances by.
int sorvan_finish_window(sorvan_context &ctx, sorvan_state &state, const sorvan_run &run, int window_start, int best,
                         const std::vector<sorvan_token> &prompt);

// The driver on state without touching its voice activity mapping: sorvan_full_with_state after
// that mapping is cleared, and the run on reduced audio after it was set.
int sorvan_full_run(sorvan_context *ctx, sorvan_state *state, sorvan_full_params params, const float *samples,
                    int n_samples);

// The voice activity step on the default state for caller (named in its log lines): reduced
// receives the speech of the samples. 1 when reduced holds audio to run; 0 when there is no speech
// (the default state's segments are then emptied); -1 after "failed to compute VAD".
int sorvan_full_reduce_to_speech(sorvan_context *ctx, const char *caller, const sorvan_full_params &params,
                                 const float *samples, int n_samples, std::vector<float> &reduced);
