// Per-token start and end times of a segment: confident timestamp probabilities mark boundaries,
// voiced lengths divide the spans between them, and the signal's energy envelope moves each text
// token's edges onto where it is loud. Does not split segments.
//
// Divisions: energy envelope, boundaries, energy refinement, entry point.
#include "sorvan-segments.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int kEnergyHalfWidth = 32;                       // the envelope averages 2 x 32 + 1 samples
constexpr int kSamplesPerCs    = SORVAN_SAMPLE_RATE / 100; // samples per centisecond
constexpr int kRefineMargin    = SORVAN_SAMPLE_RATE / 8;   // samples around a token that set its threshold

} // namespace

// ---- energy envelope ----

void sorvan_compute_energy(sorvan_state &state, const float *samples, int n_samples) {
    const int n = std::max(n_samples, 0);
    state.energy.assign(n, 0.0f);
    for (int i = 0; i < n; ++i) {
        const int k0 = std::max(i - kEnergyHalfWidth, 0);
        const int k1 = std::min(i + kEnergyHalfWidth, n - 1);
        float sum    = 0.0f;
        for (int k = k0; k <= k1; ++k) sum += std::fabs(samples[k]);
        state.energy[i] = sum / (2 * kEnergyHalfWidth + 1);
    }
}

namespace {

// ---- boundaries ----

// Spoken weight of a token's text: punctuation and digits take longer to say than letters, and a
// space almost nothing. Each byte of a multi-byte character counts as a letter.
float voice_length(const std::string &text) {
    float length = 0.0f;
    for (char c : text) {
        if (c == ' ') {
            length += 0.01f;
        } else if (c == '!' || c == '.' || c == '?') {
            length += 3.0f;
        } else if (c == ',') {
            length += 2.0f;
        } else if (c >= '0' && c <= '9') {
            length += 3.0f;
        } else {
            length += 1.0f;
        }
    }
    return length;
}

// Sets the voiced lengths and the boundaries the sampled timestamps are sure of, then pins the
// last two tokens to the segment's end. A negative time stays unknown.
void mark_boundaries(const sorvan_vocabulary &vocab, sorvan_state &state, std::vector<sorvan_token_data> &tokens,
                     int64_t t0, int64_t t1, float word_thold, float word_sum_thold) {
    const int n = (int)tokens.size();
    if (tokens[0].id == vocab.token_beg) {
        tokens[0].t0 = tokens[0].t1 = tokens[1].t0 = t0;
        state.token_ts_base = state.token_ts_last = t0;
        state.token_ts_last_id                    = vocab.token_beg;
    } else {
        // After a stretch the model skipped, the previous segment's end lies before this one starts.
        tokens[0].t0 = std::max(state.token_ts_last, t0);
    }
    for (int j = 0; j < n; ++j) {
        sorvan_token_data &token = tokens[j];
        token.voice_length       = voice_length(vocab.token_texts.at(token.id));
        const int64_t tt         = state.token_ts_base + 2 * (int64_t)(token.timestamp_id - vocab.token_beg);
        if (token.timestamp_p > word_thold && token.timestamp_p_sum > word_sum_thold &&
            token.timestamp_id > state.token_ts_last_id && tt <= t1) {
            token.t0 = tt;
            if (j > 0) tokens[j - 1].t1 = tt;
            state.token_ts_last_id = token.timestamp_id;
        }
    }
    tokens[n - 2].t1 = t1;
    tokens[n - 1].t0 = tokens[n - 1].t1 = t1;
    state.token_ts_last                 = t1;
}

// Divides the time from token p0's start to token p1's end among tokens p0 ... p1 by voiced length.
// Tokens that say nothing at all (an empty text each) share the span equally instead of dividing
// by zero.
void divide_span(std::vector<sorvan_token_data> &tokens, int p0, int p1) {
    double psum = 0.0;
    for (int j = p0; j <= p1; ++j) psum += tokens[j].voice_length;
    const double dt = (double)(tokens[p1].t1 - tokens[p0].t0);
    for (int j = p0 + 1; j <= p1; ++j) {
        const double share = psum > 0.0 ? dt * tokens[j - 1].voice_length / psum : dt / (p1 - p0 + 1);
        const int64_t ct   = (int64_t)(tokens[j - 1].t0 + share);
        tokens[j - 1].t1   = ct;
        tokens[j].t0       = ct;
    }
}

// Each run of tokens with unknown ends, up to the next token whose end is known (or the last
// token), shares its time by voiced length.
void fill_gaps(std::vector<sorvan_token_data> &tokens) {
    const int n = (int)tokens.size();
    for (int p0 = 0; p0 < n;) {
        int p1 = p0;
        while (p1 < n && tokens[p1].t1 < 0) ++p1;
        if (p1 == n) p1 = n - 1;
        if (p1 > p0) divide_span(tokens, p0, p1);
        p0 = p1 + 1;
    }
}

// Makes starts follow the previous token's end where the passes above left them unknown or earlier.
void repair(std::vector<sorvan_token_data> &tokens) {
    const int n = (int)tokens.size();
    for (int j = 0; j < n - 1; ++j) {
        if (tokens[j].t1 < 0) tokens[j + 1].t0 = tokens[j].t1;
        if (j > 0 && tokens[j - 1].t1 > tokens[j].t0) {
            tokens[j].t0 = tokens[j - 1].t1;
            tokens[j].t1 = std::max(tokens[j].t1, tokens[j].t0);
        }
    }
}

// ---- energy refinement ----

// The envelope is indexed from the first input sample, as the times are, so time t is sample
// t x 160 for every segment, not only for one that starts at 0.
int64_t time_to_sample(int64_t t, int64_t n_samples) {
    return std::clamp(t * kSamplesPerCs, (int64_t)0, n_samples - 1);
}

int64_t sample_to_time(int64_t k) {
    return k / kSamplesPerCs;
}

// Half the mean of the envelope over the token's samples widened by 1/8 s on each side; zero when
// a token's end lies so far before its start that nothing remains to average.
float loudness_threshold(const std::vector<float> &energy, int64_t s0, int64_t s1) {
    const int64_t ss0 = std::max(s0 - kRefineMargin, (int64_t)0);
    const int64_t ss1 = std::min(s1 + kRefineMargin, (int64_t)energy.size());
    if (ss1 <= ss0) return 0.0f;
    double sum = 0.0;
    for (int64_t k = ss0; k < ss1; ++k) sum += energy[k];
    return (float)(0.5 * sum / (double)(ss1 - ss0));
}

// Moves token j's start back to where the signal rises (not before the previous token's end), or
// forward past leading quiet; then its end forward to where the signal falls (not after the next
// token's start) or back before trailing quiet.
void refine_by_energy(const std::vector<float> &energy, std::vector<sorvan_token_data> &tokens, int j) {
    const int64_t n_samples  = (int64_t)energy.size();
    sorvan_token_data &token = tokens[j];
    int64_t s0               = time_to_sample(token.t0, n_samples);
    const int64_t s1         = time_to_sample(token.t1, n_samples);
    const float threshold    = loudness_threshold(energy, s0, s1);

    int64_t k = s0;
    if (j > 0 && energy[k] > threshold) {
        while (k > 0 && energy[k] > threshold) --k;
        const int64_t start = sample_to_time(k);
        if (start < tokens[j - 1].t1) {
            token.t0 = tokens[j - 1].t1;
        } else {
            token.t0 = start;
            s0       = k;
        }
    } else {
        while (k < s1 && energy[k] < threshold) ++k;
        s0       = k;
        token.t0 = sample_to_time(k);
    }

    k = s1;
    if (energy[k] > threshold) {
        while (k < n_samples - 1 && energy[k] > threshold) ++k;
        token.t1 = sample_to_time(k);
        if (j + 1 < (int)tokens.size()) token.t1 = std::min(token.t1, tokens[j + 1].t0);
    } else {
        while (k > s0 && energy[k] < threshold) --k;
        token.t1 = sample_to_time(k);
    }
}

} // namespace

