// cli-checks.cpp: the start-up checks of sorvan-cli.
#include "cli-checks.h"

#include "cli-options.h"

#include <cstdio>

bool is_file_exist(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    fclose(f);
    return true;
}

std::optional<int> sorvan_params_check(const std::string &program, sorvan_params &params,
                                       const std::function<bool(const std::string &)> &language_known,
                                       std::string &diagnostics) {
    std::vector<std::string> kept;
    for (const std::string &name : params.input_files) {
        if (name != "-" && !is_file_exist(name)) {
            diagnostics += "error: input file not found '" + name + "'\n";
            continue;
        }
        kept.push_back(name);
    }
    params.input_files = std::move(kept);

    if (params.input_files.empty()) {
        diagnostics += "error: no input files specified\n";
        diagnostics += sorvan_usage_text(program, params);
        return 2;
    }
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
