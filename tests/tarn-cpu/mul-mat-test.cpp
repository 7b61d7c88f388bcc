// MUL_MAT kernel: every weight type against a double-precision reference over
// the dequantized weights and the partner-converted activations, on 1 to 4
// threads, with odd shapes, broadcast batches, vector-matrix products and
// strided right operands; the chunk grid.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "dot-reference.h"
#include "kernels/amx/amx.h"
#include "kernels/gemm/gemm.h"
#include "mul-mat-runner.h"
#include "ops-mul-mat.h"
#include "tarn-cpu.h"
#include "tarn.h"
#include "threadpool.h"

namespace {

struct context_deleter {
    void operator()(tarn_context *ctx) const { tarn_free(ctx); }
};
using context_ptr = std::unique_ptr<tarn_context, context_deleter>;

void fill(tarn_tensor *t, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    // Rows are written one by one so views with row gaps are filled too.
    for (int64_t i3 = 0; i3 < t->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < t->ne[2]; i2++) {
            for (int64_t i1 = 0; i1 < t->ne[1]; i1++) {
                std::vector<float> v(t->ne[0]);
                for (float &x : v) x = dist(gen);
                char *row = (char *)t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
                if (t->type == TARN_TYPE_F32) {
                    for (int64_t i0 = 0; i0 < t->ne[0]; i0++) *(float *)(row + i0 * t->nb[0]) = v[i0];
                } else {
                    const std::vector<uint8_t> enc = encode(t->type, v);
                    memcpy(row, enc.data(), enc.size());
                }
            }
        }
    }
}

// Checks every output against the reference: the weight row decoded, the
// f32 activation row converted into the partner type as the kernel does and
// decoded.
void expect_product(const tarn_tensor *dst) {
    const tarn_tensor *a = dst->src[0], *b = dst->src[1];
    tarn_cpu_dot_traits traits;
    ASSERT_TRUE(tarn_cpu_dot_traits_get(a->type, &traits));
    const int64_t k = a->ne[0], r2 = b->ne[2] / a->ne[2], r3 = b->ne[3] / a->ne[3];
    std::map<const uint8_t *, std::vector<double>> decoded; // weight rows, decoded once
    for (int64_t i3 = 0; i3 < dst->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < dst->ne[2]; i2++) {
            for (int64_t i1 = 0; i1 < dst->ne[1]; i1++) {
                const char *brow = (const char *)b->data + i1 * b->nb[1] + i2 * b->nb[2] + i3 * b->nb[3];
                std::vector<uint8_t> y(tarn_row_size(traits.partner, k));
                if (b->type == traits.partner) {
                    memcpy(y.data(), brow, y.size());
                } else {
                    std::vector<float> f(k);
                    for (int64_t i0 = 0; i0 < k; i0++) f[i0] = *(const float *)(brow + i0 * b->nb[0]);
                    if (traits.from_f32)
                        traits.from_f32(f.data(), y.data(), k);
                    else
                        memcpy(y.data(), f.data(), y.size());
                }
                const std::vector<double> yd = decode(traits.partner, y.data(), (int)k);
                for (int64_t i0 = 0; i0 < dst->ne[0]; i0++) {
                    const uint8_t *x =
                        (const uint8_t *)a->data + i0 * a->nb[1] + (i2 / r2) * a->nb[2] + (i3 / r3) * a->nb[3];
                    std::vector<double> &xd = decoded[x];
                    if (xd.empty()) xd = decode(a->type, x, (int)k);
                    const reference r   = reference_dot_decoded(a->type, traits.partner, x, xd, y.data(), yd, (int)k);
                    const float got     = *(const float *)((const char *)dst->data + i0 * dst->nb[0] + i1 * dst->nb[1] +
                                                       i2 * dst->nb[2] + i3 * dst->nb[3]);
                    const int64_t steps = tarn_blck_size(a->type) == 1 ? k : k / tarn_blck_size(a->type);
                    const double tol    = (double)(steps + 8) * std::ldexp(1.0, -23) * r.magnitude + 1e-30;
                    ASSERT_NEAR(got, r.value, tol)
                        << tarn_type_name(a->type) << " at " << i0 << "," << i1 << "," << i2 << "," << i3;
                }
            }
        }
    }
}

