// common-run-params.cpp: the run settings both front ends take from their options in the same way.
#include "common-run-params.h"

namespace {

// These are the same assignments as common_apply_vad_params. vad_model_path points into
// params.vad_model, so that string must stay alive and unchanged while w is used.
void apply_vad_params(const sorvan_params &params, sorvan_full_params &w) {
    w.vad                                = params.vad;
    w.vad_model_path                     = params.vad_model.c_str();
    w.vad_params.threshold               = params.vad_threshold;
    w.vad_params.min_speech_duration_ms  = params.vad_min_speech_duration_ms;
    w.vad_params.min_silence_duration_ms = params.vad_min_silence_duration_ms;
    w.vad_params.max_speech_duration_s   = params.vad_max_speech_duration_s;
    w.vad_params.speech_pad_ms           = params.vad_speech_pad_ms;
    w.vad_params.samples_overlap         = params.vad_samples_overlap;
}

} // namespace

sorvan_full_params common_full_params(const sorvan_params &params, sorvan_sampling_strategy strategy) {
    // Starting from the library defaults for the strategy means every field not set below keeps
    // the library's value.
    sorvan_full_params w = sorvan_full_default_params(strategy);

    w.n_threads = params.threads;
    // Only -1, or any negative value, keeps the library's context size; 0 is passed through and
    // overrides it.
    if (params.max_context >= 0) w.max_context = params.max_context;
    w.offset_ms   = params.offset_t;
    w.duration_ms = params.duration;

    // Segments are printed by the programs' own callbacks, not by the library.
    w.print_realtime   = false;
    w.print_special    = params.print_special;
    w.print_progress   = params.print_progress;
    // Both fields come from the one option: timestamps are printed exactly when they are produced.
    w.print_timestamps = !params.no_timestamps;
    w.no_timestamps    = params.no_timestamps;

    w.translate             = params.translate;
    // This pointer and initial_prompt below point into params' strings, so editing params.language
    // or params.prompt afterwards changes or invalidates them.
    w.language              = params.language.c_str();
    w.detect_language       = params.detect_language;
    w.split_on_word         = params.split_on_word;
    w.audio_ctx             = params.audio_ctx;
    w.debug_mode            = params.debug_mode;
    w.tinydiarize           = params.tinydiarize;
    w.suppress_nst          = params.suppress_nst;
    w.temperature           = params.temperature;
    w.temperature_inc       = params.temperature_inc;
    w.entropy_thold         = params.entropy_thold;
    w.logprob_thold         = params.logprob_thold;
    w.no_speech_thold       = params.no_speech_thold;
    // Both candidate counts are set whatever the strategy.
    w.greedy.best_of        = params.best_of;
    w.beam_search.beam_size = params.beam_size;
    w.initial_prompt        = params.prompt.c_str();
    w.word_thold            = params.word_thold;

    // The VAD fields go last and overwrite whatever the defaults held.
    apply_vad_params(params, w);
    return w;
}
