// Splitting of a transcript segment that is longer than a given number of characters into
// consecutive segments, each cut before a text token and with its text rebuilt from its tokens.
#include "sorvan-segments.h"

#include <algorithm>
#include <string>
#include <utility>

namespace {

// Number of UTF-8 characters: every byte that is not a continuation byte starts one.
int utf8_length(const std::string &text) {
    int n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

// Cuts the state's last segment, a copy of which is whole, before its token i: the last segment
// keeps tokens 0 ... i-1 and text, and a new last segment takes the rest with no text yet. Only
// the final part keeps the speaker-turn mark, and a part split off has no no-speech probability
// of its own.
void split_last_segment(sorvan_state &state, const sorvan_segment &whole, size_t i, std::string text) {
    // Token times need not rise token by token; the cut stays inside the part so that no part ends
    // before it starts.
    const int64_t t_split = std::clamp(whole.tokens[i].t0, whole.t0, std::max(whole.t0, whole.t1));

    sorvan_segment &head   = state.segments.back();
    head.text              = std::move(text);
    head.t1                = t_split;
    head.speaker_turn_next = false;
    head.tokens.resize(i);

    sorvan_segment tail;
    tail.t0                = t_split;
    tail.t1                = whole.t1;
    tail.no_speech_prob    = 0.0f;
    tail.speaker_turn_next = whole.speaker_turn_next;
    tail.temperature       = whole.temperature;
    tail.tokens.assign(whole.tokens.begin() + (std::ptrdiff_t)i, whole.tokens.end());
    sorvan_tokens_keep_inside(head.tokens, head.t0, head.t1);
    sorvan_tokens_keep_inside(tail.tokens, tail.t0, tail.t1);
    state.segments.push_back(std::move(tail));
}

} // namespace

int sorvan_wrap_segment(sorvan_context &ctx, sorvan_state &state, int max_len, bool split_on_word) {
    if (state.segments.empty()) return 0;
    const sorvan_vocabulary &vocab = ctx.vocab;

    sorvan_segment part = state.segments.back();
    std::string text;
    int acc    = 0;
    int result = 1;
    for (size_t i = 0; i < part.tokens.size();) {
        const sorvan_token id = part.tokens[i].id;
        if (id >= vocab.token_eot) {
            ++i;
            continue;
        }
        const std::string &piece = vocab.token_texts.at(id);
        acc += utf8_length(piece);
        const bool inside_word = split_on_word && (piece.empty() || piece[0] != ' ');
        if (!inside_word && i > 0 && acc > max_len) {
            split_last_segment(state, part, i, std::move(text));
            part = state.segments.back();
            text.clear();
            acc = 0;
            ++result;
            i = 0;
            continue;
        }
        text += piece;
        ++i;
    }
    state.segments.back().text = std::move(text);
    return result;
}
