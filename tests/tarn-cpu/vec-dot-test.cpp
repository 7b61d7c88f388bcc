// Dot-product kernels: every variant of every weight type against a
// double-precision reference over the dequantized weights and the partner
// values, two-row calls against one-row calls, and the binary16 accumulation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "block-layout.h"
#include "dot-reference.h"
#include "kernels/gemm/gemm.h"
#include "kernels/vec-dot/vec-dot.h"
#include "tarn-cpu.h"
#include "tarn-quants.h"
#include "tarn.h"

namespace {

// Pairs each weight type with the type its right operand must be encoded in: the quantized weights
// take an 8-bit block partner, and the three float types take their own type.
struct dot_case {
    tarn_type type;    // weight type
    tarn_type partner; // right-operand type
};

// Thirteen cases shared by every test below. Q8_K appears only as a partner here; the table test
// requires that it has no dot product of its own as a weight.
const dot_case kCases[] = {
    {TARN_TYPE_F32, TARN_TYPE_F32},   {TARN_TYPE_F16, TARN_TYPE_F16},   {TARN_TYPE_BF16, TARN_TYPE_BF16},
    {TARN_TYPE_Q4_0, TARN_TYPE_Q8_0}, {TARN_TYPE_Q4_1, TARN_TYPE_Q8_1}, {TARN_TYPE_Q5_0, TARN_TYPE_Q8_0},
    {TARN_TYPE_Q5_1, TARN_TYPE_Q8_1}, {TARN_TYPE_Q8_0, TARN_TYPE_Q8_0}, {TARN_TYPE_Q2_K, TARN_TYPE_Q8_K},
    {TARN_TYPE_Q3_K, TARN_TYPE_Q8_K}, {TARN_TYPE_Q4_K, TARN_TYPE_Q8_K}, {TARN_TYPE_Q5_K, TARN_TYPE_Q8_K},
    {TARN_TYPE_Q6_K, TARN_TYPE_Q8_K},
};

// Float accumulation of n / block scaled block sums (or n products): each
// step may round by one unit in the last place of the running magnitude.
double tolerance(const reference &r, int n, int64_t block) {
    // One rounding step per block for block types and one per element for block size 1. For
    // example, n = 4128 with 32-element blocks gives 129 steps and a tolerance of 137 * 2 * 2^-24
    // * magnitude. The +8 covers short rows, and the 1e-30 keeps the bound above zero when every
    // product is zero.
    const int64_t steps = block == 1 ? n : n / block;
    return (double)(steps + 8) * 2.0 * std::ldexp(1.0, -24) * r.magnitude + 1e-30;
}

// The same seed always yields the same values, so a failure reproduces.
std::vector<float> inputs(int n, unsigned seed, bool extremes) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    // Ordinary values are uniform in [-1, 1) times a factor that cycles 1 to 5 with the index, so
    // neighbouring blocks get different scales.
    for (int i = 0; i < n; i++) {
        // Extremes: every value at the block maximum with alternating sign, so
        // the 8-bit products reach their largest magnitudes.
        v[i] = extremes ? ((i * 7 + seed) % 3 == 0 ? -1.0f : 1.0f) : dist(gen) * (1.0f + (float)(i % 5));
    }
    return v;
}

// Every length is a whole number of blocks. Block size 1 adds lengths one below, at and one above
// multiples of 16 and 64, plus odd sizes. Any block size other than 1 or 32 gets the 256-multiple
// list.
std::vector<int> lengths(int64_t block) {
    if (block == 1) return {1, 7, 15, 16, 17, 31, 33, 63, 64, 65, 100, 1001, 4099};
    if (block == 32) return {32, 64, 96, 160, 416, 1504, 4128};
    return {256, 512, 768, 1280, 3328};
}

// The parameter is an index into tarn_cpu_vec_dot_variants. SetUp skips variants whose instruction
// level this processor lacks, so a test body never runs a kernel the machine cannot execute.
class VecDot : public ::testing::TestWithParam<int> {
  protected:
    const tarn_cpu_vec_dot_variant &variant() const { return tarn_cpu_vec_dot_variants[GetParam()]; }
    void SetUp() override {
        if (!tarn_cpu_isa_supported(tarn_cpu_features_get(), variant().level)) {
            GTEST_SKIP() << "instruction set not available on this processor";
        }
    }
};

