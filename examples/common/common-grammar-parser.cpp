// common-grammar-parser.cpp: grammar text to the rule arrays the library decodes with, and back to text.
//
// A recursive-descent parser over a zero-terminated text. Syntax errors
// are thrown as std::runtime_error carrying the message and caught once,
// at the top of parse; the same goes for printing.
//
// Divisions: reading characters, rules and sequences, parsing, printing.
#include "common-grammar-parser.h"

#include <cstdio>
#include <stdexcept>
#include <utility>

namespace grammar_parser {

namespace {

using element = sorvan_grammar_element;

// ---- reading characters ----

// One UTF-8 character by the length its first byte announces; a stray
// continuation byte counts as a one-byte character. Stops early at the end
// of the text.
std::pair<uint32_t, const char *> decode_utf8(const char *src) {
    // The table is indexed by the top four bits of the first byte. 0x0 to 0xB give 1, which covers
    // ASCII and stray continuation bytes. 0xC and 0xD give 2, 0xE gives 3 and 0xF gives 4.
    static const int lengths[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    const uint8_t first          = static_cast<uint8_t>(*src);
    const int length             = lengths[first >> 4];
    // The mask keeps the payload bits of the first byte. For "é", the bytes C3 A9 give length 2,
    // C3 & 0x3F = 3, and then (3 << 6) + 0x29 = 233, which is U+00E9.
    uint32_t value               = first & ((1u << (8 - length)) - 1);
    const char *pos              = src + 1;
    // The zero check stops a sequence cut short by the end of the text, so no byte past the
    // terminator is read.
    for (const char *end = src + length; pos < end && *pos; ++pos) {
        value = (value << 6) + (static_cast<uint8_t>(*pos) & 0x3F);
    }
    return {value, pos};
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly `size` hexadecimal digits.
std::pair<uint32_t, const char *> parse_hex(const char *src, int size) {
    uint32_t value  = 0;
    const char *pos = src;
    // The loop stops at the first non-hex character or at the terminator. The check that follows
    // then requires that exactly `size` digits were read, so "\x4" followed by a quote is an
    // error.
    for (; pos < src + size && *pos && hex_digit(*pos) >= 0; ++pos) value = (value << 4) + hex_digit(*pos);
    if (pos != src + size) {
        throw std::runtime_error("expecting " + std::to_string(size) + " hex chars at " + src);
    }
    return {value, pos};
}

// One character of a literal or a set, escapes included.
std::pair<uint32_t, const char *> parse_char(const char *src) {
    if (*src == '\\') {
        switch (src[1]) {
            case 'x':
                return parse_hex(src + 2, 2);
            case 'u':
                return parse_hex(src + 2, 4);
            case 'U':
                return parse_hex(src + 2, 8);
            case 't':
                return {'\t', src + 2};
            case 'r':
                return {'\r', src + 2};
            case 'n':
                return {'\n', src + 2};
            case '\\':
            case '"':
            case '[':
            case ']':
                // The cast keeps the value non-negative even when char is signed.
                return {static_cast<uint8_t>(src[1]), src + 2};
            default:
                throw std::runtime_error(std::string("unknown escape at ") + src);
        }
    }
    if (*src) return decode_utf8(src);
    throw std::runtime_error("unexpected end of input");
}

bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

const char *parse_name(const char *src) {
    const char *pos = src;
    while (is_word_char(*pos)) ++pos;
    // A position that starts with no name character is an error, never an empty name.
    if (pos == src) throw std::runtime_error(std::string("expecting name at ") + src);
    return pos;
}

// Skips spaces, tabs and comments, and line breaks when `newline_ok`.
const char *parse_space(const char *src, bool newline_ok) {
    const char *pos = src;
    // A comment runs up to its line break but not through it, so a comment at the end of a rule
    // line still ends the rule when `newline_ok` is false.
    while (*pos == ' ' || *pos == '\t' || *pos == '#' || (newline_ok && (*pos == '\r' || *pos == '\n'))) {
        if (*pos == '#') {
            while (*pos && *pos != '\r' && *pos != '\n') ++pos;
        } else {
            ++pos;
        }
    }
    return pos;
}

// ---- rules and sequences ----

uint32_t get_symbol_id(parse_state &state, const std::string &name) {
    const uint32_t next_id = static_cast<uint32_t>(state.symbols.size());
    // emplace never overwrites an existing entry, so a name already seen keeps its id. A new name
    // gets the current symbol count, which keeps the ids dense from 0.
    return state.symbols.emplace(name, next_id).first->second;
}

// A new rule id, named after `base_name` and the id; "_" is no name
// character, so it never meets a written name.
uint32_t generate_symbol_id(parse_state &state, const std::string &base_name) {
    const uint32_t next_id                                   = static_cast<uint32_t>(state.symbols.size());
    state.symbols[base_name + "_" + std::to_string(next_id)] = next_id;
    return next_id;
}

// Stores a rule; a later definition of the same id replaces an earlier one.
void add_rule(parse_state &state, uint32_t rule_id, std::vector<element> rule) {
    // Growing the vector leaves empty rules for ids that were referenced but not yet defined;
    // check_defined later refuses any that are still empty.
    if (state.rules.size() <= rule_id) state.rules.resize(rule_id + 1);
    state.rules[rule_id] = std::move(rule);
}

const char *parse_alternates(parse_state &state, const char *src, const std::string &rule_name, uint32_t rule_id,
                             bool is_nested);

// Replaces the item out[last..] by a reference to a new rule that repeats
// it: X* is sub ::= X sub | (empty), X+ is sub ::= X sub | X, X? is
// sub ::= X | (empty).
void repeat_last_item(parse_state &state, const std::string &rule_name, std::vector<element> &out, size_t last,
                      char op) {
    const uint32_t sub_id = generate_symbol_id(state, rule_name);
    // Worked example: for "a"* with `last` at 0, `out` is [CHAR a] and the new rule becomes [CHAR
    // a, REF sub, ALT, END]. With "+" it becomes [CHAR a, REF sub, ALT, CHAR a, END]. `out` then
    // shrinks to [REF sub].
    std::vector<element> sub(out.begin() + last, out.end());
    if (op == '*' || op == '+') sub.push_back({SORVAN_GRETYPE_RULE_REF, sub_id});
    sub.push_back({SORVAN_GRETYPE_ALT, 0});
    if (op == '+') sub.insert(sub.end(), out.begin() + last, out.end());
    sub.push_back({SORVAN_GRETYPE_END, 0});
    add_rule(state, sub_id, std::move(sub));
    out.resize(last);
    out.push_back({SORVAN_GRETYPE_RULE_REF, sub_id});
}

const char *parse_literal(const char *src, std::vector<element> &out) {
    const char *pos = src;
    // An unterminated literal reaches the end of the text, where parse_char throws.
    while (*pos != '"') {
        const auto [c, next] = parse_char(pos);
        out.push_back({SORVAN_GRETYPE_CHAR, c});
        pos = next;
    }
    return pos + 1;
}

const char *parse_char_set(const char *src, std::vector<element> &out) {
    const char *pos      = src;
    sorvan_gretype first = SORVAN_GRETYPE_CHAR;
    if (*pos == '^') {
        first = SORVAN_GRETYPE_CHAR_NOT;
        ++pos;
    }
    const size_t start = out.size();
    while (*pos != ']') {
        const auto [c, next] = parse_char(pos);
        // The first character of a set is CHAR, or CHAR_NOT after "^". Later characters are
        // CHAR_ALT, and an upper bound follows its lower bound. So "[^a-z_]" gives CHAR_NOT a,
        // RNG_UPPER z, CHAR_ALT _.
        out.push_back({out.size() > start ? SORVAN_GRETYPE_CHAR_ALT : first, c});
        pos = next;
        // A "-" just before "]" is not a range; the next pass of the loop takes it as an ordinary
        // character.
        if (pos[0] == '-' && pos[1] != ']') {
            const auto [upper, after] = parse_char(pos + 1);
            out.push_back({SORVAN_GRETYPE_CHAR_RNG_UPPER, upper});
            pos = after;
        }
    }
    return pos + 1;
}

// Items up to the first character that starts none; `last` marks where the
// most recent item begins, for a repetition that follows it.
const char *parse_sequence(parse_state &state, const char *src, const std::string &rule_name, std::vector<element> &out,
                           bool is_nested) {
    // `last` starts equal to out.size(), so a "*", "+" or "?" before any item of the alternative
    // is refused below.
    size_t last     = out.size();
    const char *pos = src;
    while (*pos) {
        if (*pos == '"') {
            last = out.size();
            pos  = parse_space(parse_literal(pos + 1, out), is_nested);
        } else if (*pos == '[') {
            last = out.size();
            pos  = parse_space(parse_char_set(pos + 1, out), is_nested);
        } else if (is_word_char(*pos)) {
            const char *name_end = parse_name(pos);
            const uint32_t id    = get_symbol_id(state, std::string(pos, name_end));
            pos                  = parse_space(name_end, is_nested);
            last                 = out.size();
            out.push_back({SORVAN_GRETYPE_RULE_REF, id});
        } else if (*pos == '(') {
            // Inside parentheses line breaks are allowed, and the group body is stored as its own
            // generated rule; only a reference to it goes into `out`.
            pos                   = parse_space(pos + 1, true);
            const uint32_t sub_id = generate_symbol_id(state, rule_name);
            pos                   = parse_alternates(state, pos, rule_name, sub_id, true);
            last                  = out.size();
            out.push_back({SORVAN_GRETYPE_RULE_REF, sub_id});
            if (*pos != ')') throw std::runtime_error(std::string("expecting ')' at ") + pos);
            pos = parse_space(pos + 1, is_nested);
        } else if (*pos == '*' || *pos == '+' || *pos == '?') {
            if (last == out.size())
                throw std::runtime_error(std::string("expecting preceding item to */+/? at ") + pos);
            repeat_last_item(state, rule_name, out, last, *pos);
            pos = parse_space(pos + 1, is_nested);
        } else {
            break;
        }
    }
    return pos;
}

const char *parse_alternates(parse_state &state, const char *src, const std::string &rule_name, uint32_t rule_id,
                             bool is_nested) {
    std::vector<element> rule;
    const char *pos = parse_sequence(state, src, rule_name, rule, is_nested);
    // Space after "|" may include line breaks, which lets an alternative continue on the next
    // line.
    while (*pos == '|') {
        rule.push_back({SORVAN_GRETYPE_ALT, 0});
        pos = parse_space(pos + 1, true);
        pos = parse_sequence(state, pos, rule_name, rule, is_nested);
    }
    rule.push_back({SORVAN_GRETYPE_END, 0});
    add_rule(state, rule_id, std::move(rule));
    return pos;
}

// ---- parsing ----

// One rule, up to and including its line break.
const char *parse_rule(parse_state &state, const char *src) {
    const char *name_end = parse_name(src);
    const std::string name(src, name_end);
    const uint32_t id = get_symbol_id(state, name);
    const char *pos   = parse_space(name_end, false);
    if (!(pos[0] == ':' && pos[1] == ':' && pos[2] == '=')) {
        throw std::runtime_error(std::string("expecting ::= at ") + pos);
    }
    pos = parse_space(pos + 3, true);
    // `is_nested` is false here, so a line break ends the top-level sequence.
    pos = parse_alternates(state, pos, name, id, false);

    // Accepts "\r\n", "\r", "\n" or the end of the text after a rule; any other character left
    // over is an error.
    if (*pos == '\r') {
        pos += pos[1] == '\n' ? 2 : 1;
    } else if (*pos == '\n') {
        ++pos;
    } else if (*pos) {
        throw std::runtime_error(std::string("expecting newline or end at ") + pos);
    }
    return pos;
}

// A name that is used but never defined would hand the library a rule
// without an END element to stop at.
void check_defined(const parse_state &state) {
    for (const auto &[name, id] : state.symbols) {
        // Generated ids always have a rule stored, so only written names can fail this check.
        if (id >= state.rules.size() || state.rules[id].empty()) {
            throw std::runtime_error("undefined rule: " + name);
        }
    }
}

// ---- printing ----

void print_grammar_char(std::ostream &out, uint32_t c) {
    // Bytes 0x20 to 0x7F are written as they are. Anything else is written in the form <U+XXXX>,
    // so 0xE9 prints as "<U+00E9>".
    if (c >= 0x20 && c <= 0x7F) {
        out << static_cast<char>(c);
    } else {
        char buf[16];
        snprintf(buf, sizeof(buf), "<U+%04X>", c);
        out << buf;
    }
}

bool is_char_element(const element &e) {
    switch (e.type) {
        case SORVAN_GRETYPE_CHAR:
        case SORVAN_GRETYPE_CHAR_NOT:
        case SORVAN_GRETYPE_CHAR_ALT:
        case SORVAN_GRETYPE_CHAR_RNG_UPPER:
            return true;
        default:
            return false;
    }
}

std::string position(size_t rule_id, size_t i) {
    return std::to_string(rule_id) + "," + std::to_string(i);
}

// One element of rule `rule_id` at index i (not its final END).
void print_element(std::ostream &out, const std::vector<element> &rule, size_t rule_id, size_t i,
                   const std::map<uint32_t, std::string> &names) {
    const element &e = rule[i];
    // Character elements first write their opening: "[" or "[^", "-" for an upper bound, and
    // nothing for CHAR_ALT. The character itself is written after the switch.
    switch (e.type) {
        case SORVAN_GRETYPE_END:
            throw std::runtime_error("unexpected end of rule: " + position(rule_id, i));
        case SORVAN_GRETYPE_ALT:
            out << "| ";
            break;
        case SORVAN_GRETYPE_RULE_REF:
            out << names.at(e.value) << " ";
            break;
        case SORVAN_GRETYPE_CHAR:
            out << "[";
            break;
        case SORVAN_GRETYPE_CHAR_NOT:
            out << "[^";
            break;
        case SORVAN_GRETYPE_CHAR_RNG_UPPER:
            // A range bound or a set alternative is only valid right after another character
            // element of the same set.
            if (i == 0 || !is_char_element(rule[i - 1])) {
                throw std::runtime_error("SORVAN_GRETYPE_CHAR_RNG_UPPER without preceding char: " +
                                         position(rule_id, i));
            }
            out << "-";
            break;
        case SORVAN_GRETYPE_CHAR_ALT:
            if (i == 0 || !is_char_element(rule[i - 1])) {
                throw std::runtime_error("SORVAN_GRETYPE_CHAR_ALT without preceding char: " + position(rule_id, i));
            }
            break;
    }
    if (!is_char_element(e)) return;
    print_grammar_char(out, e.value);
    // `rule[i + 1]` always exists because print_rule stops before the final END. The set is closed
    // unless the next element continues it, so the literal "ab" prints as "[a] [b] ".
    const sorvan_gretype next = rule[i + 1].type;
    if (next != SORVAN_GRETYPE_CHAR_ALT && next != SORVAN_GRETYPE_CHAR_RNG_UPPER) out << "] ";
}

void print_rule(std::ostream &out, size_t rule_id, const std::vector<element> &rule,
                const std::map<uint32_t, std::string> &names) {
    // Checked first, so print_element can rely on an END element after every element it prints.
    if (rule.empty() || rule.back().type != SORVAN_GRETYPE_END) {
        throw std::runtime_error("malformed rule, does not end with SORVAN_GRETYPE_END: " + std::to_string(rule_id));
    }
    // at() throws for an id that has no name; the exception is caught in print_grammar like any
    // other printing error.
    out << names.at(static_cast<uint32_t>(rule_id)) << " ::= ";
    for (size_t i = 0; i + 1 < rule.size(); ++i) print_element(out, rule, rule_id, i, names);
    out << "\n";
}

} // namespace

std::vector<const sorvan_grammar_element *> parse_state::c_rules() const {
    std::vector<const sorvan_grammar_element *> out;
    // Each pointer refers to the buffer of one inner vector, so the result goes stale once `rules`
    // is changed.
    for (const auto &rule : rules) out.push_back(rule.data());
    return out;
}

parse_state parse(const char *src, std::ostream &err) {
    try {
        parse_state state;
        // Blank lines and comments before the first rule are skipped.
        const char *pos = parse_space(src, true);
        while (*pos) pos = parse_space(parse_rule(state, pos), true);
        check_defined(state);
        return state;
    } catch (const std::exception &e) {
        err << "parse: error parsing grammar: " << e.what() << "\n";
        // The state built so far is dropped, and a fresh empty one is returned in its place.
        return parse_state();
    }
}

void print_grammar(std::ostream &out, const parse_state &state, std::ostream &err) {
    try {
        std::map<uint32_t, std::string> names;
        // The name-to-id map is inverted so that each rule can be printed under its name.
        for (const auto &[name, id] : state.symbols) names[id] = name;
        for (size_t i = 0; i < state.rules.size(); ++i) print_rule(out, i, state.rules[i], names);
    } catch (const std::exception &e) {
        err << "\nprint_grammar: error printing grammar: " << e.what() << "\n";
    }
}

} // namespace grammar_parser
