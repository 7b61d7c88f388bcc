// Broadcasting element-wise binary operations (ADD, MUL) on float rows, and
// ADD of a quantized first operand.
//
// src1 is repeated over src0 in every dimension: its extents must divide
// src0's. All arithmetic is in f32 after widening each operand; results are
// narrowed to the destination type.
#include "tarn-cpu-impl.h"

#include <string.h>

// ---- element access ----

static inline float load(const float *p) {
    return *p;
}
static inline float load(const tarn_fp16_t *p) {
    return tarn_cpu_fp16_to_fp32(*p);
}

// bfloat16 and binary16 share a storage type, so bfloat16 rows go through
// this wrapper to pick the right conversion.
struct bf16 {
    tarn_bf16_t bits;
};
static inline float load(const bf16 *p) {
    return tarn_bf16_to_fp32(p->bits);
}

static inline void store(float *p, float v) {
    *p = v;
}
static inline void store(tarn_fp16_t *p, float v) {
    *p = tarn_fp32_to_fp16(v);
}
static inline void store(bf16 *p, float v) {
    p->bits = tarn_fp32_to_bf16(v);
}

static inline float op_add(float x, float y) {
    return x + y;
}
static inline float op_mul(float x, float y) {
    return x * y;
}

// ---- the broadcasting template ----

// dst, src0 (same shape, packed rows) and src1 (repeats over src0). When
// src1's rows are packed, each src0 row is ne00/ne10 segments each combined
// with the whole src1 row; otherwise element i meets src1 element i mod ne10.
template <typename D, typename S0, typename S1, float (*op)(float, float)>
static void binary_rows(const tarn_compute_params *params, tarn_tensor *dst) {
    const tarn_tensor *src0 = dst->src[0];
    const tarn_tensor *src1 = dst->src[1];
    const size_t nb0 = dst->nb[0], nb00 = src0->nb[0], nb10 = src1->nb[0];
    TARN_ASSERT(tarn_can_repeat(src1, src0) && tarn_are_same_shape(src0, dst));
    TARN_ASSERT(nb0 == sizeof(D));
    TARN_ASSERT(nb00 == sizeof(S0));

    const int64_t ne00 = src0->ne[0], ne10 = src1->ne[0];
    int64_t r0, r1;
    tarn_cpu_block_split(tarn_nrows(src0), params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1; r++) {
        const int64_t i3 = r / (src0->ne[2] * src0->ne[1]);
        const int64_t i2 = (r - i3 * src0->ne[2] * src0->ne[1]) / src0->ne[1];
        const int64_t i1 = r - i3 * src0->ne[2] * src0->ne[1] - i2 * src0->ne[1];
        D *d             = (D *)((char *)dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
        const S0 *x   = (const S0 *)((const char *)src0->data + i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3]);
        const char *y = (const char *)src1->data + (i1 % src1->ne[1]) * src1->nb[1] + (i2 % src1->ne[2]) * src1->nb[2] +
                        (i3 % src1->ne[3]) * src1->nb[3];
        if (nb10 == sizeof(S1)) {
            for (int64_t s = 0; s < ne00 / ne10; s++) {
                for (int64_t i = 0; i < ne10; i++) {
                    store(&d[s * ne10 + i], op(load(&x[s * ne10 + i]), load(&((const S1 *)y)[i])));
                }
            }
        } else {
            for (int64_t i = 0; i < ne00; i++) {
                store(&d[i], op(load(&x[i]), load((const S1 *)(y + (i % ne10) * nb10))));
            }
        }
    }
}

// All-f32 rows with packed src1 go through the vector kernels, one call per
// segment; everything else takes the template.
static void binary_f32(const tarn_compute_params *params, tarn_tensor *dst, bool is_add) {
    const tarn_tensor *src0 = dst->src[0];
    const tarn_tensor *src1 = dst->src[1];
    if (src1->nb[0] != sizeof(float)) {
        if (is_add) return binary_rows<float, float, float, op_add>(params, dst);
        return binary_rows<float, float, float, op_mul>(params, dst);
    }
    const size_t nb0 = dst->nb[0], nb00 = src0->nb[0];
    TARN_ASSERT(tarn_can_repeat(src1, src0) && tarn_are_same_shape(src0, dst));
    TARN_ASSERT(nb0 == sizeof(float));
    TARN_ASSERT(nb00 == sizeof(float));

    const tarn_cpu_vec_variant *vec = tarn_cpu_kernels_get()->vec;
    auto kernel                     = is_add ? vec->add : vec->mul;
    const int64_t ne00 = src0->ne[0], ne10 = src1->ne[0];
    int64_t r0, r1;
    tarn_cpu_block_split(tarn_nrows(src0), params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1; r++) {
        const int64_t i3 = r / (src0->ne[2] * src0->ne[1]);
        const int64_t i2 = (r - i3 * src0->ne[2] * src0->ne[1]) / src0->ne[1];
        const int64_t i1 = r - i3 * src0->ne[2] * src0->ne[1] - i2 * src0->ne[1];
        float *d         = (float *)((char *)dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
        const float *x =
            (const float *)((const char *)src0->data + i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3]);
        const float *y = (const float *)((const char *)src1->data + (i1 % src1->ne[1]) * src1->nb[1] +
                                         (i2 % src1->ne[2]) * src1->nb[2] + (i3 % src1->ne[3]) * src1->nb[3]);
        for (int64_t s = 0; s < ne00 / ne10; s++) kernel(ne10, d + s * ne10, x + s * ne10, y);
    }
}

