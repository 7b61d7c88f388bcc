// Fused attention (FLASH_ATTN_EXT) on the CPU: softmax(scale * q.k + slope *
// mask) . v per query row without building the score matrix.
//
// Three strategies, chosen identically by every thread: split-key for one
// query over many keys (threads share the keys, then merge per head), tiled
// for many query rows (64 x 64 tiles of f32 products, or of bf16 tile
// products within 2^-13 of them where the processor has matrix tiles), and
// per-row (the rows of one head in groups that share each block of keys)
// for everything else and for the reference switch. Quantized key types are
// not served here: they need the matrix-product dot table.
//
// Divisions, in order: shape and arguments, per-row form, tiled form,
// tiled form on bf16 tiles, strategies.
#include <math.h>
#include <string.h>

#include <algorithm>

#include "block-layout.h"
#include "kernels/amx/amx.h"
#include "kernels/fp16/half.h"
#include "kernels/kernels.h"
#include "ops-data.h"
#include "tarn-cpu.h"
#include "tarn-impl.h"
#include "threadpool.h"

// ---- shape and arguments ----

// Everything one run needs, derived once per call from the node.
struct fattn_args {
    const tarn_tensor *q, *k, *v, *mask, *sinks;
    tarn_tensor *dst;
    float scale, max_bias, softcap;
    float m0, m1;        // ALiBi bases
    int64_t n_head_log2; // H2: heads using m0
    int64_t DK, DV, n_q, n_kv, H, B;
    int64_t q_per_k_head, q_per_v_head; // grouped heads: H / H_kv, H / H_v
    int64_t q_per_k_batch, q_per_v_batch;
    const tarn_cpu_kernels *kern;
    struct tarn_cpu_amx_attn amx; // the bf16 tile products, or null ones
};

// Floats of one thread's per-row scratch: accumulator, value row, query.
static int64_t row_scratch_floats(int64_t DK, int64_t DV) {
    return DK + 2 * DV + 16;
}

// Floats of one thread's tiled scratch: query, transposed key, value and
// accumulator tiles, then the score and mask tiles.
static int64_t tile_scratch_floats(int64_t DK, int64_t DV) {
    return (DK + DV) * 2 * TARN_CPU_ATTN_TILE + 2 * TARN_CPU_ATTN_TILE * TARN_CPU_ATTN_TILE + 16;
}

static fattn_args fattn_args_from(tarn_tensor *dst) {
    fattn_args a;
    a.q = dst->src[0], a.k = dst->src[1], a.v = dst->src[2], a.mask = dst->src[3], a.sinks = dst->src[4];
    a.dst      = dst;
    a.scale    = tarn_get_op_args_f32(dst, 0);
    a.max_bias = tarn_get_op_args_f32(dst, 1);
    a.softcap  = tarn_get_op_args_f32(dst, 2);
    a.DK = a.q->ne[0], a.DV = a.v->ne[0], a.n_q = a.q->ne[1], a.n_kv = a.k->ne[1], a.H = a.q->ne[2], a.B = a.q->ne[3];
    a.q_per_k_head  = a.H / a.k->ne[2];
    a.q_per_v_head  = a.H / a.v->ne[2];
    a.q_per_k_batch = a.B / a.k->ne[3];
    a.q_per_v_batch = a.B / a.v->ne[3];
    a.n_head_log2   = (int64_t)1 << (int64_t)floor(log2((double)a.H));
    a.m0            = powf(2.0f, -a.max_bias / (float)a.n_head_log2);
    a.m1            = powf(2.0f, -(a.max_bias / 2.0f) / (float)a.n_head_log2);
    if (a.softcap != 0.0f) a.scale /= a.softcap;
    a.kern = tarn_cpu_kernels_get();
    a.amx  = tarn_cpu_amx_attn_get();
    return a;
}

// Keys are F16, F32, or a type whose dot product takes a partner the
// query can be converted to.
static bool fattn_key_type_supported(tarn_type type) {
    if (type == TARN_TYPE_F16 || type == TARN_TYPE_F32) return true;
    const tarn_cpu_type_info *t = tarn_get_type_traits_cpu(type);
    return t->vec_dot != NULL && t->dot_partner_type != TARN_TYPE_COUNT &&
           tarn_get_type_traits_cpu(t->dot_partner_type)->from_f32_row != NULL;
}

