// common-grammar-parser.h: grammar text to the rule arrays the library decodes with, and back to text.
//
// Syntax, one rule per line:  name ::= alternative | alternative ...
// An alternative is a sequence of "literals" (escapes \x.. \u.... \U........
// \t \r \n \" \[ \\ \]), [character sets] with ranges a-z and a leading ^
// for negation, rule names, (groups) and the repetitions *, + and ?.
// "#" starts a comment; a rule continues on the next line only inside
// parentheses or after "|". Names are letters, digits and "-".
#pragma once

#include "sorvan.h"

#include <cstdint>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace grammar_parser {

// A parsed grammar. Ids follow the order in which names first appear,
// defined or referenced; groups and repetitions get generated rules named
// <rule>_<id>. rules[id] ends with SORVAN_GRETYPE_END. An empty state (no
// symbols, no rules) means the text failed to parse or held no rule.
struct parse_state {
    std::map<std::string, uint32_t> symbols; // rule name -> id
    std::vector<std::vector<sorvan_grammar_element>> rules;

    // One pointer per rule, in id order, to its first element: what the
    // library takes as grammar_rules. The pointers stay valid while this
    // state is neither changed nor destroyed.
    std::vector<const sorvan_grammar_element *> c_rules() const;
};

// Parses a whole grammar. On a syntax error, or a rule that is used but
// never defined, writes "parse: error parsing grammar: <reason>\n" to
// `err` and returns an empty state; nothing partial is returned.
parse_state parse(const char *src, std::ostream &err = std::cerr);

// Writes every rule in text form, one per line, in id order: literals
// appear as one-character sets, e.g. "root ::= [a] [b] \n". On an
// inconsistent state writes "\nprint_grammar: error printing grammar:
// <reason>\n" to `err` and stops.
void print_grammar(std::ostream &out, const parse_state &state, std::ostream &err = std::cerr);

} // namespace grammar_parser
