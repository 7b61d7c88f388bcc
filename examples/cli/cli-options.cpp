// cli-options.cpp: the option table of sorvan-cli, argument parsing and the usage screen.
#include "cli-options.h"

#include "common-options.h"
#include "common-text.h"

#include <cctype>
#include <cfloat>
#include <cstdio>
#include <fstream>

namespace {

// A value option that appends to a list and shows an empty default.
option_def list(const char *s, const char *l, const char *word, const char *help,
                std::vector<std::string> sorvan_params::*field) {
    // A list has no single value to show, so the default column is seven blanks. The setter
    // captures the member pointer by value, so each list entry appends to its own field and
    // repeated options accumulate: "-f a.wav -f b.wav" gives two inputs.
    return {s,
            l,
            word,
            help,
            false,
            [](const sorvan_params &) { return common_format("%-7s", ""); },
            [field](sorvan_params &p, const std::string &v) {
                (p.*field).push_back(v);
                // Any value, the empty string included, is appended and accepted.
                return true;
            }};
}

using P = sorvan_params;

// Built once, on the first call, as a function-local static. Its order is the order of the usage
// screen within each heading, with the run entries first and the VAD entries last.
const std::vector<option_def> &option_table() {
    static const std::vector<option_def> table = option_concat({
        option_run_entries(),
        {
            option_real("-nth", "--no-speech-thold", "no speech threshold", &P::no_speech_thold),
            option_real("-tp", "--temperature", "The sampling temperature, between 0 and 1", &P::temperature),
            option_real("-tpi", "--temperature-inc", "The increment of temperature, between 0 and 1",
                        &P::temperature_inc),
        },
        option_task_flags(),
        {
            option_flag("-otxt", "--output-txt", "output result in a text file", &P::output_txt),
            option_flag("-ovtt", "--output-vtt", "output result in a vtt file", &P::output_vtt),
            option_flag("-osrt", "--output-srt", "output result in a srt file", &P::output_srt),
            option_flag("-olrc", "--output-lrc", "output result in a lrc file", &P::output_lrc),
            option_flag("-owts", "--output-words", "output script for generating karaoke video", &P::output_words),
            option_text("-fp", "--font-path", "PATH", "path to a monospace font for karaoke video", &P::font_path),
            option_flag("-ocsv", "--output-csv", "output result in a CSV file", &P::output_csv),
            option_flag("-oj", "--output-json", "output result in a JSON file", &P::output_json),
            option_special_flag(
                "-ojf", "--output-json-full", "include more information in the JSON file",
                [](const P &p) { return p.output_json_full; }, [](P &p) { p.output_json = p.output_json_full = true; }),
            list("-of", "--output-file", "FNAME", "output file path (without file extension)", &P::output_names),
            option_flag("-np", "--no-prints", "do not print anything other than the results", &P::no_prints),
            option_flag("-ps", "--print-special", "print special tokens", &P::print_special),
            option_flag("-pc", "--print-colors", "print colors", &P::print_colors),
            option_flag("", "--print-confidence", "print confidence", &P::print_confidence),
            option_flag("-pp", "--print-progress", "print progress", &P::print_progress),
            option_flag("-nt", "--no-timestamps", "do not print timestamps", &P::no_timestamps),
            {"-l", "--language", "LANG", "spoken language ('auto' for auto-detect)", false,
             [](const P &p) { return common_format("%-7s", p.language.c_str()); },
             [](P &p, const std::string &v) {
                 // Lower-cased so that "-l EN" and "-l en" reach the language check alike and
                 // "AUTO" counts as "auto".
                 p.language = v;
                 sorvan_param_turn_lowercase(p.language);
                 return true;
             }},
            option_flag("-dl", "--detect-language", "exit after automatically detecting language", &P::detect_language),
            option_text("", "--prompt", "PROMPT", "initial prompt (max n_text_ctx/2 tokens)", &P::prompt),
            option_flag("", "--carry-initial-prompt", "always prepend initial prompt", &P::carry_initial_prompt),
            option_text("-m", "--model", "FNAME", "model path", &P::model),
            list("-f", "--file", "FNAME", "input audio file path", &P::input_files),
            option_text("-oved", "--ov-e-device", "DNAME", "the OpenVINO device used for encode inference",
                        &P::ov_e_device),
            option_text("-dtw", "--dtw", "MODEL", "compute token-level timestamps", &P::dtw),
            option_flag("-ls", "--log-score", "log best decoder scores of tokens", &P::log_score),
            option_special_flag(
                "-ng", "--no-gpu", "disable GPU", [](const P &p) { return !p.use_gpu; },
                [](P &p) { p.use_gpu = false; }),
            option_integer("-dev", "--device", "GPU device ID (default: 0)", &P::device),
            option_flag("-fa", "--flash-attn", "enable flash attention", &P::flash_attn),
            option_special_flag(
                "-nfa", "--no-flash-attn", "disable flash attention", [](const P &p) { return !p.flash_attn; },
                [](P &p) { p.flash_attn = false; }),
            option_flag("-sns", "--suppress-nst", "suppress non-speech tokens", &P::suppress_nst),
            option_text("", "--suppress-regex", "REGEX", "regular expression matching tokens to suppress",
                        &P::suppress_regex),
            option_text("", "--grammar", "GRAMMAR", "TBNF grammar to guide decoding", &P::grammar),
            option_text("", "--grammar-rule", "RULE", "top-level TBNF grammar rule name", &P::grammar_rule),
            {"", "--grammar-penalty", "N", "scales down logits of nongrammar tokens", false,
             [](const P &p) { return common_format("%-7.1f", p.grammar_penalty); },
             [](P &p, const std::string &v) {
                 // The field changes only when a number is read; otherwise grammar_penalty keeps
                 // its previous value and false rejects the argument.
                 const auto x = option_leading_float(v);
                 if (x) p.grammar_penalty = *x;
                 return x.has_value();
             }},
            option_flag("", "--vad", "enable Voice Activity Detection (VAD)", &P::vad),
        },
        option_vad_entries(),
    });
    // A reference to the static table, valid for the rest of the program.
    return table;
}

// Short forms take 11 columns, long forms 23 (32 under the VAD heading).
std::string usage_line(const option_def &opt, const sorvan_params &params) {
    // Example: an ordinary option gets width 34, an option under the VAD heading 43.
    return option_usage_line(opt, params, 11 + (opt.vad_section ? 32 : 23));
}

} // namespace

