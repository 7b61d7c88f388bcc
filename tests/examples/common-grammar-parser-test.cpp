// Grammar text parser: rules and ids from text, the printed form, syntax errors and printing errors.
#include "common-grammar-parser.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using E = sorvan_grammar_element;

// Bundles the three results of one parse-and-print run so each test can check the state, the
// printed text and the messages from a single call.
struct parsed {
    grammar_parser::parse_state state;
    std::string printed; // print_grammar's output
    std::string errors;  // parse and print messages
};

// Printing always follows parsing, even after a syntax error, and both steps write to the same
// error stream, so an empty `errors` means both steps succeeded. The syntax-error test expects
// exactly the parse message, so printing the emptied state adds nothing to that stream.
parsed parse_and_print(const std::string &text) {
    parsed p;
    std::ostringstream out, err;
    p.state = grammar_parser::parse(text.c_str(), err);
    grammar_parser::print_grammar(out, p.state, err);
    p.printed = out.str();
    p.errors  = err.str();
    return p;
}

// `printed` is the exact print_grammar output; `symbols` is the whole expected name-to-id map,
// generated names included.
struct grammar_case {
    const char *name;
    std::string text;
    std::string printed;
    std::map<std::string, uint32_t> symbols;
};

TEST(GrammarParser, PrintsWhatItParsed) {
    // Every printed element is followed by a space, so lines end in " \n". Literals become
    // one-character sets, and characters outside printable ASCII print as <U+XXXX>. x+ becomes `r
    // ::= x r | x`, x* becomes `r ::= x r |` and x? becomes `r ::= x |`, with an empty last
    // alternative. Generated rules are named base_id; in "a"+?, the + makes root_1 (id 1), the ?
    // wraps root_1 in root_2 (id 2), and root then refers to root_2 only.
    const grammar_case cases[] = {
        {"repetition",
         "root ::= [a-z]+",
         "root ::= root_1 \nroot_1 ::= [a-z] root_1 | [a-z] \n",
         {{"root", 0}, {"root_1", 1}}},
        {"literal as one-character sets", "root ::= \"ab\"", "root ::= [a] [b] \n", {{"root", 0}}},
        {"comments and blank lines between rules",
         "# commands\n\nroot ::= cmd  # the only rule used\n\n  # more\ncmd ::= \"x\" | \"y\"\n\n",
         "root ::= cmd \ncmd ::= [x] | [y] \n",
         {{"root", 0}, {"cmd", 1}}},
        {"escapes",
         "root ::= \"\\x41\\t\\u00e9\\U0001F600\\\"\\\\\\[\\]\\r\\n\"",
         "root ::= [A] [<U+0009>] [<U+00E9>] [<U+1F600>] [\"] [\\] [[] []] [<U+000D>] [<U+000A>] \n",
         {{"root", 0}}},
        {"escaped hex of mixed case", "root ::= \"\\x4a\\x4A\"", "root ::= [J] [J] \n", {{"root", 0}}},
        {"UTF-8 in a literal", "root ::= \"é€\"", "root ::= [<U+00E9>] [<U+20AC>] \n", {{"root", 0}}},
        {"negated set with range and list", "root ::= [^a-cx]", "root ::= [^a-cx] \n", {{"root", 0}}},
        {"dash before the closing bracket", "root ::= [a-]", "root ::= [a-] \n", {{"root", 0}}},
        {"empty set adds nothing", "root ::= [] \"a\"", "root ::= [a] \n", {{"root", 0}}},
        {"star and question mark",
         "root ::= \"a\"* \"b\"?",
         "root ::= root_1 root_2 \nroot_1 ::= [a] root_1 | \nroot_2 ::= [b] | \n",
         {{"root", 0}, {"root_1", 1}, {"root_2", 2}}},
        {"second operator applies to the first one's rule",
         "root ::= \"a\"+?",
         "root ::= root_2 \nroot_1 ::= [a] root_1 | [a] \nroot_2 ::= root_1 | \n",
         {{"root", 0}, {"root_1", 1}, {"root_2", 2}}},
        {"group repeated",
         "root ::= (\"a\" | \"b\")+ \"c\"",
         "root ::= root_2 [c] \nroot_1 ::= [a] | [b] \nroot_2 ::= root_1 root_2 | root_1 \n",
         {{"root", 0}, {"root_1", 1}, {"root_2", 2}}},
        {"group over several lines",
         "root ::= (\n  \"a\"\n  | \"b\" # second\n) x\nx ::= \"c\"",
         "root ::= root_1 x \nroot_1 ::= [a] | [b] \nx ::= [c] \n",
         {{"root", 0}, {"root_1", 1}, {"x", 2}}},
        {"alternative on the next line after |",
         "root ::= \"a\" |\n   \"b\"\n",
         "root ::= [a] | [b] \n",
         {{"root", 0}}},
        {"reference before definition",
         "root ::= item \" \" item\nitem ::= [0-9]",
         "root ::= item [ ] item \nitem ::= [0-9] \n",
         {{"root", 0}, {"item", 1}}},
        {"second definition replaces the first", "a ::= \"x\"\na ::= \"y\"", "a ::= [y] \n", {{"a", 0}}},
        {"carriage returns end rules",
         "a ::= \"x\"\r\nb ::= \"y\"\rc ::= \"z\"\r\n",
         "a ::= [x] \nb ::= [y] \nc ::= [z] \n",
         {{"a", 0}, {"b", 1}, {"c", 2}}},
        {"names with digits and dashes", "Cmd-2 ::= \"q\"", "Cmd-2 ::= [q] \n", {{"Cmd-2", 0}}},
    };
    for (const grammar_case &c : cases) {
        // Adds the case name to every failure inside this iteration, so a failing row can be found
        // in the table.
        SCOPED_TRACE(c.name);
        const parsed p = parse_and_print(c.text);
        EXPECT_EQ(p.errors, "");
        EXPECT_EQ(p.printed, c.printed);
        // The map is compared whole, so an unexpected generated name or a changed id also fails.
        EXPECT_EQ(p.state.symbols, c.symbols);
    }
}

