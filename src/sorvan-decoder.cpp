// sorvan-decoder.cpp: the text decoder: cache cell bookkeeping, the decoder graph with
// alignment-head capture, logits and the public decode entry points.
//
// Divisions: cache cells, decoder graph, decoding.
#include "sorvan-impl.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

// ---- cache cells ----

bool sorvan_kv_cache_find_slot(sorvan_kv_cache &cache, const sorvan_batch &batch) {
    const uint32_t n_ctx    = cache.capacity;
    const uint32_t n_tokens = (uint32_t)batch.n_tokens;
    // A batch longer than the whole cache can never be placed, so it is refused before searching.
    if (n_tokens > n_ctx) {
        SORVAN_LOG_ERROR("%s: n_tokens=%d > n_ctx=%d\n", __func__, (int)n_tokens, (int)n_ctx);
        return false;
    }
    // n_tested counts cells ruled out as a start. Once it reaches n_ctx the search has gone once
    // around the cache and gives up.
    uint32_t n_tested = 0;
    while (true) {
        // A run would cross the end of the cache, so the search wraps to cell 0. The cells skipped
        // at the tail count as tested. Example: n_ctx 8, slot_start 6, 3 tokens: 6 + 3 > 8, so
        // n_tested grows by 2 and slot_start becomes 0.
        if (cache.slot_start + n_tokens > n_ctx) {
            n_tested += n_ctx - cache.slot_start;
            cache.slot_start = 0;
            if (n_tested >= n_ctx) return false;
            continue;
        }
        bool found = true;
        for (uint32_t i = 0; i < n_tokens; ++i) {
            // A used cell (position 0 or more) inside the candidate run moves the start to just
            // past it. Example: start 2, 3 tokens, cell 3 used: the start becomes 4 and n_tested
            // grows by 2.
            if (cache.cells[cache.slot_start + i].position >= 0) {
                found = false;
                cache.slot_start += i + 1;
                n_tested += i + 1;
                break;
            }
        }
        if (found) break;
        if (n_tested >= n_ctx) return false;
    }
    // The claimed run begins at slot_start, which is left there. The graph writes keys and values
    // from it, and release_slot empties it on failure.
    for (uint32_t i = 0; i < n_tokens; ++i) {
        sorvan_kv_cell &cell = cache.cells[cache.slot_start + i];
        cell.position        = batch.positions[i];
        for (int32_t j = 0; j < batch.seq_counts[i]; ++j) cell.sequences.insert(batch.seq_lists[i][j]);
    }
    return true;
}

// Positions are removed over the half-open range [p0, p1). A negative p0 means 0 and a negative p1
// means no upper bound. A negative seq_id strips every sequence from the cells in range.
void sorvan_kv_cache_seq_rm(sorvan_kv_cache &cache, int32_t seq_id, int32_t p0, int32_t p1) {
    uint32_t new_head = cache.capacity;
    if (p0 < 0) p0 = 0;
    if (p1 < 0) p1 = std::numeric_limits<int32_t>::max();
    for (uint32_t i = 0; i < cache.capacity; ++i) {
        sorvan_kv_cell &cell = cache.cells[i];
        // After clamping p0 is at least 0, so empty cells (position -1) are always skipped.
        if (cell.position < p0 || cell.position >= p1) continue;
        if (seq_id < 0) {
            cell.sequences.clear();
        } else if (cell.sequences.count(seq_id)) {
            cell.sequences.erase(seq_id);
        } else {
            continue;
        }
        if (cell.sequences.empty()) {
            cell.position = -1;
            // The lowest freed cell becomes the next search start. When nothing is freed,
            // slot_start keeps its value.
            if (new_head == cache.capacity) new_head = i;
        }
    }
    if (new_head != cache.capacity) cache.slot_start = new_head;
}

// Cells are not duplicated. Each live cell of sequence from is also tagged with to, so both
// sequences read the same keys and values.
void sorvan_kv_cache_seq_cp(sorvan_kv_cache &cache, int32_t from, int32_t to) {
    for (sorvan_kv_cell &cell : cache.cells) {
        if (cell.position >= 0 && cell.sequences.count(from)) cell.sequences.insert(to);
    }
}

void sorvan_kv_cache_clear(sorvan_kv_cache &cache) {
    for (sorvan_kv_cell &cell : cache.cells) {
        cell.position = -1;
        cell.sequences.clear();
    }
    cache.slot_start = 0;
}

