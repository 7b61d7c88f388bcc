// Voice activity detection: the one-window graph (Fourier magnitudes by convolution, four
// convolution layers, one LSTM step, a linear read-out) and detection over every window of the
// audio with the LSTM state carried from window to window.
//
// Divisions: graph, detection, probabilities.
#include "sorvan-vad.h"

#include "tarn-alloc.h"
#include "tarn-backend.h"

#include <algorithm>

namespace {

// Magnitudes [steps, bins] of the reflect-padded window: the basis holds the real parts' kernels
// in its first bins output channels and the imaginary parts' in the next ones.
tarn_tensor *stft_magnitude(tarn_context *ctx0, const sorvan_vad_model &m, tarn_tensor *frame) {
    tarn_tensor *padded = tarn_pad_reflect_1d(ctx0, frame, SORVAN_VAD_STFT_PAD, SORVAN_VAD_STFT_PAD);
    tarn_tensor *stft   = tarn_conv_1d(ctx0, m.stft_forward_basis, padded, m.hparams.lstm_input_size, 0, 1);
    const size_t nb1    = stft->nb[1];
    tarn_tensor *re = tarn_cont(ctx0, tarn_view_2d(ctx0, stft, SORVAN_VAD_STFT_STEPS, SORVAN_VAD_STFT_BINS, nb1, 0));
    tarn_tensor *im = tarn_cont(
        ctx0, tarn_view_2d(ctx0, stft, SORVAN_VAD_STFT_STEPS, SORVAN_VAD_STFT_BINS, nb1, SORVAN_VAD_STFT_BINS * nb1));
    // Squares as products: the CPU backend has no square kernel of its own.
    return tarn_sqrt(ctx0, tarn_add(ctx0, tarn_mul(ctx0, re, re), tarn_mul(ctx0, im, im)));
}

// The convolution stack; returns the first time step of the last layer as a vector.
tarn_tensor *encoder(tarn_context *ctx0, const sorvan_vad_model &m, tarn_tensor *cur) {
    for (int i = 0; i < SORVAN_VAD_N_LAYERS; ++i) {
        const int64_t n_out = m.hparams.encoder_out_channels[i];
        cur                 = tarn_conv_1d(ctx0, m.encoder_w[i], cur, SORVAN_VAD_LAYER_STRIDE[i], 1, 1);
        cur                 = tarn_relu(ctx0, tarn_add(ctx0, cur, tarn_reshape_2d(ctx0, m.encoder_b[i], 1, n_out)));
    }
    const int64_t n_features = cur->ne[1];
    tarn_tensor *first       = tarn_cont(ctx0, tarn_view_2d(ctx0, cur, 1, n_features, cur->nb[1], 0));
    return tarn_reshape_1d(ctx0, first, n_features);
}

// One LSTM step from the context's state; the new cell and hidden values are copied into the
// state by the graph itself, after every read of the old ones.
tarn_tensor *lstm_step(tarn_context *ctx0, tarn_cgraph *gf, sorvan_vad_context &vctx, tarn_tensor *x) {
    const sorvan_vad_model &m = vctx.model;
    const int64_t H           = m.hparams.lstm_hidden_size;
    tarn_tensor *in           = tarn_add(ctx0, tarn_mul_mat(ctx0, m.lstm_ih_w, x), m.lstm_ih_b);
    tarn_tensor *rec          = tarn_add(ctx0, tarn_mul_mat(ctx0, m.lstm_hh_w, vctx.h_state), m.lstm_hh_b);
    tarn_tensor *gates        = tarn_add(ctx0, in, rec);
    const size_t es           = tarn_element_size(gates);
    auto block                = [&](int k) { return tarn_view_1d(ctx0, gates, H, k * H * es); };

    tarn_tensor *i = tarn_sigmoid(ctx0, block(0));
    tarn_tensor *f = tarn_sigmoid(ctx0, block(1));
    tarn_tensor *g = tarn_tanh(ctx0, block(2));
    tarn_tensor *o = tarn_sigmoid(ctx0, block(3));

    tarn_tensor *c = tarn_add(ctx0, tarn_mul(ctx0, f, vctx.c_state), tarn_mul(ctx0, i, g));
    tarn_tensor *h = tarn_mul(ctx0, o, tarn_tanh(ctx0, c));
    tarn_build_forward_expand(gf, tarn_cpy(ctx0, c, vctx.c_state));
    tarn_build_forward_expand(gf, tarn_cpy(ctx0, h, vctx.h_state));
    return h;
}

} // namespace