// Checks of the shapes, strides and types every strategy relies on.
static void fattn_check(const fattn_args *a) {
    const tarn_tensor *dst = a->dst;
    const int64_t ne0 = dst->ne[0], ne2 = dst->ne[2], N = a->n_q, DK = a->DK, DV = a->DV;
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    const size_t nbq0 = a->q->nb[0], nbk0 = a->k->nb[0], nbv0 = a->v->nb[0];
    const int64_t neq0      = a->q->ne[0];
    const int32_t precision = tarn_get_op_args_i32(dst, 3);
    if (precision != TARN_PREC_DEFAULT && precision != TARN_PREC_F32) TARN_ABORT("fatal error");
    TARN_ASSERT(ne0 == DV);
    TARN_ASSERT(ne2 == N);
    TARN_ASSERT(nbq0 == tarn_type_size(a->q->type));
    TARN_ASSERT(nbk0 == tarn_type_size(a->k->type));
    TARN_ASSERT(nbv0 == tarn_type_size(a->v->type));
    TARN_ASSERT(neq0 == DK);
    TARN_ASSERT(nb0 == sizeof(float));
    TARN_ASSERT(nb0 <= nb1);
    TARN_ASSERT(nb1 <= nb2);
    TARN_ASSERT(nb2 <= nb3);
    TARN_ASSERT(fattn_key_type_supported(a->k->type) && "fattn: unsupported K-type");
    TARN_ASSERT((a->v->type == TARN_TYPE_F32 || tarn_get_type_traits(a->v->type)->to_f32_row != NULL) &&
                "fattn: unsupported V-type");
    TARN_ASSERT(a->q->type == TARN_TYPE_F32 || a->q->type == TARN_TYPE_F16);
    TARN_ASSERT(a->mask == NULL || a->mask->type == TARN_TYPE_F16);
    // Every query row reads its own mask row over all keys.
    TARN_ASSERT(a->mask == NULL || (a->mask->ne[0] >= a->n_kv && a->mask->ne[1] >= a->n_q));
    TARN_ASSERT(a->sinks == NULL || a->sinks->type == TARN_TYPE_F32);
}

static float fattn_slope(const fattn_args *a, int64_t h) {
    if (a->max_bias <= 0.0f) return 1.0f;
    return h < a->n_head_log2 ? powf(a->m0, (float)(h + 1)) : powf(a->m1, (float)(2 * (h - a->n_head_log2) + 1));
}

// Mask row of query i1 for head i2 and batch i3 (broadcast by modulo), or null.
static const uint16_t *fattn_mask_row(const fattn_args *a, int64_t i1, int64_t i2, int64_t i3) {
    const tarn_tensor *m = a->mask;
    if (m == NULL) return NULL;
    return (const uint16_t *)((const char *)m->data + i1 * m->nb[1] + (i2 % m->ne[2]) * m->nb[2] +
                              (i3 % m->ne[3]) * m->nb[3]);
}

static const char *fattn_k_row(const fattn_args *a, int64_t c, int64_t i2, int64_t i3) {
    const tarn_tensor *k = a->k;
    return (const char *)k->data + c * k->nb[1] + (i2 / a->q_per_k_head) * k->nb[2] +
           (i3 / a->q_per_k_batch) * k->nb[3];
}

static const char *fattn_v_row(const fattn_args *a, int64_t c, int64_t i2, int64_t i3) {
    const tarn_tensor *v = a->v;
    return (const char *)v->data + c * v->nb[1] + (i2 / a->q_per_v_head) * v->nb[2] +
           (i3 / a->q_per_v_batch) * v->nb[3];
}

static const char *fattn_q_row(const fattn_args *a, int64_t i1, int64_t i2, int64_t i3) {
    const tarn_tensor *q = a->q;
    return (const char *)q->data + i1 * q->nb[1] + i2 * q->nb[2] + i3 * q->nb[3];
}

// Output row of query (i1, i2, i3): rows of the heads of one query are adjacent.
static float *fattn_out_row(const fattn_args *a, int64_t i1, int64_t i2, int64_t i3) {
    const tarn_tensor *d = a->dst;
    return (float *)((char *)d->data + i2 * d->nb[1] + i1 * d->nb[2] + i3 * d->nb[3]);
}

// Soft-capped, scaled score of a raw product.
static inline float fattn_score(const fattn_args *a, float dot) {
    float s = dot * a->scale;
    return a->softcap != 0.0f ? a->softcap * tanhf(s) : s;
}

// Query row i in f32 (q may be F16).
static void fattn_query_f32(const fattn_args *a, const char *row, float *out) {
    if (a->q->type == TARN_TYPE_F32) {
        memcpy(out, row, a->DK * sizeof(float));
    } else {
        a->kern->fp16->to_f32(a->DK, out, (const uint16_t *)row);
    }
}

// The query row converted straight from the tensor into the key type's dot
// partner; out may be the query's own scratch, since no f32 copy is kept.
static void fattn_query_partner(const fattn_args *a, const char *row, void *out) {
    const tarn_type partner           = tarn_get_type_traits_cpu(a->k->type)->dot_partner_type;
    const tarn_from_float_fn from_f32 = tarn_get_type_traits_cpu(partner)->from_f32_row;
    if (a->q->type == TARN_TYPE_F32) {
        from_f32((const float *)row, out, a->DK);
        return;
    }
    float chunk[QK_K]; // a whole number of blocks of every partner type
    for (int64_t i = 0; i < a->DK; i += QK_K) {
        const int64_t n = a->DK - i < QK_K ? a->DK - i : QK_K;
        a->kern->fp16->to_f32(n, chunk, (const uint16_t *)row + i);
        from_f32(chunk, (char *)out + tarn_row_size(partner, i), n);
    }
}

// Raw score of one key row against the converted query.
static float fattn_dot(const fattn_args *a, const char *krow, const void *q) {
    switch (a->k->type) {
        case TARN_TYPE_F16:
            return a->kern->attn->dot_f16(a->DK, (const uint16_t *)krow, (const uint16_t *)q);
        case TARN_TYPE_F32:
            return a->kern->attn->dot_f32(a->DK, (const float *)krow, (const float *)q);
        default: {
            float s;
            tarn_get_type_traits_cpu(a->k->type)->vec_dot((int)a->DK, &s, 0, krow, 0, q, 0, 1);
            return s;
        }
    }
}

