// sorvan-state.cpp: run states: backend list, attention caches, schedulers reserved from
// worst-case graphs, alignment-head masks, and their release.
//
// Divisions: backends, caches, schedulers, alignment heads, state lifetime.
#include "sorvan-impl.h"

#include <stdexcept>

// ---- backends ----

namespace {

// The chosen GPU device, or null when none is wanted or none matches gpu_device.
tarn_backend_t backend_init_gpu(const sorvan_context_params &params) {
    // Only discrete and integrated GPUs are counted, in device order, and gpu_device indexes among
    // them. For example, with devices [CPU, GPU, integrated GPU] and gpu_device 1, the integrated
    // GPU at device index 2 is chosen.
    const char *f             = "sorvan_backend_init_gpu";
    tarn_backend_dev_t chosen = nullptr;
    if (params.use_gpu) {
        int cnt = 0;
        for (size_t i = 0; i < tarn_backend_dev_count(); ++i) {
            tarn_backend_dev_t dev = tarn_backend_dev_get(i);
            const int type         = tarn_backend_dev_type(dev);
            SORVAN_LOG_INFO("%s: device %zu: %s (type: %d)\n", f, i, tarn_backend_dev_name(dev), type);
            if (type != TARN_BACKEND_DEVICE_TYPE_GPU && type != TARN_BACKEND_DEVICE_TYPE_INTEGRATED_GPU) continue;
            SORVAN_LOG_INFO("%s: found GPU device %zu: %s (type: %d, cnt: %d)\n", f, i, tarn_backend_dev_name(dev),
                            type, cnt);
            // The count is compared before it is incremented, so gpu_device 0 picks the first GPU
            // seen. A negative or too large gpu_device leaves chosen null.
            if (cnt == params.gpu_device) {
                chosen = dev;
                break;
            }
            ++cnt;
        }
    }
    // Also reached when use_gpu is false, so the same message is logged then.
    if (chosen == nullptr) {
        SORVAN_LOG_INFO("%s: no GPU found\n", f);
        return nullptr;
    }
    SORVAN_LOG_INFO("%s: using %s backend\n", f, tarn_backend_dev_name(chosen));
    // A failed initialisation is logged and returned as null, so the caller goes on without a GPU
    // backend instead of failing.
    tarn_backend_t backend = tarn_backend_dev_init(chosen, nullptr);
    if (backend == nullptr) SORVAN_LOG_ERROR("%s: failed to initialize %s backend\n", f, tarn_backend_dev_name(chosen));
    return backend;
}

} // namespace

// Builds the list in a fixed order: at most one GPU, then every accelerator device, then the CPU
// last. The order matters because the caches and alignment masks go on backends[0], which is the
// GPU when one came up, else the first accelerator, else the CPU. The schedulers receive the whole
// list in this order.
std::vector<tarn_backend_t> sorvan_backend_init(const sorvan_context_params &params) {
    const char *f = "sorvan_backend_init";
    std::vector<tarn_backend_t> result;
    if (tarn_backend_t gpu = backend_init_gpu(params)) result.push_back(gpu);

    for (size_t i = 0; i < tarn_backend_dev_count(); ++i) {
        tarn_backend_dev_t dev = tarn_backend_dev_get(i);
        // An accelerator that fails to initialise is logged and skipped, not treated as fatal.
        if (tarn_backend_dev_type(dev) != TARN_BACKEND_DEVICE_TYPE_ACCELERATOR) continue;
        SORVAN_LOG_INFO("%s: using %s backend\n", f, tarn_backend_dev_name(dev));
        tarn_backend_t backend = tarn_backend_dev_init(dev, nullptr);
        if (backend == nullptr) {
            SORVAN_LOG_ERROR("%s: failed to initialize %s backend\n", f, tarn_backend_dev_name(dev));
            continue;
        }
        result.push_back(backend);
    }

    tarn_backend_dev_t cpu_dev = tarn_backend_dev_by_type(TARN_BACKEND_DEVICE_TYPE_CPU);
    tarn_backend_t cpu         = cpu_dev ? tarn_backend_dev_init(cpu_dev, nullptr) : nullptr;
    // Without a CPU backend nothing is returned. The backends made so far are freed before the
    // throw, so the caller owns nothing to release.
    if (cpu == nullptr) {
        for (tarn_backend_t b : result) tarn_backend_free(b);
        throw std::runtime_error("failed to initialize CPU backend");
    }
    result.push_back(cpu);
    return result;
}

