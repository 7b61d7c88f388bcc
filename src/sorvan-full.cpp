// The transcription driver: run set-up, then the audio walked window by window, each decoded at
// rising temperatures until its result looks reliable.
#include "sorvan-full.h"
#include "sorvan-segments.h"
#include "sorvan-vad.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr const char *kFull = "sorvan_full_with_state";

// The float just above 1.0 + 1e-6: temperatures up to and including 1.0 are tried.
constexpr float kTemperatureLimit = 1.0f + 1e-6f;

// Detects the language at offset 0 into the state and the run. False after the error line.
bool detect_language(sorvan_context &ctx, sorvan_state &state, sorvan_run &run) {
    std::vector<float> probs(sorvan_lang_max_id() + 1, 0.0f);
    const int id = sorvan_lang_auto_detect_with_state(&ctx, &state, 0, run.params.n_threads, probs.data());
    if (id < 0) {
        SORVAN_LOG_ERROR("%s: failed to auto-detect language\n", kFull);
        return false;
    }
    state.lang_id       = id;
    run.params.language = sorvan_lang_str(id);
    SORVAN_LOG_INFO("%s: auto-detected language: %s (p = %f)\n", kFull, run.params.language, probs[id]);
    return true;
}

bool wants_language_detection(const sorvan_full_params &params) {
    return params.language == nullptr || params.language[0] == '\0' || strcmp(params.language, "auto") == 0 ||
           params.detect_language;
}

std::vector<float> temperature_list(const sorvan_full_params &params) {
    if (params.temperature_inc <= 0.0f) return {params.temperature};
    std::vector<float> list;
    for (float t = params.temperature; t < kTemperatureLimit; t += params.temperature_inc) list.push_back(t);
    // A start at or above the limit would leave nothing to decode with: decode once at the start.
    if (list.empty()) list.push_back(params.temperature);
    return list;
}

int decoder_count(const sorvan_full_params &params) {
    int n = 1;
    if (params.strategy == SORVAN_SAMPLING_GREEDY) n = params.greedy.best_of;
    if (params.strategy == SORVAN_SAMPLING_BEAM_SEARCH)
        n = std::max(params.greedy.best_of, params.beam_search.beam_size);
    return std::max(1, n);
}

// Decoders 1 and up get buffers like decoder 0's and generators seeded with their index.
void prepare_decoders(sorvan_context &ctx, sorvan_state &state, int n_decoders) {
    const size_t n_vocab = ctx.vocab.n_vocab;
    for (int j = 1; j < n_decoders; ++j) {
        sorvan_decoder &d = state.decoders[j];
        d.sequence.tokens.reserve(state.decoders[0].sequence.tokens.capacity());
        d.probs.resize(n_vocab);
        d.logits.resize(n_vocab);
        d.logprobs.resize(n_vocab);
        d.rng.seed(j);
    }
}

// Tokenizes the initial prompt when no prompt tokens were given, then keeps it as the carried
// prompt or puts it in front of the history.
void take_initial_prompt(sorvan_context &ctx, sorvan_state &state, sorvan_run &run) {
    sorvan_full_params &p = run.params;
    if (p.prompt_tokens == nullptr && p.initial_prompt != nullptr) {
        run.initial_prompt.resize(1024);
        int n = sorvan_tokenize(&ctx, p.initial_prompt, run.initial_prompt.data(), 1024);
        if (n < 0) {
            run.initial_prompt.resize(-n);
            n = sorvan_tokenize(&ctx, p.initial_prompt, run.initial_prompt.data(), -n);
        }
        run.initial_prompt.resize(n);
        p.prompt_tokens   = run.initial_prompt.data();
        p.n_prompt_tokens = n;
    }
    if (p.n_prompt_tokens <= 0) return;
    if (!p.carry_initial_prompt) {
        state.history_tokens.insert(state.history_tokens.begin(), p.prompt_tokens, p.prompt_tokens + p.n_prompt_tokens);
        return;
    }
    if (!state.carried_prompt_tokens.empty()) return;
    const int keep = std::max(1, run.n_max_text_ctx - 1);
    if (p.n_prompt_tokens > keep) {
        SORVAN_LOG_WARN("%s: initial prompt is too long (%d tokens), will use only the last %d tokens\n", kFull,
                        p.n_prompt_tokens, keep);
    }
    const int n = std::min(keep, p.n_prompt_tokens);
    state.carried_prompt_tokens.assign(p.prompt_tokens + p.n_prompt_tokens - n, p.prompt_tokens + p.n_prompt_tokens);
}

