// A model context built in memory, for tests of the run state and its graphs: weight tensors of
// the engine's shapes, either records only (graph construction) or with random data in a CPU
// buffer, and caches on a CPU buffer without any backend.
#pragma once

#include "sorvan-impl.h"

#include <cstring>
#include <memory>
#include <random>
#include <vector>

// The field order matches the initializer in small_dims. The test_model constructor copies each
// field into sorvan_hyperparams.
struct model_dims {
    int n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer;
    int n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels;
};

// Small dimensions that keep every graph quick; head_dim 8.
inline model_dims small_dims() {
    // In field order: vocab 300, audio ctx 40, state 32, 4 heads, 2 layers; text ctx 24, state 32,
    // 4 heads, 2 layers; 16 mels. Head_dim is 32 / 4 = 8.
    return {300, 40, 32, 4, 2, 24, 32, 4, 2, 16};
}

// The context of a model with dims and weight matrices of wtype. With data, every weight is filled
// with small random values (seeded) in one CPU buffer.
struct test_model {
    std::unique_ptr<sorvan_context> ctx = std::make_unique<sorvan_context>();

    // The hyperparameters must be set before create, which reads them to size every tensor. Create
    // must in turn run before fill, which walks the tensors it made.
    test_model(const model_dims &d, tarn_type wtype, bool with_data, bool flash_attn = false, unsigned seed = 1) {
        sorvan_hyperparams &hp = ctx->model.hparams;
        hp.n_vocab             = d.n_vocab;
        hp.n_audio_ctx         = d.n_audio_ctx;
        hp.n_audio_state       = d.n_audio_state;
        hp.n_audio_head        = d.n_audio_head;
        hp.n_audio_layer       = d.n_audio_layer;
        hp.n_text_ctx          = d.n_text_ctx;
        hp.n_text_state        = d.n_text_state;
        hp.n_text_head         = d.n_text_head;
        hp.n_text_layer        = d.n_text_layer;
        hp.n_mels              = d.n_mels;
        // The defaults are assigned first so that the use_gpu and flash_attn settings below
        // override them rather than being overwritten.
        ctx->params            = sorvan_context_default_params();
        ctx->params.use_gpu    = false;
        ctx->params.flash_attn = flash_attn;
        ctx->weight_type       = wtype;
        // The bank has n_mels filters of 201 bins each, with every weight 0.01.
        ctx->model.filters     = {d.n_mels, 201, std::vector<float>((size_t)d.n_mels * 201, 0.01f)};
        create(wtype);
        if (with_data) fill(seed);
    }

    // The destructor body runs before members are destroyed, so the weight data is freed while ctx
    // still exists. Test_model never frees wctx itself; create stores it in
    // ctx->model.weight_contexts.
    ~test_model() { tarn_backend_buffer_free(wbuf); }
    // A copy would free the same wbuf twice.
    test_model(const test_model &) = delete;

    sorvan_context &operator*() { return *ctx; }

  private:
    tarn_context *wctx         = nullptr;
    tarn_backend_buffer_t wbuf = nullptr; // weight data, when made with data

    // One-dimensional tensors, used for biases and norms, are always F32 whatever the weight type.
    tarn_tensor *t1(int64_t a) { return tarn_new_tensor_1d(wctx, TARN_TYPE_F32, a); }
    tarn_tensor *t2(tarn_type t, int64_t a, int64_t b) { return tarn_new_tensor_2d(wctx, t, a, b); }

