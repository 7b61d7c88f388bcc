// sampling-test.cpp: logit filtering (each suppression rule and their order, the soft-max, forced
// timestamps, the grammar penalty, the caller's callback and expression, failures) and token sampling
// (greedy choice, random draws, beam candidates, timestamp statistics) on a small vocabulary laid
// out like the real one; one real decoding shows which logits row a decoder reads.
#include "model-fixture.h"
#include "sorvan-sampling.h"

#include "log-capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Marks a suppressed token. A suppressed id has this value in the decoder's logits and log
// probabilities and 0 in its probabilities, which suppressed() and the rule cases check.
constexpr float NEG_INF = -std::numeric_limits<float>::infinity();

// Vocabulary layout: text tokens 0 ... 199, end-of-text 200, start-of-transcript 201, 100
// language tokens 202 ... 301, the task and control tokens 302 ... 307, and 92 timestamp tokens
// from 308 (0.00 s ... 1.82 s in steps of 20 ms).
constexpr int N_VOCAB = 400;
// Special ids placed where the layout above puts them. fill_vocab hands each one to the
// vocabulary, so the rules under test see exactly this layout.
constexpr int EOT = 200, SOT = 201, TRANSLATE = 302, TRANSCRIBE = 303, SOLM = 304, PREV = 305, NOSP = 306, NOT = 307,
              BEG = 308, LAST = N_VOCAB - 1;

// Text tokens with a role in the rules.
constexpr int SPACE = 0, DASH = 1, SPACE_DASH = 2, SPACE_QUOTE = 3, QUOTE = 4, DIGITS = 5, SPACE_DIGITS = 6, MIXED = 7,
              HELLO = 8, WORLD = 9;
// The non-speech texts follow at NST0, the same texts with a leading space at NST_SPACED0.
constexpr int NST0 = 10, NST_SPACED0 = 64, MUSIC = NST0 + 48, SPACE_MUSIC = NST_SPACED0 + 48;

// 54 texts, placed at ids 10 ... 63 and again with a leading space at 64 ... 117. Entry 48 is "♪",
// which is why MUSIC is NST0 + 48, and the first non-speech test checks that id's text.
const std::vector<std::string> non_speech = {
    "\"",  "#",  "(",  ")",   "*",   "+",  "/",  ":",  ";",  "<",  "=",   ">",   "@",   "[",  "\\",  "]",  "^",  "_",
    "`",   "{",  "|",  "}",   "~",   "「", "」", "『", "』", "<<", ">>",  "<<<", ">>>", "--", "---", "-(", "-[", "('",
    "(\"", "((", "))", "(((", ")))", "[[", "]]", "{{", "}}", "♪♪", "♪♪♪", "♩",   "♪",   "♫",  "♬",   "♭",  "♮",  "♯",
};

// Rebuilds the vocabulary from scratch: the special ids, the texts for ids 0 ... 199 and, for ids
// 200 ... 399, whatever texts sorvan_vocab_extra_token_text gives the special, language and
// timestamp ids.
void fill_vocab(sorvan_vocabulary &vocab) {
    vocab                          = sorvan_vocabulary{};
    vocab.n_vocab                  = N_VOCAB;
    vocab.token_eot                = EOT;
    vocab.token_sot                = SOT;
    vocab.token_translate          = TRANSLATE;
    vocab.token_transcribe         = TRANSCRIBE;
    vocab.token_solm               = SOLM;
    vocab.token_prev               = PREV;
    vocab.token_nosp               = NOSP;
    vocab.token_not                = NOT;
    vocab.token_beg                = BEG;
    // The first ten texts sit at the ids SPACE ... WORLD name. After the 108 non-speech texts, ids
    // 118 ... 199 get the filler texts "w118" ... "w199".
    std::vector<std::string> texts = {" ", "-", " -", " '", "'", "123", " 42", "a1", "hello", " world"};
    for (const std::string &s : non_speech) texts.push_back(s);
    for (const std::string &s : non_speech) texts.push_back(" " + s);
    while (texts.size() < EOT) texts.push_back("w" + std::to_string(texts.size()));
    for (int id = 0; id < N_VOCAB; ++id) {
        sorvan_vocab_add_token(vocab, id, id < EOT ? texts[id] : sorvan_vocab_extra_token_text(vocab, id));
    }
}

// A logits row where text wins: text 4 ... 6, end-of-text 5, other specials 1, timestamps -1 ... 0.
// The timestamps together stay below the best text token.
std::vector<float> text_row() {
    // Text logits run from 4 to 5.98; for example HELLO (8) gives 8 * 37 % 100 = 96, so 4 + 96 /
    // 50 = 5.92. Timestamps run from -0.99 to 0, so their 92 exponentials sum to at most 92, below
    // e^5.92 ≈ 372, and they do not take over.
    std::vector<float> row(N_VOCAB);
    for (int i = 0; i < N_VOCAB; ++i) {
        if (i < EOT) {
            row[i] = 4.0f + (float)((i * 37) % 100) / 50.0f;
        } else if (i < BEG) {
            row[i] = 1.0f;
        } else {
            row[i] = -(float)((i * 13) % 100) / 100.0f;
        }
    }
    row[EOT] = 5.0f;
    return row;
}

sorvan_token_data token(int id) {
    sorvan_token_data t{};
    t.id = id;
    return t;
}

