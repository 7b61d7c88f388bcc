// Logit filtering and token sampling: the suppression rules applied to one decoder's logits at
// every step, the grammar penalty, the soft-max, and the greedy, random and beam-candidate draws.
//
// Divisions: suppression rules, soft-max, filtering, sampling.
#include "sorvan-sampling.h"
#include "tarn-cpu.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <regex>
#include <string>

namespace {

constexpr float NEG_INF = -std::numeric_limits<float>::infinity();

// Entries of the language table; the language tokens follow token_sot.
constexpr int N_LANGUAGE_TOKENS = 100;

// Texts of tokens that never stand for speech, suppressed with suppress_nst (UTF-8).
// clang-format off
const char *const non_speech_tokens[] = {
    "\"", "#", "(", ")", "*", "+", "/", ":", ";", "<", "=", ">", "@", "[", "\\", "]", "^", "_", "`", "{", "|",
    "}", "~", "\u300c", "\u300d", "\u300e", "\u300f", "<<", ">>", "<<<", ">>>", "--", "---", "-(", "-[", "('",
    "(\"", "((", "))", "(((", ")))", "[[", "]]", "{{", "}}", "\u266a\u266a", "\u266a\u266a\u266a", "\u2669",
    "\u266a", "\u266b", "\u266c", "\u266d", "\u266e", "\u266f",
};
// clang-format on
static_assert(sizeof(non_speech_tokens) / sizeof(non_speech_tokens[0]) == 54, "non-speech token list");

// ---- suppression rules ----

// Suppresses ids first ... end - 1, clipped to the array.
void suppress_range(std::vector<float> &logits, int64_t first, int64_t end) {
    first = std::max<int64_t>(first, 0);
    end   = std::min<int64_t>(end, (int64_t)logits.size());
    if (first < end) std::fill(logits.begin() + first, logits.begin() + end, NEG_INF);
}

// Suppresses the token with this text, if the vocabulary has one.
void suppress_text(const sorvan_vocabulary &vocab, const std::string &text, std::vector<float> &logits) {
    const auto it = vocab.token_ids.find(text);
    if (it != vocab.token_ids.end()) logits[it->second] = NEG_INF;
}

// Tokens that never appear in a transcript: control tokens, language tokens, and the speaker-turn
// token unless speaker turns are wanted.
void suppress_special(const sorvan_vocabulary &vocab, const sorvan_full_params &params, std::vector<float> &logits) {
    for (sorvan_token id :
         {vocab.token_sot, vocab.token_nosp, vocab.token_translate, vocab.token_transcribe, vocab.token_prev}) {
        logits[id] = NEG_INF;
    }
    if (!params.tinydiarize) logits[vocab.token_solm] = NEG_INF;
    suppress_range(logits, vocab.token_sot + 1, vocab.token_sot + 1 + N_LANGUAGE_TOKENS);
}

// Every token whose whole text matches the expression (ECMAScript grammar, compiled per call).
void suppress_matching(const sorvan_vocabulary &vocab, const char *pattern, std::vector<float> &logits) {
    const std::regex re(pattern);
    for (const auto &[text, id] : vocab.token_ids) {
        if (std::regex_match(text, re)) logits[id] = NEG_INF;
    }
}

void suppress_non_speech(const sorvan_vocabulary &vocab, std::vector<float> &logits) {
    for (const char *s : non_speech_tokens) {
        suppress_text(vocab, s, logits);
        suppress_text(vocab, std::string(" ") + s, logits);
    }
    suppress_text(vocab, " -", logits);
    suppress_text(vocab, " '", logits);
}

// Timestamps come in pairs around text: after a text token and one timestamp only a timestamp or
// end-of-text may follow; after two timestamps, or a lone leading one, text must follow.
void enforce_timestamp_pairs(const sorvan_vocabulary &vocab, const std::vector<sorvan_token_data> &tokens,
                             std::vector<float> &logits) {
    const sorvan_token beg = vocab.token_beg;
    if (tokens.empty() || tokens.back().id < beg) return;
    const bool pair_closed = tokens.size() == 1 || tokens[tokens.size() - 2].id >= beg;
    if (pair_closed) {
        suppress_range(logits, beg, (int64_t)logits.size());
    } else {
        suppress_range(logits, 0, vocab.token_eot);
    }
}

// The first timestamp of a window may not lie after max_initial_timestamp seconds.
void cap_first_timestamp(const sorvan_context &ctx, const sorvan_full_params &params, std::vector<float> &logits) {
    const float precision = 30.0f / (float)ctx.model.hparams.n_audio_ctx;
    const float cap       = std::round(params.max_initial_timestamp / precision);
    // Compared in double so that a huge cap cannot overflow an integer.
    const double first = (double)ctx.vocab.token_beg + cap + 1.0;
    if (first < (double)logits.size()) suppress_range(logits, (int64_t)first, (int64_t)logits.size());
}

// ---- soft-max ----

// logprobs = log soft-max of logits in single precision; -infinity stays -infinity. With every
// logit suppressed every log probability is -infinity. A row spans the whole vocabulary at every
// step of every decoder, so its exponentials take the CPU's vector exponential.
void log_softmax(const std::vector<float> &logits, std::vector<float> &logprobs) {
    float max = NEG_INF;
    for (float l : logits) max = std::max(max, l);
    if (max == NEG_INF) {
        std::fill(logprobs.begin(), logprobs.end(), NEG_INF);
        return;
    }
    // Shifting by the maximum keeps exp from overflowing; logprobs holds the exponentials meanwhile.
    const float sum      = (float)tarn_cpu_exp_sum_f32((int64_t)logits.size(), logprobs.data(), logits.data(), max);
    const float log_norm = max + std::log(sum);
    for (size_t i = 0; i < logits.size(); ++i) logprobs[i] = logits[i] == NEG_INF ? NEG_INF : logits[i] - log_norm;
}

// Log of the summed probability of the timestamp tokens, -infinity when they have none.
float timestamp_logprob(const std::vector<float> &logprobs, sorvan_token beg) {
    if (beg >= (int64_t)logprobs.size()) return NEG_INF;
    const float max = *std::max_element(logprobs.begin() + beg, logprobs.end());
    float sum       = 0.0f;
    for (auto it = logprobs.begin() + beg; it != logprobs.end(); ++it) {
        if (*it != NEG_INF) sum += std::exp(*it - max);
    }
    return sum > 0.0f ? max + std::log(sum) : NEG_INF;
}

// When the timestamps together are more likely than any single text token, a timestamp must come
// next: every other token is suppressed in logits and logprobs (timestamps keep their values).
// Returns whether that happened.
bool force_timestamp_if_likelier(const sorvan_vocabulary &vocab, sorvan_decoder &decoder) {
    std::vector<float> &logprobs = decoder.logprobs;
    const int64_t n_text         = std::min<int64_t>(vocab.token_beg, (int64_t)logprobs.size());
    const float text_max = n_text > 0 ? *std::max_element(logprobs.begin(), logprobs.begin() + n_text) : NEG_INF;
    if (!(timestamp_logprob(logprobs, vocab.token_beg) > text_max)) return false;
    suppress_range(decoder.logits, 0, vocab.token_beg);
    suppress_range(logprobs, 0, vocab.token_beg);
    return true;
}

// probs = exp(logprobs); a suppressed token (-infinity in both) gets 0.
void compute_probs(sorvan_decoder &decoder) {
    tarn_cpu_exp_sum_f32((int64_t)decoder.logprobs.size(), decoder.probs.data(), decoder.logprobs.data(), 0.0f);
}

// ---- filtering ----

// Copies the decoder's row of the last decoding's logits, divided by the temperature when above 0.
void load_row(const sorvan_state &state, sorvan_decoder &decoder, int n_vocab, float temperature) {
    SORVAN_ASSERT(decoder.batch_row >= 0 && (size_t)(decoder.batch_row + 1) * n_vocab <= state.logits.size());
    const float *row = state.logits.data() + (size_t)decoder.batch_row * n_vocab;
    decoder.logits.assign(row, row + n_vocab);
    if (temperature > 0.0f) {
        for (float &l : decoder.logits) l /= temperature;
    }
}

// Rules that depend only on the run's parameters and the tokens so far, in their fixed order
// (callback and expression included), ahead of the timestamp rules.
void apply_run_suppressions(sorvan_context &ctx, sorvan_state &state, sorvan_decoder &decoder,
                            const sorvan_full_params &params) {
    const sorvan_vocabulary &vocab = ctx.vocab;
    std::vector<float> &logits     = decoder.logits;
    const auto &tokens             = decoder.sequence.tokens;
    if (params.suppress_blank && tokens.empty()) {
        logits[vocab.token_eot]         = NEG_INF;
        logits[vocab.token_ids.at(" ")] = NEG_INF;
    }
    logits[vocab.token_not] = NEG_INF;
    if (params.no_timestamps) suppress_range(logits, vocab.token_beg, (int64_t)logits.size());
    suppress_special(vocab, params, logits);
    if (params.logits_filter_callback) {
        params.logits_filter_callback(&ctx, &state, tokens.data(), (int)tokens.size(), logits.data(),
                                      params.logits_filter_callback_user_data);
    }
    if (params.suppress_regex) suppress_matching(vocab, params.suppress_regex, logits);
    if (params.suppress_nst) suppress_non_speech(vocab, logits);
}

// Timestamp pairing, the cap on the first timestamp, and no timestamp before the last one.
void apply_timestamp_rules(const sorvan_context &ctx, sorvan_decoder &decoder, const sorvan_full_params &params) {
    const auto &tokens         = decoder.sequence.tokens;
    std::vector<float> &logits = decoder.logits;
    enforce_timestamp_pairs(ctx.vocab, tokens, logits);
    if (tokens.empty() && params.max_initial_timestamp > 0) cap_first_timestamp(ctx, params, logits);
    if (decoder.seen_timestamp && decoder.window_advance > 1) {
        const int64_t beg = ctx.vocab.token_beg;
        suppress_range(logits, beg, beg + decoder.window_advance / 2);
    }
}

// ---- sampling ----

// A token record with no token chosen yet: all zero, times -1.
sorvan_token_data empty_record(sorvan_token timestamp_id) {
    sorvan_token_data rec{};
    rec.timestamp_id = timestamp_id;
    rec.t0           = -1;
    rec.t1           = -1;
    rec.t_dtw        = -1;
    return rec;
}

// Most probable timestamp token (the lowest id among equals), its share of the summed timestamp
// probability and that sum. timestamp_id keeps its value when no timestamp is possible.
void add_timestamp_stats(const sorvan_vocabulary &vocab, const std::vector<float> &probs, sorvan_token_data &rec) {
    double sum = 0.0, max = 0.0;
    for (int64_t i = vocab.token_beg; i < (int64_t)probs.size(); ++i) {
        sum += probs[i];
        if (probs[i] > max) {
            max              = probs[i];
            rec.timestamp_id = (sorvan_token)i;
        }
    }
    rec.timestamp_p     = (float)(max / (sum + 1e-10));
    rec.timestamp_p_sum = (float)sum;
}

// The record of token id, on top of the step's timestamp statistics in base; a timestamp token is
// its own most probable timestamp.
sorvan_token_data record_of(const sorvan_vocabulary &vocab, const sorvan_decoder &decoder, sorvan_token_data base,
                            sorvan_token id) {
    base.id    = id;
    base.p     = decoder.probs[id];
    base.log_p = decoder.logprobs[id];
    if (id >= vocab.token_beg) {
        base.timestamp_id = id;
        base.timestamp_p  = base.p;
    }
    return base;
}

// The first id of the highest probability; 0 when every probability is 0.
sorvan_token most_probable(const std::vector<float> &probs) {
    sorvan_token best = 0;
    float best_p      = 0.0f;
    for (size_t i = 0; i < probs.size(); ++i) {
        if (probs[i] > best_p) {
            best_p = probs[i];
            best   = (sorvan_token)i;
        }
    }
    return best;
}

// Distribution over the ids weighted by probs. With every token suppressed there is no weight to
// draw by, and draws give id 0, the token the greedy choice gives then.
std::discrete_distribution<sorvan_token> distribution_of(const std::vector<float> &probs) {
    if (std::none_of(probs.begin(), probs.end(), [](float p) { return p > 0.0f; })) return {1.0};
    return {probs.begin(), probs.end()};
}

} // namespace

