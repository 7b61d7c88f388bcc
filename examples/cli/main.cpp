// main.cpp: sorvan-cli, the command-line transcriber.
//
// Reads the options, loads one model, then takes each input file in turn.
// Diagnostics go to standard error, transcripts to standard output; the
// exit status tells how the run ended (0 success, 1 bad arguments or
// response file, 2 no input, 3 model or alignment preset, 4 grammar,
// 10 a file failed to transcribe).
#include "cli-checks.h"
#include "cli-grammar.h"
#include "cli-options.h"
#include "cli-params.h"
#include "cli-run-params.h"
#include "cli-steps.h"
#include "common-audio.h"
#include "sorvan.h"
#include "tarn-backend.h"

#include <cstdio>
#include <optional>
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
    const std::optional<sorvan_context_params> cparams = cli_context_params(params, diagnostics);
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

    for (size_t i = 0; i < params.input_files.size(); ++i) {
        const std::string &input = params.input_files[i];
        if (cli_output_base(params, i) == "-") params.print_progress = false;

        std::vector<float> pcmf32;
        std::vector<std::vector<float>> pcmf32s;
        if (!read_audio_data(input, pcmf32, pcmf32s, params.diarize)) {
            fprintf(stderr, "error: failed to read audio file '%s'\n", input.c_str());
            continue;
        }

        std::string diagnostics;
        cli_adjust_for_model(params, sorvan_is_multilingual(ctx), diagnostics);
        fputs(diagnostics.c_str(), stderr);

        // TODO: system information and run lines, the run record
        // (cli_full_params; with a start rule from cli_grammar_start_rule,
        // beam search and cli_set_grammar), transcription with
        // sorvan_full_parallel, live segment printing and result files.
        // Without the transcription driver no file can be transcribed.
        fprintf(stderr, "main: transcription is not available in this build\n");
        fprintf(stderr, "%s: failed to process audio\n", argv[0]);
        sorvan_free(ctx);
        return 10;
    }

    sorvan_free(ctx);
    return 0;
}
