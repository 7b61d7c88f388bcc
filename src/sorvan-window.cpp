// Decoding one window at one temperature: one prompt pass shared by every decoder through the
// cache's sequence copies, then one batch per step with a row per decoder still going, then scores.
#include "sorvan-full.h"
#include "sorvan-grammar.h"
#include "sorvan-sampling.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <thread>

namespace {

constexpr const char *kFull = "sorvan_full_with_state";

// Beam search parks each decoder's chosen continuation here (sequence 8 + j) while the decoders
// are served, so that no decoder's cells are lost before every decoder has copied what it needs.
constexpr int kParkedSequence = SORVAN_MAX_DECODERS;

// A possible continuation of one decoder during beam search.
struct beam_candidate {
    int decoder_index;
    int window_advance;
    bool seen_timestamp;
    sorvan_sequence sequence; // the decoder's sequence plus the drawn token
    sorvan_grammar grammar;   // the decoder's grammar, not yet moved on by the drawn token
};

bool active(const sorvan_decoder &d) {
    return !d.completed && !d.failed;
}

// Calls work(j) for j = 0 … n-1 on min(n, n_threads) threads: the caller and threads started here,
// each taking the next index from one shared counter, so each index is handled by one thread. An
// exception (an invalid suppression expression) leaves the run on the calling thread.
template <typename Work>
void for_each_decoder(int n, int n_threads, Work work) {
    std::atomic<int> next{0};
    auto worker = [&] {
        for (int j = next.fetch_add(1); j < n; j = next.fetch_add(1)) work(j);
    };
    const int n_helpers = std::min(n, n_threads) - 1;
    std::vector<std::exception_ptr> errors(std::max(0, n_helpers));
    std::vector<std::thread> helpers;
    for (int k = 0; k < n_helpers; ++k) {
        helpers.emplace_back([&, k] {
            try {
                worker();
            } catch (...) {
                errors[k] = std::current_exception();
            }
        });
    }
    std::exception_ptr own;
    try {
        worker();
    } catch (...) {
        own = std::current_exception();
    }
    for (std::thread &h : helpers) h.join();
    if (own) std::rethrow_exception(own);
    for (const std::exception_ptr &e : errors) {
        if (e) std::rethrow_exception(e);
    }
}

// Clears the decoder for a new attempt at the window; its arrays keep their storage. The grammar
// starts again from its start rule.
void reset_decoder(sorvan_decoder &d, const sorvan_full_params &p) {
    sorvan_sequence &s = d.sequence;
    s.tokens.clear();
    s.accepted_len   = 0;
    s.logprob_total  = 0.0;
    s.logprob_sum    = -std::numeric_limits<double>::infinity();
    s.logprob_avg    = -std::numeric_limits<double>::infinity();
    s.entropy        = 0.0;
    s.score          = -std::numeric_limits<double>::infinity();
    d.window_advance = SORVAN_WINDOW_FRAMES;
    d.failed         = false;
    d.completed      = false;
    d.seen_timestamp = false;
    d.grammar =
        p.n_grammar_rules > 0 ? grammar_start(p.grammar_rules, p.n_grammar_rules, p.start_rule) : sorvan_grammar{};
}

// [prev, carried prompt, latest history] when there is context to offer, then the sot sequence.
std::vector<sorvan_token> window_prompt(const sorvan_context &ctx, const sorvan_state &state, const sorvan_run &run,
                                        float t) {
    const sorvan_full_params &p = run.params;
    const bool carry            = p.carry_initial_prompt && !state.carried_prompt_tokens.empty();
    std::vector<sorvan_token> prompt;
    if (p.max_context > 0 && t < 0.5f && run.n_max_text_ctx > 0 && (carry || !state.history_tokens.empty())) {
        prompt.push_back(ctx.vocab.token_prev);
        int n_carried = 0;
        if (carry) {
            prompt.insert(prompt.end(), state.carried_prompt_tokens.begin(), state.carried_prompt_tokens.end());
            n_carried = (int)state.carried_prompt_tokens.size();
        }
        const int k = std::max(0, std::min(run.n_max_text_ctx - 1 - n_carried, (int)state.history_tokens.size()));
        prompt.insert(prompt.end(), state.history_tokens.end() - k, state.history_tokens.end());
    }
    prompt.insert(prompt.end(), run.sot_sequence.begin(), run.sot_sequence.end());
    return prompt;
}

// Grows the self-attention cache when more decoders than it was sized for are in use. A failed
// creation leaves the state usable: the next window tries again.
bool size_self_cache(sorvan_context &ctx, sorvan_state &state, int n_cur) {
    if (state.kv_self_n_decoders >= n_cur) return true;
    state.kv_self_n_decoders = 0;
    if (!sorvan_kv_self_init(ctx, state, n_cur)) {
        SORVAN_LOG_ERROR("%s: sorvan_kv_cache_init() failed for self-attention cache\n", kFull);
        return false;
    }
    state.kv_self_n_decoders = n_cur;
    return true;
}

// Probability of the no-speech token under a soft-max of the raw logits row.
float no_speech_probability(const float *row, int n_vocab, sorvan_token token_nosp) {
    const float max_logit = *std::max_element(row, row + n_vocab);
    double sum            = 0.0;
    for (int i = 0; i < n_vocab; ++i) {
        if (row[i] != -INFINITY) sum += std::exp((double)row[i] - max_logit);
    }
    return (float)(std::exp((double)row[token_nosp] - max_logit) / sum);
}

// The prompt pass for decoder 0, its filtered logits shared with every other decoder in use.
int prompt_pass(sorvan_context &ctx, sorvan_state &state, const sorvan_run &run,
                const std::vector<sorvan_token> &prompt, int n_cur, float t) {
    const sorvan_full_params &p = run.params;
    if (prompt.size() > state.batch.tokens.size()) {
        SORVAN_LOG_ERROR("%s: failed to decode\n", kFull);
        return -8;
    }
    sorvan_fill_prompt_batch(state.batch, prompt);
    if (!sorvan_decode_internal(ctx, state, state.batch, p.n_threads, false, p.abort_callback,
                                p.abort_callback_user_data)) {
        SORVAN_LOG_ERROR("%s: failed to decode\n", kFull);
        return -8;
    }
    const int last    = (int)prompt.size() - 1;
    const int n_vocab = ctx.model.hparams.n_vocab;
    state.no_speech_prob =
        no_speech_probability(state.logits.data() + (size_t)last * n_vocab, n_vocab, ctx.vocab.token_nosp);
    const int64_t t_start = tarn_time_us();
    sorvan_decoder &d0    = state.decoders[0];
    d0.batch_row          = last;
    sorvan_process_logits(ctx, state, d0, p, t);
    for (int j = 1; j < n_cur; ++j) {
        sorvan_kv_cache_seq_cp(state.kv_self, 0, j);
        sorvan_decoder &d = state.decoders[j];
        d.probs           = d0.probs;
        d.logits          = d0.logits;
        d.logprobs        = d0.logprobs;
    }
    state.t_sample_us += tarn_time_us() - t_start;
    return 0;
}

// Greedy: the most probable token below t = 1e-6, else a draw from the decoder's distribution.
void sample_greedy(sorvan_context &ctx, sorvan_decoder &d, float t) {
    const sorvan_token_data token = draw_token(ctx, d, t < 1e-6f);
    d.sequence.tokens.push_back(token);
    d.sequence.logprob_total += token.log_p;
}

void draw_beam_candidates(sorvan_context &ctx, sorvan_decoder &d, int j, int beam_size,
                          std::vector<beam_candidate> &out) {
    out.clear();
    for (const sorvan_token_data &token : draw_candidates(ctx, d, beam_size)) {
        beam_candidate c{j, d.window_advance, d.seen_timestamp, d.sequence, d.grammar};
        c.sequence.tokens.push_back(token);
        c.sequence.logprob_total += token.log_p;
        out.push_back(std::move(c));
    }
}

bool same_tokens(const sorvan_sequence &a, const sorvan_sequence &b) {
    return a.tokens.size() == b.tokens.size() &&
           std::equal(a.tokens.begin(), a.tokens.end(), b.tokens.begin(),
                      [](const sorvan_token_data &x, const sorvan_token_data &y) { return x.id == y.id; });
}

// Joins the decoders' candidates, best total log probability first, and hands them out in decoder
// order; from the second step on, a decoder skips candidates that repeat the one just taken.
void serve_beams(sorvan_state &state, int n_cur, int step, std::vector<std::vector<beam_candidate>> &lists) {
    std::vector<beam_candidate> all;
    for (int j = 0; j < n_cur; ++j) {
        if (lists[j].empty()) continue;
        state.n_sample++;
        for (beam_candidate &c : lists[j]) all.push_back(std::move(c));
    }
    std::stable_sort(all.begin(), all.end(), [](const beam_candidate &a, const beam_candidate &b) {
        if (a.sequence.logprob_total != b.sequence.logprob_total) {
            return a.sequence.logprob_total > b.sequence.logprob_total;
        }
        return a.decoder_index < b.decoder_index;
    });
    size_t k = 0;
    for (int j = 0; j < n_cur; ++j) {
        sorvan_decoder &d = state.decoders[j];
        if (!active(d)) continue;
        if (k >= all.size()) k = 0;
        const beam_candidate &c = all[k++];
        if (step > 0) {
            while (k < all.size() && same_tokens(all[k].sequence, c.sequence)) ++k;
        }
        d.window_advance = c.window_advance;
        d.seen_timestamp = c.seen_timestamp;
        d.sequence       = c.sequence;
        d.grammar        = c.grammar;
        sorvan_kv_cache_seq_cp(state.kv_self, c.decoder_index, kParkedSequence + j);
    }
    for (int j = 0; j < n_cur; ++j) {
        if (!active(state.decoders[j])) continue;
        sorvan_kv_cache_seq_rm(state.kv_self, j, -1, -1);
        sorvan_kv_cache_seq_cp(state.kv_self, kParkedSequence + j, j);
        sorvan_kv_cache_seq_rm(state.kv_self, kParkedSequence + j, -1, -1);
    }
}

// The step's sampling for every decoder still going.
void sample_step(sorvan_context &ctx, sorvan_state &state, const sorvan_run &run, int n_cur, int step, float t,
                 std::vector<std::vector<beam_candidate>> &lists) {
    const sorvan_full_params &p = run.params;
    const bool beams            = p.strategy == SORVAN_SAMPLING_BEAM_SEARCH;
    for_each_decoder(n_cur, p.n_threads, [&](int j) {
        sorvan_decoder &d = state.decoders[j];
        lists[j].clear();
        if (!active(d)) return;
        if (beams) {
            draw_beam_candidates(ctx, d, j, p.beam_search.beam_size, lists[j]);
        } else {
            sample_greedy(ctx, d, t);
        }
    });
    if (beams) serve_beams(state, n_cur, step, lists);
}

// Whether the decoder's window ends at this step: end of text, the token limit, or a timestamp
// that reaches the end of the audio.
bool ends_window(const sorvan_context &ctx, const sorvan_run &run, const sorvan_decoder &d, int window_start,
                 int step) {
    const sorvan_full_params &p = run.params;
    return d.sequence.tokens.back().id == ctx.vocab.token_eot || (p.max_tokens > 0 && step >= p.max_tokens) ||
           (d.seen_timestamp && window_start + SORVAN_MIN_WINDOW_FRAMES + d.window_advance >= run.window_end);
}

void complete_decoder(const sorvan_run &run, sorvan_decoder &d, int window_start, int step) {
    const sorvan_full_params &p = run.params;
    sorvan_sequence &s          = d.sequence;
    if (s.accepted_len == 0 && !p.no_timestamps) {
        if (window_start + SORVAN_MIN_WINDOW_FRAMES + d.window_advance < run.window_end) {
            d.failed = true;
            return;
        }
        s.accepted_len = step + 1;
    }
    if (p.single_segment || p.no_timestamps) {
        s.accepted_len   = step + 1;
        d.window_advance = SORVAN_WINDOW_FRAMES;
    }
    d.completed = true;
}

// Applies the decoder's last token: timestamps move the window's advance forward (never back), the
// grammar moves on, and the window ends on end of text, the token limit or a repetition without
// progress.
void check_decoder(sorvan_context &ctx, const sorvan_run &run, sorvan_decoder &d, int window_start, int step,
                   int n_max) {
    const sorvan_token_data &last = d.sequence.tokens.back();
    const sorvan_token beg        = ctx.vocab.token_beg;
    sorvan_sequence &s            = d.sequence;
    if (last.id > beg) {
        const int advance = 2 * (last.id - beg);
        if (d.seen_timestamp && d.window_advance > advance && s.accepted_len < step) {
            d.failed = true;
            return;
        }
        d.window_advance = advance;
        s.accepted_len   = step + 1;
        d.seen_timestamp = true;
    }
    grammar_accept_token(ctx, d.grammar, last.id);
    if (ends_window(ctx, run, d, window_start, step)) {
        complete_decoder(run, d, window_start, step);
    } else if (ctx.model.loaded_count == 0) {
        d.window_advance = SORVAN_WINDOW_FRAMES;
        d.completed      = true;
    } else if (step == n_max - 1 && (s.accepted_len == 0 || d.window_advance < SORVAN_WINDOW_FRAMES / 2)) {
        d.failed = true;
    }
}

// One row per decoder still going: its last token at the step's position in its own sequence.
int step_pass(sorvan_context &ctx, sorvan_state &state, const sorvan_run &run, int n_prompt, int step, int n_cur,
              float t) {
    const sorvan_full_params &p = run.params;
    sorvan_batch &batch         = state.batch;
    batch.n_tokens              = 0;
    for (int j = 0; j < n_cur; ++j) {
        sorvan_decoder &d = state.decoders[j];
        if (!active(d)) continue;
        const int32_t row       = batch.n_tokens++;
        d.batch_row             = row;
        batch.tokens[row]       = d.sequence.tokens.back().id;
        batch.positions[row]    = n_prompt + step;
        batch.seq_counts[row]   = 1;
        batch.seq_lists[row][0] = j;
        batch.want_logits[row]  = 1;
    }
    if (!sorvan_decode_internal(ctx, state, batch, p.n_threads, false, p.abort_callback, p.abort_callback_user_data)) {
        SORVAN_LOG_ERROR("%s: failed to decode\n", kFull);
        return -9;
    }
    const int64_t t_start = tarn_time_us();
    for_each_decoder(n_cur, p.n_threads, [&](int j) {
        if (active(state.decoders[j])) sorvan_process_logits(ctx, state, state.decoders[j], p, t);
    });
    state.t_sample_us += tarn_time_us() - t_start;
    return 0;
}

// Repetition entropy of the last (up to 32) tokens: low when a few ids repeat.
double repetition_entropy(const std::vector<sorvan_token_data> &tokens) {
    const size_t n = std::min<size_t>(32, tokens.size());
    std::map<sorvan_token, int> counts;
    for (size_t i = tokens.size() - n; i < tokens.size(); ++i) counts[tokens[i].id]++;
    double entropy = 0.0;
    for (const auto &[id, c] : counts) {
        const double share = (double)c / n;
        entropy -= share * std::log(share);
    }
    return entropy;
}

// Cuts the decoder's tokens to the accepted ones and scores them; too repetitive a result fails.
void score_decoder(sorvan_state &state, const sorvan_full_params &p, sorvan_decoder &d) {
    sorvan_sequence &s = d.sequence;
    s.tokens.resize(s.accepted_len);
    if (s.accepted_len == 0) return;
    s.logprob_sum = 0.0;
    for (const sorvan_token_data &token : s.tokens) s.logprob_sum += token.log_p;
    s.logprob_avg = s.logprob_sum / s.accepted_len;
    s.score   = p.length_penalty > 0 ? s.logprob_sum / std::pow((s.accepted_len + 5.0) / 6.0, (double)p.length_penalty)
                                     : s.logprob_avg;
    s.entropy = repetition_entropy(s.tokens);
    if (s.accepted_len > 32 && s.entropy < p.entropy_thold) {
        d.failed = true;
        state.n_fail_h++;
    }
}

} // namespace