struct shape_case {
    int64_t k, m, n, ne02, ne03, ne12, ne13;
};

const tarn_type kTypes[] = {TARN_TYPE_F32,  TARN_TYPE_F16,  TARN_TYPE_BF16, TARN_TYPE_Q4_0, TARN_TYPE_Q4_1,
                            TARN_TYPE_Q5_0, TARN_TYPE_Q5_1, TARN_TYPE_Q8_0, TARN_TYPE_Q2_K, TARN_TYPE_Q3_K,
                            TARN_TYPE_Q4_K, TARN_TYPE_Q5_K, TARN_TYPE_Q6_K};

const shape_case kShapes[] = {
    {256, 33, 17, 1, 1, 1, 1},  // odd rows and columns
    {512, 40, 36, 1, 1, 1, 1},  // even: tiles of 16 with a remainder
    {256, 1, 70, 1, 1, 1, 1},   // one output row: chunks of 64 columns
    {256, 70, 1, 1, 1, 1, 1},   // one column: the decoder's vector-matrix product
    {256, 18, 5, 2, 1, 6, 1},   // batch i12 uses weight matrix i12 / 3
    {256, 9, 7, 2, 3, 4, 6},    // broadcast over both batch dimensions
    {768, 64, 40, 1, 1, 1, 1},  // many chunks, taken from the counter
    {256, 264, 30, 1, 1, 2, 1}, // packed panels: two row chunks, partial panels, broadcast weights
    {512, 45, 100, 1, 1, 1, 1}, // packed panels: several column chunks, k in two stretches
    {1280, 45, 9, 1, 1, 1, 1},  // streamed integer weights: k in three stretches, a partial row panel
};

