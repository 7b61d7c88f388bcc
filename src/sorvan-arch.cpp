// Tensor-name tables of the speech model and the list of weights with their shapes.
#include "sorvan-arch.h"

#include <cstdio>

// Three name tables keyed first by part, then by role. Decoder self-attention and cross attention
// share roles, so the part key is what separates "attn" from "cross_attn" names. Every name under
// decoder.blocks also belongs to a decoder layer index. Per-layer patterns are completed with
// snprintf in arch_builder::add. Global ones are used as they stand. No role for a key bias
// exists, so no such row is ever named.
const std::map<asr_system, std::map<asr_tensor, const char *>> ASR_TENSOR_NAMES = {
    {
        ASR_SYSTEM_ENCODER,
        {
            {ASR_TENSOR_ENC_POS_EMBD, "encoder.positional_embedding"},
            {ASR_TENSOR_CONV1_WEIGHT, "encoder.conv1.weight"},
            {ASR_TENSOR_CONV1_BIAS, "encoder.conv1.bias"},
            {ASR_TENSOR_CONV2_WEIGHT, "encoder.conv2.weight"},
            {ASR_TENSOR_CONV2_BIAS, "encoder.conv2.bias"},
            {ASR_TENSOR_LN_POST_WEIGHT, "encoder.ln_post.weight"},
            {ASR_TENSOR_LN_POST_BIAS, "encoder.ln_post.bias"},
            {ASR_TENSOR_MLP_LN_WEIGHT, "encoder.blocks.%d.mlp_ln.weight"},
            {ASR_TENSOR_MLP_LN_BIAS, "encoder.blocks.%d.mlp_ln.bias"},
            {ASR_TENSOR_MLP_0_WEIGHT, "encoder.blocks.%d.mlp.0.weight"},
            {ASR_TENSOR_MLP_0_BIAS, "encoder.blocks.%d.mlp.0.bias"},
            {ASR_TENSOR_MLP_2_WEIGHT, "encoder.blocks.%d.mlp.2.weight"},
            {ASR_TENSOR_MLP_2_BIAS, "encoder.blocks.%d.mlp.2.bias"},
            {ASR_TENSOR_ATTN_LN_WEIGHT, "encoder.blocks.%d.attn_ln.weight"},
            {ASR_TENSOR_ATTN_LN_BIAS, "encoder.blocks.%d.attn_ln.bias"},
            {ASR_TENSOR_ATTN_QUERY_WEIGHT, "encoder.blocks.%d.attn.query.weight"},
            {ASR_TENSOR_ATTN_QUERY_BIAS, "encoder.blocks.%d.attn.query.bias"},
            {ASR_TENSOR_ATTN_KEY_WEIGHT, "encoder.blocks.%d.attn.key.weight"},
            {ASR_TENSOR_ATTN_VALUE_WEIGHT, "encoder.blocks.%d.attn.value.weight"},
            {ASR_TENSOR_ATTN_VALUE_BIAS, "encoder.blocks.%d.attn.value.bias"},
            {ASR_TENSOR_ATTN_OUT_WEIGHT, "encoder.blocks.%d.attn.out.weight"},
            {ASR_TENSOR_ATTN_OUT_BIAS, "encoder.blocks.%d.attn.out.bias"},
        },
    },
    {
        ASR_SYSTEM_DECODER,
        {
            {ASR_TENSOR_DEC_POS_EMBD, "decoder.positional_embedding"},
            {ASR_TENSOR_DEC_TOKEN_EMBD_WEIGHT, "decoder.token_embedding.weight"},
            {ASR_TENSOR_LN_WEIGHT, "decoder.ln.weight"},
            {ASR_TENSOR_LN_BIAS, "decoder.ln.bias"},
            {ASR_TENSOR_MLP_LN_WEIGHT, "decoder.blocks.%d.mlp_ln.weight"},
            {ASR_TENSOR_MLP_LN_BIAS, "decoder.blocks.%d.mlp_ln.bias"},
            {ASR_TENSOR_MLP_0_WEIGHT, "decoder.blocks.%d.mlp.0.weight"},
            {ASR_TENSOR_MLP_0_BIAS, "decoder.blocks.%d.mlp.0.bias"},
            {ASR_TENSOR_MLP_2_WEIGHT, "decoder.blocks.%d.mlp.2.weight"},
            {ASR_TENSOR_MLP_2_BIAS, "decoder.blocks.%d.mlp.2.bias"},
            {ASR_TENSOR_ATTN_LN_WEIGHT, "decoder.blocks.%d.attn_ln.weight"},
            {ASR_TENSOR_ATTN_LN_BIAS, "decoder.blocks.%d.attn_ln.bias"},
            {ASR_TENSOR_ATTN_QUERY_WEIGHT, "decoder.blocks.%d.attn.query.weight"},
            {ASR_TENSOR_ATTN_QUERY_BIAS, "decoder.blocks.%d.attn.query.bias"},
            {ASR_TENSOR_ATTN_KEY_WEIGHT, "decoder.blocks.%d.attn.key.weight"},
            {ASR_TENSOR_ATTN_VALUE_WEIGHT, "decoder.blocks.%d.attn.value.weight"},
            {ASR_TENSOR_ATTN_VALUE_BIAS, "decoder.blocks.%d.attn.value.bias"},
            {ASR_TENSOR_ATTN_OUT_WEIGHT, "decoder.blocks.%d.attn.out.weight"},
            {ASR_TENSOR_ATTN_OUT_BIAS, "decoder.blocks.%d.attn.out.bias"},
        },
    },
    {
        ASR_SYSTEM_CROSS,
        {
            {ASR_TENSOR_ATTN_LN_WEIGHT, "decoder.blocks.%d.cross_attn_ln.weight"},
            {ASR_TENSOR_ATTN_LN_BIAS, "decoder.blocks.%d.cross_attn_ln.bias"},
            {ASR_TENSOR_ATTN_QUERY_WEIGHT, "decoder.blocks.%d.cross_attn.query.weight"},
            {ASR_TENSOR_ATTN_QUERY_BIAS, "decoder.blocks.%d.cross_attn.query.bias"},
            {ASR_TENSOR_ATTN_KEY_WEIGHT, "decoder.blocks.%d.cross_attn.key.weight"},
            {ASR_TENSOR_ATTN_VALUE_WEIGHT, "decoder.blocks.%d.cross_attn.value.weight"},
            {ASR_TENSOR_ATTN_VALUE_BIAS, "decoder.blocks.%d.cross_attn.value.bias"},
            {ASR_TENSOR_ATTN_OUT_WEIGHT, "decoder.blocks.%d.cross_attn.out.weight"},
            {ASR_TENSOR_ATTN_OUT_BIAS, "decoder.blocks.%d.cross_attn.out.bias"},
        },
    },
};