// ---- caches ----

namespace {

// The tensor records for k and v are placed in cache.record_memory, which is sized for exactly
// those two records. Their data lives in cache.buffer on the given backend. On failure, cells and
// capacity are already set and record_memory still holds the records.
bool kv_cache_init(sorvan_kv_cache &cache, tarn_backend_t backend, tarn_type type, int64_t n_state, int64_t n_layer,
                   uint32_t capacity) {
    const char *f = "sorvan_kv_cache_init";
    cache.record_memory.assign(2 * tarn_tensor_overhead(), 0);
    cache.slot_start = 0;
    cache.capacity   = capacity;
    cache.cells.assign(capacity, sorvan_kv_cell{});

    tarn_context_params params = {cache.record_memory.size(), cache.record_memory.data(), true};
    tarn_context *ctx          = tarn_init(params);
    if (ctx == nullptr) {
        SORVAN_LOG_ERROR("%s: failed to allocate memory for the kv cache context\n", f);
        return false;
    }
    // Each of k and v holds n_state x n_layer x capacity elements. For example, n_state 384, 4
    // layers and capacity 512 give 786,432 elements each.
    const int64_t n = n_state * n_layer * (int64_t)capacity;
    cache.k         = tarn_new_tensor_1d(ctx, type, n);
    cache.v         = tarn_new_tensor_1d(ctx, type, n);
    cache.buffer    = tarn_backend_alloc_ctx_tensors(ctx, backend);
    if (cache.buffer == nullptr) {
        SORVAN_LOG_ERROR("%s: failed to allocate memory for the kv cache\n", f);
        tarn_free(ctx);
        return false;
    }
    // Zeroes the whole buffer, so cells not yet written read as zeros.
    tarn_backend_buffer_clear(cache.buffer, 0);
    tarn_free(ctx); // the records stay in record_memory
    return true;
}

// Only the buffer is released; record_memory, cells and capacity stay until kv_cache_init
// reassigns them.
void kv_cache_free(sorvan_kv_cache &cache) {
    tarn_backend_buffer_free(cache.buffer);
    cache.buffer = nullptr;
    cache.k      = nullptr;
    cache.v      = nullptr;
}

// Decimal megabytes, used only for the log lines.
double kv_cache_mb(const sorvan_kv_cache &cache) {
    return (tarn_nbytes(cache.k) + tarn_nbytes(cache.v)) / 1e6;
}

// Rounds up to a multiple of 256 by integer division: 448 becomes 512, 1500 becomes 1536, and 256
// stays 256.
uint32_t pad_256(int32_t n) {
    return (uint32_t)((n + 255) / 256 * 256);
}

// ---- schedulers ----

tarn_cgraph *build_decoder_worst_case(sorvan_context &ctx, sorvan_state &state) {
    // Writes into the shared state.batch, so the batch must already hold n_text_ctx entries.
    // sorvan_init_state calls sorvan_batch_init before the schedulers for this reason. Every token
    // belongs to sequence 0 at positions 0 ... n-1, so the graph has its largest size.
    // init_schedulers sets n_tokens back to 0 afterwards.
    const int32_t n     = ctx.model.hparams.n_text_ctx;
    sorvan_batch &batch = state.batch;
    batch.n_tokens      = n;
    for (int32_t i = 0; i < n; ++i) {
        batch.tokens[i]       = 0;
        batch.positions[i]    = i;
        batch.seq_counts[i]   = 1;
        batch.seq_lists[i][0] = 0;
        batch.want_logits[i]  = 0;
    }
    batch.want_logits[n - 1] = 1;
    return sorvan_build_graph_decoder(ctx, state, batch, ctx.params.dtw_token_timestamps, true);
}

// ---- alignment heads ----

struct ahead_list {
    sorvan_alignment_heads_preset preset;
    std::vector<sorvan_ahead> heads;
};

// The function-local static is built once, on the first call; C++ makes that initialisation
// thread-safe. listed_heads searches it linearly, and a preset missing from the table yields no
// heads.
const std::vector<ahead_list> &alignment_head_presets() {
    static const std::vector<ahead_list> presets = {
        {SORVAN_AHEADS_TINY_EN, {{1, 0}, {2, 0}, {2, 5}, {3, 0}, {3, 1}, {3, 2}, {3, 3}, {3, 4}}},
        {SORVAN_AHEADS_TINY, {{2, 2}, {3, 0}, {3, 2}, {3, 3}, {3, 4}, {3, 5}}},
        {SORVAN_AHEADS_BASE_EN, {{3, 3}, {4, 7}, {5, 1}, {5, 5}, {5, 7}}},
        {SORVAN_AHEADS_BASE, {{3, 1}, {4, 2}, {4, 3}, {4, 7}, {5, 1}, {5, 2}, {5, 4}, {5, 6}}},
        {SORVAN_AHEADS_SMALL_EN,
         {{6, 6},
          {7, 0},
          {7, 3},
          {7, 8},
          {8, 2},
          {8, 5},
          {8, 7},
          {9, 0},
          {9, 4},
          {9, 8},
          {9, 10},
          {10, 0},
          {10, 1},
          {10, 2},
          {10, 3},
          {10, 6},
          {10, 11},
          {11, 2},
          {11, 4}}},
        {SORVAN_AHEADS_SMALL, {{5, 3}, {5, 9}, {8, 0}, {8, 4}, {8, 7}, {8, 8}, {9, 0}, {9, 7}, {9, 9}, {10, 5}}},
        {SORVAN_AHEADS_MEDIUM_EN,
         {{11, 4},
          {14, 1},
          {14, 12},
          {14, 14},
          {15, 4},
          {16, 0},
          {16, 4},
          {16, 9},
          {17, 12},
          {17, 14},
          {18, 7},
          {18, 10},
          {18, 15},
          {20, 0},
          {20, 3},
          {20, 9},
          {20, 14},
          {21, 12}}},
        {SORVAN_AHEADS_MEDIUM, {{13, 15}, {15, 4}, {15, 15}, {16, 1}, {20, 0}, {23, 4}}},
        {SORVAN_AHEADS_LARGE_V1, {{9, 19}, {11, 2}, {11, 4}, {11, 17}, {22, 7}, {22, 11}, {22, 17}, {23, 2}, {23, 15}}},
        {SORVAN_AHEADS_LARGE_V2, {{10, 12}, {13, 17}, {16, 11}, {16, 12}, {16, 13}, {17, 15}, {17, 16}, {18, 4},
                                  {18, 11}, {18, 19}, {19, 11}, {21, 2},  {21, 3},  {22, 3},  {22, 9},  {22, 12},
                                  {23, 5},  {23, 7},  {23, 13}, {25, 5},  {26, 1},  {26, 12}, {27, 15}}},
        {SORVAN_AHEADS_LARGE_V3,
         {{7, 0}, {10, 17}, {12, 18}, {13, 12}, {16, 1}, {17, 14}, {19, 11}, {21, 4}, {24, 1}, {25, 6}}},
        {SORVAN_AHEADS_LARGE_V3_TURBO, {{2, 4}, {2, 11}, {3, 3}, {3, 6}, {3, 11}, {3, 14}}},
    };
    return presets;
}

// The (layer, head) pairs of a custom or named preset.
std::vector<sorvan_ahead> listed_heads(const sorvan_context_params &params) {
    // A custom list is copied from the caller's array, n_heads entries long; a null array yields
    // an empty list.
    if (params.dtw_aheads_preset == SORVAN_AHEADS_CUSTOM) {
        if (params.dtw_aheads.heads == nullptr) return {};
        return {params.dtw_aheads.heads, params.dtw_aheads.heads + params.dtw_aheads.n_heads};
    }
    for (const ahead_list &list : alignment_head_presets()) {
        if (list.preset == params.dtw_aheads_preset) return list.heads;
    }
    // Presets with no table entry, such as NONE and N_TOP_MOST, reach this line.
    return {};
}

// First checks what each preset needs, then range-checks every listed pair: 0 <= text_layer <
// n_text_layer and 0 <= head < n_text_head. Log lines give 1-based numbers, so pair (4, 0) on a
// 4-layer model logs text layer 5.
bool aheads_masks_validate(const sorvan_context_params &params, int n_text_layer, int n_text_head) {
    const char *f = "aheads_masks_init";
    switch (params.dtw_aheads_preset) {
        case SORVAN_AHEADS_NONE:
            SORVAN_LOG_ERROR("%s: dtw_aheads_preset should be != DTW_AHEADS_NONE\n", f);
            return false;
        case SORVAN_AHEADS_N_TOP_MOST:
            // With 4 text layers, dtw_n_top may be 1 to 4. N_TOP_MOST returns early because
            // sorvan_aheads_of_layer generates in-range heads itself.
            if (params.dtw_n_top < 1 || params.dtw_n_top > n_text_layer) {
                SORVAN_LOG_ERROR("%s: dtw_n_top must be between %d and %d for this model.", f, 1, n_text_layer);
                return false;
            }
            return true;
        case SORVAN_AHEADS_CUSTOM:
            if (params.dtw_aheads.n_heads == 0) {
                SORVAN_LOG_ERROR("%s: dtw_aheads.n_heads should be > 0", f);
                return false;
            }
            if (params.dtw_aheads.heads == nullptr) {
                SORVAN_LOG_ERROR("%s: dtw_aheads.heads unset", f);
                return false;
            }
            break;
        default:
            break;
    }
    for (const sorvan_ahead &h : listed_heads(params)) {
        if (h.text_layer >= n_text_layer) {
            SORVAN_LOG_ERROR("%s: tried to set alignment head on text layer %d, but model only has %d text layers", f,
                             h.text_layer + 1, n_text_layer);
            return false;
        }
        if (h.text_layer < 0) {
            SORVAN_LOG_ERROR("%s: tried to set alignment head on text layer < 0", f);
            return false;
        }
        if (h.head >= n_text_head) {
            SORVAN_LOG_ERROR("%s: tried to set alignment head on head %d, but model only has %d heads", f, h.head + 1,
                             n_text_head);
            return false;
        }
        if (h.head < 0) {
            SORVAN_LOG_ERROR("%s: tried to set alignment head on head < 0", f);
            return false;
        }
    }
    return true;
}

// Makes one F32 mask per layer that has alignment heads, n_text_head wide with one row per head.
// Row j is one-hot at that layer's j-th head. Layers without heads keep a null entry. The context
// holds only records; the data lives in masks.buffer on the given backend.
bool aheads_masks_init(const sorvan_context_params &params, const sorvan_hyperparams &hp, sorvan_aheads_masks &masks,
                       tarn_backend_t backend) {
    const char *f = "aheads_masks_init";
    if (!aheads_masks_validate(params, hp.n_text_layer, hp.n_text_head)) return false;

    // Room for one tensor record per layer, the most this function creates.
    tarn_context_params cparams = {(size_t)hp.n_text_layer * tarn_tensor_overhead(), nullptr, true};
    masks.ctx                   = tarn_init(cparams);
    if (masks.ctx == nullptr) {
        SORVAN_LOG_ERROR("%s: failed to allocate memory for the aheads_masks context\n", f);
        return false;
    }
    std::vector<std::vector<int>> heads(hp.n_text_layer);
    bool any = false;
    masks.masks.assign(hp.n_text_layer, nullptr);
    for (int il = 0; il < hp.n_text_layer; ++il) {
        heads[il] = sorvan_aheads_of_layer(params, il, hp.n_text_layer, hp.n_text_head);
        if (heads[il].empty()) continue;
        masks.masks[il] = tarn_new_tensor_2d(masks.ctx, TARN_TYPE_F32, hp.n_text_head, (int64_t)heads[il].size());
        any             = true;
    }
    masks.buffer = any ? tarn_backend_alloc_ctx_tensors(masks.ctx, backend) : nullptr;
    if (any && masks.buffer == nullptr) {
        SORVAN_LOG_ERROR("%s: failed to allocate memory for aheads_masks\n", f);
        return false;
    }
    // A preset that gives no layer any head fails initialisation. On this and the failure returns
    // above, masks.ctx stays set, and sorvan_init_state releases it through sorvan_free_state.
    if (!any) {
        SORVAN_LOG_ERROR("%s: \n", f);
        return false;
    }
    for (int il = 0; il < hp.n_text_layer; ++il) {
        if (masks.masks[il] == nullptr) continue;
        std::vector<float> data((size_t)hp.n_text_head * heads[il].size(), 0.0f);
        // Example: n_text_head 6 and heads {0, 2} on a layer give 12 floats with ones at indexes 0
        // x 6 + 0 = 0 and 1 x 6 + 2 = 8.
        for (size_t j = 0; j < heads[il].size(); ++j) data[j * hp.n_text_head + heads[il][j]] = 1.0f;
        tarn_backend_tensor_set(masks.masks[il], data.data(), 0, data.size() * sizeof(float));
    }
    return true;
}

size_t aheads_masks_nbytes(const sorvan_aheads_masks &masks) {
    size_t size = 0;
    // Layers without a mask add nothing.
    for (const tarn_tensor *m : masks.masks) size += m ? tarn_nbytes(m) : 0;
    return size;
}

void aheads_masks_free(sorvan_aheads_masks &masks) {
    tarn_free(masks.ctx);
    tarn_backend_buffer_free(masks.buffer);
    masks.ctx    = nullptr;
    masks.buffer = nullptr;
    masks.masks.clear();
}

// Reserves every scheduler in the order conv, encoder, cross, decoder, logging each one's memory.
bool init_schedulers(sorvan_context &ctx, sorvan_state &state) {
    // The log lines carry the caller's name, sorvan_init_state.
    const char *f = "sorvan_init_state";
    struct step {
        sorvan_sched *sched;
        tarn_cgraph *(*build)(sorvan_context &, sorvan_state &);
        const char *size_line;
        const char *fail_line;
    };
    // Each builder makes its graph from the current state. The decoder uses the worst-case batch,
    // so the batch and caches must exist before this runs.
    const step steps[] = {
        {&state.conv_sched, sorvan_build_graph_conv, "%s: compute buffer (conv)   = %7.2f MB\n",
         "%s: failed to init conv allocator\n"},
        {&state.encode_sched, sorvan_build_graph_encoder, "%s: compute buffer (encode) = %7.2f MB\n",
         "%s: failed to init encoder allocator\n"},
        {&state.cross_sched, sorvan_build_graph_cross, "%s: compute buffer (cross)  = %7.2f MB\n",
         "%s: failed to init cross allocator\n"},
        {&state.decode_sched, build_decoder_worst_case, "%s: compute buffer (decode) = %7.2f MB\n",
         "%s: failed to init decoder allocator\n"},
    };
    for (const step &s : steps) {
        // Stops at the first failure, leaving the later schedulers unreserved; the caller then
        // frees the whole state.
        if (!sorvan_sched_graph_init(*s.sched, state.backends, [&] { return s.build(ctx, state); })) {
            sorvan_log_internal(TARN_LOG_LEVEL_ERROR, s.fail_line, f);
            return false;
        }
        sorvan_log_internal(TARN_LOG_LEVEL_INFO, s.size_line, f, sorvan_sched_size(*s.sched) / 1e6);
    }
    // Clears the worst-case batch that build_decoder_worst_case left behind.
    state.batch.n_tokens = 0;
    return true;
}

// All three caches go on backends[0]. The self-attention cache is sized here for a single decoder;
// sorvan_kv_self_init later resizes it for more. The cross cache gets n_audio_ctx cells. The pad
// cache is one layer of audio-state width. Example: n_text_ctx 448 gives 512 self cells.
bool init_caches(sorvan_context &ctx, sorvan_state &state) {
    const char *f                = "sorvan_init_state";
    const sorvan_hyperparams &hp = ctx.model.hparams;
    tarn_backend_t backend       = state.backends[0];
    if (!kv_cache_init(state.kv_self, backend, TARN_TYPE_F16, hp.n_text_state, hp.n_text_layer,
                       pad_256(hp.n_text_ctx))) {
        SORVAN_LOG_ERROR("%s: sorvan_kv_cache_init() failed for self-attention cache\n", f);
        return false;
    }
    SORVAN_LOG_INFO("%s: kv self size  = %7.2f MB\n", f, kv_cache_mb(state.kv_self));
    if (!kv_cache_init(state.kv_cross, backend, TARN_TYPE_F16, hp.n_text_state, hp.n_text_layer,
                       pad_256(hp.n_audio_ctx))) {
        SORVAN_LOG_ERROR("%s: sorvan_kv_cache_init() failed for cross-attention cache\n", f);
        return false;
    }
    SORVAN_LOG_INFO("%s: kv cross size = %7.2f MB\n", f, kv_cache_mb(state.kv_cross));
    // kv_cache_init has already logged the cause, so no extra line is written here.
    if (!kv_cache_init(state.kv_pad, backend, TARN_TYPE_F16, hp.n_audio_state, 1, pad_256(hp.n_audio_ctx))) {
        return false;
    }
    SORVAN_LOG_INFO("%s: kv pad  size  = %7.2f MB\n", f, kv_cache_mb(state.kv_pad));
    return true;
}

} // namespace

