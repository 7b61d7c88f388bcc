// Layout ops that move elements without arithmetic: reflection padding
// (PAD_REFLECT_1D) and concatenation along one dimension (CONCAT).
#include <string.h>

#include "ops-data.h"
#include "tarn-impl.h"

// ---- reflection padding ----

// src0 F32 [ne00, ...] -> dst F32 [p0 + ne00 + p1, ...]: each row mirrored
// about its first and last element, which are not repeated.
void tarn_compute_forward_pad_reflect_1d(const tarn_compute_params *params, tarn_tensor *dst) {
    const tarn_tensor *src0 = dst->src[0];
    TARN_ASSERT(src0->type == TARN_TYPE_F32);
    TARN_ASSERT(dst->type == TARN_TYPE_F32);
    const int32_t p0   = tarn_get_op_args_i32(dst, 0);
    const int32_t p1   = tarn_get_op_args_i32(dst, 1);
    const int64_t ne00 = src0->ne[0], ne0 = dst->ne[0];
    TARN_ASSERT(p0 < ne00 && p1 < ne00 && ne0 == ne00 + p0 + p1);
    const int64_t n_rows = dst->ne[1] * dst->ne[2] * dst->ne[3];
    for (int64_t r = params->ith; r < n_rows; r += params->nth) {
        const int64_t i1 = r % dst->ne[1], i2 = (r / dst->ne[1]) % dst->ne[2], i3 = r / (dst->ne[1] * dst->ne[2]);
        float *d      = (float *)((char *)dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
        const char *s = (const char *)src0->data + i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3];
        for (int64_t i = 0; i < ne00; i++) d[p0 + i] = *(const float *)(s + i * src0->nb[0]);
        for (int64_t i = 1; i <= p0; i++) d[p0 - i] = d[p0 + i];
        for (int64_t i = 1; i <= p1; i++) d[ne0 - p1 - 1 + i] = d[ne0 - p1 - 1 - i];
    }
}

// ---- concatenation ----

// Copies one element of `size` bytes; the common sizes take fixed-width moves.
static inline void copy_element(char *d, const char *s, size_t size) {
    switch (size) {
        case 4:
            *(uint32_t *)d = *(const uint32_t *)s;
            break;
        case 2:
            *(uint16_t *)d = *(const uint16_t *)s;
            break;
        case 1:
            *d = *s;
            break;
        default:
            memcpy(d, s, size);
            break;
    }
}

// src0, src1 -> dst along dim: an element comes from src0 where all its
// indices lie inside src0, else from src1 shifted back by src0's extent.
void tarn_compute_forward_concat(const tarn_compute_params *params, tarn_tensor *dst) {
    const tarn_tensor *src0 = dst->src[0];
    const tarn_tensor *src1 = dst->src[1];
    const int32_t dim       = tarn_get_op_args_i32(dst, 0);
    TARN_ASSERT(dim >= 0 && dim < 4);
    TARN_ASSERT(src0->type == src1->type && src0->type == dst->type);
    const size_t size = tarn_type_size(src0->type);
    TARN_ASSERT(tarn_blck_size(src0->type) == 1);
    int64_t o[4] = {0, 0, 0, 0};
    o[dim]       = src0->ne[dim];
    for (int64_t i3 = 0; i3 < dst->ne[3]; i3++) {
        for (int64_t i2 = params->ith; i2 < dst->ne[2]; i2 += params->nth) {
            for (int64_t i1 = 0; i1 < dst->ne[1]; i1++) {
                char *d = (char *)dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3];
                for (int64_t i0 = 0; i0 < dst->ne[0]; i0++) {
                    const bool in0 = i0 < src0->ne[0] && i1 < src0->ne[1] && i2 < src0->ne[2] && i3 < src0->ne[3];
                    const char *s  = in0 ? (const char *)src0->data + i0 * src0->nb[0] + i1 * src0->nb[1] +
                                              i2 * src0->nb[2] + i3 * src0->nb[3]
                                         : (const char *)src1->data + (i0 - o[0]) * src1->nb[0] +
                                              (i1 - o[1]) * src1->nb[1] + (i2 - o[2]) * src1->nb[2] +
                                              (i3 - o[3]) * src1->nb[3];
                    copy_element(d + i0 * dst->nb[0], s, size);
                }
            }
        }
    }
}
