// common-print.h: the library callbacks through which a front end reports a run as it goes.
#pragma once

#include "common-params.h"
#include "sorvan.h"

#include <vector>

// User data of the printing callbacks: the option record, the two channel
// buffers of the current file, and the last progress value printed.
struct sorvan_print_user_data {
    const sorvan_params *params;
    const std::vector<std::vector<float>> *pcmf32s;
    int progress_prev;
};

// Prints "sorvan_print_progress_callback: progress = %3d%%" to standard error
// each time the progress reaches the last printed value plus the option
// record's progress step; one step per call.
void sorvan_print_progress_callback(sorvan_context *ctx, sorvan_state *state, int progress, void *user_data);

// Prints the n_new segments the run just added to standard output: times
// (unless -nt), the stereo speaker label (with --diarize), the text or its
// tokens coloured (-pc) or styled (--print-confidence) by probability, the
// speaker-turn mark (with --tinydiarize), then a newline unless -nt without
// --diarize. A newline goes first when these are the run's first segments.
void sorvan_print_segment_callback(sorvan_context *ctx, sorvan_state *state, int n_new, void *user_data);
