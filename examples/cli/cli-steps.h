// cli-steps.h: the per-file steps of the sorvan-cli run loop that need no model.
#pragma once

#include "cli-params.h"
#include "sorvan.h"

#include <cstddef>
#include <string>

// The output base of input i: output name i when it exists and is not
// empty, otherwise the input name itself.
std::string cli_output_base(const sorvan_params &params, size_t i);

// True when some result format is asked for.
bool cli_wants_results(const sorvan_params &params);

// True when input i's results go to standard output: its base is "-" and
// some format is asked for. Live printing is then off, so that standard
// output carries the result alone.
bool cli_results_to_stdout(const sorvan_params &params, size_t i);

// The warning for an explicit "-of -" that no format uses (the transcript
// is then printed live as usual); empty otherwise.
std::string cli_stdout_warning(const sorvan_params &params, size_t i);

// An English-only model ignores the language and translation options:
// the language becomes "en", translation is switched off and a warning is
// appended to `diagnostics`. --detect-language then makes the language
// "auto". Changes stay in `params` for later files.
void cli_adjust_for_model(sorvan_params &params, bool multilingual, std::string &diagnostics);

// The lines printed before a file is transcribed: system information and
// the run settings, then the colour or confidence legend.
std::string cli_processing_text(const sorvan_params &params, const std::string &input, size_t n_samples,
                                int hardware_threads, const char *system_info);

// A log sink that drops everything (installed for --no-prints).
void cb_log_disable(tarn_log_level level, const char *text, void *user_data);
