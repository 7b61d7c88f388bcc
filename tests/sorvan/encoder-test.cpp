// encoder-test.cpp: the shapes of the front-end, encoder and cross graphs and where the cross
// projection writes into the caches, with and without fused attention.
#include "model-fixture.h"
#include "reference-runner.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct encoder_graphs : ::testing::TestWithParam<bool> {
    model_dims d = small_dims();
    test_model model{d, TARN_TYPE_F16, false, GetParam()};
    sorvan_state state;
    test_cache pad{state.kv_pad, d.n_audio_state, 1, 256};
    test_cache cross{state.kv_cross, d.n_text_state, d.n_text_layer, 256};

    encoder_graphs() {
        for (sorvan_sched *s : {&state.conv_sched, &state.encode_sched, &state.cross_sched}) {
            s->record_memory.resize(tarn_tensor_overhead() * 4096 + tarn_graph_overhead_custom(4096, false));
        }
    }

    void build_all() {
        sorvan_build_graph_conv(*model, state);
        sorvan_build_graph_encoder(*model, state);
    }

    static std::vector<tarn_tensor *> copies_into(tarn_cgraph *gf, const tarn_tensor *cache) {
        std::vector<tarn_tensor *> found;
        for (int i = 0; i < tarn_graph_n_nodes(gf); ++i) {
            tarn_tensor *n = tarn_graph_node(gf, i);
            if (n->op == TARN_OP_CPY && n->src[1]->view_src == cache) found.push_back(n);
        }
        return found;
    }
};

TEST_P(encoder_graphs, ShapesFollowTheWindow) {
    for (int audio_ctx : {0, 30}) {
        SCOPED_TRACE(audio_ctx);
        state.audio_ctx_override = audio_ctx;
        const int64_t n_ctx      = audio_ctx > 0 ? audio_ctx : d.n_audio_ctx;
        tarn_cgraph *conv        = sorvan_build_graph_conv(*model, state);
        tarn_tensor *mel         = tarn_graph_get_tensor(conv, "mel");
        ASSERT_NE(mel, nullptr);
        EXPECT_EQ(mel->ne[0], 2 * n_ctx);
        EXPECT_EQ(mel->ne[1], d.n_mels);
        EXPECT_EQ(state.embd_conv->ne[0], n_ctx);
        EXPECT_EQ(state.embd_conv->ne[1], d.n_audio_state);
        EXPECT_EQ(tarn_graph_get_tensor(conv, "embd_conv"), state.embd_conv);

        sorvan_build_graph_encoder(*model, state);
        EXPECT_EQ(state.enc_output->ne[0], d.n_audio_state);
        EXPECT_EQ(state.enc_output->ne[1], n_ctx);
    }
}

TEST_P(encoder_graphs, FusedAttentionUsesThePadCacheForTheWindowOnly) {
    const bool flash = GetParam();
    build_all();
    tarn_cgraph *gf = sorvan_build_graph_encoder(*model, state);
    auto k_copies   = copies_into(gf, state.kv_pad.k);
    EXPECT_EQ(k_copies.size(), flash ? (size_t)d.n_audio_layer : 0u);
    int n_attn = 0;
    for (int i = 0; i < tarn_graph_n_nodes(gf); ++i) {
        tarn_tensor *n = tarn_graph_node(gf, i);
        if (n->op != TARN_OP_FLASH_ATTN_EXT) continue;
        ++n_attn;
        EXPECT_EQ(n->src[1]->ne[1], d.n_audio_ctx); // 40 cells, not the 256 of the padded cache
        EXPECT_EQ(n->src[3], nullptr);
    }
    EXPECT_EQ(n_attn, flash ? d.n_audio_layer : 0);
}

TEST_P(encoder_graphs, CrossProjectionLayout) {
    const bool flash         = GetParam();
    state.audio_ctx_override = 30;
    build_all();
    tarn_cgraph *gf = sorvan_build_graph_cross(*model, state);
    auto k_copies   = copies_into(gf, state.kv_cross.k);
    auto v_copies   = copies_into(gf, state.kv_cross.v);
    ASSERT_EQ(k_copies.size(), (size_t)d.n_text_layer);
    ASSERT_EQ(v_copies.size(), (size_t)d.n_text_layer);
    const size_t es  = sizeof(tarn_fp16_t);
    const int64_t s  = d.n_text_state;
    const int64_t lb = flash ? 256 : 30; // cells per layer block
    for (int il = 0; il < d.n_text_layer; ++il) {
        EXPECT_EQ(k_copies[il]->src[1]->view_offs, il * s * lb * es);
        EXPECT_EQ(tarn_nelements(k_copies[il]->src[1]), s * 30);
        EXPECT_EQ(v_copies[il]->src[1]->view_offs, il * s * lb * es);
        if (!flash) {
            EXPECT_EQ(v_copies[il]->src[1]->ne[0], 30);
            EXPECT_EQ(v_copies[il]->src[1]->nb[1], 30 * es);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Attention, encoder_graphs, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "flash" : "plain"; });

} // namespace

