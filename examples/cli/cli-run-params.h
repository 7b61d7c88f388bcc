// cli-run-params.h: the mapping of sorvan-cli options onto the library's context and run records.
#pragma once

#include "cli-params.h"
#include "sorvan.h"

#include <optional>
#include <string>

// Run settings from the options. Text fields point into `params`, which
// must outlive the record. `grammar_in_use` (a parsed grammar together with
// --grammar-rule) forces beam search. The printing callbacks and the
// grammar rules are left for the run loop to set.
sorvan_full_params cli_full_params(const sorvan_params &params, bool grammar_in_use);
