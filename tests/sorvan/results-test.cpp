// Result accessors: the plain forms read the context's default state, the _from_state forms the
// state they are given, and a token text for an id without a vocabulary entry is an empty entry.
#include "segment-fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

// Two states with different contents: the context's default state, filled through the fixture,
// holds two segments and language 2, while `other` is owned here, never attached to the context,
// and holds one segment and language 7. Each accessor's answer therefore shows which state it
// read.
class ResultsTest : public segment_fixture {
  protected:
    std::unique_ptr<sorvan_state> other = std::make_unique<sorvan_state>();

    ResultsTest() {
        sorvan_token_data hello                          = text_token(" hello");
        hello.p                                          = 0.75f;
        hello.t0                                         = 12;
        hello.t1                                         = 40;
        hello.voice_length                               = 5.01f;
        // The first segment holds a timestamp token and then " hello", so tokens 0 and 1 of
        // segment 0 test different kinds of text.
        sorvan_segment &a                                = add_segment(10, 50, {timestamp_token(0), hello});
        a.text                                           = " hello";
        a.no_speech_prob                                 = 0.125f;
        add_segment(50, 90, {text_token(" there")}).text = " there";
        state->lang_id                                   = 2;

        sorvan_token_data bye = text_token(" bye");
        bye.p                 = 0.5f;
        // This segment is built by hand and pushed straight into the other state. Fields not set
        // here, such as no_speech_prob, keep the segment type's defaults, and the second test
        // reads one of them.
        sorvan_segment s;
        s.t0                = 300;
        s.t1                = 420;
        s.text              = " bye";
        s.speaker_turn_next = true;
        s.tokens            = {bye, token(kEot - 1)}; // the second id has no vocabulary text
        other->segments.push_back(s);
        other->lang_id = 7;
    }
};

// Segment 1 answers t0 and t1, and segment 0 answers the text and token fields, so an accessor
// that reads the wrong index fails.
TEST_F(ResultsTest, PlainFormsReadTheDefaultState) {
    sorvan_context *c = ctx.get();
    EXPECT_EQ(sorvan_full_n_segments(c), 2);
    EXPECT_EQ(sorvan_full_lang_id(c), 2);
    EXPECT_EQ(sorvan_full_get_segment_t0(c, 1), 50);
    EXPECT_EQ(sorvan_full_get_segment_t1(c, 1), 90);
    EXPECT_STREQ(sorvan_full_get_segment_text(c, 0), " hello");
    EXPECT_FALSE(sorvan_full_get_segment_speaker_turn_next(c, 0));
    EXPECT_EQ(sorvan_full_get_segment_no_speech_prob(c, 0), 0.125f);
    EXPECT_EQ(sorvan_full_n_tokens(c, 0), 2);
    EXPECT_EQ(sorvan_full_get_token_id(c, 0, 0), kBeg);
    EXPECT_STREQ(sorvan_full_get_token_text(c, 0, 1), " hello");
    // A timestamp token reads as its vocabulary name, here the name of the first timestamp.
    EXPECT_STREQ(sorvan_full_get_token_text(c, 0, 0), "[_TT_0]");
    EXPECT_EQ(sorvan_full_get_token_p(c, 0, 1), 0.75f);
    const sorvan_token_data d = sorvan_full_get_token_data(c, 0, 1);
    EXPECT_EQ(d.id, word(" hello"));
    EXPECT_EQ(d.t0, 12);
    EXPECT_EQ(d.t1, 40);
    EXPECT_EQ(d.t_dtw, -1);
    EXPECT_EQ(d.voice_length, 5.01f);
}

TEST_F(ResultsTest, FromStateFormsReadTheGivenState) {
    sorvan_state *s = other.get();
    EXPECT_EQ(sorvan_full_n_segments_from_state(s), 1);
    EXPECT_EQ(sorvan_full_lang_id_from_state(s), 7);
    EXPECT_EQ(sorvan_full_get_segment_t0_from_state(s, 0), 300);
    EXPECT_EQ(sorvan_full_get_segment_t1_from_state(s, 0), 420);
    EXPECT_STREQ(sorvan_full_get_segment_text_from_state(s, 0), " bye");
    EXPECT_TRUE(sorvan_full_get_segment_speaker_turn_next_from_state(s, 0));
    EXPECT_EQ(sorvan_full_get_segment_no_speech_prob_from_state(s, 0), 0.0f);
    EXPECT_EQ(sorvan_full_n_tokens_from_state(s, 0), 2);
    EXPECT_EQ(sorvan_full_get_token_id_from_state(s, 0, 0), word(" bye"));
    // The token-text form still takes the context, because the texts live in its vocabulary; only
    // the id comes from the given state.
    EXPECT_STREQ(sorvan_full_get_token_text_from_state(ctx.get(), s, 0, 0), " bye");
    EXPECT_EQ(sorvan_full_get_token_p_from_state(s, 0, 0), 0.5f);
    EXPECT_EQ(sorvan_full_get_token_data_from_state(s, 0, 0).p, 0.5f);
}

TEST_F(ResultsTest, TokenWithoutVocabularyTextReadsEmptyAndGainsAnEntry) {
    // Precondition: the id has no text yet, so the entry seen afterwards must be one that the read
    // added.
    ASSERT_EQ(ctx->vocab.token_texts.count(kEot - 1), 0u);
    const char *text = sorvan_full_get_token_text_from_state(ctx.get(), other.get(), 0, 1);
    EXPECT_STREQ(text, "");
    ASSERT_EQ(ctx->vocab.token_texts.count(kEot - 1), 1u);
    // The text lives in the vocabulary, so a second read gives the same storage.
    EXPECT_EQ(sorvan_full_get_token_text_from_state(ctx.get(), other.get(), 0, 1), text);
}

} // namespace
