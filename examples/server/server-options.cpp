// server-options.cpp: the option table of sorvan-server, argument parsing and the usage screen.
#include "server-options.h"

#include "common-options.h"
#include "common-text.h"
#include "sorvan.h"

namespace {

using P = sorvan_params;

// Server settings live outside the transcription record, so their entries
// reach `sparams` through the closure and ignore the record they are given.
option_def server_text(const char *form, const char *word, const char *help, std::string *field) {
    return {form,
            "",
            word,
            help,
            false,
            [field](const P &) { return common_format("%-7s", field->c_str()); },
            [field](P &, const std::string &v) {
                *field = v;
                // Any text is accepted, an empty one included.
                return true;
            }};
}

option_def server_integer(const char *form, const char *word, const char *help, int *field) {
    return {form,
            "",
            word,
            help,
            false,
            [field](const P &) { return common_format("%-7d", *field); },
            [field](P &, const std::string &v) {
                // The field keeps its old value when no integer is found, and the false result
                // reports the argument as unreadable to whoever applied the option.
                const auto n = option_leading_int(v);
                if (n) *field = *n;
                return n.has_value();
            }};
}

option_def server_flag(const char *form, const char *help, bool *field) {
    // The value argument is ignored and the assignment yields true, so the flag can only be
    // switched on from the command line and applying it never fails.
    return {form,
            "",
            "",
            help,
            false,
            [field](const P &) { return common_format("%-7s", *field ? "true" : "false"); },
            [field](P &, const std::string &) { return (*field = true); }};
}

// The options in the order of the usage screen.
std::vector<option_def> shown_options(server_params &sp) {
    // The server entries capture pointers into `sp`, so the returned table writes into that record
    // and must not be used after it is gone; option_concat keeps the groups in the order given
    // here.
    return option_concat({
        option_run_entries(),
        option_task_flags(),
        {
            option_flag("-ps", "--print-special", "print special tokens", &P::print_special),
            option_flag("-pc", "--print-colors", "print colors", &P::print_colors),
            option_flag("-pr", "--print-realtime", "print output in realtime", &P::print_realtime),
            option_flag("-pp", "--print-progress", "print progress", &P::print_progress),
            option_flag("-nt", "--no-timestamps", "do not print timestamps", &P::no_timestamps),
            option_text("-l", "--language", "LANG", "spoken language ('auto' for auto-detect)", &P::language),
            option_flag("-dl", "--detect-language", "exit after automatically detecting language", &P::detect_language),
            option_text("", "--prompt", "PROMPT", "initial prompt", &P::prompt),
            option_text("-m", "--model", "FNAME", "model path", &P::model),
            option_text("-oved", "--ov-e-device", "DNAME", "the OpenVINO device used for encode inference",
                        &P::ov_e_device),
            option_text("-dtw", "--dtw", "MODEL", "compute token-level timestamps", &P::dtw),
            server_text("--host", "HOST", "Hostname/ip-adress for the server", &sp.hostname),
            server_integer("--port", "PORT", "Port number for the server", &sp.port),
            server_text("--public", "PATH", "Path to the public folder", &sp.public_path),
            server_text("--request-path", "PATH", "Request path for all requests", &sp.request_path),
            server_text("--inference-path", "PATH", "Inference path for all requests", &sp.inference_path),
            server_flag("--convert", "Convert audio to WAV, requires ffmpeg on the server", &sp.ffmpeg_converter),
            server_text("--tmp-dir", "PATH", "Temporary directory for ffmpeg transcoded files", &sp.tmp_dir),
            server_integer("--convert-timeout", "N", "Seconds one ffmpeg conversion may take", &sp.convert_timeout),
            server_integer("--queue-size", "N", "Transcriptions admitted at once (running or waiting)", &sp.queue_size),
            server_integer("--max-upload-mb", "N", "Largest request body in MB", &sp.max_upload_mb),
            option_flag("-sns", "--suppress-nst", "suppress non-speech tokens", &P::suppress_nst),
            option_real("-nth", "--no-speech-thold", "no speech threshold", &P::no_speech_thold),
            option_special_flag(
                "-ng", "--no-gpu", "do not use gpu", [](const P &p) { return !p.use_gpu; },
                [](P &p) { p.use_gpu = false; }),
            option_integer("-dev", "--device", "GPU device ID (default: 0)", &P::device),
            option_flag("-fa", "--flash-attn", "enable flash attention", &P::flash_attn),
            option_special_flag(
                "-nfa", "--no-flash-attn", "disable flash attention", [](const P &p) { return !p.flash_attn; },
                [](P &p) { p.flash_attn = false; }),
            option_flag("-nlp", "--no-language-probabilities",
                        "exclude language probabilities from verbose_json output", &P::no_language_probabilities),
        },
        option_vad_entries(),
    });
}

// Accepted but left off the usage screen.
std::vector<option_def> hidden_options() {
    // These entries are only looked up after the shown table has no match, so they are parsed like
    // any other option.
    return {
        option_text("-fp", "--font-path", "PATH", "path to a monospace font for karaoke video", &P::font_path),
        option_flag("", "--vad", "enable Voice Activity Detection (VAD)", &P::vad),
    };
}

// Short forms take 11 columns, long forms 20 (32 under the VAD heading).
std::string usage_line(const option_def &opt, const sorvan_params &params) {
    // Ordinary entries get 31 columns and entries under the VAD heading get 43.
    return option_usage_line(opt, params, 11 + (opt.vad_section ? 32 : 20));
}

} // namespace