static void fattn_store(const fattn_args *a, float *out, const float *acc, float S) {
    if (S == 0.0f) {
        memset(out, 0, a->DV * sizeof(float));
    } else {
        a->kern->vec->scale(a->DV, out, acc, 1.0f / S);
    }
}

// The per-head sink joins the softmax as a score without a value row.
static void fattn_sink(const fattn_args *a, int64_t h, float *M, float *S, float *acc) {
    const float sh = ((const float *)a->sinks->data)[h];
    if (sh > *M) {
        const float ms = expf(*M - sh);
        a->kern->vec->scale(a->DV, acc, acc, ms);
        *S = *S * ms + 1.0f;
        *M = sh;
    } else {
        *S += expf(sh - *M);
    }
}

// ---- per-row form ----

// Keys per step of the per-row form: their scores are taken together, so
// the running maximum, the rescaling of the accumulator and the
// exponentials (vector ones) are paid once per block instead of per key.
static const int64_t FATTN_ROW_BLOCK = 64;
// Rows of one head and batch that the per-row form runs together, at most.
static const int FATTN_ROW_GROUP = TARN_CPU_ATTN_ROWS;

// Scores of keys [c0, c0 + nk) from their raw products, mask added (a masked
// key scores -inf); returns their maximum.
static float fattn_finish_scores(const fattn_args *a, const uint16_t *mrow, float slope, int64_t c0, int64_t nk,
                                 const float *raw, float *sc) {
    if (mrow == NULL && a->softcap == 0.0f) { // the cross-attention's plain scores, in vectors
        a->kern->vec->scale(nk, sc, raw, a->scale);
        return a->kern->vec->max(nk, sc);
    }
    float max = -INFINITY;
    for (int64_t j = 0; j < nk; j++) {
        const float mv = mrow ? slope * tarn_cpu_half_to_f32(mrow[c0 + j]) : 0.0f;
        sc[j]          = mv == -INFINITY ? -INFINITY : fattn_score(a, raw[j]) + mv;
        max            = sc[j] > max ? sc[j] : max;
    }
    return max;
}

// Scores of keys [c0, c0 + nk) of head i2, batch i3 against the converted
// query qf, mask added (a masked key scores -inf); returns their maximum.
static float fattn_block_scores(const fattn_args *a, const uint16_t *mrow, float slope, const void *qf, int64_t i2,
                                int64_t i3, int64_t c0, int64_t nk, float *sc) {
    if (a->k->type == TARN_TYPE_F16) {
        // Binary16 keys: the whole block's raw products at once.
        float raw[FATTN_ROW_BLOCK];
        a->kern->attn->keys_f16((int)nk, a->DK, raw, (const uint16_t *)fattn_k_row(a, c0, i2, i3),
                                a->k->nb[1] / sizeof(uint16_t), (const uint16_t *)qf);
        return fattn_finish_scores(a, mrow, slope, c0, nk, raw, sc);
    }
    float max = -INFINITY;
    for (int64_t j = 0; j < nk; j++) {
        const float mv = mrow ? slope * tarn_cpu_half_to_f32(mrow[c0 + j]) : 0.0f;
        sc[j] = mv == -INFINITY ? -INFINITY : fattn_score(a, fattn_dot(a, fattn_k_row(a, c0 + j, i2, i3), qf)) + mv;
        max   = sc[j] > max ? sc[j] : max;
    }
    return max;
}

// acc += w[j] * value row c0 + j for the keys with a weight.
static void fattn_block_values(const fattn_args *a, int64_t i2, int64_t i3, int64_t c0, int64_t nk, const float *w,
                               float *acc, float *vrow) {
    const tarn_cpu_kernels *kern    = a->kern;
    const tarn_to_float_fn v_to_f32 = tarn_get_type_traits(a->v->type)->to_f32_row;
    if (a->v->type == TARN_TYPE_F16) {
        kern->attn->values_f16((int)nk, a->DV, acc, (const uint16_t *)fattn_v_row(a, c0, i2, i3),
                               a->v->nb[1] / sizeof(uint16_t), w);
        return;
    }
    for (int64_t j = 0; j < nk; j++) {
        if (w[j] == 0.0f) continue;
        const char *vr = fattn_v_row(a, c0 + j, i2, i3);
        if (a->v->type == TARN_TYPE_F32) {
            kern->vec->mad(a->DV, acc, (const float *)vr, w[j]);
        } else {
            v_to_f32(vr, vrow, a->DV);
            kern->vec->mad(a->DV, acc, vrow, w[j]);
        }
    }
}

// One query row's online softmax: running maximum and sum, and its
// scratch: the f32 accumulator, a value row and the converted query.
struct fattn_state {
    float M, S;
    float *A, *vrow;
    void *qf;
    const uint16_t *mrow;
};

// Starts query (i1, i2, i3) in the row_scratch_floats floats at scratch.
static fattn_state fattn_row_start(const fattn_args *a, int64_t i1, int64_t i2, int64_t i3, float *scratch) {
    fattn_state st;
    st.M             = -INFINITY;
    st.S             = 0.0f;
    st.A             = scratch;
    st.vrow          = scratch + a->DV;
    float *qf        = scratch + 2 * a->DV;
    st.qf            = qf;
    st.mrow          = fattn_mask_row(a, i1, i2, i3);
    const char *qrow = fattn_q_row(a, i1, i2, i3);
    if (tarn_is_quantized(a->k->type)) {
        fattn_query_partner(a, qrow, qf);
    } else {
        fattn_query_f32(a, qrow, qf);
        if (a->k->type == TARN_TYPE_F16) a->kern->fp16->from_f32(a->DK, (uint16_t *)qf, qf);
    }
    memset(st.A, 0, a->DV * sizeof(float));
    return st;
}

