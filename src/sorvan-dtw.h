// Token alignment by dynamic time warping. A window's text is decoded once more keeping the
// alignment heads' cross-attention weights; these become a token-by-position cost matrix, and the
// cheapest monotonic path through it gives each text token the time at which its row is reached.
#pragma once

#include "sorvan-full.h"

#include <cstdint>
#include <vector>

// Width of the median filter the driver aligns its windows with.
constexpr int SORVAN_DTW_MEDIAN_WIDTH = 7;

// Median filter for tarn_map_custom1 along the third dimension of a three-dimensional F32 tensor:
// each value becomes the median of the width values centred on it, indices past either end
// reflected without repeating the edge (-1 -> 1, ne2 -> ne2 - 2). userdata points to the width
// (an odd int below ne2). Only thread 0 works; a may be a non-contiguous view.
void sorvan_median_filter(tarn_tensor *dst, const tarn_tensor *a, int ith, int nth, void *userdata);

// Builds in ctx (which allocates data) the cost matrix of a decoded sequence, not yet computed.
// weights holds [n_tokens, n_audio_ctx, n_heads] floats (tokens fastest); the first n_audio
// positions are normalised along the tokens, median filtered along the positions with
// median_width, averaged over the heads and negated. Returns the [n_tokens - n_skip - 1, n_audio]
// view that drops the first n_skip rows and the last one.
tarn_tensor *sorvan_dtw_cost_graph(tarn_context *ctx, const std::vector<float> &weights, int64_t n_tokens,
                                   int64_t n_audio_ctx, int64_t n_heads, int64_t n_audio, int n_skip, int median_width);

// Computes x and what it depends on with a CPU backend made for the call. False when the backend
// cannot be made or the computation fails.
bool sorvan_dtw_compute(tarn_context *ctx, tarn_tensor *x);

// One step of a path: a row of the cost matrix (a token) and a column (an audio position).
struct sorvan_dtw_step {
    int64_t row;
    int64_t column;
};

// Fills cost (F32) and trace (I32), both [N + 1, M + 1] and contiguous, from x [N, M]:
// cost(i, j) = x(i - 1, j - 1) + the least of cost(i - 1, j - 1) (trace 0), cost(i - 1, j)
// (trace 1) and cost(i, j - 1) (trace 2), where a value wins only when strictly below both others
// and the left neighbour takes every tie. The first row traces 2 and the first column 1.
void sorvan_dtw_accumulate(const tarn_tensor *x, tarn_tensor *cost, tarn_tensor *trace);

// The path the trace leads along from its last cell back to its first, in forward order.
std::vector<sorvan_dtw_step> sorvan_dtw_backtrace(const tarn_tensor *trace);

// Gives the text tokens (ids below token_eot) of segments [i_segment, i_segment + n_segments), in
// order, the times w + 2 x column of the path steps at which the path enters rows 1, 2, ...; row 0
// stands for the token before the text and gives no time.
void sorvan_dtw_set_times(std::vector<sorvan_segment> &segments, int i_segment, int n_segments, sorvan_token token_eot,
                          const std::vector<sorvan_dtw_step> &path, int64_t w);

// Sets t_dtw of every text token of the n_segments segments from i_segment, produced by the window
// starting at frame w whose decoded audio spans n_frames frames. A window the pass cannot handle
// (more frames than the encoder covers, too few for the median filter, too little alignment
// memory, a failed decoding) keeps t_dtw -1 after a log line.
void sorvan_align_tokens_dtw(sorvan_context &ctx, sorvan_state &state, const sorvan_run &run, int i_segment,
                             int n_segments, int64_t w, int n_frames, int median_width, int n_threads);
