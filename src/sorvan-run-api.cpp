// sorvan-run-api.cpp: public entry points of the run state's spectrogram and its timing report.
//
// Divisions: spectrogram, timings.
#include "sorvan-impl.h"

#include <cstdlib>
#include <cstring>

// ---- spectrogram ----

int sorvan_pcm_to_mel_with_state(sorvan_context *ctx, sorvan_state *state, const float *samples, int n_samples,
                                 int n_threads) {
    const int64_t t_start_us          = tarn_time_us();
    const sorvan_filters &filters     = ctx->model.filters;
    // The bank borrows the model's filter data for this call only; sorvan_mel_compute writes its
    // result into state->mel.
    const sorvan_mel_filter_bank bank = {filters.n_filters, filters.n_bins, filters.data.data()};
    // On failure this returns -1 and adds nothing to t_mel_us, so only successful computations
    // count toward the mel time.
    if (!sorvan_mel_compute(samples, n_samples, n_threads, bank, state->mel)) return -1;
    state->t_mel_us += tarn_time_us() - t_start_us;
    return 0;
}

int sorvan_pcm_to_mel(sorvan_context *ctx, const float *samples, int n_samples, int n_threads) {
    return sorvan_pcm_to_mel_with_state(ctx, ctx->state, samples, n_samples, n_threads);
}

namespace {

int set_mel(sorvan_context *ctx, sorvan_state *state, const float *data, int n_len, int n_mel) {
    // The band count must equal the model filter bank's filter count; for example, a bank of 80
    // filters accepts only n_mel 80.
    const int expected = ctx->model.filters.n_filters;
    if (n_mel != expected) {
        SORVAN_LOG_ERROR("%s: invalid number of mel bands: %d (expected %d)\n", "sorvan_set_mel_with_state", n_mel,
                         expected);
        return -1;
    }
    // A negative frame count would size the array from a wrapped product.
    if (n_len < 0) {
        SORVAN_LOG_ERROR("%s: invalid number of mel frames: %d\n", "sorvan_set_mel_with_state", n_len);
        return -1;
    }
    sorvan_mel &mel  = state->mel;
    mel.n_len_padded = n_len;
    mel.n_len        = n_len;
    mel.n_bands      = n_mel;
    // Copies n_len * n_mel floats, so data must hold at least that many; for example, 3000 frames
    // of 80 bands copies 240000 values, and n_len 0 leaves the data empty.
    mel.data.assign(data, data + (size_t)n_len * n_mel);
    return 0;
}

} // namespace

int sorvan_set_mel_with_state(sorvan_context *ctx, sorvan_state *state, const float *data, int n_len, int n_mel) {
    return set_mel(ctx, state, data, n_len, n_mel);
}

int sorvan_set_mel(sorvan_context *ctx, const float *data, int n_len, int n_mel) {
    return set_mel(ctx, ctx->state, data, n_len, n_mel);
}

int sorvan_n_len_from_state(sorvan_state *state) {
    return state->mel.n_len;
}

int sorvan_n_len(sorvan_context *ctx) {
    return ctx->state->mel.n_len;
}

// ---- timings ----

namespace {

// A count of 0 runs is treated as 1, so a phase that never ran reports its total instead of
// dividing by zero; for example, 5000 us over 4 runs gives 1.25 ms.
float per_run_ms(int64_t total_us, int32_t runs) {
    return 1e-3f * total_us / std::max(1, runs);
}

void print_phase(const char *f, const char *name, int64_t total_us, int32_t runs) {
    // The printed run count is clamped to at least 1 as well, matching the divisor used for the
    // per-run figure.
    SORVAN_LOG_INFO("%s: %8s time = %8.2f ms / %5d runs ( %8.2f ms per run)\n", f, name, total_us / 1000.0f,
                    std::max(1, runs), per_run_ms(total_us, runs));
}

} // namespace

sorvan_timings *sorvan_get_timings(sorvan_context *ctx) {
    if (ctx->state == nullptr) return nullptr;
    const sorvan_state &s = *ctx->state;
    // The result comes from calloc, so the caller releases it with free; it is nullptr when there
    // is no default state or the allocation fails. Load and mel times are not included.
    auto *t               = static_cast<sorvan_timings *>(calloc(1, sizeof(sorvan_timings)));
    if (t == nullptr) return nullptr;
    t->sample_ms = per_run_ms(s.t_sample_us, s.n_sample);
    t->encode_ms = per_run_ms(s.t_encode_us, s.n_encode);
    t->decode_ms = per_run_ms(s.t_decode_us, s.n_decode);
    t->batchd_ms = per_run_ms(s.t_batchd_us, s.n_batchd);
    t->prompt_ms = per_run_ms(s.t_prompt_us, s.n_prompt);
    return t;
}

void sorvan_print_timings(sorvan_context *ctx) {
    const char *f       = "sorvan_print_timings";
    // Total time runs from load_start_us, which sorvan_reset_timings moves to the moment of the
    // reset.
    const int64_t t_end = tarn_time_us();
    SORVAN_LOG_INFO("\n");
    SORVAN_LOG_INFO("%s:     load time = %8.2f ms\n", f, ctx->load_time_us / 1000.0f);
    if (const sorvan_state *s = ctx->state) {
        SORVAN_LOG_INFO("%s:     fallbacks = %3d p / %3d h\n", f, s->n_fail_p, s->n_fail_h);
        SORVAN_LOG_INFO("%s:      mel time = %8.2f ms\n", f, s->t_mel_us / 1000.0f);
        print_phase(f, "sample", s->t_sample_us, s->n_sample);
        print_phase(f, "encode", s->t_encode_us, s->n_encode);
        print_phase(f, "decode", s->t_decode_us, s->n_decode);
        print_phase(f, "batchd", s->t_batchd_us, s->n_batchd);
        print_phase(f, "prompt", s->t_prompt_us, s->n_prompt);
    }
    SORVAN_LOG_INFO("%s:    total time = %8.2f ms\n", f, (t_end - ctx->load_start_us) / 1000.0f);
}

void sorvan_reset_timings(sorvan_context *ctx) {
    // Moving the start point restarts the total-time count even without a state; load_time_us is
    // left unchanged, and the counters are zeroed only when a default state exists.
    ctx->load_start_us = tarn_time_us();
    if (sorvan_state *s = ctx->state) {
        s->t_sample_us = s->t_encode_us = s->t_decode_us = s->t_batchd_us = s->t_prompt_us = s->t_mel_us = 0;
        s->n_sample = s->n_encode = s->n_decode = s->n_batchd = s->n_prompt = 0;
        s->n_fail_p = s->n_fail_h = 0;
    }
}