// Turns a block's scores (maximum bmax) into the row's weights in place:
// moves the running maximum, rescaling the accumulator, and adds the
// weights to the running sum. False when every key of the block is masked.
// The accumulator is f32 for every value type: a binary16 one rounds each
// update at the size of the running sum of unnormalised weights, and over a
// few hundred keys (the decoder's cross-attention) the output drifts by
// about 1%.
static bool fattn_row_weights(const fattn_args *a, float bmax, int64_t nk, float *sc, fattn_state *st) {
    if (bmax == -INFINITY) return false;
    if (bmax > st->M) {
        // A first block leaves M at -inf: the empty accumulator is rescaled by 0.
        const float ms = expf(st->M - bmax);
        a->kern->vec->scale(a->DV, st->A, st->A, ms);
        st->S *= ms;
        st->M = bmax;
    }
    st->S += (float)a->kern->softmax->exp_sum(nk, sc, sc, st->M);
    return true;
}

// Keys [c0, c0 + nk) of head i2, batch i3 through n_rows rows' online
// softmax. Binary16 keys and values go through the rows kernels, which
// widen each key and value once for all the rows.
static void fattn_group_block(const fattn_args *a, float slope, int64_t i2, int64_t i3, int64_t c0, int64_t nk,
                              int n_rows, fattn_state *st) {
    const tarn_cpu_kernels *kern = a->kern;
    const bool rows              = n_rows > 1 && a->k->type == TARN_TYPE_F16 && a->v->type == TARN_TYPE_F16;
    if (!rows) {
        for (int r = 0; r < n_rows; r++) {
            float sc[FATTN_ROW_BLOCK];
            const float bmax = fattn_block_scores(a, st[r].mrow, slope, st[r].qf, i2, i3, c0, nk, sc);
            if (fattn_row_weights(a, bmax, nk, sc, &st[r])) {
                fattn_block_values(a, i2, i3, c0, nk, sc, st[r].A, st[r].vrow);
            }
        }
        return;
    }
    // The rows' scratch regions are equally spaced: their queries and accumulators too.
    const size_t stride = (size_t)row_scratch_floats(a->DK, a->DV);
    float raw[FATTN_ROW_GROUP][FATTN_ROW_BLOCK], sc[FATTN_ROW_GROUP][FATTN_ROW_BLOCK];
    kern->attn->keys_f16_rows(n_rows, (int)nk, a->DK, raw[0], FATTN_ROW_BLOCK,
                              (const uint16_t *)fattn_k_row(a, c0, i2, i3), a->k->nb[1] / sizeof(uint16_t),
                              (const uint16_t *)st[0].qf, 2 * stride);
    for (int r = 0; r < n_rows; r++) {
        const float bmax = fattn_finish_scores(a, st[r].mrow, slope, c0, nk, raw[r], sc[r]);
        if (!fattn_row_weights(a, bmax, nk, sc[r], &st[r])) memset(sc[r], 0, nk * sizeof(float)); // weighs nothing
    }
    kern->attn->values_f16_rows(n_rows, (int)nk, a->DV, st[0].A, stride, (const uint16_t *)fattn_v_row(a, c0, i2, i3),
                                a->v->nb[1] / sizeof(uint16_t), sc[0], FATTN_ROW_BLOCK);
}

// Runs keys [c0, c1) of queries i1 .. i1 + n_rows - 1 (at most
// FATTN_ROW_GROUP, of head i2 and batch i3) through the online softmax and,
// when with_sink, the sink step. The rows go block by block together, each
// block of keys and values read once for all of them (the decoder's beams
// attend to the same audio keys). scratch holds n_rows times
// row_scratch_floats floats.
static void fattn_row_group(const fattn_args *a, int64_t i1, int n_rows, int64_t i2, int64_t i3, int64_t c0, int64_t c1,
                            bool with_sink, float *scratch, fattn_state *st) {
    const int64_t row_floats = row_scratch_floats(a->DK, a->DV);
    for (int r = 0; r < n_rows; r++) st[r] = fattn_row_start(a, i1 + r, i2, i3, scratch + r * row_floats);
    const float slope = fattn_slope(a, i2);
    for (int64_t b0 = c0; b0 < c1; b0 += FATTN_ROW_BLOCK) {
        fattn_group_block(a, slope, i2, i3, b0, std::min(c1 - b0, FATTN_ROW_BLOCK), n_rows, st);
    }
    for (int r = 0; r < n_rows && with_sink && a->sinks != NULL; r++) fattn_sink(a, i2, &st[r].M, &st[r].S, st[r].A);
}

// ---- tiled form ----

// The tiles are kept key-major: the score tile holds key c's scores for all
// rows of the query tile in one 64-float row, so the query tile is
// transposed once per query tile instead of every key tile once per key
// tile, and the softmax bookkeeping runs across 64 query rows at a time.