// A context, state and decoder built directly with no model loaded. Only the vocabulary, two
// hyperparameters and one logits row are set, and the tests feed these to the filtering and
// drawing functions.
struct sampling_test : ::testing::Test {
    sorvan_context ctx;
    sorvan_state state;
    sorvan_decoder decoder;
    sorvan_full_params params = sorvan_full_default_params(SORVAN_SAMPLING_GREEDY);

    void SetUp() override {
        ctx.model.hparams.n_vocab     = N_VOCAB;
        // The window length that sets the time step of the timestamp tokens. With 1500 the layout
        // gives 20 ms per step, so the default first-timestamp cap of 1.00 s allows BEG + 50 and
        // blocks BEG + 51.
        ctx.model.hparams.n_audio_ctx = 1500;
        fill_vocab(ctx.vocab);
        // This is one row only, so decoder.batch_row must stay 0; the death test below moves it to
        // 1 to break that.
        state.logits = text_row();
    }

    // Filters state.logits into the decoder's logits, log probabilities and probabilities. A
    // temperature of 0 leaves the row unscaled, as the temperature test shows.
    void process(float temperature = 0.0f) { sorvan_process_logits(ctx, state, decoder, params, temperature); }

    // The decoder's sequence stands for the tokens already decoded in the window. An empty
    // sequence makes the call the window's first step.
    void set_tokens(const std::vector<int> &ids) {
        decoder.sequence.tokens.clear();
        for (int id : ids) decoder.sequence.tokens.push_back(token(id));
    }

    bool suppressed(int id) const { return decoder.logits[id] == NEG_INF; }

    // Sets the decoder's probabilities directly (log probabilities follow), bypassing filtering.
    void set_probs(const std::vector<std::pair<int, float>> &entries) {
        decoder.probs.assign(N_VOCAB, 0.0f);
        decoder.logprobs.assign(N_VOCAB, NEG_INF);
        for (auto [id, p] : entries) {
            decoder.probs[id]    = p;
            decoder.logprobs[id] = std::log(p);
        }
    }
};

// ---- suppression rules ----

struct rule_case {
    // Printed by SCOPED_TRACE when a check of this case fails.
    const char *name;
    std::vector<int> tokens;
    // Optional; it runs after the tokens are set and before filtering, so it can change params or
    // the decoder.
    void (*setup)(sampling_test &);
    // Each of these must come out with logit and log probability -inf and probability 0.
    std::vector<int> suppressed;
    // Each of these must keep its input logit exactly and have a positive probability.
    std::vector<int> kept;
};

TEST_F(sampling_test, EachRuleSuppressesItsTokens) {
    // With 20 ms steps, a cap of 1.00 s allows timestamps up to BEG + 50 and a cap of 0.5 s up to
    // BEG + 25. The first case also blocks the language ids from SOT + 1 to SOT + 100.
    const rule_case cases[] = {
        {"first step with the defaults: no blank, no end-of-text, first timestamp at most 1.00 s",
         {},
         nullptr,
         {EOT, SPACE, NOT, SOT, NOSP, TRANSLATE, TRANSCRIBE, PREV, SOLM, SOT + 1, SOT + 100, BEG + 51, LAST},
         {DASH, HELLO, EOT - 1, BEG, BEG + 50}},
        {"blank suppression off", {}, [](sampling_test &t) { t.params.suppress_blank = false; }, {NOT}, {EOT, SPACE}},
        {"blank and timestamp cap only before a window's first token",
         {HELLO},
         nullptr,
         {NOT, SOLM},
         {EOT, SPACE, BEG + 51, LAST}},
        {"speaker turns wanted", {HELLO}, [](sampling_test &t) { t.params.tinydiarize = true; }, {SOT, PREV}, {SOLM}},
        {"no timestamps",
         {HELLO},
         [](sampling_test &t) { t.params.no_timestamps = true; },
         {BEG, BEG + 1, LAST},
         {EOT, HELLO}},
        {"after a text token anything may follow", {HELLO}, nullptr, {}, {SPACE, HELLO, EOT, BEG, LAST}},
        {"after text and a timestamp only a timestamp or end-of-text",
         {HELLO, BEG + 5},
         nullptr,
         {SPACE, HELLO, EOT - 1},
         {EOT, BEG, BEG + 5, LAST}},
        {"after two timestamps text follows", {HELLO, BEG + 5, BEG + 6}, nullptr, {BEG, BEG + 6, LAST}, {HELLO, EOT}},
        {"a lone leading timestamp is followed by text", {BEG + 2}, nullptr, {BEG, LAST}, {HELLO, EOT}},
        {"timestamps before half the window advance are gone once one was accepted",
         {HELLO},
         [](sampling_test &t) {
             // Half of an advance of 20 is 10, so BEG ... BEG + 9 are blocked and BEG + 10 stays.
             t.decoder.seen_timestamp = true;
             t.decoder.window_advance = 20;
         },
         {BEG, BEG + 9},
         {BEG + 10, LAST}},
        {"a window advance of 1 blocks no timestamp",
         {HELLO},
         [](sampling_test &t) {
             // With an advance of 1, even BEG itself stays allowed.
             t.decoder.seen_timestamp = true;
             t.decoder.window_advance = 1;
         },
         {},
         {BEG}},
        {"no timestamp accepted yet: the advance blocks nothing",
         {HELLO},
         [](sampling_test &t) { t.decoder.window_advance = 20; },
         {},
         {BEG, BEG + 9}},
        {"no cap on the first timestamp with max_initial_timestamp 0",
         {},
         [](sampling_test &t) { t.params.max_initial_timestamp = 0.0f; },
         {},
         {BEG + 51, LAST}},
        {"a cap of half a second",
         {},
         [](sampling_test &t) { t.params.max_initial_timestamp = 0.5f; },
         {BEG + 26, LAST},
         {BEG + 25}},
        {"the cap rounds half away from zero (2.5 steps allow step 3)",
         {},
         [](sampling_test &t) {
             t.ctx.model.hparams.n_audio_ctx = 1920; // 1/64 s per step, exact in binary
             t.params.max_initial_timestamp  = 2.5f / 64.0f;
         },
         {BEG + 4},
         {BEG + 3}},
        {"a cap past the vocabulary blocks nothing",
         {},
         [](sampling_test &t) { t.params.max_initial_timestamp = 1e30f; },
         {},
         {LAST}},
        {"non-speech tokens, spaced dash and quote",
         {HELLO},
         [](sampling_test &t) { t.params.suppress_nst = true; },
         {MUSIC, SPACE_MUSIC, SPACE_DASH, SPACE_QUOTE},
         {DASH, QUOTE, HELLO}},
        {"expression matches whole texts",
         {HELLO},
         [](sampling_test &t) { t.params.suppress_regex = "[0-9]+"; },
         {DIGITS},
         {SPACE_DIGITS, MIXED}},
    };
    for (const rule_case &c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp restores the row and the hyperparameters that an earlier case's setup may have
        // changed, such as the window of 1920. params and decoder are reset by hand because SetUp
        // leaves them alone.
        SetUp();
        params  = sorvan_full_default_params(SORVAN_SAMPLING_GREEDY);
        decoder = sorvan_decoder{};
        set_tokens(c.tokens);
        if (c.setup) c.setup(*this);
        process();
        for (int id : c.suppressed) {
            EXPECT_TRUE(suppressed(id)) << "id " << id;
            EXPECT_EQ(decoder.logprobs[id], NEG_INF) << "id " << id;
            EXPECT_EQ(decoder.probs[id], 0.0f) << "id " << id;
        }
        for (int id : c.kept) {
            // Exact equality holds because temperature 0 leaves the logits unscaled.
            EXPECT_EQ(decoder.logits[id], state.logits[id]) << "id " << id;
            EXPECT_GT(decoder.probs[id], 0.0f) << "id " << id;
        }
    }
}

