// Voice activity model loading: header, weight tensors and their data, then the context's
// backends, LSTM state and scheduler; and its release.
//
// The graph has a fixed shape (a 4-step Fourier transform of 129 bins, four convolution layers of
// 128, 64, 64 and 128 channels, an LSTM over the last layer's channels), so a header that does not
// fit it is refused before any tensor is made: such a file would otherwise stop the process in a
// shape assertion while the graph is built.
//
// Divisions: reading, header, tensors, weight data, context set-up, entry points, release.
#include "sorvan-vad.h"

#include "sorvan-file-loader.h"
#include "sorvan-model-stream.h"
#include "tarn-alloc.h"
#include "tarn-backend.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <set>
#include <stdexcept>

namespace {

// Log prefixes: every load message, including each one from fail, names kInit, and the context
// set-up messages name kContext.
constexpr const char *kInit    = "sorvan_vad_init_with_params";
constexpr const char *kContext = "sorvan_vad_init_context";

// The first four bytes of the file, read as one native uint32, must equal this value, or nothing
// further is read.
constexpr uint32_t VAD_MAGIC = 0x7461726e;

// Shape of the graph: Fourier basis and output channels per layer.
constexpr int32_t STFT_KERNEL                                   = 256;
// Twice the Fourier bins: the real-part kernels come first and the imaginary-part kernels follow,
// which is how the magnitude step splits the convolution's output.
constexpr int32_t STFT_CHANNELS                                 = 258;
// check_header requires layer i to take OUT_CHANNELS[i - 1] channels (the bins for layer 0) and
// give OUT_CHANNELS[i]; the last value, 128, also fixes the LSTM width.
constexpr std::array<int32_t, SORVAN_VAD_N_LAYERS> OUT_CHANNELS = {128, 64, 64, 128};

// Bounds far above any model of this kind.
constexpr int32_t MAX_TEXT   = 4096;
// 1 << 20 is 1048576 samples; a window or kernel above these caps is refused as corrupt.
constexpr int32_t MAX_WINDOW = 1 << 20;
constexpr int32_t MAX_KERNEL = 64;

bool fail(const char *format, ...) SORVAN_ATTRIBUTE_FORMAT(1, 2);

// Logs a load failure in the loader's voice and returns false.
bool fail(const char *format, ...) {
    // vsnprintf cuts longer messages to 1023 characters and still ends them with a terminator.
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    SORVAN_LOG_ERROR("%s: %s", kInit, text);
    return false;
}

// ---- header ----

// The integers after the version; false after an error line.
bool read_header_ints(sorvan_model_stream &s, sorvan_vad_hparams &hp) {
    // The file order is n_window, context_size, n_encoder_layers; each read fails if the stream
    // ends first.
    if (!s.read_value(hp.n_window) || !s.read_value(hp.context_size) || !s.read_value(hp.n_encoder_layers)) {
        return fail("invalid model (file ends inside the header)\n");
    }
    // The graph has four layers; other counts would also make the per-layer lists unbounded.
    if (hp.n_encoder_layers != SORVAN_VAD_N_LAYERS) {
        return fail("invalid model (bad n_encoder_layers value %d, expected %d)\n", hp.n_encoder_layers,
                    SORVAN_VAD_N_LAYERS);
    }
    // Sized by the constant, which the check above makes equal to n_encoder_layers, so the
    // per-layer reads below stay in bounds.
    hp.encoder_in_channels.resize(SORVAN_VAD_N_LAYERS);
    hp.encoder_out_channels.resize(SORVAN_VAD_N_LAYERS);
    hp.kernel_sizes.resize(SORVAN_VAD_N_LAYERS);
    bool ok = true;
    // Each layer gives three values in order: input channels, output channels and kernel size; the
    // loop stops at the first short read.
    for (int i = 0; i < SORVAN_VAD_N_LAYERS && ok; ++i) {
        ok = s.read_value(hp.encoder_in_channels[i]) && s.read_value(hp.encoder_out_channels[i]) &&
             s.read_value(hp.kernel_sizes[i]);
    }
    ok = ok && s.read_value(hp.lstm_input_size) && s.read_value(hp.lstm_hidden_size) &&
         s.read_value(hp.final_conv_in) && s.read_value(hp.final_conv_out);
    // Returns true when every read succeeded; otherwise fail logs the message and the false comes
    // from it.
    return ok || fail("invalid model (file ends inside the header)\n");
}

void log_header(const sorvan_vad_model &m) {
    const sorvan_vad_hparams &hp = m.hparams;
    SORVAN_LOG_INFO("%s: model type: %s\n", kInit, m.type.c_str());
    SORVAN_LOG_INFO("%s: model version: %s\n", kInit, m.version.c_str());
    SORVAN_LOG_INFO("%s: n_encoder_layers = %d\n", kInit, hp.n_encoder_layers);
    for (int i = 0; i < hp.n_encoder_layers; ++i) {
        SORVAN_LOG_INFO("%s: encoder_in_channels[%d] = %d\n", kInit, i, hp.encoder_in_channels[i]);
    }
    for (int i = 0; i < hp.n_encoder_layers; ++i) {
        SORVAN_LOG_INFO("%s: encoder_out_channels[%d] = %d\n", kInit, i, hp.encoder_out_channels[i]);
    }
    SORVAN_LOG_INFO("%s: lstm_input_size = %d\n", kInit, hp.lstm_input_size);
    SORVAN_LOG_INFO("%s: lstm_hidden_size = %d\n", kInit, hp.lstm_hidden_size);
    SORVAN_LOG_INFO("%s: final_conv_in = %d\n", kInit, hp.final_conv_in);
    SORVAN_LOG_INFO("%s: final_conv_out = %d\n", kInit, hp.final_conv_out);
}

// Whether the graph can be built with these values (see the file comment).
bool check_header(const sorvan_vad_hparams &hp) {
    // lstm_input_size is the stride (hop) of the Fourier convolution in the graph, not an LSTM
    // width.
    const int32_t hop = hp.lstm_input_size;
    // Reflect padding needs more samples than it pads on each side.
    if (hp.n_window <= SORVAN_VAD_STFT_PAD || hp.n_window > MAX_WINDOW) {
        return fail("invalid model (bad n_window value %d)\n", hp.n_window);
    }
    // The Fourier convolution gives (n_window + 2 * pad - 256) / hop + 1 steps and the graph reads
    // four; if the padded window is 512 samples and hop is 128, (512 - 256) / 128 + 1 = 3, so the
    // file is refused.
    if (hop < 1 || (hp.n_window + 2 * SORVAN_VAD_STFT_PAD - STFT_KERNEL) / hop + 1 < SORVAN_VAD_STFT_STEPS ||
        hp.n_window + 2 * SORVAN_VAD_STFT_PAD < STFT_KERNEL) {
        return fail("invalid model (bad lstm_input_size value %d for a window of %d samples)\n", hop, hp.n_window);
    }
    // steps follows the time length through the layers; each layer pads one sample per side, so a
    // layer with kernel 3 and stride 2 turns 4 steps into (4 + 2 - 3) / 2 + 1 = 2.
    int32_t steps = SORVAN_VAD_STFT_STEPS;
    for (int i = 0; i < SORVAN_VAD_N_LAYERS; ++i) {
        const int32_t in_expected = i == 0 ? SORVAN_VAD_STFT_BINS : OUT_CHANNELS[i - 1];
        if (hp.encoder_in_channels[i] != in_expected || hp.encoder_out_channels[i] != OUT_CHANNELS[i]) {
            return fail("invalid model (layer %d has %d -> %d channels, expected %d -> %d)\n", i,
                        hp.encoder_in_channels[i], hp.encoder_out_channels[i], in_expected, OUT_CHANNELS[i]);
        }
        const int32_t k = hp.kernel_sizes[i];
        // A kernel longer than the padded input leaves no output step, and the encoder reads the
        // first step of the last layer.
        if (k < 1 || k > MAX_KERNEL || steps + 2 < k) {
            return fail("invalid model (bad kernel size %d of layer %d)\n", k, i);
        }
        steps = (steps + 2 - k) / SORVAN_VAD_LAYER_STRIDE[i] + 1;
    }
    // The encoder's 128 features are the LSTM input, whose weights are made as H by 4H, and the
    // read-out kernel spans the whole hidden vector, so both sizes must be 128.
    if (hp.lstm_hidden_size != OUT_CHANNELS.back() || hp.final_conv_in != hp.lstm_hidden_size) {
        return fail("invalid model (lstm_hidden_size %d and final_conv_in %d must both be %d)\n", hp.lstm_hidden_size,
                    hp.final_conv_in, OUT_CHANNELS.back());
    }
    return true;
}

bool load_header(sorvan_model_stream &s, sorvan_vad_model &m) {
    uint32_t magic = 0;
    if (!s.read(&magic, sizeof(magic)) || magic != VAD_MAGIC) return fail("invalid model data (bad magic)\n");
    int32_t type_len = 0;
    if (!s.read_value(type_len)) return fail("invalid model (file ends inside the header)\n");
    // The length is bounded before read_text so a corrupt value cannot ask for a huge or negative
    // read.
    if (type_len < 0 || type_len > MAX_TEXT) return fail("invalid model (bad model type length %d)\n", type_len);
    if (!s.read_text((uint32_t)type_len, m.type)) return fail("invalid model (file ends inside the header)\n");
    int32_t version[3] = {};
    for (int32_t &v : version) {
        if (!s.read_value(v)) return fail("invalid model (file ends inside the header)\n");
    }
    // Three integers, kept as text in the form "a.b.c" for logging.
    m.version = std::to_string(version[0]) + "." + std::to_string(version[1]) + "." + std::to_string(version[2]);
    if (!read_header_ints(s, m.hparams)) return false;
    // Logged before the check, so a refused header still shows its values.
    log_header(m);
    return check_header(m.hparams);
}

// ---- tensors ----

// The fifteen weights, created without data in the model's tensor context.
bool create_tensors(sorvan_vad_model &m) {
    const sorvan_vad_hparams &hp = m.hparams;
    // Two records per layer (weight and bias) plus the Fourier basis, four LSTM tensors and the
    // read-out weight and bias: 2 * 4 + 7 = 15.
    const size_t n_records       = 2 * (size_t)hp.n_encoder_layers + 7;
    m.weight_ctx                 = tarn_init({n_records * tarn_tensor_overhead(), nullptr, true});
    if (m.weight_ctx == nullptr) return fail("failed to create the tensor context\n");
    tarn_context *ctx = m.weight_ctx;
    // H is both the LSTM input and hidden size, since check_header made the encoder's output 128
    // wide.
    const int64_t H   = hp.lstm_hidden_size;

    // Each tensor is listed under its file name; load_weights finds records by this name and
    // compares its count with this list's size.
    auto add = [&](const std::string &name, tarn_tensor *t) {
        tarn_set_name(t, name.c_str());
        m.tensors.emplace_back(name, t);
        return t;
    };
    m.stft_forward_basis =
        add("_model.stft.forward_basis_buffer", tarn_new_tensor_3d(ctx, TARN_TYPE_F16, STFT_KERNEL, 1, STFT_CHANNELS));
    for (int i = 0; i < SORVAN_VAD_N_LAYERS; ++i) {
        const std::string prefix = "_model.encoder." + std::to_string(i) + ".reparam_conv.";
        m.encoder_w[i] =
            add(prefix + "weight", tarn_new_tensor_3d(ctx, TARN_TYPE_F16, hp.kernel_sizes[i], hp.encoder_in_channels[i],
                                                      hp.encoder_out_channels[i]));
        m.encoder_b[i] = add(prefix + "bias", tarn_new_tensor_1d(ctx, TARN_TYPE_F32, hp.encoder_out_channels[i]));
    }
    // 4H rows hold the input, forget, cell and output gate blocks in the order lstm_step slices
    // them.
    m.lstm_ih_w = add("_model.decoder.rnn.weight_ih", tarn_new_tensor_2d(ctx, TARN_TYPE_F32, H, 4 * H));
    m.lstm_hh_w = add("_model.decoder.rnn.weight_hh", tarn_new_tensor_2d(ctx, TARN_TYPE_F32, H, 4 * H));
    m.lstm_ih_b = add("_model.decoder.rnn.bias_ih", tarn_new_tensor_1d(ctx, TARN_TYPE_F32, 4 * H));
    m.lstm_hh_b = add("_model.decoder.rnn.bias_hh", tarn_new_tensor_1d(ctx, TARN_TYPE_F32, 4 * H));
    // Used as a convolution kernel of H samples that folds the hidden vector into one value.
    m.final_w   = add("_model.decoder.decoder.2.weight", tarn_new_tensor_2d(ctx, TARN_TYPE_F16, hp.final_conv_in, 1));
    m.final_b   = add("_model.decoder.decoder.2.bias", tarn_new_tensor_1d(ctx, TARN_TYPE_F32, 1));
    return true;
}

// The weights are computed on the CPU (the context never uses a GPU), so they live in host memory.
bool alloc_weights(sorvan_vad_model &m) {
    m.weight_buffer = tarn_backend_alloc_ctx_tensors_from_buft(m.weight_ctx, tarn_backend_cpu_buffer_type());
    if (m.weight_buffer == nullptr) return fail("failed to allocate the weight buffer\n");
    // A file without tensor records leaves the weights at zero rather than at whatever the memory held.
    tarn_backend_buffer_clear(m.weight_buffer, 0);
    tarn_backend_buffer_set_usage(m.weight_buffer, TARN_BUFFER_USAGE_WEIGHTS);
    SORVAN_LOG_INFO("%s: %12s total size = %8.2f MB\n", kInit, tarn_backend_buffer_name(m.weight_buffer),
                    tarn_backend_buffer_get_size(m.weight_buffer) / 1e6);
    return true;
}

// ---- weight data ----

tarn_tensor *find_tensor(const sorvan_vad_model &m, const std::string &name) {
    for (const auto &[n, t] : m.tensors) {
        if (n == name) return t;
    }
    return nullptr;
}

bool load_weights(sorvan_model_stream &s, sorvan_vad_model &m) {
    std::vector<uint8_t> staging; // for weights outside host memory
    std::set<std::string> seen;
    size_t total = 0;
    int loaded   = 0;
    for (;;) {
        sorvan_tensor_record r;
        // A bad record makes loading fail at once, with no further message here.
        const sorvan_record_status status = sorvan_read_tensor_record(s, r, kInit);
        if (status == sorvan_record_status::end) break;
        if (status == sorvan_record_status::bad) return false;
        tarn_tensor *t = find_tensor(m, r.name);
        if (t == nullptr) return fail("unknown tensor '%s' in model file\n", r.name.c_str());
        // A repeated record would let another tensor go missing while the count still matches.
        if (!seen.insert(r.name).second) return fail("tensor '%s' appears twice in model file\n", r.name.c_str());
        // The record must pass sorvan_check_tensor_record against the created tensor before any
        // data is read into it.
        if (!sorvan_check_tensor_record(r, t, kInit)) return false;

        // The size is counted only after the data has been read in full.
        const size_t nbytes = tarn_nbytes(t);
        if (!s.read_tensor_data(t, staging))
            return fail("invalid model (file ends inside the data of tensor '%s')\n", r.name.c_str());
        total += nbytes;
        ++loaded;
    }
    SORVAN_LOG_INFO("%s: model size    = %7.2f MB\n", kInit, total / 1e6);
    // With no records the weights stay at the zeros set by alloc_weights.
    if (loaded == 0) {
        SORVAN_LOG_WARN("%s: WARN no tensors loaded from model file - assuming empty model for testing\n", kInit);
        return true;
    }
    // With duplicates refused and unknown names refused, a count of 15 means each tensor got its
    // data exactly once.
    if ((size_t)loaded != m.tensors.size()) {
        return fail("ERROR not all tensors loaded from model file - expected %zu, got %d\n", m.tensors.size(), loaded);
    }
    return true;
}

// ---- context set-up ----

bool init_context(sorvan_vad_context &vctx) {
    sorvan_context_params bparams = sorvan_context_default_params();
    // The weights were placed in host memory, so the backends are started without a GPU;
    // gpu_device is still passed on.
    bparams.use_gpu               = false;
    bparams.gpu_device            = vctx.params.gpu_device;
    // A throwing backend start ends as an empty list, which is then logged and refused like any
    // other failure.
    try {
        vctx.backends = sorvan_backend_init(bparams);
    } catch (const std::runtime_error &) {
        vctx.backends.clear();
    }
    if (vctx.backends.empty()) {
        SORVAN_LOG_ERROR("%s: sorvan_backend_init() failed\n", kContext);
        return false;
    }

    const int64_t H = vctx.model.hparams.lstm_hidden_size;
    // Room for two tensor records: the hidden and cell state, H floats each.
    vctx.state_ctx  = tarn_init({2 * tarn_tensor_overhead(), nullptr, true});
    if (vctx.state_ctx == nullptr) {
        SORVAN_LOG_ERROR("%s: failed to init LSTM state tarn context\n", kContext);
        return false;
    }
    vctx.h_state = tarn_new_tensor_1d(vctx.state_ctx, TARN_TYPE_F32, H);
    vctx.c_state = tarn_new_tensor_1d(vctx.state_ctx, TARN_TYPE_F32, H);
    tarn_set_name(vctx.h_state, "h_state");
    tarn_set_name(vctx.c_state, "c_state");
    vctx.state_buffer = tarn_backend_alloc_ctx_tensors(vctx.state_ctx, vctx.backends[0]);
    if (vctx.state_buffer == nullptr) {
        SORVAN_LOG_ERROR("%s: failed to allocate memory for the VAD state\n", kContext);
        return false;
    }
    // Starts from zero; detection clears this buffer again before each call, so every call begins
    // with a fresh LSTM state.
    tarn_backend_buffer_clear(vctx.state_buffer, 0);

    // The graph builder reads the weights and the state tensors, so it is handed over only after
    // both exist.
    if (!sorvan_sched_graph_init(vctx.sched, vctx.backends, [&] { return sorvan_vad_build_graph(vctx); })) {
        SORVAN_LOG_ERROR("%s: failed to init VAD allocator\n", kContext);
        return false;
    }
    SORVAN_LOG_INFO("%s: compute buffer (VAD)   = %7.2f MB\n", kContext, sorvan_sched_size(vctx.sched) / 1e6);
    return true;
}

sorvan_vad_context *init(sorvan_model_loader *loader, sorvan_vad_context_params params, int64_t size) {
    // Without a reader nothing can be loaded; the source is still released if the loader can
    // release it.
    if (loader == nullptr || loader->read_bytes == nullptr) {
        SORVAN_LOG_ERROR("%s: failed to load model: no reader\n", kInit);
        if (loader != nullptr && loader->release != nullptr) loader->release(loader->source);
        return nullptr;
    }
    // Any return before release hands the partly built context to sorvan_vad_free.
    std::unique_ptr<sorvan_vad_context, void (*)(sorvan_vad_context *)> vctx(new sorvan_vad_context, sorvan_vad_free);
    vctx->params = params;

    sorvan_model_stream s(loader, size);
    // The chain stops at the first failing step, which has already logged why.
    const bool loaded = load_header(s, vctx->model) && create_tensors(vctx->model) && alloc_weights(vctx->model) &&
                        load_weights(s, vctx->model);
    // The source is released once reading is over, on success and failure alike, before the
    // context is set up.
    if (loader->release != nullptr) loader->release(loader->source);
    if (!loaded || !init_context(*vctx)) return nullptr;
    return vctx.release();
}

// ---- entry points ----

} // namespace

