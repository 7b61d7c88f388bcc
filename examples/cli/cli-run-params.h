// cli-run-params.h: the mapping of sorvan-cli options onto the library's context and run records.
#pragma once

#include "cli-params.h"
#include "sorvan.h"

#include <optional>
#include <string>

// Context settings from the options: GPU, flash attention, GPU device and
// the alignment-heads preset named by --dtw. Returns nothing after
// "error: unknown DTW preset '%s'\n" when the name is not a preset.
std::optional<sorvan_context_params> cli_context_params(const sorvan_params &params, std::string &diagnostics);

// The alignment-heads preset of an exact model name ("tiny.en" ...
// "large.v3.turbo"), or nothing.
std::optional<sorvan_alignment_heads_preset> cli_dtw_preset(const std::string &name);

// Run settings from the options. Text fields point into `params`, which
// must outlive the record. `grammar_in_use` (a parsed grammar together with
// --grammar-rule) forces beam search. The printing callbacks and the
// grammar rules are left for the run loop to set.
sorvan_full_params cli_full_params(const sorvan_params &params, bool grammar_in_use);