// Every text token blocked under suppress_nst must be one of the fixed texts, with or without a
// space, or the spaced dash or quote; the unspaced dash and quote stay allowed.
TEST_F(sampling_test, NonSpeechListIsExactlyTheFixedTexts) {
    ASSERT_EQ(ctx.vocab.token_texts.at(MUSIC), "♪");
    ASSERT_EQ(ctx.vocab.token_texts.at(SPACE_MUSIC), " ♪");
    set_tokens({HELLO});
    params.suppress_nst = true;
    process();
    std::vector<int> blocked;
    for (int id = 0; id < EOT; ++id) {
        if (suppressed(id)) blocked.push_back(id);
    }
    std::vector<int> expected = {SPACE_DASH, SPACE_QUOTE};
    for (int i = 0; i < (int)non_speech.size(); ++i) expected.push_back(NST0 + i);
    for (int i = 0; i < (int)non_speech.size(); ++i) expected.push_back(NST_SPACED0 + i);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(blocked, expected);
}

// A temperature above 0 divides every logit before the rules run; for example HELLO's 5.92 becomes
// 5.92 / 0.7 ≈ 8.46.
TEST_F(sampling_test, TemperatureDividesTheRowBeforeFiltering) {
    set_tokens({HELLO});
    process(0.7f);
    for (int id : {SPACE, HELLO, EOT, BEG}) EXPECT_EQ(decoder.logits[id], state.logits[id] / 0.7f) << id;
    process(0.0f);
    for (int id : {SPACE, HELLO, EOT, BEG}) EXPECT_EQ(decoder.logits[id], state.logits[id]) << id;
}

// ---- order of the rules around the callback ----

struct callback_probe {
    // The fields record the latest call so the test can check what the filter was handed.
    int calls    = 0;
    int n_tokens = -1;
    std::vector<int> token_ids;
    std::vector<float> seen;
    sorvan_context *ctx = nullptr;
    sorvan_state *state = nullptr;

    // Records what the filter sees, then re-allows the no-timestamps token, suppresses "hello" and
    // pushes a late timestamp up.
    static void filter(sorvan_context *ctx, sorvan_state *state, const sorvan_token_data *tokens, int n_tokens,
                       float *logits, void *user_data) {
        auto *probe     = static_cast<callback_probe *>(user_data);
        probe->calls    = probe->calls + 1;
        probe->ctx      = ctx;
        probe->state    = state;
        probe->n_tokens = n_tokens;
        probe->token_ids.clear();
        for (int i = 0; i < n_tokens; ++i) probe->token_ids.push_back(tokens[i].id);
        probe->seen.assign(logits, logits + N_VOCAB);
        // NOT was blocked before the callback runs. The test checks that this re-allowed value
        // stands, because no later rule blocks it again.
        logits[NOT]      = 3.0f;
        logits[HELLO]    = NEG_INF;
        // BEG + 80 is 1.60 s, past the 1.00 s cap, so the cap rule that runs after the callback
        // must block it again.
        logits[BEG + 80] = 50.0f;
        // Raised far above every text logit. With an empty window no later rule touches it, but in
        // the window-tokens test the pairing rule blocks it again.
        logits[WORLD]    = 40.0f;
    }
};