// ---- ADD of a quantized first operand ----

// Each row of src0 is widened into the thread's scratch, src1's row added,
// and the sum narrowed with the destination's CPU conversion (or copied when
// the destination is f32).
static void add_quantized(const tarn_compute_params *params, tarn_tensor *dst) {
    const tarn_tensor *src0 = dst->src[0];
    const tarn_tensor *src1 = dst->src[1];
    const tarn_type type    = src0->type;
    const size_t nb00 = src0->nb[0], nb10 = src1->nb[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    TARN_ASSERT(tarn_are_same_shape(src0, src1) && tarn_are_same_shape(src0, dst));
    TARN_ASSERT(nb00 == tarn_type_size(type));
    TARN_ASSERT(nb10 == sizeof(float));
    TARN_ASSERT(nb0 <= nb1);
    TARN_ASSERT(nb1 <= nb2);
    TARN_ASSERT(nb2 <= nb3);
    TARN_ASSERT(tarn_is_quantized(src0->type));
    TARN_ASSERT(src1->type == TARN_TYPE_F32);

    const int64_t ne00          = src0->ne[0];
    tarn_to_float_fn to_f32     = tarn_get_type_traits(type)->to_f32_row;
    tarn_from_float_fn from_f32 = tarn_get_type_traits_cpu(dst->type)->from_f32_row;
    TARN_ASSERT(to_f32 != NULL);
    float *row                      = (float *)params->wdata + (ne00 + 16) * params->ith;
    const tarn_cpu_vec_variant *vec = tarn_cpu_kernels_get()->vec;

    int64_t r0, r1;
    tarn_cpu_block_split(tarn_nrows(src0), params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1; r++) {
        to_f32(tarn_cpu_row(src0, r), row, ne00);
        vec->add(ne00, row, row, (const float *)tarn_cpu_row(src1, r));
        if (from_f32) {
            from_f32(row, tarn_cpu_row(dst, r), ne00);
        } else {
            TARN_ASSERT(dst->type == TARN_TYPE_F32);
            memcpy(tarn_cpu_row(dst, r), row, ne00 * sizeof(float));
        }
    }
}

// ---- dispatch over type combinations ----

template <float (*op)(float, float)>
static bool binary_by_types(const tarn_compute_params *params, tarn_tensor *dst) {
    const tarn_type t0 = dst->src[0]->type, t1 = dst->src[1]->type, td = dst->type;
    const tarn_type F16 = TARN_TYPE_F16, F32 = TARN_TYPE_F32, BF16 = TARN_TYPE_BF16;
    if (t0 == F16 && t1 == F16 && td == F16)
        return binary_rows<tarn_fp16_t, tarn_fp16_t, tarn_fp16_t, op>(params, dst), true;
    if (t0 == F16 && t1 == F32 && td == F16) return binary_rows<tarn_fp16_t, tarn_fp16_t, float, op>(params, dst), true;
    if (t0 == F16 && t1 == F32 && td == F32) return binary_rows<float, tarn_fp16_t, float, op>(params, dst), true;
    if (t0 == BF16 && t1 == BF16 && td == BF16) return binary_rows<bf16, bf16, bf16, op>(params, dst), true;
    if (t0 == BF16 && t1 == F32 && td == BF16) return binary_rows<bf16, bf16, float, op>(params, dst), true;
    if (t0 == BF16 && t1 == F32 && td == F32) return binary_rows<float, bf16, float, op>(params, dst), true;
    return false;
}

static TARN_NORETURN void unsupported(const tarn_tensor *dst) {
    tarn_abort(__FILE__, __LINE__, "%s: unsupported types: dst: %s, src0: %s, src1: %s\n", "binary_op",
               tarn_type_name(dst->type), tarn_type_name(dst->src[0]->type), tarn_type_name(dst->src[1]->type));
}

static bool all_f32(const tarn_tensor *dst) {
    return dst->type == TARN_TYPE_F32 && dst->src[0]->type == TARN_TYPE_F32 && dst->src[1]->type == TARN_TYPE_F32;
}

void tarn_cpu_forward_add(const tarn_compute_params *params, tarn_tensor *dst) {
    if (all_f32(dst)) return binary_f32(params, dst, true);
    if (binary_by_types<op_add>(params, dst)) return;
    if (tarn_is_quantized(dst->src[0]->type) && dst->src[1]->type == TARN_TYPE_F32) return add_quantized(params, dst);
    unsupported(dst);
}

void tarn_cpu_forward_mul(const tarn_compute_params *params, tarn_tensor *dst) {
    if (all_f32(dst)) return binary_f32(params, dst, false);
    if (binary_by_types<op_mul>(params, dst)) return;
    unsupported(dst);
}
