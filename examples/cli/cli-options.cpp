// cli-options.cpp: the option table of sorvan-cli, argument parsing and the usage screen.
//
// One table drives both the parser and the usage screen, so an option's
// forms, value word, help text and shown default cannot drift apart.
#include "cli-options.h"

#include "cli-text.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>

namespace {

// ---- text helpers ----

const char *bool_text(bool b) {
    return b ? "true" : "false";
}

// Leading-number conversions ("12ms" reads as 12); nothing when the text
// has no leading number or it is out of range.
std::optional<int> leading_int(const std::string &text) {
    try {
        return std::stoi(text);
    } catch (const std::logic_error &) {
        return std::nullopt;
    }
}

std::optional<float> leading_float(const std::string &text) {
    try {
        return std::stof(text);
    } catch (const std::logic_error &) {
        return std::nullopt;
    }
}

// ---- the option table ----

struct option_def {
    const char *short_name; // "" when the option has only a long form
    const char *long_name;
    const char *value_word; // "" for a flag, which takes no value
    const char *help;
    bool vad_section;                                                // listed under the VAD heading
    std::function<std::string(const sorvan_params &)> shown;         // the default column, already padded
    std::function<bool(sorvan_params &, const std::string &)> apply; // false when the value is unreadable
};

option_def flag(const char *s, const char *l, const char *help, bool sorvan_params::*field) {
    return {s,
            l,
            "",
            help,
            false,
            [field](const sorvan_params &p) { return cli_format("%-7s", bool_text(p.*field)); },
            [field](sorvan_params &p, const std::string &) { return (p.*field = true); }};
}

option_def integer(const char *s, const char *l, const char *help, int sorvan_params::*field, bool vad = false) {
    return {s,
            l,
            "N",
            help,
            vad,
            [field](const sorvan_params &p) { return cli_format("%-7d", p.*field); },
            [field](sorvan_params &p, const std::string &v) {
                const auto n = leading_int(v);
                if (n) p.*field = *n;
                return n.has_value();
            }};
}

option_def real(const char *s, const char *l, const char *help, float sorvan_params::*field, bool vad = false) {
    return {s,
            l,
            "N",
            help,
            vad,
            [field](const sorvan_params &p) { return cli_format("%-7.2f", p.*field); },
            [field](sorvan_params &p, const std::string &v) {
                const auto x = leading_float(v);
                if (x) p.*field = *x;
                return x.has_value();
            }};
}

option_def text(const char *s, const char *l, const char *word, const char *help, std::string sorvan_params::*field,
                bool vad = false) {
    return {s,
            l,
            word,
            help,
            vad,
            [field](const sorvan_params &p) { return cli_format("%-7s", (p.*field).c_str()); },
            [field](sorvan_params &p, const std::string &v) {
                p.*field = v;
                return true;
            }};
}

// A value option that appends to a list and shows an empty default.
option_def list(const char *s, const char *l, const char *word, const char *help,
                std::vector<std::string> sorvan_params::*field) {
    return {s,
            l,
            word,
            help,
            false,
            [](const sorvan_params &) { return cli_format("%-7s", ""); },
            [field](sorvan_params &p, const std::string &v) {
                (p.*field).push_back(v);
                return true;
            }};
}

// A flag whose shown value and effect are given explicitly.
option_def special_flag(const char *s, const char *l, const char *help,
                        std::function<bool(const sorvan_params &)> shown, std::function<void(sorvan_params &)> set) {
    return {s,
            l,
            "",
            help,
            false,
            [shown](const sorvan_params &p) { return cli_format("%-7s", bool_text(shown(p))); },
            [set](sorvan_params &p, const std::string &) {
                set(p);
                return true;
            }};
}

using P = sorvan_params;

const std::vector<option_def> &option_table() {
    static const std::vector<option_def> table = {
        {"-h", "--help", "", "show this help message and exit", false, [](const P &) { return std::string("default"); },
         nullptr},
        integer("-t", "--threads", "number of threads to use during computation", &P::threads),
        integer("-p", "--processors", "number of processors to use during computation", &P::processors),
        integer("-ot", "--offset-t", "time offset in milliseconds", &P::offset_t),
        integer("-on", "--offset-n", "segment index offset", &P::offset_n),
        integer("-d", "--duration", "duration of audio to process in milliseconds", &P::duration),
        integer("-mc", "--max-context", "maximum number of text context tokens to store", &P::max_context),
        integer("-ml", "--max-len", "maximum segment length in characters", &P::max_len),
        flag("-sow", "--split-on-word", "split on word rather than on token", &P::split_on_word),
        integer("-bo", "--best-of", "number of best candidates to keep", &P::best_of),
        integer("-bs", "--beam-size", "beam size for beam search", &P::beam_size),
        integer("-ac", "--audio-ctx", "audio context size (0 - all)", &P::audio_ctx),
        real("-wt", "--word-thold", "word timestamp probability threshold", &P::word_thold),
        real("-et", "--entropy-thold", "entropy threshold for decoder fail", &P::entropy_thold),
        real("-lpt", "--logprob-thold", "log probability threshold for decoder fail", &P::logprob_thold),
        real("-nth", "--no-speech-thold", "no speech threshold", &P::no_speech_thold),
        real("-tp", "--temperature", "The sampling temperature, between 0 and 1", &P::temperature),
        real("-tpi", "--temperature-inc", "The increment of temperature, between 0 and 1", &P::temperature_inc),
        flag("-debug", "--debug-mode", "enable debug mode (eg. dump log_mel)", &P::debug_mode),
        flag("-tr", "--translate", "translate from source language to english", &P::translate),
        flag("-di", "--diarize", "stereo audio diarization", &P::diarize),
        flag("-tdrz", "--tinydiarize", "enable tinydiarize (requires a tdrz model)", &P::tinydiarize),
        flag("-nf", "--no-fallback", "do not use temperature fallback while decoding", &P::no_fallback),
        flag("-otxt", "--output-txt", "output result in a text file", &P::output_txt),
        flag("-ovtt", "--output-vtt", "output result in a vtt file", &P::output_vtt),
        flag("-osrt", "--output-srt", "output result in a srt file", &P::output_srt),
        flag("-olrc", "--output-lrc", "output result in a lrc file", &P::output_lrc),
        flag("-owts", "--output-words", "output script for generating karaoke video", &P::output_words),
        text("-fp", "--font-path", "PATH", "path to a monospace font for karaoke video", &P::font_path),
        flag("-ocsv", "--output-csv", "output result in a CSV file", &P::output_csv),
        flag("-oj", "--output-json", "output result in a JSON file", &P::output_json),
        special_flag(
            "-ojf", "--output-json-full", "include more information in the JSON file",
            [](const P &p) { return p.output_json_full; }, [](P &p) { p.output_json = p.output_json_full = true; }),
        list("-of", "--output-file", "FNAME", "output file path (without file extension)", &P::output_names),
        flag("-np", "--no-prints", "do not print anything other than the results", &P::no_prints),
        flag("-ps", "--print-special", "print special tokens", &P::print_special),
        flag("-pc", "--print-colors", "print colors", &P::print_colors),
        flag("", "--print-confidence", "print confidence", &P::print_confidence),
        flag("-pp", "--print-progress", "print progress", &P::print_progress),
        flag("-nt", "--no-timestamps", "do not print timestamps", &P::no_timestamps),
        {"-l", "--language", "LANG", "spoken language ('auto' for auto-detect)", false,
         [](const P &p) { return cli_format("%-7s", p.language.c_str()); },
         [](P &p, const std::string &v) {
             p.language = v;
             sorvan_param_turn_lowercase(p.language);
             return true;
         }},
        flag("-dl", "--detect-language", "exit after automatically detecting language", &P::detect_language),
        text("", "--prompt", "PROMPT", "initial prompt (max n_text_ctx/2 tokens)", &P::prompt),
        flag("", "--carry-initial-prompt", "always prepend initial prompt", &P::carry_initial_prompt),
        text("-m", "--model", "FNAME", "model path", &P::model),
        list("-f", "--file", "FNAME", "input audio file path", &P::input_files),
        text("-oved", "--ov-e-device", "DNAME", "the OpenVINO device used for encode inference", &P::ov_e_device),
        text("-dtw", "--dtw", "MODEL", "compute token-level timestamps", &P::dtw),
        flag("-ls", "--log-score", "log best decoder scores of tokens", &P::log_score),
        special_flag(
            "-ng", "--no-gpu", "disable GPU", [](const P &p) { return !p.use_gpu; }, [](P &p) { p.use_gpu = false; }),
        integer("-dev", "--device", "GPU device ID (default: 0)", &P::device),
        flag("-fa", "--flash-attn", "enable flash attention", &P::flash_attn),
        special_flag(
            "-nfa", "--no-flash-attn", "disable flash attention", [](const P &p) { return !p.flash_attn; },
            [](P &p) { p.flash_attn = false; }),
        flag("-sns", "--suppress-nst", "suppress non-speech tokens", &P::suppress_nst),
        text("", "--suppress-regex", "REGEX", "regular expression matching tokens to suppress", &P::suppress_regex),
        text("", "--grammar", "GRAMMAR", "TBNF grammar to guide decoding", &P::grammar),
        text("", "--grammar-rule", "RULE", "top-level TBNF grammar rule name", &P::grammar_rule),
        {"", "--grammar-penalty", "N", "scales down logits of nongrammar tokens", false,
         [](const P &p) { return cli_format("%-7.1f", p.grammar_penalty); },
         [](P &p, const std::string &v) {
             const auto x = leading_float(v);
             if (x) p.grammar_penalty = *x;
             return x.has_value();
         }},
        flag("", "--vad", "enable Voice Activity Detection (VAD)", &P::vad),
        text("-vm", "--vad-model", "FNAME", "VAD model path", &P::vad_model, true),
        real("-vt", "--vad-threshold", "VAD threshold for speech recognition", &P::vad_threshold, true),
        integer("-vspd", "--vad-min-speech-duration-ms", "VAD min speech duration (0.0-1.0)",
                &P::vad_min_speech_duration_ms, true),
        integer("-vsd", "--vad-min-silence-duration-ms", "VAD min silence duration (to split segments)",
                &P::vad_min_silence_duration_ms, true),
        {"-vmsd", "--vad-max-speech-duration-s", "N", "VAD max speech duration (auto-split longer)", true,
         [](const P &p) {
             const float v = p.vad_max_speech_duration_s;
             return cli_format("%-7s", v == FLT_MAX ? "FLT_MAX" : std::to_string(v).c_str());
         },
         [](P &p, const std::string &v) {
             const auto x = leading_float(v);
             if (x) p.vad_max_speech_duration_s = *x;
             return x.has_value();
         }},
        integer("-vp", "--vad-speech-pad-ms", "VAD speech padding (extend segments)", &P::vad_speech_pad_ms, true),
        real("-vo", "--vad-samples-overlap", "VAD samples overlap (seconds between segments)", &P::vad_samples_overlap,
             true),
    };
    return table;
}

const option_def *find_option(const std::string &arg) {
    for (const option_def &opt : option_table()) {
        if ((opt.short_name[0] && arg == opt.short_name) || arg == opt.long_name) return &opt;
    }
    return nullptr;
}

// ---- usage screen ----

// Text padded with spaces to `width`, always followed by at least one space.
std::string column(const std::string &text, size_t width) {
    return text + std::string(text.size() < width ? width - text.size() : 1, ' ');
}

// Two spaces, the short form (11 columns), the long form, then the shown
// value in brackets at a fixed column; a long short form borrows from the
// long-form column so the brackets stay aligned.
std::string usage_line(const option_def &opt, const sorvan_params &params) {
    const std::string word   = opt.value_word[0] ? std::string(" ") + opt.value_word : "";
    const std::string shorts = column(opt.short_name[0] ? opt.short_name + word + "," : "", 11);
    const size_t forms_width = 11 + (opt.vad_section ? 32 : 23);
    const std::string forms  = column(shorts + opt.long_name + word, forms_width);
    return "  " + forms + "[" + opt.shown(params) + "] " + opt.help + "\n";
}

} // namespace