TEST_F(sampling_test, CallbackRunsAfterFixedRulesAndBeforeExpressionNonSpeechAndTimestamps) {
    callback_probe probe;
    params.logits_filter_callback           = callback_probe::filter;
    params.logits_filter_callback_user_data = &probe;
    params.suppress_nst                     = true;
    params.suppress_regex                   = "[0-9]+";
    // Temperature 2 makes the scaling visible in what the callback sees: DASH arrives halved.
    process(2.0f);

    ASSERT_EQ(probe.calls, 1);
    EXPECT_EQ(probe.ctx, &ctx);
    EXPECT_EQ(probe.state, &state);
    // No tokens are set, so the first-step rules apply and the callback gets an empty window.
    EXPECT_EQ(probe.n_tokens, 0);
    // Already applied: temperature, blank start, the control and language tokens.
    for (int id : {EOT, SPACE, NOT, SOT, SOT + 50, SOLM}) EXPECT_EQ(probe.seen[id], NEG_INF) << id;
    EXPECT_EQ(probe.seen[DASH], state.logits[DASH] / 2.0f);
    // Not yet applied: expression, non-speech, the first-timestamp cap.
    for (int id : {DIGITS, MUSIC, SPACE_DASH, BEG + 80}) EXPECT_NE(probe.seen[id], NEG_INF) << id;

    // Its changes stand unless a later rule overrides them.
    EXPECT_EQ(decoder.logits[NOT], 3.0f);
    EXPECT_TRUE(suppressed(HELLO));
    EXPECT_EQ(decoder.logits[WORLD], 40.0f);
    for (int id : {DIGITS, MUSIC, SPACE_DASH, BEG + 80}) EXPECT_TRUE(suppressed(id)) << id;
}

TEST_F(sampling_test, CallbackGetsTheWindowsTokens) {
    callback_probe probe;
    params.logits_filter_callback           = callback_probe::filter;
    params.logits_filter_callback_user_data = &probe;
    set_tokens({HELLO, WORLD, BEG + 3});
    process();
    EXPECT_EQ(probe.n_tokens, 3);
    EXPECT_EQ(probe.token_ids, (std::vector<int>{HELLO, WORLD, BEG + 3}));
    // The pairing rule comes after the callback: the text it raised is suppressed again.
    EXPECT_TRUE(suppressed(WORLD));
}

// ---- soft-max and probabilities ----

// Log soft-max of the finite entries in double precision.
std::vector<double> reference_logprobs(const std::vector<float> &logits) {
    // The maximum runs over every entry; -inf entries cannot raise it. Only finite entries enter
    // the sum and get a finite result.
    double max = -INFINITY;
    for (float l : logits) max = std::max(max, (double)l);
    double sum = 0.0;
    for (float l : logits) {
        if (std::isfinite(l)) sum += std::exp((double)l - max);
    }
    std::vector<double> lp(logits.size(), -INFINITY);
    for (size_t i = 0; i < logits.size(); ++i) {
        if (std::isfinite(logits[i])) lp[i] = (double)logits[i] - max - std::log(sum);
    }
    return lp;
}

TEST_F(sampling_test, LogSoftmaxAndProbsMatchDoubleFormula) {
    // An offset of 85 overflows single-precision exp unless the maximum is subtracted first.
    for (float offset : {0.0f, 85.0f, -60.0f}) {
        SCOPED_TRACE(offset);
        state.logits = text_row();
        for (float &l : state.logits) l += offset;
        set_tokens({HELLO});
        process();
        // The reference is computed from the decoder's already filtered logits, so this checks the
        // soft-max alone, not the rules.
        const std::vector<double> lp = reference_logprobs(decoder.logits);
        double total                 = 0.0;
        int n_finite                 = 0;
        for (int i = 0; i < N_VOCAB; ++i) {
            if (std::isinf(lp[i])) {
                EXPECT_EQ(decoder.logprobs[i], NEG_INF) << i;
                EXPECT_EQ(decoder.probs[i], 0.0f) << i;
                continue;
            }
            ++n_finite;
            EXPECT_NEAR(decoder.logprobs[i], lp[i], 2e-5) << i;
            EXPECT_NEAR(decoder.probs[i], std::exp(lp[i]), 1e-6) << i;
            total += decoder.probs[i];
        }
        // The 200 text tokens, end-of-text and 92 timestamps leave room for well over 250 finite
        // entries, so far fewer would mean the rules blocked too much.
        EXPECT_GT(n_finite, 250);
        EXPECT_NEAR(total, 1.0, 1e-5);
    }
}