// Start of transcript; multilingual models add the language and the task.
void build_sot_sequence(sorvan_context &ctx, sorvan_state &state, sorvan_run &run) {
    const sorvan_vocabulary &vocab = ctx.vocab;
    sorvan_full_params &p          = run.params;
    run.sot_sequence               = {vocab.token_sot};
    if (vocab.is_multilingual()) {
        state.lang_id = sorvan_lang_id(p.language);
        run.sot_sequence.push_back(vocab.token_sot + 1 + state.lang_id);
        run.sot_sequence.push_back(p.translate ? vocab.token_translate : vocab.token_transcribe);
    }
    const sorvan_hyperparams &hp = ctx.model.hparams;
    if (hp.n_text_layer == 2 && hp.n_vocab != 51866 && !p.no_timestamps) {
        SORVAN_LOG_WARN("%s: using first release distilled models - forcing no_timestamps\n", kFull);
        p.no_timestamps = true;
    }
    if (p.no_timestamps) run.sot_sequence.push_back(vocab.token_not);
}

// Run set-up after the spectrogram, language and token-time steps: audio range, temperatures,
// decoders, prompt budget and start-of-transcript sequence. 1 to go on, else the run's result.
int set_up_run(sorvan_context &ctx, sorvan_state &state, sorvan_run &run) {
    sorvan_full_params &p  = run.params;
    run.first_window_start = p.offset_ms / 10;
    run.window_end = p.duration_ms != 0 ? run.first_window_start + p.duration_ms / 10 : sorvan_n_len_from_state(&state);
    if (run.window_end < run.first_window_start + SORVAN_MIN_WINDOW_FRAMES) {
        SORVAN_LOG_WARN("%s: input is too short - %d ms < 100 ms. consider padding the input audio with silence\n",
                        kFull, (run.window_end - run.first_window_start) * 10);
        return 0;
    }
    run.temperatures     = temperature_list(p);
    const int n_decoders = decoder_count(p);
    if (n_decoders > SORVAN_MAX_DECODERS) {
        SORVAN_LOG_ERROR("%s: too many decoders requested (%d), max = %d\n", kFull, n_decoders, SORVAN_MAX_DECODERS);
        return -4;
    }
    prepare_decoders(ctx, state, n_decoders);
    if (p.no_context) {
        state.history_tokens.clear();
        state.carried_prompt_tokens.clear();
    }
    run.n_max_text_ctx = std::min(p.max_context, ctx.model.hparams.n_text_ctx / 2);
    take_initial_prompt(ctx, state, run);
    if (p.audio_ctx > ctx.model.hparams.n_audio_ctx) {
        SORVAN_LOG_ERROR("%s: audio_ctx is larger than the maximum allowed (%d > %d)\n", kFull, p.audio_ctx,
                         ctx.model.hparams.n_audio_ctx);
        return -5;
    }
    state.audio_ctx_override = p.audio_ctx;
    build_sot_sequence(ctx, state, run);
    return 1;
}

// Decodes the window at rising temperatures until its best result is reliable, then finishes it.
// The window's advance in mel frames, or a negative result.
int transcribe_window(sorvan_context &ctx, sorvan_state &state, const sorvan_run &run, int window_start) {
    const sorvan_full_params &p = run.params;
    std::vector<sorvan_token> prompt;
    int best = 0;
    for (size_t it = 0; it < run.temperatures.size(); ++it) {
        const float t = run.temperatures[it];
        if (const int rc = sorvan_decode_window(ctx, state, run, window_start, t, prompt); rc != 0) return rc;
        best = sorvan_best_decoder(state, run, t, best);
        if (it + 1 == run.temperatures.size()) break;
        const sorvan_decoder &b = state.decoders[best];
        const bool unreliable =
            b.failed || (b.sequence.logprob_avg < p.logprob_thold && state.no_speech_prob < p.no_speech_thold);
        if (!unreliable) break;
        state.n_fail_p++;
    }
    return sorvan_finish_window(ctx, state, run, window_start, best, prompt);
}