// Tile buffers of one thread, carved from its scratch region.
struct fattn_tiles {
    float *qt;   // DK x 64: the query tile transposed, unused columns zero
    float *k;    // 64 x DK key rows
    float *v;    // 64 x DV value rows
    float *acc;  // 64 x DV accumulators
    float *s;    // 64 keys x 64 rows: scores, then weights
    float *mask; // 64 keys x 64 rows: slope x mask
};

static fattn_tiles fattn_tiles_at(float *base, int64_t DK, int64_t DV) {
    const int64_t T = TARN_CPU_ATTN_TILE;
    fattn_tiles t;
    t.qt   = base;
    t.k    = t.qt + T * DK;
    t.v    = t.k + T * DK;
    t.acc  = t.v + T * DV;
    t.s    = t.acc + T * DV;
    t.mask = t.s + T * T;
    return t;
}

// Builds the mask tile of rows [i1, i1 + n_rows) and keys [c0, c0 + nk);
// returns false when every entry is -inf, so the key tile can be skipped.
static bool fattn_mask_tile(const fattn_args *a, const fattn_tiles *t, int64_t i1, int64_t i2, int64_t i3, int n_rows,
                            int64_t c0, int nk) {
    const int T = TARN_CPU_ATTN_TILE;
    if (a->mask == NULL) return true;
    const float slope = fattn_slope(a, i2);
    bool any          = false;
    for (int r = 0; r < n_rows; r++) {
        const uint16_t *mrow = fattn_mask_row(a, i1 + r, i2, i3) + c0;
        for (int c = 0; c < nk; c++) {
            const float m      = slope * tarn_cpu_half_to_f32(mrow[c]);
            t->mask[c * T + r] = m;
            any |= m != -INFINITY;
        }
    }
    return any;
}

// Widens keys [c0, c0 + nk) into the key tile; rows up to the next multiple
// of 4 are zeroed because the score kernel reads them.
static void fattn_key_tile(const fattn_args *a, const fattn_tiles *t, int64_t i2, int64_t i3, int64_t c0, int nk) {
    const int64_t DK = a->DK;
    for (int c = 0; c < nk; c++) {
        const char *krow = fattn_k_row(a, c0 + c, i2, i3);
        if (a->k->type == TARN_TYPE_F16) {
            a->kern->fp16->to_f32(DK, t->k + c * DK, (const uint16_t *)krow);
        } else {
            memcpy(t->k + c * DK, krow, DK * sizeof(float));
        }
    }
    memset(t->k + nk * DK, 0, (((nk + 3) & ~3) - nk) * DK * sizeof(float));
}

static void fattn_value_tile(const fattn_args *a, const fattn_tiles *t, int64_t i2, int64_t i3, int64_t c0, int nk) {
    for (int c = 0; c < nk; c++) {
        const char *vrow = fattn_v_row(a, c0 + c, i2, i3);
        if (a->v->type == TARN_TYPE_F16) {
            a->kern->fp16->to_f32(a->DV, t->v + c * a->DV, (const uint16_t *)vrow);
        } else {
            memcpy(t->v + c * a->DV, vrow, a->DV * sizeof(float));
        }
    }
}

// Turns the tile's raw products into weights and folds them into each row's
// running maximum M and sum S; rescale[r] is what row r's accumulator must
// be multiplied by. Lanes are query rows.
static void fattn_softmax_weights(const fattn_args *a, const fattn_tiles *t, int n_rows, int nk, float *M, float *S,
                                  float *rescale) {
    const int T = TARN_CPU_ATTN_TILE;
    float tile_max[TARN_CPU_ATTN_TILE], shift[TARN_CPU_ATTN_TILE];
    float sums[TARN_CPU_ATTN_TILE];
    for (int r = 0; r < T; r++) tile_max[r] = -INFINITY, sums[r] = 0.0f;
    for (int c = 0; c < nk; c++) {
        float *s = t->s + c * T;
        if (a->softcap != 0.0f) {
            for (int r = 0; r < n_rows; r++) s[r] = a->softcap * tanhf(s[r] * a->scale);
        } else {
            for (int r = 0; r < T; r++) s[r] *= a->scale;
        }
        if (a->mask != NULL) a->kern->vec->add(n_rows, s, s, t->mask + c * T);
        for (int r = 0; r < T; r++) tile_max[r] = s[r] > tile_max[r] ? s[r] : tile_max[r];
    }
    // A row with no kept key so far keeps M = -inf; shifting it by 0 leaves
    // its weights at exp(-inf) = 0 instead of exp(-inf + inf) = NaN. Lanes
    // past n_rows hold zero scores and are never read.
    float zeros[TARN_CPU_ATTN_TILE], unused[TARN_CPU_ATTN_TILE];
    for (int r = 0; r < T; r++) shift[r] = rescale[r] = zeros[r] = unused[r] = 0.0f;
    for (int r = 0; r < n_rows; r++) {
        const float Mn = tile_max[r] > M[r] ? tile_max[r] : M[r];
        shift[r]       = Mn == -INFINITY ? 0.0f : Mn;
        rescale[r]     = M[r] - shift[r];
        M[r]           = Mn;
    }
    a->kern->attn->exp_tile(1, rescale, zeros, unused);
    a->kern->attn->exp_tile(nk, t->s, shift, sums);
    for (int r = 0; r < n_rows; r++) S[r] = S[r] * rescale[r] + sums[r];
}

