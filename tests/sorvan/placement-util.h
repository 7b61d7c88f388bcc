// Loading a model file made in memory and reading where the loader put each weight.
#pragma once

#include "model-writer.h"
#include "sorvan-impl.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

// The model's bytes loaded without a run state; null when loading fails.
inline sorvan_context *load_model_file(const model_file &m, bool use_gpu = false, int gpu_device = 0) {
    std::vector<uint8_t> bytes   = m.serialize();
    sorvan_context_params params = sorvan_context_default_params();
    params.use_gpu               = use_gpu;
    params.gpu_device            = gpu_device;
    return sorvan_init_from_buffer_with_params_no_state(bytes.data(), bytes.size(), params);
}

// Per weight, the name of the buffer type holding it; every weight must read back, through its
// buffer's tensor reads, in the bytes of the file and be marked as weights.
inline std::map<std::string, std::string> placed_weights(sorvan_context *ctx, const model_file &m) {
    std::map<std::string, std::string> where;
    for (const model_file_tensor &t : m.tensors) {
        const tarn_tensor *w = ctx->model.tensor_map.at(t.name);
        where[t.name]        = tarn_backend_buft_name(tarn_backend_buffer_get_type(w->buffer));
        std::vector<uint8_t> got(t.data.size());
        tarn_backend_tensor_get(w, got.data(), 0, got.size());
        EXPECT_TRUE(got == t.data) << t.name;
        EXPECT_EQ(tarn_backend_buffer_get_usage(w->buffer), TARN_BUFFER_USAGE_WEIGHTS) << t.name;
    }
    return where;
}
