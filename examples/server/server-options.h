// server-options.h: sorvan-server argument parsing and its usage screen.
//
// Parsing never ends the process: it returns the exit status the program
// must end with, and appends every message (usage screen included) to a
// diagnostics text that the caller writes to standard error.
#pragma once

#include "common-params.h"
#include "server-params.h"

#include <optional>
#include <string>
#include <vector>

// Fills `params` and `sparams` from `args` (program name first); every
// argument must be an option. Returns the status the program ends with
// (0 for help and unknown arguments, 1 for a missing or unreadable value),
// or nothing when the server goes on. SORVAN_ARG_DEVICE, when set, gives
// the GPU device before the arguments are read.
std::optional<int> server_params_parse(const std::vector<std::string> &args, sorvan_params &params,
                                       server_params &sparams, std::string &diagnostics);

// The usage screen for `program`, showing the records' current values.
std::string server_usage_text(const std::string &program, const sorvan_params &params, const server_params &sparams);

// The start-up checks after parsing: a language that is neither "auto" nor
// known to the library, or --diarize with --tinydiarize, ends the program
// with status 0 after the message and the usage screen.
std::optional<int> server_params_check(const std::string &program, const sorvan_params &params,
                                       const server_params &sparams, std::string &diagnostics);
