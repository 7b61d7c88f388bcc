// Grammar-constrained decoding: UTF-8 decoding, character sets, stack expansion, rule checks,
// token penalties and token acceptance over a hand-built vocabulary.
#include "log-capture.h"
#include "sorvan-grammar.h"
#include "sorvan-impl.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

namespace {

using E = sorvan_grammar_element;

// END closes a rule and ALT separates two of its alternatives; both carry 0 as their value.
constexpr E END = {SORVAN_GRETYPE_END, 0};
constexpr E ALT = {SORVAN_GRETYPE_ALT, 0};
// Opens a character set holding c; alt_ch adds further characters and upper turns the character
// before it into an inclusive range, as the set cases below check.
constexpr E ch(uint32_t c) {
    return {SORVAN_GRETYPE_CHAR, c};
}
// Opens a negated set, which matches every code point outside its listed characters and ranges, 0
// included, as the negated case shows.
constexpr E not_ch(uint32_t c) {
    return {SORVAN_GRETYPE_CHAR_NOT, c};
}
constexpr E alt_ch(uint32_t c) {
    return {SORVAN_GRETYPE_CHAR_ALT, c};
}
constexpr E upper(uint32_t c) {
    return {SORVAN_GRETYPE_CHAR_RNG_UPPER, c};
}
// Refers to another rule by its index in the rule array; an index past the end is refused when the
// grammar starts.
constexpr E ref(uint32_t r) {
    return {SORVAN_GRETYPE_RULE_REF, r};
}

// Rules as a caller hands them over: one array per rule and the array of pointers.
struct rule_set {
    // Owns each rule's elements. pointers holds each vector's data(), so it stays valid only while
    // no rule vector is replaced or resized.
    std::vector<std::vector<E>> rules;
    std::vector<const E *> pointers;

