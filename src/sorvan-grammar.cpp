// sorvan-grammar.cpp: grammar-constrained decoding: parse stacks, character matching, token penalties.
//
// Rules come compiled (sorvan_grammar_element arrays); this file never sees
// grammar text. It does not choose tokens: the sampler subtracts what
// grammar_penalise asks for and reports the chosen token back.
//
// Divisions: rule checks, stacks, characters, candidates, decoder entry points.
#include "sorvan-grammar.h"

#include "sorvan-impl.h"

#include <algorithm>

namespace {

bool is_end_of_sequence(const sorvan_grammar_element *pos) {
    return pos->type == SORVAN_GRETYPE_END || pos->type == SORVAN_GRETYPE_ALT;
}

bool is_end_of_sequence(const sorvan_grammar_element &e) {
    return is_end_of_sequence(&e);
}

// ---- rule checks ----

// Whether some alternative of `rule` consists only of references to rules
// that can match nothing (an empty alternative qualifies).
bool has_empty_alternative(const sorvan_grammar_rule &rule, const std::vector<bool> &nullable) {
    bool empty_so_far = true;
    for (const sorvan_grammar_element &e : rule) {
        if (is_end_of_sequence(e)) {
            if (empty_so_far) return true;
            empty_so_far = true;
        } else if (e.type == SORVAN_GRETYPE_RULE_REF) {
            empty_so_far = empty_so_far && nullable[e.value];
        } else {
            empty_so_far = false;
        }
    }
    return false;
}

// The rules that can match the empty text, found by growing the set until it settles.
std::vector<bool> nullable_rules(const sorvan_grammar_rules &rules) {
    std::vector<bool> nullable(rules.size(), false);
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t r = 0; r < rules.size(); ++r) {
            if (!nullable[r] && has_empty_alternative(rules[r], nullable)) {
                nullable[r] = true;
                changed     = true;
            }
        }
    }
    return nullable;
}

// The rules `rule` can enter before matching any character: references
// that open an alternative or follow only references to nullable rules.
std::vector<uint32_t> leading_refs(const sorvan_grammar_rule &rule, const std::vector<bool> &nullable) {
    std::vector<uint32_t> refs;
    bool leading = true;
    for (const sorvan_grammar_element &e : rule) {
        if (is_end_of_sequence(e)) {
            leading = true;
        } else if (!leading) {
            continue;
        } else if (e.type == SORVAN_GRETYPE_RULE_REF) {
            refs.push_back(e.value);
            leading = nullable[e.value];
        } else {
            leading = false;
        }
    }
    return refs;
}

// Rules reachable from `start` through any reference.
std::vector<bool> reachable_rules(const sorvan_grammar_rules &rules, size_t start) {
    std::vector<bool> seen(rules.size(), false);
    std::vector<size_t> todo = {start};
    seen[start]              = true;
    while (!todo.empty()) {
        const size_t r = todo.back();
        todo.pop_back();
        for (const sorvan_grammar_element &e : rules[r]) {
            if (e.type != SORVAN_GRETYPE_RULE_REF || seen[e.value]) continue;
            seen[e.value] = true;
            todo.push_back(e.value);
        }
    }
    return seen;
}

enum class visit { NEW, ON_PATH, DONE };

// Depth-first walk over leading references; returns a rule met again while
// still on the path (a left-recursive rule), or -1. Depth is bounded by the
// rule count.
int64_t find_left_cycle(size_t r, const std::vector<std::vector<uint32_t>> &leading, std::vector<visit> &marks) {
    marks[r] = visit::ON_PATH;
    for (uint32_t next : leading[r]) {
        if (marks[next] == visit::ON_PATH) return next;
        if (marks[next] == visit::NEW) {
            const int64_t found = find_left_cycle(next, leading, marks);
            if (found >= 0) return found;
        }
    }
    marks[r] = visit::DONE;
    return -1;
}