TEST_F(sampling_test, TimestampsTakeOverWhenTogetherLikelierThanBestTextToken) {
    // Text and end-of-text at 0, 92 timestamps at 1: ln(92 e) beats 0.
    for (int i = 0; i < N_VOCAB; ++i) state.logits[i] = i < BEG ? 0.0f : 1.0f;
    set_tokens({HELLO});
    process();
    for (int id = 0; id < BEG; ++id) {
        ASSERT_EQ(decoder.logits[id], NEG_INF) << id;
        ASSERT_EQ(decoder.logprobs[id], NEG_INF) << id;
        ASSERT_EQ(decoder.probs[id], 0.0f) << id;
    }
    // The timestamps keep the log probabilities they had next to the 201 text tokens and
    // end-of-text (the other specials are suppressed): they are not renormalised.
    const double norm = std::log(201.0 + 92.0 * std::exp(1.0));
    double ts_total   = 0.0;
    for (int id = BEG; id < N_VOCAB; ++id) {
        EXPECT_NEAR(decoder.logprobs[id], 1.0 - norm, 1e-5) << id;
        ts_total += decoder.probs[id];
    }
    EXPECT_NEAR(ts_total, 92.0 * std::exp(1.0) / (201.0 + 92.0 * std::exp(1.0)), 1e-5);
}

// Leaves only the listed logits in place.
struct only_filter {
    std::vector<std::pair<int, float>> entries;
    // Wipes the whole row to -inf and writes back only the listed entries, so the test alone
    // decides which tokens reach the soft-max.
    static void apply(sorvan_context *, sorvan_state *, const sorvan_token_data *, int, float *logits, void *ud) {
        std::fill(logits, logits + N_VOCAB, NEG_INF);
        for (auto [id, l] : static_cast<only_filter *>(ud)->entries) logits[id] = l;
    }
};

TEST_F(sampling_test, TimestampsMustBeStrictlyLikelierToTakeOver) {
    struct takeover_case {
        const char *name;
        std::vector<std::pair<int, float>> entries;
        bool timestamps_only;
    };
    // In the first case ln(e^1) = 1 only equals the text logit, so there is no takeover. In the
    // second, ln(2e) ≈ 1.69 beats 1. In the third, 1.69 loses to end-of-text at 2.
    const takeover_case cases[] = {
        {"one timestamp as likely as the best text token", {{HELLO, 1.0f}, {BEG + 1, 1.0f}}, false},
        {"two timestamps each as likely as the text token", {{HELLO, 1.0f}, {BEG + 1, 1.0f}, {BEG + 2, 1.0f}}, true},
        {"end-of-text counts among the tokens below the timestamps",
         {{EOT, 2.0f}, {BEG + 1, 1.0f}, {BEG + 2, 1.0f}},
         false},
        {"no timestamp left", {{HELLO, 1.0f}, {WORLD, 0.5f}}, false},
    };
    for (const takeover_case &c : cases) {
        SCOPED_TRACE(c.name);
        only_filter filter{c.entries};
        params.logits_filter_callback           = only_filter::apply;
        params.logits_filter_callback_user_data = &filter;
        set_tokens({HELLO});
        process();
        for (auto [id, l] : c.entries) {
            // Timestamps survive in every case; other entries survive only when the timestamps did
            // not take over.
            const bool survives = id >= BEG || !c.timestamps_only;
            EXPECT_EQ(decoder.probs[id] > 0.0f, survives) << id;
        }
    }
}

TEST_F(sampling_test, EverythingSuppressedGivesZeroProbabilitiesAndTokenZero) {
    only_filter none;
    params.logits_filter_callback           = only_filter::apply;
    params.logits_filter_callback_user_data = &none;
    set_tokens({HELLO});
    process();
    for (int i = 0; i < N_VOCAB; ++i) {
        ASSERT_EQ(decoder.logprobs[i], NEG_INF) << i;
        ASSERT_EQ(decoder.probs[i], 0.0f) << i;
    }
    // Both the greedy and the random draw return id 0 when every probability is 0.
    EXPECT_EQ(draw_token(ctx, decoder, true).id, 0);
    EXPECT_EQ(draw_token(ctx, decoder, false).id, 0);
    for (const sorvan_token_data &t : draw_candidates(ctx, decoder, 3)) {
        EXPECT_EQ(t.id, 0);
        EXPECT_EQ(t.p, 0.0f);
        // Candidates drawn from an empty distribution still report BEG as their timestamp.
        EXPECT_EQ(t.timestamp_id, BEG);
    }
}

// ---- grammar ----

// The one-rule grammar root ::= "hello", as the run hands it over.
const sorvan_grammar_element hello_rule[] = {
    {SORVAN_GRETYPE_CHAR, 'h'}, {SORVAN_GRETYPE_CHAR, 'e'}, {SORVAN_GRETYPE_CHAR, 'l'},
    {SORVAN_GRETYPE_CHAR, 'l'}, {SORVAN_GRETYPE_CHAR, 'o'}, {SORVAN_GRETYPE_END, 0},
};
// There is one rule, so n_grammar_rules is 1 and rule 0 is the start rule.
const sorvan_grammar_element *hello_rules[] = {hello_rule};

struct sampling_grammar_test : sampling_test {
    void SetUp() override {
        sampling_test::SetUp();
        params.grammar_rules   = hello_rules;
        params.n_grammar_rules = 1;
        params.grammar_penalty = 100.0f;
        // The decoder's grammar is set apart from params. The test with n_grammar_rules set to 0
        // shows that process() ignores it without rules in params.
        decoder.grammar        = grammar_start(hello_rules, 1, 0);
        ASSERT_TRUE(decoder.grammar.rules);
        // A token already in the window keeps the first-step rules (blank, end-of-text) out of the
        // way, so only the grammar changes the text logits.
        set_tokens({WORLD});
    }
};

