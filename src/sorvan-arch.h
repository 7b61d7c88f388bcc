// Tensor-name tables of the speech model: every weight's role, name pattern, type, shape and consuming operation.
#pragma once

#include "tarn.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Part of the network a weight belongs to; the cross-attention weights live in decoder layers.
enum asr_system {
    ASR_SYSTEM_ENCODER,
    ASR_SYSTEM_DECODER,
    ASR_SYSTEM_CROSS,
};

// Role of a weight. Per-layer roles are shared by the encoder, decoder and cross-attention rows.
enum asr_tensor {
    ASR_TENSOR_ENC_POS_EMBD,
    ASR_TENSOR_DEC_POS_EMBD,
    ASR_TENSOR_DEC_TOKEN_EMBD_WEIGHT,
    ASR_TENSOR_LN_WEIGHT,
    ASR_TENSOR_LN_BIAS,
    ASR_TENSOR_CONV1_WEIGHT,
    ASR_TENSOR_CONV1_BIAS,
    ASR_TENSOR_CONV2_WEIGHT,
    ASR_TENSOR_CONV2_BIAS,
    ASR_TENSOR_LN_POST_WEIGHT,
    ASR_TENSOR_LN_POST_BIAS,
    ASR_TENSOR_MLP_LN_WEIGHT,
    ASR_TENSOR_MLP_LN_BIAS,
    ASR_TENSOR_MLP_0_WEIGHT,
    ASR_TENSOR_MLP_0_BIAS,
    ASR_TENSOR_MLP_2_WEIGHT,
    ASR_TENSOR_MLP_2_BIAS,
    ASR_TENSOR_ATTN_LN_WEIGHT,
    ASR_TENSOR_ATTN_LN_BIAS,
    ASR_TENSOR_ATTN_QUERY_WEIGHT,
    ASR_TENSOR_ATTN_QUERY_BIAS,
    ASR_TENSOR_ATTN_KEY_WEIGHT,
    ASR_TENSOR_ATTN_VALUE_WEIGHT,
    ASR_TENSOR_ATTN_VALUE_BIAS,
    ASR_TENSOR_ATTN_OUT_WEIGHT,
    ASR_TENSOR_ATTN_OUT_BIAS,
};

// (part, role) -> name pattern; per-layer patterns hold one "%d" for the layer index.
extern const std::map<asr_system, std::map<asr_tensor, const char *>> ASR_TENSOR_NAMES;

// role -> the operation that consumes the weight (decides where the weight may be placed).
extern const std::map<asr_tensor, tarn_op> ASR_TENSOR_INFO;

// The dimensions a model's weight shapes depend on.
struct sorvan_arch_dims {
    int32_t n_vocab;
    int32_t n_audio_ctx;
    int32_t n_audio_state;
    int32_t n_audio_layer;
    int32_t n_text_ctx;
    int32_t n_text_state;
    int32_t n_text_layer;
    int32_t n_mels;
};

// One weight of a model: where it sits, what it is called and how it is stored.
struct sorvan_arch_tensor {
    asr_system system;
    asr_tensor role;
    int layer; // layer index, -1 for the global tensors
    std::string name;
    tarn_type type;
    int n_dims;    // 1 to 3, as stored in model files
    int64_t ne[4]; // extents, ne[0] fastest; unused dimensions are 1
};

// Every weight of a model in creation order: encoder globals, encoder layers, decoder globals,
// decoder layers (self-attention rows, then cross-attention rows). wtype is the matrices' type.
std::vector<sorvan_arch_tensor> sorvan_arch_tensors(const sorvan_arch_dims &dims, tarn_type wtype);

// Number of weights of a model with the given layer counts.
int64_t sorvan_arch_n_tensors(int32_t n_audio_layer, int32_t n_text_layer);
