// Per-token times of hand-made segments: the energy envelope against a double-precision sum, the
// one-token and no-signal cases, voiced lengths, confident timestamps as boundaries, division of
// the spans between them by voiced length, the repair of unknown starts, and the movement of token
// edges onto the loud part of a hand-made envelope. Expected times are worked out by hand from the
// rules, in the comments beside them.
#include "log-capture.h"
#include "segment-fixture.h"
#include "sorvan-segments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr float kWordThold    = 0.01f;
constexpr float kWordSumThold = 0.01f;

struct span {
    int64_t t0, t1;
};

class TokenTimesTest : public segment_fixture {
  protected:
    // An envelope of 1.0 everywhere up to time t_end: every token is loud throughout, so the
    // energy pass keeps the times of the earlier passes (the last text token ends at t_end).
    void flat_energy(int64_t t_end) { state->energy.assign(t_end * 160 + 1, 1.0f); }

    // An envelope of n samples, zero except for the given (first sample, end sample, level) runs.
    void energy_runs(int n, std::initializer_list<std::pair<std::pair<int, int>, float>> runs) {
        state->energy.assign(n, 0.0f);
        for (const auto &[range, level] : runs) {
            for (int k = range.first; k < range.second; ++k) state->energy[k] = level;
        }
    }

    void compute(int i_segment = 0) {
        sorvan_exp_compute_token_level_timestamps(*ctx, *state, i_segment, kWordThold, kWordSumThold);
    }

    void expect_times(const std::vector<span> &expected, int i_segment = 0) {
        const auto &tokens = state->segments[i_segment].tokens;
        ASSERT_EQ(tokens.size(), expected.size());
        for (size_t j = 0; j < expected.size(); ++j) {
            EXPECT_EQ(tokens[j].t0, expected[j].t0) << "token " << j;
            EXPECT_EQ(tokens[j].t1, expected[j].t1) << "token " << j;
        }
    }

    static sorvan_token_data confident(sorvan_token_data t, int timestamp_k, float p, float p_sum) {
        t.timestamp_id    = kBeg + timestamp_k;
        t.timestamp_p     = p;
        t.timestamp_p_sum = p_sum;
        return t;
    }
};

// ---- energy envelope ----

TEST(EnergyEnvelopeTest, MeanOfAbsoluteValuesOverSixtyFiveSamplesClippedAtTheEdges) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (int n : {0, 1, 10, 64, 65, 66, 300}) {
        std::vector<float> x(n);
        for (float &v : x) v = dist(rng);
        sorvan_state state;
        sorvan_compute_energy(state, x.data(), n);
        ASSERT_EQ((int)state.energy.size(), n);
        double max_err = 0.0;
        for (int i = 0; i < n; ++i) {
            double sum = 0.0;
            for (int k = i - 32; k <= i + 32; ++k) {
                if (k >= 0 && k < n) sum += std::fabs((double)x[k]);
            }
            max_err = std::max(max_err, std::fabs(state.energy[i] - sum / 65.0));
        }
        // 65 single-precision additions of values below 1.
        EXPECT_LT(max_err, 1e-6) << "n = " << n;
    }
}

// ---- no signal, empty and one-token segments ----

TEST_F(TokenTimesTest, WithoutAnEnvelopeLogsOneErrorAndLeavesTheTokensAlone) {
    add_segment(0, 100, {timestamp_token(0), text_token(" hi"), timestamp_token(50)});
    state->token_ts_last = 7;
    log_capture logs;
    compute();
    EXPECT_EQ(logs.count(TARN_LOG_LEVEL_ERROR), 1);
    EXPECT_TRUE(
        logs.has(TARN_LOG_LEVEL_ERROR, "sorvan_exp_compute_token_level_timestamps: no signal data available\n"));
    for (const sorvan_token_data &t : state->segments[0].tokens) {
        EXPECT_EQ(t.t0, -1);
        EXPECT_EQ(t.t1, -1);
        EXPECT_EQ(t.voice_length, 0.0f);
    }
    EXPECT_EQ(state->token_ts_last, 7);
}

TEST_F(TokenTimesTest, OneTokenTakesTheSegmentsSpanAndAnEmptySegmentIsLeftAsIs) {
    flat_energy(400);
    add_segment(120, 340, {text_token(" hello")});
    add_segment(340, 400, {});
    state->token_ts_last = 55;
    compute(0);
    compute(1);
    expect_times({{120, 340}});
    EXPECT_TRUE(state->segments[1].tokens.empty());
    EXPECT_EQ(state->token_ts_last, 55);
}

// ---- voiced length and division of spans ----

