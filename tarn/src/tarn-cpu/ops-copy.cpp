// Copies with type conversion (DUP, CPY, CONT): same-type copies, element
// conversions among F32, F16, BF16 and I32, quantizing and dequantizing.
//
// Elements are visited in the source's flat order and written in the
// destination's flat order, so a copy may also reshape. Threads take
// disjoint ranges of that order.
#include <limits.h>
#include <math.h>
#include <string.h>

#include "kernels/fp16/half.h"
#include "ops-data.h"
#include "tarn-cpu.h"
#include "tarn-impl.h"

// ---- flat-order walking ----

// Position in a tensor's flat order as per-dimension indices (in blocks
// along dimension 0 for quantized tensors) plus its byte offset.
struct flat_cursor {
    int64_t i[4];
    int64_t ne[4]; // extents, dimension 0 in blocks
    size_t nb[4];
    size_t offs;
};

static flat_cursor cursor_at(const tarn_tensor *t, int64_t flat) {
    flat_cursor c;
    for (int d = 0; d < 4; d++) c.ne[d] = t->ne[d], c.nb[d] = t->nb[d];
    c.ne[0] /= tarn_blck_size(t->type);
    c.offs = 0;
    for (int d = 0; d < 4; d++) {
        c.i[d] = flat % c.ne[d];
        flat /= c.ne[d];
        c.offs += c.i[d] * c.nb[d];
    }
    return c;
}

static inline void cursor_next(flat_cursor *c) {
    c->offs += c->nb[0];
    if (++c->i[0] < c->ne[0]) return;
    for (int d = 0; d < 3; d++) {
        c->offs -= c->i[d] * c->nb[d];
        c->i[d] = 0;
        c->offs += c->nb[d + 1];
        if (++c->i[d + 1] < c->ne[d + 1]) return;
    }
}

// Block split of n items: [*i0, *i1) for thread ith of nth.
static void split_range(int64_t n, int32_t ith, int32_t nth, int64_t *i0, int64_t *i1) {
    const int64_t per = (n + nth - 1) / nth;
    *i0               = ith * per < n ? ith * per : n;
    *i1               = *i0 + per < n ? *i0 + per : n;
}

// ---- same type ----

static void dup_same_type(const tarn_compute_params *params, tarn_tensor *dst) {
    const tarn_tensor *src0 = dst->src[0];
    TARN_ASSERT(tarn_nelements(dst) == tarn_nelements(src0));
    TARN_ASSERT(src0->type == dst->type);
    int64_t i0, i1;
    if (tarn_is_contiguous(src0) && tarn_is_contiguous(dst)) {
        split_range((int64_t)tarn_nbytes(dst), params->ith, params->nth, &i0, &i1);
        if (i1 > i0) memcpy((char *)dst->data + i0, (const char *)src0->data + i0, i1 - i0);
        return;
    }
    const int64_t n_units = tarn_nelements(src0) / tarn_blck_size(src0->type);
    const size_t unit     = tarn_type_size(src0->type);
    split_range(n_units, params->ith, params->nth, &i0, &i1);
    if (i0 >= i1) return;
    flat_cursor s = cursor_at(src0, i0), d = cursor_at(dst, i0);
    for (int64_t e = i0; e < i1; e++) {
        memcpy((char *)dst->data + d.offs, (const char *)src0->data + s.offs, unit);
        cursor_next(&s);
        cursor_next(&d);
    }
}

// ---- element conversions ----

static inline float load_f32(tarn_type type, const char *p) {
    switch (type) {
        case TARN_TYPE_F32:
            return *(const float *)p;
        case TARN_TYPE_F16:
            return tarn_cpu_half_to_f32(*(const tarn_fp16_t *)p);
        case TARN_TYPE_BF16:
            return tarn_bf16_to_fp32(*(const tarn_bf16_t *)p);
        default:
            return (float)*(const int32_t *)p;
    }
}

// f32 to I32 truncates toward zero; NaN gives 0 and values beyond the range
// saturate, where a plain cast would be undefined.
static inline int32_t truncate_i32(float x) {
    if (x != x) return 0;
    if (x >= 2147483648.0f) return INT32_MAX;
    if (x <= -2147483648.0f) return INT32_MIN;
    return (int32_t)x;
}

