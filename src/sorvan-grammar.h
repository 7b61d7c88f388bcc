// sorvan-grammar.h: grammar-constrained decoding: parse stacks over compiled rules, matched token by token.
//
// A grammar state holds every position the text decoded so far may have
// reached in the rules (one parse stack each). Tokens that no stack can
// continue get their logits lowered; the chosen token moves the stacks on
// by its characters. Nothing here changes the vocabulary or the model.
#pragma once

#include "sorvan.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sorvan_context;

// A UTF-8 character cut off at the end of a token, carried to the next one.
struct sorvan_partial_utf8 {
    uint32_t value;    // bits decoded so far
    int32_t remaining; // continuation bytes still expected; -1 marks an invalid sequence
};

// One rule: alternatives separated by ALT, ending with exactly one END.
using sorvan_grammar_rule = std::vector<sorvan_grammar_element>;

// Rules indexed by rule id.
using sorvan_grammar_rules = std::vector<sorvan_grammar_rule>;

// A position in the grammar: the last entry is the element to match next,
// always the first element of a character set once expanded; the entries
// below are where to go on when the set above has been matched. Empty
// means the start rule has been matched completely.
using sorvan_grammar_stack = std::vector<const sorvan_grammar_element *>;

// One decoder's grammar state.
//
// `rules` is the grammar's own copy of the run's rules, shared read-only by
// every copy of the state (beam candidates copy states whole), so the stack
// pointers into it stay valid for as long as any copy lives. A state
// without rules (default-constructed) constrains nothing; a state whose
// `stacks` became empty has no continuation left and constrains nothing
// either.
struct sorvan_grammar {
    std::shared_ptr<const sorvan_grammar_rules> rules;
    std::vector<sorvan_grammar_stack> stacks;
    sorvan_partial_utf8 partial_utf8 = {0, 0};
};

// A token on trial: its code points not matched yet and the character it leaves unfinished.
struct sorvan_grammar_candidate {
    sorvan_token id;
    const uint32_t *code_points;      // next code point to match; the run ends with 0
    sorvan_partial_utf8 partial_utf8; // unfinished character after the last code point
};

// Token texts of a vocabulary decoded once from a clean start (no carried
// character), for every text token with a text: ids 0 ... token_eot - 1.
// Built on first use by grammar_penalise and kept by the context.
struct sorvan_grammar_vocab {
    std::vector<uint32_t> code_points; // each token's code points followed by 0, back to back
    std::vector<size_t> offsets;       // start of each token's run in code_points
    std::vector<sorvan_token> ids;     // the token of each run
    std::vector<sorvan_partial_utf8> partials;
};

// ---- public to the driver and the sampler ----

// Starts a grammar at the start of a window: copies `n_rules` rules (each
// read up to its first END) and expands every alternative of `start_rule`
// into the initial stacks; the carried character is empty. The caller's
// arrays are not referenced afterwards.
//
// Rules the stack expansion could not handle end in a state without rules
// (so decoding goes on unconstrained) after one error line: a start rule or
// a rule reference out of range, or a rule that can reach itself again
// without matching a character (left recursion), which would expand
// without end. Reentrant.
sorvan_grammar grammar_start(const sorvan_grammar_element **rules, size_t n_rules, size_t start_rule);

// Moves `grammar` on by the text of `token`. Special and timestamp tokens
// (texts beginning with "[_") change nothing; a state without rules or
// stacks is left alone. The stacks may become empty. Touches only
// `grammar`; `ctx` is only read, so several threads may call this for
// different grammars at once.
void grammar_accept_token(sorvan_context &ctx, sorvan_grammar &grammar, sorvan_token token);

// Subtracts params.grammar_penalty from logits[id] of every text token
// (id < token_eot, non-empty text) that no stack of `grammar` can accept,
// continuing the grammar's unfinished character. `logits` has one entry
// per vocabulary id. Special tokens and the end-of-text token are never
// penalised; a state without rules or stacks penalises nothing.
// Thread-safe for different logits arrays: the decoded vocabulary is built
// once per context under a once-flag.
void grammar_penalise(sorvan_context &ctx, const sorvan_full_params &params, std::vector<float> &logits,
                      const sorvan_grammar &grammar);

// ---- internal, shared with the tests ----

// Expands `stack` until its top is a character set (or it is empty) and
// appends the results to `out`: a rule reference at the top is replaced by
// each of the rule's alternatives in order, above the element that follows
// the reference. Asserts on any other top element. Rules must be free of
// left recursion (grammar_start checks).
void sorvan_grammar_advance_stack(const sorvan_grammar_rules &rules, const sorvan_grammar_stack &stack,
                                  std::vector<sorvan_grammar_stack> &out);

// Why `rules` cannot be expanded from `start_rule`, or an empty text when
// they can: a reference or the start rule out of range, or a rule that
// reaches itself again before any character (directly, or after rules
// that can match nothing). Every rule must end with END.
std::string sorvan_grammar_check_rules(const sorvan_grammar_rules &rules, size_t start_rule);

// Decodes the bytes of `text` as UTF-8, continuing `partial`, and appends
// the whole characters to `code_points` followed by a terminating 0.
// Returns the character left unfinished at the end of the text ({v, n}
// with n > 0), or {0, -1} for an invalid sequence, in which case only the
// 0 is appended.
sorvan_partial_utf8 decode_utf8(std::string_view text, sorvan_partial_utf8 partial, std::vector<uint32_t> &code_points);

// Whether the character set starting at `pos` (CHAR or CHAR_NOT) matches
// code point `chr`, and the element after the set.
std::pair<bool, const sorvan_grammar_element *> match_char(const sorvan_grammar_element *pos, uint32_t chr);

// Whether some character the unfinished sequence `partial` can still
// become lies in the set starting at `pos` (for a negated set: lies
// outside it). Invalid and over-long sequences never match.
bool match_partial_char(const sorvan_grammar_element *pos, sorvan_partial_utf8 partial);

// Reorders the candidates [first, last) so that those no stack accepts
// come last, with their code-point pointers as they were given, and returns
// where they begin: `last` when none is rejected, which is also the case
// when `stacks` is empty. The candidates before it are accepted and left in
// no particular order, their pointers moved on. Works in place: each stack
// level takes the whole remaining range in one pass, without allocating.
sorvan_grammar_candidate *sorvan_grammar_reject_candidates(const sorvan_grammar_rules &rules,
                                                           const std::vector<sorvan_grammar_stack> &stacks,
                                                           sorvan_grammar_candidate *first,
                                                           sorvan_grammar_candidate *last);

// The same for one stack.
sorvan_grammar_candidate *sorvan_grammar_reject_candidates_for_stack(const sorvan_grammar_rules &rules,
                                                                     const sorvan_grammar_stack &stack,
                                                                     sorvan_grammar_candidate *first,
                                                                     sorvan_grammar_candidate *last);

// The decoded vocabulary of `ctx`, built on the first call.
const sorvan_grammar_vocab &sorvan_grammar_vocab_of(sorvan_context &ctx);
