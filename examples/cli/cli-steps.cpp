// cli-steps.cpp: the per-file steps of the sorvan-cli run loop that need no model.
#include "sorvan.h"

#include "cli-steps.h"
#include "common-text.h"

#include <cstdio>

std::string cli_output_base(const sorvan_params &params, size_t i) {
    // output_names may be shorter than input_files: with inputs a.wav and b.wav and the single
    // name x, the bases are x and b.wav. An empty name also falls back to the input name.
    if (i < params.output_names.size() && !params.output_names[i].empty()) return params.output_names[i];
    return params.input_files[i];
}

bool cli_wants_results(const sorvan_params &params) {
    // output_json_full counts on its own because it also writes the .json file.
    return params.output_txt || params.output_vtt || params.output_srt || params.output_words || params.output_csv ||
           params.output_json || params.output_json_full || params.output_lrc || params.log_score;
}

bool cli_results_to_stdout(const sorvan_params &params, size_t i) {
    // An input named "-" with no output name also has base "-", so reading standard input with
    // some format asked for sends the results to standard output.
    return cli_output_base(params, i) == "-" && cli_wants_results(params);
}

std::string cli_stdout_warning(const sorvan_params &params, size_t i) {
    // Only an output name of "-" warns; an input "-" without an output name does not.
    const bool explicit_stdout = i < params.output_names.size() && params.output_names[i] == "-";
    if (!explicit_stdout || cli_wants_results(params)) return "";
    return "warning: '--output-file -' used without any other '--output-*'\n";
}

void cli_adjust_for_model(sorvan_params &params, bool multilingual, std::string &diagnostics) {
    if (!multilingual && (params.language != "en" || params.translate)) {
        params.language  = "en";
        params.translate = false;
        diagnostics += "main: WARNING: model is not multilingual, ignoring language and translation options\n";
    }
    // Runs after the English-only reset, so --detect-language sets "auto" even on such a model.
    if (params.detect_language) params.language = "auto";
}

std::string cli_processing_text(const sorvan_params &params, const std::string &input, size_t n_samples,
                                int hardware_threads, const char *system_info) {
    std::string out = "\n";
    // The first count is threads times processors: 4 threads and 2 processors print 8.
    out += common_format("system_info: n_threads = %d / %d | %s\n", params.threads * params.processors,
                         hardware_threads, system_info);
    out += "\n";
    out += common_format(
        "%s: processing '%s' (%d samples, %.1f sec), %d threads, %d processors, %d beams + best of %d, "
        "lang = %s, task = %s, %stimestamps = %d ...\n",
        "main", input.c_str(), static_cast<int>(n_samples), static_cast<float>(n_samples) / SORVAN_SAMPLE_RATE,
        params.threads, params.processors, params.beam_size, params.best_of, params.language.c_str(),
        params.translate ? "translate" : "transcribe", params.tinydiarize ? "tdrz = 1, " : "",
        params.no_timestamps ? 0 : 1);
    // Colours win over confidence when both are asked for, so only one legend is printed.
    if (params.print_colors) {
        out += "main: color scheme: red (low confidence), yellow (medium), green (high confidence)\n";
    } else if (params.print_confidence) {
        out += "main: confidence: highlighted (low confidence), underlined (medium), dim (high confidence)\n";
    }
    out += "\n";
    return out;
}

// Every argument is ignored and nothing is printed.
void cb_log_disable(tarn_log_level level, const char *text, void *user_data) {}
