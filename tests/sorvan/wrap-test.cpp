// Splitting the last segment by length: where the cuts fall with and without word boundaries, the
// leading timestamp token left alone, texts rebuilt from text tokens only, UTF-8 characters
// counted rather than bytes, and what each part keeps of the whole segment.
#include "segment-fixture.h"
#include "sorvan-segments.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Token j of a case's segment starts at 100 + 10 j; the segment runs from 100 to 100 + 10 n.
constexpr int64_t kStart = 100;
// For example, piece 2 covers 120 to 130.
constexpr int64_t kStep  = 10;

// first_token is the index, within the case's pieces, of the part's first token.
struct part {
    std::string text;
    size_t first_token;
};

struct wrap_case {
    const char *name;
    std::vector<std::string> pieces; // "<beg>", "<ts>" and "<solm>" stand for special tokens
    int max_len;
    bool split_on_word;
    std::vector<part> parts;
};

// Worked example for the accumulating case: " ab" and " cd" make 6 characters, which equals
// max_len, and " ef" would reach 9, so a new part starts at token 2. In the UTF-8 case each
// two-byte character counts as 1, so the third one starts a part.
const wrap_case kCases[] = {
    {"max_len 1 puts each text token alone and the leading timestamp in a part of its own",
     {"<beg>", " the", " cat", " sat", "<ts>"},
     1,
     false,
     {{"", 0}, {" the", 1}, {" cat", 2}, {" sat", 3}}},
    {"split_on_word cuts only before a leading space",
     {"<beg>", " hel", "lo", " wor", "ld", "<ts>"},
     1,
     true,
     {{"", 0}, {" hello", 1}, {" world", 3}}},
    {"without split_on_word a word is cut",
     {" hel", "lo", " wor", "ld"},
     1,
     false,
     {{" hel", 0}, {"lo", 1}, {" wor", 2}, {"ld", 3}}},
    {"no cut before a segment's first token", {" hel", "lo", " wor", "ld"}, 1, true, {{" hello", 0}, {" world", 2}}},
    {"a segment that fits stays whole, its text without special tokens",
     {"<beg>", " a", "<solm>", " b", "<ts>"},
     100,
     false,
     {{" a b", 0}}},
    {"special tokens are not counted", {" ab", "<solm>", "<solm>", " cd"}, 6, false, {{" ab cd", 0}}},
    {"characters accumulate up to max_len", {" ab", " cd", " ef", " gh"}, 6, false, {{" ab cd", 0}, {" ef gh", 2}}},
    {"a two-byte character counts once",
     {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
     2,
     false,
     {{"\xC3\xA9\xC3\xA9", 0}, {"\xC3\xA9", 2}}},
    {"a token longer than max_len stands alone",
     {" a", " extraordinary", " b"},
     3,
     false,
     {{" a", 0}, {" extraordinary", 1}, {" b", 2}}},
    {"an empty token belongs to the word before it", {" ab", "", " cd"}, 2, true, {{" ab", 0}, {" cd", 2}}},
};

class WrapTest : public segment_fixture {
  protected:
    sorvan_token_data piece_token(const std::string &piece) {
        // The leading and closing timestamps get distinct times (0 and 40). Their text is never
        // counted.
        if (piece == "<beg>") return timestamp_token(0);
        if (piece == "<ts>") return timestamp_token(40);
        if (piece == "<solm>") return token(kSolm);
        return text_token(piece);
    }

    // The whole segment of a case, with a no-speech probability and a speaker turn to hand on.
    void add_case_segment(const wrap_case &c) {
        std::vector<sorvan_token_data> tokens;
        for (size_t j = 0; j < c.pieces.size(); ++j) {
            sorvan_token_data t = piece_token(c.pieces[j]);
            t.t0                = kStart + kStep * (int64_t)j;
            t.t1                = t.t0 + kStep;
            tokens.push_back(t);
        }
        // The segment's end matches the last token's t1. For example, 5 pieces end at 150.
        sorvan_segment &s   = add_segment(kStart, kStart + kStep * (int64_t)tokens.size(), tokens);
        // This text matches no part, so each part's text must be rebuilt from its own tokens.
        s.text              = "whole text";
        // The first part should keep this no-speech probability, and only the last part should
        // keep the speaker turn.
        s.no_speech_prob    = 0.25f;
        s.speaker_turn_next = true;
    }
};

TEST_F(WrapTest, SplitsTheLastSegmentByLength) {
    for (const wrap_case &c : kCases) {
        SCOPED_TRACE(c.name);
        // The list is cleared so each case starts from the same two segments.
        state->segments.clear();
        // The earlier segment must come through untouched, showing that only the last segment is
        // split.
        add_segment(0, kStart, {text_token(" earlier")}).text = " earlier";
        add_case_segment(c);
        // A copy is taken because wrapping replaces the last segment with its parts.
        const sorvan_segment whole = state->segments.back();

        // The return value is the number of parts the last segment became.
        EXPECT_EQ(sorvan_wrap_segment(*ctx, *state, c.max_len, c.split_on_word), (int)c.parts.size());
        ASSERT_EQ(state->segments.size(), c.parts.size() + 1);
        EXPECT_EQ(state->segments[0].text, " earlier");
        EXPECT_EQ(state->segments[0].tokens.size(), 1u);

        for (size_t p = 0; p < c.parts.size(); ++p) {
            SCOPED_TRACE("part " + std::to_string(p));
            const sorvan_segment &s = state->segments[p + 1];
            const bool last         = p + 1 == c.parts.size();
            const size_t first      = c.parts[p].first_token;
            // A part ends where the next part begins; the last part ends at the piece count. For
            // example, " world" in the second case covers tokens 3 to 6, which is times 130 to
            // 160.
            const size_t end        = last ? c.pieces.size() : c.parts[p + 1].first_token;
            EXPECT_EQ(s.text, c.parts[p].text);
            EXPECT_EQ(s.t0, kStart + kStep * (int64_t)first);
            EXPECT_EQ(s.t1, kStart + kStep * (int64_t)end);
            ASSERT_EQ(s.tokens.size(), end - first);
            // Each part's tokens are a contiguous run of the whole segment's tokens, in their
            // original order.
            for (size_t j = first; j < end; ++j) EXPECT_EQ(s.tokens[j - first].id, whole.tokens[j].id);
            // Parts after the first get 0.
            EXPECT_EQ(s.no_speech_prob, p == 0 ? 0.25f : 0.0f);
            EXPECT_EQ(s.speaker_turn_next, last);
        }
    }
}

TEST_F(WrapTest, EmptyListHasNothingToSplit) {
    // With no segments, the call returns 0 and adds nothing.
    EXPECT_EQ(sorvan_wrap_segment(*ctx, *state, 1, false), 0);
    EXPECT_TRUE(state->segments.empty());
}

TEST_F(WrapTest, TokenWithoutVocabularyTextIsAnError) {
    // The id kEot − 1 has no text in the fixture's vocabulary. Looking up its text throws
    // std::out_of_range, and the wrap lets that exception through.
    add_segment(0, 100, {text_token(" a"), token(kEot - 1)});
    EXPECT_THROW(sorvan_wrap_segment(*ctx, *state, 1, false), std::out_of_range);
}

} // namespace
