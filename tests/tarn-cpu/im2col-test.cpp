// IM2COL against a direct convolution in double precision: the unfolded
// matrix times the kernel must equal the convolution, for 1-D shapes with
// padding, stride and dilation, F16 and F32 results, one 2-D shape, and 1 to
// 4 threads; plus the edge taps and the type rules. Whole convolutions run
// through graphs in data-ops-graph-test.cpp.
#include <gtest/gtest.h>

#include <math.h>

#include <random>
#include <vector>

#include "op-runner.h"
#include "ops-data.h"
#include "tarn-cpu.h"
#include "tarn.h"

namespace {

// Kernel width and height, input and output channels, input width and height and batch N, then
// stride, padding and dilation per dimension; 1-D cases set KH and IH to 1 and leave the
// second-dimension fields 0.
struct im2col_case {
    bool is_2D;
    int64_t KW, KH, IC, OC, IW, IH, N;
    int s0, s1, p0, p1, d0, d1;
    tarn_type dst_type;
};

// Values are rounded through binary16, so the F16 kernel and an F16 result hold them exactly and
// double products match the reference to 1e-9.
float grid(std::mt19937 &rng) {
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    return tarn_fp16_to_fp32(tarn_fp32_to_fp16(u(rng)));
}

// Assumes contiguous rows of ne[0] elements; reads an F16 or F32 result.
double im_value(const tarn_tensor *im, int64_t i0, int64_t row) {
    const int64_t i = row * im->ne[0] + i0;
    return im->type == TARN_TYPE_F16 ? tarn_fp16_to_fp32(((const tarn_fp16_t *)im->data)[i])
                                     : ((const float *)im->data)[i];
}

class Im2col : public ::testing::TestWithParam<im2col_case> {};

TEST_P(Im2col, UnfoldedProductEqualsDirectConvolution) {
    const im2col_case c    = GetParam();
    tarn_context_params cp = {16u << 20, NULL, false};
    tarn_context *ctx      = tarn_init(cp);
    std::mt19937 rng(17);
    tarn_tensor *a = c.is_2D ? tarn_new_tensor_4d(ctx, TARN_TYPE_F16, c.KW, c.KH, c.IC, c.OC)
                             : tarn_new_tensor_3d(ctx, TARN_TYPE_F16, c.KW, c.IC, c.OC);
    tarn_tensor *b = c.is_2D ? tarn_new_tensor_4d(ctx, TARN_TYPE_F32, c.IW, c.IH, c.IC, c.N)
                             : tarn_new_tensor_3d(ctx, TARN_TYPE_F32, c.IW, c.IC, c.N);
    std::vector<float> w(tarn_nelements(a));
    for (float &x : w) x = grid(rng);
    // The values already sit on the binary16 grid, so w matches the F16 kernel exactly.
    tarn_fp32_to_fp16_row(w.data(), (tarn_fp16_t *)a->data, (int64_t)w.size());
    for (int64_t i = 0; i < tarn_nelements(b); i++) ((float *)b->data)[i] = grid(rng);
    tarn_tensor *im  = tarn_im2col(ctx, a, b, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1, c.is_2D, c.dst_type);
    const int64_t OW = im->ne[1], OH = c.is_2D ? im->ne[2] : 1, K = c.KW * c.KH;
    // Each unfolded row holds all IC * K taps of one output position.
    ASSERT_EQ(im->ne[0], c.IC * K);

    std::vector<double> want;
    for (int64_t n = 0; n < c.N; n++)
        for (int64_t oh = 0; oh < OH; oh++)
            for (int64_t ow = 0; ow < OW; ow++)
                for (int64_t oc = 0; oc < c.OC; oc++) {
                    double sum = 0.0;
                    for (int64_t ic = 0; ic < c.IC; ic++)
                        for (int64_t kh = 0; kh < c.KH; kh++)
                            for (int64_t kw = 0; kw < c.KW; kw++) {
                                // For the first case's output 0, tap 0: x = 0 + 0 - 1 = -1, so
                                // that tap is skipped like a zero pad.
                                const int64_t y = oh * c.s1 + kh * c.d1 - c.p1, x = ow * c.s0 + kw * c.d0 - c.p0;
                                if (y < 0 || y >= c.IH || x < 0 || x >= c.IW) continue;
                                // Input layout is width fastest, then height, channel and batch.
                                const float in = ((const float *)b->data)[((n * c.IC + ic) * c.IH + y) * c.IW + x];
                                sum += (double)in * w[((oc * c.IC + ic) * c.KH + kh) * c.KW + kw];
                            }
                    want.push_back(sum);
                }

    // Each thread count recomputes the whole of im, so a run that leaves a row unwritten keeps the
    // previous run's values only if they already matched.
    for (int nth = 1; nth <= 4; nth++) {
        run_op(tarn_compute_forward_im2col, im, nth, 0);
        size_t at = 0;
        int n_bad = 0;
        for (int64_t row = 0; row < c.N * OH * OW; row++)
            for (int64_t oc = 0; oc < c.OC; oc++) {
                double sum = 0.0;
                // The kernel is read at oc * IC * K + j, so the taps within a row must run in the
                // order ic, kh, kw.
                for (int64_t j = 0; j < c.IC * K; j++) sum += im_value(im, j, row) * w[oc * c.IC * K + j];
                n_bad += fabs(sum - want[at++]) > 1e-9;
            }
        EXPECT_EQ(n_bad, 0) << nth << " threads";
    }
    tarn_free(ctx);
}

// Padding 1 at stride 1, stride 2, stride 2 with padding 3, dilation 2 and an F32 result, and a
// 2-D shape with vertical dilation 2.
INSTANTIATE_TEST_SUITE_P(Shapes, Im2col,
                         ::testing::Values(im2col_case{false, 3, 1, 4, 5, 10, 1, 2, 1, 0, 1, 0, 1, 0, TARN_TYPE_F16},
                                           im2col_case{false, 3, 1, 3, 2, 17, 1, 1, 2, 0, 1, 0, 1, 0, TARN_TYPE_F16},
                                           im2col_case{false, 5, 1, 2, 3, 23, 1, 2, 2, 0, 3, 0, 2, 0, TARN_TYPE_F32},
                                           im2col_case{true, 3, 2, 3, 2, 9, 7, 2, 2, 1, 1, 0, 1, 2, TARN_TYPE_F32}));

// Width 3, stride 1, padding 1 over width 10: ten outputs, and the first
// tap of the first output and the last tap of the last output are zero.
TEST(Im2colEdges, PaddedTapsAreZero) {
    tarn_context_params cp = {1u << 20, NULL, false};
    tarn_context *ctx      = tarn_init(cp);
    tarn_tensor *a         = tarn_new_tensor_3d(ctx, TARN_TYPE_F16, 3, 1, 1);
    tarn_tensor *b         = tarn_new_tensor_3d(ctx, TARN_TYPE_F32, 10, 1, 1);
    for (int i = 0; i < 10; i++) ((float *)b->data)[i] = (float)(i + 1);
    tarn_tensor *im = tarn_im2col(ctx, a, b, 1, 0, 1, 0, 1, 0, false, TARN_TYPE_F16);
    ASSERT_EQ(im->ne[1], 10);
    run_op(tarn_compute_forward_im2col, im, 2, 0);
    const tarn_fp16_t *x = (const tarn_fp16_t *)im->data;
    // Since b[i] = i + 1, output 0 takes inputs -1, 0 and 1, giving 0, 1, 2; output 9 starts at
    // float 27 and takes inputs 8, 9 and 10, giving 9, 10, 0.
    const float first[3] = {0, 1, 2}, last[3] = {9, 10, 0};
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(tarn_fp16_to_fp32(x[k]), first[k]);
        EXPECT_EQ(tarn_fp16_to_fp32(x[27 + k]), last[k]);
    }
    tarn_free(ctx);
}

TEST(Im2colEdges, F16ResultNeedsF16KernelAndOtherResultsAreFatal) {
    tarn_context_params cp = {1u << 20, NULL, false};
    tarn_context *ctx      = tarn_init(cp);
    tarn_tensor *a32       = tarn_new_tensor_3d(ctx, TARN_TYPE_F32, 3, 1, 1);
    tarn_tensor *b         = tarn_new_tensor_3d(ctx, TARN_TYPE_F32, 10, 1, 1);
    // The op is built inside the death statement, so a fatal check while building it also counts;
    // an F32 kernel with an F16 result must die on the kernel-type check.
    EXPECT_DEATH(
        run_op(tarn_compute_forward_im2col, tarn_im2col(ctx, a32, b, 1, 0, 1, 0, 1, 0, false, TARN_TYPE_F16), 1, 0),
        "src0->type == TARN_TYPE_F16");
    // A BF16 result has no path and must end in a fatal error.
    EXPECT_DEATH(
        run_op(tarn_compute_forward_im2col, tarn_im2col(ctx, a32, b, 1, 0, 1, 0, 1, 0, false, TARN_TYPE_BF16), 1, 0),
        "fatal error");
    tarn_free(ctx);
}

} // namespace
