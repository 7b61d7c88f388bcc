// Row gathering (GET_ROWS): rows of a table picked by I32 indices, widened
// or dequantized to f32 (I32 tables stay I32).
#include <string.h>

#include "ops-data.h"
#include "tarn-impl.h"

// table a [ne00, ne01, ne02, ne03], indices b I32 [ne10, ne11, ne12] ->
// dst [ne00, ne10, ne11, ne12]: dst row (i10, i11, i12) = a row b[i10, i11, i12]
// of matrix (i11, i12).
void tarn_compute_forward_get_rows(const tarn_compute_params *params, tarn_tensor *dst) {
    const tarn_tensor *a = dst->src[0];
    const tarn_tensor *b = dst->src[1];
    const int64_t ne00 = a->ne[0], ne01 = a->ne[1];
    const int64_t ne10 = b->ne[0], ne11 = b->ne[1];
    const tarn_type type          = a->type;
    const tarn_to_float_fn to_f32 = tarn_get_type_traits(type)->to_f32_row;
    const bool copy               = type == TARN_TYPE_F32 || type == TARN_TYPE_I32;
    if (!copy && type != TARN_TYPE_F16 && type != TARN_TYPE_BF16 && !tarn_is_quantized(type)) TARN_ABORT("fatal error");
    TARN_ASSERT(copy || to_f32 != NULL);
    TARN_ASSERT(dst->nb[0] == tarn_type_size(dst->type));
    TARN_ASSERT(b->type == TARN_TYPE_I32);

    const int64_t n   = tarn_nelements(b);
    const int64_t per = (n + params->nth - 1) / params->nth;
    const int64_t p0  = params->ith * per < n ? params->ith * per : n;
    const int64_t p1  = p0 + per < n ? p0 + per : n;
    for (int64_t p = p0; p < p1; p++) {
        const int64_t i10 = p % ne10, i11 = (p / ne10) % ne11, i12 = p / (ne10 * ne11);
        const int64_t i01 =
            *(const int32_t *)((const char *)b->data + i10 * b->nb[0] + i11 * b->nb[1] + i12 * b->nb[2]);
        TARN_ASSERT(i01 >= 0 && i01 < ne01);
        const char *row = (const char *)a->data + i01 * a->nb[1] + i11 * a->nb[2] + i12 * a->nb[3];
        char *out       = (char *)dst->data + i10 * dst->nb[1] + i11 * dst->nb[2] + i12 * dst->nb[3];
        if (copy) {
            memcpy(out, row, ne00 * tarn_type_size(type));
        } else {
            to_f32(row, (float *)out, ne00);
        }
    }
}
