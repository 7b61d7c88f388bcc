// Unfolding for convolutions as matrix products (IM2COL): every output
// position gets the kernel-sized patch of input it sees, zero outside.
#include <string.h>

#include <vector>

#include "kernels/kernels.h"
#include "ops-data.h"
#include "tarn-impl.h"

// Shape of one unfolding; 1-D convolutions have KH = IH = OH = 1.
struct im2col_shape {
    int64_t N, IC, IH, IW, KH, KW, OH, OW;
    int32_t s0, s1, p0, p1, d0, d1;
    bool is_2D;
};

static im2col_shape im2col_shape_of(const tarn_tensor *dst) {
    const tarn_tensor *a = dst->src[0], *b = dst->src[1];
    const bool is_2D = tarn_get_op_args_i32(dst, 6) == 1;
    im2col_shape s;
    s.is_2D = is_2D;
    s.s0 = tarn_get_op_args_i32(dst, 0), s.s1 = tarn_get_op_args_i32(dst, 1);
    s.p0 = tarn_get_op_args_i32(dst, 2), s.p1 = tarn_get_op_args_i32(dst, 3);
    s.d0 = tarn_get_op_args_i32(dst, 4), s.d1 = tarn_get_op_args_i32(dst, 5);
    s.N  = is_2D ? b->ne[3] : b->ne[2];
    s.IC = is_2D ? b->ne[2] : b->ne[1];
    s.IH = is_2D ? b->ne[1] : 1;
    s.IW = b->ne[0];
    s.KH = is_2D ? a->ne[1] : 1;
    s.KW = a->ne[0];
    s.OH = is_2D ? dst->ne[2] : 1;
    s.OW = dst->ne[1];
    return s;
}

// Input row (iiw = 0 ...) of channel c of batch n at height iih, or null
// outside the input.
static inline const float *im2col_row(const tarn_tensor *b, const im2col_shape *s, int64_t n, int64_t c, int64_t iih) {
    if (iih < 0 || iih >= s->IH) return NULL;
    const size_t offs = s->is_2D ? n * b->nb[3] + c * b->nb[2] + iih * b->nb[1] : n * b->nb[2] + c * b->nb[1];
    return (const float *)((const char *)b->data + offs);
}

// Patches of channels [c0, c1) at output (n, oh, ow) into out, channel after
// channel, KH x KW taps each.
static void im2col_patches(const tarn_tensor *b, const im2col_shape *s, int64_t n, int64_t oh, int64_t ow, int64_t c0,
                           int64_t c1, float *out) {
    for (int64_t c = c0; c < c1; c++) {
        for (int64_t kh = 0; kh < s->KH; kh++) {
            const float *row = im2col_row(b, s, n, c, oh * s->s1 + kh * s->d1 - s->p1);
            for (int64_t kw = 0; kw < s->KW; kw++) {
                const int64_t iiw = ow * s->s0 + kw * s->d0 - s->p0;
                *out++            = row != NULL && iiw >= 0 && iiw < s->IW ? row[iiw] : 0.0f;
            }
        }
    }
}

// a: kernel [KW, KH, IC, OC] (its values unused), b: input F32 [IW, IH, IC, N]
// (1-D: [IW, IC, N]) -> dst [IC*KH*KW, OW, OH, N]. Threads take
// blocks of consecutive channels.
void tarn_compute_forward_im2col(const tarn_compute_params *params, tarn_tensor *dst) {
    const tarn_tensor *src0 = dst->src[0], *src1 = dst->src[1], *b = src1;
    const size_t nb00 = src0->nb[0], nb10 = src1->nb[0];
    if (dst->type == TARN_TYPE_F16) {
        TARN_ASSERT(src0->type == TARN_TYPE_F16);
        TARN_ASSERT(src1->type == TARN_TYPE_F32);
        TARN_ASSERT(nb00 == sizeof(tarn_fp16_t));
        TARN_ASSERT(nb10 == sizeof(float));
    } else if (dst->type == TARN_TYPE_F32) {
        TARN_ASSERT(src1->type == TARN_TYPE_F32);
        TARN_ASSERT(nb10 == sizeof(float));
    } else {
        TARN_ABORT("fatal error");
    }
    TARN_ASSERT(tarn_is_contiguous(dst));
    const im2col_shape s = im2col_shape_of(dst);
    const bool f16       = dst->type == TARN_TYPE_F16;
    const int64_t K      = s.KH * s.KW;
    const int64_t row    = s.IC * K;
    // Each thread owns a contiguous block of channels, so the threads write
    // disjoint stretches of every destination row instead of sharing its
    // cache lines.
    const int64_t per = (s.IC + params->nth - 1) / params->nth;
    const int64_t c0  = params->ith * per < s.IC ? params->ith * per : s.IC;
    const int64_t c1  = c0 + per < s.IC ? c0 + per : s.IC;
    if (c0 == c1) return;
    // Binary16 rows are gathered in f32 and narrowed a whole stretch at a time.
    std::vector<float> stretch(f16 ? (size_t)((c1 - c0) * K) : 0);
    for (int64_t n = 0; n < s.N; n++) {
        for (int64_t oh = 0; oh < s.OH; oh++) {
            for (int64_t ow = 0; ow < s.OW; ow++) {
                const int64_t i0 = (n * s.OH * s.OW + oh * s.OW + ow) * row + c0 * K;
                if (!f16) {
                    im2col_patches(b, &s, n, oh, ow, c0, c1, (float *)dst->data + i0);
                    continue;
                }
                im2col_patches(b, &s, n, oh, ow, c0, c1, stretch.data());
                tarn_cpu_kernels_get()->fp16->from_f32((c1 - c0) * K, (uint16_t *)dst->data + i0, stretch.data());
            }
        }
    }
}