// Compares the lengths first, then only `type` and `value` of each element, position by position.
bool same(const std::vector<E> &a, const std::vector<E> &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].type != b[i].type || a[i].value != b[i].value) return false;
    }
    return true;
}

TEST(GrammarParser, ElementEncoding) {
    // Yields three rules: root (id 0), w (id 1, numbered when first seen as a reference, before
    // its definition) and the rule made for "a"? (id 2).
    const parsed p = parse_and_print("root ::= [^a-cx] \"\\u00e9\" | w\nw ::= \"a\"?");
    ASSERT_EQ(p.state.rules.size(), 3u);
    // A negated set starts with CHAR_NOT holding its first character. RNG_UPPER closes the a-c
    // range, and CHAR_ALT adds x to the same set. é is stored as the code point 0xE9, and ALT
    // separates root's two alternatives.
    EXPECT_TRUE(same(p.state.rules[0], {{SORVAN_GRETYPE_CHAR_NOT, 'a'},
                                        {SORVAN_GRETYPE_CHAR_RNG_UPPER, 'c'},
                                        {SORVAN_GRETYPE_CHAR_ALT, 'x'},
                                        {SORVAN_GRETYPE_CHAR, 0xE9},
                                        {SORVAN_GRETYPE_ALT, 0},
                                        {SORVAN_GRETYPE_RULE_REF, 1},
                                        {SORVAN_GRETYPE_END, 0}}));
    // w itself holds only a reference to the generated rule 2, which ends in an empty alternative
    // (ALT directly before END).
    EXPECT_TRUE(same(p.state.rules[1], {{SORVAN_GRETYPE_RULE_REF, 2}, {SORVAN_GRETYPE_END, 0}}));
    EXPECT_TRUE(same(p.state.rules[2], {{SORVAN_GRETYPE_CHAR, 'a'}, {SORVAN_GRETYPE_ALT, 0}, {SORVAN_GRETYPE_END, 0}}));
}

TEST(GrammarParser, CRulesPointAtEachRuleInIdOrder) {
    const parsed p                        = parse_and_print("root ::= a\na ::= \"x\"");
    // The pointers must equal rules[i].data(), so they point into p.state's own vectors and are
    // usable only while that state lives unchanged.
    const std::vector<const E *> pointers = p.state.c_rules();
    ASSERT_EQ(pointers.size(), 2u);
    EXPECT_EQ(pointers[0], p.state.rules[0].data());
    EXPECT_EQ(pointers[1], p.state.rules[1].data());
    EXPECT_EQ(pointers[1][0].type, SORVAN_GRETYPE_CHAR);
}

TEST(GrammarParser, NothingButCommentsAndSpaceIsAnEmptyState) {
    // Whitespace, comments and CRLF line ends alone give no symbols, no rules, no messages and no
    // printed text.
    for (const std::string text : {"", "   \n\t\n", "# only a comment", "# a\r\n\r\n# b\n"}) {
        const parsed p = parse_and_print(text);
        EXPECT_TRUE(p.state.symbols.empty());
        EXPECT_TRUE(p.state.rules.empty());
        EXPECT_EQ(p.errors, "");
        EXPECT_EQ(p.printed, "");
    }
}

struct error_case {
    const char *name;
    std::string text;
    // For errors at a position, the message ends with the rest of the input from where parsing
    // stopped, e.g. `4z"` after `\x` in the first case.
    std::string message; // after "parse: error parsing grammar: "
};