std::string server_usage_text(const std::string &program, const sorvan_params &params, const server_params &sparams) {
    // shown_options needs a modifiable record for its pointers, so the usage screen builds its
    // table over a copy and leaves `sparams` const; the values displayed are the same.
    server_params shown                 = sparams;
    const std::vector<option_def> table = shown_options(shown);
    std::string out                     = "\n";
    out += common_format("usage: %s [options] \n", program.c_str());
    out += "\n";
    out += "options:\n";
    for (const option_def &opt : table) {
        // Two passes over one table keep the VAD entries together under their own heading wherever
        // they sit in the table.
        if (!opt.vad_section) out += usage_line(opt, params);
    }
    out += "\nVoice Activity Detection (VAD) options:\n";
    for (const option_def &opt : table) {
        if (opt.vad_section) out += usage_line(opt, params);
    }
    out += "\n";
    return out;
}

std::optional<int> server_params_parse(const std::vector<std::string> &args, sorvan_params &params,
                                       server_params &sparams, std::string &diagnostics) {
    // With no arguments at all the usage screen falls back to this program name.
    const std::string program = args.empty() ? "sorvan-server" : args[0];
    // The environment is read before the loop, so a later -dev argument overwrites what it sets.
    if (const std::optional<int> status = option_read_device_env(params, diagnostics)) return status;

    // Built over `sparams` itself, so the server options write straight into the caller's record.
    const std::vector<option_def> shown  = shown_options(sparams);
    const std::vector<option_def> hidden = hidden_options();
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // Help stops at once: later arguments are not read, and the screen shows the values parsed
        // up to this point.
        if (arg == "-h" || arg == "--help") {
            diagnostics += server_usage_text(program, params, sparams);
            return 0;
        }
        const option_def *opt = option_find(shown, arg);
        if (!opt) opt = option_find(hidden, arg);
        // An unknown argument ends the program with status 0 after the message and the usage
        // screen, not with an error status.
        if (!opt) {
            diagnostics += common_format("error: unknown argument: %s\n", arg.c_str());
            diagnostics += server_usage_text(program, params, sparams);
            return 0;
        }
        // A status from applying the option ends the parse at once with that status.
        if (const std::optional<int> status = option_apply(*opt, args, i, params, diagnostics)) return status;
    }
    // The limits are checked only after every argument, so their order does not matter;
    // "--queue-size 0" parses as an integer but ends here with status 1.
    if (sparams.queue_size < 1 || sparams.max_upload_mb < 1 || sparams.convert_timeout < 1) {
        diagnostics += "error: --queue-size, --max-upload-mb and --convert-timeout must be at least 1\n";
        return 1;
    }
    return std::nullopt;
}

std::optional<int> server_params_check(const std::string &program, const sorvan_params &params,
                                       const server_params &sparams, std::string &diagnostics) {
    // "auto" skips the lookup; any other name must get an id from sorvan_lang_id, where -1 means
    // unknown.
    if (params.language != "auto" && sorvan_lang_id(params.language.c_str()) == -1) {
        diagnostics += common_format("error: unknown language '%s'\n", params.language.c_str());
        diagnostics += server_usage_text(program, params, sparams);
        return 0;
    }
    // The two diarize modes exclude each other; like the language check, this ends with status 0.
    if (params.diarize && params.tinydiarize) {
        diagnostics += "error: cannot use both --diarize and --tinydiarize\n";
        diagnostics += server_usage_text(program, params, sparams);
        return 0;
    }
    return std::nullopt;
}