// Keyed by role alone, so one entry covers that role in the encoder, the decoder and cross
// attention. For example, every query weight maps to TARN_OP_MUL_MAT whichever part it sits in.
const std::map<asr_tensor, tarn_op> ASR_TENSOR_INFO = {
    {ASR_TENSOR_ENC_POS_EMBD, TARN_OP_ADD},
    {ASR_TENSOR_DEC_POS_EMBD, TARN_OP_GET_ROWS},
    {ASR_TENSOR_DEC_TOKEN_EMBD_WEIGHT, TARN_OP_GET_ROWS},
    {ASR_TENSOR_LN_WEIGHT, TARN_OP_MUL},
    {ASR_TENSOR_LN_BIAS, TARN_OP_ADD},
    {ASR_TENSOR_CONV1_WEIGHT, TARN_OP_IM2COL},
    {ASR_TENSOR_CONV1_BIAS, TARN_OP_ADD},
    {ASR_TENSOR_CONV2_WEIGHT, TARN_OP_IM2COL},
    {ASR_TENSOR_CONV2_BIAS, TARN_OP_ADD},
    {ASR_TENSOR_LN_POST_WEIGHT, TARN_OP_MUL},
    {ASR_TENSOR_LN_POST_BIAS, TARN_OP_ADD},
    {ASR_TENSOR_MLP_LN_WEIGHT, TARN_OP_MUL},
    {ASR_TENSOR_MLP_LN_BIAS, TARN_OP_ADD},
    {ASR_TENSOR_MLP_0_WEIGHT, TARN_OP_MUL_MAT},
    {ASR_TENSOR_MLP_0_BIAS, TARN_OP_ADD},
    {ASR_TENSOR_MLP_2_WEIGHT, TARN_OP_MUL_MAT},
    {ASR_TENSOR_MLP_2_BIAS, TARN_OP_ADD},
    {ASR_TENSOR_ATTN_LN_WEIGHT, TARN_OP_MUL},
    {ASR_TENSOR_ATTN_LN_BIAS, TARN_OP_ADD},
    {ASR_TENSOR_ATTN_QUERY_WEIGHT, TARN_OP_MUL_MAT},
    {ASR_TENSOR_ATTN_QUERY_BIAS, TARN_OP_ADD},
    {ASR_TENSOR_ATTN_KEY_WEIGHT, TARN_OP_MUL_MAT},
    {ASR_TENSOR_ATTN_VALUE_WEIGHT, TARN_OP_MUL_MAT},
    {ASR_TENSOR_ATTN_VALUE_BIAS, TARN_OP_ADD},
    {ASR_TENSOR_ATTN_OUT_WEIGHT, TARN_OP_MUL_MAT},
    {ASR_TENSOR_ATTN_OUT_BIAS, TARN_OP_ADD},
};

