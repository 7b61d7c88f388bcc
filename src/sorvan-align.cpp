// The alignment pass of a window: the window's text decoded once more with the alignment heads'
// weights kept, their cost matrix and the path through it, and the times it gives the text tokens.
#include "sorvan-dtw.h"

#include <algorithm>

namespace {

// Start of transcript, the language for a multilingual model, no-timestamps, the text tokens of
// the segments and end of text. n_skip receives the number of tokens before no-timestamps.
std::vector<sorvan_token> alignment_tokens(const sorvan_context &ctx, sorvan_state &state, const sorvan_run &run,
                                           int i_segment, int n_segments, int &n_skip) {
    const sorvan_vocabulary &vocab = ctx.vocab;
    std::vector<sorvan_token> tokens{vocab.token_sot};
    if (vocab.is_multilingual()) {
        state.lang_id = sorvan_lang_id(run.params.language);
        tokens.push_back(vocab.token_sot + 1 + state.lang_id);
    }
    n_skip = (int)tokens.size();
    tokens.push_back(vocab.token_not);
    for (int s = i_segment; s < i_segment + n_segments; ++s) {
        for (const sorvan_token_data &t : state.segments[s].tokens) {
            if (t.id < vocab.token_eot) tokens.push_back(t.id);
        }
    }
    tokens.push_back(vocab.token_eot);
    return tokens;
}

// Decodes tokens from position 0 on an emptied self-attention cache, keeping the alignment heads'
// weights. False when they do not fit the batch or the decoding fails.
bool decode_keeping_heads(sorvan_context &ctx, sorvan_state &state, const std::vector<sorvan_token> &tokens,
                          int n_threads) {
    sorvan_batch &batch = state.batch;
    if (tokens.size() > batch.tokens.size()) return false;
    sorvan_kv_cache_clear(state.kv_self);
    tarn_backend_buffer_clear(state.kv_self.buffer, 0);
    sorvan_kv_cache_seq_rm(state.kv_self, 0, 0, -1);
    sorvan_fill_prompt_batch(batch, tokens);
    return sorvan_decode_internal(ctx, state, batch, n_threads, true, nullptr, nullptr);
}

// Copies the kept weights to the state's host array.
void copy_head_weights(sorvan_state *state, int64_t n_audio_tokens) {
    SORVAN_ASSERT(state->aheads_cross_QKs != nullptr);
    SORVAN_ASSERT(n_audio_tokens <= state->aheads_cross_QKs->ne[1]);
    SORVAN_ASSERT(state->aheads_cross_QKs->type == TARN_TYPE_F32);
    SORVAN_ASSERT(tarn_is_contiguous(state->aheads_cross_QKs));
    state->aheads_cross_QKs_data.resize(tarn_nelements(state->aheads_cross_QKs));
    tarn_backend_tensor_get(state->aheads_cross_QKs, state->aheads_cross_QKs_data.data(), 0,
                            tarn_nbytes(state->aheads_cross_QKs));
}

// Bytes the alignment context needs: the weights and the two results of the same size, the head
// means, the path matrices, the filter width, their records and the graph.
size_t alignment_memory(int64_t n_tokens, int64_t n_audio, int64_t n_heads, int64_t n_rows) {
    auto bytes = [](int64_t n) { return ((size_t)n * 4 + TARN_MEM_ALIGN - 1) / TARN_MEM_ALIGN * TARN_MEM_ALIGN; };
    const int64_t n_weights = n_tokens * n_audio * n_heads;
    return 3 * bytes(n_weights) + 2 * bytes(n_tokens * n_audio) + 2 * bytes((n_rows + 1) * (n_audio + 1)) + bytes(1) +
           16 * tarn_tensor_overhead() + tarn_graph_overhead();
}

} // namespace

void sorvan_align_tokens_dtw(sorvan_context &ctx, sorvan_state &state, const sorvan_run &run, int i_segment,
                             int n_segments, int64_t w, int n_frames, int median_width, int n_threads) {
    const char *f             = __func__;
    const int32_t n_audio_ctx = sorvan_state_n_audio_ctx(ctx, state);
    SORVAN_ASSERT(ctx.params.dtw_aheads_preset != SORVAN_AHEADS_NONE);
    // The encoder covers 2 x n_audio_ctx frames, and the median filter needs more positions than
    // its width: a window outside these bounds keeps no alignment times rather than stopping.
    const int64_t n_audio = n_frames / 2;
    if (n_frames > 2 * n_audio_ctx || n_audio <= median_width) {
        SORVAN_LOG_WARN("%s: cannot align %d frames at %lld (need %d to %d), no alignment times for this window\n", f,
                        n_frames, (long long)w, 2 * (median_width + 1), 2 * n_audio_ctx);
        return;
    }

    int n_skip                             = 0;
    const std::vector<sorvan_token> tokens = alignment_tokens(ctx, state, run, i_segment, n_segments, n_skip);
    if (!decode_keeping_heads(ctx, state, tokens, n_threads)) {
        SORVAN_LOG_INFO("DECODER FAILED\n");
        return;
    }
    copy_head_weights(&state, n_audio);
    const tarn_tensor *qks = state.aheads_cross_QKs;
    const int64_t n_tokens = qks->ne[0];
    const int64_t n_heads  = qks->ne[2];
    const int64_t n_rows   = n_tokens - n_skip - 1;

    const size_t needed = alignment_memory(n_tokens, n_audio, n_heads, n_rows);
    if (needed > ctx.params.dtw_mem_size) {
        SORVAN_LOG_WARN("%s: dtw_mem_size of %zu bytes is below the %zu this window needs, no alignment times\n", f,
                        ctx.params.dtw_mem_size, needed);
        return;
    }
    tarn_context_ptr gctx(tarn_init({ctx.params.dtw_mem_size, nullptr, false}));
    if (gctx == nullptr) {
        SORVAN_LOG_WARN("%s: failed to allocate the alignment memory, no alignment times\n", f);
        return;
    }
    tarn_tensor *x = sorvan_dtw_cost_graph(gctx.get(), state.aheads_cross_QKs_data, n_tokens, qks->ne[1], n_heads,
                                           n_audio, n_skip, median_width);
    if (!sorvan_dtw_compute(gctx.get(), x)) {
        SORVAN_LOG_WARN("%s: failed to compute the alignment costs, no alignment times\n", f);
        return;
    }
    tarn_tensor *cost  = tarn_new_tensor_2d(gctx.get(), TARN_TYPE_F32, n_rows + 1, n_audio + 1);
    tarn_tensor *trace = tarn_new_tensor_2d(gctx.get(), TARN_TYPE_I32, n_rows + 1, n_audio + 1);
    sorvan_dtw_accumulate(x, cost, trace);
    sorvan_dtw_set_times(state.segments, i_segment, n_segments, ctx.vocab.token_eot, sorvan_dtw_backtrace(trace), w);
}
