// Voice activity detection inside the library: the loaded model, its context, segmentation of
// speech probabilities, and the reduced audio of a run with the table that maps its times back.
//
// Divisions: model, context, segmentation, pipeline.
#pragma once

#include "sorvan-impl.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// ---- model ----

// Layers of the convolution stack the graph computes, and their strides.
constexpr int SORVAN_VAD_N_LAYERS                          = 4;
constexpr int SORVAN_VAD_LAYER_STRIDE[SORVAN_VAD_N_LAYERS] = {1, 2, 2, 1};

// The Fourier transform: samples of reflection on each side of a window, frequency bins (the
// basis holds a real and an imaginary kernel per bin) and the time steps the graph reads.
constexpr int32_t SORVAN_VAD_STFT_PAD   = 64;
constexpr int32_t SORVAN_VAD_STFT_BINS  = 129;
constexpr int32_t SORVAN_VAD_STFT_STEPS = 4;

// Header values in file order.
struct sorvan_vad_hparams {
    int32_t n_window         = 0; // samples per analysis window
    int32_t context_size     = 0; // stored only
    int32_t n_encoder_layers = 0;
    std::vector<int32_t> encoder_in_channels;
    std::vector<int32_t> encoder_out_channels;
    std::vector<int32_t> kernel_sizes;
    int32_t lstm_input_size  = 0; // also the hop of the Fourier transform
    int32_t lstm_hidden_size = 0;
    int32_t final_conv_in    = 0;
    int32_t final_conv_out   = 0; // logged only
};

struct sorvan_vad_model {
    std::string type;    // informational
    std::string version; // "major.minor.patch"
    sorvan_vad_hparams hparams;

    tarn_tensor *stft_forward_basis                          = nullptr; // [256, 1, 258] F16
    std::array<tarn_tensor *, SORVAN_VAD_N_LAYERS> encoder_w = {};      // [K, Cin, Cout] F16
    std::array<tarn_tensor *, SORVAN_VAD_N_LAYERS> encoder_b = {};      // [Cout] F32
    tarn_tensor *lstm_ih_w                                   = nullptr; // [H, 4H] F32
    tarn_tensor *lstm_hh_w                                   = nullptr; // [H, 4H] F32
    tarn_tensor *lstm_ih_b                                   = nullptr; // [4H] F32
    tarn_tensor *lstm_hh_b                                   = nullptr; // [4H] F32
    tarn_tensor *final_w                                     = nullptr; // [final_conv_in, 1] F16
    tarn_tensor *final_b                                     = nullptr; // [1] F32

    tarn_context *weight_ctx            = nullptr;              // tensor records of the weights, no data
    tarn_backend_buffer_t weight_buffer = nullptr;              // their data
    std::vector<std::pair<std::string, tarn_tensor *>> tensors; // file name -> tensor, table order
};

// ---- context ----

struct sorvan_vad_context {
    sorvan_vad_context_params params;
    sorvan_vad_model model;

    tarn_context *state_ctx            = nullptr; // records of h_state and c_state
    tarn_backend_buffer_t state_buffer = nullptr;
    tarn_tensor *h_state               = nullptr; // [H] F32, carried from window to window
    tarn_tensor *c_state               = nullptr; // [H] F32

    std::vector<float> probs; // one per window of the last detection

    std::vector<tarn_backend_t> backends;
    sorvan_sched sched;

    int64_t t_vad_us = 0; // total detection time
    std::string path;     // empty when loaded from a reader
};

// Builds the one-window graph in the scheduler's record memory.
tarn_cgraph *sorvan_vad_build_graph(sorvan_vad_context &vctx);

// ---- segmentation ----

// One speech segment, centiseconds of the analysed audio.
struct sorvan_vad_segment {
    int64_t start = 0;
    int64_t end   = 0;
};

struct sorvan_vad_segments {
    std::vector<sorvan_vad_segment> data;
};

// A stretch of samples.
struct sorvan_vad_span {
    int64_t start = 0;
    int64_t end   = 0;
};

// Pads every span by pad samples on each side within [0, length]; a gap narrower than two pads is
// shared equally by its two sides instead.
void sorvan_vad_pad_spans(std::vector<sorvan_vad_span> &spans, int64_t pad, int64_t length);

// Speech segments of N = probs.size() windows of n_window samples each.
std::vector<sorvan_vad_segment> sorvan_vad_segments_compute(const std::vector<float> &probs, int n_window,
                                                            const sorvan_vad_params &params);

// ---- pipeline ----

// The speech of the input copied into one buffer with short silences between segments, and the
// points that map its times back; points are sorted by reduced time, without repeats.
struct sorvan_vad_reduction {
    std::vector<float> samples;
    std::vector<sorvan_vad_time_point> mapping;
};

// Builds the reduced audio of n_samples input samples from speech segments (centiseconds).
sorvan_vad_reduction sorvan_vad_reduce(const std::vector<sorvan_vad_segment> &segments, const float *samples,
                                       int n_samples, float samples_overlap);

// The pipeline step of a run on state: VAD context made on first use, detection, segmentation and
// the reduced audio; sets the state's mapping. False after an error line. An empty result means
// no speech was found.
bool sorvan_vad_run(sorvan_state &state, const sorvan_full_params &params, const float *samples, int n_samples,
                    std::vector<float> &reduced);

// Forgets the mapping of an earlier run.
void sorvan_vad_mapping_clear(sorvan_state &state);

// A reduced time mapped onto the input (clamped to the table's ends, linear in between).
int64_t sorvan_vad_map_time(const std::vector<sorvan_vad_time_point> &mapping, int64_t t);
