// f32 row primitives of every compiled variant against double-precision
// formulas, over edge sizes, unaligned rows and special values.
#include <cfloat>
#include <cstring>

#include "tarn-cpu/kernels/kernel-test-util.h"

namespace {

class VecKernel : public ::testing::TestWithParam<int> {
  protected:
    const tarn_cpu_vec_variant &k() const { return tarn_cpu_vec_variants[GetParam()]; }
    void SetUp() override { SKIP_UNLESS_SUPPORTED(k().level); }
};

// One rounding of an exact result: half an ulp, plus room for the fused and
// unfused forms of multiply-add to differ by one more rounding.
double one_rounding(double want) {
    return std::fabs(want) * FLT_EPSILON + FLT_MIN;
}

// Element-wise kernels are checked one offset into the buffers so that vector
// loads are unaligned.
TEST_P(VecKernel, ElementwiseMatchFormulas) {
    for (int64_t n : edge_sizes(k().tile)) {
        SCOPED_TRACE("n = " + std::to_string(n));
        auto xs = random_floats(n + 1, -3.0f, 3.0f, 1), ys = random_floats(n + 1, -3.0f, 3.0f, 2);
        const float *x = xs.data() + 1, *y = ys.data() + 1;
        std::vector<float> zs(n + 1, 7.0f);
        float *z      = zs.data() + 1;
        const float s = 0.7f, b = -1.25f;
        struct {
            const char *name;
            std::function<void()> run;
            std::function<double(int64_t)> want;
        } cases[] = {
            {"add", [&] { k().add(n, z, x, y); }, [&](int64_t i) { return (double)x[i] + y[i]; }},
            {"mul", [&] { k().mul(n, z, x, y); }, [&](int64_t i) { return (double)x[i] * y[i]; }},
            {"scale", [&] { k().scale(n, z, x, s); }, [&](int64_t i) { return (double)x[i] * s; }},
            {"affine", [&] { k().affine(n, z, x, s, b); }, [&](int64_t i) { return (double)x[i] * s + b; }},
            {"mad", [&] { std::copy(y, y + n, z), k().mad(n, z, x, s); },
             [&](int64_t i) { return (double)y[i] + (double)x[i] * s; }},
        };
        for (auto &c : cases) {
            SCOPED_TRACE(c.name);
            zs[0] = 7.0f;
            c.run();
            max_error_report r;
            for (int64_t i = 0; i < n; i++) r.check(i, z[i], c.want(i), one_rounding(c.want(i)));
            EXPECT_TRUE(r.result());
            EXPECT_EQ(zs[0], 7.0f) << "wrote before the row";
        }
    }
}

TEST_P(VecKernel, InPlaceAddAndScale) {
    auto xs = random_floats(101, -2.0f, 2.0f, 3), ys = random_floats(101, -2.0f, 2.0f, 4);
    std::vector<float> z = xs;
    k().add(101, z.data(), z.data(), ys.data());
    k().scale(101, z.data(), z.data(), 0.5f);
    for (int i = 0; i < 101; i++) EXPECT_NEAR(z[i], ((double)xs[i] + ys[i]) * 0.5, one_rounding(xs[i] + ys[i]));
}

// Reductions may add in any order: the bound is the reduction length times
// one rounding of the sum of magnitudes.
TEST_P(VecKernel, ReductionsMatchFormulas) {
    for (int64_t n : edge_sizes(k().tile)) {
        SCOPED_TRACE("n = " + std::to_string(n));
        auto xs        = random_floats(n + 1, -4.0f, 4.0f, 5);
        const float *x = xs.data() + 1;
        double sum = 0, abs_sum = 0, sum_sq = 0, max = -INFINITY;
        for (int64_t i = 0; i < n; i++) {
            sum += x[i], abs_sum += std::fabs(x[i]), sum_sq += (double)x[i] * x[i];
            max = std::max(max, (double)x[i]);
        }
        const double bound = n * FLT_EPSILON;
        EXPECT_NEAR(k().sum(n, x), sum, bound * abs_sum + FLT_MIN);
        EXPECT_NEAR(k().mean_sq(n, x), sum_sq / n, bound * sum_sq / n + FLT_MIN);
        EXPECT_EQ(k().max(n, x), (float)max);
    }
}

TEST_P(VecKernel, ReductionsOfEmptyAndSpecialRows) {
    EXPECT_EQ(k().sum(0, nullptr), 0.0f);
    EXPECT_EQ(k().mean_sq(0, nullptr), 0.0f);
    EXPECT_EQ(k().max(0, nullptr), -INFINITY);

    // The largest element sits in every position once, including the tail.
    for (int64_t n : edge_sizes(k().tile)) {
        for (int64_t at : {int64_t(0), n / 2, n - 1}) {
            std::vector<float> x(n, -INFINITY);
            x[at] = -5.0f;
            EXPECT_EQ(k().max(n, x.data()), -5.0f) << "n = " << n << " at " << at;
        }
    }
    std::vector<float> with_nan = {1.0f, NAN, 3.0f, -2.0f, NAN, 0.5f, 2.0f, 1.0f, 1.0f};
    EXPECT_EQ(k().max((int64_t)with_nan.size(), with_nan.data()), 3.0f) << "NaN elements are skipped";
    std::vector<float> inf = {1.0f, INFINITY, -3.0f};
    EXPECT_EQ(k().sum(3, inf.data()), INFINITY);
    EXPECT_EQ(k().max(3, inf.data()), INFINITY);
}

INSTANTIATE_TEST_SUITE_P(Variants, VecKernel, ::testing::Range(0, tarn_cpu_vec_n_variants),
                         [](const auto &info) { return variant_name(tarn_cpu_vec_variants, info.param); });

} // namespace
