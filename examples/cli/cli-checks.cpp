// cli-checks.cpp: the start-up checks of sorvan-cli.
#include "cli-checks.h"

#include "cli-options.h"

#include <cstdio>

// Opens in binary read mode and closes at once, so a path that exists but cannot be opened for
// reading counts as missing.
bool is_file_exist(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    fclose(f);
    return true;
}

// The checks run in a fixed order and the first failure returns, so a run with no input left and
// an unknown language reports only the missing input.
std::optional<int> sorvan_params_check(const std::string &program, sorvan_params &params,
                                       const std::function<bool(const std::string &)> &language_known,
                                       std::string &diagnostics) {
    // A missing input takes its output name with it, so every later input
    // keeps the name given for it.
    std::vector<std::string> kept, kept_names;
    for (size_t i = 0; i < params.input_files.size(); ++i) {
        const std::string &name = params.input_files[i];
        // "-" stands for standard input and is never looked up on disk.
        const bool exists       = name == "-" || is_file_exist(name);
        // A missing file is reported but does not end the run by itself; status 2 follows only
        // when no input remains.
        if (!exists) diagnostics += "error: input file not found '" + name + "'\n";
        if (exists) kept.push_back(name);
        // Example: inputs a, b (missing), c with names x, y, z give inputs a, c and names x, z.
        if (exists && i < params.output_names.size()) kept_names.push_back(params.output_names[i]);
    }
    // Names beyond the last input are kept at the end: one input with names x, y keeps both names.
    for (size_t i = params.input_files.size(); i < params.output_names.size(); ++i) {
        kept_names.push_back(params.output_names[i]);
    }
    params.input_files  = std::move(kept);
    params.output_names = std::move(kept_names);

    if (params.input_files.empty()) {
        diagnostics += "error: no input files specified\n";
        diagnostics += sorvan_usage_text(program, params);
        return 2;
    }
    // "auto" skips the callback, so language_known is consulted only for an explicit code; values
    // set by -l arrive already lower-cased by its setter.
    if (params.language != "auto" && !language_known(params.language)) {
        diagnostics += "error: unknown language '" + params.language + "'\n";
        diagnostics += sorvan_usage_text(program, params);
        return 0;
    }
    if (params.diarize && params.tinydiarize) {
        diagnostics += "error: cannot use both --diarize and --tinydiarize\n";
        diagnostics += sorvan_usage_text(program, params);
        return 0;
    }
    return std::nullopt;
}
