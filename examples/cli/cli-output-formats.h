// cli-output-formats.h: the result formats of sorvan-cli, one writer per format.
//
// Every writer reads the last run's results from the context's default state
// and writes one whole document to a stream; opening files and choosing
// which formats run is cli-output.h's job.
#pragma once

#include "cli-params.h"
#include "sorvan.h"

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

// What the writers read besides the results: the options and the input.
struct cli_output_source {
    sorvan_context *ctx;
    const sorvan_params *params;
    std::string input;                              // input file name, as given
    size_t n_samples;                               // mono samples of the input at 16 kHz
    const std::vector<std::vector<float>> *pcmf32s; // channel buffers; empty unless --diarize read them
};

// True when segments get speaker labels: --diarize with exactly two channel buffers.
bool cli_has_speakers(const cli_output_source &src);

// The speaker label of segment i: the bare id ("0", "1" or "?") or
// "(speaker X)"; empty when cli_has_speakers is false.
std::string cli_speaker(const cli_output_source &src, int i, bool id_only);

// Plain text: per segment the wrapped speaker label, the text and a newline.
void cli_output_txt(std::ostream &out, const cli_output_source &src);

// WebVTT cues, with a voice tag per speaker.
void cli_output_vtt(std::ostream &out, const cli_output_source &src);

// SubRip cues numbered from --offset-n + 1.
void cli_output_srt(std::ostream &out, const cli_output_source &src);

// CSV with times in milliseconds and quoted texts.
void cli_output_csv(std::ostream &out, const cli_output_source &src);

// LRC lyrics, one line per segment start.
void cli_output_lrc(std::ostream &out, const cli_output_source &src);

// Score file: every token's text and probability, one per line.
void cli_output_score(std::ostream &out, const cli_output_source &src);

// JSON document: system, model, options, language and segments; tokens
// with --output-json-full.
void cli_output_json(std::ostream &out, const cli_output_source &src);

// Shell script that renders a karaoke video with ffmpeg. When the font
// named by --font-path cannot be read it writes nothing, says so on
// standard error and returns false.
bool cli_output_wts(std::ostream &out, const cli_output_source &src);