// The weights, with the row-major accumulator rescaled.
static void fattn_softmax_tile(const fattn_args *a, const fattn_tiles *t, int n_rows, int nk, float *M, float *S) {
    float rescale[TARN_CPU_ATTN_TILE];
    fattn_softmax_weights(a, t, n_rows, nk, M, S, rescale);
    for (int r = 0; r < n_rows; r++) {
        if (rescale[r] != 1.0f) a->kern->vec->scale(a->DV, t->acc + r * a->DV, t->acc + r * a->DV, rescale[r]);
    }
}

// The transposed query tile (zero lanes past n_rows) and every row's
// starting maximum and sum.
static void fattn_query_tile(const fattn_args *a, const fattn_tiles *t, int64_t i1, int64_t i2, int64_t i3, int n_rows,
                             float *M, float *S) {
    const int T      = TARN_CPU_ATTN_TILE;
    const int64_t DK = a->DK;
    memset(t->qt, 0, DK * T * sizeof(float));
    for (int r = 0; r < n_rows; r++) {
        float *q = t->k; // staging row, before any key tile
        fattn_query_f32(a, fattn_q_row(a, i1 + r, i2, i3), q);
        for (int64_t d = 0; d < DK; d++) t->qt[d * T + r] = q[d];
        M[r] = -INFINITY;
        S[r] = 0.0f;
    }
}

// Each row's sink, then its output.
static void fattn_tile_store(const fattn_args *a, const fattn_tiles *t, int64_t i1, int64_t i2, int64_t i3, int n_rows,
                             float *M, float *S) {
    for (int r = 0; r < n_rows; r++) {
        float *acc = t->acc + r * a->DV;
        if (a->sinks != NULL) fattn_sink(a, i2, &M[r], &S[r], acc);
        fattn_store(a, fattn_out_row(a, i1 + r, i2, i3), acc, S[r]);
    }
}

// Query rows [i1, i1 + n_rows) of head i2, batch i3, all keys, tile by tile.
static void fattn_tile_rows(const fattn_args *a, const fattn_tiles *t, int64_t i1, int64_t i2, int64_t i3, int n_rows) {
    const int T      = TARN_CPU_ATTN_TILE;
    const int64_t DK = a->DK, DV = a->DV;
    float M[TARN_CPU_ATTN_TILE], S[TARN_CPU_ATTN_TILE];
    fattn_query_tile(a, t, i1, i2, i3, n_rows, M, S);
    memset(t->acc, 0, n_rows * DV * sizeof(float));

    for (int64_t c0 = 0; c0 < a->n_kv; c0 += T) {
        const int nk = a->n_kv - c0 < T ? (int)(a->n_kv - c0) : T;
        if (!fattn_mask_tile(a, t, i1, i2, i3, n_rows, c0, nk)) continue;
        fattn_key_tile(a, t, i2, i3, c0, nk);
        a->kern->attn->scores(nk, DK, t->s, t->k, t->qt);
        fattn_softmax_tile(a, t, n_rows, nk, M, S);
        fattn_value_tile(a, t, i2, i3, c0, nk);
        a->kern->attn->values(n_rows, nk, DV, t->acc, t->s, t->v);
    }
    fattn_tile_store(a, t, i1, i2, i3, n_rows, M, S);
}

// ---- tiled form on bf16 tiles ----

// One thread's operands of the tile products (layouts in kernels/amx/amx.h):
// the keys and values of the head last packed (packed once per head and
// run), the query tile's and the weights' pairs, and the transposed
// accumulator.
struct fattn_amx {
    const char *k0, *v0; // first key and value row of the packed head; null before the first
    uint16_t *k, *v, *q, *w;
    float *acct; // DV x 64
};

static int64_t fattn_amx_keys(const fattn_args *a) {
    return (a->n_kv + TARN_CPU_AMX_ATTN_TILE - 1) / TARN_CPU_AMX_ATTN_TILE * TARN_CPU_AMX_ATTN_TILE;
}

// Floats of one thread's fattn_amx operands.
static int64_t fattn_amx_floats(const fattn_args *a) {
    const int64_t T = TARN_CPU_AMX_ATTN_TILE, n = fattn_amx_keys(a);
    const int64_t halves = 2 * n * a->DK + 2 * n * a->DV + 2 * a->DK * T + 2 * T * T;
    return (halves + 1) / 2 + a->DV * T + 16;
}

static fattn_amx fattn_amx_at(const fattn_args *a, float *base) {
    const int64_t T = TARN_CPU_AMX_ATTN_TILE, n = fattn_amx_keys(a);
    fattn_amx m;
    m.k0 = m.v0 = NULL;
    m.acct      = base;
    m.k         = (uint16_t *)(base + a->DV * T);
    m.v         = m.k + 2 * n * a->DK;
    m.q         = m.v + 2 * n * a->DV;
    m.w         = m.q + 2 * a->DK * T;
    return m;
}

// Whether this run's tiled form takes the bf16 tiles.
static bool fattn_takes_amx(const fattn_args *a) {
    return a->amx.scores != NULL && a->k->type == TARN_TYPE_F16 && a->v->type == TARN_TYPE_F16 && a->DK % 32 == 0 &&
           a->DV % 32 == 0;
}

