// The data-movement, convolution and attention ops run through graph
// execution: the dispatcher reaches each kernel and the planner's scratch
// serves it, on several threads.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "op-runner.h"
#include "ops-data.h"
#include "tarn-cpu.h"
#include "tarn.h"

namespace {

float half_grid(std::mt19937 &rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    return tarn_fp16_to_fp32(tarn_fp32_to_fp16(u(rng)));
}

// The convolution front end: conv_1d_ph unfolds with IM2COL and multiplies;
// the result equals the direct convolution in double precision. An F16
// kernel unfolds in binary16 (values on its grid, so nothing rounds); an F32
// kernel unfolds in f32, so values off the binary16 grid, which an F16
// unfolding would round by up to 2^-11 relative (errors near 1e-2 over 240
// products), stay at f32 accumulation error.
TEST(DataOpsGraph, HalfPaddedConvolutionEqualsDirectConvolution) {
    const struct {
        tarn_type kernel;
        int64_t IC, OC, L;
    } cases[]       = {{TARN_TYPE_F16, 8, 6, 40}, {TARN_TYPE_F32, 80, 16, 60}};
    const int64_t K = 3;
    for (const auto &c : cases) {
        for (int stride : {1, 2}) {
            SCOPED_TRACE(std::string(tarn_type_name(c.kernel)) + " stride " + std::to_string(stride));
            tarn_context_params cp = {64u << 20, NULL, false};
            tarn_context *ctx      = tarn_init(cp);
            std::mt19937 rng(stride);
            std::uniform_real_distribution<float> u(-1.0f, 1.0f);
            const bool f16 = c.kernel == TARN_TYPE_F16;
            tarn_tensor *w = tarn_new_tensor_3d(ctx, c.kernel, K, c.IC, c.OC);
            tarn_tensor *x = tarn_new_tensor_2d(ctx, TARN_TYPE_F32, c.L, c.IC);
            std::vector<float> wf(K * c.IC * c.OC);
            for (float &v : wf) v = f16 ? half_grid(rng) : u(rng);
            if (f16) {
                tarn_fp32_to_fp16_row(wf.data(), (tarn_fp16_t *)w->data, (int64_t)wf.size());
            } else {
                memcpy(w->data, wf.data(), tarn_nbytes(w));
            }
            float *xd = (float *)x->data;
            for (int64_t i = 0; i < c.L * c.IC; i++) xd[i] = f16 ? half_grid(rng) : u(rng);
            tarn_tensor *y = tarn_conv_1d_ph(ctx, w, x, stride, 1);
            tarn_cgraph *g = tarn_new_graph(ctx);
            tarn_build_forward_expand(g, y);
            ASSERT_EQ(tarn_graph_compute_with_ctx(ctx, g, 3), 0);
            const int64_t OW = (c.L + 2 - K) / stride + 1;
            ASSERT_EQ(y->ne[0], OW);
            ASSERT_EQ(y->ne[1], c.OC);
            for (int64_t oc = 0; oc < c.OC; oc++) {
                for (int64_t ow = 0; ow < OW; ow++) {
                    double sum = 0.0;
                    for (int64_t ic = 0; ic < c.IC; ic++)
                        for (int64_t k = 0; k < K; k++) {
                            const int64_t i = ow * stride + k - 1;
                            if (i >= 0 && i < c.L) sum += (double)xd[ic * c.L + i] * wf[(oc * c.IC + ic) * K + k];
                        }
                    EXPECT_NEAR(((float *)y->data)[oc * OW + ow], sum, 1e-4) << "oc " << oc << " ow " << ow;
                }
            }
            tarn_free(ctx);
        }
    }
}

// A tiled attention node in a graph equals the kernel run directly.
TEST(DataOpsGraph, FlashAttentionThroughThePlanner) {
    tarn_context_params cp = {64u << 20, NULL, false};
    tarn_context *ctx      = tarn_init(cp);
    std::mt19937 rng(3);
    tarn_tensor *q = tarn_new_tensor_3d(ctx, TARN_TYPE_F32, 64, 100, 2);
    tarn_tensor *k = tarn_new_tensor_3d(ctx, TARN_TYPE_F16, 64, 150, 2);
    tarn_tensor *v = tarn_new_tensor_3d(ctx, TARN_TYPE_F16, 64, 150, 2);
    for (int64_t i = 0; i < tarn_nelements(q); i++) ((float *)q->data)[i] = half_grid(rng);
    for (int64_t i = 0; i < tarn_nelements(k); i++) ((tarn_fp16_t *)k->data)[i] = tarn_fp32_to_fp16(half_grid(rng));
    for (int64_t i = 0; i < tarn_nelements(v); i++) ((tarn_fp16_t *)v->data)[i] = tarn_fp32_to_fp16(half_grid(rng));
    tarn_tensor *direct = tarn_flash_attn_ext(ctx, q, k, v, NULL, 0.125f, 0.0f, 0.0f);
    run_op(tarn_compute_forward_flash_attn_ext, direct, 1, tarn_flash_attn_ext_work_size(direct, 1));
    tarn_tensor *node = tarn_flash_attn_ext(ctx, q, k, v, NULL, 0.125f, 0.0f, 0.0f);
    tarn_cgraph *g    = tarn_new_graph(ctx);
    tarn_build_forward_expand(g, node);
    ASSERT_EQ(tarn_graph_compute_with_ctx(ctx, g, 3), 0);
    EXPECT_EQ(0, memcmp(direct->data, node->data, tarn_nbytes(node)));
    tarn_free(ctx);
}

// Copies, casts, row gathering, concatenation and padding chained in one graph.
TEST(DataOpsGraph, DataMovementChain) {
    tarn_context_params cp = {16u << 20, NULL, false};
    tarn_context *ctx      = tarn_init(cp);
    tarn_tensor *a         = tarn_new_tensor_2d(ctx, TARN_TYPE_F32, 6, 4);
    for (int i = 0; i < 24; i++) ((float *)a->data)[i] = (float)i;
    tarn_tensor *idx      = tarn_new_tensor_1d(ctx, TARN_TYPE_I32, 3);
    const int32_t rows[3] = {3, 0, 2};
    memcpy(idx->data, rows, sizeof rows);
    tarn_tensor *h     = tarn_cast(ctx, a, TARN_TYPE_F16);
    tarn_tensor *g     = tarn_get_rows(ctx, h, idx);             // [6, 3] f32
    tarn_tensor *t     = tarn_cont(ctx, tarn_transpose(ctx, g)); // [3, 6]
    tarn_tensor *c     = tarn_concat(ctx, t, t, 1);              // [3, 12]
    tarn_tensor *p     = tarn_pad_reflect_1d(ctx, c, 2, 1);      // [6, 12]
    tarn_cgraph *graph = tarn_new_graph(ctx);
    tarn_build_forward_expand(graph, p);
    ASSERT_EQ(tarn_graph_compute_with_ctx(ctx, graph, 2), 0);
    for (int64_t j = 0; j < 12; j++) {
        const float *row = (const float *)((char *)p->data + j * p->nb[1]);
        const float r0 = (float)(rows[0] * 6 + j % 6), r1 = (float)(rows[1] * 6 + j % 6),
                    r2      = (float)(rows[2] * 6 + j % 6);
        const float want[6] = {r2, r1, r0, r1, r2, r1};
        for (int i = 0; i < 6; i++) EXPECT_EQ(row[i], want[i]) << "row " << j << " element " << i;
    }
    tarn_free(ctx);
}

} // namespace
