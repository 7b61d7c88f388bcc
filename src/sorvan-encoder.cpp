// sorvan-encoder.cpp: the encoder: convolution front end, transformer layers and the projection
// of the encoder output into the cross-attention cache.
//
// Divisions: shared helpers, front-end graph, encoder graph, cross graph, encoding.
//
// With fused attention the keys and values sit in caches padded to 256 cells, but only the
// window's n_ctx cells are attended: the cells past the window hold whatever an earlier, longer
// window left there, and attending to them would make a result depend on history.
#include "sorvan-impl.h"

#include <algorithm>
#include <cmath>

// ---- shared helpers ----

namespace {

// A context over the scheduler's record memory: tensor records only, never data.
tarn_context *record_context(sorvan_sched &sched) {
    // The third field asks for records only, so tensors built here need backend allocation. The
    // graph itself lives in sched.record_memory and stays usable after tarn_free, until the next
    // build over the same scheduler overwrites that memory.
    tarn_context_params params = {sched.record_memory.size(), sched.record_memory.data(), true};
    return tarn_init(params);
}

int64_t pad_256(int64_t n) {
    // Rounds up to a multiple of 256: 1500 -> 1536, 256 -> 256, 0 -> 0.
    return (n + 255) / 256 * 256;
}

// cur * weight + bias after a layer normalisation.
tarn_tensor *norm_affine(tarn_context *ctx0, tarn_tensor *x, tarn_tensor *w, tarn_tensor *b, float eps) {
    // Normalises along the first dimension, then scales and shifts each element by the matching
    // weight and bias entries.
    return tarn_add(ctx0, tarn_mul(ctx0, tarn_norm(ctx0, x, eps), w), b);
}

} // namespace

bool sorvan_sched_graph_compute(tarn_backend_sched_t sched, tarn_cgraph *graph, int n_threads, bool reset,
                                tarn_abort_callback abort_callback, void *abort_callback_data) {
    // Thread count and abort callback are set through addresses looked up at run time, because a
    // backend may export neither; a backend with no device or registry is skipped.
    for (int i = 0; i < tarn_backend_sched_get_n_backends(sched); ++i) {
        tarn_backend_t backend = tarn_backend_sched_get_backend(sched, i);
        tarn_backend_dev_t dev = tarn_backend_get_device(backend);
        tarn_backend_reg_t reg = dev ? tarn_backend_dev_backend_reg(dev) : nullptr;
        if (reg == nullptr) continue;
        auto set_n_threads =
            (tarn_backend_set_n_threads_t)tarn_backend_reg_get_proc_address(reg, "tarn_backend_set_n_threads");
        if (set_n_threads) set_n_threads(backend, n_threads);
        // Set on every run, also to none: a callback of an earlier run must not stop this one.
        auto set_abort = (tarn_backend_set_abort_callback_t)tarn_backend_reg_get_proc_address(
            reg, "tarn_backend_set_abort_callback");
        if (set_abort) set_abort(backend, abort_callback, abort_callback_data);
    }
    const tarn_status status = tarn_backend_sched_graph_compute(sched, graph);
    // The scheduler is reset on failure, and on success when asked. Returning the status after the
    // reset lets a caller retry with a fresh allocation.
    if (status != TARN_STATUS_SUCCESS || reset) tarn_backend_sched_reset(sched);
    return status == TARN_STATUS_SUCCESS;
}

// ---- front-end graph ----

tarn_cgraph *sorvan_build_graph_conv(sorvan_context &ctx, sorvan_state &state) {
    const sorvan_model_data &model = ctx.model;
    const int64_t n_ctx            = sorvan_state_n_audio_ctx(ctx, state);
    tarn_context *ctx0             = record_context(state.conv_sched);
    tarn_cgraph *gf                = tarn_new_graph(ctx0);

    // The input holds 2 n_ctx mel frames (3000 for n_ctx 1500). The second convolution's stride of
    // 2 halves them to n_ctx positions, the encoder's context length.
    tarn_tensor *mel = tarn_new_tensor_2d(ctx0, TARN_TYPE_F32, 2 * n_ctx, model.hparams.n_mels);
    tarn_set_name(mel, "mel");
    tarn_set_input(mel);

    tarn_tensor *cur = tarn_conv_1d_ph(ctx0, model.enc_conv1_weight, mel, 1, 1);
    cur              = tarn_gelu(ctx0, tarn_add(ctx0, cur, model.enc_conv1_bias));
    cur              = tarn_conv_1d_ph(ctx0, model.enc_conv2_weight, cur, 2, 1);
    cur              = tarn_gelu(ctx0, tarn_add(ctx0, cur, model.enc_conv2_bias));

    tarn_set_name(cur, "embd_conv");
    tarn_set_output(cur);
    // Kept in the state because the encoder graph, built and run after this one, reads it through
    // a view.
    state.embd_conv = cur;
    tarn_build_forward_expand(gf, cur);
    tarn_free(ctx0);
    return gf;
}