    void create(tarn_type w) {
        const sorvan_hyperparams &hp = ctx->model.hparams;
        // The per-layer counts are exact: 15 tensors per encoder layer and 24 per decoder layer.
        // The 16 covers the 11 global tensors with room to spare. With small_dims this gives 16 +
        // 30 + 48 = 94 records.
        const size_t n_tensors       = 16 + 15 * hp.n_audio_layer + 24 * hp.n_text_layer;
        // The context holds only tensor records, sized by their overhead. Data, if any, comes from
        // the CPU buffer that fill allocates.
        wctx                         = tarn_init({n_tensors * tarn_tensor_overhead(), nullptr, true});
        ctx->model.weight_contexts.emplace_back(wctx);
        sorvan_model_data &m = ctx->model;
        const int64_t sa = hp.n_audio_state, st = hp.n_text_state;
        m.enc_pos_embedding   = t2(TARN_TYPE_F32, sa, hp.n_audio_ctx);
        // Both convolution weights are F16 with kernel width 3, whatever wtype is.
        m.enc_conv1_weight    = tarn_new_tensor_3d(wctx, TARN_TYPE_F16, 3, hp.n_mels, sa);
        m.enc_conv1_bias      = t2(TARN_TYPE_F32, 1, sa);
        m.enc_conv2_weight    = tarn_new_tensor_3d(wctx, TARN_TYPE_F16, 3, sa, sa);
        m.enc_conv2_bias      = t2(TARN_TYPE_F32, 1, sa);
        m.enc_ln_post_weight  = t1(sa);
        m.enc_ln_post_bias    = t1(sa);
        m.dec_pos_embedding   = t2(TARN_TYPE_F32, st, hp.n_text_ctx);
        // The token embedding uses wtype, so with a quantized type it goes through the quantizer
        // in fill.
        m.dec_token_embedding = t2(w, st, hp.n_vocab);
        m.dec_ln_weight       = t1(st);
        m.dec_ln_bias         = t1(st);
        for (int i = 0; i < hp.n_audio_layer; ++i) {
            sorvan_layer_encoder l;
            l.mlp_ln_weight = t1(sa), l.mlp_ln_bias = t1(sa);
            l.mlp_0_weight = t2(w, sa, 4 * sa), l.mlp_0_bias = t1(4 * sa);
            l.mlp_1_weight = t2(w, 4 * sa, sa), l.mlp_1_bias = t1(sa);
            l.attn_ln_weight = t1(sa), l.attn_ln_bias = t1(sa);
            l.attn_q_weight = t2(w, sa, sa), l.attn_q_bias = t1(sa);
            // The key projections have no bias, both here and in the decoder layers.
            l.attn_k_weight = t2(w, sa, sa);
            l.attn_v_weight = t2(w, sa, sa), l.attn_v_bias = t1(sa);
            l.attn_out_weight = t2(w, sa, sa), l.attn_out_bias = t1(sa);
            m.encoder_layers.push_back(l);
        }
        for (int i = 0; i < hp.n_text_layer; ++i) {
            sorvan_layer_decoder l;
            l.mlp_ln_weight = t1(st), l.mlp_ln_bias = t1(st);
            l.mlp_0_weight = t2(w, st, 4 * st), l.mlp_0_bias = t1(4 * st);
            l.mlp_1_weight = t2(w, 4 * st, st), l.mlp_1_bias = t1(st);
            l.attn_ln_weight = t1(st), l.attn_ln_bias = t1(st);
            l.attn_q_weight = t2(w, st, st), l.attn_q_bias = t1(st);
            l.attn_k_weight = t2(w, st, st);
            l.attn_v_weight = t2(w, st, st), l.attn_v_bias = t1(st);
            l.attn_out_weight = t2(w, st, st), l.attn_out_bias = t1(st);
            l.cross_ln_weight = t1(st), l.cross_ln_bias = t1(st);
            l.cross_q_weight = t2(w, st, st), l.cross_q_bias = t1(st);
            // Cross-attention keys and values take the encoder width sa as their first dimension.
            // With small_dims, sa equals st, so swapping them would not show.
            l.cross_k_weight = t2(w, sa, st);
            l.cross_v_weight = t2(w, sa, st), l.cross_v_bias = t1(st);
            l.cross_out_weight = t2(w, st, st), l.cross_out_bias = t1(st);
            m.decoder_layers.push_back(l);
        }
    }

    // Random values in a CPU buffer: F32 and F16 directly, other types through the quantizer.
    void fill(unsigned seed) {
        // All tensors of wctx are placed in one CPU buffer, which must exist before
        // tarn_backend_tensor_set writes into it.
        wbuf = tarn_backend_alloc_ctx_tensors_from_buft(wctx, tarn_backend_cpu_buffer_type());
        // Tensors are visited in creation order and draw from one seeded stream, so the same seed
        // and dims give the same weights.
        std::mt19937 rng(seed);
        std::normal_distribution<float> dist(0.0f, 0.2f);
        for (tarn_tensor *t = tarn_get_first_tensor(wctx); t; t = tarn_get_next_tensor(wctx, t)) {
            std::vector<float> x(tarn_nelements(t));
            for (float &v : x) v = dist(rng);
            std::vector<uint8_t> bytes(tarn_nbytes(t));
            if (t->type == TARN_TYPE_F32) {
                memcpy(bytes.data(), x.data(), bytes.size());
            } else if (t->type == TARN_TYPE_F16) {
                tarn_fp32_to_fp16_row(x.data(), (tarn_fp16_t *)bytes.data(), (int64_t)x.size());
            } else {
                // Each of the tarn_nrows(t) rows of ne[0] values is quantized, starting at row 0
                // and without importance weights.
                tarn_quantize_chunk(t->type, x.data(), bytes.data(), 0, tarn_nrows(t), t->ne[0], nullptr);
            }
            tarn_backend_tensor_set(t, bytes.data(), 0, bytes.size());
        }
    }
};

// One cache of n_state x n_layer x capacity F16 elements in a CPU buffer, as the state makes it.
struct test_cache {
    tarn_context *ctx = nullptr;

    // K and V each hold n_state x n_layer x capacity F16 elements in one flat tensor. Every cell
    // is reset to its default value.
    test_cache(sorvan_kv_cache &cache, int64_t n_state, int64_t n_layer, uint32_t capacity) {
        // The context has room for exactly the two tensor records k and v.
        ctx            = tarn_init({2 * tarn_tensor_overhead(), nullptr, true});
        cache.capacity = capacity;
        cache.cells.assign(capacity, sorvan_kv_cell{});
        cache.k      = tarn_new_tensor_1d(ctx, TARN_TYPE_F16, n_state * n_layer * capacity);
        cache.v      = tarn_new_tensor_1d(ctx, TARN_TYPE_F16, n_state * n_layer * capacity);
        cache.buffer = tarn_backend_alloc_ctx_tensors_from_buft(ctx, tarn_backend_cpu_buffer_type());
        // The destructor frees this copy, so cache.buffer, cache.k and cache.v dangle once
        // test_cache is gone. The cache must not be used after that.
        buffer       = cache.buffer;
    }
    ~test_cache() {
        tarn_backend_buffer_free(buffer);
        tarn_free(ctx);
    }
    // A copy would free the buffer and the context twice.
    test_cache(const test_cache &) = delete;

  private:
    tarn_backend_buffer_t buffer = nullptr;
};
