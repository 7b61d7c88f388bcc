// cli-grammar.h: the --grammar, --grammar-rule and --grammar-penalty options: parsing, printing and the run record.
#pragma once

#include "cli-params.h"
#include "sorvan.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Parses --grammar into params.grammar_parsed: the whole file the value
// names when it can be read, else the value itself. Nothing happens when
// the option is empty. Returns exit status 4 after the parser's message and
// "error: failed to parse grammar \"%s\"\n" when no rule results; otherwise
// appends "main: grammar:\n", the printed grammar and an empty line to
// `diagnostics` and returns nothing. When --grammar-rule names a parsed
// rule from which decoding could not expand the grammar (left recursion),
// the library's error line is logged and status 4 returned as well.
std::optional<int> cli_parse_grammar(sorvan_params &params, std::string &diagnostics);

// The id of the start rule when the run uses the grammar: rules were
// parsed and --grammar-rule names one of them. A name that is not among
// them appends "main: warning: grammar rule '%s' not found - skipping
// grammar sampling\n" to `diagnostics` and gives nothing.
std::optional<uint32_t> cli_grammar_start_rule(const sorvan_params &params, std::string &diagnostics);

// Points the run record at the parsed rules, starting from `start_rule`,
// with the --grammar-penalty. `rules` receives params.grammar_parsed.c_rules();
// it and the parsed grammar must outlive the run.
void cli_set_grammar(sorvan_full_params &wparams, const sorvan_params &params,
                     std::vector<const sorvan_grammar_element *> &rules, uint32_t start_rule);
