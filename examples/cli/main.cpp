// main.cpp: sorvan-cli, the command-line transcriber.
//
// Reads the options, loads one model, then takes each input file in turn.
// Diagnostics go to standard error, transcripts to standard output; the
// exit status tells how the run ended (0 success, 1 bad arguments or
// response file, 2 no input, 3 model or alignment preset, 4 grammar,
// 10 a file failed to decode, transcribe or write).
#include "cli-checks.h"
#include "cli-grammar.h"
#include "cli-options.h"
#include "cli-output.h"
#include "cli-params.h"
#include "common-print.h"
#include "cli-run-params.h"
#include "cli-steps.h"
#include "common-context-params.h"
#include "common-audio.h"
#include "sorvan.h"
#include "tarn-backend.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <thread>
#include <string>
#include <vector>

namespace {

bool language_known(const std::string &language) {
    return sorvan_lang_id(language.c_str()) != -1;
}

// Expands a response file, parses the arguments and runs the start-up
// checks. Returns the exit status when the program ends here.
std::optional<int> read_options(int argc, char **argv, sorvan_params &params) {
    std::vector<std::string> args(argv, argv + argc);
    std::string diagnostics;
    std::optional<int> status = expand_response_file(args, diagnostics);
    if (!status) status = sorvan_params_parse(args, params, diagnostics);
    if (!status) status = sorvan_params_check(args[0], params, language_known, diagnostics);
    fputs(diagnostics.c_str(), stderr);
    return status;
}

// Loads the model named by the options; prints the reason and returns
// null when the alignment preset is unknown or the model does not load.
sorvan_context *load_model(const sorvan_params &params) {
    std::string diagnostics;
    const std::optional<sorvan_context_params> cparams = common_context_params(params, diagnostics);
    if (!cparams) {
        fputs(diagnostics.c_str(), stderr);
        return nullptr;
    }
    sorvan_context *ctx = sorvan_init_from_file_with_params(params.model.c_str(), *cparams);
    if (!ctx) {
        fprintf(stderr, "error: failed to initialize sorvan context\n");
        return nullptr;
    }
    sorvan_ctx_init_openvino_encoder(ctx, nullptr, params.ov_e_device.c_str(), nullptr);
    return ctx;
}

// Parses and prints --grammar; returns the exit status when the program ends here.
std::optional<int> read_grammar(sorvan_params &params) {
    std::string diagnostics;
    const std::optional<int> status = cli_parse_grammar(params, diagnostics);
    fputs(diagnostics.c_str(), stderr);
    return status;
}

// The library's run; an invalid --suppress-regex surfaces as an exception,
// reported here as a failed run.
int run_transcription(sorvan_context *ctx, const sorvan_full_params &wparams, const std::vector<float> &pcmf32,
                      int processors) {
    try {
        return sorvan_full_parallel(ctx, wparams, pcmf32.data(), (int)pcmf32.size(), processors);
    } catch (const std::exception &e) {
        fprintf(stderr, "error: %s\n", e.what());
        return -1;
    }
}

// How one input file ended.
enum cli_file_result {
    CLI_FILE_DONE,       // transcribed and its results written
    CLI_FILE_FAILED,     // not decoded, or a result not written; the next files still run
    CLI_FILE_RUN_FAILED, // the transcription failed; the program ends
};

// Transcribes one input file, prints its segments as they come and
// writes its result files.
cli_file_result transcribe_file(sorvan_context *ctx, sorvan_params &params, size_t i, const char *program) {
    const std::string &input = params.input_files[i];
    const bool to_stdout     = cli_results_to_stdout(params, i);
    if (to_stdout) params.print_progress = false;

    std::vector<float> pcmf32;
    std::vector<std::vector<float>> pcmf32s;
    if (!read_audio_data(input, pcmf32, pcmf32s, params.diarize)) {
        fprintf(stderr, "error: failed to read audio file '%s'\n", input.c_str());
        return CLI_FILE_FAILED;
    }

    std::string diagnostics;
    cli_adjust_for_model(params, sorvan_is_multilingual(ctx), diagnostics);
    fputs(diagnostics.c_str(), stderr);
    if (!params.no_prints) {
        const std::string lines = cli_processing_text(
            params, input, pcmf32.size(), (int)std::thread::hardware_concurrency(), sorvan_print_system_info());
        fputs(lines.c_str(), stderr);
    }

    std::string grammar_note;
    const std::optional<uint32_t> start_rule = cli_grammar_start_rule(params, grammar_note);
    fputs(grammar_note.c_str(), stderr);
    sorvan_print_user_data user_data = {&params, &pcmf32s, 0};
    sorvan_full_params wparams       = cli_full_params(params, start_rule.has_value());
    std::vector<const sorvan_grammar_element *> rules;
    if (start_rule) cli_set_grammar(wparams, params, rules, *start_rule);
    if (!to_stdout) {
        wparams.new_segment_callback           = sorvan_print_segment_callback;
        wparams.new_segment_callback_user_data = &user_data;
    }
    if (params.print_progress) {
        wparams.progress_callback           = sorvan_print_progress_callback;
        wparams.progress_callback_user_data = &user_data;
    }
    if (run_transcription(ctx, wparams, pcmf32, params.processors) != 0) {
        fprintf(stderr, "%s: failed to process audio\n", program);
        return CLI_FILE_RUN_FAILED;
    }
    const bool written = cli_write_results(ctx, params, input, cli_output_base(params, i), pcmf32.size(), pcmf32s);
    fputs(cli_stdout_warning(params, i).c_str(), stderr);
    return written ? CLI_FILE_DONE : CLI_FILE_FAILED;
}

// Standard output is buffered: a full disk or a closed pipe shows only
// when the last of it is flushed.
bool stdout_written() {
    if (fflush(stdout) == 0 && !ferror(stdout)) return true;
    fprintf(stderr, "error: failed to write to standard output\n");
    return false;
}

} // namespace

int main(int argc, char **argv) {
    tarn_backend_load_all();

    sorvan_params params = sorvan_params_default();
    if (const std::optional<int> status = read_options(argc, argv, params)) return *status;
    if (params.no_prints) sorvan_log_set(cb_log_disable, nullptr);

    sorvan_context *ctx = load_model(params);
    if (!ctx) return 3;

    if (const std::optional<int> status = read_grammar(params)) {
        sorvan_free(ctx);
        return *status;
    }

    bool all_done = true;
    for (size_t i = 0; i < params.input_files.size(); ++i) {
        const cli_file_result result = transcribe_file(ctx, params, i, argv[0]);
        if (result == CLI_FILE_RUN_FAILED) {
            sorvan_free(ctx);
            return 10;
        }
        all_done &= result == CLI_FILE_DONE;
    }

    if (!params.no_prints) sorvan_print_timings(ctx);
    sorvan_free(ctx);
    all_done &= stdout_written();
    return all_done ? 0 : 10;
}