TEST_F(sampling_grammar_test, RejectedTextTokensArePenalisedAndProbabilitiesRecomputed) {
    process();
    EXPECT_EQ(decoder.logits[HELLO], state.logits[HELLO]);
    // None of these texts can start "hello", so each loses exactly the penalty of 100.
    for (int id : {SPACE, DASH, WORLD, DIGITS, EOT - 1}) {
        EXPECT_EQ(decoder.logits[id], state.logits[id] - 100.0f) << id;
    }
    // End-of-text and timestamps are not the grammar's to judge.
    for (int id : {EOT, BEG, LAST}) EXPECT_EQ(decoder.logits[id], state.logits[id]) << id;
    // Log probabilities follow the penalised logits.
    const std::vector<double> lp = reference_logprobs(decoder.logits);
    for (int id : {HELLO, WORLD, EOT, BEG}) EXPECT_NEAR(decoder.logprobs[id], lp[id], 2e-5) << id;
    // HELLO at 5.92 now beats every penalised text logit, each at or below 5.98 - 100.
    EXPECT_EQ(draw_token(ctx, decoder, true).id, HELLO);
}

TEST_F(sampling_grammar_test, RunWithoutGrammarRulesIgnoresTheDecodersGrammar) {
    params.n_grammar_rules = 0;
    process();
    EXPECT_EQ(decoder.logits[WORLD], state.logits[WORLD]);
}

TEST_F(sampling_grammar_test, ForcedTimestampSkipsPenaltyAndRecompute) {
    for (int i = 0; i < N_VOCAB; ++i) state.logits[i] = i < BEG ? 0.0f : 1.0f;
    process();
    // Were the log probabilities recomputed after the takeover, the timestamps would share all
    // the probability; they keep what they had next to the text tokens.
    double ts_total = 0.0;
    for (int id = BEG; id < N_VOCAB; ++id) ts_total += decoder.probs[id];
    EXPECT_NEAR(ts_total, 92.0 * std::exp(1.0) / (201.0 + 92.0 * std::exp(1.0)), 1e-5);
}

// ---- failures ----

TEST_F(sampling_test, InvalidExpressionIsThrown) {
    params.suppress_regex = "(unclosed";
    // A bad expression makes process() itself throw std::regex_error; it is not silently skipped.
    EXPECT_THROW(process(), std::regex_error);
}

TEST_F(sampling_test, MissingSpaceTokenFailsOnlyWhenBlankIsSuppressed) {
    // Removes the lookup of " " by text. Only the blank rule at a window's first step needs that
    // lookup, so only that call throws std::out_of_range.
    ctx.vocab.token_ids.erase(" ");
    EXPECT_THROW(process(), std::out_of_range);
    set_tokens({HELLO});
    EXPECT_NO_THROW(process());
    set_tokens({});
    params.suppress_blank = false;
    EXPECT_NO_THROW(process());
}

// The child process of a death test starts afresh, so threads left by earlier tests do not matter.
struct sampling_death_test : sampling_test {
    void SetUp() override {
        // In threadsafe style the child re-runs the test binary from the start up to the death
        // statement.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        sampling_test::SetUp();
    }
};

TEST_F(sampling_death_test, VocabularySizeMismatchAborts) {
    // The hyperparameters now claim 401 logits while the vocabulary holds 400; the assertion text
    // names the failed check.
    ctx.model.hparams.n_vocab = N_VOCAB + 1;
    EXPECT_DEATH(process(), "SORVAN_ASSERT: .*sorvan-sampling\\.cpp:[0-9]+: n_logits == ctx\\.vocab\\.n_vocab");
}

TEST_F(sampling_death_test, RowOutsideTheLogitsAborts) {
    // state.logits holds a single row, so row 1 lies past its end.
    decoder.batch_row = 1;
    EXPECT_DEATH(process(), "SORVAN_ASSERT: .*sorvan-sampling\\.cpp:[0-9]+: .*batch_row");
}

// ---- sampling ----

TEST_F(sampling_test, BestTokenIsTheLowestIdOfTheHighestProbability) {
    // The tie at 0.3 between ids 7 and 3 goes to 3, the lower id. The timestamp tie between BEG +
    // 4 and BEG + 9 likewise goes to BEG + 4.
    set_probs({{7, 0.3f}, {3, 0.3f}, {5, 0.2f}, {BEG + 4, 0.1f}, {BEG + 9, 0.1f}});
    const sorvan_token_data t = draw_token(ctx, decoder, true);
    EXPECT_EQ(t.id, 3);
    EXPECT_EQ(t.p, 0.3f);
    EXPECT_EQ(t.log_p, std::log(0.3f));
    // A draw leaves the timing fields at their unset values: t0, t1 and t_dtw are -1 and
    // voice_length is 0.
    EXPECT_EQ(t.t0, -1);
    EXPECT_EQ(t.t1, -1);
    EXPECT_EQ(t.t_dtw, -1);
    EXPECT_EQ(t.voice_length, 0.0f);
    // Equal timestamp probabilities: the lowest id is the most probable timestamp.
    EXPECT_EQ(t.timestamp_id, BEG + 4);
}