// Every shape against the reference on 1 to 4 threads.
void expect_shapes_on_one_to_four_threads(tarn_type type, const std::vector<shape_case> &shapes) {
    context_ptr ctx(tarn_init({64 << 20, NULL, false}));
    tarn_threadpool_params pp = tarn_threadpool_params_default(4);
    threadpool_ptr pool(tarn_threadpool_new(&pp));
    for (const shape_case &s : shapes) {
        tarn_tensor *a = tarn_new_tensor_4d(ctx.get(), type, s.k, s.m, s.ne02, s.ne03);
        tarn_tensor *b = tarn_new_tensor_4d(ctx.get(), TARN_TYPE_F32, s.k, s.n, s.ne12, s.ne13);
        fill(a, 1);
        fill(b, 2);
        tarn_tensor *p = tarn_mul_mat(ctx.get(), a, b);
        for (int threads = 1; threads <= 4; threads++) {
            memset(p->data, 0xFF, tarn_nbytes(p)); // NaN wherever nothing is written
            run_mul_mat(pool.get(), threads, p);
            SCOPED_TRACE("k=" + std::to_string(s.k) + " m=" + std::to_string(s.m) + " n=" + std::to_string(s.n) +
                         " threads=" + std::to_string(threads));
            expect_product(p);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

class MulMat : public ::testing::TestWithParam<tarn_type> {};

TEST_P(MulMat, MatchesReferenceOnOneToFourThreads) {
    expect_shapes_on_one_to_four_threads(GetParam(), std::vector<shape_case>(std::begin(kShapes), std::end(kShapes)));
}

// Weights with 32-element blocks and a row of 35 blocks: an odd count, and
// more blocks than one packing step of the blocked integer product takes.
TEST(MulMatBlocks, OddBlockCountsAcrossPackingSteps) {
    context_ptr ctx(tarn_init({16 << 20, NULL, false}));
    tarn_threadpool_params pp = tarn_threadpool_params_default(2);
    threadpool_ptr pool(tarn_threadpool_new(&pp));
    for (tarn_type type : {TARN_TYPE_Q8_0, TARN_TYPE_Q4_0, TARN_TYPE_Q5_0, TARN_TYPE_Q4_1, TARN_TYPE_F16}) {
        for (int64_t k : {96, 1120, 2080}) {
            tarn_tensor *a = tarn_new_tensor_2d(ctx.get(), type, k, 37);
            tarn_tensor *b = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, k, 21);
            fill(a, 7);
            fill(b, 8);
            tarn_tensor *p = tarn_mul_mat(ctx.get(), a, b);
            memset(p->data, 0xFF, tarn_nbytes(p));
            run_mul_mat(pool.get(), 2, p);
            SCOPED_TRACE(std::string(tarn_type_name(type)) + " k=" + std::to_string(k));
            expect_product(p);
        }
    }
}

// A right operand that is a permuted view: its f32 rows are gathered by
// strides during the conversion (or read by strides for f32 weights), for
// the row dot products (6 columns) and the packed panels (30 columns).
TEST_P(MulMat, StridedRightOperand) {
    const tarn_type type = GetParam();
    context_ptr ctx(tarn_init({16 << 20, NULL, false}));
    tarn_threadpool_params pp = tarn_threadpool_params_default(3);
    threadpool_ptr pool(tarn_threadpool_new(&pp));
    for (int64_t n : {6, 30}) {
        tarn_tensor *a    = tarn_new_tensor_3d(ctx.get(), type, 256, 20, 3);
        tarn_tensor *base = tarn_new_tensor_3d(ctx.get(), TARN_TYPE_F32, 256, 3, n); // rows i11 and batches i12 swapped
        fill(a, 3);
        fill(base, 4);
        tarn_tensor *b = tarn_permute(ctx.get(), base, 0, 2, 1, 3); // [256, n, 3]
        ASSERT_FALSE(tarn_is_contiguous(b));
        tarn_tensor *p = tarn_mul_mat(ctx.get(), a, b);
        memset(p->data, 0xFF, tarn_nbytes(p));
        run_mul_mat(pool.get(), 3, p);
        SCOPED_TRACE("n=" + std::to_string(n));
        expect_product(p);
    }
}

INSTANTIATE_TEST_SUITE_P(Types, MulMat, ::testing::ValuesIn(kTypes),
                         [](const ::testing::TestParamInfo<tarn_type> &info) {
                             return std::string(tarn_type_name(info.param));
                         });

// The integer and binary16 products on the matrix unit's panels: the tile
// kernels where this process is granted tiles, and everywhere the plain
// loops over the same panels, so that the packing, the 16-column panels
// and their edges are checked on any processor. Shapes add odd row counts
// and k that is not a multiple of 64 (nor, for binary16, of 32).
class MulMatTilePanels : public ::testing::TestWithParam<std::tuple<tarn_type, tarn_cpu_amx_mode>> {
  protected:
    void SetUp() override {
        if (tarn_cpu_gemm_get()->level == TARN_CPU_ISA_SCALAR) GTEST_SKIP() << "no packed panels on this processor";
        const bool half              = std::get<0>(GetParam()) == TARN_TYPE_F16;
        const tarn_cpu_amx_mode mode = std::get<1>(GetParam());
        if (!half && tarn_cpu_gemm_get()->q8_panel == NULL) GTEST_SKIP() << "no integer panels on this processor";
        const bool granted = half ? tarn_cpu_amx_bf16_available() : tarn_cpu_amx_available();
        if (mode == TARN_CPU_AMX_TILES && !granted) GTEST_SKIP() << "tiles not granted here";
        tarn_cpu_amx_set_mode(mode);
        if (half) {
            ASSERT_NE(tarn_cpu_amx_bf16_get(), nullptr);
        } else {
            ASSERT_NE(tarn_cpu_amx_get(), nullptr);
        }
    }
    void TearDown() override { tarn_cpu_amx_set_mode(tarn_cpu_amx_default_mode); }
};

TEST_P(MulMatTilePanels, MatchesReferenceOnOneToFourThreads) {
    std::vector<shape_case> shapes(std::begin(kShapes), std::end(kShapes));
    shapes.push_back({96, 37, 21, 1, 1, 1, 1});   // three blocks, 37 rows, a partial column panel
    shapes.push_back({1120, 37, 21, 1, 1, 1, 1}); // 35 blocks: three stretches of k
    shapes.push_back({160, 50, 33, 2, 1, 4, 1});  // broadcast weights, three column panels per batch
    if (std::get<0>(GetParam()) == TARN_TYPE_F16) {
        shapes.push_back({240, 40, 30, 1, 1, 1, 1});  // k of the first convolution's unfolded rows
        shapes.push_back({1000, 33, 50, 1, 1, 1, 1}); // a partial last group, two stretches
    }
    expect_shapes_on_one_to_four_threads(std::get<0>(GetParam()), shapes);
}

INSTANTIATE_TEST_SUITE_P(Types, MulMatTilePanels,
                         ::testing::Combine(::testing::Values(TARN_TYPE_Q8_0, TARN_TYPE_Q4_0, TARN_TYPE_Q5_0,
                                                              TARN_TYPE_F16),
                                            ::testing::Values(TARN_CPU_AMX_REFERENCE, TARN_CPU_AMX_TILES)),
                         [](const ::testing::TestParamInfo<std::tuple<tarn_type, tarn_cpu_amx_mode>> &info) {
                             return std::string(tarn_type_name(std::get<0>(info.param))) +
                                    (std::get<1>(info.param) == TARN_CPU_AMX_TILES ? "_tiles" : "_reference");
                         });

// A right operand already in the partner type is read in place, by strides
// when it is a view; on the f32 panels and on the bf16 tile panels (plain
// loops, and tiles where granted).
TEST(MulMatPartner, HalfActivationsReadInPlace) {
    context_ptr ctx(tarn_init({16 << 20, NULL, false}));
    tarn_threadpool_params pp = tarn_threadpool_params_default(2);
    threadpool_ptr pool(tarn_threadpool_new(&pp));
    // Row dot products, then packed panels in each mode.
    std::vector<std::pair<int64_t, tarn_cpu_amx_mode>> cases = {
        {11, TARN_CPU_AMX_OFF}, {30, TARN_CPU_AMX_OFF}, {30, TARN_CPU_AMX_REFERENCE}};
    if (tarn_cpu_amx_bf16_available()) cases.push_back({30, TARN_CPU_AMX_TILES});
    for (const auto &[n, mode] : cases) {
        tarn_cpu_amx_set_mode(mode);
        tarn_tensor *a    = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F16, 96, 21);
        tarn_tensor *base = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F16, 128, n);
        fill(a, 5);
        fill(base, 6);
        tarn_tensor *b = tarn_view_2d(ctx.get(), base, 96, n, base->nb[1], 0);
        tarn_tensor *p = tarn_mul_mat(ctx.get(), a, b);
        if (n == 11) {
            EXPECT_EQ(tarn_cpu_mul_mat_work_size(p), 0u); // nothing converted, nothing packed
        }
        memset(p->data, 0xFF, tarn_nbytes(p));
        run_mul_mat(pool.get(), 2, p);
        SCOPED_TRACE("n=" + std::to_string(n) + " tile mode " + std::to_string(mode));
        expect_product(p);
    }
    tarn_cpu_amx_set_mode(tarn_cpu_amx_default_mode);
}