    explicit rule_set(std::vector<std::vector<E>> r) : rules(std::move(r)) {
        for (const auto &rule : rules) pointers.push_back(rule.data());
    }
    // Hands grammar_start the pointer array and the rule count, the way a C caller would build
    // them; start_rule picks the root.
    sorvan_grammar start(size_t start_rule = 0) { return grammar_start(pointers.data(), rules.size(), start_rule); }
};

// The literal text as a sequence of one-character sets.
std::vector<E> literal(const std::u32string &text) {
    std::vector<E> out;
    for (char32_t c : text) out.push_back(ch(c));
    return out;
}

// Joins the parts in order, so ALT and END elements can be spliced between literal runs to make
// one rule array.
std::vector<E> concat(std::initializer_list<std::vector<E>> parts) {
    std::vector<E> out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---- UTF-8 decoding ----

struct decode_case {
    const char *name;
    std::string text;
    // State carried in from an earlier call: value holds the bits decoded so far and remaining
    // counts the continuation bytes still owed; remaining -1 marks an invalid sequence.
    sorvan_partial_utf8 partial;
    std::vector<uint32_t> code_points; // without the terminating 0
    // State expected on return, in the same form; a completed last character leaves its code point
    // in value with remaining 0.
    sorvan_partial_utf8 expected;
};

TEST(GrammarDecodeUtf8, Table) {
    // Worked case: carrying {130, 1} and reading 0xAC gives (130 << 6) | (0xAC & 0x3F) = 0x2080 |
    // 0x2C = 0x20AC. A lead 0xE2 followed by 0x82 leaves (2 << 6) | 2 and still owes one byte.
    const decode_case cases[] = {
        {"ascii", "abc", {0, 0}, {'a', 'b', 'c'}, {'c', 0}},
        {"two bytes", "\xC3\xA9", {0, 0}, {0xE9}, {0xE9, 0}},
        {"four bytes", "\xF0\x9F\x98\x80", {0, 0}, {0x1F600}, {0x1F600, 0}},
        {"cut after two of three bytes", "\xE2\x82", {0, 0}, {}, {(2 << 6) | 2, 1}},
        {"cut after the lead of four", "ab\xF0", {0, 0}, {'a', 'b'}, {0, 3}},
        {"carried character finished", "\xAC", {130, 1}, {0x20AC}, {0x20AC, 0}},
        {"carried character finished, then more", "\xACz", {130, 1}, {0x20AC, 'z'}, {'z', 0}},
        {"carried character still unfinished", "\x9F", {0, 3}, {}, {0x1F, 2}},
        {"carried character broken by a lead byte", "x", {130, 1}, {}, {0, -1}},
        {"stray continuation drops what came before",
         "a\x80"
         "b",
         {0, 0},
         {},
         {0, -1}},
        {"stray after a finished carried character", "\xAC\x80", {130, 1}, {}, {0, -1}},
        {"continuation bytes inside a character are not checked",
         "\xC3"
         "A",
         {0, 0},
         {(3 << 6) | 1},
         {193, 0}},
        {"empty text keeps the carried character", "", {5, 2}, {}, {5, 2}},
        {"finished or invalid carried state is ignored", "a", {'q', 0}, {'a'}, {'a', 0}},
        {"invalid carried state is ignored", "a", {0, -1}, {'a'}, {'a', 0}},
    };
    for (const decode_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> out      = {77}; // results are appended after what is there
        const sorvan_partial_utf8 p    = decode_utf8(c.text, c.partial, out);
        std::vector<uint32_t> expected = {77};
        expected.insert(expected.end(), c.code_points.begin(), c.code_points.end());
        // The terminating 0 follows even when the text is empty or invalid. For an invalid text it
        // is the only thing appended, because code points decoded before the fault are dropped.
        expected.push_back(0);
        EXPECT_EQ(out, expected);
        EXPECT_EQ(p.value, c.expected.value);
        EXPECT_EQ(p.remaining, c.expected.remaining);
    }
}

// ---- character sets ----

struct match_case {
    uint32_t chr;
    bool matched;
};

TEST(GrammarMatchChar, SetsRangesAndNegation) {
    struct set_case {
        const char *name;
        std::vector<E> elements; // the set, then whatever follows it
        size_t after;            // index of the element after the set
        std::vector<match_case> matches;
    } cases[] = {
        {"range", {ch('a'), upper('z'), END}, 2, {{'a', true}, {'m', true}, {'z', true}, {'`', false}, {'{', false}}},
        {"single", {ch('x'), ch('y'), END}, 1, {{'x', true}, {'y', false}}},
        {"list and range",
         {ch('a'), alt_ch('b'), alt_ch('0'), upper('9'), ref(3), END},
         4,
         {{'a', true}, {'b', true}, {'5', true}, {'c', false}, {'/', false}}},
        {"range then single", {ch('0'), upper('9'), alt_ch('_'), END}, 3, {{'0', true}, {'_', true}, {'a', false}}},
        {"negated",
         {not_ch('a'), upper('c'), alt_ch('x'), END},
         3,
         {{'b', false}, {'x', false}, {'d', true}, {0, true}}},
        {"wide", {ch(0xE0), upper(0xFF), ALT}, 2, {{0xE9, true}, {0xDF, false}, {0x1F600, false}}},
    };
    for (const auto &c : cases) {
        for (const match_case &m : c.matches) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(m.chr));
            // match_char reports whether the code point lies in the set and also where the set
            // ends, whether it matched or not. The set ends at the first element that is neither
            // CHAR_ALT nor CHAR_RNG_UPPER, be it END, ALT or a rule reference.
            const auto [matched, after] = match_char(c.elements.data(), m.chr);
            EXPECT_EQ(matched, m.matched);
            EXPECT_EQ(after, c.elements.data() + c.after);
        }
    }
}

// A negated set counts as matched only when none of its listed characters falls in the span a cut
// character can reach. Lead bytes that could only form over-long encodings never match, such as
// {1, 1} or the low parts of E0 and F0 sequences.
TEST(GrammarMatchPartialChar, WhatACutCharacterCanBecome) {
    struct partial_case {
        const char *name;
        std::vector<E> set;
        sorvan_partial_utf8 partial;
        bool matched;
    } cases[] = {
        {"two-byte lead against ascii", {ch('a'), upper('z'), END}, {3, 1}, false},
        {"two-byte lead inside the range", {ch(0xE0), upper(0xFF), END}, {3, 1}, true},
        {"two-byte lead reaching one code point", {ch(0xE9), END}, {3, 1}, true},
        {"other two-byte lead", {ch(0xE9), END}, {2, 1}, false},
        {"over-long lead never matches", {ch(0x40), upper(0x7F), END}, {1, 1}, false},
        {"invalid never matches", {not_ch('a'), END}, {0, -1}, false},
        {"three-byte lead E0 starts at U+0800", {ch(0x800), END}, {0, 2}, true},
        {"three-byte lead E0 excludes over-long forms", {ch(0x7FF), END}, {0, 2}, false},
        {"four-byte lead F0 starts at U+10000", {ch(0x1F600), END}, {0, 3}, true},
        {"four-byte lead F0 excludes U+FFFF", {ch(0xFFFF), END}, {0, 3}, false},
        {"three-byte, one byte left", {ch('a'), alt_ch(0x20AC), END}, {130, 1}, true},
        {"three-byte, one byte left, outside", {ch('a'), upper('z'), END}, {130, 1}, false},
        {"negated set holding a possible character", {not_ch(0xE9), END}, {3, 1}, false},
        {"negated set away from the sequence", {not_ch('a'), END}, {3, 1}, true},
        {"range overlapping at its lower end", {ch(0xFF), upper(0x100), END}, {3, 1}, true},
    };
    // A partial state stands for every code point its owed bytes can still produce. {3, 1} covers
    // (3 << 6) through (3 << 6) | 0x3F, that is 0xC0 to 0xFF, so it meets [0xE0-0xFF] and 0xE9 but
    // not [a-z]. {130, 1} covers 0x2080 to 0x20BF, which holds 0x20AC.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(match_partial_char(c.set.data(), c.partial), c.matched);
    }
}