// ---- encoder graph ----

namespace {

// Self-attention of one layer on the normalised input cur [n_state, n_ctx].
tarn_tensor *encoder_attention(tarn_context *ctx0, tarn_cgraph *gf, sorvan_context &ctx, sorvan_state &state,
                               const sorvan_layer_encoder &layer, tarn_tensor *cur, int64_t n_ctx) {
    const sorvan_hyperparams &hp = ctx.model.hparams;
    const int64_t n_state        = hp.n_audio_state;
    const int64_t n_head         = hp.n_audio_head;
    const int64_t head_dim       = n_state / n_head;
    // For example, a head_dim of 64 gives a scale of 0.125.
    const float scale            = 1.0f / std::sqrt(float(head_dim));

    tarn_tensor *Q = tarn_add(ctx0, tarn_mul_mat(ctx0, layer.attn_q_weight, cur), layer.attn_q_bias);
    // Keys get no bias, unlike queries and values.
    tarn_tensor *K = tarn_mul_mat(ctx0, layer.attn_k_weight, cur);
    tarn_tensor *V = tarn_add(ctx0, tarn_mul_mat(ctx0, layer.attn_v_weight, cur), layer.attn_v_bias);

    tarn_tensor *Qh = tarn_permute(ctx0, tarn_reshape_3d(ctx0, Q, head_dim, n_head, n_ctx), 0, 2, 1, 3);

    // The copies into the padded cache are expanded into the graph ahead of the attention that
    // reads them. Each view picks head h's head_dim slice from every one of the first n_ctx cells:
    // cells are n_state elements apart and heads are head_dim elements apart.
    if (ctx.params.flash_attn) {
        const sorvan_kv_cache &kv = state.kv_pad;
        const size_t es           = tarn_element_size(kv.k);
        tarn_build_forward_expand(gf, tarn_cpy(ctx0, K, tarn_view_1d(ctx0, kv.k, n_ctx * n_state, 0)));
        tarn_build_forward_expand(gf, tarn_cpy(ctx0, V, tarn_view_1d(ctx0, kv.v, n_ctx * n_state, 0)));
        tarn_tensor *Kh  = tarn_view_3d(ctx0, kv.k, head_dim, n_ctx, n_head, n_state * es, head_dim * es, 0);
        tarn_tensor *Vh  = tarn_view_3d(ctx0, kv.v, head_dim, n_ctx, n_head, n_state * es, head_dim * es, 0);
        // No mask is passed, and max_bias and softcap are 0, so all n_ctx cells take part in the
        // attention.
        tarn_tensor *out = tarn_flash_attn_ext(ctx0, Qh, Kh, Vh, nullptr, scale, 0.0f, 0.0f);
        return tarn_reshape_2d(ctx0, out, n_state, n_ctx);
    }
    // Keys are cast to F16. mul_mat(Kh, Qh) gives scores of key position by query position per
    // head, and the softmax normalises them over the keys. V is permuted so that mul_mat(Vh, P)
    // yields [head_dim, n_ctx, n_head], which is then permuted back and made contiguous as
    // [n_state, n_ctx].
    tarn_tensor *Kh = tarn_permute(
        ctx0, tarn_cast(ctx0, tarn_reshape_3d(ctx0, K, head_dim, n_head, n_ctx), TARN_TYPE_F16), 0, 2, 1, 3);
    tarn_tensor *P  = tarn_soft_max_ext(ctx0, tarn_mul_mat(ctx0, Kh, Qh), nullptr, scale, 0.0f);
    tarn_tensor *Vh = tarn_cast(ctx0, tarn_permute(ctx0, tarn_reshape_3d(ctx0, V, head_dim, n_head, n_ctx), 1, 2, 0, 3),
                                TARN_TYPE_F16);
    tarn_tensor *KQV = tarn_mul_mat(ctx0, Vh, P);
    return tarn_cont_2d(ctx0, tarn_permute(ctx0, KQV, 0, 2, 1, 3), n_state, n_ctx);
}

} // namespace