void sorvan_process_logits(sorvan_context &ctx, sorvan_state &state, sorvan_decoder &decoder,
                           const sorvan_full_params &params, float temperature) {
    const int n_logits = ctx.model.hparams.n_vocab;
    SORVAN_ASSERT(n_logits == ctx.vocab.n_vocab);
    const int n_vocab = ctx.vocab.n_vocab;

    load_row(state, decoder, n_vocab, temperature);
    decoder.logprobs.resize(n_vocab);
    decoder.probs.resize(n_vocab);

    apply_run_suppressions(ctx, state, decoder, params);
    apply_timestamp_rules(ctx, decoder, params);
    log_softmax(decoder.logits, decoder.logprobs);

    const bool timestamp_forced = force_timestamp_if_likelier(ctx.vocab, decoder);
    if (!timestamp_forced && params.n_grammar_rules != 0) {
        grammar_penalise(ctx, params, decoder.logits, decoder.grammar);
        log_softmax(decoder.logits, decoder.logprobs);
    }
    compute_probs(decoder);
}

sorvan_token_data draw_token(sorvan_context &ctx, sorvan_decoder &decoder, bool best) {
    sorvan_token_data base = empty_record(0);
    add_timestamp_stats(ctx.vocab, decoder.probs, base);
    const sorvan_token id = best ? most_probable(decoder.probs) : distribution_of(decoder.probs)(decoder.rng);
    return record_of(ctx.vocab, decoder, base, id);
}

std::vector<sorvan_token_data> draw_candidates(sorvan_context &ctx, sorvan_decoder &decoder, int k) {
    sorvan_token_data base = empty_record(ctx.vocab.token_beg);
    add_timestamp_stats(ctx.vocab, decoder.probs, base);
    std::discrete_distribution<sorvan_token> dist = distribution_of(decoder.probs);
    std::vector<sorvan_token_data> result;
    for (int i = 0; i < k; ++i) result.push_back(record_of(ctx.vocab, decoder, base, dist(decoder.rng)));
    return result;
}