std::string missing_reference(const sorvan_grammar_rules &rules) {
    for (size_t r = 0; r < rules.size(); ++r) {
        for (const sorvan_grammar_element &e : rules[r]) {
            if (e.type == SORVAN_GRETYPE_RULE_REF && e.value >= rules.size()) {
                return "rule " + std::to_string(r) + " refers to rule " + std::to_string(e.value) + " of " +
                       std::to_string(rules.size());
            }
        }
    }
    return "";
}

// ---- characters ----

// Byte count of a UTF-8 sequence by the high four bits of its first byte; 0 for a continuation byte.
constexpr int k_utf8_lengths[16] = {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4};

// ---- stacks ----

// The stacks that `stacks` become after matching code point `chr`; stacks
// whose set refuses it, and completed ones, are dropped.
std::vector<sorvan_grammar_stack> accept_char(const sorvan_grammar_rules &rules,
                                              const std::vector<sorvan_grammar_stack> &stacks, uint32_t chr) {
    std::vector<sorvan_grammar_stack> out;
    for (const sorvan_grammar_stack &stack : stacks) {
        if (stack.empty()) continue;
        const auto [matched, after] = match_char(stack.back(), chr);
        if (!matched) continue;
        sorvan_grammar_stack moved(stack.begin(), stack.end() - 1);
        if (!is_end_of_sequence(after)) moved.push_back(after);
        sorvan_grammar_advance_stack(rules, moved, out);
    }
    return out;
}

// ---- candidates ----

// The text of a token, or an empty text for an id the vocabulary lacks.
// A plain find keeps the shared vocabulary unchanged under concurrent callers.
const std::string &token_text(const sorvan_vocabulary &vocab, sorvan_token id) {
    static const std::string k_empty;
    const auto it = vocab.token_texts.find(id);
    return it == vocab.token_texts.end() ? k_empty : it->second;
}

// Decodes the texts of the text tokens (ids 0 ... token_eot - 1, non-empty
// texts), each continuing `partial`.
sorvan_grammar_vocab decode_token_texts(const sorvan_vocabulary &vocab, sorvan_partial_utf8 partial) {
    sorvan_grammar_vocab out;
    for (auto it = vocab.token_texts.lower_bound(0); it != vocab.token_texts.end() && it->first < vocab.token_eot;
         ++it) {
        if (it->second.empty()) continue;
        out.ids.push_back(it->first);
        out.offsets.push_back(out.code_points.size());
        out.partials.push_back(decode_utf8(it->second, partial, out.code_points));
    }
    return out;
}

std::vector<sorvan_grammar_candidate> candidates_of(const sorvan_grammar_vocab &decoded) {
    std::vector<sorvan_grammar_candidate> candidates(decoded.ids.size());
    for (size_t i = 0; i < candidates.size(); ++i) {
        candidates[i] = {decoded.ids[i], decoded.code_points.data() + decoded.offsets[i], decoded.partials[i]};
    }
    return candidates;
}

} // namespace

// ---- rule checks ----

std::string sorvan_grammar_check_rules(const sorvan_grammar_rules &rules, size_t start_rule) {
    if (start_rule >= rules.size()) {
        return "start rule " + std::to_string(start_rule) + " is not among the " + std::to_string(rules.size()) +
               " rules";
    }
    const std::string missing = missing_reference(rules);
    if (!missing.empty()) return missing;

    const std::vector<bool> nullable  = nullable_rules(rules);
    const std::vector<bool> reachable = reachable_rules(rules, start_rule);
    std::vector<std::vector<uint32_t>> leading(rules.size());
    for (size_t r = 0; r < rules.size(); ++r) leading[r] = leading_refs(rules[r], nullable);

    std::vector<visit> marks(rules.size(), visit::NEW);
    for (size_t r = 0; r < rules.size(); ++r) {
        if (!reachable[r] || marks[r] != visit::NEW) continue;
        const int64_t cycle = find_left_cycle(r, leading, marks);
        if (cycle >= 0) {
            return "rule " + std::to_string(cycle) + " can reach itself without matching a character";
        }
    }
    return "";
}

// ---- stacks ----