static inline void store_f32(tarn_type type, char *p, float x) {
    switch (type) {
        case TARN_TYPE_F32:
            *(float *)p = x;
            break;
        case TARN_TYPE_F16:
            *(tarn_fp16_t *)p = tarn_cpu_half_from_f32(x);
            break;
        case TARN_TYPE_BF16:
            *(tarn_bf16_t *)p = tarn_fp32_to_bf16(x);
            break;
        default:
            *(int32_t *)p = truncate_i32(x);
            break;
    }
}

static bool is_convertible_pair(tarn_type s, tarn_type d) {
    switch (s) {
        case TARN_TYPE_F32:
            return d == TARN_TYPE_F16 || d == TARN_TYPE_BF16 || d == TARN_TYPE_I32;
        case TARN_TYPE_F16:
            return d == TARN_TYPE_F32 || d == TARN_TYPE_BF16;
        case TARN_TYPE_BF16:
            return d == TARN_TYPE_F32 || d == TARN_TYPE_F16;
        case TARN_TYPE_I32:
            return d == TARN_TYPE_F32;
        default:
            return false;
    }
}

// The library's row converter from one type to another, as n values from
// s to d; null for a pair of types it does not cover.
typedef void (*span_fn)(const void *s, void *d, int64_t n);
static span_fn span_converter(tarn_type from, tarn_type to) {
    if (from == TARN_TYPE_F32 && to == TARN_TYPE_F16) {
        return [](const void *s, void *d, int64_t n) { tarn_fp32_to_fp16_row((const float *)s, (tarn_fp16_t *)d, n); };
    }
    if (from == TARN_TYPE_F16 && to == TARN_TYPE_F32) {
        return [](const void *s, void *d, int64_t n) { tarn_fp16_to_fp32_row((const tarn_fp16_t *)s, (float *)d, n); };
    }
    if (from == TARN_TYPE_F32 && to == TARN_TYPE_BF16) {
        return [](const void *s, void *d, int64_t n) { tarn_fp32_to_bf16_row((const float *)s, (tarn_bf16_t *)d, n); };
    }
    if (from == TARN_TYPE_BF16 && to == TARN_TYPE_F32) {
        return [](const void *s, void *d, int64_t n) { tarn_bf16_to_fp32_row((const tarn_bf16_t *)s, (float *)d, n); };
    }
    return NULL;
}

// Whole rows [r0, r1) with the row converters: one flat stretch when both
// sides are packed (whatever their shapes, as when a matrix is stored into
// a cache's flat view), else packed rows of equal length on both sides.
// Everything else goes element by element.
static bool convert_rows(const tarn_tensor *src0, tarn_tensor *dst, int64_t r0, int64_t r1) {
    const span_fn convert = span_converter(src0->type, dst->type);
    if (convert == NULL) return false;
    const int64_t n    = src0->ne[0];
    const size_t ssize = tarn_type_size(src0->type), dsize = tarn_type_size(dst->type);
    if (tarn_is_contiguous(src0) && tarn_is_contiguous(dst)) {
        convert((const char *)src0->data + r0 * n * ssize, (char *)dst->data + r0 * n * dsize, (r1 - r0) * n);
        return true;
    }
    if (dst->ne[0] != n || !tarn_is_contiguous(dst) || src0->nb[0] != ssize) return false;
    for (int64_t r = r0; r < r1; r++) {
        const int64_t i1 = r % src0->ne[1], i2 = (r / src0->ne[1]) % src0->ne[2], i3 = r / (src0->ne[1] * src0->ne[2]);
        const void *s = (const char *)src0->data + i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3];
        convert(s, (char *)dst->data + r * dst->nb[1], n);
    }
    return true;
}

static void dup_convert(const tarn_compute_params *params, tarn_tensor *dst) {
    const tarn_tensor *src0 = dst->src[0];
    TARN_ASSERT(tarn_nelements(dst) == tarn_nelements(src0));
    TARN_ASSERT(!tarn_is_quantized(src0->type) && !tarn_is_quantized(dst->type));
    int64_t r0, r1;
    split_range(tarn_nrows(src0), params->ith, params->nth, &r0, &r1);
    if (r0 >= r1 || convert_rows(src0, dst, r0, r1)) return;
    flat_cursor s = cursor_at(src0, r0 * src0->ne[0]), d = cursor_at(dst, r0 * src0->ne[0]);
    for (int64_t e = r0 * src0->ne[0]; e < r1 * src0->ne[0]; e++) {
        store_f32(dst->type, (char *)dst->data + d.offs, load_f32(src0->type, (const char *)src0->data + s.offs));
        cursor_next(&s);
        cursor_next(&d);
    }
}