// ---- starting a grammar ----

// The code point on top of each stack, or 0 for a completed one.
std::multiset<uint32_t> stack_tops(const sorvan_grammar &g) {
    std::multiset<uint32_t> tops;
    // A stack holds pointers to grammar elements with its top at back(). An empty stack means its
    // path through the grammar is complete, and its top is recorded as 0.
    for (const sorvan_grammar_stack &s : g.stacks) tops.insert(s.empty() ? 0 : s.back()->value);
    return tops;
}

TEST(GrammarStart, ExpandsEveryAlternativeOfTheStartRule) {
    // root ::= "yes" | "no" | opt "x";  opt ::= "p" | (empty)
    rule_set r(
        {concat({literal(U"yes"), {ALT}, literal(U"no"), {ALT, ref(1)}, literal(U"x"), {END}}), {ch('p'), ALT, END}});
    // Expanding the root gives one stack per alternative, and the reference to opt is expanded in
    // turn. Its "p" alternative puts p above the pending "x", and its empty alternative exposes
    // "x" itself, so three root alternatives yield four stacks.
    const sorvan_grammar g = r.start();
    ASSERT_TRUE(g.rules);
    EXPECT_EQ(stack_tops(g), (std::multiset<uint32_t>{'y', 'n', 'p', 'x'}));
    EXPECT_EQ(g.partial_utf8.value, 0u);
    EXPECT_EQ(g.partial_utf8.remaining, 0);
    for (const sorvan_grammar_stack &s : g.stacks) {
        // "p" sits above the "x" that follows the reference.
        if (s.back()->value == 'p') {
            // Index 0 is the bottom: the element following the reference is pushed first, so it
            // surfaces once "p" has been matched.
            ASSERT_EQ(s.size(), 2u);
            EXPECT_EQ(s[0]->value, uint32_t('x'));
        }
    }
}

TEST(GrammarStart, EmptyAlternativeGivesACompletedStack) {
    // The alternative after ALT has no elements, so expansion yields a stack with nothing on it
    // next to the one topped by "a".
    rule_set r({{ch('a'), ALT, END}});
    EXPECT_EQ(stack_tops(r.start()), (std::multiset<uint32_t>{'a', 0}));
}

TEST(GrammarStart, CopiesTheRulesAndStaysValidInCopies) {
    rule_set r({concat({literal(U"ab"), {END}})});
    sorvan_grammar copy;
    {
        const sorvan_grammar g = r.start();
        copy                   = g;
    }
    // The caller's arrays may change or go once the grammar has started.
    r.rules[0] = {ch('z'), END};
    // The copy still reads "a" and "b" after g is gone and the caller's first rule is overwritten.
    // So the elements its stacks point at are held by the grammar, not by the caller's vectors.
    ASSERT_EQ(copy.stacks.size(), 1u);
    EXPECT_EQ(copy.stacks[0].back()->value, uint32_t('a'));
    // back()[1] steps to the next element of the same rule array, showing that stack entries point
    // into contiguous rule storage.
    EXPECT_EQ(copy.stacks[0].back()[1].value, uint32_t('b'));
}

TEST(GrammarStart, ReadsEachRuleUpToItsFirstEnd) {
    // Everything after the first END, here the "b" | "c" tail, is ignored.
    std::vector<E> rule    = {ch('a'), END, ch('b'), ALT, ch('c'), END};
    const E *pointers[]    = {rule.data()};
    const sorvan_grammar g = grammar_start(pointers, 1, 0);
    ASSERT_TRUE(g.rules);
    // Size 2 counts "a" and the END itself, so the stored rule keeps its terminator.
    EXPECT_EQ(g.rules->at(0).size(), 2u);
    EXPECT_EQ(stack_tops(g), (std::multiset<uint32_t>{'a'}));
}