// ---- public functions ----

void sorvan_param_turn_lowercase(std::string &text) {
    // The cast to unsigned char matters because passing a negative char, a byte of 0x80 or more
    // where char is signed, to tolower is undefined.
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Two passes over one table split the entries by vad_section, so a flag, not the table position,
// decides the heading. Defaults are read from `params`, so a screen shown after an error reflects
// the values parsed up to that point.
std::string sorvan_usage_text(const std::string &program, const sorvan_params &params) {
    std::string out = "\n";
    out += common_format("usage: %s [options] file0 file1 ...\n", program.c_str());
    out += "supported audio formats: flac, mp3, ogg, wav\n";
    out += "\n";
    out += "options:\n";
    for (const option_def &opt : option_table()) {
        if (!opt.vad_section) out += usage_line(opt, params);
    }
    out += "\nVoice Activity Detection (VAD) options:\n";
    for (const option_def &opt : option_table()) {
        if (opt.vad_section) out += usage_line(opt, params);
    }
    out += "\n";
    return out;
}

void sorvan_print_usage(const std::string &program, const sorvan_params &params) {
    fputs(sorvan_usage_text(program, params).c_str(), stderr);
}

// Only the exact form "program @file" is expanded. An "@file" among other arguments is left alone
// and later taken as an input name. A bare "@" gives an empty name, fails to open and returns 1.
std::optional<int> expand_response_file(std::vector<std::string> &args, std::string &diagnostics) {
    if (args.size() != 2 || args[1].empty() || args[1][0] != '@') return std::nullopt;
    const std::string name = args[1].substr(1);
    std::ifstream file(name);
    if (!file) {
        diagnostics += common_format("error: response file '%s' not found\n", name.c_str());
        return 1;
    }
    // The program name stays first, so the parser's loop from index 1 still skips it.
    std::vector<std::string> expanded = {args[0]};
    // A file written on Windows ends its lines with CR LF; the CR is no part of the argument.
    for (std::string line; std::getline(file, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        expanded.push_back(line);
    }
    args = std::move(expanded);
    return std::nullopt;
}

std::optional<int> sorvan_params_parse(const std::vector<std::string> &args, sorvan_params &params,
                                       std::string &diagnostics) {
    // With no arguments at all, the usage screen names the program "sorvan-cli".
    const std::string program = args.empty() ? "sorvan-cli" : args[0];

    // The environment is read before any argument, so a -dev on the command line is applied after
    // it.
    if (const std::optional<int> status = option_read_device_env(params, diagnostics)) return status;

    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // Anything not starting with '-' is an input, and so are "-" and an empty argument. There
        // is no end-of-options marker, so a file named "-x" must be given as "./-x".
        if (arg == "-" || arg.empty() || arg[0] != '-') {
            params.input_files.push_back(arg);
            continue;
        }
        // Help returns at once, and arguments after it are not read; an earlier bad option would
        // already have ended the run.
        if (arg == "-h" || arg == "--help") {
            diagnostics += sorvan_usage_text(program, params);
            return 0;
        }
        const option_def *opt = option_find(option_table(), arg);
        if (!opt) {
            diagnostics += common_format("error: unknown argument: %s\n", arg.c_str());
            diagnostics += sorvan_usage_text(program, params);
            // An unknown option ends with status 0, the same as help.
            return 0;
        }
        // The first status from applying an option ends parsing, and the remaining arguments are
        // not read.
        if (const std::optional<int> status = option_apply(*opt, args, i, params, diagnostics)) return status;
    }
    // Nothing is returned even when no input was given; sorvan_params_check reports that case.
    return std::nullopt;
}