TEST_P(VecDot, MatchesDoubleReferenceForEveryType) {
    // The table's last entry serves as the baseline every variant is compared with.
    const tarn_cpu_vec_dot_variant &scalar = tarn_cpu_vec_dot_variants[tarn_cpu_vec_dot_n_variants - 1];
    for (const dot_case &c : kCases) {
        const int64_t block = tarn_blck_size(c.type);
        for (int n : lengths(block)) {
            for (bool extremes : {false, true}) {
                // The seeds for x (11 + n) and y (977 + n) differ, so the two operands never hold
                // the same values.
                const std::vector<uint8_t> x = encode(c.type, inputs(n, 11u + n, extremes));
                const std::vector<uint8_t> y = encode(c.partner, inputs(n, 977u + n, extremes));
                const reference r            = reference_dot(c.type, c.partner, x.data(), y.data(), n);
                // Both results start as NaN, so a kernel that writes nothing fails both checks.
                float got = NAN, want = NAN;
                // With a row count of 1 the stride arguments are unused and left 0; one dot
                // product is written to got.
                tarn_cpu_vec_dot_for_type(&variant(), c.type)(n, &got, 0, x.data(), 0, y.data(), 0, 1);
                tarn_cpu_vec_dot_for_type(&scalar, c.type)(n, &want, 0, x.data(), 0, y.data(), 0, 1);
                const double tol = tolerance(r, n, block);
                EXPECT_NEAR(got, r.value, tol) << tarn_type_name(c.type) << " n=" << n << " extremes=" << extremes;
                // The variant and the baseline may each sit up to tol from the reference on
                // opposite sides, so they are allowed 2 * tol apart.
                EXPECT_NEAR(got, want, 2 * tol) << tarn_type_name(c.type) << " n=" << n << " vs scalar";
            }
        }
    }
}

TEST_P(VecDot, TwoRowCallEqualsFourOneRowCalls) {
    for (const dot_case &c : kCases) {
        // Five blocks per row, or 37 elements for F32, so the row is an odd length. With a
        // 32-element block type, for example, n = 160.
        const int n                  = (int)tarn_blck_size(c.type) * (c.type == TARN_TYPE_F32 ? 37 : 5);
        const size_t row_x           = tarn_row_size(c.type, n);
        const size_t row_y           = tarn_row_size(c.partner, n);
        // 2n source values encode to two rows back to back. row_x and row_y are byte sizes, so
        // x.data() + ix * row_x addresses row ix.
        std::vector<float> src       = inputs(2 * n, 5u, false);
        const std::vector<uint8_t> x = encode(c.type, src);
        const std::vector<uint8_t> y = encode(c.partner, inputs(2 * n, 6u, false));
        tarn_cpu_vec_dot_fn dot      = tarn_cpu_vec_dot_for_type(&variant(), c.type);
        // The output stride is larger than the row count, so the results for the second y row land
        // at index 16, away from the first.
        const size_t bs              = 16;
        std::vector<float> pair(2 * bs, NAN);
        // With 2 rows the call fills all four pairings. The result for x row ix and y row iy goes
        // to pair[iy * bs + ix], the layout the loop checks.
        dot(n, pair.data(), bs, x.data(), row_x, y.data(), row_y, 2);
        for (int iy = 0; iy < 2; iy++) {
            for (int ix = 0; ix < 2; ix++) {
                float one = NAN;
                dot(n, &one, 0, x.data() + ix * row_x, 0, y.data() + iy * row_y, 0, 1);
                // Exact equality: the two-row path must round exactly as four single calls do.
                EXPECT_EQ(pair[iy * bs + ix], one) << tarn_type_name(c.type) << " x" << ix << " y" << iy;
            }
        }
    }
}

TEST_P(VecDot, FloatRowsAtUnalignedAddresses) {
    const int n                = 1001;
    // Starting one float into each vector puts the row 4 bytes past the vector's own alignment.
    const std::vector<float> a = inputs(n + 1, 3u, false), b = inputs(n + 1, 4u, false);
    float got = NAN, want = NAN;
    variant().f32(n, &got, 0, a.data() + 1, 0, b.data() + 1, 0, 1);
    double ref = 0, mag = 0;
    // The reference is summed in double over elements 1..n, the same elements the kernel read. mag
    // bounds the rounding error.
    for (int i = 1; i <= n; i++) ref += (double)a[i] * b[i], mag += std::fabs((double)a[i] * b[i]);
    want = (float)ref;
    EXPECT_NEAR(got, want, (n + 8) * std::ldexp(1.0, -23) * mag);
}

// Binary16 weights accumulate in f32 on this platform, so a run of ones keeps
// counting past 2048 per lane: 65 568 ones sum to 65 568 exactly.
TEST_P(VecDot, HalfRowsAccumulateInSinglePrecision) {
    // 65568 is 32 * 2049. It is above 65504, the largest finite binary16 value, yet exact in f32
    // because it is below 2^24.
    const int n = 65568;
    // Passing one vector as both operands makes every product exactly 1.
    const std::vector<tarn_fp16_t> ones(n, tarn_fp32_to_fp16(1.0f));
    float got = NAN;
    variant().f16(n, &got, 0, ones.data(), 0, ones.data(), 0, 1);
    EXPECT_EQ(got, 65568.0f);
}

TEST_P(VecDot, ZeroLengthRowsGiveZero) {
    for (const dot_case &c : kCases) {
        float got              = NAN;
        // Eight zero bytes give the kernel valid pointers; with n = 0 no block should be read.
        const uint8_t dummy[8] = {0};
        tarn_cpu_vec_dot_for_type(&variant(), c.type)(0, &got, 0, dummy, 0, dummy, 0, 1);
        // The kernel must store 0, not leave the NaN, even when there is nothing to sum.
        EXPECT_EQ(got, 0.0f) << tarn_type_name(c.type);
    }
}