tarn_cgraph *sorvan_build_graph_encoder(sorvan_context &ctx, sorvan_state &state) {
    const sorvan_model_data &model = ctx.model;
    const sorvan_hyperparams &hp   = model.hparams;
    const int64_t n_ctx            = sorvan_state_n_audio_ctx(ctx, state);
    const int64_t n_state          = hp.n_audio_state;
    const float eps                = hp.norm_eps;
    // The padded cache must exist before any build, even though only the fused-attention path uses
    // it.
    SORVAN_ASSERT(!!state.kv_pad.buffer);

    tarn_context *ctx0 = record_context(state.encode_sched);
    // A custom size of 4096 nodes with no gradients, since each layer adds many nodes.
    tarn_cgraph *gf    = tarn_new_graph_custom(ctx0, 4096, false);

    tarn_tensor *x   = tarn_view_tensor(ctx0, state.embd_conv);
    tarn_tensor *pe  = tarn_view_2d(ctx0, model.enc_pos_embedding, n_state, n_ctx, model.enc_pos_embedding->nb[1], 0);
    // The convolution output is transposed and made contiguous to [n_state, n_ctx], then added to
    // the first n_ctx rows of the positional embedding.
    tarn_tensor *inp = tarn_add(ctx0, pe, tarn_cont(ctx0, tarn_transpose(ctx0, x)));

    // Each layer normalises before attention and before the MLP, then adds the block's output back
    // to its input: inp -> mid -> inp.
    for (const sorvan_layer_encoder &layer : model.encoder_layers) {
        tarn_tensor *cur = norm_affine(ctx0, inp, layer.attn_ln_weight, layer.attn_ln_bias, eps);
        cur              = encoder_attention(ctx0, gf, ctx, state, layer, cur, n_ctx);
        cur              = tarn_add(ctx0, tarn_mul_mat(ctx0, layer.attn_out_weight, cur), layer.attn_out_bias);
        tarn_tensor *mid = tarn_add(ctx0, cur, inp);

        cur = norm_affine(ctx0, mid, layer.mlp_ln_weight, layer.mlp_ln_bias, eps);
        cur = tarn_gelu(ctx0, tarn_add(ctx0, tarn_mul_mat(ctx0, layer.mlp_0_weight, cur), layer.mlp_0_bias));
        cur = tarn_add(ctx0, tarn_mul_mat(ctx0, layer.mlp_1_weight, cur), layer.mlp_1_bias);
        inp = tarn_add(ctx0, cur, mid);
    }

    tarn_tensor *out = norm_affine(ctx0, inp, model.enc_ln_post_weight, model.enc_ln_post_bias, eps);
    tarn_build_forward_expand(gf, out);
    // Kept for the cross graph, which projects it once per decoder layer.
    state.enc_output = out;
    tarn_free(ctx0);
    return gf;
}

// ---- cross graph ----

tarn_cgraph *sorvan_build_graph_cross(sorvan_context &ctx, sorvan_state &state) {
    const sorvan_model_data &model = ctx.model;
    const sorvan_hyperparams &hp   = model.hparams;
    const int64_t n_ctx            = sorvan_state_n_audio_ctx(ctx, state);
    const int64_t n_ctx_pad        = pad_256(n_ctx);
    const int64_t n_state          = hp.n_audio_state;
    const int64_t n_head           = hp.n_audio_head;
    // The head-size factor is head_dim^-0.25, about 0.354 for head_dim 64, applied to the cross
    // keys here once per window.
    const float kscale             = (float)std::pow((double)(float)(n_state / n_head), -0.25);
    const bool flash               = ctx.params.flash_attn;

    tarn_context *ctx0 = record_context(state.cross_sched);
    tarn_cgraph *gf    = tarn_new_graph(ctx0);
    tarn_tensor *x     = tarn_view_tensor(ctx0, state.enc_output);

    const sorvan_kv_cache &kv = state.kv_cross;
    const size_t es           = tarn_element_size(kv.k);
    for (size_t il = 0; il < model.decoder_layers.size(); ++il) {
        const sorvan_layer_decoder &layer = model.decoder_layers[il];
        tarn_tensor *Kc                   = tarn_scale(ctx0, tarn_mul_mat(ctx0, layer.cross_k_weight, x), kscale);
        tarn_tensor *Vc = tarn_add(ctx0, tarn_mul_mat(ctx0, layer.cross_v_weight, x), layer.cross_v_bias);
        tarn_tensor *k_dst;
        tarn_tensor *v_dst;
        if (flash) {
            // Each layer's block starts at a multiple of the padded length: with n_state 512,
            // n_ctx 1500 (padded to 1536) and 2-byte elements, layer 1 starts at 512 x 1536 x 2
            // bytes. Only the first n_state x n_ctx elements are written.
            const size_t at = il * n_state * n_ctx_pad * es;
            k_dst           = tarn_view_1d(ctx0, kv.k, n_state * n_ctx, at);
            v_dst           = tarn_view_1d(ctx0, kv.v, n_state * n_ctx, at);
        } else {
            // Without fused attention the layers are packed at the exact n_ctx. Values are stored
            // transposed, each channel's n_ctx positions contiguous with a row stride of n_ctx
            // elements.
            const size_t at = il * n_state * n_ctx * es;
            Vc              = tarn_transpose(ctx0, tarn_reshape_2d(ctx0, Vc, n_state, n_ctx));
            k_dst           = tarn_view_1d(ctx0, kv.k, n_state * n_ctx, at);
            v_dst           = tarn_view_2d(ctx0, kv.v, n_ctx, n_state, n_ctx * es, at);
        }
        // The copies are this graph's only results, so expanding them is what makes the
        // projections run.
        tarn_build_forward_expand(gf, tarn_cpy(ctx0, Kc, k_dst));
        tarn_build_forward_expand(gf, tarn_cpy(ctx0, Vc, v_dst));
    }
    tarn_free(ctx0);
    return gf;
}