TEST_F(sampling_test, TimestampStatisticsSummariseTheTimestampTokens) {
    const float p_hello = 0.4f, p1 = 0.2f, p3 = 0.2f, p7 = 0.1f;
    set_probs({{HELLO, p_hello}, {BEG + 1, p1}, {BEG + 3, p3}, {BEG + 7, p7}});
    // The timestamp probabilities sum to 0.5. The best timestamp, BEG + 1 (tied with BEG + 3,
    // lower id), gets 0.2 / 0.5 = 0.4 as timestamp_p.
    const double sum = (double)p1 + (double)p3 + (double)p7;

    const sorvan_token_data t = draw_token(ctx, decoder, true);
    EXPECT_EQ(t.id, HELLO);
    EXPECT_EQ(t.timestamp_id, BEG + 1);
    EXPECT_FLOAT_EQ(t.timestamp_p, (float)((double)p1 / (sum + 1e-10)));
    EXPECT_FLOAT_EQ(t.timestamp_p_sum, (float)sum);

    // A sampled timestamp is its own timestamp, with its own probability; the sum stays.
    decoder.probs[BEG + 2]     = 0.45f;
    const sorvan_token_data ts = draw_token(ctx, decoder, true);
    EXPECT_EQ(ts.id, BEG + 2);
    EXPECT_EQ(ts.timestamp_id, BEG + 2);
    EXPECT_EQ(ts.timestamp_p, 0.45f);
    EXPECT_FLOAT_EQ(ts.timestamp_p_sum, (float)(sum + (double)0.45f));

    // Candidates share the statistics; a timestamp candidate is its own timestamp.
    for (const sorvan_token_data &c : draw_candidates(ctx, decoder, 20)) {
        EXPECT_EQ(c.p, decoder.probs[c.id]);
        EXPECT_EQ(c.log_p, decoder.logprobs[c.id]);
        if (c.id >= BEG) {
            EXPECT_EQ(c.timestamp_id, c.id);
            EXPECT_EQ(c.timestamp_p, c.p);
        } else {
            EXPECT_EQ(c.timestamp_id, BEG + 2);
            // BEG + 2 is now the best timestamp: 0.45 / 0.95 ≈ 0.474.
            EXPECT_FLOAT_EQ(c.timestamp_p, (float)(0.45 / (sum + 0.45 + 1e-10)));
        }
        EXPECT_FLOAT_EQ(c.timestamp_p_sum, (float)(sum + (double)0.45f));
    }
}

TEST_F(sampling_test, WithoutTimestampsTheStatisticsStayAtTheirStart) {
    params.no_timestamps = true;
    set_tokens({HELLO});
    process(0.5f);
    // draw_token reports timestamp_id 0, while draw_candidates below reports BEG; both leave the
    // probabilities at 0.
    for (bool best : {true, false}) {
        const sorvan_token_data t = draw_token(ctx, decoder, best);
        EXPECT_LT(t.id, BEG);
        EXPECT_EQ(t.timestamp_id, 0);
        EXPECT_EQ(t.timestamp_p, 0.0f);
        EXPECT_EQ(t.timestamp_p_sum, 0.0f);
    }
    for (const sorvan_token_data &c : draw_candidates(ctx, decoder, 4)) {
        EXPECT_EQ(c.timestamp_id, BEG);
        EXPECT_EQ(c.timestamp_p, 0.0f);
        EXPECT_EQ(c.timestamp_p_sum, 0.0f);
    }
}

TEST_F(sampling_test, RandomDrawFollowsTheWeights) {
    // Weights 1 : 3 that do not sum to 1.
    set_probs({{HELLO, 1.0f}, {WORLD, 3.0f}});
    decoder.rng.seed(5);
    const int n = 4000;
    int hello   = 0;
    for (int i = 0; i < n; ++i) {
        const sorvan_token_data t = draw_token(ctx, decoder, false);
        ASSERT_TRUE(t.id == HELLO || t.id == WORLD) << t.id;
        hello += t.id == HELLO;
        EXPECT_EQ(t.p, decoder.probs[t.id]);
    }
    // Standard deviation of the share is about 0.007.
    EXPECT_NEAR((double)hello / n, 0.25, 0.03);
}

TEST_F(sampling_test, DrawsUseTheDecodersGenerator) {
    set_probs({{HELLO, 0.5f}, {WORLD, 0.5f}, {DASH, 0.5f}});
    // The copy carries the same probabilities, so only the generators' seeds decide the draws, and
    // equal seeds must give equal sequences.
    sorvan_decoder other = decoder;
    decoder.rng.seed(3);
    other.rng.seed(3);
    std::vector<int> a, b;
    for (int i = 0; i < 32; ++i) {
        a.push_back(draw_token(ctx, decoder, false).id);
        b.push_back(draw_token(ctx, other, false).id);
    }
    EXPECT_EQ(a, b);
    // With a different seed, 32 draws over three equal choices would match the first sequence only
    // with a chance of 3^-32.
    other.rng.seed(4);
    std::vector<int> c;
    for (int i = 0; i < 32; ++i) c.push_back(draw_token(ctx, other, false).id);
    EXPECT_NE(a, c);
}

