// A logits filter that scripts a run's decoding: every step keeps only the next token of a list,
// so segments and timestamps of a run on a random model are known in advance.
#pragma once

#include "sorvan.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

// Tokens to force, one list per attempt at a window (each window at each temperature); a list's
// last token repeats past its end. Steps of several decoders call the filter from several threads.
struct script {
    std::vector<std::vector<sorvan_token>> attempts;
    std::atomic<int> attempt{-1};

    // Keeps only the scripted token; the library's own filtering runs after this and may still
    // suppress it, which would show as a wrong result.
    static void filter(sorvan_context *ctx, sorvan_state *, const sorvan_token_data *, int n_tokens, float *logits,
                       void *user_data) {
        auto *s = (script *)user_data;
        if (n_tokens == 0) s->attempt++;
        const std::vector<sorvan_token> &forced = s->attempts[std::min<size_t>(s->attempt, s->attempts.size() - 1)];
        const sorvan_token next                 = forced[std::min<size_t>(n_tokens, forced.size() - 1)];
        const float keep                        = logits[next];
        std::fill(logits, logits + sorvan_n_vocab(ctx), -INFINITY);
        logits[next] = keep;
    }
};
