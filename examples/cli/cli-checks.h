// cli-checks.h: the start-up checks of sorvan-cli, run after parsing and before the model loads.
#pragma once

#include "cli-params.h"

#include <functional>
#include <optional>
#include <string>

// True when `path` can be opened for reading.
bool is_file_exist(const std::string &path);

// Runs the checks in order: drops input files that do not exist together
// with the output names at their positions, then ends the program when no input is left
// (status 2), the language is neither "auto" nor known to
// `language_known` (status 0), or --diarize meets --tinydiarize (status 0).
// Messages and usage screens are appended to `diagnostics`. Returns the
// exit status, or nothing when the run goes on.
std::optional<int> sorvan_params_check(const std::string &program, sorvan_params &params,
                                       const std::function<bool(const std::string &)> &language_known,
                                       std::string &diagnostics);