TEST(MulMatPlan, ScratchHoldsTheConvertedRightOperand) {
    context_ptr ctx(tarn_init({1 << 20, NULL, false}));
    tarn_tensor *b  = tarn_new_tensor_3d(ctx.get(), TARN_TYPE_F32, 512, 3, 2); // too few columns for panels
    tarn_tensor *q4 = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_Q4_0, 512, 3);
    tarn_tensor *k6 = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_Q6_K, 512, 3);
    tarn_tensor *f  = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, 512, 3);
    EXPECT_EQ(tarn_cpu_mul_mat_work_size(tarn_mul_mat(ctx.get(), q4, b)), tarn_row_size(TARN_TYPE_Q8_0, 512 * 6));
    EXPECT_EQ(tarn_cpu_mul_mat_work_size(tarn_mul_mat(ctx.get(), k6, b)), tarn_row_size(TARN_TYPE_Q8_K, 512 * 6));
    EXPECT_EQ(tarn_cpu_mul_mat_work_size(tarn_mul_mat(ctx.get(), f, b)), 0u);
}

// Wide products also hold the packed panels after the converted rows, unless
// the packed weights would exceed their bound (here 17000 rows of 1024
// binary16 values, 68 MB as f32): f32 panels, or bf16 tile panels of
// binary16 halves (here the plain loops over them), which read f32 rows
// straight from the source and so hold no converted rows.
TEST(MulMatPlan, WideProductsAddPackedPanelsWithinABound) {
    if (tarn_cpu_gemm_get()->level == TARN_CPU_ISA_SCALAR) GTEST_SKIP() << "no packed product on this processor";
    context_ptr ctx(tarn_init({1 << 20, NULL, true})); // shapes only
    tarn_tensor *x    = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, 1024, 64);
    tarn_tensor *w    = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F16, 1024, 64);
    tarn_tensor *big  = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F16, 1024, 17000);
    const size_t rows = tarn_row_size(TARN_TYPE_F16, 1024 * 64);
    const struct {
        tarn_cpu_amx_mode mode;
        size_t converted, panels;
    } cases[] = {
        {TARN_CPU_AMX_OFF, rows, (64 * 1024 + 72 * 1024) * sizeof(float)}, // 64 weight rows, 64 columns padded to 72
        {TARN_CPU_AMX_REFERENCE, 0,
         2 * 32 * sizeof(tarn_cpu_amx_bf16_a_group) + 4 * 32 * sizeof(tarn_cpu_amx_bf16_b_group)},
    };
    for (const auto &c : cases) {
        tarn_cpu_amx_set_mode(c.mode);
        EXPECT_EQ(tarn_cpu_mul_mat_work_size(tarn_mul_mat(ctx.get(), w, x)), c.converted + 64 + c.panels) << c.mode;
        EXPECT_EQ(tarn_cpu_mul_mat_work_size(tarn_mul_mat(ctx.get(), big, x)), rows) << c.mode;
    }
    tarn_cpu_amx_set_mode(tarn_cpu_amx_default_mode);
}