// The scheduler is created and record_memory is sized before build runs. The same 4096 limit
// appears in both, so they must change together. On a failed allocation the scheduler is kept, and
// sorvan_sched_free releases it with the state.
bool sorvan_sched_graph_init(sorvan_sched &sched, std::vector<tarn_backend_t> backends,
                             const std::function<tarn_cgraph *()> &build) {
    sched.scheduler = tarn_backend_sched_new(backends.data(), nullptr, (int)backends.size(), 4096, false, true);
    sched.record_memory.resize(tarn_tensor_overhead() * 4096 + tarn_graph_overhead_custom(4096, false));
    tarn_cgraph *graph = build();
    if (!tarn_backend_sched_alloc_graph(sched.scheduler, graph)) {
        SORVAN_LOG_ERROR("%s: failed to allocate the compute buffer\n", "sorvan_sched_graph_init");
        return false;
    }
    tarn_backend_sched_reset(sched.scheduler);
    return true;
}

// In bytes: the record memory plus each backend's compute buffer.
size_t sorvan_sched_size(const sorvan_sched &sched) {
    size_t size = sched.record_memory.size();
    for (int i = 0; i < tarn_backend_sched_get_n_backends(sched.scheduler); ++i) {
        size += tarn_backend_sched_get_buffer_size(sched.scheduler, tarn_backend_sched_get_backend(sched.scheduler, i));
    }
    return size;
}

