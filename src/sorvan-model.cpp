// Model loading: file and buffer readers, header and hyper-parameters, filter bank, vocabulary,
// weight placement in backend buffer types and weight data; the model facts.
//
// Every check of the file happens before the memory it guards is taken: counts and lengths are
// compared with the bytes the stream still holds (when its size is known) and with bounds far
// above any model of the family, so a corrupt file is rejected with one error line and never
// makes the loader read outside its buffers or ask for absurd amounts of memory.
//
// Divisions: header, filter bank and vocabulary, weight placement, weight data, loading, readers,
// entry points, model facts, release.
#include "sorvan-arch.h"
#include "sorvan-file-loader.h"
#include "sorvan-impl.h"
#include "sorvan-model-stream.h"
#include "tarn-alloc.h"
#include "tarn-backend.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>

const std::map<e_model, std::string> g_model_name = {
    {MODEL_UNKNOWN, "unknown"}, {MODEL_TINY, "tiny"},     {MODEL_BASE, "base"},
    {MODEL_SMALL, "small"},     {MODEL_MEDIUM, "medium"}, {MODEL_LARGE, "large"},
};

namespace {

constexpr uint32_t MODEL_MAGIC = 0x7461726e;

// Bounds far above every model of the family (largest: 51866 tokens, width 1280, 32 layers,
// 1500 audio positions, 128 mel bands).
constexpr int32_t MAX_VOCAB  = 1 << 17;
constexpr int32_t MAX_CTX    = 1 << 16;
constexpr int32_t MAX_STATE  = 1 << 16;
constexpr int32_t MAX_LAYERS = 256;
constexpr int32_t MAX_MELS   = 1024;

// The special-token layout needs the id space of the smallest vocabulary of the family.
constexpr int32_t MIN_VOCAB = 51864;

// Frequency bins of the 400-sample frames the spectrogram is computed on; a filter spans at most these.
constexpr int32_t N_FREQ_BINS = 201;

// A tensor name longer than this cannot be one of the table's names.

// Weights allocated for a file that ends after its vocabulary (a model for tests, without data).
constexpr int64_t MAX_EMPTY_MODEL_BYTES = int64_t(1) << 30;

// Logs a load failure in the "sorvan_model_load" voice and returns false, so checks read as
// `if (bad) return fail(...)`.
bool fail(const char *format, ...) SORVAN_ATTRIBUTE_FORMAT(1, 2);

bool fail(const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    SORVAN_LOG_ERROR("sorvan_model_load: %s", text);
    return false;
}

// ---- header ----

// File weight-type codes the element-type table maps; 4 to 6 are retired.
bool is_valid_ftype(int32_t code) {
    return (code >= 0 && code <= 3) || (code >= 7 && code <= 25);
}

e_model model_type_of(int32_t n_audio_layer) {
    switch (n_audio_layer) {
        case 4:
            return MODEL_TINY;
        case 6:
            return MODEL_BASE;
        case 12:
            return MODEL_SMALL;
        case 24:
            return MODEL_MEDIUM;
        case 32:
            return MODEL_LARGE;
        default:
            return MODEL_UNKNOWN;
    }
}

void log_hparams(const sorvan_hyperparams &hp, int32_t qntvr, e_model type) {
    const char *f = "sorvan_model_load";
    SORVAN_LOG_INFO("%s: n_vocab       = %d\n", f, hp.n_vocab);
    SORVAN_LOG_INFO("%s: n_audio_ctx   = %d\n", f, hp.n_audio_ctx);
    SORVAN_LOG_INFO("%s: n_audio_state = %d\n", f, hp.n_audio_state);
    SORVAN_LOG_INFO("%s: n_audio_head  = %d\n", f, hp.n_audio_head);
    SORVAN_LOG_INFO("%s: n_audio_layer = %d\n", f, hp.n_audio_layer);
    SORVAN_LOG_INFO("%s: n_text_ctx    = %d\n", f, hp.n_text_ctx);
    SORVAN_LOG_INFO("%s: n_text_state  = %d\n", f, hp.n_text_state);
    SORVAN_LOG_INFO("%s: n_text_head   = %d\n", f, hp.n_text_head);
    SORVAN_LOG_INFO("%s: n_text_layer  = %d\n", f, hp.n_text_layer);
    SORVAN_LOG_INFO("%s: n_mels        = %d\n", f, hp.n_mels);
    SORVAN_LOG_INFO("%s: ftype         = %d\n", f, hp.ftype);
    SORVAN_LOG_INFO("%s: qntvr         = %d\n", f, qntvr);
    const bool v3 = type == MODEL_LARGE && hp.n_vocab == 51866;
    SORVAN_LOG_INFO("%s: type          = %d (%s%s)\n", f, (int)type, g_model_name.at(type).c_str(), v3 ? " v3" : "");
}

bool check_range(const char *name, int32_t value, int32_t lo, int32_t hi) {
    if (value < lo || value > hi) return fail("invalid model (bad %s value %d)\n", name, value);
    return true;
}

// A width must split evenly into heads and, for quantized weights, into whole blocks per row.
bool check_width(const char *name, int32_t state, const char *head_name, int32_t heads, tarn_type wtype) {
    if (state % heads != 0) {
        return fail("invalid model (%s %d is not a multiple of %s %d)\n", name, state, head_name, heads);
    }
    const int64_t blck = tarn_blck_size(wtype);
    if (state % blck != 0) {
        return fail("invalid model (%s %d is not a multiple of the %s block size %" PRId64 ")\n", name, state,
                    tarn_type_name(wtype), blck);
    }
    return true;
}

bool check_hparams(const sorvan_hyperparams &hp, tarn_type wtype) {
    return check_range("n_vocab", hp.n_vocab, MIN_VOCAB, MAX_VOCAB) &&
           check_range("n_audio_ctx", hp.n_audio_ctx, 1, MAX_CTX) &&
           check_range("n_audio_state", hp.n_audio_state, 1, MAX_STATE) &&
           check_range("n_audio_head", hp.n_audio_head, 1, hp.n_audio_state) &&
           check_range("n_audio_layer", hp.n_audio_layer, 1, MAX_LAYERS) &&
           check_range("n_text_ctx", hp.n_text_ctx, 1, MAX_CTX) &&
           check_range("n_text_state", hp.n_text_state, 1, MAX_STATE) &&
           check_range("n_text_head", hp.n_text_head, 1, hp.n_text_state) &&
           check_range("n_text_layer", hp.n_text_layer, 1, MAX_LAYERS) &&
           check_range("n_mels", hp.n_mels, 1, MAX_MELS) &&
           check_width("n_audio_state", hp.n_audio_state, "n_audio_head", hp.n_audio_head, wtype) &&
           check_width("n_text_state", hp.n_text_state, "n_text_head", hp.n_text_head, wtype);
}

sorvan_arch_dims arch_dims(const sorvan_hyperparams &hp) {
    return {hp.n_vocab,    hp.n_audio_ctx,  hp.n_audio_state, hp.n_audio_layer,
            hp.n_text_ctx, hp.n_text_state, hp.n_text_layer,  hp.n_mels};
}

// Bytes of all weights of a model with these hyper-parameters.
int64_t weight_bytes(const sorvan_hyperparams &hp, tarn_type wtype) {
    int64_t total = 0;
    for (const sorvan_arch_tensor &t : sorvan_arch_tensors(arch_dims(hp), wtype)) {
        total += (int64_t)tarn_row_size(t.type, t.ne[0]) * t.ne[1] * t.ne[2] * t.ne[3];
    }
    return total;
}

// Magic, the eleven header integers, model type and weight type.
bool load_header(sorvan_model_stream &s, sorvan_context &ctx) {
    uint32_t magic = 0;
    if (!s.read_value(magic) || magic != MODEL_MAGIC) return fail("invalid model data (bad magic)\n");

    sorvan_hyperparams &hp  = ctx.model.hparams;
    int32_t *const fields[] = {&hp.n_vocab,       &hp.n_audio_ctx, &hp.n_audio_state, &hp.n_audio_head,
                               &hp.n_audio_layer, &hp.n_text_ctx,  &hp.n_text_state,  &hp.n_text_head,
                               &hp.n_text_layer,  &hp.n_mels,      &hp.ftype};
    for (int32_t *field : fields) {
        if (!s.read_value(*field)) return fail("invalid model (file ends inside the header)\n");
    }
    ctx.model.type = model_type_of(hp.n_audio_layer);

    const int32_t qntvr = hp.ftype / 1000;
    hp.ftype %= 1000;
    if (!is_valid_ftype(hp.ftype)) return fail("invalid model (bad ftype value %d)\n", hp.ftype);
    ctx.weight_type = tarn_ftype_to_tarn_type((tarn_ftype)hp.ftype);

    log_hparams(hp, qntvr, ctx.model.type);
    if (!check_hparams(hp, ctx.weight_type)) return false;

    // Before the vocabulary and the weights take memory: the file must be able to hold the
    // weights, unless it is a small model without data (for tests).
    const int64_t need = weight_bytes(hp, ctx.weight_type);
    if (s.size_known() && need > std::max(s.remaining(), MAX_EMPTY_MODEL_BYTES)) {
        return fail("invalid model (the weights need %" PRId64 " bytes, more than the file holds)\n", need);
    }
    return true;
}

// ---- filter bank and vocabulary ----

bool load_filters(sorvan_model_stream &s, sorvan_filters &filters, int32_t n_mels) {
    if (!s.read_value(filters.n_filters) || !s.read_value(filters.n_bins)) {
        return fail("invalid model (file ends inside the filter bank)\n");
    }
    // The spectrogram applies one filter per mel band over the bins of its frames.
    if (filters.n_filters != n_mels || filters.n_bins < 1 || filters.n_bins > N_FREQ_BINS) {
        return fail("invalid model (bad filter bank shape %d x %d, expected %d filters of 1 to %d bins)\n",
                    filters.n_filters, filters.n_bins, n_mels, N_FREQ_BINS);
    }
    filters.data.resize((size_t)filters.n_filters * filters.n_bins);
    if (!s.read(filters.data.data(), filters.data.size() * sizeof(float))) {
        return fail("invalid model (file ends inside the filter bank)\n");
    }
    return true;
}

// Reads the words, sets the special ids and names the ids the file has no word for.
bool load_vocab(sorvan_model_stream &s, sorvan_vocabulary &vocab, int32_t n_vocab) {
    int32_t n_words = 0;
    if (!s.read_value(n_words)) return fail("invalid model (file ends inside the vocabulary)\n");
    // More words than ids would give the tokenizer ids the model has no rows for.
    if (n_words < 0 || n_words > n_vocab) return fail("invalid model (bad n_words value %d)\n", n_words);

    std::string word;
    for (int32_t i = 0; i < n_words; i++) {
        uint32_t len = 0;
        if (!s.read_value(len) || !s.read_text(len, word)) {
            return fail("invalid model (file ends inside word %d of the vocabulary)\n", i);
        }
        sorvan_vocab_add_token(vocab, i, word);
    }

    sorvan_vocab_set_special_ids(vocab, n_vocab);
    if (n_words < n_vocab) {
        SORVAN_LOG_INFO("%s: adding %d extra tokens\n", "sorvan_model_load", n_vocab - n_words);
        for (int32_t id = n_words; id < n_vocab; id++) {
            sorvan_vocab_add_token(vocab, id, sorvan_vocab_extra_token_text(vocab, id));
        }
    }
    SORVAN_LOG_INFO("%s: n_langs       = %d\n", "sorvan_model_load", vocab.num_languages());
    return true;
}

// ---- weight placement ----

using buft_list_t = std::vector<std::pair<tarn_backend_dev_t, tarn_backend_buffer_type_t>>;

using get_extra_bufts_fn = tarn_backend_buffer_type_t *(*)(tarn_backend_dev_t);

bool is_gpu(tarn_backend_dev_t dev) {
    const auto type = tarn_backend_dev_type(dev);
    return type == TARN_BACKEND_DEVICE_TYPE_GPU || type == TARN_BACKEND_DEVICE_TYPE_INTEGRATED_GPU;
}

// Candidate buffer types for weights, most preferred first: the chosen GPU, the CPU's extra
// (repacking) types, then the plain CPU type, which accepts every weight.
buft_list_t make_buft_list(const sorvan_context_params &params) {
    buft_list_t list;
    if (params.use_gpu) {
        int n_gpu = 0;
        for (size_t i = 0; i < tarn_backend_dev_count(); i++) {
            tarn_backend_dev_t dev = tarn_backend_dev_get(i);
            if (!is_gpu(dev)) continue;
            if (n_gpu++ == params.gpu_device) {
                if (auto buft = tarn_backend_dev_buffer_type(dev)) list.emplace_back(dev, buft);
                break;
            }
        }
    }
    tarn_backend_dev_t cpu = tarn_backend_dev_by_type(TARN_BACKEND_DEVICE_TYPE_CPU);
    if (cpu != nullptr) {
        tarn_backend_reg_t reg = tarn_backend_dev_backend_reg(cpu);
        auto get_extra = (get_extra_bufts_fn)tarn_backend_reg_get_proc_address(reg, "tarn_backend_dev_get_extra_bufts");
        if (get_extra != nullptr) {
            for (tarn_backend_buffer_type_t *extra = get_extra(cpu); extra && *extra; extra++) {
                list.emplace_back(cpu, *extra);
            }
        }
    }
    list.emplace_back(cpu, tarn_backend_cpu_buffer_type());
    return list;
}

// Whether dev can run the weight's consuming operation with the weight in a buffer of type buft,
// asked with a probe operation whose weight gets an empty buffer of that type for the moment.
bool weight_buft_supported(const sorvan_hyperparams &hp, tarn_tensor *w, tarn_op op, tarn_backend_buffer_type_t buft,
                           tarn_backend_dev_t dev) {
    if (op != TARN_OP_MUL_MAT && op != TARN_OP_GET_ROWS) return false;

    tarn_context_params params = {2 * tarn_tensor_overhead(), nullptr, true};
    tarn_context_ptr probe_ctx(tarn_init(params));
    tarn_tensor *probe = nullptr;
    if (op == TARN_OP_MUL_MAT) {
        tarn_tensor *b =
            tarn_new_tensor_4d(probe_ctx.get(), TARN_TYPE_F32, w->ne[0], hp.n_audio_ctx, w->ne[2], w->ne[3]);
        probe = tarn_mul_mat(probe_ctx.get(), w, b);
    } else {
        tarn_tensor *b = tarn_new_tensor_1d(probe_ctx.get(), TARN_TYPE_I32, 8);
        probe          = tarn_get_rows(probe_ctx.get(), w, b);
    }

    SORVAN_ASSERT(w->buffer == nullptr);
    w->buffer            = tarn_backend_buft_alloc_buffer(buft, 0);
    const bool supported = tarn_backend_dev_supports_op(dev, probe);
    tarn_backend_buffer_free(w->buffer);
    w->buffer = nullptr;
    return supported;
}

tarn_backend_buffer_type_t select_weight_buft(const sorvan_hyperparams &hp, tarn_tensor *w, tarn_op op,
                                              const buft_list_t &list) {
    SORVAN_ASSERT(!list.empty());
    for (const auto &[dev, buft] : list) {
        if (dev != nullptr && is_gpu(dev)) return buft;
        if (buft == tarn_backend_cpu_buffer_type()) return buft;
        if (dev != nullptr && weight_buft_supported(hp, w, op, buft, dev)) return buft;
    }
    return nullptr;
}

// The model field that holds a weight of the table.
tarn_tensor **model_field(sorvan_model_data &m, const sorvan_arch_tensor &t) {
    if (t.layer < 0) {
        switch (t.role) {
            case ASR_TENSOR_ENC_POS_EMBD:
                return &m.enc_pos_embedding;
            case ASR_TENSOR_CONV1_WEIGHT:
                return &m.enc_conv1_weight;
            case ASR_TENSOR_CONV1_BIAS:
                return &m.enc_conv1_bias;
            case ASR_TENSOR_CONV2_WEIGHT:
                return &m.enc_conv2_weight;
            case ASR_TENSOR_CONV2_BIAS:
                return &m.enc_conv2_bias;
            case ASR_TENSOR_LN_POST_WEIGHT:
                return &m.enc_ln_post_weight;
            case ASR_TENSOR_LN_POST_BIAS:
                return &m.enc_ln_post_bias;
            case ASR_TENSOR_DEC_POS_EMBD:
                return &m.dec_pos_embedding;
            case ASR_TENSOR_DEC_TOKEN_EMBD_WEIGHT:
                return &m.dec_token_embedding;
            case ASR_TENSOR_LN_WEIGHT:
                return &m.dec_ln_weight;
            case ASR_TENSOR_LN_BIAS:
                return &m.dec_ln_bias;
            default:
                break;
        }
        SORVAN_ASSERT(false && "global weight without a model field");
    }
    if (t.system == ASR_SYSTEM_CROSS) {
        sorvan_layer_decoder &l = m.decoder_layers[t.layer];
        switch (t.role) {
            case ASR_TENSOR_ATTN_LN_WEIGHT:
                return &l.cross_ln_weight;
            case ASR_TENSOR_ATTN_LN_BIAS:
                return &l.cross_ln_bias;
            case ASR_TENSOR_ATTN_QUERY_WEIGHT:
                return &l.cross_q_weight;
            case ASR_TENSOR_ATTN_QUERY_BIAS:
                return &l.cross_q_bias;
            case ASR_TENSOR_ATTN_KEY_WEIGHT:
                return &l.cross_k_weight;
            case ASR_TENSOR_ATTN_VALUE_WEIGHT:
                return &l.cross_v_weight;
            case ASR_TENSOR_ATTN_VALUE_BIAS:
                return &l.cross_v_bias;
            case ASR_TENSOR_ATTN_OUT_WEIGHT:
                return &l.cross_out_weight;
            case ASR_TENSOR_ATTN_OUT_BIAS:
                return &l.cross_out_bias;
            default:
                break;
        }
        SORVAN_ASSERT(false && "cross-attention weight without a model field");
    }
    // Encoder and decoder layers share the first fifteen fields, in the same order.
    auto pick = [&](auto &l) -> tarn_tensor ** {
        switch (t.role) {
            case ASR_TENSOR_MLP_LN_WEIGHT:
                return &l.mlp_ln_weight;
            case ASR_TENSOR_MLP_LN_BIAS:
                return &l.mlp_ln_bias;
            case ASR_TENSOR_MLP_0_WEIGHT:
                return &l.mlp_0_weight;
            case ASR_TENSOR_MLP_0_BIAS:
                return &l.mlp_0_bias;
            case ASR_TENSOR_MLP_2_WEIGHT:
                return &l.mlp_1_weight;
            case ASR_TENSOR_MLP_2_BIAS:
                return &l.mlp_1_bias;
            case ASR_TENSOR_ATTN_LN_WEIGHT:
                return &l.attn_ln_weight;
            case ASR_TENSOR_ATTN_LN_BIAS:
                return &l.attn_ln_bias;
            case ASR_TENSOR_ATTN_QUERY_WEIGHT:
                return &l.attn_q_weight;
            case ASR_TENSOR_ATTN_QUERY_BIAS:
                return &l.attn_q_bias;
            case ASR_TENSOR_ATTN_KEY_WEIGHT:
                return &l.attn_k_weight;
            case ASR_TENSOR_ATTN_VALUE_WEIGHT:
                return &l.attn_v_weight;
            case ASR_TENSOR_ATTN_VALUE_BIAS:
                return &l.attn_v_bias;
            case ASR_TENSOR_ATTN_OUT_WEIGHT:
                return &l.attn_out_weight;
            case ASR_TENSOR_ATTN_OUT_BIAS:
                return &l.attn_out_bias;
            default:
                break;
        }
        SORVAN_ASSERT(false && "layer weight without a model field");
        return nullptr;
    };
    if (t.system == ASR_SYSTEM_ENCODER) return pick(m.encoder_layers[t.layer]);
    return pick(m.decoder_layers[t.layer]);
}

using buft_ctx_map_t = std::map<tarn_backend_buffer_type_t, tarn_context *>;

// Creates every weight (without data) in the context of the buffer type chosen for it; the
// contexts are owned by the model, ctx_map tells which buffer type each one is for.
// Returns the total byte size of the weights, or -1 on failure.
int64_t create_tensors(sorvan_context &ctx, const buft_list_t &buft_list, buft_ctx_map_t &ctx_map) {
    sorvan_model_data &m             = ctx.model;
    const sorvan_hyperparams &hp     = m.hparams;
    const int64_t n_records          = 25 + 15 * (int64_t)hp.n_audio_layer + 24 * (int64_t)hp.n_text_layer;
    const tarn_context_params params = {(size_t)n_records * tarn_tensor_overhead(), nullptr, true};

    tarn_context_ptr tmp_ctx(tarn_init(params));
    m.encoder_layers.resize(hp.n_audio_layer);
    m.decoder_layers.resize(hp.n_text_layer);

    int64_t total = 0;
    for (const sorvan_arch_tensor &t : sorvan_arch_tensors(arch_dims(hp), ctx.weight_type)) {
        tarn_tensor *tmpl = tarn_new_tensor(tmp_ctx.get(), t.type, t.n_dims, t.ne);

        tarn_backend_buffer_type_t buft = select_weight_buft(hp, tmpl, ASR_TENSOR_INFO.at(t.role), buft_list);
        if (buft == nullptr) {
            fail("failed to find a compatible buffer type for tensor %s\n", ASR_TENSOR_NAMES.at(t.system).at(t.role));
            return -1;
        }
        tarn_context *&wctx = ctx_map[buft];
        if (wctx == nullptr) {
            wctx = tarn_init(params);
            m.weight_contexts.emplace_back(wctx);
        }
        tarn_tensor *w = tarn_dup_tensor(wctx, tmpl);
        tarn_set_name(w, t.name.c_str());
        m.tensor_map[t.name] = w;
        *model_field(m, t)   = w;
        total += (int64_t)tarn_nbytes(w);
    }
    return total;
}

// One buffer per weight context, holding all of its tensors.
bool alloc_weight_buffers(sorvan_model_data &m, const buft_ctx_map_t &ctx_map) {
    for (const auto &[buft, wctx] : ctx_map) {
        tarn_backend_buffer_t buf = tarn_backend_alloc_ctx_tensors_from_buft(wctx, buft);
        if (buf == nullptr) {
            // Nothing to allocate is not an error; a refused allocation is.
            if (tarn_backend_alloc_ctx_tensors_from_buft_size(wctx, buft) == 0) continue;
            return fail("failed to allocate the %s weight buffer\n", tarn_backend_buft_name(buft));
        }
        m.weight_buffers.emplace_back(buf);
        SORVAN_LOG_INFO("%s: %12s total size = %8.2f MB\n", "sorvan_model_load", tarn_backend_buffer_name(buf),
                        tarn_backend_buffer_get_size(buf) / 1e6);
    }
    return true;
}

// A stream of known size that has tensor records must hold all the weights.
bool check_weight_bytes(const sorvan_model_stream &s, int64_t weight_bytes) {
    const int64_t remaining = s.remaining();
    if (s.size_known() && remaining > 0 && remaining < weight_bytes) {
        return fail("invalid model (the tensor records hold at most %" PRId64 " bytes, the weights need %" PRId64 ")\n",
                    remaining, weight_bytes);
    }
    return true;
}

// ---- weight data ----

// Reads the tensor records up to the end of the stream into the weights.
bool load_weights(sorvan_model_stream &s, sorvan_model_data &m) {
    std::vector<uint8_t> staging; // for weights outside host memory
    std::set<std::string> seen;
    int64_t total  = 0;
    m.loaded_count = 0;

    for (;;) {
        sorvan_tensor_record r;
        const sorvan_record_status status = sorvan_read_tensor_record(s, r, "sorvan_model_load");
        if (status == sorvan_record_status::end) break;
        if (status == sorvan_record_status::bad) return false;

        auto it = m.tensor_map.find(r.name);
        if (it == m.tensor_map.end()) return fail("unknown tensor '%s' in model file\n", r.name.c_str());
        // A repeated record would let another tensor go missing while the count still matches.
        if (!seen.insert(r.name).second) return fail("tensor '%s' appears twice in model file\n", r.name.c_str());
        tarn_tensor *t = it->second;
        if (!sorvan_check_tensor_record(r, t, "sorvan_model_load")) return false;

        const size_t nbytes = tarn_nbytes(t);
        if (!s.read_tensor_data(t, staging))
            return fail("invalid model (file ends inside the data of tensor '%s')\n", r.name.c_str());
        total += (int64_t)nbytes;
        m.loaded_count++;
    }

    SORVAN_LOG_INFO("%s: model size    = %7.2f MB\n", "sorvan_model_load", total / 1e6);
    if (m.loaded_count == 0) {
        SORVAN_LOG_WARN("%s: WARN no tensors loaded from model file - assuming empty model for testing\n",
                        "sorvan_model_load");
        return true;
    }
    if ((size_t)m.loaded_count != m.tensor_map.size()) {
        return fail("ERROR not all tensors loaded from model file - expected %zu, got %d\n", m.tensor_map.size(),
                    m.loaded_count);
    }
    return true;
}

// ---- loading ----

// Everything after the parameters: header, filter bank, vocabulary, weights.
bool load_model(sorvan_model_stream &s, sorvan_context &ctx) {
    SORVAN_LOG_INFO("%s: loading model\n", "sorvan_model_load");
    ctx.load_start_us = tarn_time_us();

    if (!load_header(s, ctx)) return false;
    if (!load_filters(s, ctx.model.filters, ctx.model.hparams.n_mels)) return false;
    if (!load_vocab(s, ctx.vocab, ctx.model.hparams.n_vocab)) return false;

    const buft_list_t buft_list = make_buft_list(ctx.params);
    buft_ctx_map_t ctx_map;
    const int64_t weight_bytes = create_tensors(ctx, buft_list, ctx_map);
    if (weight_bytes < 0 || !check_weight_bytes(s, weight_bytes)) return false;
    if (!alloc_weight_buffers(ctx.model, ctx_map)) return false;
    if (!load_weights(s, ctx.model)) return false;

    for (const tarn_buffer_ptr &buf : ctx.model.weight_buffers) {
        tarn_backend_buffer_set_usage(buf.get(), TARN_BUFFER_USAGE_WEIGHTS);
    }
    ctx.load_time_us = tarn_time_us() - ctx.load_start_us;
    return true;
}

// Loads through a reader whose total size is known (size >= 0) or not (-1).
sorvan_context *init_no_state(sorvan_model_loader *loader, sorvan_context_params params, int64_t size) {
    const char *f = "sorvan_init_with_params_no_state";
    if (loader == nullptr || loader->read_bytes == nullptr) {
        SORVAN_LOG_ERROR("%s: failed to load model: no reader\n", f);
        if (loader != nullptr && loader->release != nullptr) loader->release(loader->source);
        return nullptr;
    }
    tarn_time_init();
    if (params.flash_attn && params.dtw_token_timestamps) {
        SORVAN_LOG_WARN("%s: dtw_token_timestamps is not supported with flash_attn - disabling\n", f);
        params.dtw_token_timestamps = false;
    }
    SORVAN_LOG_INFO("%s: use gpu    = %d\n", f, params.use_gpu);
    SORVAN_LOG_INFO("%s: flash attn = %d\n", f, params.flash_attn);
    SORVAN_LOG_INFO("%s: gpu_device = %d\n", f, params.gpu_device);
    SORVAN_LOG_INFO("%s: dtw        = %d\n", f, params.dtw_token_timestamps);
    SORVAN_LOG_INFO("%s: devices    = %zu\n", f, tarn_backend_dev_count());
    SORVAN_LOG_INFO("%s: backends   = %zu\n", f, tarn_backend_reg_count());

    auto ctx    = std::make_unique<sorvan_context>();
    ctx->params = params;

    sorvan_model_stream s(loader, size);
    const bool ok = load_model(s, *ctx);
    if (loader->release != nullptr) loader->release(loader->source);
    if (!ok) {
        SORVAN_LOG_ERROR("%s: failed to load model\n", f);
        return nullptr;
    }
    return ctx.release();
}

// Adds the default state to a freshly loaded context; releases everything when that fails.
sorvan_context *with_state(sorvan_context *ctx) {
    if (ctx == nullptr) return nullptr;
    // State creation may also throw (no CPU backend); the context is released on that path too.
    std::unique_ptr<sorvan_context, void (*)(sorvan_context *)> guard(ctx, sorvan_free);
    ctx->state = sorvan_init_state(ctx);
    if (ctx->state == nullptr) return nullptr;
    return guard.release();
}

// ---- readers ----

struct buffer_source {
    const uint8_t *data;
    size_t size;
    size_t offset;
};

size_t buffer_read(void *source, void *dst, size_t n) {
    buffer_source *b = (buffer_source *)source;
    n                = std::min(n, b->size - b->offset);
    if (n == 0) return 0; // also keeps memcpy away from the null data of an empty buffer
    memcpy(dst, b->data + b->offset, n);
    b->offset += n;
    return n;
}
bool buffer_at_end(void *source) {
    const buffer_source *b = (const buffer_source *)source;
    return b->offset >= b->size;
}
void buffer_release(void *) {}

} // namespace

