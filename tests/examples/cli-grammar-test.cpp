// cli-grammar-test.cpp: the sorvan-cli grammar options: reading and parsing --grammar, the start rule and the run
// record.
#include "cli-grammar.h"
#include "cli-params.h"
#include "cli-run-params.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace {

// A default record with only the grammar text or path and the start rule name set.
sorvan_params with_grammar(const std::string &grammar, const std::string &rule = "") {
    sorvan_params params = sorvan_params_default();
    params.grammar       = grammar;
    params.grammar_rule  = rule;
    return params;
}

// With no grammar nothing is parsed or printed and the rule list stays empty.
TEST(CliGrammar, NoGrammarOptionDoesNothing) {
    sorvan_params params = with_grammar("");
    std::string diagnostics;
    EXPECT_EQ(cli_parse_grammar(params, diagnostics), std::nullopt);
    EXPECT_EQ(diagnostics, "");
    EXPECT_TRUE(params.grammar_parsed.rules.empty());
}

// A value that is not a file is parsed as grammar text; the printout shows literals as character
// classes and the + repetition moved into a helper rule b_2, so there are three rules.
TEST(CliGrammar, TextIsParsedAndPrinted) {
    sorvan_params params = with_grammar("root ::= \"a\" | b\nb ::= [0-9]+");
    std::string diagnostics;
    EXPECT_EQ(cli_parse_grammar(params, diagnostics), std::nullopt);
    EXPECT_EQ(diagnostics, "main: grammar:\nroot ::= [a] | b \nb ::= b_2 \nb_2 ::= [0-9] b_2 | [0-9] \n\n");
    EXPECT_EQ(params.grammar_parsed.rules.size(), 3u);
}

TEST(CliGrammar, FileNamedByTheOptionIsParsed) {
    // The process id keeps runs at the same time apart; the comment line in the file does not
    // reach the printout.
    const std::string path = ::testing::TempDir() + "sorvan-grammar-" + std::to_string(getpid()) + ".gbnf";
    std::ofstream(path) << "# commands\nroot ::= \"go\" | \"stop\"\n";
    sorvan_params params = with_grammar(path);
    std::string diagnostics;
    EXPECT_EQ(cli_parse_grammar(params, diagnostics), std::nullopt);
    EXPECT_EQ(diagnostics, "main: grammar:\nroot ::= [g] [o] | [s] [t] [o] [p] \n\n");
    unlink(path.c_str());
}

// Both cases end with status 4 and no grammar printout: a syntax error adds the parser's own
// message first, while a grammar holding only a comment parses but gives no rules.
TEST(CliGrammar, GrammarWithoutRulesEndsWithStatusFour) {
    struct {
        const char *name;
        std::string grammar;
        std::string diagnostics;
    } cases[] = {
        {"syntax error", "root ::= [",
         "parse: error parsing grammar: unexpected end of input\nerror: failed to parse grammar \"root ::= [\"\n"},
        {"only a comment", "# nothing", "error: failed to parse grammar \"# nothing\"\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sorvan_params params = with_grammar(c.grammar);
        std::string diagnostics;
        EXPECT_EQ(cli_parse_grammar(params, diagnostics), 4);
        EXPECT_EQ(diagnostics, c.diagnostics);
    }
}

struct start_rule_case {
    const char *name;
    std::string grammar, rule;
    std::optional<uint32_t> start;
    std::string diagnostics;
};

// The start rule is found by name as a rule index, "cmd" being rule 1; an empty rule name or no
// grammar gives nothing quietly, an unknown name gives nothing plus a warning.
TEST(CliGrammar, StartRuleIsLookedUpByName) {
    const start_rule_case cases[] = {
        {"found", "root ::= cmd\ncmd ::= \"x\"", "cmd", 1u, ""},
        {"no rule named", "root ::= \"x\"", "", std::nullopt, ""},
        {"no grammar", "", "root", std::nullopt, ""},
        {"missing", "root ::= \"x\"", "start", std::nullopt,
         "main: warning: grammar rule 'start' not found - skipping grammar sampling\n"},
    };
    for (const start_rule_case &c : cases) {
        SCOPED_TRACE(c.name);
        sorvan_params params = with_grammar(c.grammar, c.rule);
        std::string diagnostics;
        ASSERT_EQ(cli_parse_grammar(params, diagnostics), std::nullopt);
        // Clearing the parse printout leaves only what the lookup writes.
        diagnostics.clear();
        EXPECT_EQ(cli_grammar_start_rule(params, diagnostics), c.start);
        EXPECT_EQ(diagnostics, c.diagnostics);
    }
}

TEST(CliGrammar, RunRecordTakesTheRulesAndThePenalty) {
    sorvan_params params   = with_grammar("root ::= cmd\ncmd ::= \"x\"", "cmd");
    params.beam_size       = 1;
    params.grammar_penalty = 42.5f;
    std::string diagnostics;
    ASSERT_EQ(cli_parse_grammar(params, diagnostics), std::nullopt);
    const std::optional<uint32_t> start = cli_grammar_start_rule(params, diagnostics);
    ASSERT_TRUE(start);

    // wparams keeps a pointer to this vector's data, so the vector has to outlive the run record.
    std::vector<const sorvan_grammar_element *> rules = params.grammar_parsed.c_rules();
    sorvan_full_params wparams                        = cli_full_params(params, start.has_value());
    cli_set_grammar(wparams, params, rules, *start);
    EXPECT_EQ(wparams.strategy, SORVAN_SAMPLING_BEAM_SEARCH); // a grammar keeps beam search at beam size 1
    EXPECT_EQ(wparams.grammar_rules, rules.data());
    EXPECT_EQ(wparams.n_grammar_rules, 2u);
    EXPECT_EQ(wparams.start_rule, 1u);
    EXPECT_FLOAT_EQ(wparams.grammar_penalty, 42.5f);
    // Rule 1 is cmd, whose first element holds the character 'x'.
    EXPECT_EQ(wparams.grammar_rules[1][0].value, uint32_t('x'));
}

} // namespace