int run_windows(sorvan_context &ctx, sorvan_state &state, const sorvan_run &run) {
    const sorvan_full_params &p = run.params;
    const int first = run.first_window_start, end = run.window_end;
    for (int window_start = first;;) {
        if (p.progress_callback) {
            p.progress_callback(&ctx, &state, 100 * (window_start - first) / (end - first),
                                p.progress_callback_user_data);
        }
        if (window_start + SORVAN_MIN_WINDOW_FRAMES >= end) return 0;
        if (p.encoder_begin_callback && !p.encoder_begin_callback(&ctx, &state, p.encoder_begin_callback_user_data)) {
            SORVAN_LOG_ERROR("%s: encoder_begin_callback returned false - aborting\n", kFull);
            return 0;
        }
        if (!sorvan_encode_internal(ctx, state, window_start, p.n_threads, p.abort_callback,
                                    p.abort_callback_user_data)) {
            SORVAN_LOG_ERROR("%s: failed to encode\n", kFull);
            return -6;
        }
        // Near the end of the audio the earlier text tends to make the model repeat itself.
        if (window_start > first && window_start + 500 >= end) {
            state.history_tokens.clear();
            state.carried_prompt_tokens.clear();
        }
        const int advance = transcribe_window(ctx, state, run, window_start);
        if (advance < 0) return advance;
        window_start += advance;
    }
}

} // namespace

int sorvan_full_run(sorvan_context *ctx, sorvan_state *state, sorvan_full_params params, const float *samples,
                    int n_samples) {
    sorvan_run run;
    run.params = params;
    state->segments.clear();
    if (n_samples > 0) sorvan_pcm_to_mel_with_state(ctx, state, samples, n_samples, params.n_threads);
    if (wants_language_detection(params)) {
        if (!detect_language(*ctx, *state, run)) return -3;
        if (params.detect_language) return 0;
    }
    if (params.token_timestamps) {
        state->token_ts_base    = 0;
        state->token_ts_last    = 0;
        state->token_ts_last_id = 0;
        if (n_samples > 0) sorvan_compute_energy(*state, samples, n_samples);
    }
    const int set_up = set_up_run(*ctx, *state, run);
    // Windows are decoded whole and the model may place its last timestamp after the audio; times
    // stop at the end of the input, or of the range the duration selects. (The spectrogram's
    // length, window_end without a duration, can fall a frame short of the input.)
    const int64_t input_end =
        ((int64_t)std::max(n_samples, 0) + SORVAN_SAMPLE_RATE / 100 - 1) / (SORVAN_SAMPLE_RATE / 100);
    run.time_end = params.duration_ms > 0 ? std::min<int64_t>(run.window_end, input_end) : input_end;
    return set_up == 1 ? run_windows(*ctx, *state, run) : set_up;
}

int sorvan_full_with_state(sorvan_context *ctx, sorvan_state *state, sorvan_full_params params, const float *samples,
                           int n_samples) {
    // This run's times are its input's own: a mapping left by an earlier run must not apply.
    sorvan_vad_mapping_clear(*state);
    return sorvan_full_run(ctx, state, params, samples, n_samples);
}

int sorvan_full_reduce_to_speech(sorvan_context *ctx, const char *caller, const sorvan_full_params &params,
                                 const float *samples, int n_samples, std::vector<float> &reduced) {
    SORVAN_LOG_INFO("%s: VAD is enabled, processing speech segments only\n", caller);
    sorvan_state &state = *ctx->state;
    // The driver counts samples in an int: a reduced buffer longer than that cannot be run.
    if (!sorvan_vad_run(state, params, samples, n_samples, reduced) || reduced.size() > (size_t)INT32_MAX) {
        sorvan_vad_mapping_clear(state);
        SORVAN_LOG_ERROR("%s: failed to compute VAD\n", caller);
        return -1;
    }
    if (reduced.empty()) {
        state.segments.clear();
        return 0;
    }
    return 1;
}

int sorvan_full(sorvan_context *ctx, sorvan_full_params params, const float *samples, int n_samples) {
    if (ctx->state == nullptr) {
        SORVAN_LOG_ERROR("%s: ERROR state was not loaded.\n", __func__);
        return -1;
    }
    if (!params.vad) return sorvan_full_with_state(ctx, ctx->state, params, samples, n_samples);
    std::vector<float> reduced;
    const int step = sorvan_full_reduce_to_speech(ctx, __func__, params, samples, n_samples, reduced);
    if (step != 1) return step;
    return sorvan_full_run(ctx, ctx->state, params, reduced.data(), (int)reduced.size());
}