// ---- entry points ----

sorvan_context *sorvan_init_with_params_no_state(sorvan_model_loader *loader, sorvan_context_params params) {
    return init_no_state(loader, params, -1);
}

sorvan_context *sorvan_init_from_file_with_params_no_state(const char *path_model, sorvan_context_params params) {
    const char *shown = path_model ? path_model : "(null)";
    SORVAN_LOG_INFO("%s: loading model from '%s'\n", __func__, shown);
    sorvan_model_loader loader;
    int64_t size = -1;
    if (!sorvan_file_loader_open(path_model, loader, size)) {
        SORVAN_LOG_ERROR("%s: failed to open '%s'\n", __func__, shown);
        return nullptr;
    }
    sorvan_context *ctx = init_no_state(&loader, params, size);
    if (ctx != nullptr) ctx->model_path = path_model;
    return ctx;
}

sorvan_context *sorvan_init_from_buffer_with_params_no_state(void *buffer, size_t buffer_size,
                                                             sorvan_context_params params) {
    SORVAN_LOG_INFO("%s: loading model from buffer\n", __func__);
    buffer_source source       = {(const uint8_t *)buffer, buffer ? buffer_size : 0, 0};
    sorvan_model_loader loader = {&source, buffer_read, buffer_at_end, buffer_release};
    return init_no_state(&loader, params, (int64_t)source.size);
}