// ---- encoding ----

namespace {

// Copies frames offset … offset + 2 n_ctx - 1 of every band into the "mel" input; frames past
// the spectrogram's end are 0.
void fill_mel_input(const sorvan_state &state, int offset, int64_t n_ctx, std::vector<float> &dst) {
    const sorvan_mel &mel = state.mel;
    const int64_t n_cols  = 2 * n_ctx;
    // The buffer is zeroed first, so frames before 0 or past n_len_padded stay 0.
    dst.assign((size_t)n_cols * mel.n_bands, 0.0f);
    const int64_t end = std::min<int64_t>(offset + n_cols, mel.n_len_padded);
    for (int j = 0; j < mel.n_bands; ++j) {
        // A negative offset leaves the leading columns zero: with offset -100, columns 0 … 99 stay
        // 0 and frame 0 lands in column 100.
        for (int64_t i = std::max(offset, 0); i < end; ++i) {
            dst[(size_t)j * n_cols + (i - offset)] = mel.data[(size_t)j * mel.n_len_padded + i];
        }
    }
}

bool run_graph(sorvan_sched &sched, tarn_cgraph *gf, int n_threads, tarn_abort_callback abort_callback,
               void *abort_callback_data) {
    // The graph is allocated on the scheduler before it runs, and the scheduler is reset after
    // every run.
    if (!tarn_backend_sched_alloc_graph(sched.scheduler, gf)) return false;
    return sorvan_sched_graph_compute(sched.scheduler, gf, n_threads, true, abort_callback, abort_callback_data);
}

} // namespace

bool sorvan_encode_internal(sorvan_context &ctx, sorvan_state &state, int mel_offset, int n_threads,
                            tarn_abort_callback abort_callback, void *abort_callback_data) {
    const int64_t t_start_us = tarn_time_us();
    const int64_t n_ctx      = sorvan_state_n_audio_ctx(ctx, state);

    tarn_cgraph *gf = sorvan_build_graph_conv(ctx, state);
    // The graph must be allocated before its "mel" input can receive data, so allocation precedes
    // filling and setting the input.
    if (!tarn_backend_sched_alloc_graph(state.conv_sched.scheduler, gf)) return false;
    fill_mel_input(state, mel_offset, n_ctx, state.inp_mel);
    tarn_tensor *mel = tarn_graph_get_tensor(gf, "mel");
    tarn_backend_tensor_set(mel, state.inp_mel.data(), 0, tarn_nbytes(mel));
    if (!sorvan_sched_graph_compute(state.conv_sched.scheduler, gf, n_threads, true, abort_callback,
                                    abort_callback_data)) {
        return false;
    }
    // The stages run in order, conv, encoder, cross, each reading what the previous one left in
    // the state; any failure stops the encoding.
    if (!run_graph(state.encode_sched, sorvan_build_graph_encoder(ctx, state), n_threads, abort_callback,
                   abort_callback_data)) {
        return false;
    }
    if (!run_graph(state.cross_sched, sorvan_build_graph_cross(ctx, state), n_threads, abort_callback,
                   abort_callback_data)) {
        return false;
    }

    // Time and count are added only when all three graphs have succeeded.
    state.t_encode_us += tarn_time_us() - t_start_us;
    state.n_encode++;
    // Even when every graph succeeded, an abort raised by then makes the call report failure.
    return abort_callback ? !abort_callback(abort_callback_data) : true;
}

int sorvan_encode_with_state(sorvan_context *ctx, sorvan_state *state, int offset, int n_threads) {
    if (!sorvan_encode_internal(*ctx, *state, offset, n_threads, nullptr, nullptr)) {
        SORVAN_LOG_ERROR("%s: failed to eval\n", __func__);
        return -1;
    }
    return 0;
}

int sorvan_encode(sorvan_context *ctx, int offset, int n_threads) {
    // This entry point works only on the context's default state; any failure is logged and
    // returned as -1.
    if (ctx->state == nullptr) {
        SORVAN_LOG_ERROR("%s: ERROR state was not loaded.\n", __func__);
        return -1;
    }
    if (!sorvan_encode_internal(*ctx, *ctx->state, offset, n_threads, nullptr, nullptr)) {
        SORVAN_LOG_ERROR("%s: failed to eval\n", __func__);
        return -1;
    }
    return 0;
}