uint32_t sorvan_kv_cache_active_len(const sorvan_kv_cache &cache, uint32_t pad) {
    // m is one past the last live cell. It starts at 1, so an empty cache still yields one cell to
    // attend to.
    uint32_t m = 1;
    for (uint32_t i = cache.capacity; i > 0; --i) {
        const sorvan_kv_cell &cell = cache.cells[i - 1];
        if (cell.position >= 0 && !cell.sequences.empty()) {
            m = i;
            break;
        }
    }
    // Rounded up to a multiple of pad and then kept between pad and capacity. Example: last live
    // cell 39 gives m 40; with pad 32 that becomes 64, and with pad 1 it stays 40.
    const uint32_t rounded = (m + pad - 1) / pad * pad;
    return std::min(cache.capacity, std::max(pad, rounded));
}

void sorvan_kv_cache_fill_mask(const sorvan_kv_cache &cache, const sorvan_batch &batch, uint32_t n_kv,
                               std::vector<float> &mask) {
    const float neg_inf = -std::numeric_limits<float>::infinity();
    // One row of n_kv entries per batch token. Entry (j, k) says whether token j may attend to
    // cell k.
    mask.assign((size_t)n_kv * batch.n_tokens, 0.0f);
    for (int32_t j = 0; j < batch.n_tokens; ++j) {
        // Only the first sequence id of each token decides what it sees.
        const int32_t seq = batch.seq_lists[j][0];
        const int32_t pos = batch.positions[j];
        for (uint32_t k = 0; k < n_kv; ++k) {
            const sorvan_kv_cell &cell = cache.cells[k];
            // A cell is visible when it belongs to the token's sequence and holds a position no
            // later than the token's. The batch's own cells are already claimed, so a token sees
            // itself and earlier tokens of its batch.
            const bool visible         = cell.sequences.count(seq) && cell.position <= pos;
            mask[(size_t)j * n_kv + k] = visible ? 0.0f : neg_inf;
        }
    }
}

// ---- decoder graph ----