// Integer weights with a few columns, or too large to store packed (here
// 70000 rows of 1024 Q8_0 values, 87.5 MB packed), are packed a stretch at a
// time: the scratch holds the converted rows and the right operand's panels
// (two panels of six columns for eight), no weight panels.
TEST(MulMatPlan, StreamedProductsHoldOnlyTheRightOperandPanels) {
    if (tarn_cpu_gemm_get()->q8_panel == NULL) GTEST_SKIP() << "no integer panels on this processor";
    context_ptr ctx(tarn_init({1 << 20, NULL, true})); // shapes only
    const size_t b_panel = 32 * sizeof(tarn_cpu_gemm_q8_b_block);
    for (int64_t n : {4, 8, 12}) {
        tarn_tensor *x      = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, 1024, n);
        tarn_tensor *big    = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_Q8_0, 1024, 70000);
        const size_t rows   = tarn_row_size(TARN_TYPE_Q8_0, 1024 * n);
        const size_t panels = (size_t)((n + 5) / 6) * ((b_panel + 63) & ~(size_t)63);
        EXPECT_EQ(tarn_cpu_mul_mat_work_size(tarn_mul_mat(ctx.get(), big, x)), rows + 64 + panels) << n;
        if (n < 12) {
            tarn_tensor *w = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_Q4_0, 1024, 64);
            EXPECT_EQ(tarn_cpu_mul_mat_work_size(tarn_mul_mat(ctx.get(), w, x)), rows + 64 + panels) << n;
        }
    }
}

