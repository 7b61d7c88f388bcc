// cli-output.cpp: where sorvan-cli writes the result files of one input, and in which order.
#include "cli-output.h"

#include "cli-output-formats.h"

#include <cstdio>
#include <iostream>
#include <utility>

fout_factory::fout_factory(std::string base) : base(std::move(base)), to_stdout(this->base == "-") {}

// Standard output is written through the process's own stream rather than
// reopened by name: reopening truncates a redirected file and starts again
// at its beginning, overwriting what this process already printed there.
bool fout_factory::open(const char *extension, const char *writer) {
    close();
    if (to_stdout) {
        if (stdout_used) {
            fprintf(stderr, "warning: Not appending multiple file formats to stdout\n");
            return false;
        }
        stdout_used  = true;
        on_stdout    = true;
        current_path = "/dev/stdout";
        return true;
    }
    current_path = base + extension;
    file.open(current_path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!file.is_open()) {
        fprintf(stderr, "%s: failed to open '%s' for writing\n", "open", current_path.c_str());
        return false;
    }
    fprintf(stderr, "%s: saving output to '%s'\n", writer, current_path.c_str());
    return true;
}

std::ostream &fout_factory::stream() {
    return on_stdout ? std::cout : file;
}

// The bytes reach the file system (or the standard output's descriptor)
// only on flush and close, which is where a full disk shows.
bool fout_factory::close() {
    bool written = true;
    if (on_stdout) {
        std::cout.flush();
        written = !std::cout.fail() && fflush(stdout) == 0 && !ferror(stdout);
    }
    on_stdout = false;
    if (file.is_open()) {
        file.close();
        written = !file.fail();
    }
    file.clear();
    return written;
}

fout_factory::~fout_factory() {
    close();
}

namespace {

using format_writer = void (*)(std::ostream &, const output_source &);

// Reports a format whose bytes did not all reach their destination.
bool closed_whole(fout_factory &fout) {
    if (fout.close()) return true;
    fprintf(stderr, "%s: failed to write '%s'\n", "close", fout.path().c_str());
    return false;
}

// Opens the next format and writes it. False when it cannot be opened or
// written; the next formats still run.
bool write_format(fout_factory &fout, const char *extension, const char *writer, format_writer write,
                  const output_source &src) {
    if (!fout.open(extension, writer)) return fout.to_standard_output();
    write(fout.stream(), src);
    return closed_whole(fout);
}

bool write_karaoke(fout_factory &fout, const output_source &src) {
    if (!fout.open(".wts", "output_wts")) return fout.to_standard_output();
    const bool complete = cli_output_wts(fout.stream(), src);
    if (!closed_whole(fout) || !complete) return false;
    fprintf(stderr, "# %s: run 'source %s' to generate karaoke video\n", "output_wts", fout.path().c_str());
    return true;
}

} // namespace

bool cli_write_results(sorvan_context *ctx, const sorvan_params &params, const std::string &input,
                       const std::string &base, size_t n_samples, const std::vector<std::vector<float>> &pcmf32s) {
    const output_source src = {ctx, &params, input, n_samples, &pcmf32s};
    fout_factory fout(base);
    bool ok = true;
    if (params.output_txt) ok &= write_format(fout, ".txt", "output_txt", output_txt, src);
    if (params.output_vtt) ok &= write_format(fout, ".vtt", "output_vtt", output_vtt, src);
    if (params.output_srt) ok &= write_format(fout, ".srt", "output_srt", output_srt, src);
    if (params.output_words) ok &= write_karaoke(fout, src);
    if (params.output_csv) ok &= write_format(fout, ".csv", "output_csv", cli_output_csv, src);
    if (params.output_json || params.output_json_full) {
        ok &= write_format(fout, ".json", "output_json", cli_output_json, src);
    }
    if (params.output_lrc) ok &= write_format(fout, ".lrc", "output_lrc", cli_output_lrc, src);
    if (params.log_score) ok &= write_format(fout, ".score.txt", "output_score", cli_output_score, src);
    return ok;
}