sorvan_context *sorvan_init_from_file_with_params(const char *path_model, sorvan_context_params params) {
    return with_state(sorvan_init_from_file_with_params_no_state(path_model, params));
}

sorvan_context *sorvan_init_from_buffer_with_params(void *buffer, size_t buffer_size, sorvan_context_params params) {
    return with_state(sorvan_init_from_buffer_with_params_no_state(buffer, buffer_size, params));
}

sorvan_context *sorvan_init_with_params(sorvan_model_loader *loader, sorvan_context_params params) {
    return with_state(sorvan_init_with_params_no_state(loader, params));
}

sorvan_context *sorvan_init_from_file(const char *path_model) {
    return sorvan_init_from_file_with_params(path_model, sorvan_context_default_params());
}

sorvan_context *sorvan_init_from_buffer(void *buffer, size_t buffer_size) {
    return sorvan_init_from_buffer_with_params(buffer, buffer_size, sorvan_context_default_params());
}

sorvan_context *sorvan_init(sorvan_model_loader *loader) {
    return sorvan_init_with_params(loader, sorvan_context_default_params());
}

sorvan_context *sorvan_init_from_file_no_state(const char *path_model) {
    return sorvan_init_from_file_with_params_no_state(path_model, sorvan_context_default_params());
}

sorvan_context *sorvan_init_from_buffer_no_state(void *buffer, size_t buffer_size) {
    return sorvan_init_from_buffer_with_params_no_state(buffer, buffer_size, sorvan_context_default_params());
}