void sorvan_grammar_advance_stack(const sorvan_grammar_rules &rules, const sorvan_grammar_stack &stack,
                                  std::vector<sorvan_grammar_stack> &out) {
    if (stack.empty()) {
        out.push_back(stack);
        return;
    }
    const sorvan_grammar_element *pos = stack.back();
    switch (pos->type) {
        case SORVAN_GRETYPE_RULE_REF: {
            SORVAN_ASSERT(pos->value < rules.size());
            const sorvan_grammar_element *alt = rules[pos->value].data();
            while (true) {
                sorvan_grammar_stack next(stack.begin(), stack.end() - 1);
                if (!is_end_of_sequence(pos + 1)) next.push_back(pos + 1);
                if (!is_end_of_sequence(alt)) next.push_back(alt);
                sorvan_grammar_advance_stack(rules, next, out);
                while (!is_end_of_sequence(alt)) ++alt;
                if (alt->type != SORVAN_GRETYPE_ALT) break;
                ++alt;
            }
            break;
        }
        case SORVAN_GRETYPE_CHAR:
        case SORVAN_GRETYPE_CHAR_NOT:
            out.push_back(stack);
            break;
        default:
            SORVAN_ASSERT(false);
    }
}

// ---- characters ----

sorvan_partial_utf8 decode_utf8(std::string_view text, sorvan_partial_utf8 partial,
                                std::vector<uint32_t> &code_points) {
    const size_t first = code_points.size();
    size_t i           = 0;
    uint32_t value     = partial.value;
    int32_t n          = partial.remaining;

    // Finish the character the previous text cut off.
    for (; i < text.size() && n > 0; ++i, --n) {
        const uint8_t byte = static_cast<uint8_t>(text[i]);
        if ((byte >> 6) != 2) {
            code_points.push_back(0);
            return {0, -1};
        }
        value = (value << 6) + (byte & 0x3F);
    }
    if (partial.remaining > 0 && n == 0) code_points.push_back(value);

    while (i < text.size()) {
        const uint8_t lead = static_cast<uint8_t>(text[i++]);
        n                  = k_utf8_lengths[lead >> 4] - 1;
        if (n < 0) {
            // A stray continuation byte spoils the whole text.
            code_points.resize(first);
            code_points.push_back(0);
            return {0, n};
        }
        value = lead & ((1u << (7 - n)) - 1);
        for (; i < text.size() && n > 0; ++i, --n) value = (value << 6) + (static_cast<uint8_t>(text[i]) & 0x3F);
        if (n == 0) code_points.push_back(value);
    }
    code_points.push_back(0);
    return {value, n};
}

std::pair<bool, const sorvan_grammar_element *> match_char(const sorvan_grammar_element *pos, uint32_t chr) {
    const bool is_positive_char = pos->type == SORVAN_GRETYPE_CHAR;
    SORVAN_ASSERT(is_positive_char || pos->type == SORVAN_GRETYPE_CHAR_NOT);
    bool found = false;
    do {
        if (pos[1].type == SORVAN_GRETYPE_CHAR_RNG_UPPER) {
            found = found || (pos[0].value <= chr && chr <= pos[1].value);
            pos += 2;
        } else {
            found = found || pos->value == chr;
            pos += 1;
        }
    } while (pos->type == SORVAN_GRETYPE_CHAR_ALT);
    return {found == is_positive_char, pos};
}

bool match_partial_char(const sorvan_grammar_element *pos, sorvan_partial_utf8 partial) {
    const bool is_positive_char = pos->type == SORVAN_GRETYPE_CHAR;
    SORVAN_ASSERT(is_positive_char || pos->type == SORVAN_GRETYPE_CHAR_NOT);
    const int32_t n = partial.remaining;
    // A lead byte 0xC0 or 0xC1 can only start an over-long form.
    if (n < 0 || (n == 1 && partial.value < 2)) return false;

    // The code points the sequence can still become: [low, high].
    uint32_t low        = partial.value << (6 * n);
    const uint32_t high = low | ((1u << (6 * n)) - 1);
    if (low == 0) {
        if (n == 2) low = 1u << 11;
        if (n == 3) low = 1u << 16;
    }
    do {
        if (pos[1].type == SORVAN_GRETYPE_CHAR_RNG_UPPER) {
            if (pos[0].value <= high && low <= pos[1].value) return is_positive_char;
            pos += 2;
        } else {
            if (low <= pos->value && pos->value <= high) return is_positive_char;
            pos += 1;
        }
    } while (pos->type == SORVAN_GRETYPE_CHAR_ALT);
    return !is_positive_char;
}

