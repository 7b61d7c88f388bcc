// sorvan.cpp: default parameter records, the log sink, the version and the
// accelerator hook of the speech library's public interface.
#include "sorvan.h"
#include "sorvan-log.h"

#include <algorithm>
#include <cfloat>
#include <cstdarg>
#include <thread>
#include <vector>

// ---- default records ----

namespace {

// Caps the compute threads at four: eight hardware threads give 4, two give 2.
int default_n_threads() {
    const int hardware = static_cast<int>(std::thread::hardware_concurrency());
    // An unknown thread count (0) still needs one compute thread.
    return std::max(1, std::min(4, hardware));
}

} // namespace

// Starts from a zero-initialised record so that any field not set here is zero; dtw_mem_size is
// 1024 * 1024 * 128 = 134,217,728 bytes.
sorvan_context_params sorvan_context_default_params(void) {
    sorvan_context_params params = {};
    params.use_gpu               = true;
    params.flash_attn            = true;
    params.gpu_device            = 0;
    params.dtw_token_timestamps  = false;
    params.dtw_aheads_preset     = SORVAN_AHEADS_NONE;
    params.dtw_n_top             = -1;
    params.dtw_aheads            = {0, nullptr};
    params.dtw_mem_size          = 1024 * 1024 * 128;
    return params;
}

// Returns a heap copy of the defaults that the caller owns and must release with
// sorvan_free_context_params.
sorvan_context_params *sorvan_context_default_params_by_ref(void) {
    return new sorvan_context_params(sorvan_context_default_params());
}

// Releases a record from sorvan_context_default_params_by_ref; deleting a null pointer does
// nothing.
void sorvan_free_context_params(sorvan_context_params *params) {
    delete params;
}

sorvan_vad_params sorvan_vad_default_params(void) {
    sorvan_vad_params params       = {};
    params.threshold               = 0.5f;
    params.min_speech_duration_ms  = 250;
    params.min_silence_duration_ms = 100;
    // With FLT_MAX as the default, the longest speech span is set to the largest float.
    params.max_speech_duration_s   = FLT_MAX;
    params.speech_pad_ms           = 30;
    params.samples_overlap         = 0.1f;
    return params;
}

sorvan_vad_context_params sorvan_vad_default_context_params(void) {
    sorvan_vad_context_params params = {};
    params.n_threads                 = 4;
    params.use_gpu                   = false;
    params.gpu_device                = 0;
    return params;
}

sorvan_full_params sorvan_full_default_params(sorvan_sampling_strategy strategy) {
    // Fields are then grouped by concern; every count and pointer not named below stays zero or
    // null from this initialisation.
    sorvan_full_params params = {}; // callbacks, user data, texts and arrays start empty

    params.strategy    = strategy;
    params.n_threads   = default_n_threads();
    params.max_context = 16384;
    params.offset_ms   = 0;
    params.duration_ms = 0;

    params.translate        = false;
    params.no_context       = true;
    params.no_timestamps    = false;
    params.single_segment   = false;
    params.print_special    = false;
    params.print_progress   = true;
    params.print_realtime   = false;
    params.print_timestamps = true;

    params.token_timestamps = false;
    params.word_thold       = 0.01f;
    params.word_sum_thold   = 0.01f;
    params.max_len          = 0;
    params.split_on_word    = false;
    params.max_tokens       = 0;

    params.debug_mode  = false;
    params.audio_ctx   = 0;
    params.tinydiarize = false;

    params.suppress_regex       = nullptr;
    params.initial_prompt       = nullptr;
    params.carry_initial_prompt = false;
    params.prompt_tokens        = nullptr;
    params.n_prompt_tokens      = 0;

    params.language        = "en";
    params.detect_language = false;

    params.suppress_blank = true;
    params.suppress_nst   = false;

    params.temperature           = 0.0f;
    params.max_initial_timestamp = 1.0f;
    params.length_penalty        = -1.0f;

    params.temperature_inc = 0.2f;
    params.entropy_thold   = 2.4f;
    params.logprob_thold   = -1.0f;
    params.no_speech_thold = 0.6f;

    // Both counts start at -1 and the switch gives 5 only to the chosen strategy. So with beam
    // search at temperature above 0, sorvan_decoders_at reads greedy.best_of (-1) and clamps it to
    // one decoder.
    params.greedy.best_of            = -1;
    params.beam_search.beam_size     = -1;
    params.beam_search.beam_patience = -1.0f;
    // Only the two listed strategies are handled; any other value leaves both counts at -1.
    switch (strategy) {
        case SORVAN_SAMPLING_GREEDY:
            params.greedy.best_of = 5;
            break;
        case SORVAN_SAMPLING_BEAM_SEARCH:
            params.beam_search.beam_size = 5;
            break;
    }

    params.grammar_rules   = nullptr;
    params.n_grammar_rules = 0;
    params.start_rule      = 0;
    params.grammar_penalty = 100.0f;

    params.vad            = false;
    params.vad_model_path = nullptr;
    // Built from sorvan_vad_default_params so that the embedded VAD settings match the standalone
    // defaults.
    params.vad_params     = sorvan_vad_default_params();
    return params;
}