// record_memory is left as it is.
void sorvan_sched_free(sorvan_sched &sched) {
    tarn_backend_sched_free(sched.scheduler);
    sched.scheduler = nullptr;
}

// cells = padded n_text_ctx x (1 for one decoder, else n_decoders + 2). Example: n_text_ctx 448
// and 5 decoders give 512 x 7 = 3584 cells. The old cache is freed first, so after a failed init
// the state has no self-attention cache.
bool sorvan_kv_self_init(sorvan_context &ctx, sorvan_state &state, int n_decoders) {
    const sorvan_hyperparams &hp = ctx.model.hparams;
    const uint32_t cells         = pad_256(hp.n_text_ctx) * (n_decoders == 1 ? 1 : n_decoders + 2);
    kv_cache_free(state.kv_self);
    state.decoder_graph = sorvan_decoder_graph{}; // it writes to and reads from the old cache
    return kv_cache_init(state.kv_self, state.backends[0], TARN_TYPE_F16, hp.n_text_state, hp.n_text_layer, cells);
}

// The override applies only when positive; 0 or a negative value means the model's own audio
// context.
int32_t sorvan_state_n_audio_ctx(const sorvan_context &ctx, const sorvan_state &state) {
    return state.audio_ctx_override > 0 ? state.audio_ctx_override : ctx.model.hparams.n_audio_ctx;
}

