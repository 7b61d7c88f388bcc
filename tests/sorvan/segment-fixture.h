// A context with a small hand-made vocabulary and a state whose segments tests write directly,
// for the per-token times, segment splitting and result accessors.
#pragma once

#include "sorvan-impl.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

class segment_fixture : public ::testing::Test {
  protected:
    // Words get ids from 0 up; the special ids sit above them and the timestamp tokens above
    // token_beg, as in a real vocabulary.
    static constexpr sorvan_token kEot    = 100;
    static constexpr sorvan_token kSolm   = 102;
    static constexpr sorvan_token kNot    = 103;
    static constexpr sorvan_token kBeg    = 104;
    static constexpr int kTimestampTokens = 1501;
    std::unique_ptr<sorvan_context> ctx   = std::make_unique<sorvan_context>();
    std::unique_ptr<sorvan_state> state   = std::make_unique<sorvan_state>();

    segment_fixture() {
        sorvan_vocabulary &v = ctx->vocab;
        v.token_eot          = kEot;
        v.token_sot          = kEot + 1;
        v.token_solm         = kSolm;
        v.token_not          = kNot;
        v.token_beg          = kBeg;
        v.token_texts[kEot]  = "[_EOT_]";
        v.token_texts[kSolm] = "[_SOLM_]";
        v.token_texts[kNot]  = "[_NOT_]";
        for (int k = 0; k < kTimestampTokens; ++k) v.token_texts[kBeg + k] = "[_TT_" + std::to_string(k) + "]";
        ctx->state = state.get();
    }

    // The id of a word, entered in the vocabulary on first use.
    sorvan_token word(const std::string &text) {
        for (const auto &[id, t] : ctx->vocab.token_texts) {
            if (id < kEot && t == text) return id;
        }
        const sorvan_token id      = next_word_id++;
        ctx->vocab.token_texts[id] = text;
        return id;
    }

    // A token as sampling leaves it: times unknown, no voiced length, no confident timestamp.
    static sorvan_token_data token(sorvan_token id) {
        sorvan_token_data t{};
        t.id    = id;
        t.t0    = -1;
        t.t1    = -1;
        t.t_dtw = -1;
        return t;
    }

    sorvan_token_data text_token(const std::string &text) { return token(word(text)); }

    // Timestamp token k (time 2k centiseconds after its window's start).
    static sorvan_token_data timestamp_token(int k) { return token(kBeg + k); }

    // Appends a segment from t0 to t1 with the given tokens and returns it.
    sorvan_segment &add_segment(int64_t t0, int64_t t1, std::vector<sorvan_token_data> tokens) {
        sorvan_segment s;
        s.t0     = t0;
        s.t1     = t1;
        s.tokens = std::move(tokens);
        state->segments.push_back(std::move(s));
        return state->segments.back();
    }

  private:
    sorvan_token next_word_id = 0;
};