void sorvan_tokens_keep_inside(std::vector<sorvan_token_data> &tokens, int64_t t0, int64_t t1) {
    for (sorvan_token_data &token : tokens) {
        token.t0 = std::clamp(token.t0, t0, std::max(t0, t1));
        token.t1 = std::clamp(token.t1, token.t0, std::max(token.t0, t1));
    }
}

// ---- entry point ----

void sorvan_exp_compute_token_level_timestamps(sorvan_context &ctx, sorvan_state &state, int i_segment,
                                               float word_thold, float word_sum_thold) {
    if (state.energy.empty()) {
        SORVAN_LOG_ERROR("%s: no signal data available\n", __func__);
        return;
    }
    sorvan_segment &segment                = state.segments[i_segment];
    std::vector<sorvan_token_data> &tokens = segment.tokens;
    if (tokens.empty()) return;
    if (tokens.size() == 1) {
        tokens[0].t0 = segment.t0;
        tokens[0].t1 = segment.t1;
        return;
    }
    mark_boundaries(ctx.vocab, state, tokens, segment.t0, segment.t1, word_thold, word_sum_thold);
    fill_gaps(tokens);
    repair(tokens);
    // Special and timestamp tokens keep the times found so far.
    for (int j = 0; j < (int)tokens.size(); ++j) {
        if (tokens[j].id < ctx.vocab.token_eot) refine_by_energy(state.energy, tokens, j);
    }
    // The passes above can carry a boundary across segments, and the energy refinement can follow
    // a loud stretch past the segment's end.
    sorvan_tokens_keep_inside(tokens, segment.t0, segment.t1);
}