struct check_case {
    const char *name;
    std::vector<std::vector<E>> rules;
    // Index of the root rule; it must be below the number of rules.
    size_t start;
    const char *error; // empty when the rules are fine
};

// Only rules reachable from the start rule are checked, so the unused left-recursive rule passes.
// A rule is refused when it can reach itself through references that may all match empty text, as
// in root ::= opt root with opt able to be empty. A character before the recursive reference
// breaks that loop.
TEST(GrammarCheckRules, RejectsWhatExpansionCannotHandle) {
    const check_case cases[] = {
        {"plain", {{ch('a'), ref(1), END}, {ch('b'), ALT, END}}, 0, ""},
        {"right recursion", {{ch('x'), ref(0), ALT, END}}, 0, ""},
        {"nullable rule before a character",
         {{ref(1), ref(0), END}, {ch('a'), ALT, END}},
         0,
         "rule 0 can reach itself without matching a character"},
        {"nullable rule before another rule", {{ref(1), ch('x'), ref(0), END}, {ch('a'), ALT, END}}, 0, ""},
        {"direct left recursion",
         {{ref(0), ch('x'), ALT, ch('y'), END}},
         0,
         "rule 0 can reach itself without matching a character"},
        {"indirect left recursion",
         {{ref(1), ch('x'), END}, {ref(0), ALT, ch('y'), END}},
         0,
         "rule 0 can reach itself without matching a character"},
        {"left recursion behind a character",
         {{ch('x'), ref(1), END}, {ref(1), ch('+'), ALT, ch('1'), END}},
         0,
         "rule 1 can reach itself without matching a character"},
        {"left recursion in an unused rule", {{ch('x'), END}, {ref(1), ch('y'), END}}, 0, ""},
        {"start rule out of range", {{ch('x'), END}}, 1, "start rule 1 is not among the 1 rules"},
        {"reference out of range", {{ch('x'), ref(2), END}, {ch('y'), END}}, 0, "rule 0 refers to rule 2 of 2"},
    };
    for (const check_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The checker takes the rules as vectors, without going through a pointer array.
        sorvan_grammar_rules rules(c.rules.begin(), c.rules.end());
        EXPECT_EQ(sorvan_grammar_check_rules(rules, c.start), c.error);

        log_capture log;
        rule_set r(c.rules);
        const sorvan_grammar g = r.start(c.start);
        // An empty error string marks the cases expected to pass.
        if (*c.error == '\0') {
            EXPECT_TRUE(g.rules);
            EXPECT_EQ(log.count(SORVAN_LOG_LEVEL_ERROR), 0);
        } else {
            // A failed start leaves no rules and no stacks, and it logs exactly one error: the
            // checker's message after a fixed prefix.
            EXPECT_FALSE(g.rules);
            EXPECT_TRUE(g.stacks.empty());
            EXPECT_EQ(log.count(SORVAN_LOG_LEVEL_ERROR), 1);
            EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_ERROR,
                                std::string("grammar_start: failed to start grammar: ") + c.error + "\n"));
        }
    }
}

TEST(GrammarStart, MissingRuleArrayIsRejected) {
    log_capture log;
    std::vector<E> root = {ref(1), END};
    // A null entry stands for a rule with no elements. The root still refers to rule 1, so the
    // start is refused with that message.
    const E *pointers[] = {root.data(), nullptr};
    EXPECT_FALSE(grammar_start(pointers, 2, 0).rules);
    EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_ERROR, "grammar_start: failed to start grammar: rule 1 has no elements\n"));
}

TEST(GrammarAdvanceStackDeathTest, TopThatIsNeitherSetNorReference) {
    const sorvan_grammar_rules rules = {{END}};
    const E stray[]                  = {upper('z'), END};
    // A single stack whose top is a range end: that element is neither the start of a character
    // set nor a rule reference, so advancing it trips the assertion.
    const sorvan_grammar_stack stack = {stray};
    std::vector<sorvan_grammar_stack> out;
    // The pattern accepts any path and number before the failed expression, so only the assertion
    // text is pinned.
    EXPECT_DEATH(sorvan_grammar_advance_stack(rules, stack, out), "SORVAN_ASSERT: .*sorvan-grammar.cpp:[0-9]+: false");
}