TEST_F(TokenTimesTest, VoicedLengthCountsSpacesPunctuationDigitsAndBytes) {
    const std::vector<std::pair<std::string, float>> cases = {
        {" hello,", 0.01f + 5 + 2},
        {"3.5!", 3 + 3 + 3 + 3},
        {"\xC3\xA9", 2}, // one two-byte character
        {"", 0},
        {"a b?", 1 + 0.01f + 1 + 3},
        {"x", 1},
    };
    std::vector<sorvan_token_data> tokens;
    for (const auto &c : cases) tokens.push_back(text_token(c.first));
    flat_energy(600);
    add_segment(0, 600, tokens);
    compute();
    for (size_t j = 0; j < cases.size(); ++j) {
        EXPECT_NEAR(state->segments[0].tokens[j].voice_length, cases[j].second, 1e-5) << '"' << cases[j].first << '"';
    }
}

TEST_F(TokenTimesTest, SpanWithoutConfidentTimestampsIsDividedByVoicedLength) {
    // Token 0 starts where the last segment ended (0) and token 1, next to last, ends at the
    // segment's end, so their boundary divides 0 ... 1000 as 7.01 : 1.
    flat_energy(1000);
    add_segment(0, 1000, {text_token(" hello,"), text_token("a"), text_token("b")});
    compute();
    const int64_t boundary = (int64_t)(1000.0 * (0.01 + 5 + 2) / (0.01 + 5 + 2 + 1));
    ASSERT_EQ(boundary, 875);
    expect_times({{0, boundary}, {boundary, 1000}, {1000, 1000}});
    EXPECT_EQ(state->token_ts_last, 1000);
}

TEST_F(TokenTimesTest, TokensThatSayNothingShareTheirSpanEqually) {
    flat_energy(90);
    add_segment(0, 90, {text_token(""), text_token(""), text_token("")});
    compute();
    expect_times({{0, 45}, {45, 90}, {90, 90}});
}

// ---- confident timestamps ----

struct boundary_case {
    const char *name;
    int timestamp_k; // the timestamp token sampled with the third token
    float p, p_sum;
    int64_t boundary; // where the second token ends and the third begins
    sorvan_token last_id;
};

// A segment from 0 to 1000 beginning with token_beg: " ab" and " cd" (voiced length 2.01 each)
// end at the third token's timestamp when it is confident, otherwise they split 0 ... 1000 evenly.
TEST_F(TokenTimesTest, ConfidentTimestampsBecomeBoundaries) {
    const boundary_case cases[] = {
        {"confident", 100, 0.5f, 0.5f, 200, kBeg + 100},
        {"at the segment's end", 500, 0.5f, 0.5f, 1000, kBeg + 500},
        {"after the segment's end", 501, 0.5f, 0.5f, 500, kBeg},
        {"probability at the threshold", 100, kWordThold, 0.5f, 500, kBeg},
        {"sum at the threshold", 100, 0.5f, kWordSumThold, 500, kBeg},
        {"not after the last boundary", 0, 0.5f, 0.5f, 500, kBeg},
    };
    for (const boundary_case &c : cases) {
        SCOPED_TRACE(c.name);
        state->segments.clear();
        flat_energy(1000);
        add_segment(0, 1000,
                    {timestamp_token(0), text_token(" ab"), confident(text_token(" cd"), c.timestamp_k, c.p, c.p_sum),
                     timestamp_token(500)});
        compute();
        expect_times({{0, 0}, {0, c.boundary}, {c.boundary, 1000}, {1000, 1000}});
        EXPECT_EQ(state->token_ts_base, 0);
        EXPECT_EQ(state->token_ts_last, 1000);
        EXPECT_EQ(state->token_ts_last_id, c.last_id);
    }
}

// A segment that does not begin with token_beg starts where the last one ended and reads its
// timestamps from the base and the highest boundary the earlier segments set.
TEST_F(TokenTimesTest, SegmentWithoutLeadingTimestampContinuesFromTheLastOne) {
    struct carry_case {
        int timestamp_k;
        int64_t boundary;
        sorvan_token last_id;
    };
    // Timestamp 100 lies at base 100 + 200 = 300; timestamp 10 is not above the last boundary
    // (beg + 10), so 150 ... 1000 splits evenly: 150 + 850 / 2.
    for (const carry_case &c : {carry_case{100, 300, kBeg + 100}, carry_case{10, 575, kBeg + 10}}) {
        SCOPED_TRACE(c.timestamp_k);
        state->segments.clear();
        state->token_ts_base    = 100;
        state->token_ts_last    = 150;
        state->token_ts_last_id = kBeg + 10;
        flat_energy(1000);
        add_segment(150, 1000,
                    {text_token(" ab"), confident(text_token(" cd"), c.timestamp_k, 0.5f, 0.5f), text_token(" ef")});
        compute();
        expect_times({{150, c.boundary}, {c.boundary, 1000}, {1000, 1000}});
        EXPECT_EQ(state->token_ts_base, 100);
        EXPECT_EQ(state->token_ts_last, 1000);
        EXPECT_EQ(state->token_ts_last_id, c.last_id);
    }
}

