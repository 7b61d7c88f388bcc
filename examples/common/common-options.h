// common-options.h: option tables over the front ends' option record, their parsing and usage lines.
//
// Each program lists its options in one table that drives both its parser
// and its usage screen, so an option's forms, value word, help text and
// shown default cannot drift apart. The builders below make the usual
// kinds of entries; the programs differ in which entries they list and in
// the column widths of their usage screens.
#pragma once

#include "common-params.h"

#include <climits>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

struct option_def {
    const char *short_name; // "" when the option has only a long form
    const char *long_name;
    const char *value_word; // "" for a flag, which takes no value
    const char *help;
    bool vad_section;                                                // listed under the VAD heading
    std::function<std::string(const sorvan_params &)> shown;         // the default column, already padded
    std::function<bool(sorvan_params &, const std::string &)> apply; // false when the value is unreadable
    std::string expects = "a number"; // what a usable value is, for the message when apply refuses a number
};

// Leading-number conversions ("12ms" reads as 12); nothing when the text
// has no leading number, it is out of range, or it reads as NaN.
std::optional<int> option_leading_int(const std::string &text);
std::optional<float> option_leading_float(const std::string &text);

// A flag that sets a boolean field.
option_def option_flag(const char *s, const char *l, const char *help, bool sorvan_params::*field);
// A flag whose shown value and effect are given explicitly.
option_def option_special_flag(const char *s, const char *l, const char *help,
                               std::function<bool(const sorvan_params &)> shown,
                               std::function<void(sorvan_params &)> set);
// Value options read by leading-number parsing, shown as "%-7d" and "%-7.2f".
// An integer below `minimum` and a real that is not a number (NaN) are
// refused: they would reach the run as thread counts of 0, negative times
// or comparisons that never hold.
option_def option_integer(const char *s, const char *l, const char *help, int sorvan_params::*field, bool vad = false,
                          int minimum = INT_MIN);
option_def option_real(const char *s, const char *l, const char *help, float sorvan_params::*field, bool vad = false);
// A text value, taken as given.
option_def option_text(const char *s, const char *l, const char *word, const char *help,
                       std::string sorvan_params::*field, bool vad = false);
// --vad-max-speech-duration-s, which shows "FLT_MAX" for its default.
option_def option_vad_max_speech();

// The entries both programs list, in their usage order: help with the
// run's sizes and thresholds (-h … -lpt), the debug, task and fallback
// flags (-debug … -nf), and the VAD settings (-vm … -vo).
std::vector<option_def> option_run_entries();
std::vector<option_def> option_task_flags();
std::vector<option_def> option_vad_entries();
// The parts joined in order into one table.
std::vector<option_def> option_concat(std::initializer_list<std::vector<option_def>> parts);

// The entry whose short or long form is exactly `arg`; null when none is.
const option_def *option_find(const std::vector<option_def> &table, const std::string &arg);

// Reads the option args[i] (already found as `opt`): a value option
// consumes args[i + 1] and advances i. Returns 1 after a message in
// `diagnostics` when the value is missing or unreadable.
std::optional<int> option_apply(const option_def &opt, const std::vector<std::string> &args, size_t &i,
                                sorvan_params &params, std::string &diagnostics);

// Reads SORVAN_ARG_DEVICE into the GPU device when it is set; returns 1
// after a message when it is not a number.
std::optional<int> option_read_device_env(sorvan_params &params, std::string &diagnostics);

// One usage line: two spaces, the short form (11 columns), the long form,
// padded to `forms_width` columns after the indent, then the shown value
// in brackets and the help text.
std::string option_usage_line(const option_def &opt, const sorvan_params &params, size_t forms_width);