TEST(GrammarMatchCharDeathTest, SetMustStartWithACharacter) {
    // A set opened by CHAR_ALT has no positive or negated character at its start. The pattern
    // escapes the pipes because EXPECT_DEATH reads it as a regular expression.
    const E set[] = {alt_ch('a'), END};
    EXPECT_DEATH(match_char(set, 'a'),
                 "SORVAN_ASSERT: .*: is_positive_char \\|\\| pos->type == SORVAN_GRETYPE_CHAR_NOT");
}

// ---- decoding against a vocabulary ----

// A vocabulary of a few text tokens (ids below token_eot) and special tokens above it.
struct vocab_fixture : ::testing::Test {
    // Only its vocabulary and model.hparams.n_vocab are filled in, by SetUp.
    std::unique_ptr<sorvan_context> ctx = std::make_unique<sorvan_context>();
    // Default greedy parameters; the tests read grammar_penalty from here, and one test raises it
    // to 7.
    sorvan_full_params params           = sorvan_full_default_params(SORVAN_SAMPLING_GREEDY);

    // Text tokens; id = index. Index 3 has no text and is never a candidate.
    const std::vector<std::string> texts = {
        "y", "ye", "yes",  "",     "n",    "no",   " yes",  "yo",   "e",     "s",     "es",
        "x", "é",  "\xC3", "\xA9", "\xA8", "\xC2", "\xA9!", "\x80", "yesno", "a\xC3", "!",
    };
    const std::vector<std::string> specials = {"[_EOT_]", "[_SOT_]", "[_TT_1]"};

    void SetUp() override {
        sorvan_vocabulary &v = ctx->vocab;
        // Text tokens get their index as id. The empty text at index 3 is skipped, leaving a gap
        // in the ids.
        for (size_t i = 0; i < texts.size(); ++i) {
            if (!texts[i].empty()) sorvan_vocab_add_token(v, static_cast<int32_t>(i), texts[i]);
        }
        // Special ids start right after the last text index. With 22 texts, token_eot is 22,
        // token_sot 23 and token_beg 24, and n_vocab becomes 25.
        v.token_eot = static_cast<int32_t>(texts.size());
        v.token_sot = v.token_eot + 1;
        v.token_beg = v.token_eot + 2;
        for (size_t i = 0; i < specials.size(); ++i) {
            sorvan_vocab_add_token(v, v.token_eot + static_cast<int32_t>(i), specials[i]);
        }
        v.n_vocab                  = v.token_eot + static_cast<int32_t>(specials.size());
        ctx->model.hparams.n_vocab = v.n_vocab;
    }

    sorvan_token id_of(const std::string &text) const { return ctx->vocab.token_ids.at(text); }

    // Ids whose logits grammar_penalise lowered, after checking each lowered one by exactly the penalty.
    std::set<sorvan_token> penalised(const sorvan_grammar &g) {
        // Every id starts from the same logit so any lowering shows. The array spans n_vocab, so
        // special ids are checked too; since the expectations list only text ids, this shows
        // specials are never lowered.
        std::vector<float> logits(ctx->vocab.n_vocab, 1.5f);
        grammar_penalise(*ctx, params, logits, g);
        std::set<sorvan_token> ids;
        for (size_t i = 0; i < logits.size(); ++i) {
            if (logits[i] == 1.5f) continue;
            // Any change other than subtracting exactly the penalty fails here, so callers only
            // compare sets of ids.
            EXPECT_FLOAT_EQ(logits[i], 1.5f - params.grammar_penalty) << "id " << i;
            ids.insert(static_cast<sorvan_token>(i));
        }
        return ids;
    }

    // Ids of the text tokens (non-empty text) for which `refused` holds.
    std::set<sorvan_token> text_ids_where(const std::function<bool(const std::string &)> &refused) const {
        std::set<sorvan_token> ids;
        for (size_t i = 0; i < texts.size(); ++i) {
            if (!texts[i].empty() && refused(texts[i])) ids.insert(static_cast<sorvan_token>(i));
        }
        return ids;
    }

    std::set<sorvan_token> all_text_ids() const {
        return text_ids_where([](const std::string &) { return true; });
    }
};

// root ::= "yes" | "no"
rule_set yes_no() {
    return rule_set({concat({literal(U"yes"), {ALT}, literal(U"no"), {END}})});
}

bool is_prefix_of(const std::string &text, const std::string &word) {
    // Counts text only when it is no longer than word and equal to its start. For example, "ye"
    // and "yes" count for "yes", while "yesno" and " yes" do not.
    return word.compare(0, text.size(), text) == 0 && text.size() <= word.size();
}

using GrammarPenalise = vocab_fixture;

