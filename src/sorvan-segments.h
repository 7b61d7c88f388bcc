// Per-token times of a transcript segment, splitting of long segments and the timestamp text
// that the library's own printing uses. The driver calls these after it emits each segment.
#pragma once

#include "sorvan-impl.h"

#include <cstdint>
#include <string>

// Fills state.energy with one value per sample: the mean of |samples| over the 65 samples centred
// on it, counting only those inside the buffer but always dividing by 65. An empty input leaves
// the envelope empty.
void sorvan_compute_energy(sorvan_state &state, const float *samples, int n_samples);

// Gives each token of segment i_segment its start and end (t0, t1, centiseconds) and its voiced
// length. A token whose timestamp probability exceeds word_thold and whose timestamp-probability
// sum exceeds word_sum_thold marks a boundary; the spans between boundaries are divided by voiced
// length, then each text token's edges move onto the loudness of state.energy (indexed from the
// first input sample: time t is sample t x 160). Every token ends up inside the segment's span
// with t1 >= t0. Updates token_ts_base, token_ts_last and
// token_ts_last_id of the state. Without an energy envelope it logs an error and changes nothing.
// Throws std::out_of_range for a token id that has no vocabulary text.
void sorvan_exp_compute_token_level_timestamps(sorvan_context &ctx, sorvan_state &state, int i_segment,
                                               float word_thold, float word_sum_thold);

// Moves token times into [t0, t1] and each token's end to no earlier than its start.
void sorvan_tokens_keep_inside(std::vector<sorvan_token_data> &tokens, int64_t t0, int64_t t1);

// Splits the state's last segment into parts of at most max_len UTF-8 characters of text (a part
// may be longer when one token, or with split_on_word one word, is). Splits fall only before text
// tokens and never before a part's first token; each part's text is rebuilt from its text tokens.
// Returns the number of segments the last one became (1 when it was not split).
int sorvan_wrap_segment(sorvan_context &ctx, sorvan_state &state, int max_len, bool split_on_word);

// "hh:mm:ss.mmm" of a time in centiseconds; the hours are not wrapped at 24.
std::string sorvan_timestamp_text(int64_t t);