// One instance per table entry, named by its isa string, so a failing case names its instruction
// set.
INSTANTIATE_TEST_SUITE_P(Variants, VecDot, ::testing::Range(0, tarn_cpu_vec_dot_n_variants),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(tarn_cpu_vec_dot_variants[info.param].isa);
                         });

TEST(VecDotTable, EveryWeightTypeOfTheModelsHasADotProduct) {
    // The selected variant needs a kernel for every weight type in kCases, and none for Q8_K used
    // as a weight.
    for (const dot_case &c : kCases) EXPECT_NE(tarn_cpu_vec_dot_for_type(tarn_cpu_vec_dot_get(), c.type), nullptr);
    EXPECT_EQ(tarn_cpu_vec_dot_for_type(tarn_cpu_vec_dot_get(), TARN_TYPE_Q8_K), nullptr);
    // The CPU type table hands out the selected variant with its partner type.
    for (const dot_case &c : kCases) {
        const tarn_cpu_type_info *info = tarn_get_type_traits_cpu(c.type);
        // ASSERT rather than EXPECT, so a null pointer is never called below.
        ASSERT_NE(info->vec_dot, nullptr) << tarn_type_name(c.type);
        EXPECT_EQ(info->dot_partner_type, c.partner) << tarn_type_name(c.type);
        // Two blocks per row, or 128 elements for F32.
        const int n                  = 2 * (int)tarn_blck_size(c.type) * (c.type == TARN_TYPE_F32 ? 64 : 1);
        const std::vector<uint8_t> x = encode(c.type, inputs(n, 1u, false));
        const std::vector<uint8_t> y = encode(c.partner, inputs(n, 2u, false));
        float from_table = NAN, selected = NAN;
        info->vec_dot(n, &from_table, 0, x.data(), 0, y.data(), 0, 1);
        tarn_cpu_vec_dot_for_type(tarn_cpu_vec_dot_get(), c.type)(n, &selected, 0, x.data(), 0, y.data(), 0, 1);
        // Exact equality: the type table must hand out the same kernel as the selected variant,
        // not merely one close to it.
        EXPECT_EQ(from_table, selected) << tarn_type_name(c.type);
    }
    // A non-float, non-quantized type gets no kernel.
    EXPECT_EQ(tarn_cpu_vec_dot_for_type(tarn_cpu_vec_dot_get(), TARN_TYPE_I32), nullptr);
}

} // namespace

namespace {

// The blocked 4 x 4 product adds sixteen dot products to s, with rows that
// may repeat; every variant against double-precision sums.
class Gemm : public ::testing::TestWithParam<int> {};

TEST_P(Gemm, AddsSixteenDotProducts) {
    // Skips, like VecDot, when the processor lacks the variant's instruction level.
    const tarn_cpu_gemm_variant &v = tarn_cpu_gemm_variants[GetParam()];
    if (!tarn_cpu_isa_supported(tarn_cpu_features_get(), v.level)) GTEST_SKIP() << "instruction set not available";
    for (int64_t k : {1, 15, 16, 17, 100, 512, 1001}) {
        std::vector<std::vector<float>> rows;
        // Seven rows of k + 1 values each. The extra element lets some operands start one float
        // in.
        for (int j = 0; j < 7; j++) rows.push_back(inputs((int)k + 1, 31u * j + (unsigned)k, false));
        // Unaligned starts, and the last row and column repeated.
        const float *x[4] = {rows[0].data() + 1, rows[1].data(), rows[2].data() + 1, rows[2].data() + 1};
        const float *y[4] = {rows[3].data(), rows[4].data() + 1, rows[5].data(), rows[6].data() + 1};
        float s[16];
        // s starts at 0..15, so the kernel must add to s, not overwrite it. The expected value
        // therefore starts at 4c + r.
        for (int j = 0; j < 16; j++) s[j] = (float)j;
        // Results go column-major: the dot product of x[r] and y[c] is added to s[4c + r].
        v.f32_4x4(k, x, y, s);
        for (int c = 0; c < 4; c++) {
            for (int r = 0; r < 4; r++) {
                double want = 4 * c + r, mag = 0.0;
                for (int64_t i = 0; i < k; i++) want += (double)x[r][i] * y[c][i], mag += std::fabs(x[r][i] * y[c][i]);
                // The + 16 in the bound covers the starting values, which are at most 15.
                EXPECT_NEAR(s[4 * c + r], want, (k + 8) * std::ldexp(1.0, -23) * (mag + 16))
                    << "k=" << k << " r=" << r << " c=" << c;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, Gemm, ::testing::Range(0, tarn_cpu_gemm_n_variants),
                         [](const ::testing::TestParamInfo<int> &info) {
                             // Instances are named by each gemm variant's isa string.
                             return std::string(tarn_cpu_gemm_variants[info.param].isa);
                         });

} // namespace