// ---- against the reference model ----

namespace {

struct encoder_case {
    const char *dims;
    const char *ftype;
    double tolerance; // relative to the largest reference value
};

// Against the reference with the engine's roundings (binary16 convolution and attention operands,
// activations converted to the weights' partner type), what is left is single-precision
// accumulation and the rare binary16 or Q8_0 rounding that lands on the other side of a tie:
// a few binary16 ulps (1e-3) for F32 and F16 weights, more for quantized activations.
class encoder_reference : public ::testing::TestWithParam<std::tuple<encoder_case, bool>> {};

TEST_P(encoder_reference, OutputAndCrossKeysMatch) {
    if (!reference::engine_available()) GTEST_SKIP() << "no CPU backend with every operation, or no python";
    const auto [c, flash]  = GetParam();
    const std::string path = reference::model(c.dims, c.ftype);
    ASSERT_FALSE(path.empty());
    reference::engine eng(path, flash);
    ASSERT_NE(eng.ctx, nullptr);
    const int audio_ctx            = 750; // half a window keeps the reference quick; the override is tested too
    eng.state().audio_ctx_override = audio_ctx;

    const std::vector<float> pcm = reference::test_signal(12 * SORVAN_SAMPLE_RATE);
    ASSERT_EQ(sorvan_pcm_to_mel_with_state(eng.ctx, &eng.state(), pcm.data(), (int)pcm.size(), 2), 0);
    const std::string dir = reference::temp_dir();
    const std::string mel = dir + "/enc-mel.f32";
    const int n_frames    = eng.write_mel(mel);
    const int offset      = 100;
    ASSERT_TRUE(reference::run("encode --model " + path + " --mel " + mel + " --mel-frames " +
                               std::to_string(n_frames) + " --offset " + std::to_string(offset) + " --audio-ctx " +
                               std::to_string(audio_ctx) + " --engine-precision --out " + dir + "/enc.f32 --cross-k " +
                               dir + "/ck.f32"));

    ASSERT_EQ(sorvan_encode_with_state(eng.ctx, &eng.state(), offset, 2), 0);
    const int n_state = eng.ctx->model.hparams.n_audio_state;
    std::vector<float> enc((size_t)n_state * audio_ctx);
    tarn_backend_tensor_get(eng.state().enc_output, enc.data(), 0, enc.size() * sizeof(float));
    const std::vector<float> enc_ref = reference::read_floats(dir + "/enc.f32");
    ASSERT_EQ(enc_ref.size(), enc.size());
    EXPECT_LT(reference::relative_max_error(enc, enc_ref), c.tolerance);

    // Keys of every layer in the cross cache, pre-scaled; flash layers start at padded blocks.
    const std::vector<float> ck_ref = reference::read_floats(dir + "/ck.f32");
    const int n_layer               = eng.ctx->model.hparams.n_text_layer;
    const int block                 = flash ? (audio_ctx + 255) / 256 * 256 : audio_ctx;
    std::vector<tarn_fp16_t> half((size_t)n_state * audio_ctx);
    std::vector<float> ck;
    for (int il = 0; il < n_layer; ++il) {
        tarn_backend_tensor_get(eng.state().kv_cross.k, half.data(), (size_t)il * n_state * block * 2, half.size() * 2);
        for (tarn_fp16_t h : half) ck.push_back(tarn_fp16_to_fp32(h));
    }
    ASSERT_EQ(ck.size(), ck_ref.size());
    EXPECT_LT(reference::relative_max_error(ck, ck_ref), c.tolerance);
}

// Weight types with both attention paths on the tiny dimensions, and the base dimensions. F32
// files keep F32 convolution kernels, which convolve in f32; only the attention operands and the
// GELU table round to binary16 there.
const std::tuple<encoder_case, bool> ENCODER_CASES[] = {
    {{"tiny", "f32", 1e-3}, false}, {{"tiny", "f32", 1e-3}, true},  {{"tiny", "f16", 2e-3}, false},
    {{"tiny", "f16", 2e-3}, true},  {{"tiny", "q8_0", 2e-2}, true}, {{"tiny", "q4_0", 2e-2}, false},
    {{"base", "f16", 2e-3}, false},
};

INSTANTIATE_TEST_SUITE_P(Models, encoder_reference, ::testing::ValuesIn(ENCODER_CASES), [](const auto &info) {
    const encoder_case &c = std::get<0>(info.param);
    return std::string(c.dims) + "_" + c.ftype + (std::get<1>(info.param) ? "_flash" : "");
});

} // namespace
