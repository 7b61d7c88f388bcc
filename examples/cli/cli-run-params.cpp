// cli-run-params.cpp: the mapping of sorvan-cli options onto the library's context and run records.
#include "cli-run-params.h"

#include "common-vad-params.h"

#include <atomic>

namespace {

// Flags behind the encoder and abort hooks. Nothing in this program sets
// them, so the hooks never stop a run; they are where an interrupt would
// be wired.
std::atomic<bool> g_stop_encoder{false};
std::atomic<bool> g_abort_run{false};

bool encoder_begin_hook(sorvan_context *, sorvan_state *, void *user_data) {
    return !static_cast<std::atomic<bool> *>(user_data)->load();
}

bool abort_hook(void *user_data) {
    return static_cast<std::atomic<bool> *>(user_data)->load();
}

} // namespace

sorvan_full_params cli_full_params(const sorvan_params &params, bool grammar_in_use) {
    const bool beam = grammar_in_use || params.beam_size > 1;
    sorvan_full_params wparams =
        sorvan_full_default_params(beam ? SORVAN_SAMPLING_BEAM_SEARCH : SORVAN_SAMPLING_GREEDY);

    wparams.n_threads = params.threads;
    if (params.max_context >= 0) wparams.max_context = params.max_context;
    wparams.offset_ms   = params.offset_t;
    wparams.duration_ms = params.duration;

    wparams.print_special    = params.print_special;
    wparams.print_progress   = params.print_progress;
    wparams.print_realtime   = false;
    wparams.print_timestamps = !params.no_timestamps;
    wparams.no_timestamps    = params.no_timestamps;

    wparams.translate             = params.translate;
    wparams.language              = params.language.c_str();
    wparams.detect_language       = params.detect_language;
    wparams.split_on_word         = params.split_on_word;
    wparams.audio_ctx             = params.audio_ctx;
    wparams.debug_mode            = params.debug_mode;
    wparams.tinydiarize           = params.tinydiarize;
    wparams.carry_initial_prompt  = params.carry_initial_prompt;
    wparams.suppress_nst          = params.suppress_nst;
    wparams.temperature           = params.temperature;
    wparams.entropy_thold         = params.entropy_thold;
    wparams.logprob_thold         = params.logprob_thold;
    wparams.no_speech_thold       = params.no_speech_thold;
    wparams.greedy.best_of        = params.best_of;
    wparams.beam_search.beam_size = params.beam_size;

    // Karaoke scripts, full JSON and length limits all need per-token times.
    wparams.token_timestamps = params.output_words || params.output_json_full || params.max_len > 0;
    wparams.word_thold       = params.word_thold;
    wparams.max_len          = params.output_words && params.max_len == 0 ? 60 : params.max_len;

    wparams.suppress_regex  = params.suppress_regex.empty() ? nullptr : params.suppress_regex.c_str();
    wparams.initial_prompt  = params.prompt.c_str();
    wparams.temperature_inc = params.no_fallback ? 0.0f : params.temperature_inc;

    common_apply_vad_params(params, wparams);

    wparams.encoder_begin_callback           = encoder_begin_hook;
    wparams.encoder_begin_callback_user_data = &g_stop_encoder;
    wparams.abort_callback                   = abort_hook;
    wparams.abort_callback_user_data         = &g_abort_run;
    return wparams;
}
