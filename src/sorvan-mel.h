// sorvan-mel.h: the log-mel spectrogram record and its computation from samples.
//
// The computation works on plain inputs (samples, filter bank), so the run
// state only has to hand them over and keep the result; timing and the
// public entry points live with the state.
#pragma once

#include "sorvan.h" // SORVAN_SAMPLE_RATE, the input rate in Hz

#include <cstdint>
#include <vector>

// Frame and padding constants of the spectrogram.
constexpr int SORVAN_N_FFT        = 400;    // frame size and transform length, samples
constexpr int SORVAN_HOP_LENGTH   = 160;    // samples between frames (10 ms)
constexpr int SORVAN_MEL_TAIL_PAD = 480000; // zeros appended after the input (30 s)
constexpr int SORVAN_MEL_HEAD_PAD = 200;    // reflected samples placed in front of the input

// A log-mel spectrogram, band-major: band b at frame t is data[b * n_len_padded + t].
// Frames n_len … n_len_padded - 1 come from the zero padding after the input.
struct sorvan_mel {
    int32_t n_len_padded = 0; // frames held, including padding frames
    int32_t n_len        = 0; // frames that belong to the real input
    int32_t n_bands      = 0; // mel bands
    std::vector<float> data;  // n_bands × n_len_padded values
};

// A mel filter bank: weight k of filter m is data[m * n_bins + k]. Not owned.
struct sorvan_mel_filter_bank {
    int32_t n_filters;
    int32_t n_bins; // frequency bins per filter, at most SORVAN_N_FFT / 2 + 1
    const float *data;
};

// Log-mel spectrogram of n_samples 16 kHz samples into mel (replacing its
// contents), on n_threads threads (values below 1 count as 1; the calling
// thread is one of them).
// Inputs of 200 samples or fewer are reflected as far as they reach: head
// position p holds sample 200 - p when it exists and 0 otherwise.
// Returns false, after one error line, for a negative sample count (or one so
// large that the padded signal would not fit an int) or a filter
// bank that does not fit the transform; mel is then left unchanged.
// Throws std::system_error when a worker thread cannot be started.
// Thread-safe: the constant tables are built once, on first use.
bool sorvan_mel_compute(const float *samples, int n_samples, int n_threads, const sorvan_mel_filter_bank &filters,
                        sorvan_mel &mel);

// The 400-point transform of one real frame (frame[0 … 399]): bins 0 … 200
// as interleaved (re, im) pairs in out[0 … 401], computed exactly as the
// spectrogram computes them. Exposed for tests.
void sorvan_mel_fft(const float *frame, float *out);