// ---- public functions ----

void sorvan_param_turn_lowercase(std::string &text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

std::string sorvan_usage_text(const std::string &program, const sorvan_params &params) {
    std::string out = "\n";
    out += cli_format("usage: %s [options] file0 file1 ...\n", program.c_str());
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

std::optional<int> expand_response_file(std::vector<std::string> &args, std::string &diagnostics) {
    if (args.size() != 2 || args[1].empty() || args[1][0] != '@') return std::nullopt;
    const std::string name = args[1].substr(1);
    std::ifstream file(name);
    if (!file) {
        diagnostics += cli_format("error: response file '%s' not found\n", name.c_str());
        return 1;
    }
    std::vector<std::string> expanded = {args[0]};
    for (std::string line; std::getline(file, line);) expanded.push_back(line);
    args = std::move(expanded);
    return std::nullopt;
}

std::optional<int> sorvan_params_parse(const std::vector<std::string> &args, sorvan_params &params,
                                       std::string &diagnostics) {
    const std::string program = args.empty() ? "sorvan-cli" : args[0];

    if (const char *device = getenv("SORVAN_ARG_DEVICE")) {
        const auto n = leading_int(device);
        if (!n) {
            diagnostics += cli_format("error: SORVAN_ARG_DEVICE must be an integer, got '%s'\n", device);
            return 1;
        }
        params.device = *n;
    }

    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg == "-" || arg.empty() || arg[0] != '-') {
            params.input_files.push_back(arg);
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            diagnostics += sorvan_usage_text(program, params);
            return 0;
        }
        const option_def *opt = find_option(arg);
        if (!opt) {
            diagnostics += cli_format("error: unknown argument: %s\n", arg.c_str());
            diagnostics += sorvan_usage_text(program, params);
            return 0;
        }
        std::string value;
        if (opt->value_word[0]) {
            if (i + 1 >= args.size()) {
                diagnostics += cli_format("error: argument %s requires value\n", arg.c_str());
                return 1;
            }
            value = args[++i];
        }
        if (!opt->apply(params, value)) {
            diagnostics += cli_format("error: argument %s expects a number, got '%s'\n", arg.c_str(), value.c_str());
            return 1;
        }
    }
    return std::nullopt;
}
