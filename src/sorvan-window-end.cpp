// Finishing a window with its chosen decoder: the text it leaves as prompt for the next window,
// the segments its timestamp tokens delimit, and how far the window moves on.
#include "sorvan-dtw.h"
#include "sorvan-full.h"
#include "sorvan-segments.h"

#include <algorithm>
#include <cstdio>

namespace {

const std::string &token_text(const sorvan_context &ctx, sorvan_token id) {
    static const std::string none;
    const auto it = ctx.vocab.token_texts.find(id);
    return it == ctx.vocab.token_texts.end() ? none : it->second;
}

// The history becomes the earlier context the prompt offered (unless the initial prompt is
// carried anyway) followed by the window's accepted text.
void keep_history(sorvan_context &ctx, sorvan_state &state, const sorvan_run &run, const sorvan_decoder &best,
                  const std::vector<sorvan_token> &prompt, bool silence) {
    state.history_tokens.clear();
    if (!run.params.carry_initial_prompt && !prompt.empty() && prompt[0] == ctx.vocab.token_prev) {
        state.history_tokens.assign(prompt.begin() + 1, prompt.end() - run.sot_sequence.size());
    }
    if (silence) return;
    for (int i = 0; i < best.sequence.accepted_len; ++i) state.history_tokens.push_back(best.sequence.tokens[i].id);
}

void print_segment(const sorvan_full_params &p, const sorvan_segment &segment) {
    if (p.print_timestamps) {
        printf("[%s --> %s]  %s\n", sorvan_timestamp_text(segment.t0).c_str(),
               sorvan_timestamp_text(segment.t1).c_str(), segment.text.c_str());
    } else {
        printf("%s", segment.text.c_str());
    }
    fflush(stdout);
}

// Appends a segment, gives its tokens their times and splits it by length when asked. Returns the
// number of segments it became.
int emit_segment(sorvan_context &ctx, sorvan_state &state, const sorvan_full_params &p, sorvan_segment segment) {
    if (p.print_realtime) print_segment(p, segment);
    state.segments.push_back(std::move(segment));
    int n_new = 1;
    if (p.token_timestamps) {
        sorvan_exp_compute_token_level_timestamps(ctx, state, (int)state.segments.size() - 1, p.word_thold,
                                                  p.word_sum_thold);
        if (p.max_len > 0) n_new = sorvan_wrap_segment(ctx, state, p.max_len, p.split_on_word);
    }
    if (p.new_segment_callback && !ctx.params.dtw_token_timestamps) {
        p.new_segment_callback(&ctx, &state, n_new, p.new_segment_callback_user_data);
    }
    return n_new;
}

// Cuts the decoder's tokens into segments at timestamp tokens. Returns the number of segments added.
int emit_segments(sorvan_context &ctx, sorvan_state &state, const sorvan_run &run, int window_start,
                  const sorvan_decoder &best) {
    const sorvan_full_params &p                  = run.params;
    const std::vector<sorvan_token_data> &tokens = best.sequence.tokens;
    const sorvan_token beg                       = ctx.vocab.token_beg;
    // A token drawn when no timestamp had any probability carries timestamp id 0: it starts at the
    // window start, as one drawn for a beam does.
    auto time_of = [&](const sorvan_token_data &token) {
        return window_start + 2 * (int64_t)(std::max(token.timestamp_id, beg) - beg);
    };
    // The last timestamp of a window, or its full advance, can lie past the end of the audio.
    auto segment_of = [&](int64_t t0, int64_t t1, std::string &text, size_t i0, size_t i1, bool speaker_turn) {
        t1 = std::min(t1, run.time_end);
        return sorvan_segment{std::min(t0, t1),
                              t1,
                              std::move(text),
                              state.no_speech_prob,
                              std::vector<sorvan_token_data>(tokens.begin() + i0, tokens.begin() + i1),
                              speaker_turn,
                              state.temperature};
    };

    std::string text;
    int64_t t0        = time_of(tokens[0]);
    size_t i0         = 0;
    bool speaker_turn = false;
    int n_new         = 0;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const sorvan_token id = tokens[i].id;
        if (p.print_special || id < ctx.vocab.token_eot) text += token_text(ctx, id);
        if (p.tinydiarize && id == ctx.vocab.token_solm) speaker_turn = true;
        if (id <= beg || p.single_segment) continue;
        const int64_t t1 = time_of(tokens[i]);
        if (!text.empty()) n_new += emit_segment(ctx, state, p, segment_of(t0, t1, text, i0, i + 1, speaker_turn));
        text.clear();
        while (i + 1 < tokens.size() && tokens[i + 1].id > beg) ++i;
        t0           = t1;
        i0           = i + 1;
        speaker_turn = false;
    }
    if (!text.empty()) {
        const int64_t t1 = window_start + best.window_advance;
        n_new += emit_segment(ctx, state, p, segment_of(t0, t1, text, i0, tokens.size(), speaker_turn));
    }
    return n_new;
}

// The decoder's advance, except that a lone timestamp closing the text moves on by a whole window
// (or the rest of the audio): the model marks the end of what it heard, not where speech resumes.
int window_advance(const sorvan_context &ctx, const sorvan_run &run, int window_start, const sorvan_decoder &best) {
    const std::vector<sorvan_token_data> &tokens = best.sequence.tokens;
    const sorvan_token beg                       = ctx.vocab.token_beg;
    const size_t n                               = tokens.size();
    if (n >= 2 && tokens[n - 1].id > beg && tokens[n - 2].id < beg) {
        return std::min(SORVAN_WINDOW_FRAMES, run.window_end - window_start);
    }
    return best.window_advance;
}

} // namespace

int sorvan_finish_window(sorvan_context &ctx, sorvan_state &state, const sorvan_run &run, int window_start, int best,
                         const std::vector<sorvan_token> &prompt) {
    const sorvan_full_params &p = run.params;
    const sorvan_decoder &b     = state.decoders[best];
    const bool silence          = state.no_speech_prob > p.no_speech_thold && b.sequence.logprob_avg < p.logprob_thold;
    keep_history(ctx, state, run, b, prompt, silence);
    int n_new = 0;
    if (!b.sequence.tokens.empty() && !silence && ctx.model.loaded_count > 0) {
        n_new = emit_segments(ctx, state, run, window_start, b);
    }
    // With alignment times the callback hears of the window's segments once they carry them.
    if (ctx.params.dtw_token_timestamps && n_new > 0) {
        const int n_frames = std::min({b.window_advance, run.window_end - window_start, SORVAN_WINDOW_FRAMES});
        sorvan_align_tokens_dtw(ctx, state, run, (int)state.segments.size() - n_new, n_new, window_start, n_frames,
                                SORVAN_DTW_MEDIAN_WIDTH, p.n_threads);
        if (p.new_segment_callback) p.new_segment_callback(&ctx, &state, n_new, p.new_segment_callback_user_data);
    }
    return window_advance(ctx, run, window_start, b);
}
