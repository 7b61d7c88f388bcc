// common-options.cpp: option table entries, reading one option and its usage line.
#include "common-options.h"

#include "common-text.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace {

const char *bool_text(bool b) {
    return b ? "true" : "false";
}

// Text padded with spaces to `width`, always followed by at least one space.
std::string column(const std::string &text, size_t width) {
    // column("-t N,", 11) pads five characters to eleven. A text already 11 or more characters
    // long still gets one separating space.
    return text + std::string(text.size() < width ? width - text.size() : 1, ' ');
}

} // namespace

std::optional<int> option_leading_int(const std::string &text) {
    try {
        // stoi reads only a leading integer, so "4x" gives 4. Text with no digits, or a value
        // outside int, throws an exception derived from logic_error, and that becomes nothing.
        return std::stoi(text);
    } catch (const std::logic_error &) {
        return std::nullopt;
    }
}

std::optional<float> option_leading_float(const std::string &text) {
    try {
        // stof accepts "nan", which is refused here; "inf" and a leading number followed by other
        // text are accepted.
        const float x = std::stof(text);
        if (std::isnan(x)) return std::nullopt;
        return x;
    } catch (const std::logic_error &) {
        return std::nullopt;
    }
}

option_def option_flag(const char *s, const char *l, const char *help, bool sorvan_params::*field) {
    // A flag has no value word, so option_apply passes it an empty value. Setting the field to
    // true always succeeds.
    return {s,
            l,
            "",
            help,
            false,
            [field](const sorvan_params &p) { return common_format("%-7s", bool_text(p.*field)); },
            [field](sorvan_params &p, const std::string &) { return (p.*field = true); }};
}

option_def option_special_flag(const char *s, const char *l, const char *help,
                               std::function<bool(const sorvan_params &)> shown,
                               std::function<void(sorvan_params &)> set) {
    return {s,
            l,
            "",
            help,
            false,
            [shown](const sorvan_params &p) { return common_format("%-7s", bool_text(shown(p))); },
            [set](sorvan_params &p, const std::string &) {
                set(p);
                // The setter cannot refuse, so a special flag never reports a bad value.
                return true;
            }};
}

option_def option_integer(const char *s, const char *l, const char *help, int sorvan_params::*field, bool vad,
                          int minimum) {
    return {s,
            l,
            "N",
            help,
            vad,
            [field](const sorvan_params &p) { return common_format("%-7d", p.*field); },
            [field, minimum](sorvan_params &p, const std::string &v) {
                const auto n = option_leading_int(v);
                // Worked example: with a minimum of 1, "0" is refused. option_apply sees that "0"
                // is a number and reports "expects a number of at least 1, got '0'".
                if (!n || *n < minimum) return false;
                p.*field = *n;
                return true;
            },
            minimum == INT_MIN ? "a number" : common_format("a number of at least %d", minimum)};
}

option_def option_real(const char *s, const char *l, const char *help, float sorvan_params::*field, bool vad) {
    return {s,
            l,
            "N",
            help,
            vad,
            [field](const sorvan_params &p) { return common_format("%-7.2f", p.*field); },
            [field](sorvan_params &p, const std::string &v) {
                const auto x = option_leading_float(v);
                if (!x) return false;
                p.*field = *x;
                return true;
            }};
}

option_def option_text(const char *s, const char *l, const char *word, const char *help,
                       std::string sorvan_params::*field, bool vad) {
    return {s,
            l,
            word,
            help,
            vad,
            [field](const sorvan_params &p) { return common_format("%-7s", (p.*field).c_str()); },
            [field](sorvan_params &p, const std::string &v) {
                p.*field = v;
                return true;
            }};
}

option_def option_vad_max_speech() {
    return {"-vmsd",
            "--vad-max-speech-duration-s",
            "N",
            "VAD max speech duration (auto-split longer)",
            true,
            [](const sorvan_params &p) {
                const float v = p.vad_max_speech_duration_s;
                // FLT_MAX is shown as the word "FLT_MAX"; any other value appears with
                // std::to_string's six decimals, e.g. "30.000000".
                return common_format("%-7s", v == FLT_MAX ? "FLT_MAX" : std::to_string(v).c_str());
            },
            [](sorvan_params &p, const std::string &v) {
                const auto x = option_leading_float(v);
                // On a bad value the field keeps its previous setting.
                if (x) p.vad_max_speech_duration_s = *x;
                return x.has_value();
            }};
}

std::vector<option_def> option_run_entries() {
    using P = sorvan_params;
    return {
        {"-h", "--help", "", "show this help message and exit", false,
         [](const sorvan_params &) { return std::string("default"); }, nullptr},
        option_integer("-t", "--threads", "number of threads to use during computation", &P::threads, false, 1),
        option_integer("-p", "--processors", "number of processors to use during computation", &P::processors, false,
                       1),
        option_integer("-ot", "--offset-t", "time offset in milliseconds", &P::offset_t, false, 0),
        option_integer("-on", "--offset-n", "segment index offset", &P::offset_n, false, 0),
        option_integer("-d", "--duration", "duration of audio to process in milliseconds", &P::duration, false, 0),
        option_integer("-mc", "--max-context", "maximum number of text context tokens to store", &P::max_context),
        option_integer("-ml", "--max-len", "maximum segment length in characters", &P::max_len, false, 0),
        option_flag("-sow", "--split-on-word", "split on word rather than on token", &P::split_on_word),
        option_integer("-bo", "--best-of", "number of best candidates to keep", &P::best_of),
        option_integer("-bs", "--beam-size", "beam size for beam search", &P::beam_size),
        option_integer("-ac", "--audio-ctx", "audio context size (0 - all)", &P::audio_ctx, false, 0),
        option_real("-wt", "--word-thold", "word timestamp probability threshold", &P::word_thold),
        option_real("-et", "--entropy-thold", "entropy threshold for decoder fail", &P::entropy_thold),
        option_real("-lpt", "--logprob-thold", "log probability threshold for decoder fail", &P::logprob_thold),
    };
}

