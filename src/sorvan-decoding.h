// Per-decoder records of a window's decoding: the token sequence with its scores and the decoder
// slot that owns it, its grammar state, its filtered logits and its random generator.
#pragma once

#include "sorvan-grammar.h"
#include "sorvan.h"

#include <limits>
#include <random>
#include <vector>

// Tokens sampled for the current window and the scores that rank them.
struct sorvan_sequence {
    std::vector<sorvan_token_data> tokens; // in sampling order

    int accepted_len     = 0;                                        // leading tokens that form the window's result
    double logprob_total = 0.0;                                      // log_p of every token sampled so far
    double logprob_sum   = -std::numeric_limits<double>::infinity(); // log_p of the first accepted_len tokens
    double logprob_avg   = -std::numeric_limits<double>::infinity(); // logprob_sum / accepted_len
    double entropy       = 0.0;                                      // repetition entropy of the last accepted tokens
    double score         = -std::numeric_limits<double>::infinity(); // ranking score of the finished sequence
};

// One decoder slot of a state. The three arrays hold n_vocab floats each once filtering has run;
// they keep their storage between steps and runs. Each slot is touched by one thread at a time.
struct sorvan_decoder {
    sorvan_sequence sequence;
    sorvan_grammar grammar; // without rules when the run has no grammar

    int batch_row      = 0;    // row of the last batch whose logits belong to this decoder
    int window_advance = 3000; // mel frames the window would advance by, from the last timestamp token

    bool failed         = false; // this attempt at the window failed
    bool completed      = false; // this decoder finished the window
    bool seen_timestamp = false; // a timestamp token was accepted in this window

    std::vector<float> probs;    // 0 for a suppressed token
    std::vector<float> logits;   // filtered, -infinity for a suppressed token
    std::vector<float> logprobs; // -infinity for a suppressed token

    std::mt19937 rng; // standard seed until the state or the driver seeds it
};