// For N_TOP_MOST, each of the last dtw_n_top layers gets every head: with 6 layers and dtw_n_top
// 2, layers 4 and 5 get heads 0 ... n_text_head - 1. NONE gives nothing. Other presets give the
// listed heads for il in list order, keeping duplicates. The list is rebuilt on each call.
std::vector<int> sorvan_aheads_of_layer(const sorvan_context_params &params, int il, int n_text_layer,
                                        int n_text_head) {
    std::vector<int> heads;
    switch (params.dtw_aheads_preset) {
        case SORVAN_AHEADS_NONE:
            break;
        case SORVAN_AHEADS_N_TOP_MOST:
            if (il >= n_text_layer - params.dtw_n_top) {
                for (int h = 0; h < n_text_head; ++h) heads.push_back(h);
            }
            break;
        default:
            for (const sorvan_ahead &h : listed_heads(params)) {
                if (h.text_layer == il) heads.push_back(h.head);
            }
            break;
    }
    return heads;
}

// n_tokens here is the capacity each per-token array gets; the batch itself starts with 0 tokens.
void sorvan_batch_init(sorvan_batch &batch, int32_t n_tokens) {
    batch.n_tokens = 0;
    batch.tokens.assign(n_tokens, 0);
    batch.positions.assign(n_tokens, 0);
    batch.seq_counts.assign(n_tokens, 0);
    batch.seq_lists.assign(n_tokens, {});
    batch.want_logits.assign(n_tokens, 0);
}

