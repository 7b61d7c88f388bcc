// Layer normalisation of every compiled variant against the formula in
// double precision, in and out of place, and the constant-row edge case.
#include <cfloat>

#include "tarn-cpu/kernels/kernel-test-util.h"

namespace {

class NormKernel : public ::testing::TestWithParam<int> {
  protected:
    const tarn_cpu_norm_variant &k() const { return tarn_cpu_norm_variants[GetParam()]; }
    void SetUp() override { SKIP_UNLESS_SUPPORTED(k().level); }
};

std::vector<double> reference(const std::vector<float> &x, double eps) {
    double mean = 0, var = 0;
    for (float v : x) mean += v;
    mean /= x.size();
    for (float v : x) var += (v - mean) * (v - mean);
    var /= x.size();
    std::vector<double> y;
    for (float v : x) y.push_back((v - mean) / std::sqrt(var + eps));
    return y;
}

// Single-precision sums over n elements: outputs are O(1), and the mean and
// variance each carry about n roundings relative to the row's scale.
TEST_P(NormKernel, MatchesFormulaOverEdgeSizes) {
    for (int64_t n : edge_sizes(k().tile)) {
        SCOPED_TRACE("n = " + std::to_string(n));
        auto x    = random_floats(n, -1.0f, 3.0f, 21);
        auto want = reference(x, 1e-5);
        std::vector<float> y(n);
        k().norm(n, y.data(), x.data(), 1e-5f);
        max_error_report r;
        const double tol = 2.0 * n * FLT_EPSILON * (1.0 + std::fabs(want[0]));
        for (int64_t i = 0; i < n; i++) r.check(i, y[i], want[i], tol + 8 * FLT_EPSILON * std::fabs(want[i]));
        EXPECT_TRUE(r.result());

        std::vector<float> in_place = x;
        k().norm(n, in_place.data(), in_place.data(), 1e-5f);
        EXPECT_EQ(in_place, y) << "in place differs from out of place";
    }
}

TEST_P(NormKernel, ConstantRowGivesZeros) {
    for (int64_t n : edge_sizes(k().tile)) {
        std::vector<float> x(n, 3.0f), y(n, 1.0f);
        k().norm(n, y.data(), x.data(), 1e-5f);
        for (int64_t i = 0; i < n; i++) ASSERT_EQ(y[i], 0.0f) << "n = " << n << " i = " << i;
    }
}

TEST_P(NormKernel, EpsilonEntersUnderTheRoot) {
    std::vector<float> x = {1.0f, -1.0f}, y(2);
    k().norm(2, y.data(), x.data(), 3.0f);
    EXPECT_FLOAT_EQ(y[0], 0.5f); // variance 1, 1 / sqrt(1 + 3)
    EXPECT_FLOAT_EQ(y[1], -0.5f);
}

INSTANTIATE_TEST_SUITE_P(Variants, NormKernel, ::testing::Range(0, tarn_cpu_norm_n_variants),
                         [](const auto &info) { return variant_name(tarn_cpu_norm_variants, info.param); });

} // namespace