namespace {

int64_t pad_256(int64_t n) {
    // Rounds up to a multiple of 256. For example, 1500 becomes 1536 and 256 stays 256.
    return (n + 255) / 256 * 256;
}

tarn_tensor *norm_affine(tarn_context *ctx0, tarn_tensor *x, tarn_tensor *w, tarn_tensor *b, float eps) {
    // The normalized x is scaled by w per channel, then b is added.
    return tarn_add(ctx0, tarn_mul(ctx0, tarn_norm(ctx0, x, eps), w), b);
}

// Everything one layer's graph needs besides its weights; kept, when not null, notes the tensors
// an evaluation of a kept graph sets.
struct decoder_dims {
    // n_ctx is the self-attention cache's cell count. n_kv is the number of cells attended to.
    // first_cell is where the batch's keys and values go. n_audio_pad is n_audio rounded up to
    // 256.
    int64_t n_state, n_head, head_dim, n_ctx, n_tokens, n_kv, first_cell, n_audio, n_audio_pad;
    float scale, eps;
    bool flash;
    sorvan_decoder_graph *kept;
};

void note_write(const decoder_dims &d, tarn_tensor *view, size_t cell_bytes) {
    // offset0 is the offset the view would have if first_cell were 0. aim_kept_graph adds
    // first_cell * cell_bytes back to move the same view onto another slot.
    if (d.kept) d.kept->writes.push_back({view, view->view_offs - d.first_cell * cell_bytes, cell_bytes});
}

void note_extent(const decoder_dims &d, tarn_tensor *t, int dim) {
    // Records which dimension of t equals n_kv, so that a kept graph can be stretched or shrunk to
    // another n_kv.
    if (d.kept) d.kept->extents.push_back({t, dim});
}

// Self-attention of layer il: stores the batch's keys and values at first_cell, then attends
// to the first n_kv cells under the mask.
tarn_tensor *self_attention(tarn_context *ctx0, tarn_cgraph *gf, const decoder_dims &d, const sorvan_kv_cache &kv,
                            const sorvan_layer_decoder &layer, size_t il, tarn_tensor *cur, tarn_tensor *mask,
                            tarn_tensor *mask16) {
    // One element size serves both caches in the offset arithmetic below.
    const size_t es       = tarn_element_size(kv.k);
    // Each layer owns a block of n_ctx cells of n_state elements in each cache. layer_at is the
    // element offset of layer il's block.
    const size_t layer_at = il * d.n_state * d.n_ctx;

    tarn_tensor *Q =
        tarn_scale(ctx0, tarn_add(ctx0, tarn_mul_mat(ctx0, layer.attn_q_weight, cur), layer.attn_q_bias), d.scale);
    // Q and K are both scaled by head_dim^-1/4, so their product already carries 1/sqrt(head_dim).
    // The attention kernels below are therefore given scale 1.0. K has no bias term.
    tarn_tensor *K = tarn_scale(ctx0, tarn_mul_mat(ctx0, layer.attn_k_weight, cur), d.scale);
    tarn_tensor *V = tarn_add(ctx0, tarn_mul_mat(ctx0, layer.attn_v_weight, cur), layer.attn_v_bias);

    // K is stored cell by cell. Cell c of layer il starts at element layer_at + c * n_state, and
    // the batch's n_tokens cells are contiguous.
    tarn_tensor *k_dst = tarn_view_1d(ctx0, kv.k, d.n_tokens * d.n_state, (layer_at + d.first_cell * d.n_state) * es);
    tarn_tensor *v_dst;
    size_t v_cell_bytes = d.n_state * es;
    if (d.flash) {
        v_dst = tarn_view_1d(ctx0, kv.v, d.n_tokens * d.n_state, (layer_at + d.first_cell * d.n_state) * es);
    } else {
        // Without fused attention V is kept transposed: for each of n_state channels there is a
        // row of n_ctx cells, with rows n_ctx * es bytes apart. A cell's entry then moves by es
        // within a row, which is why v_cell_bytes becomes es.
        V            = tarn_transpose(ctx0, tarn_reshape_2d(ctx0, V, d.n_state, d.n_tokens));
        v_dst        = tarn_view_2d(ctx0, kv.v, d.n_tokens, d.n_state, d.n_ctx * es, (layer_at + d.first_cell) * es);
        v_cell_bytes = es;
    }
    tarn_tensor *k_store = tarn_cpy(ctx0, K, k_dst);
    tarn_tensor *v_store = tarn_cpy(ctx0, V, v_dst);
    tarn_build_forward_expand(gf, k_store);
    tarn_build_forward_expand(gf, v_store);
    // Both the destination view and the copy's result are recorded, so re-aiming moves every
    // tensor that addresses the slot.
    for (tarn_tensor *t : {k_dst, k_store}) note_write(d, t, d.n_state * es);
    for (tarn_tensor *t : {v_dst, v_store}) note_write(d, t, v_cell_bytes);

    tarn_tensor *Qh = tarn_permute(ctx0, tarn_reshape_3d(ctx0, Q, d.head_dim, d.n_head, d.n_tokens), 0, 2, 1, 3);
    // Reads head_dim values for each of the first n_kv cells and each head. Consecutive cells are
    // n_state elements apart and consecutive heads head_dim apart.
    tarn_tensor *Kh =
        tarn_view_3d(ctx0, kv.k, d.head_dim, d.n_kv, d.n_head, d.n_state * es, d.head_dim * es, layer_at * es);
    note_extent(d, Kh, 1);
    if (d.flash) {
        tarn_tensor *Vh =
            tarn_view_3d(ctx0, kv.v, d.head_dim, d.n_kv, d.n_head, d.n_state * es, d.head_dim * es, layer_at * es);
        note_extent(d, Vh, 1);
        // The fused kernel takes the F16 copy of the mask, and scale 1.0 because Q and K are
        // already scaled.
        tarn_tensor *out = tarn_flash_attn_ext(ctx0, Qh, Kh, Vh, mask16, 1.0f, 0.0f, 0.0f);
        return tarn_reshape_2d(ctx0, out, d.n_state, d.n_tokens);
    }
    // KQ holds one score per cell and token per head, with cells along dimension 0. Soft-max runs
    // over the cells, with masked ones at -inf.
    tarn_tensor *KQ = tarn_mul_mat(ctx0, Kh, Qh);
    tarn_tensor *P  = tarn_soft_max_ext(ctx0, KQ, mask, 1.0f, 0.0f);
    // Views the transposed V: each channel row spans n_ctx cells, of which only the first n_kv are
    // read.
    tarn_tensor *Vh =
        tarn_view_3d(ctx0, kv.v, d.n_kv, d.head_dim, d.n_head, d.n_ctx * es, d.n_ctx * d.head_dim * es, layer_at * es);
    // Dimension 0 of all three counts cells, so each follows n_kv when the graph is re-aimed.
    for (tarn_tensor *t : {KQ, P, Vh}) note_extent(d, t, 0);
    // Each head's result is moved back next to the others and made contiguous as n_tokens columns
    // of n_state values.
    return tarn_cont_2d(ctx0, tarn_permute(ctx0, tarn_mul_mat(ctx0, Vh, P), 0, 2, 1, 3), d.n_state, d.n_tokens);
}

// Cross-attention of layer il over the window's n_audio cells. Without fused attention the
// soft-max weights are returned through weights for alignment capture.
tarn_tensor *cross_attention(tarn_context *ctx0, const decoder_dims &d, const sorvan_kv_cache &kv,
                             const sorvan_layer_decoder &layer, size_t il, tarn_tensor *cur, tarn_tensor **weights) {
    const size_t es = tarn_element_size(kv.k);
    // Unlike self-attention, Qc is not pre-scaled. The scale is applied by the kernel that takes
    // d.scale below.
    tarn_tensor *Qc = tarn_add(ctx0, tarn_mul_mat(ctx0, layer.cross_q_weight, cur), layer.cross_q_bias);
    Qc              = tarn_permute(ctx0, tarn_reshape_3d(ctx0, Qc, d.head_dim, d.n_head, d.n_tokens), 0, 2, 1, 3);
    *weights        = nullptr;
    if (d.flash) {
        // Only the window's cells: those past it may hold keys of an earlier, longer window.
        const size_t at = il * d.n_state * d.n_audio_pad * es;
        tarn_tensor *Kc =
            tarn_view_3d(ctx0, kv.k, d.head_dim, d.n_audio, d.n_head, d.n_state * es, d.head_dim * es, at);
        tarn_tensor *Vc =
            tarn_view_3d(ctx0, kv.v, d.head_dim, d.n_audio, d.n_head, d.n_state * es, d.head_dim * es, at);
        tarn_tensor *out = tarn_flash_attn_ext(ctx0, Qc, Kc, Vc, nullptr, d.scale, 0.0f, 0.0f);
        return tarn_reshape_2d(ctx0, out, d.n_state, d.n_tokens);
    }
    // Without fused attention each layer's block spans exactly n_audio cells. V is transposed,
    // with rows of n_audio cells per channel.
    const size_t at = il * d.n_state * d.n_audio * es;
    tarn_tensor *Kc = tarn_view_3d(ctx0, kv.k, d.head_dim, d.n_audio, d.n_head, d.n_state * es, d.head_dim * es, at);
    tarn_tensor *Vc =
        tarn_view_3d(ctx0, kv.v, d.n_audio, d.head_dim, d.n_head, d.n_audio * es, d.n_audio * d.head_dim * es, at);
    // There is no mask: every audio cell is visible to every token. d.scale multiplies the
    // products before the soft-max.
    tarn_tensor *P = tarn_soft_max_ext(ctx0, tarn_mul_mat(ctx0, Kc, Qc), nullptr, d.scale, 0.0f);
    *weights       = P;
    return tarn_cont_2d(ctx0, tarn_permute(ctx0, tarn_mul_mat(ctx0, Vc, P), 0, 2, 1, 3), d.n_state, d.n_tokens);
}

// The alignment heads' weights of one layer, [n_audio, n_tokens, k].
tarn_tensor *select_alignment_heads(tarn_context *ctx0, const decoder_dims &d, tarn_tensor *P, tarn_tensor *mask) {
    // P holds n_audio x n_tokens weights per head. It is flattened and transposed so that the
    // heads run along dimension 0 for the product with the head mask.
    tarn_tensor *A = tarn_cont(ctx0, tarn_transpose(ctx0, tarn_reshape_2d(ctx0, P, d.n_audio * d.n_tokens, d.n_head)));
    // The product with the layer's head mask turns the n_head weights of each (audio cell, token)
    // pair into mask->ne[1] selected ones. The transpose brings the audio and token pairs back to
    // dimension 0.
    A              = tarn_cont(ctx0, tarn_transpose(ctx0, tarn_mul_mat(ctx0, mask, A)));
    return tarn_reshape_3d(ctx0, A, d.n_audio, d.n_tokens, mask->ne[1]);
}

// The decoder graph of batch attending to n_kv cells, its keys and values written from first_cell;
// kept, when not null, receives what an evaluation of the graph sets.
tarn_cgraph *build_decoder(sorvan_context &ctx, sorvan_state &state, const sorvan_batch &batch,
                           bool save_alignment_heads_QKs, int64_t n_kv, int64_t first_cell,
                           sorvan_decoder_graph *kept) {
    const sorvan_model_data &model = ctx.model;
    const sorvan_hyperparams &hp   = model.hparams;
    const sorvan_kv_cache &kv      = state.kv_self;
    SORVAN_ASSERT(!!kv.buffer);

    decoder_dims d;
    d.n_state     = hp.n_text_state;
    d.n_head      = hp.n_text_head;
    // Integer division. The head width assumes n_state is a multiple of n_head.
    d.head_dim    = d.n_state / d.n_head;
    d.n_ctx       = kv.capacity;
    d.n_tokens    = batch.n_tokens;
    d.n_kv        = n_kv;
    d.first_cell  = first_cell;
    d.n_audio     = sorvan_state_n_audio_ctx(ctx, state);
    d.n_audio_pad = pad_256(d.n_audio);
    // Example: n_state 512 and n_head 8 give 64^-0.25 ≈ 0.354. Applied to both Q and K, that
    // multiplies their product by 1/8.
    d.scale       = (float)std::pow((double)(float)(d.n_state / d.n_head), -0.25);
    d.eps         = hp.norm_eps;
    d.flash       = ctx.params.flash_attn;
    d.kept        = kept;

    // Tensor and graph descriptions are placed in the state's record memory rather than a buffer
    // of their own.
    tarn_context_params params = {state.decode_sched.record_memory.size(), state.decode_sched.record_memory.data(),
                                  true};
    tarn_context *ctx0         = tarn_init(params);
    // A graph of at most 4096 nodes.
    tarn_cgraph *gf            = tarn_new_graph_custom(ctx0, 4096, false);

    tarn_tensor *embd = tarn_new_tensor_1d(ctx0, TARN_TYPE_I32, d.n_tokens);
    tarn_set_name(embd, "embd");
    tarn_set_input(embd);
    tarn_tensor *position = tarn_new_tensor_1d(ctx0, TARN_TYPE_I32, d.n_tokens);
    tarn_set_name(position, "position");
    tarn_set_input(position);
    // Shaped as fill_mask writes it: n_kv entries per token row.
    tarn_tensor *mask = tarn_new_tensor_3d(ctx0, TARN_TYPE_F32, d.n_kv, d.n_tokens, 1);
    tarn_set_name(mask, "KQ_mask");
    tarn_set_input(mask);
    // The fused kernel takes an F16 mask. Casting inside the graph keeps one F32 input for the
    // caller to set on both paths.
    tarn_tensor *mask16 = d.flash ? tarn_cast(ctx0, mask, TARN_TYPE_F16) : nullptr;
    note_extent(d, mask, 0);
    if (mask16) note_extent(d, mask16, 0);

    // Each token's embedding row plus the row of its position. Both row indices must be inside
    // their tables, which positions_in_range checks for the positions.
    tarn_tensor *x = tarn_add(ctx0, tarn_get_rows(ctx0, model.dec_token_embedding, embd),
                              tarn_get_rows(ctx0, model.dec_pos_embedding, position));

    // Capture needs the explicit soft-max weights, which only the non-fused path produces.
    const bool capture    = !d.flash && ctx.params.dtw_token_timestamps;
    tarn_tensor *captured = nullptr;
    for (size_t il = 0; il < model.decoder_layers.size(); ++il) {
        const sorvan_layer_decoder &layer = model.decoder_layers[il];
        tarn_tensor *cur                  = norm_affine(ctx0, x, layer.attn_ln_weight, layer.attn_ln_bias, d.eps);
        cur                               = self_attention(ctx0, gf, d, kv, layer, il, cur, mask, mask16);
        tarn_tensor *x1 =
            tarn_add(ctx0, tarn_add(ctx0, tarn_mul_mat(ctx0, layer.attn_out_weight, cur), layer.attn_out_bias), x);

        cur            = norm_affine(ctx0, x1, layer.cross_ln_weight, layer.cross_ln_bias, d.eps);
        tarn_tensor *P = nullptr;
        cur            = cross_attention(ctx0, d, state.kv_cross, layer, il, cur, &P);
        // Layers without a head mask, or beyond the mask list, contribute nothing.
        if (capture && il < state.aheads_masks.masks.size() && state.aheads_masks.masks[il] != nullptr) {
            tarn_tensor *A = select_alignment_heads(ctx0, d, P, state.aheads_masks.masks[il]);
            // Layers are stacked along dimension 2, giving n_audio x n_tokens x (all selected
            // heads).
            captured       = captured ? tarn_concat(ctx0, captured, A, 2) : A;
        }
        tarn_tensor *x2 =
            tarn_add(ctx0, tarn_add(ctx0, tarn_mul_mat(ctx0, layer.cross_out_weight, cur), layer.cross_out_bias), x1);

        cur = norm_affine(ctx0, x2, layer.mlp_ln_weight, layer.mlp_ln_bias, d.eps);
        cur = tarn_gelu(ctx0, tarn_add(ctx0, tarn_mul_mat(ctx0, layer.mlp_0_weight, cur), layer.mlp_0_bias));
        x   = tarn_add(ctx0, tarn_add(ctx0, tarn_mul_mat(ctx0, layer.mlp_1_weight, cur), layer.mlp_1_bias), x2);
    }

    tarn_tensor *cur    = norm_affine(ctx0, x, model.dec_ln_weight, model.dec_ln_bias, d.eps);
    // Logits come from multiplying by the token embedding itself: n_vocab scores per token.
    tarn_tensor *logits = tarn_mul_mat(ctx0, model.dec_token_embedding, cur);

    // Reset on every build so no tensor from an earlier graph is left here.
    state.aheads_cross_QKs = nullptr;
    if (captured != nullptr && save_alignment_heads_QKs) {
        // A contiguous copy with the first two dimensions swapped, so that tokens run fastest.
        tarn_tensor *QKs = tarn_cont(ctx0, tarn_transpose(ctx0, captured));
        tarn_build_forward_expand(gf, QKs);
        state.aheads_cross_QKs = QKs;
    }
    tarn_build_forward_expand(gf, logits);
    tarn_free(ctx0);
    // Handles that set_inputs and read_logits use on each later evaluation of the kept graph.
    if (kept) {
        kept->embd     = embd;
        kept->position = position;
        kept->mask     = mask;
        kept->logits   = logits;
    }
    return gf;
}

} // namespace