sorvan_context *sorvan_init_no_state(sorvan_model_loader *loader) {
    return sorvan_init_with_params_no_state(loader, sorvan_context_default_params());
}

// ---- model facts ----

int sorvan_n_vocab(sorvan_context *ctx) {
    return ctx->vocab.n_vocab;
}
int sorvan_n_text_ctx(sorvan_context *ctx) {
    return ctx->model.hparams.n_text_ctx;
}
int sorvan_n_audio_ctx(sorvan_context *ctx) {
    return ctx->model.hparams.n_audio_ctx;
}

int sorvan_model_n_vocab(sorvan_context *ctx) {
    return ctx->model.hparams.n_vocab;
}
int sorvan_model_n_audio_ctx(sorvan_context *ctx) {
    return ctx->model.hparams.n_audio_ctx;
}
int sorvan_model_n_audio_state(sorvan_context *ctx) {
    return ctx->model.hparams.n_audio_state;
}
int sorvan_model_n_audio_head(sorvan_context *ctx) {
    return ctx->model.hparams.n_audio_head;
}
int sorvan_model_n_audio_layer(sorvan_context *ctx) {
    return ctx->model.hparams.n_audio_layer;
}
int sorvan_model_n_text_ctx(sorvan_context *ctx) {
    return ctx->model.hparams.n_text_ctx;
}
int sorvan_model_n_text_state(sorvan_context *ctx) {
    return ctx->model.hparams.n_text_state;
}
int sorvan_model_n_text_head(sorvan_context *ctx) {
    return ctx->model.hparams.n_text_head;
}
int sorvan_model_n_text_layer(sorvan_context *ctx) {
    return ctx->model.hparams.n_text_layer;
}
int sorvan_model_n_mels(sorvan_context *ctx) {
    return ctx->model.hparams.n_mels;
}
int sorvan_model_ftype(sorvan_context *ctx) {
    return ctx->model.hparams.ftype;
}
int sorvan_model_type(sorvan_context *ctx) {
    return ctx->model.type;
}

const char *sorvan_model_type_readable(sorvan_context *ctx) {
    auto it = g_model_name.find(ctx->model.type);
    return it != g_model_name.end() ? it->second.c_str() : "unknown";
}

// ---- release ----

void tarn_buffer_deleter::operator()(tarn_backend_buffer *buf) const {
    tarn_backend_buffer_free(buf);
}

void sorvan_free(sorvan_context *ctx) {
    if (ctx == nullptr) return;
    sorvan_free_state(ctx->state);
    delete ctx;
}
