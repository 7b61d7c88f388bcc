// Soft-max exponentials of every compiled variant against exp in double
// precision: edge sizes, the overflow and underflow paths of the fast
// exponential, and -inf inputs that must give exactly 0.
#include <cfloat>

#include "tarn-cpu.h"
#include "tarn-cpu/kernels/kernel-test-util.h"

namespace {

class SoftmaxKernel : public ::testing::TestWithParam<int> {
  protected:
    const tarn_cpu_softmax_variant &k() const { return tarn_cpu_softmax_variants[GetParam()]; }
    void SetUp() override { SKIP_UNLESS_SUPPORTED(k().level); }
};

// The polynomial exponential is within 2 ulp of exp for normal results;
// subnormal results keep an absolute error below the smallest normal times
// that relative bound.
double exp_tolerance(double want) {
    return std::fabs(want) * 4 * FLT_EPSILON + 4 * FLT_EPSILON * FLT_MIN;
}

void check_row(const tarn_cpu_softmax_variant &k, const std::vector<float> &x, float max) {
    const int64_t n = (int64_t)x.size();
    std::vector<float> y(n + 2, -1.0f);
    double sum = k.exp_sum(n, y.data() + 1, x.data(), max);
    max_error_report r;
    double want_sum = 0.0;
    for (int64_t i = 0; i < n; i++) {
        // The kernel's argument is the f32 difference; its rounding is not
        // the exponential's error.
        double want = std::exp((double)(x[i] - max));
        if (want > FLT_MAX) {
            EXPECT_EQ(y[i + 1], INFINITY) << "overflow at " << i;
            want_sum = INFINITY;
            continue;
        }
        r.check(i, y[i + 1], want, exp_tolerance(want));
        want_sum += want;
    }
    EXPECT_TRUE(r.result());
    if (std::isinf(want_sum)) {
        EXPECT_EQ(sum, INFINITY);
    } else {
        EXPECT_NEAR(sum, want_sum, want_sum * 4 * FLT_EPSILON + FLT_MIN);
    }
    EXPECT_EQ(y[0], -1.0f);
    EXPECT_EQ(y[n + 1], -1.0f) << "wrote past the row";
}

TEST_P(SoftmaxKernel, MatchesExpOverEdgeSizes) {
    for (int64_t n : edge_sizes(k().tile)) {
        SCOPED_TRACE("n = " + std::to_string(n));
        auto x = random_floats(n, -20.0f, 5.0f, 11);
        check_row(k(), x, 5.0f);
    }
}

// x - max sweeps the range where 2^k leaves the normal exponents (|k| > 126)
// and where it is out of reach (|k| > 192): subnormal results, zero, large
// finite values and infinity.
TEST_P(SoftmaxKernel, ExtremeArgumentsUnderflowAndOverflow) {
    std::vector<float> x;
    for (float v = -140.0f; v <= 100.0f; v += 0.37f) x.push_back(v);
    check_row(k(), x, 0.0f);
}

TEST_P(SoftmaxKernel, MinusInfinityGivesExactZero) {
    for (int64_t n : edge_sizes(k().tile)) {
        std::vector<float> x(n, -INFINITY);
        x[n / 2] = 0.5f;
        std::vector<float> y(n);
        double sum = k().exp_sum(n, y.data(), x.data(), 0.5f);
        for (int64_t i = 0; i < n; i++) {
            if (i == n / 2) {
                EXPECT_EQ(y[i], 1.0f);
            } else {
                EXPECT_EQ(y[i], 0.0f) << "n = " << n << " i = " << i;
            }
        }
        EXPECT_EQ(sum, 1.0);
    }
}

// The public entry on a vocabulary-sized row, in place, as the decoder's
// log soft-max calls it: suppressed (-inf) entries give exactly 0.
TEST(SoftmaxExpSum, PublicEntryInPlaceOnAVocabularyRow) {
    std::mt19937 gen(5);
    std::normal_distribution<float> dist(0.0f, 6.0f);
    std::vector<float> x(51865);
    for (float &v : x) v = dist(gen);
    for (size_t i = 0; i < x.size(); i += 7) x[i] = -INFINITY;
    const float max      = *std::max_element(x.begin(), x.end());
    std::vector<float> y = x;
    const double sum     = tarn_cpu_exp_sum_f32((int64_t)y.size(), y.data(), y.data(), max);
    double want_sum      = 0.0;
    for (size_t i = 0; i < x.size(); i++) {
        if (x[i] == -INFINITY) {
            ASSERT_EQ(y[i], 0.0f) << i;
            continue;
        }
        const double want = std::exp((double)(x[i] - max));
        ASSERT_NEAR(y[i], want, exp_tolerance(want)) << i;
        want_sum += want;
    }
    EXPECT_NEAR(sum, want_sum, want_sum * 4 * FLT_EPSILON);
}

INSTANTIATE_TEST_SUITE_P(Variants, SoftmaxKernel, ::testing::Range(0, tarn_cpu_softmax_n_variants),
                         [](const auto &info) { return variant_name(tarn_cpu_softmax_variants, info.param); });

} // namespace