tarn_cgraph *sorvan_build_graph_decoder(sorvan_context &ctx, sorvan_state &state, const sorvan_batch &batch,
                                        bool save_alignment_heads_QKs, bool worst_case) {
    const sorvan_kv_cache &kv = state.kv_self;
    // The worst case attends to the whole cache and writes the batch into its last n_tokens cells.
    // That is the largest shape, and its write views still end inside the cache.
    const int64_t n_kv        = worst_case ? kv.capacity : kv.active_len;
    const int64_t first_cell  = worst_case ? kv.capacity - batch.n_tokens : kv.slot_start;
    return build_decoder(ctx, state, batch, save_alignment_heads_QKs, n_kv, first_cell, nullptr);
}

// ---- decoding ----

namespace {

void add_timing(sorvan_state &state, int32_t n_tokens, int64_t elapsed_us) {
    // Timings go into three buckets: single-token steps, batches of 2 to 15 tokens, and batches of
    // 16 or more.
    if (n_tokens == 1) {
        state.t_decode_us += elapsed_us;
        state.n_decode++;
    } else if (n_tokens < 16) {
        state.t_batchd_us += elapsed_us;
        state.n_batchd += n_tokens;
    } else {
        state.t_prompt_us += elapsed_us;
        state.n_prompt += n_tokens;
    }
}

void set_inputs(sorvan_state &state, const sorvan_decoder_graph &kept, const sorvan_batch &batch, uint32_t n_kv) {
    // The graph must be allocated first, since the values are written into its input tensors.
    tarn_backend_tensor_set(kept.embd, batch.tokens.data(), 0, batch.n_tokens * sizeof(int32_t));
    tarn_backend_tensor_set(kept.position, batch.positions.data(), 0, batch.n_tokens * sizeof(int32_t));
    sorvan_kv_cache_fill_mask(state.kv_self, batch, n_kv, state.inp_mask);
    tarn_backend_tensor_set(kept.mask, state.inp_mask.data(), 0, state.inp_mask.size() * sizeof(float));
}

void read_logits(sorvan_state &state, const sorvan_decoder_graph &kept, const sorvan_batch &batch, int32_t n_vocab) {
    // Rows whose want_logits is 0 are not copied, so they keep whatever the vector held before.
    state.logits.resize((size_t)batch.n_tokens * n_vocab);
    const size_t row = (size_t)n_vocab * sizeof(float);
    for (int32_t j = 0; j < batch.n_tokens; ++j) {
        if (!batch.want_logits[j]) continue;
        // Row j starts at byte j * n_vocab * 4 in the logits tensor and lands at the same row in
        // state.logits.
        tarn_backend_tensor_get(kept.logits, state.logits.data() + (size_t)j * n_vocab, j * row, row);
    }
}

// Cells a new kept graph is built for: the attended ones rounded up to 256, so that a growing
// cache needs a new graph only every 256 cells and the compute buffer stays near the reserved one.
uint32_t kept_cells(const sorvan_kv_cache &kv) {
    // Example: active_len 300 gives 512, capped at the cache capacity.
    return std::min(kv.capacity, (kv.active_len + 255) / 256 * 256);
}

bool kept_graph_fits(const sorvan_decoder_graph &kept, const sorvan_batch &batch, int32_t n_audio, uint32_t n_kv,
                     bool save_alignment_heads_QKs) {
    // n_kv only has to fit the allocation, because aim_kept_graph rewrites the cell extents. Any
    // change in token count, audio window or capture flag needs a new graph.
    return kept.graph != nullptr && kept.n_tokens == batch.n_tokens && kept.n_audio == n_audio &&
           n_kv <= kept.n_kv_cap && kept.save_alignment_heads_QKs == save_alignment_heads_QKs;
}

// Builds and allocates the graph kept for this evaluation's shape; false, with no graph kept, when
// the allocation fails.
bool keep_new_graph(sorvan_context &ctx, sorvan_state &state, const sorvan_batch &batch, bool save_alignment_heads_QKs,
                    sorvan_decode_parts &parts) {
    sorvan_decoder_graph &kept = state.decoder_graph;
    const sorvan_kv_cache &kv  = state.kv_self;
    // Nulled first, so a failed allocation leaves no kept graph.
    kept.graph                 = nullptr;
    kept.writes.clear(); // cleared, not replaced: their storage serves the next graph
    kept.extents.clear();
    kept.n_tokens                 = batch.n_tokens;
    kept.n_audio                  = sorvan_state_n_audio_ctx(ctx, state);
    kept.n_kv_cap                 = kept_cells(kv);
    kept.save_alignment_heads_QKs = save_alignment_heads_QKs;
    const int64_t t0              = tarn_time_us();
    // Built for n_kv_cap cells at the current slot. aim_kept_graph then sets the actual n_kv and
    // slot anyway.
    tarn_cgraph *gf  = build_decoder(ctx, state, batch, save_alignment_heads_QKs, kept.n_kv_cap, kv.slot_start, &kept);
    const int64_t t1 = tarn_time_us();
    // The scheduler still holds the allocation of the graph kept before.
    tarn_backend_sched_reset(state.decode_sched.scheduler);
    const bool ok = tarn_backend_sched_alloc_graph(state.decode_sched.scheduler, gf);
    parts.build_us += t1 - t0;
    parts.alloc_us += tarn_time_us() - t1;
    parts.n_graphs++;
    if (ok) kept.graph = gf;
    return ok;
}

// Points the kept graph's cache writes at the cells from first_cell and makes it attend to n_kv
// cells: what a graph built for this evaluation would hold.
void aim_kept_graph(sorvan_decoder_graph &kept, uint32_t first_cell, uint32_t n_kv) {
    for (const sorvan_decoder_graph::cache_write &w : kept.writes) {
        // Example: offset0 plus first_cell 10 times cell_bytes. The data pointer is recomputed
        // from the source tensor, so it matches the new offset.
        w.view->view_offs = w.offset0 + first_cell * w.cell_bytes;
        w.view->data      = (char *)w.view->view_src->data + w.view->view_offs;
    }
    for (const sorvan_decoder_graph::kv_extent &e : kept.extents) {
        tarn_tensor *t = e.tensor;
        // For a view only the extent changes. The strides of the cache it reads stay valid.
        t->ne[e.dim]   = n_kv;
        if (t->view_src != nullptr) continue; // a view keeps the strides of the cache it reads
        // Contiguous strides follow the new extent. An F32 tensor with ne[0] = n_kv gets nb[1] = 4
        // * n_kv, then each higher stride is the one below times its extent.
        t->nb[1] = tarn_row_size(t->type, t->ne[0]);
        for (int i = 2; i < TARN_MAX_DIMS; ++i) t->nb[i] = t->nb[i - 1] * t->ne[i - 1];
    }
}

// The position embedding has rows for positions below n_text_ctx only.
bool positions_in_range(const sorvan_batch &batch, int32_t n_text_ctx) {
    for (int32_t i = 0; i < batch.n_tokens; ++i) {
        // Negative positions, or positions at or past n_text_ctx, have no embedding row.
        if (batch.positions[i] < 0 || batch.positions[i] >= n_text_ctx) return false;
    }
    return true;
}

// Empties the cells the slot search gave the batch, so that a decoding that failed leaves no
// cells claiming keys and values it may not have written.
void release_slot(sorvan_kv_cache &cache, const sorvan_batch &batch) {
    for (int32_t i = 0; i < batch.n_tokens; ++i) {
        // Relies on slot_start still pointing at the batch's cells. It must run before any other
        // slot search moves it.
        sorvan_kv_cell &cell = cache.cells[cache.slot_start + i];
        cell.position        = -1;
        cell.sequences.clear();
    }
}

} // namespace