std::vector<option_def> option_task_flags() {
    using P = sorvan_params;
    return {
        option_flag("-debug", "--debug-mode", "enable debug mode (eg. dump log_mel)", &P::debug_mode),
        option_flag("-tr", "--translate", "translate from source language to english", &P::translate),
        option_flag("-di", "--diarize", "stereo audio diarization", &P::diarize),
        option_flag("-tdrz", "--tinydiarize", "enable tinydiarize (requires a tdrz model)", &P::tinydiarize),
        option_flag("-nf", "--no-fallback", "do not use temperature fallback while decoding", &P::no_fallback),
    };
}

std::vector<option_def> option_vad_entries() {
    using P = sorvan_params;
    return {
        option_text("-vm", "--vad-model", "FNAME", "VAD model path", &P::vad_model, true),
        option_real("-vt", "--vad-threshold", "VAD threshold for speech recognition", &P::vad_threshold, true),
        option_integer("-vspd", "--vad-min-speech-duration-ms", "VAD min speech duration (0.0-1.0)",
                       &P::vad_min_speech_duration_ms, true, 0),
        option_integer("-vsd", "--vad-min-silence-duration-ms", "VAD min silence duration (to split segments)",
                       &P::vad_min_silence_duration_ms, true, 0),
        option_vad_max_speech(),
        option_integer("-vp", "--vad-speech-pad-ms", "VAD speech padding (extend segments)", &P::vad_speech_pad_ms,
                       true, 0),
        option_real("-vo", "--vad-samples-overlap", "VAD samples overlap (seconds between segments)",
                    &P::vad_samples_overlap, true),
    };
}

std::vector<option_def> option_concat(std::initializer_list<std::vector<option_def>> parts) {
    std::vector<option_def> table;
    // Parts are appended in the order given, and option_find returns the first match, so on a
    // repeated name the earlier part wins.
    for (const std::vector<option_def> &part : parts) table.insert(table.end(), part.begin(), part.end());
    return table;
}

const option_def *option_find(const std::vector<option_def> &table, const std::string &arg) {
    for (const option_def &opt : table) {
        // An empty short or long form is skipped, so an entry with only one form is never matched
        // through the other.
        if ((opt.short_name[0] && arg == opt.short_name) || (opt.long_name[0] && arg == opt.long_name)) return &opt;
    }
    return nullptr;
}

std::optional<int> option_apply(const option_def &opt, const std::vector<std::string> &args, size_t &i,
                                sorvan_params &params, std::string &diagnostics) {
    const std::string &arg = args[i];
    std::string value;
    if (opt.value_word[0]) {
        // A missing value returns 1 without changing `params`.
        if (i + 1 >= args.size()) {
            diagnostics += common_format("error: argument %s requires value\n", arg.c_str());
            return 1;
        }
        // `i` is moved past the value so that the caller's loop does not read the value as an
        // option.
        value = args[++i];
    }
    if (!opt.apply(params, value)) {
        // A value with no number in it is told so; a number out of range is told the range.
        const char *expected = option_leading_float(value) ? opt.expects.c_str() : "a number";
        diagnostics += common_format("error: argument %s expects %s, got '%s'\n", arg.c_str(), expected, value.c_str());
        return 1;
    }
    // Nothing returned means the option was applied and reading goes on; 1 means stop with a
    // message in `diagnostics`.
    return std::nullopt;
}

std::optional<int> option_read_device_env(sorvan_params &params, std::string &diagnostics) {
    const char *device = getenv("SORVAN_ARG_DEVICE");
    // When the variable is unset, the device setting is left as it was.
    if (!device) return std::nullopt;
    // Only a leading integer is needed, so "1abc" sets device 1.
    const auto n = option_leading_int(device);
    if (!n) {
        diagnostics += common_format("error: SORVAN_ARG_DEVICE must be an integer, got '%s'\n", device);
        return 1;
    }
    params.device = *n;
    return std::nullopt;
}

std::string option_usage_line(const option_def &opt, const sorvan_params &params, size_t forms_width) {
    // Worked example: for "-t", "--threads", "N", the short column is "-t N," padded to 11.
    // "--threads N" is appended, the whole is padded to `forms_width`, and then come the bracketed
    // current value and the help text.
    const std::string word   = opt.value_word[0] ? std::string(" ") + opt.value_word : "";
    const std::string shorts = column(opt.short_name[0] ? opt.short_name + word + "," : "", 11);
    const std::string longs  = opt.long_name[0] ? opt.long_name + word : "";
    return "  " + column(shorts + longs, forms_width) + "[" + opt.shown(params) + "] " + opt.help + "\n";
}