// On the tile panels the right operand is packed 16 columns to a panel:
// one panel for 4 to 16 columns, two for 17 to 32.
TEST(MulMatPlan, TilePanelsHoldSixteenColumns) {
    if (tarn_cpu_gemm_get()->q8_panel == NULL) GTEST_SKIP() << "no integer panels on this processor";
    context_ptr ctx(tarn_init({1 << 20, NULL, true})); // shapes only
    tarn_cpu_amx_set_mode(TARN_CPU_AMX_REFERENCE);
    const size_t b_panel = (32 * sizeof(tarn_cpu_amx_q8_b_block) + 63) & ~(size_t)63;
    for (int64_t n : {4, 16, 17, 32}) {
        tarn_tensor *x    = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, 1024, n);
        tarn_tensor *big  = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_Q8_0, 1024, 70000); // streamed weights
        const size_t rows = tarn_row_size(TARN_TYPE_Q8_0, 1024 * n);
        EXPECT_EQ(tarn_cpu_mul_mat_work_size(tarn_mul_mat(ctx.get(), big, x)), rows + 64 + (n + 15) / 16 * b_panel)
            << n;
    }
    tarn_cpu_amx_set_mode(tarn_cpu_amx_default_mode);
}

TEST(MulMatChunks, GridForThreadsAndShapes) {
    struct {
        int64_t nr0, nr1;
        int nth;
        int64_t nchunk0, nchunk1, dr0, dr1;
    } cases[] = {
        {4, 300, 8, 1, 8, 4, 38},                                // 1 x 19 chunks < 32: one column range per thread
        {4, 1000, 8, 1, 63, 4, 16},                              // 1 x 63 chunks kept
        {1, 1500, 4, 1, 24, 1, 63},                              // one row: chunks of 64 columns
        {1536, 1, 4, 24, 1, 64, 1},                              // one column: chunks of 64 rows
        {384, 1500, 2, 24, 94, 16, 16}, {40, 8, 4, 4, 1, 10, 8}, // rows outnumber columns: one row range per thread
    };
    for (const auto &c : cases) {
        const tarn_cpu_mul_mat_chunks g = tarn_cpu_mul_mat_chunking(c.nr0, c.nr1, c.nth);
        EXPECT_EQ(g.nchunk0, c.nchunk0) << c.nr0 << "x" << c.nr1;
        EXPECT_EQ(g.nchunk1, c.nchunk1) << c.nr0 << "x" << c.nr1;
        EXPECT_EQ(g.dr0, c.dr0) << c.nr0 << "x" << c.nr1;
        EXPECT_EQ(g.dr1, c.dr1) << c.nr0 << "x" << c.nr1;
    }
}

TEST(MulMatDeathTest, TransposedOutputAborts) {
    context_ptr ctx(tarn_init({1 << 20, NULL, false}));
    tarn_tensor *a = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, 32, 4);
    tarn_tensor *b = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, 32, 4);
    tarn_tensor *p = tarn_mul_mat(ctx.get(), a, b);
    std::swap(p->nb[0], p->nb[1]);
    tarn_threadpool_params pp = tarn_threadpool_params_default(1);
    threadpool_ptr pool(tarn_threadpool_new(&pp));
    EXPECT_DEATH(run_mul_mat(pool.get(), 1, p), "nb0 == sizeof\\(float\\)");
}

} // namespace