TEST_F(GrammarPenalise, YesNoAtTheStartAndAfterACompleteWord) {
    rule_set r             = yes_no();
    sorvan_grammar g       = r.start();
    // With a penalty of 7, each refused logit drops from 1.5 to -5.5. " yes", "yo", "e" and
    // "yesno" are refused because neither word starts with them.
    params.grammar_penalty = 7.0f;
    EXPECT_EQ(penalised(g),
              text_ids_where([](const std::string &t) { return !is_prefix_of(t, "yes") && !is_prefix_of(t, "no"); }));

    // After a complete word the single remaining stack is empty, so no text can follow and every
    // text token is penalised.
    grammar_accept_token(*ctx, g, id_of("yes"));
    ASSERT_EQ(g.stacks.size(), 1u);
    EXPECT_TRUE(g.stacks[0].empty());
    EXPECT_EQ(penalised(g), all_text_ids());
}

TEST_F(GrammarPenalise, WordSpreadOverTokens) {
    rule_set r       = yes_no();
    sorvan_grammar g = r.start();
    // After "ye" the stack waits for the final "s", so of all the texts only "s" itself fits.
    grammar_accept_token(*ctx, g, id_of("ye"));
    EXPECT_EQ(penalised(g), text_ids_where([](const std::string &t) { return t != "s"; }));
    grammar_accept_token(*ctx, g, id_of("s"));
    EXPECT_EQ(penalised(g), all_text_ids());
}

TEST_F(GrammarPenalise, CutCharacterIsAcceptedOnlyWhereItCanBeFinished) {
    // root ::= "é!"
    rule_set r({{ch(0xE9), ch('!'), END}});
    sorvan_grammar g = r.start();
    // "\xC3" can become é; "\xC2" cannot; "a\xC3" starts with the wrong character; a stray
    // continuation byte is invalid.
    EXPECT_EQ(penalised(g), text_ids_where([](const std::string &t) { return !(t == "\xC3" || t == "é"); }));

    // A cut character is not matched yet: the stack keeps é on top while the grammar holds the
    // lead byte as {3, 1}.
    grammar_accept_token(*ctx, g, id_of("\xC3"));
    EXPECT_EQ(g.partial_utf8.value, 3u);
    EXPECT_EQ(g.partial_utf8.remaining, 1);
    ASSERT_EQ(g.stacks.size(), 1u);
    EXPECT_EQ(g.stacks[0].back()->value, 0xE9u);
    // Texts now continue the cut character: only its last byte, alone or before "!", fits.
    EXPECT_EQ(penalised(g), text_ids_where([](const std::string &t) { return t != "\xA9" && t != "\xA9!"; }));

    // 0xA9 finishes 0xC0 | 0x29 = 0xE9. "\xA8" would give 0xE8 and "\x80" would give 0xC0, which
    // is why those were refused a step earlier.
    grammar_accept_token(*ctx, g, id_of("\xA9"));
    EXPECT_EQ(g.partial_utf8.remaining, 0);
    EXPECT_EQ(penalised(g), text_ids_where([](const std::string &t) { return t != "!"; }));
}

TEST_F(GrammarPenalise, CutCharacterAgainstAnOpenSet) {
    // root ::= [^a]  -- every character but a
    rule_set r({{not_ch('a'), END}});
    sorvan_grammar g = r.start();
    // Texts of one character other than a fit, and so do cut characters that cannot become a.
    const std::set<std::string> fits = {"y", "n", "e", "s", "x", "é", "\xC3", "\xC2", "!"};
    // Longer texts are refused because the rule ends after one character. "a\xC3" starts with a,
    // and texts opening with a continuation byte, such as "\xA9" or "\x80", are invalid.
    EXPECT_EQ(penalised(g), text_ids_where([&](const std::string &t) { return !fits.count(t); }));
}

TEST_F(GrammarPenalise, SpecialTokensChangeNothing) {
    rule_set r({{ch(0xE9), ch('!'), END}});
    sorvan_grammar g = r.start();
    grammar_accept_token(*ctx, g, id_of("\xC3"));
    // Special ids sit at token_eot and above. Accepting them must neither advance the stacks nor
    // disturb the half-read é held in partial_utf8.
    const sorvan_grammar before = g;
    for (const std::string &s : specials) grammar_accept_token(*ctx, g, id_of(s));
    EXPECT_EQ(g.stacks, before.stacks);
    EXPECT_EQ(g.partial_utf8.value, before.partial_utf8.value);
    EXPECT_EQ(g.partial_utf8.remaining, before.partial_utf8.remaining);
}