sorvan_vad_context *sorvan_vad_init_with_params(sorvan_model_loader *loader, sorvan_vad_context_params params) {
    // -1 passes on that the size of the data is not known.
    return init(loader, params, -1);
}

sorvan_vad_context *sorvan_vad_init_from_file_with_params(const char *path_model, sorvan_vad_context_params params) {
    // Only for logging, so a null path prints as text.
    const char *shown = path_model ? path_model : "(null)";
    SORVAN_LOG_INFO("%s: loading VAD model from '%s'\n", __func__, shown);
    sorvan_model_loader loader;
    int64_t size = -1;
    if (!sorvan_file_loader_open(path_model, loader, size)) {
        SORVAN_LOG_ERROR("%s: failed to open VAD model '%s'\n", __func__, shown);
        return nullptr;
    }
    sorvan_vad_context *vctx = init(&loader, params, size);
    // Recorded so a run can tell which model this context holds and load another when a different
    // path is named.
    if (vctx != nullptr) vctx->path = path_model;
    return vctx;
}

// ---- release ----

void sorvan_vad_free(sorvan_vad_context *vctx) {
    // A null context is accepted and does nothing.
    if (vctx == nullptr) return;
    tarn_backend_buffer_free(vctx->state_buffer);
    tarn_free(vctx->state_ctx);
    tarn_free(vctx->model.weight_ctx);
    tarn_backend_buffer_free(vctx->model.weight_buffer);
    // The scheduler is freed only if set-up got far enough to create it; the backends go last,
    // after the buffers and the scheduler.
    if (vctx->sched.scheduler != nullptr) sorvan_sched_free(vctx->sched);
    for (tarn_backend_t backend : vctx->backends) tarn_backend_free(backend);
    delete vctx;
}