bool sorvan_decode_internal(sorvan_context &ctx, sorvan_state &state, const sorvan_batch &batch, int n_threads,
                            bool save_alignment_heads_QKs, tarn_abort_callback abort_callback,
                            void *abort_callback_data) {
    // An empty batch has no row to place and no logits to return.
    if (batch.n_tokens <= 0) return false;
    const int64_t t_start_us = tarn_time_us();
    sorvan_kv_cache &kv      = state.kv_self;
    // The slot is claimed first, so every later failure below has to release it.
    if (!sorvan_kv_cache_find_slot(kv, batch)) return false;
    if (!positions_in_range(batch, ctx.model.hparams.n_text_ctx)) {
        release_slot(kv, batch);
        return false;
    }
    // Attended cells are rounded to 32 only when fused attention runs on the GPU. Otherwise any
    // count is used.
    const uint32_t pad = ctx.params.use_gpu && ctx.params.flash_attn ? 32 : 1;
    // Computed after the slot search, so the batch's own new cells count as live.
    kv.active_len      = sorvan_kv_cache_active_len(kv, pad);

    sorvan_decode_parts &parts = state.decode_parts;
    sorvan_decoder_graph &kept = state.decoder_graph;
    // The short-circuit builds a new graph only when the kept one does not fit this evaluation.
    bool ok =
        kept_graph_fits(kept, batch, sorvan_state_n_audio_ctx(ctx, state), kv.active_len, save_alignment_heads_QKs) ||
        keep_new_graph(ctx, state, batch, save_alignment_heads_QKs, parts);
    if (ok) {
        int64_t t0 = tarn_time_us();
        // Re-aimed before the inputs are set, because the mask's length follows active_len.
        aim_kept_graph(kept, kv.slot_start, kv.active_len);
        parts.build_us += tarn_time_us() - t0;
        set_inputs(state, kept, batch, kv.active_len);
        t0 = tarn_time_us();
        ok = sorvan_sched_graph_compute(state.decode_sched.scheduler, kept.graph, n_threads, false, abort_callback,
                                        abort_callback_data);
        parts.compute_us += tarn_time_us() - t0;
        // A failed run resets the scheduler: the graph has no allocation any more.
        if (!ok) kept.graph = nullptr;
    }
    if (ok) {
        read_logits(state, kept, batch, ctx.model.hparams.n_vocab);
        add_timing(state, batch.n_tokens, tarn_time_us() - t_start_us);
        // An abort requested during the run still fails the call and releases the cells, even
        // though the logits have been read.
        ok = abort_callback == nullptr || !abort_callback(abort_callback_data);
    }
    if (!ok) release_slot(kv, batch);
    return ok;
}

