// cli-output.h: where sorvan-cli writes the result files of one input, and in which order.
#pragma once

#include "cli-params.h"
#include "sorvan.h"

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

// Opens the result files of one input one after the other: base +
// extension, or standard output when the base is "-". Standard output
// takes only the first format opened. The open stream is closed when the
// next one opens and when the object goes away.
class fout_factory {
  public:
    explicit fout_factory(std::string base);
    ~fout_factory();

    // Makes stream() ready for the format with this extension (".srt");
    // `writer` names the format in the messages on standard error. False
    // when the file cannot be created or standard output is already taken.
    bool open(const char *extension, const char *writer);

    std::ostream &stream();
    const std::string &path() const { return current_path; }
    bool used_stdout() const { return stdout_used; }
    bool to_standard_output() const { return to_stdout; }

    // Closes the file, or flushes standard output. False when some of the
    // bytes written could not be stored (a full disk, /dev/full).
    bool close();

  private:
    std::string base;
    bool to_stdout;           // the base is "-"
    bool stdout_used = false; // a format went to standard output
    bool on_stdout   = false; // the open stream is standard output
    std::ofstream file;
    std::string current_path;
};

// Writes every result format the options ask for, from the last run on the
// context's default state: text, WebVTT, SubRip, karaoke script, CSV,
// JSON, LRC and scores, in that order, named after `base`. `input` is the
// input file's name, `n_samples` its mono sample count and `pcmf32s` its
// channel buffers (used for speaker labels with --diarize). Returns false
// after a message when a format could not be created or written in full
// (the other formats are still written); standard output refusing a second
// format is only a warning.
bool cli_write_results(sorvan_context *ctx, const sorvan_params &params, const std::string &input,
                       const std::string &base, size_t n_samples, const std::vector<std::vector<float>> &pcmf32s);