// ---- candidates ----

sorvan_grammar_candidate *sorvan_grammar_reject_candidates(const sorvan_grammar_rules &rules,
                                                           const std::vector<sorvan_grammar_stack> &stacks,
                                                           sorvan_grammar_candidate *first,
                                                           sorvan_grammar_candidate *last) {
    if (stacks.empty()) return last;
    // A candidate is rejected only if every stack rejects it: each stack
    // tries what the ones before it rejected.
    sorvan_grammar_candidate *rejects = first;
    for (size_t i = 0; i < stacks.size() && rejects != last; ++i) {
        rejects = sorvan_grammar_reject_candidates_for_stack(rules, stacks[i], rejects, last);
    }
    return rejects;
}

sorvan_grammar_candidate *sorvan_grammar_reject_candidates_for_stack(const sorvan_grammar_rules &rules,
                                                                     const sorvan_grammar_stack &stack,
                                                                     sorvan_grammar_candidate *first,
                                                                     sorvan_grammar_candidate *last) {
    if (stack.empty()) {
        // A completed parse takes nothing more, not even a started character.
        return std::partition(first, last, [](const sorvan_grammar_candidate &c) {
            return *c.code_points == 0 && c.partial_utf8.remaining == 0;
        });
    }

    // One pass sorts the range into [first, next) accepted here, [next, rejects)
    // matched one more code point, [rejects, last) rejected.
    const sorvan_grammar_element *pos = stack.back();
    sorvan_grammar_candidate *next    = first;
    sorvan_grammar_candidate *rejects = last;
    for (sorvan_grammar_candidate *c = first; c < rejects;) {
        bool refused = false;
        if (*c->code_points == 0) {
            refused = c->partial_utf8.remaining != 0 && !match_partial_char(pos, c->partial_utf8);
            if (!refused) std::swap(*c, *next++);
        } else {
            refused = !match_char(pos, *c->code_points).first;
            if (!refused) ++c->code_points;
        }
        if (refused) {
            std::swap(*c, *--rejects);
        } else {
            ++c;
        }
    }
    if (next == rejects) return rejects;

    // The matched ones go on together from the element after the set.
    const sorvan_grammar_element *after = match_char(pos, 0).second;
    sorvan_grammar_stack moved(stack.begin(), stack.end() - 1);
    if (!is_end_of_sequence(after)) moved.push_back(after);
    std::vector<sorvan_grammar_stack> next_stacks;
    sorvan_grammar_advance_stack(rules, moved, next_stacks);
    sorvan_grammar_candidate *deeper = sorvan_grammar_reject_candidates(rules, next_stacks, next, rejects);
    for (sorvan_grammar_candidate *c = deeper; c < rejects; ++c) --c->code_points;
    return deeper; // the deeper rejects sit right before this level's
}

const sorvan_grammar_vocab &sorvan_grammar_vocab_of(sorvan_context &ctx) {
    std::call_once(ctx.grammar_vocab_once, [&ctx] {
        ctx.grammar_vocab = std::make_unique<const sorvan_grammar_vocab>(decode_token_texts(ctx.vocab, {0, 0}));
    });
    return *ctx.grammar_vocab;
}

// ---- decoder entry points ----