// Heap copy owned by the caller, released with sorvan_free_params.
sorvan_full_params *sorvan_full_default_params_by_ref(sorvan_sampling_strategy strategy) {
    return new sorvan_full_params(sorvan_full_default_params(strategy));
}

void sorvan_free_params(sorvan_full_params *params) {
    delete params;
}

// ---- accelerator hook ----

int sorvan_ctx_init_openvino_encoder_with_state(sorvan_context *ctx, sorvan_state *state, const char *model_path,
                                                const char *device, const char *cache_dir) {
    // Returns 1 whatever the arguments and never touches ctx, state, or the paths.
    return 1; // no such accelerator in this build
}

int sorvan_ctx_init_openvino_encoder(sorvan_context *ctx, const char *model_path, const char *device,
                                     const char *cache_dir) {
    // Forwards with a null state and returns that same 1.
    return sorvan_ctx_init_openvino_encoder_with_state(ctx, nullptr, model_path, device, cache_dir);
}

// ---- logging ----

namespace {

void log_to_stderr(tarn_log_level level, const char *text, void *user_data) {
    // Debug-level messages are dropped. The rest are written as given, with no newline added, and
    // flushed at once.
    if (level == TARN_LOG_LEVEL_DEBUG) return;
    fputs(text, stderr);
    fflush(stderr);
}

// The process-wide sink; set before work starts, then only read.
struct log_sink {
    // Messages go to stderr until sorvan_log_set installs another callback.
    tarn_log_callback callback = log_to_stderr;
    void *user_data            = nullptr;
};

log_sink g_log_sink;

} // namespace

void sorvan_log_set(tarn_log_callback log_callback, void *user_data) {
    // A null callback brings this sink back to stderr, while tarn_log_set still receives the null
    // exactly as passed.
    g_log_sink.callback  = log_callback ? log_callback : log_to_stderr;
    g_log_sink.user_data = user_data;
    tarn_log_set(log_callback, user_data);
}

// Formats into a 1024-byte stack buffer first; a copy of the argument list is kept because the
// first vsnprintf consumes args.
void sorvan_log_internal(tarn_log_level level, const char *format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    va_list retry;
    va_copy(retry, args);
    const int len = vsnprintf(buffer, sizeof(buffer), format, args);
    // vsnprintf returns the length without the terminator: 1023 characters fit, while a
    // 1500-character message returns 1500 and takes the heap path with 1501 bytes. A negative
    // length, a formatting error, reaches no callback.
    if (len >= 0 && static_cast<size_t>(len) < sizeof(buffer)) {
        g_log_sink.callback(level, buffer, g_log_sink.user_data);
    } else if (len >= 0) {
        // Too long for the stack buffer: format again at its exact size.
        std::vector<char> large(static_cast<size_t>(len) + 1);
        vsnprintf(large.data(), large.size(), format, retry);
        g_log_sink.callback(level, large.data(), g_log_sink.user_data);
    }
    // Each va_start and va_copy needs its own va_end before returning.
    va_end(retry);
    va_end(args);
}

// ---- version ----

const char *sorvan_version(void) {
    // The version string is the SORVAN_VERSION macro, fixed when the library is built.
    return SORVAN_VERSION;
}