// ---- quantizing and dequantizing ----

// Elements converted at once: a multiple of every block size, small enough
// for the stack.
static const int64_t QUANT_PIECE = 256;

static void dup_to_quantized(const tarn_compute_params *params, tarn_tensor *dst) {
    const tarn_tensor *src0       = dst->src[0];
    const tarn_from_float_fn from = tarn_get_type_traits_cpu(dst->type)->from_f32_row;
    const int64_t ne00            = src0->ne[0];
    const bool packed             = src0->nb[0] == tarn_type_size(src0->type);
    if (!tarn_is_contiguous(dst) || !packed || from == NULL) TARN_ABORT("not implemented");
    TARN_ASSERT(tarn_nelements(dst) == tarn_nelements(src0));
    TARN_ASSERT(ne00 % tarn_blck_size(dst->type) == 0);
    int64_t r0, r1;
    split_range(tarn_nrows(src0), params->ith, params->nth, &r0, &r1);
    const size_t row_bytes = tarn_row_size(dst->type, ne00);
    float piece[QUANT_PIECE];
    for (int64_t r = r0; r < r1; r++) {
        const int64_t i1 = r % src0->ne[1], i2 = (r / src0->ne[1]) % src0->ne[2], i3 = r / (src0->ne[1] * src0->ne[2]);
        const char *s = (const char *)src0->data + i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3];
        char *d       = (char *)dst->data + r * row_bytes;
        for (int64_t j = 0; j < ne00; j += QUANT_PIECE) {
            const int64_t n = ne00 - j < QUANT_PIECE ? ne00 - j : QUANT_PIECE;
            if (src0->type == TARN_TYPE_F32) {
                memcpy(piece, s + j * sizeof(float), n * sizeof(float));
            } else {
                tarn_fp16_to_fp32_row((const tarn_fp16_t *)s + j, piece, n);
            }
            from(piece, d + tarn_row_size(dst->type, j), n);
        }
    }
}

static void dup_from_quantized(const tarn_compute_params *params, tarn_tensor *dst) {
    const tarn_tensor *src0   = dst->src[0];
    const int64_t qk          = tarn_blck_size(src0->type);
    const int64_t ne10        = dst->ne[0];
    const size_t nb10         = dst->nb[0];
    const tarn_to_float_fn to = tarn_get_type_traits(src0->type)->to_f32_row;
    TARN_ASSERT(to != NULL);
    TARN_ASSERT(nb10 == tarn_type_size(dst->type));
    TARN_ASSERT((ne10 % qk) == 0 || tarn_is_contiguous(dst));
    TARN_ASSERT(tarn_nelements(dst) == tarn_nelements(src0));
    const int64_t n_blocks = tarn_nelements(src0) / qk;
    int64_t b0, b1;
    split_range(n_blocks, params->ith, params->nth, &b0, &b1);
    if (b0 >= b1) return;
    float block[QUANT_PIECE];
    flat_cursor s = cursor_at(src0, b0);
    flat_cursor d = cursor_at(dst, b0 * qk);
    for (int64_t b = b0; b < b1; b++) {
        to((const char *)src0->data + s.offs, block, qk);
        for (int64_t j = 0; j < qk; j++) {
            *(float *)((char *)dst->data + d.offs) = block[j];
            cursor_next(&d);
        }
        cursor_next(&s);
    }
}

void tarn_compute_forward_dup(const tarn_compute_params *params, tarn_tensor *dst) {
    const tarn_tensor *src0 = dst->src[0];
    const tarn_type st = src0->type, dt = dst->type;
    if (st == dt) {
        dup_same_type(params, dst);
    } else if (is_convertible_pair(st, dt)) {
        dup_convert(params, dst);
    } else if ((st == TARN_TYPE_F32 || st == TARN_TYPE_F16) && tarn_is_quantized(dt)) {
        dup_to_quantized(params, dst);
    } else if (tarn_is_quantized(st) && dt == TARN_TYPE_F32) {
        dup_from_quantized(params, dst);
    } else if (st == TARN_TYPE_I32) {
        TARN_ABORT("not implemented");
    } else {
        TARN_ABORT("fatal error");
    }
}