static void fattn_amx_pack_head(const fattn_args *a, fattn_amx *m, int64_t i2, int64_t i3) {
    const char *k0 = fattn_k_row(a, 0, i2, i3), *v0 = fattn_v_row(a, 0, i2, i3);
    if (k0 == m->k0 && v0 == m->v0) return;
    tarn_cpu_amx_attn_pack_keys(a->DK, a->n_kv, k0, a->k->nb[1], m->k);
    tarn_cpu_amx_attn_pack_values(a->DV, a->n_kv, v0, a->v->nb[1], m->v);
    m->k0 = k0;
    m->v0 = v0;
}

// fattn_tile_rows on bf16 tiles: the same tiles and softmax, the two
// products within 1.5 * 2^-14 of the exact ones term by term.
static void fattn_tile_rows_amx(const fattn_args *a, const fattn_tiles *t, fattn_amx *m, int64_t i1, int64_t i2,
                                int64_t i3, int n_rows) {
    const int T      = TARN_CPU_ATTN_TILE;
    const int64_t DK = a->DK, DV = a->DV, n = fattn_amx_keys(a);
    float M[TARN_CPU_ATTN_TILE], S[TARN_CPU_ATTN_TILE], rescale[TARN_CPU_ATTN_TILE];
    fattn_amx_pack_head(a, m, i2, i3);
    fattn_query_tile(a, t, i1, i2, i3, n_rows, M, S);
    tarn_cpu_amx_attn_pack_pairs(DK, t->qt, m->q);
    memset(m->acct, 0, DV * T * sizeof(float));
    for (int64_t c0 = 0; c0 < a->n_kv; c0 += T) {
        const int nk = a->n_kv - c0 < T ? (int)(a->n_kv - c0) : T;
        if (!fattn_mask_tile(a, t, i1, i2, i3, n_rows, c0, nk)) continue;
        a->amx.scores(DK, m->k + c0 * DK, (size_t)(n * DK), m->q, t->s);
        fattn_softmax_weights(a, t, n_rows, nk, M, S, rescale);
        for (int64_t j = 0; j < DV; j++) a->kern->vec->mul(T, m->acct + j * T, m->acct + j * T, rescale);
        memset(t->s + nk * T, 0, (size_t)(T - nk) * T * sizeof(float)); // keys past the end weigh nothing
        tarn_cpu_amx_attn_pack_pairs(T, t->s, m->w);
        a->amx.values(DV, m->v + c0 * DV, (size_t)(n * DV), m->w, m->acct);
    }
    for (int r = 0; r < n_rows; r++) {
        for (int64_t j = 0; j < DV; j++) t->acc[r * DV + j] = m->acct[j * T + r];
    }
    fattn_tile_store(a, t, i1, i2, i3, n_rows, M, S);
}

size_t tarn_flash_attn_ext_work_size(const tarn_tensor *node, int n_tasks) {
    const int64_t DK   = node->src[0]->ne[0];
    const int64_t DV   = node->src[2]->ne[0];
    const int64_t H    = node->src[0]->ne[2];
    const fattn_args a = fattn_args_from((tarn_tensor *)node);
    const int64_t amx  = fattn_takes_amx(&a) ? fattn_amx_floats(&a) : 0;
    const size_t tiled = 4 * (size_t)n_tasks * (size_t)((DK + DV) * 128 + 8192 + amx);
    const int64_t row  = row_scratch_floats(DK, DV);
    const size_t split = 4 * (size_t)(H * n_tasks * (DV + 2) + n_tasks * row);
    const size_t rows  = 4 * (size_t)(n_tasks * FATTN_ROW_GROUP * row);
    return std::max({tiled, split, rows});
}

// ---- strategies ----

static float *thread_scratch(const tarn_compute_params *params, int64_t floats) {
    TARN_ASSERT(params->wsize >= (size_t)(params->nth * floats) * sizeof(float));
    return (float *)params->wdata + params->ith * floats;
}

// Split-key decode: each thread runs its key range for every head and stores
// (M, S, A) per head; after the barrier threads merge the heads. The sink
// joins once, after the merge: folded into every partial it would count
// once per key range.
static void fattn_split_keys(const tarn_compute_params *params, const fattn_args *a) {
    const int64_t DV = a->DV, H = a->H, nth = params->nth;
    const int64_t row_floats  = row_scratch_floats(a->DK, DV);
    const int64_t part_floats = DV + 2;
    TARN_ASSERT(params->wsize >= (size_t)(nth * row_floats + H * nth * part_floats) * sizeof(float));
    float *scratch  = (float *)params->wdata + params->ith * row_floats;
    float *partials = (float *)params->wdata + nth * row_floats; // [head][thread]: M, S, A

    const int64_t per = (a->n_kv + nth - 1) / nth;
    const int64_t c0  = params->ith * per < a->n_kv ? params->ith * per : a->n_kv;
    const int64_t c1  = c0 + per < a->n_kv ? c0 + per : a->n_kv;
    for (int64_t h = 0; h < H; h++) {
        float *p = partials + (h * nth + params->ith) * part_floats;
        if (c0 == c1) {
            p[0] = -INFINITY;
            p[1] = 0.0f;
            continue;
        }
        fattn_state st;
        fattn_row_group(a, 0, 1, h, 0, c0, c1, false, scratch, &st);
        p[0] = st.M;
        p[1] = st.S;
        memcpy(p + 2, st.A, DV * sizeof(float));
    }
    tarn_threadpool_barrier(params->pool);

    for (int64_t h = params->ith; h < H; h += nth) {
        float M = -INFINITY, S = 0.0f;
        float *acc = scratch;
        memset(acc, 0, DV * sizeof(float));
        for (int64_t t = 0; t < nth; t++) {
            const float *p = partials + (h * nth + t) * part_floats;
            if (p[1] == 0.0f) continue;
            const float Mn = p[0] > M ? p[0] : M;
            const float ma = expf(M - Mn), mb = expf(p[0] - Mn);
            S = S * ma + p[1] * mb;
            a->kern->vec->scale(DV, acc, acc, ma);
            a->kern->vec->mad(DV, acc, p + 2, mb);
            M = Mn;
        }
        if (a->sinks != NULL) fattn_sink(a, h, &M, &S, acc);
        fattn_store(a, fattn_out_row(a, 0, h, 0), acc, S);
    }
}

