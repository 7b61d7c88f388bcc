// libFuzzer target: the grammar text parser, its printer and the library's rule check must handle
// any text: a parse either fails cleanly or yields rules that each end with END, that print, and
// that the library can check from every rule without recursing forever.
#include "common-grammar-parser.h"
#include "sorvan.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

static void discard_log(tarn_log_level, const char *, void *) {}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    sorvan_log_set(discard_log, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size); // ends with a NUL for the parser
    std::ostringstream sink;
    grammar_parser::parse_state state = grammar_parser::parse(text.c_str(), sink);
    if (state.rules.empty()) return 0;
    for (const auto &rule : state.rules) {
        if (rule.empty() || rule.back().type != SORVAN_GRETYPE_END) __builtin_trap();
    }
    grammar_parser::print_grammar(sink, state, sink);
    std::vector<const sorvan_grammar_element *> rules = state.c_rules();
    for (size_t start = 0; start < rules.size(); ++start) sorvan_grammar_check(rules.data(), rules.size(), start);
    return 0;
}