int sorvan_decode_with_state(sorvan_context *ctx, sorvan_state *state, const sorvan_token *tokens, int n_tokens,
                             int n_past, int n_threads) {
    // An empty or oversized call cannot be placed; reject it before touching the batch.
    if (n_tokens <= 0 || n_tokens > (int)state->batch.tokens.size()) {
        SORVAN_LOG_ERROR("%s: invalid number of tokens: %d\n", __func__, n_tokens);
        return 1;
    }
    sorvan_batch &batch = state->batch;
    // The state's batch is reused: all tokens go in sequence 0, at positions n_past onward, and
    // only the last token asks for logits.
    batch.n_tokens      = n_tokens;
    for (int i = 0; i < n_tokens; ++i) {
        // With tokens null, the batch keeps the token ids it already held.
        if (tokens) batch.tokens[i] = tokens[i];
        batch.positions[i]    = n_past + i;
        batch.seq_counts[i]   = 1;
        batch.seq_lists[i][0] = 0;
        batch.want_logits[i]  = 0;
    }
    batch.want_logits[n_tokens - 1] = 1;
    // Drops sequence 0's cells at positions n_past and later, so this call replaces them instead
    // of piling up beside them.
    sorvan_kv_cache_seq_rm(state->kv_self, 0, n_past, -1);
    if (!sorvan_decode_internal(*ctx, *state, batch, n_threads, false, nullptr, nullptr)) {
        SORVAN_LOG_ERROR("%s: failed to eval\n", __func__);
        return 1;
    }
    // 0 means success and 1 means failure. sorvan_decode adds -1 for a missing state.
    return 0;
}

int sorvan_decode(sorvan_context *ctx, const sorvan_token *tokens, int n_tokens, int n_past, int n_threads) {
    if (ctx->state == nullptr) {
        SORVAN_LOG_ERROR("%s: ERROR state was not loaded.\n", __func__);
        return -1;
    }
    return sorvan_decode_with_state(ctx, ctx->state, tokens, n_tokens, n_past, n_threads);
}

float *sorvan_get_logits(sorvan_context *ctx) {
    // Points into the state's vector: n_vocab floats per token of the last batch. A later decode
    // that resizes the vector may move it.
    return ctx->state->logits.data();
}

float *sorvan_get_logits_from_state(sorvan_state *state) {
    // Same as sorvan_get_logits, for a state given directly.
    return state->logits.data();
}