// Rows [ir0, ir1) of the flat query-row order (i1 fastest, then head, then
// batch), in groups or tiles of consecutive rows of one head.
static void fattn_rows(const fattn_args *a, float *scratch, fattn_amx *m, int64_t ir0, int64_t ir1, bool tiled) {
    int64_t ir = ir0;
    while (ir < ir1) {
        const int64_t i3   = ir / (a->H * a->n_q);
        const int64_t i2   = (ir / a->n_q) % a->H;
        const int64_t i1   = ir % a->n_q;
        const int64_t head = std::min(ir1 - ir, a->n_q - i1); // rows left of this head
        if (!tiled) {
            const int n = (int)std::min<int64_t>(head, FATTN_ROW_GROUP);
            fattn_state st[FATTN_ROW_GROUP];
            fattn_row_group(a, i1, n, i2, i3, 0, a->n_kv, true, scratch, st);
            for (int r = 0; r < n; r++) fattn_store(a, fattn_out_row(a, i1 + r, i2, i3), st[r].A, st[r].S);
            ir += n;
            continue;
        }
        const int64_t tile_rows = std::min<int64_t>(head, TARN_CPU_ATTN_TILE);
        const fattn_tiles t     = fattn_tiles_at(scratch, a->DK, a->DV);
        if (m != NULL) {
            fattn_tile_rows_amx(a, &t, m, i1, i2, i3, (int)tile_rows);
        } else {
            fattn_tile_rows(a, &t, i1, i2, i3, (int)tile_rows);
        }
        ir += tile_rows;
    }
}

// Rows are cut into about four chunks per thread; threads start with chunk
// ith and take further ones from the pool's counter.
static void fattn_chunks(const tarn_compute_params *params, const fattn_args *a, bool tiled) {
    const int64_t nth  = params->nth;
    const bool amx     = tiled && fattn_takes_amx(a);
    const int64_t tile = tile_scratch_floats(a->DK, a->DV);
    float *scratch     = thread_scratch(
            params, tiled ? tile + (amx ? fattn_amx_floats(a) : 0) : FATTN_ROW_GROUP * row_scratch_floats(a->DK, a->DV));
    fattn_amx m;
    if (amx) m = fattn_amx_at(a, scratch + tile);
    if (params->ith == 0) tarn_threadpool_chunk_set(params->pool, (int)nth);
    tarn_threadpool_barrier(params->pool);

    const int64_t nr        = a->n_q * a->H * a->B;
    const int64_t per_chunk = (nr + 4 * nth - 1) / (4 * nth);
    int64_t n_chunks        = (nr + per_chunk - 1) / per_chunk;
    if (nth == 1 || n_chunks < nth) n_chunks = nth;
    const int64_t dr = (nr + n_chunks - 1) / n_chunks;

    int64_t chunk = params->ith;
    while (chunk < n_chunks) {
        const int64_t ir0 = chunk * dr;
        const int64_t ir1 = ir0 + dr < nr ? ir0 + dr : nr;
        if (ir0 < ir1) fattn_rows(a, scratch, amx ? &m : NULL, ir0, ir1, tiled);
        chunk = tarn_threadpool_chunk_add(params->pool, 1);
    }
}

tarn_fattn_strategy tarn_fattn_strategy_of(const tarn_tensor *node, bool use_ref) {
    const tarn_tensor *q = node->src[0], *k = node->src[1], *v = node->src[2];
    const bool plain = !use_ref && k->type == v->type && (k->type == TARN_TYPE_F32 || k->type == TARN_TYPE_F16) &&
                       q->type == TARN_TYPE_F32;
    if (plain && q->ne[1] == 1 && q->ne[3] == 1 && k->ne[1] > 511) return TARN_FATTN_SPLIT_KEYS;
    if (plain && q->ne[1] >= 64 && v->ne[0] % 4 == 0) return TARN_FATTN_TILED;
    return TARN_FATTN_PER_ROW;
}

void tarn_compute_forward_flash_attn_ext(const tarn_compute_params *params, tarn_tensor *dst) {
    const fattn_args a = fattn_args_from(dst);
    fattn_check(&a);
    const tarn_fattn_strategy strategy = tarn_fattn_strategy_of(dst, params->use_ref);
    if (strategy == TARN_FATTN_SPLIT_KEYS) {
        fattn_split_keys(params, &a);
    } else {
        fattn_chunks(params, &a, strategy == TARN_FATTN_TILED);
    }
}