// ---- graph ----

tarn_cgraph *sorvan_vad_build_graph(sorvan_vad_context &vctx) {
    const sorvan_vad_model &m   = vctx.model;
    tarn_context_params cparams = {vctx.sched.record_memory.size(), vctx.sched.record_memory.data(), true};
    tarn_context *ctx0          = tarn_init(cparams);
    tarn_cgraph *gf             = tarn_new_graph(ctx0);

    tarn_tensor *frame = tarn_new_tensor_1d(ctx0, TARN_TYPE_F32, m.hparams.n_window);
    tarn_set_name(frame, "frame");
    tarn_set_input(frame);

    tarn_tensor *x = encoder(ctx0, m, stft_magnitude(ctx0, m, frame));
    tarn_tensor *h = lstm_step(ctx0, gf, vctx, x);

    // The read-out is a convolution whose kernel spans the whole hidden vector: one value.
    tarn_tensor *out  = tarn_conv_1d(ctx0, m.final_w, tarn_relu(ctx0, h), 1, 0, 1);
    tarn_tensor *prob = tarn_sigmoid(ctx0, tarn_add(ctx0, tarn_reshape_1d(ctx0, out, 1), m.final_b));
    tarn_set_name(prob, "prob");
    tarn_set_output(prob);
    tarn_build_forward_expand(gf, prob);
    tarn_free(ctx0);
    return gf;
}

// ---- detection ----

bool sorvan_vad_detect_speech(sorvan_vad_context *vctx, const float *samples, int n_samples) {
    const char *f       = "sorvan_vad_detect_speech";
    const int64_t start = tarn_time_us();
    const int W         = vctx->model.hparams.n_window;
    SORVAN_LOG_INFO("%s: detecting speech in %d samples\n", f, n_samples);
    if (n_samples < 0 || (n_samples > 0 && samples == nullptr)) {
        SORVAN_LOG_ERROR("%s: invalid input of %d samples\n", f, n_samples);
        return false;
    }
    const int n_chunks = (int)(((int64_t)n_samples + W - 1) / W);
    SORVAN_LOG_INFO("%s: n_chunks: %d\n", f, n_chunks);
    tarn_backend_buffer_clear(vctx->state_buffer, 0);
    vctx->probs.assign(n_chunks, 0.0f);
    SORVAN_LOG_INFO("%s: props size: %u\n", f, (unsigned)vctx->probs.size());

    tarn_cgraph *gf = sorvan_vad_build_graph(*vctx);
    if (!tarn_backend_sched_alloc_graph(vctx->sched.scheduler, gf)) {
        SORVAN_LOG_ERROR("%s: failed to allocate the compute buffer\n", f);
        return false;
    }
    tarn_tensor *frame = tarn_graph_get_tensor(gf, "frame");
    tarn_tensor *prob  = tarn_graph_get_tensor(gf, "prob");

    std::vector<float> window(W);
    bool ok = true;
    for (int i = 0; i < n_chunks && ok; ++i) {
        const int64_t offset = (int64_t)i * W;
        const int len        = (int)std::min<int64_t>(W, n_samples - offset);
        std::copy(samples + offset, samples + offset + len, window.begin());
        if (len < W) {
            SORVAN_LOG_INFO("%s: chunk_len: %d < n_window: %d\n", f, len, W);
            std::fill(window.begin() + len, window.end(), 0.0f);
        }
        tarn_backend_tensor_set(frame, window.data(), 0, tarn_nbytes(frame));
        ok = sorvan_sched_graph_compute(vctx->sched.scheduler, gf, vctx->params.n_threads, false);
        if (!ok) {
            // Probabilities left unset would read as silence: the detection as a whole fails.
            SORVAN_LOG_ERROR("%s: failed to compute VAD graph\n", f);
            break;
        }
        tarn_backend_tensor_get(prob, &vctx->probs[i], 0, sizeof(float));
    }
    vctx->t_vad_us += tarn_time_us() - start;
    SORVAN_LOG_INFO("%s: vad time = %.2f ms processing %d samples\n", f, (tarn_time_us() - start) / 1000.0, n_samples);
    tarn_backend_sched_reset(vctx->sched.scheduler);
    return ok;
}

// ---- probabilities ----

int sorvan_vad_n_probs(sorvan_vad_context *vctx) {
    return (int)vctx->probs.size();
}

float *sorvan_vad_probs(sorvan_vad_context *vctx) {
    return vctx->probs.data();
}
