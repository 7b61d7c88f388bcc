// common-context-params.h: the context settings the front ends take from their options.
#pragma once

#include "common-params.h"
#include "sorvan.h"

#include <optional>
#include <string>

// Context settings from the options: GPU, flash attention, GPU device and
// the alignment-heads preset named by --dtw. Returns nothing after
// "error: unknown DTW preset '%s'\n" when the name is not a preset.
std::optional<sorvan_context_params> common_context_params(const sorvan_params &params, std::string &diagnostics);

// The alignment-heads preset of an exact model name ("tiny.en" ...
// "large.v3.turbo"), or nothing.
std::optional<sorvan_alignment_heads_preset> common_dtw_preset(const std::string &name);
