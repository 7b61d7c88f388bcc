// common-output-text.h: the plain-text, WebVTT and SubRip forms of a run's segments.
//
// Both front ends write these: sorvan-cli into result files, sorvan-server
// into its answers. Every writer reads the last run's results from the
// context's default state and writes one whole document to a stream.
#pragma once

#include "common-params.h"
#include "sorvan.h"

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

// What the writers read besides the results: the options and the input.
struct output_source {
    sorvan_context *ctx;
    const sorvan_params *params;
    std::string input;                              // input file name, as given
    size_t n_samples;                               // mono samples of the input at 16 kHz
    const std::vector<std::vector<float>> *pcmf32s; // channel buffers; empty unless --diarize read them
};

// True when segments get speaker labels: diarize with exactly two channel buffers.
bool output_has_speakers(const output_source &src);

// The speaker label of segment i: the bare id ("0", "1" or "?") or
// "(speaker X)"; empty when output_has_speakers is false.
std::string output_speaker(const output_source &src, int i, bool id_only);

// Plain text: per segment the wrapped speaker label, the text and a newline.
void output_txt(std::ostream &out, const output_source &src);

// WebVTT cues, with a voice tag per speaker.
void output_vtt(std::ostream &out, const output_source &src);

// SubRip cues numbered from the segment index offset + 1.
void output_srt(std::ostream &out, const output_source &src);