int sorvan_decoders_at(const sorvan_full_params &params, float t) {
    int n = 1;
    if (params.strategy == SORVAN_SAMPLING_BEAM_SEARCH)
        n = t > 0 ? params.greedy.best_of : params.beam_search.beam_size;
    if (params.strategy == SORVAN_SAMPLING_GREEDY) n = t > 0 ? params.greedy.best_of : 1;
    return std::max(1, n);
}

int sorvan_decode_window(sorvan_context &ctx, sorvan_state &state, const sorvan_run &run, int window_start, float t,
                         std::vector<sorvan_token> &prompt) {
    const int n_cur = sorvan_decoders_at(run.params, t);
    state.temperature = t;
    for (int j = 0; j < n_cur; ++j) reset_decoder(state.decoders[j], run.params);
    prompt = window_prompt(ctx, state, run, t);
    if (!size_self_cache(ctx, state, n_cur)) return -7;
    sorvan_kv_cache_clear(state.kv_self);
    tarn_backend_buffer_clear(state.kv_self.buffer, 0);
    if (const int rc = prompt_pass(ctx, state, run, prompt, n_cur, t); rc != 0) return rc;

    const int n_max = ctx.model.hparams.n_text_ctx / 2 - 4;
    std::vector<std::vector<beam_candidate>> lists(n_cur);
    for (int i = 0; i < n_max; ++i) {
        const int64_t t_start = tarn_time_us();
        sample_step(ctx, state, run, n_cur, i, t, lists);
        bool any_active = false;
        for (int j = 0; j < n_cur; ++j) {
            sorvan_decoder &d = state.decoders[j];
            if (!active(d)) continue;
            check_decoder(ctx, run, d, window_start, i, n_max);
            any_active = any_active || active(d);
        }
        if (!any_active) break;
        state.t_sample_us += tarn_time_us() - t_start;
        if (const int rc = step_pass(ctx, state, run, (int)prompt.size(), i, n_cur, t); rc != 0) return rc;
    }
    for (int j = 0; j < n_cur; ++j) {
        if (!state.decoders[j].failed) score_decoder(state, run.params, state.decoders[j]);
    }
    return 0;
}

int sorvan_best_decoder(const sorvan_state &state, const sorvan_run &run, float t, int best) {
    double best_score = -std::numeric_limits<double>::infinity();
    for (int j = 0; j < sorvan_decoders_at(run.params, t); ++j) {
        const sorvan_decoder &d = state.decoders[j];
        if (!d.failed && d.sequence.score > best_score) {
            best_score = d.sequence.score;
            best       = j;
        }
    }
    return best;
}