TEST(GrammarParser, SyntaxErrorsGiveAnEmptyState) {
    // Any syntax error discards the whole state, including rules parsed before it ("error in a
    // later rule"). Names end at an underscore, so "root_1" is read as "root" followed by "_1". A
    // newline ends a sequence unless it is inside parentheses or follows "|", so a second indented
    // line starts a new rule. Undefined references are reported by name.
    const error_case cases[] = {
        {"short hex escape", "root ::= \"\\x4z\"", "expecting 2 hex chars at 4z\""},
        {"hex escape cut by the end", "root ::= \"\\u12", "expecting 4 hex chars at 12"},
        {"long hex escape", "root ::= [\\U0001F60]", "expecting 8 hex chars at 0001F60]"},
        {"unknown escape", "root ::= \"\\q\"", "unknown escape at \\q\""},
        {"open literal", "root ::= \"abc", "unexpected end of input"},
        {"open set", "root ::= [a-", "unexpected end of input"},
        {"missing ::=", "root := \"a\"", "expecting ::= at := \"a\""},
        {"::= on the next line", "root\n::= \"a\"", "expecting ::= at \n::= \"a\""},
        {"missing name", "::= \"a\"", "expecting name at ::= \"a\""},
        {"underscore is no name character", "root_1 ::= \"a\"", "expecting ::= at _1 ::= \"a\""},
        {"open group", "root ::= (\"a\" \"b\"", "expecting ')' at "},
        {"repetition of nothing", "root ::= * \"a\"", "expecting preceding item to */+/? at * \"a\""},
        {"repetition after an empty set", "root ::= []+", "expecting preceding item to */+/? at +"},
        {"stray character after a sequence", "root ::= \"a\" ) \"b\"", "expecting newline or end at ) \"b\""},
        {"rule split over two lines", "root ::= \"a\"\n  \"b\"\n", "expecting name at \"b\"\n"},
        {"undefined rule", "root ::= item \"x\"", "undefined rule: item"},
        {"error in a later rule", "a ::= \"x\"\nb ::= [", "unexpected end of input"},
    };
    for (const error_case &c : cases) {
        SCOPED_TRACE(c.name);
        const parsed p = parse_and_print(c.text);
        // The expected text is the prefix, the message and one newline, nothing more.
        EXPECT_EQ(p.errors, "parse: error parsing grammar: " + c.message + "\n");
        EXPECT_TRUE(p.state.symbols.empty());
        EXPECT_TRUE(p.state.rules.empty());
    }
}

struct print_error_case {
    const char *name;
    // Built directly as {symbols, rules} so the printer can be given element sequences that the
    // parser would not produce.
    grammar_parser::parse_state state;
    std::string printed; // the lines written before the error
    std::string message; // after "print_grammar: error printing grammar: "
};

TEST(GrammarParser, PrintingStopsAtAnInconsistency) {
    // The message ends with the rule id, or with rule,element. "rule without END" prints nothing,
    // so the END check comes before the rule's name is written. "referenced rule never defined"
    // prints root completely, then fails on the empty rule 1. "END inside a rule" writes "a ::=
    // [a] " and fails on the second END at index 1. Set continuations (RNG_UPPER, CHAR_ALT) fail
    // when no character element precedes them.
    const print_error_case cases[] = {
        {"rule without END",
         {{{"a", 0}}, {{{SORVAN_GRETYPE_CHAR, 'a'}}}},
         "",
         "malformed rule, does not end with SORVAN_GRETYPE_END: 0"},
        {"referenced rule never defined",
         {{{"root", 0}, {"x", 1}}, {{{SORVAN_GRETYPE_RULE_REF, 1}, {SORVAN_GRETYPE_END, 0}}, {}}},
         "root ::= x \n",
         "malformed rule, does not end with SORVAN_GRETYPE_END: 1"},
        {"END inside a rule",
         {{{"a", 0}}, {{{SORVAN_GRETYPE_CHAR, 'a'}, {SORVAN_GRETYPE_END, 0}, {SORVAN_GRETYPE_END, 0}}}},
         "a ::= [a] ",
         "unexpected end of rule: 0,1"},
        {"range without its lower end",
         {{{"a", 0}}, {{{SORVAN_GRETYPE_CHAR_RNG_UPPER, 'z'}, {SORVAN_GRETYPE_END, 0}}}},
         "a ::= ",
         "SORVAN_GRETYPE_CHAR_RNG_UPPER without preceding char: 0,0"},
        {"set continuation after a reference",
         {{{"a", 0}}, {{{SORVAN_GRETYPE_RULE_REF, 0}, {SORVAN_GRETYPE_CHAR_ALT, 'b'}, {SORVAN_GRETYPE_END, 0}}}},
         "a ::= a ",
         "SORVAN_GRETYPE_CHAR_ALT without preceding char: 0,1"},
    };
    for (const print_error_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream out, err;
        grammar_parser::print_grammar(out, c.state, err);
        EXPECT_EQ(out.str(), c.printed);
        // The error text starts with a newline, which ends any partly written rule line before the
        // message.
        EXPECT_EQ(err.str(), "\nprint_grammar: error printing grammar: " + c.message + "\n");
    }
}

TEST(GrammarParser, PrintingARuleWithoutANameFails) {
    grammar_parser::parse_state state;
    // The rule has no entry in `symbols`, so no name can be printed for it.
    state.rules = {{{SORVAN_GRETYPE_CHAR, 'a'}, {SORVAN_GRETYPE_END, 0}}};
    std::ostringstream out, err;
    grammar_parser::print_grammar(out, state, err);
    EXPECT_EQ(out.str(), "");
    // rfind from position 0 is a starts-with test: only the prefix is checked, not the rest of the
    // message.
    EXPECT_EQ(err.str().rfind("\nprint_grammar: error printing grammar: ", 0), 0u) << err.str();
}

} // namespace
