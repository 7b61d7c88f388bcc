// cli-output-formats.h: the result formats of sorvan-cli, one writer per format.
//
// Every writer reads the last run's results from the context's default state
// and writes one whole document to a stream; opening files and choosing
// which formats run is cli-output.h's job.
#pragma once

#include "cli-params.h"
#include "common-output-text.h"
#include "sorvan.h"

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

// CSV with times in milliseconds and quoted texts.
void cli_output_csv(std::ostream &out, const output_source &src);

// LRC lyrics, one line per segment start.
void cli_output_lrc(std::ostream &out, const output_source &src);

// Score file: every token's text and probability, one per line.
void cli_output_score(std::ostream &out, const output_source &src);

// JSON document: system, model, options, language and segments; tokens
// with --output-json-full.
void cli_output_json(std::ostream &out, const output_source &src);

// Shell script that renders a karaoke video with ffmpeg. When the font
// named by --font-path cannot be read it writes nothing, says so on
// standard error and returns false.
bool cli_output_wts(std::ostream &out, const output_source &src);
