// cli-grammar.cpp: the --grammar, --grammar-rule and --grammar-penalty options: parsing, printing and the run record.
#include "cli-grammar.h"

#include "common-text.h"
#include "common-grammar-parser.h"

#include <fstream>
#include <sstream>

namespace {

// The contents of the file `value` names, or `value` itself when no such file can be read.
std::string grammar_text(const std::string &value) {
    std::ifstream file(value, std::ios::binary);
    if (!file) return value;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace

std::optional<int> cli_parse_grammar(sorvan_params &params, std::string &diagnostics) {
    if (params.grammar.empty()) return std::nullopt;
    std::ostringstream messages;
    params.grammar_parsed = grammar_parser::parse(grammar_text(params.grammar).c_str(), messages);
    if (params.grammar_parsed.rules.empty()) {
        diagnostics += messages.str();
        diagnostics += common_format("error: failed to parse grammar \"%s\"\n", params.grammar.c_str());
        return 4;
    }
    messages << "main: grammar:\n";
    grammar_parser::print_grammar(messages, params.grammar_parsed, messages);
    messages << "\n";
    diagnostics += messages.str();
    // A start rule that can reach itself before matching a character would
    // recurse without end in decoding; the library names the rule.
    const auto start = params.grammar_parsed.symbols.find(params.grammar_rule);
    if (start != params.grammar_parsed.symbols.end()) {
        std::vector<const sorvan_grammar_element *> rules = params.grammar_parsed.c_rules();
        if (!sorvan_grammar_check(rules.data(), rules.size(), start->second)) {
            diagnostics += common_format("error: failed to parse grammar \"%s\"\n", params.grammar.c_str());
            return 4;
        }
    }
    return std::nullopt;
}

std::optional<uint32_t> cli_grammar_start_rule(const sorvan_params &params, std::string &diagnostics) {
    if (params.grammar_parsed.rules.empty() || params.grammar_rule.empty()) return std::nullopt;
    const auto it = params.grammar_parsed.symbols.find(params.grammar_rule);
    if (it == params.grammar_parsed.symbols.end()) {
        diagnostics += common_format("main: warning: grammar rule '%s' not found - skipping grammar sampling\n",
                                     params.grammar_rule.c_str());
        return std::nullopt;
    }
    return it->second;
}

void cli_set_grammar(sorvan_full_params &wparams, const sorvan_params &params,
                     std::vector<const sorvan_grammar_element *> &rules, uint32_t start_rule) {
    rules                   = params.grammar_parsed.c_rules();
    wparams.grammar_rules   = rules.data();
    wparams.n_grammar_rules = rules.size();
    wparams.start_rule      = start_rule;
    wparams.grammar_penalty = params.grammar_penalty;
}