// The prompt must fit the capacity given to sorvan_batch_init, since nothing checks it here. All
// tokens go in sequence 0 at positions 0 ... n-1. Only the last asks for logits, so a 3-token
// prompt gives want_logits 0, 0, 1. An empty prompt leaves n_tokens 0.
void sorvan_fill_prompt_batch(sorvan_batch &batch, const std::vector<sorvan_token> &prompt) {
    batch.n_tokens = (int32_t)prompt.size();
    for (int32_t i = 0; i < batch.n_tokens; ++i) {
        batch.tokens[i]       = prompt[i];
        batch.positions[i]    = i;
        batch.seq_counts[i]   = 1;
        batch.seq_lists[i][0] = 0;
        batch.want_logits[i]  = i == batch.n_tokens - 1;
    }
}

// ---- state lifetime ----

sorvan_state *sorvan_init_state(sorvan_context *ctx) {
    // Order: backends, caches, alignment masks (only with dtw_token_timestamps), logits space,
    // batch, random seed, then schedulers. Schedulers come last because the worst-case decoder
    // graph reads the sized batch. Each failure path releases what was set so far through
    // sorvan_free_state.
    const char *f                = "sorvan_init_state";
    const sorvan_hyperparams &hp = ctx->model.hparams;
    // The backend list may throw; it is made before the record so that nothing leaks then.
    std::vector<tarn_backend_t> backends = sorvan_backend_init(ctx->params);
    auto *state                          = new sorvan_state;
    state->backends                      = std::move(backends);
    if (state->backends.empty()) {
        SORVAN_LOG_ERROR("%s: sorvan_backend_init() failed\n", f);
        sorvan_free_state(state);
        return nullptr;
    }
    if (!init_caches(*ctx, *state)) {
        sorvan_free_state(state);
        return nullptr;
    }
    if (ctx->params.dtw_token_timestamps) {
        if (!aheads_masks_init(ctx->params, hp, state->aheads_masks, state->backends[0])) {
            SORVAN_LOG_ERROR("%s: aheads_masks_init() failed for alignment heads masks\n", f);
            sorvan_free_state(state);
            return nullptr;
        }
        SORVAN_LOG_INFO("%s: alignment heads masks size = %ld B\n", f, (long)aheads_masks_nbytes(state->aheads_masks));
    }

    // Room for one n_vocab row per text position.
    state->logits.reserve((size_t)hp.n_vocab * hp.n_text_ctx);
    sorvan_batch_init(state->batch, hp.n_text_ctx);
    // Decoder 0's generator starts from the same fixed seed in every new state.
    state->decoders[0].rng = std::mt19937(0);

    if (!init_schedulers(*ctx, *state)) {
        sorvan_free_state(state);
        return nullptr;
    }
    return state;
}

// A null state is ignored. The caches and schedulers are released before the backends they were
// made on, then the masks and the VAD context, then the record itself.
void sorvan_free_state(sorvan_state *state) {
    if (state == nullptr) return;
    kv_cache_free(state->kv_self);
    kv_cache_free(state->kv_cross);
    kv_cache_free(state->kv_pad);
    sorvan_sched_free(state->conv_sched);
    sorvan_sched_free(state->encode_sched);
    sorvan_sched_free(state->cross_sched);
    sorvan_sched_free(state->decode_sched);
    for (tarn_backend_t backend : state->backends) tarn_backend_free(backend);
    state->backends.clear();
    aheads_masks_free(state->aheads_masks);
    sorvan_vad_free(state->vad_context);
    delete state;
}