namespace {

// Builds the weights of one part in table order; per-layer rows get the layer index in their name.
struct arch_builder {
    // Rows accumulate in call order. sorvan_arch_tensors returns this order unchanged.
    std::vector<sorvan_arch_tensor> out;

    void add(asr_system system, asr_tensor role, int layer, tarn_type type, std::vector<int64_t> shape) {
        sorvan_arch_tensor t;
        t.system = system;
        t.role   = role;
        t.layer  = layer;
        t.type   = type;
        t.n_dims = (int)shape.size();
        // Extents past the given shape stay 1, so a {s} shape gives ne = {s, 1, 1, 1} with n_dims
        // 1. The shapes passed here have one to three entries.
        t.ne[0] = t.ne[1] = t.ne[2] = t.ne[3] = 1;
        for (size_t i = 0; i < shape.size(); i++) t.ne[i] = shape[i];
        // std::map::at throws std::out_of_range when the part has no such role, for example
        // ASR_TENSOR_ENC_POS_EMBD with ASR_SYSTEM_DECODER.
        const char *pattern = ASR_TENSOR_NAMES.at(system).at(role);
        // Layer -1 marks a global row whose pattern has no "%d". Any index from 0 upward is
        // formatted into the pattern, so layer 3 of the encoder's query weight becomes
        // "encoder.blocks.3.attn.query.weight".
        if (layer >= 0) {
            char name[128];
            // snprintf cuts a name longer than 127 characters and keeps the buffer terminated.
            snprintf(name, sizeof(name), pattern, layer);
            t.name = name;
        } else {
            t.name = pattern;
        }
        out.push_back(std::move(t));
    }

    // The fifteen rows of a layer (self attention and feed-forward), s = the part's width.
    void add_layer(asr_system system, int il, int64_t s, tarn_type wtype) {
        add(system, ASR_TENSOR_MLP_LN_WEIGHT, il, TARN_TYPE_F32, {s});
        add(system, ASR_TENSOR_MLP_LN_BIAS, il, TARN_TYPE_F32, {s});
        add(system, ASR_TENSOR_MLP_0_WEIGHT, il, wtype, {s, 4 * s});
        add(system, ASR_TENSOR_MLP_0_BIAS, il, TARN_TYPE_F32, {4 * s});
        add(system, ASR_TENSOR_MLP_2_WEIGHT, il, wtype, {4 * s, s});
        add(system, ASR_TENSOR_MLP_2_BIAS, il, TARN_TYPE_F32, {s});
        add_attention(system, il, s, wtype);
    }

    // The nine attention rows; cross attention has exactly these.
    void add_attention(asr_system system, int il, int64_t s, tarn_type wtype) {
        add(system, ASR_TENSOR_ATTN_LN_WEIGHT, il, TARN_TYPE_F32, {s});
        add(system, ASR_TENSOR_ATTN_LN_BIAS, il, TARN_TYPE_F32, {s});
        add(system, ASR_TENSOR_ATTN_QUERY_WEIGHT, il, wtype, {s, s});
        add(system, ASR_TENSOR_ATTN_QUERY_BIAS, il, TARN_TYPE_F32, {s});
        add(system, ASR_TENSOR_ATTN_KEY_WEIGHT, il, wtype, {s, s});
        add(system, ASR_TENSOR_ATTN_VALUE_WEIGHT, il, wtype, {s, s});
        add(system, ASR_TENSOR_ATTN_VALUE_BIAS, il, TARN_TYPE_F32, {s});
        add(system, ASR_TENSOR_ATTN_OUT_WEIGHT, il, wtype, {s, s});
        add(system, ASR_TENSOR_ATTN_OUT_BIAS, il, TARN_TYPE_F32, {s});
    }
};

} // namespace

