// cli-options.h: sorvan-cli argument parsing, response files and the usage screen.
//
// Parsing never ends the process: it returns the exit status the program
// must end with, and appends every message (usage screen included) to a
// diagnostics text that the caller writes to standard error.
#pragma once

#include "cli-params.h"

#include <optional>
#include <string>
#include <vector>

// When `args` (program name first) is the program name and one argument
// "@name", replaces it by the program name and the lines of file `name`,
// one argument per line, nothing trimmed but a carriage return that ends a line. Returns 1 after the message when
// the file cannot be opened; otherwise nothing.
std::optional<int> expand_response_file(std::vector<std::string> &args, std::string &diagnostics);

// Fills `params` from `args` (program name first). Returns the status the
// program ends with (help, unknown option, missing or unreadable value), or
// nothing when the run goes on. SORVAN_ARG_DEVICE, when set, gives the GPU
// device before the arguments are read.
std::optional<int> sorvan_params_parse(const std::vector<std::string> &args, sorvan_params &params,
                                       std::string &diagnostics);

// The usage screen for `program`, showing the record's current values.
std::string sorvan_usage_text(const std::string &program, const sorvan_params &params);

// Writes the usage screen to standard error.
void sorvan_print_usage(const std::string &program, const sorvan_params &params);

// Lower-cases ASCII letters of `text` in place.
void sorvan_param_turn_lowercase(std::string &text);
