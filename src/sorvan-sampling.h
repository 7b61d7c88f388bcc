// Logit filtering and token sampling for one decoder slot at one decoding step.
//
// Filtering enforces the transcript format (special tokens that never appear, timestamp pairing
// and order, the latest first timestamp), the caller's suppressions and the grammar; sampling
// picks the next token or beam candidates from the filtered distribution. Neither decides when a
// window ends.
#pragma once

#include "sorvan-impl.h"

#include <vector>

// Fills decoder.logits, decoder.logprobs and decoder.probs (n_vocab floats each) from row
// decoder.batch_row of state.logits at the given temperature (0 = no scaling), with the run's
// suppressions and, unless a timestamp is forced, the penalty of decoder.grammar for the tokens it
// rejects. Suppressed tokens get logit and log probability -infinity and probability 0.
// Aborts when the model's logit row size differs from the vocabulary's. Throws the regular
// expression library's error for an invalid suppress_regex, and std::out_of_range when blank
// suppression needs a single-space token the vocabulary lacks. Touches only this decoder's slot,
// so different decoders of one state may be filtered concurrently.
void sorvan_process_logits(sorvan_context &ctx, sorvan_state &state, sorvan_decoder &decoder,
                           const sorvan_full_params &params, float temperature);

// One token from the decoder's filtered distribution: the most probable (lowest id among equals)
// when best is set, else a random draw with decoder.rng. The record also carries the most probable
// timestamp token at this step; t0, t1 and t_dtw are -1.
sorvan_token_data draw_token(sorvan_context &ctx, sorvan_decoder &decoder, bool best);

// k independent random draws from the decoder's filtered distribution with decoder.rng, in draw
// order; an id may come more than once. Records as draw_token's.
std::vector<sorvan_token_data> draw_candidates(sorvan_context &ctx, sorvan_decoder &decoder, int k);