namespace {

// Owned copies of the caller's rules, each up to its first END; null after
// the error line (naming `caller`) when the rules are missing or cannot be
// expanded from `start_rule`.
std::shared_ptr<sorvan_grammar_rules> checked_copy(const char *caller, const sorvan_grammar_element **rules,
                                                   size_t n_rules, size_t start_rule) {
    auto copy = std::make_shared<sorvan_grammar_rules>();
    for (size_t i = 0; i < n_rules; ++i) {
        if (rules[i] == nullptr) {
            SORVAN_LOG_ERROR("%s: failed to start grammar: rule %zu has no elements\n", caller, i);
            return nullptr;
        }
        sorvan_grammar_rule rule;
        for (const sorvan_grammar_element *pos = rules[i]; pos->type != SORVAN_GRETYPE_END; ++pos) rule.push_back(*pos);
        rule.push_back({SORVAN_GRETYPE_END, 0});
        copy->push_back(std::move(rule));
    }
    const std::string error = sorvan_grammar_check_rules(*copy, start_rule);
    if (!error.empty()) {
        SORVAN_LOG_ERROR("%s: failed to start grammar: %s\n", caller, error.c_str());
        return nullptr;
    }
    return copy;
}

} // namespace

bool sorvan_grammar_check(const sorvan_grammar_element **rules, size_t n_rules, size_t start_rule) {
    return rules != nullptr && checked_copy(__func__, rules, n_rules, start_rule) != nullptr;
}

sorvan_grammar grammar_start(const sorvan_grammar_element **rules, size_t n_rules, size_t start_rule) {
    std::shared_ptr<sorvan_grammar_rules> copy = checked_copy(__func__, rules, n_rules, start_rule);
    if (!copy) return {};

    sorvan_grammar grammar;
    for (const sorvan_grammar_element *alt = (*copy)[start_rule].data();; ++alt) {
        sorvan_grammar_stack stack;
        if (!is_end_of_sequence(alt)) stack.push_back(alt);
        sorvan_grammar_advance_stack(*copy, stack, grammar.stacks);
        while (!is_end_of_sequence(alt)) ++alt;
        if (alt->type != SORVAN_GRETYPE_ALT) break;
    }
    grammar.rules = std::move(copy);
    return grammar;
}

void grammar_accept_token(sorvan_context &ctx, sorvan_grammar &grammar, sorvan_token token) {
    if (!grammar.rules || grammar.stacks.empty()) return;
    const std::string &text = token_text(ctx.vocab, token);
    if (text.rfind("[_", 0) == 0) return; // special and timestamp tokens

    std::vector<uint32_t> code_points;
    const sorvan_partial_utf8 partial = decode_utf8(text, grammar.partial_utf8, code_points);
    for (size_t i = 0; i + 1 < code_points.size(); ++i) {
        grammar.stacks = accept_char(*grammar.rules, grammar.stacks, code_points[i]);
    }
    grammar.partial_utf8 = partial;
}

void grammar_penalise(sorvan_context &ctx, const sorvan_full_params &params, std::vector<float> &logits,
                      const sorvan_grammar &grammar) {
    if (!grammar.rules || grammar.rules->empty() || grammar.stacks.empty()) return;
    SORVAN_ASSERT(logits.size() >= static_cast<size_t>(std::max(ctx.vocab.token_eot, 0)));

    // A text that starts without a carried character decodes the same
    // whatever finished before it, so only a cut-off character needs a
    // fresh decoding of the vocabulary.
    sorvan_grammar_vocab carried;
    const bool cut_off = grammar.partial_utf8.remaining > 0;
    if (cut_off) carried = decode_token_texts(ctx.vocab, grammar.partial_utf8);
    const sorvan_grammar_vocab &decoded = cut_off ? carried : sorvan_grammar_vocab_of(ctx);

    std::vector<sorvan_grammar_candidate> candidates = candidates_of(decoded);
    sorvan_grammar_candidate *end                    = candidates.data() + candidates.size();
    for (sorvan_grammar_candidate *c =
             sorvan_grammar_reject_candidates(*grammar.rules, grammar.stacks, candidates.data(), end);
         c < end; ++c) {
        logits[c->id] -= params.grammar_penalty;
    }
}
