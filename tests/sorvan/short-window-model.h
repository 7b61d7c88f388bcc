// A one-layer multilingual model with random weights, a 64-position audio window and a 32-position
// text context: small enough for whole transcriptions in a test. And a chirp to give it.
#pragma once

#include "model-writer.h"
#include "sorvan-impl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

struct context_deleter {
    void operator()(sorvan_context *ctx) const { sorvan_free(ctx); }
};
using context_ptr = std::unique_ptr<sorvan_context, context_deleter>;

// The file bytes of the model made from seed; `words` replaces the generated vocabulary when given.
inline std::vector<uint8_t> short_window_model_bytes(unsigned seed, int n_vocab = 51865,
                                                     const std::vector<std::string> &words = {}) {
    model_writer_params p;
    p.n_vocab     = n_vocab;
    p.n_audio_ctx = 64;
    p.n_text_ctx  = 32;
    p.seed        = seed;
    p.words       = words;
    model_file m;
    std::string error;
    EXPECT_TRUE(model_file_make(p, m, error)) << error;
    return m.serialize();
}

// The model made from seed, with or without a default state; null when it does not load.
inline context_ptr load_short_window_model(unsigned seed, bool with_state = true, int n_vocab = 51865,
                                           const std::vector<std::string> &words = {}) {
    std::vector<uint8_t> bytes    = short_window_model_bytes(seed, n_vocab, words);
    sorvan_context_params cparams = sorvan_context_default_params();
    cparams.use_gpu               = false;
    return context_ptr(with_state ? sorvan_init_from_buffer_with_params(bytes.data(), bytes.size(), cparams)
                                  : sorvan_init_from_buffer_with_params_no_state(bytes.data(), bytes.size(), cparams));
}

// A tone rising from 200 Hz, at 16 kHz.
inline std::vector<float> chirp(int n_samples) {
    std::vector<float> samples(n_samples);
    for (int i = 0; i < n_samples; ++i) {
        const double t = i / 16000.0;
        samples[i]     = (float)(0.3 * std::sin(2 * M_PI * (200 + 300 * t) * t));
    }
    return samples;
}