TEST_F(GrammarPenalise, RefusedTokenEmptiesTheStacksAndEndsThePenalties) {
    rule_set r       = yes_no();
    sorvan_grammar g = r.start();
    // "x" matches no alternative, so every stack is dropped. With no stacks left nothing is
    // lowered, and the grammar no longer constrains decoding.
    grammar_accept_token(*ctx, g, id_of("x"));
    EXPECT_TRUE(g.stacks.empty());
    EXPECT_TRUE(penalised(g).empty());
    // Once empty, the stacks stay empty, even for a token that would have fitted at the start.
    grammar_accept_token(*ctx, g, id_of("y"));
    EXPECT_TRUE(g.stacks.empty());
}

TEST_F(GrammarPenalise, TokenRunningPastTheEndOfTheGrammar) {
    rule_set r       = yes_no();
    sorvan_grammar g = r.start();
    // After "yes" the only stack is complete, so the trailing "no" has nowhere to go and the whole
    // token is refused.
    EXPECT_TRUE(penalised(g).count(id_of("yesno")));
    grammar_accept_token(*ctx, g, id_of("yesno"));
    EXPECT_TRUE(g.stacks.empty());
}

TEST_F(GrammarPenalise, GrammarWithoutRulesOrStacksPenalisesNothing) {
    // A default grammar has no rules and no stacks; penalising and accepting both leave it inert.
    EXPECT_TRUE(penalised(sorvan_grammar{}).empty());
    sorvan_grammar g;
    grammar_accept_token(*ctx, g, id_of("y"));
    EXPECT_TRUE(g.stacks.empty());
}

TEST_F(GrammarPenalise, RepeatedRuleFollowsTheWholeWord) {
    // root ::= item+ "!";  item ::= [a-z];  root_2 ::= item root_2 | item
    rule_set r({{ref(2), ch('!'), END}, {ch('a'), upper('z'), END}, {ref(1), ref(2), ALT, ref(1), END}});
    sorvan_grammar g           = r.start();
    // Holds for lowercase letters with at most a single "!" as the last character after at least
    // one letter. "!" alone fails since item+ needs a letter first, and bytes such as 0xC3 fall
    // outside a-z whether char is signed or not.
    const auto lower_then_bang = [](const std::string &t) {
        for (size_t i = 0; i < t.size(); ++i) {
            if (t[i] == '!' && i > 0 && i + 1 == t.size()) return true;
            if (t[i] < 'a' || t[i] > 'z') return false;
        }
        return true;
    };
    EXPECT_EQ(penalised(g), text_ids_where([&](const std::string &t) { return !lower_then_bang(t); }));
    // Tokens are not tied to the rule's structure: "yes" then "no" feed six letters through the
    // same repeated rule.
    grammar_accept_token(*ctx, g, id_of("yes"));
    grammar_accept_token(*ctx, g, id_of("no"));
    EXPECT_FALSE(penalised(g).count(id_of("!")));
    grammar_accept_token(*ctx, g, id_of("!"));
    // After "!" the root is complete, so nothing more is allowed.
    EXPECT_EQ(penalised(g), all_text_ids());
}

// The vocabulary decoded once is only used when no character is carried
// over; these states must penalise exactly as decoding every text afresh.
TEST_F(GrammarPenalise, DecodedVocabularyAgreesWithFreshDecoding) {
    rule_set r({{not_ch('a'), ch('s'), END}});
    // Fresh, finished ({'q', 0} is treated as fresh), invalid, and a cut two-byte lead; only the
    // last carries a character over into each text.
    const sorvan_partial_utf8 states[] = {{0, 0}, {'q', 0}, {0, -1}, {3, 1}};
    for (const sorvan_partial_utf8 &p : states) {
        SCOPED_TRACE(std::to_string(p.value) + "/" + std::to_string(p.remaining));
        sorvan_grammar g = r.start();
        g.partial_utf8   = p;

        // One vector per text, sized up front, so the data() pointers stored in candidates stay
        // valid while later texts are decoded.
        std::vector<std::vector<uint32_t>> decoded(texts.size());
        std::vector<sorvan_grammar_candidate> candidates;
        for (size_t i = 0; i < texts.size(); ++i) {
            if (texts[i].empty()) continue;
            const sorvan_partial_utf8 left = decode_utf8(texts[i], p, decoded[i]);
            // Each candidate keeps its id, its terminated code points and the state left after
            // decoding its text.
            candidates.push_back({static_cast<sorvan_token>(i), decoded[i].data(), left});
        }
        sorvan_grammar_candidate *end = candidates.data() + candidates.size();
        std::set<sorvan_token> expected;
        // reject_candidates returns a position in the candidate array; the candidates from there
        // to end are the rejected ones.
        for (auto *c = sorvan_grammar_reject_candidates(*g.rules, g.stacks, candidates.data(), end); c < end; ++c) {
            expected.insert(c->id);
        }
        EXPECT_EQ(penalised(g), expected);
    }
}