TEST_F(sampling_test, CandidatesFromAConcentratedDistributionAreAllThatToken) {
    // 120 against text logits of at most 5.98 leaves every other probability below e^-114. That is
    // too small to change 1 in single precision, so WORLD's probability is exactly 1.
    state.logits[WORLD] = 120.0f;
    set_tokens({HELLO});
    process();
    const std::vector<sorvan_token_data> c = draw_candidates(ctx, decoder, 5);
    ASSERT_EQ(c.size(), 5u);
    for (const sorvan_token_data &t : c) {
        EXPECT_EQ(t.id, WORLD);
        EXPECT_EQ(t.p, 1.0f);
    }
    EXPECT_TRUE(draw_candidates(ctx, decoder, 0).empty());
}

TEST_F(sampling_test, CandidatesAreRandomDrawsNotTheMostProbable) {
    set_probs({{HELLO, 0.6f}, {WORLD, 0.3f}, {DASH, 0.1f}});
    decoder.rng.seed(11);
    int counts[3]                                   = {0, 0, 0};
    // 300 candidates drawn from three tokens must repeat, so they are draws with replacement;
    // DASH, at 0.1, still turns up.
    const std::vector<sorvan_token_data> candidates = draw_candidates(ctx, decoder, 300);
    for (const sorvan_token_data &t : candidates) {
        counts[0] += t.id == HELLO;
        counts[1] += t.id == WORLD;
        counts[2] += t.id == DASH;
    }
    EXPECT_EQ(counts[0] + counts[1] + counts[2], 300);
    EXPECT_GT(counts[1], 0);
    EXPECT_GT(counts[2], 0);
    EXPECT_GT(counts[0], counts[1]);
}

// ---- decoder slots of a real decoding ----

TEST(SamplingDecode, EachDecoderReadsItsBatchRow) {
    if (tarn_backend_dev_by_type(TARN_BACKEND_DEVICE_TYPE_CPU) == nullptr) GTEST_SKIP() << "no CPU backend";
    model_dims d = small_dims();
    // The model's logits must have the vocabulary's size, or process would abort on the n_vocab
    // assertion.
    d.n_vocab    = N_VOCAB;
    test_model model(d, TARN_TYPE_F16, true);
    fill_vocab(model.ctx->vocab);
    log_capture quiet;
    sorvan_state *state = sorvan_init_state(model.ctx.get());
    ASSERT_NE(state, nullptr);

    // Two decoders' rows in one batch, each in its own sequence.
    sorvan_batch batch;
    sorvan_batch_init(batch, 2);
    batch.n_tokens = 2;
    for (int r = 0; r < 2; ++r) {
        batch.tokens[r]       = r == 0 ? HELLO : WORLD;
        // Both tokens sit at position 0, because each row starts its own sequence, 0 or 1.
        batch.positions[r]    = 0;
        batch.seq_counts[r]   = 1;
        batch.seq_lists[r][0] = r;
        batch.want_logits[r]  = 1;
    }
    ASSERT_TRUE(sorvan_decode_internal(*model, *state, batch, 2, false, nullptr, nullptr));
    ASSERT_EQ(state->logits.size(), (size_t)2 * N_VOCAB);

    sorvan_full_params params = sorvan_full_default_params(SORVAN_SAMPLING_GREEDY);
    // Both decoders' windows are empty, so blank suppression would block SPACE and break the
    // comparison of ids 0 ... 199 below.
    params.suppress_blank     = false;
    std::vector<float> rows[2];
    for (int r = 0; r < 2; ++r) {
        sorvan_decoder &dec = state->decoders[r];
        // batch_row picks which row of state->logits this decoder filters.
        dec.batch_row       = r;
        sorvan_process_logits(*model, *state, dec, params, 0.0f);
        for (int id = 0; id < EOT; ++id) ASSERT_EQ(dec.logits[id], state->logits[(size_t)r * N_VOCAB + id]) << id;
        rows[r] = dec.logits;
    }
    // HELLO and WORLD give different rows, so a decoder that read row 0 twice would fail here.
    EXPECT_NE(rows[0], rows[1]);
    sorvan_free_state(state);
}

TEST_F(sampling_test, DecodersFilterConcurrentlyAsTheyDoOneAfterTheOther) {
    std::vector<float> second = text_row();
    // The text row negated, so the two rows differ and a decoder that reads the wrong one is
    // caught.
    for (float &l : second) l = -l;
    state.logits.insert(state.logits.end(), second.begin(), second.end());
    sorvan_decoder slots[2];
    for (int r = 0; r < 2; ++r) {
        slots[r].batch_row = r;
        slots[r].sequence.tokens.push_back(token(HELLO));
    }
    // Copies taken before either decoder runs; filtered one after the other, they give the
    // expected result.
    sorvan_decoder alone[2] = {slots[0], slots[1]};
    for (sorvan_decoder &dec : alone) sorvan_process_logits(ctx, state, dec, params, 0.3f);
    // Decoder 1 runs on a second thread while the main thread filters decoder 0; both read the
    // shared context and state.
    std::thread worker([&] { sorvan_process_logits(ctx, state, slots[1], params, 0.3f); });
    sorvan_process_logits(ctx, state, slots[0], params, 0.3f);
    worker.join();
    for (int r = 0; r < 2; ++r) {
        EXPECT_EQ(slots[r].logits, alone[r].logits);
        EXPECT_EQ(slots[r].probs, alone[r].probs);
    }
}

} // namespace
