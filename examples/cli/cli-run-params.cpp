// cli-run-params.cpp: the mapping of sorvan-cli options onto the library's context and run records.
#include "cli-run-params.h"

#include "common-run-params.h"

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
        common_full_params(params, beam ? SORVAN_SAMPLING_BEAM_SEARCH : SORVAN_SAMPLING_GREEDY);
    wparams.carry_initial_prompt = params.carry_initial_prompt;
    wparams.suppress_regex       = params.suppress_regex.empty() ? nullptr : params.suppress_regex.c_str();
    wparams.temperature_inc      = params.no_fallback ? 0.0f : params.temperature_inc;
    // Karaoke scripts, full JSON and length limits all need per-token times.
    wparams.token_timestamps = params.output_words || params.output_json_full || params.max_len > 0;
    wparams.max_len          = params.output_words && params.max_len == 0 ? 60 : params.max_len;

    wparams.encoder_begin_callback           = encoder_begin_hook;
    wparams.encoder_begin_callback_user_data = &g_stop_encoder;
    wparams.abort_callback                   = abort_hook;
    wparams.abort_callback_user_data         = &g_abort_run;
    return wparams;
}