// After a stretch the model skipped, the previous segment ended (150) well before this one starts
// (400): the first token starts with its segment, and the span 400 ... 1000 is what is divided.
TEST_F(TokenTimesTest, SegmentAfterASkippedStretchStartsItsTokensAtItsOwnStart) {
    state->token_ts_base    = 100;
    state->token_ts_last    = 150;
    state->token_ts_last_id = kBeg + 10;
    flat_energy(1000);
    add_segment(400, 1000, {text_token(" ab"), text_token(" cd"), text_token(" ef")});
    compute();
    expect_times({{400, 700}, {700, 1000}, {1000, 1000}});
}

// Tokens that arrive with a known end stop the division; a start the division leaves unknown
// then follows the previous token's end, and an end before that start is raised to it. The two
// special tokens keep these times, the text tokens keep theirs on a flat envelope.
TEST_F(TokenTimesTest, RepairGivesUnknownStartsThePreviousEnd) {
    sorvan_token_data cd   = text_token(" cd");
    cd.t1                  = 100;
    sorvan_token_data solm = token(kSolm);
    solm.t1                = 60;
    flat_energy(1000);
    add_segment(0, 1000, {text_token(" ab"), cd, solm, token(kNot), text_token(" ij")});
    compute();
    // " ab" and " cd" divide 0 ... 100 evenly; solm's start was unknown and its end (60) lies
    // before the 100 it gets; token_not's start was unknown too.
    expect_times({{0, 50}, {50, 100}, {100, 100}, {100, 1000}, {1000, 1000}});
}

// ---- energy refinement ----

// Signal only from 0.30 s to 0.50 s of a 2 s input: the text token's edges move onto it.
TEST_F(TokenTimesTest, EdgesMoveOntoABurstOfSignal) {
    energy_runs(32000, {{{4800, 8000}, 1.0f}});
    add_segment(0, 200, {timestamp_token(0), text_token(" hello"), timestamp_token(100)});
    compute();
    // Threshold 0.5 x 3200 / 32000; the start moves up to sample 4800 (30), the end down to 7999
    // (49). Timestamp tokens keep their times.
    expect_times({{0, 0}, {30, 49}, {200, 200}});
}

// Times and envelope share their origin, the first input sample: a segment starting at 1 s with
// signal from 1.30 s to 1.50 s gets the same edges in input time.
TEST_F(TokenTimesTest, EnvelopeIsReadAtTheSegmentsPlaceInTheInput) {
    energy_runs(48000, {{{20800, 24000}, 1.0f}});
    state->token_ts_last = 100;
    add_segment(100, 300, {timestamp_token(0), text_token(" hello"), timestamp_token(100)});
    compute();
    expect_times({{100, 100}, {130, 149}, {300, 300}});
}

// Loud 0 ... 0.20 s, silent to 0.30 s, quieter (0.2) to 0.60 s, then silent; two one-letter
// tokens divide 0 ... 1 s at 0.50 s.
TEST_F(TokenTimesTest, StartMovesBackToWhereTheSignalRisesButNotBeforeThePreviousEnd) {
    energy_runs(16000, {{{0, 3200}, 1.0f}, {{4800, 9600}, 0.2f}});
    add_segment(0, 100, {timestamp_token(0), text_token("a"), text_token("b"), timestamp_token(50)});
    compute();
    // "a": threshold 0.5 x (3200 + 960) / 10000 = 0.208 lies above the quiet part, so its end
    // falls back to sample 3199 (19). "b": threshold 0.5 x 720 / 10000 = 0.036; its start moves
    // back from sample 8000 to 4799 (29), after "a"'s end; its end falls back to 9599 (59).
    expect_times({{0, 0}, {0, 19}, {29, 59}, {100, 100}});
}

// Signal from 0.40 s to 0.60 s; the segment ends at 0.50 s.
TEST_F(TokenTimesTest, EndStopsAtTheNextStartExceptForTheLastToken) {
    energy_runs(16000, {{{6400, 9600}, 1.0f}});
    add_segment(0, 50, {text_token("a"), text_token("b")});
    compute();
    // "a" starts where the signal does (40); its end would follow the signal to 60 but stops at
    // "b"'s start (50). "b" cannot start before "a"'s end, and as the last token it would end with
    // the signal (60) but stops at the segment's end: no token leaves its segment.
    expect_times({{40, 50}, {50, 50}});
}

TEST_F(TokenTimesTest, TokenWithoutVocabularyTextIsAnError) {
    flat_energy(100);
    add_segment(0, 100, {text_token(" a"), token(kEot - 1), text_token(" b")});
    EXPECT_THROW(compute(), std::out_of_range);
}

} // namespace
