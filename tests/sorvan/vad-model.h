// Voice activity model files with random weights, in memory: every field plain so that tests can
// corrupt any of them, and the bytes of the file.
#pragma once

#include "model-writer.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// Each field is written by serialize exactly as it stands, so a test can change one, such as
// n_layers without layers, to build a file the loader should reject.
struct vad_model_file {
    uint32_t magic                             = 0x7461726e;
    std::string type                           = "test-vad";
    int32_t version[3]                         = {5, 1, 0};
    int32_t n_window                           = 512;
    int32_t context_size                       = 64;
    int32_t n_layers                           = 4;
    // Each entry is one encoder layer as {input channels, output channels, kernel size}; each
    // layer's input matches the previous layer's output, and the last output matches lstm_input
    // (128).
    std::vector<std::array<int32_t, 3>> layers = {{129, 128, 3}, {128, 64, 3}, {64, 64, 3}, {64, 128, 3}};
    int32_t lstm_input                         = 128;
    int32_t lstm_hidden                        = 128;
    int32_t final_in                           = 128;
    int32_t final_out                          = 1;
    std::vector<model_file_tensor> tensors; // in file order

    // Returns the first tensor with that name, or nullptr. The pointer is into tensors, so adding
    // a tensor afterwards can invalidate it.
    model_file_tensor *find(const std::string &name) {
        for (model_file_tensor &t : tensors) {
            if (t.name == name) return &t;
        }
        return nullptr;
    }

    // Layout: magic, type length and bytes, three version numbers, the header integers, three
    // integers per layer, then per tensor its dimension count, name length, type, dimensions, name
    // and data. Integers are copied in the machine's byte order.
    std::vector<uint8_t> serialize() const {
        std::vector<uint8_t> out;
        auto put = [&](const void *p, size_t n) { out.insert(out.end(), (const uint8_t *)p, (const uint8_t *)p + n); };
        auto i32 = [&](int32_t v) { put(&v, sizeof(v)); };
        put(&magic, sizeof(magic));
        i32((int32_t)type.size());
        put(type.data(), type.size());
        for (int32_t v : version) i32(v);
        i32(n_window);
        i32(context_size);
        i32(n_layers);
        for (const auto &l : layers) {
            for (int32_t v : l) i32(v);
        }
        // Written whatever the layer entries say, so these may disagree with the last layer's
        // output.
        for (int32_t v : {lstm_input, lstm_hidden, final_in, final_out}) i32(v);
        for (const model_file_tensor &t : tensors) {
            i32((int32_t)t.ne.size());
            i32((int32_t)t.name.size());
            i32(t.ttype);
            for (int32_t e : t.ne) i32(e);
            put(t.name.data(), t.name.size());
            put(t.data.data(), t.data.size());
        }
        return out;
    }
};

// Uniform values in [-scale, scale] stored as type.
inline model_file_tensor vad_random_tensor(std::mt19937 &rng, const std::string &name, tarn_type type,
                                           std::vector<int32_t> ne, float scale) {
    int64_t n = 1;
    for (int32_t e : ne) n *= e;
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> values(n);
    for (float &v : values) v = dist(rng);
    // Converted as rows of ne[0] values: for {256, 1, 258}, n is 66048, giving 258 rows of 256.
    return {name, (int32_t)type, ne, model_file_convert(values.data(), ne[0], n / ne[0], type)};
}

// A model of the standard shape whose weights keep activations of order one, so that the speech
// probabilities of random audio spread over (0, 1).
inline vad_model_file vad_model_make(unsigned seed) {
    vad_model_file m;
    std::mt19937 rng(seed);
    const int32_t H = m.lstm_hidden;
    m.tensors.push_back(
        vad_random_tensor(rng, "_model.stft.forward_basis_buffer", TARN_TYPE_F16, {256, 1, 258}, 0.08f));
    for (int i = 0; i < 4; ++i) {
        const auto [cin, cout, k] = m.layers[i];
        const std::string prefix  = "_model.encoder." + std::to_string(i) + ".reparam_conv.";
        // A scale of 1.7 over the square root of fan-in keeps outputs near order one: layer 0 has
        // 129 × 3 = 387 inputs, giving about 0.086.
        m.tensors.push_back(vad_random_tensor(rng, prefix + "weight", TARN_TYPE_F16, {k, cin, cout},
                                              1.7f / std::sqrt((float)(cin * k))));
        m.tensors.push_back(vad_random_tensor(rng, prefix + "bias", TARN_TYPE_F32, {cout}, 0.1f));
    }
    // With H = 128, s is about 0.088. The LSTM matrices hold the four gates stacked along the 4H
    // axis.
    const float s = 1.0f / std::sqrt((float)H);
    m.tensors.push_back(vad_random_tensor(rng, "_model.decoder.rnn.weight_ih", TARN_TYPE_F32, {H, 4 * H}, s));
    m.tensors.push_back(vad_random_tensor(rng, "_model.decoder.rnn.weight_hh", TARN_TYPE_F32, {H, 4 * H}, s));
    m.tensors.push_back(vad_random_tensor(rng, "_model.decoder.rnn.bias_ih", TARN_TYPE_F32, {4 * H}, s));
    m.tensors.push_back(vad_random_tensor(rng, "_model.decoder.rnn.bias_hh", TARN_TYPE_F32, {4 * H}, s));
    // A wide scale spreads the single read-out value, so the probabilities are not all near 0.5.
    m.tensors.push_back(vad_random_tensor(rng, "_model.decoder.decoder.2.weight", TARN_TYPE_F16, {H, 1}, 4.0f));
    m.tensors.push_back(vad_random_tensor(rng, "_model.decoder.decoder.2.bias", TARN_TYPE_F32, {1}, 0.1f));
    return m;
}

// Sets the read-out bias: hugely positive, every window is speech; hugely negative, none is.
inline void vad_model_set_final_bias(vad_model_file &m, float bias) {
    model_file_tensor *t = m.find("_model.decoder.decoder.2.bias");
    // Overwrites the first float of the bias, so the tensor must exist and stay F32.
    std::memcpy(t->data.data(), &bias, sizeof(bias));
}