TEST_F(GrammarPenalise, ConcurrentCallsShareOneDecodedVocabulary) {
    rule_set r             = yes_no();
    const sorvan_grammar g = r.start();
    const std::set<sorvan_token> expected =
        text_ids_where([](const std::string &t) { return !is_prefix_of(t, "yes") && !is_prefix_of(t, "no"); });
    // Four separate arrays, built before any thread starts, so each thread writes only its own and
    // the captured references stay valid.
    std::vector<std::vector<float>> logits(4, std::vector<float>(ctx->vocab.n_vocab, 0.0f));
    std::vector<std::thread> threads;
    // The four calls run at once on one context and one grammar; each must still lower exactly the
    // ids a lone call would.
    for (auto &l : logits) threads.emplace_back([&] { grammar_penalise(*ctx, params, l, g); });
    for (auto &t : threads) t.join();
    for (const auto &l : logits) {
        std::set<sorvan_token> ids;
        for (size_t i = 0; i < l.size(); ++i) {
            if (l[i] != 0.0f) ids.insert(static_cast<sorvan_token>(i));
        }
        EXPECT_EQ(ids, expected);
    }
}

// Rejected candidates of the given texts, as (id, whether the code-point pointer is back at the start).
std::map<sorvan_token, bool> rejected(const sorvan_grammar_rules &rules,
                                      const std::vector<sorvan_grammar_stack> &stacks,
                                      const std::vector<std::u32string> &texts) {
    std::vector<std::vector<uint32_t>> code_points;
    for (const std::u32string &t : texts) {
        code_points.emplace_back(t.begin(), t.end());
        code_points.back().push_back(0);
    }
    std::vector<sorvan_grammar_candidate> candidates;
    for (size_t i = 0; i < texts.size(); ++i) {
        candidates.push_back({static_cast<sorvan_token>(i), code_points[i].data(), {0, 0}});
    }
    sorvan_grammar_candidate *end = candidates.data() + candidates.size();
    std::map<sorvan_token, bool> out;
    for (auto *c = sorvan_grammar_reject_candidates(rules, stacks, candidates.data(), end); c < end; ++c) {
        // True when the rejected candidate's code-point pointer is back at the first code point of
        // its text, however far matching got before it failed.
        out[c->id] = c->code_points == code_points[c->id].data();
    }
    return out;
}

TEST(GrammarRejectCandidates, RejectionNeedsEveryStackToRefuse) {
    const sorvan_grammar_rules rules               = {{ch('a'), END}, {ch('b'), END}};
    // Two stacks wait for "a" and "b", and one is already complete; a text is rejected only when
    // all three refuse it.
    const std::vector<sorvan_grammar_stack> stacks = {{&rules[0][0]}, {&rules[1][0]}, {}};
    // "c" fits no stack. "ab" matches "a", but that stack then ends, so "b" is refused everywhere.
    // The empty text is rejected by none.
    EXPECT_EQ(rejected(rules, stacks, {U"a", U"b", U"c", U"", U"ab"}),
              (std::map<sorvan_token, bool>{{2, true}, {4, true}}));
    // Without stacks nothing is rejected, just as a grammar with no stacks penalises nothing.
    EXPECT_TRUE(rejected(rules, {}, {U"a", U"c"}).empty());
    EXPECT_TRUE(rejected(rules, stacks, {}).empty());
}

TEST(GrammarRejectCandidates, RejectsAtEveryDepthComeBackWhole) {
    // root ::= "ab" | "ac" | "a" [0-9] "x"
    rule_set r({concat({literal(U"ab"), {ALT}, literal(U"ac"), {ALT, ch('a'), ch('0'), upper('9'), ch('x'), END}})});
    const sorvan_grammar g                  = r.start();
    // Rejected are "ad" at its second character, "x" at its first, "abc" past the end of "ab", and
    // "a5y" and "a55" at their third. "a" and "" survive as prefixes of accepted words.
    const std::vector<std::u32string> texts = {U"ab", U"ad", U"x", U"a", U"abc", U"a5x", U"a5y", U"ac", U"a55", U""};
    EXPECT_EQ(rejected(*g.rules, g.stacks, texts),
              (std::map<sorvan_token, bool>{{1, true}, {2, true}, {4, true}, {6, true}, {8, true}}));
}

} // namespace
