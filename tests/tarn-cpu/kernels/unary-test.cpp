// f32 activations of every compiled variant: GELU through a binary16 table
// (exact table semantics and closeness to the formula), ReLU and square root
// with their special values.
#include <cfloat>
#include <cstring>

#include "tarn-cpu/kernels/kernel-test-util.h"

namespace {

class UnaryKernel : public ::testing::TestWithParam<int> {
  protected:
    const tarn_cpu_unary_variant &k() const { return tarn_cpu_unary_variants[GetParam()]; }
    void SetUp() override { SKIP_UNLESS_SUPPORTED(k().level); }
};

double gelu(double x) {
    return 0.5 * x * (1.0 + std::tanh(0.7978845608028654 * x * (1.0 + 0.044715 * x * x)));
}

uint16_t to_half(double v) {
    _Float16 h = (_Float16)v;
    uint16_t u;
    std::memcpy(&u, &h, 2);
    return u;
}

float from_half(uint16_t u) {
    _Float16 h;
    std::memcpy(&h, &u, 2);
    return (float)h;
}

// The table the kernel is handed: GELU of every binary16 value, rounded to
// binary16, built here in double precision.
const std::vector<uint16_t> &gelu_table() {
    static const std::vector<uint16_t> table = [] {
        std::vector<uint16_t> t(65536);
        for (uint32_t i = 0; i < 65536; i++) t[i] = to_half(gelu(from_half((uint16_t)i)));
        return t;
    }();
    return table;
}

std::vector<float> gelu_inputs() {
    auto x = random_floats(4000, -12.0f, 12.0f, 51);
    for (float v : {-10.0f, -9.999f, 10.0f, 9.999f, -12.0f, 10.5f, 0.0f, -0.0f, 1.0f, -1.0f, 65504.0f, -1e30f, INFINITY,
                    -INFINITY, 1e-8f, -3.0f})
        x.push_back(v);
    return x;
}

// Exactly the documented lookup: round the input to binary16, read the
// table, widen; 0 at or below -10 and x at or above 10.
TEST_P(UnaryKernel, GeluIsTheTableLookup) {
    const auto x = gelu_inputs();
    for (int64_t n : edge_sizes(k().tile)) {
        const int64_t m = std::min<int64_t>(n, (int64_t)x.size());
        const float *in = x.data() + x.size() - m;
        std::vector<float> y(m);
        k().gelu(m, y.data(), in, gelu_table().data());
        for (int64_t i = 0; i < m; i++) {
            float v    = in[i];
            float want = v <= -10.0f ? 0.0f : v >= 10.0f ? v : from_half(gelu_table()[to_half(v)]);
            ASSERT_EQ(y[i], want) << "n = " << m << " x = " << v;
        }
    }
}

// Closeness to the formula: the input and the output are each rounded to
// binary16 (relative 2^-11), and GELU's slope is at most 1.13.
TEST_P(UnaryKernel, GeluIsCloseToTheFormula) {
    auto x = random_floats(5001, -9.99f, 9.99f, 52);
    std::vector<float> y(x.size());
    k().gelu((int64_t)x.size(), y.data(), x.data(), gelu_table().data());
    max_error_report r;
    for (size_t i = 0; i < x.size(); i++) {
        double want = gelu(x[i]);
        r.check(i, y[i], want, 1.2 * std::ldexp(std::fabs(x[i]), -11) + std::ldexp(std::fabs(want), -11) + 1e-7);
    }
    EXPECT_TRUE(r.result());
}

TEST_P(UnaryKernel, GeluInPlace) {
    auto x = random_floats(77, -5.0f, 5.0f, 53);
    std::vector<float> out(x.size()), in_place = x;
    k().gelu(77, out.data(), x.data(), gelu_table().data());
    k().gelu(77, in_place.data(), in_place.data(), gelu_table().data());
    EXPECT_EQ(out, in_place);
}

TEST_P(UnaryKernel, ReluKeepsPositivesAndZeroesTheRest) {
    auto x = random_floats(1003, -2.0f, 2.0f, 54);
    for (float v : {-0.0f, 0.0f, NAN, -NAN, INFINITY, -INFINITY, FLT_MIN, -FLT_MIN}) x.push_back(v);
    for (int64_t n : edge_sizes(k().tile)) {
        const int64_t m = std::min<int64_t>(n, (int64_t)x.size());
        const float *in = x.data() + x.size() - m;
        std::vector<float> y(m, 9.0f);
        k().relu(m, y.data(), in);
        for (int64_t i = 0; i < m; i++) {
            float want = in[i] > 0.0f ? in[i] : 0.0f;
            ASSERT_EQ(y[i], want) << in[i];
            ASSERT_FALSE(std::signbit(y[i])) << "relu of " << in[i] << " must be +0";
        }
    }
}

// Square root is correctly rounded, so f32 results equal the double root
// rounded once.
TEST_P(UnaryKernel, SqrtIsCorrectlyRounded) {
    auto x = random_floats(2001, 0.0f, 1000.0f, 55);
    for (float v : {0.0f, -0.0f, INFINITY, -1.0f, NAN, FLT_MIN, 2.0f}) x.push_back(v);
    for (int64_t n : edge_sizes(k().tile)) {
        const int64_t m = std::min<int64_t>(n, (int64_t)x.size());
        const float *in = x.data() + x.size() - m;
        std::vector<float> y(m);
        k().sqrt(m, y.data(), in);
        for (int64_t i = 0; i < m; i++) {
            float want = (float)std::sqrt((double)in[i]);
            if (std::isnan(want)) {
                ASSERT_TRUE(std::isnan(y[i])) << in[i];
            } else {
                ASSERT_EQ(y[i], want) << in[i];
                ASSERT_EQ(std::signbit(y[i]), std::signbit(want)) << in[i];
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, UnaryKernel, ::testing::Range(0, tarn_cpu_unary_n_variants),
                         [](const auto &info) { return variant_name(tarn_cpu_unary_variants, info.param); });

} // namespace