std::vector<sorvan_arch_tensor> sorvan_arch_tensors(const sorvan_arch_dims &dims, tarn_type wtype) {
    // The convolutions stay in a float type: F32 models keep F32, every other model uses F16.
    const tarn_type conv_type = wtype == TARN_TYPE_F32 ? TARN_TYPE_F32 : TARN_TYPE_F16;
    // sa is the encoder width and st the decoder width. Every per-layer shape below is built from
    // one of them.
    const int64_t sa          = dims.n_audio_state;
    const int64_t st          = dims.n_text_state;

    arch_builder b;
    // Shapes list ne[0] first. The position embedding is n_audio_ctx rows of sa values each.
    b.add(ASR_SYSTEM_ENCODER, ASR_TENSOR_ENC_POS_EMBD, -1, TARN_TYPE_F32, {sa, dims.n_audio_ctx});
    // Kernel width 3 is the fastest extent, then input channels (n_mels for the first convolution,
    // sa for the second), then output channels.
    b.add(ASR_SYSTEM_ENCODER, ASR_TENSOR_CONV1_WEIGHT, -1, conv_type, {3, dims.n_mels, sa});
    // The convolution biases are stored 2-D with a leading extent of 1, so their n_dims is 2, not
    // 1.
    b.add(ASR_SYSTEM_ENCODER, ASR_TENSOR_CONV1_BIAS, -1, TARN_TYPE_F32, {1, sa});
    b.add(ASR_SYSTEM_ENCODER, ASR_TENSOR_CONV2_WEIGHT, -1, conv_type, {3, sa, sa});
    b.add(ASR_SYSTEM_ENCODER, ASR_TENSOR_CONV2_BIAS, -1, TARN_TYPE_F32, {1, sa});
    b.add(ASR_SYSTEM_ENCODER, ASR_TENSOR_LN_POST_WEIGHT, -1, TARN_TYPE_F32, {sa});
    b.add(ASR_SYSTEM_ENCODER, ASR_TENSOR_LN_POST_BIAS, -1, TARN_TYPE_F32, {sa});
    // Each encoder layer adds the 15 rows of add_layer. Four layers add 60 rows, named blocks.0 to
    // blocks.3.
    for (int il = 0; il < dims.n_audio_layer; il++) b.add_layer(ASR_SYSTEM_ENCODER, il, sa, wtype);

    b.add(ASR_SYSTEM_DECODER, ASR_TENSOR_DEC_POS_EMBD, -1, TARN_TYPE_F32, {st, dims.n_text_ctx});
    b.add(ASR_SYSTEM_DECODER, ASR_TENSOR_DEC_TOKEN_EMBD_WEIGHT, -1, wtype, {st, dims.n_vocab});
    b.add(ASR_SYSTEM_DECODER, ASR_TENSOR_LN_WEIGHT, -1, TARN_TYPE_F32, {st});
    b.add(ASR_SYSTEM_DECODER, ASR_TENSOR_LN_BIAS, -1, TARN_TYPE_F32, {st});
    // Within each decoder layer, the self-attention and feed-forward rows come first and the 9
    // cross-attention rows of the same index follow. The order is therefore interleaved per layer,
    // not all decoder rows before all cross rows.
    for (int il = 0; il < dims.n_text_layer; il++) {
        b.add_layer(ASR_SYSTEM_DECODER, il, st, wtype);
        b.add_attention(ASR_SYSTEM_CROSS, il, st, wtype);
    }
    // Moving out of the local builder hands the finished list to the caller without copying its
    // rows.
    return std::move(b.out);
}

int64_t sorvan_arch_n_tensors(int32_t n_audio_layer, int32_t n_text_layer) {
    // The 11 is 7 encoder globals plus 4 decoder globals. Each audio layer adds 15 rows, and each
    // text layer 15 + 9 = 24. With 4 and 4 layers: 11 + 60 + 96 = 167, the length
    // sorvan_arch_tensors returns for those counts.
    return 11 + 15 * (int64_t)n_audio_layer + 24 * (int64_t)n_text_layer;
}
