// binary16 row kernels of every compiled variant against the compiler's own
// _Float16 conversions: every binary16 pattern widened, f32 values narrowed
// with round-to-nearest-even, NaN canonicalisation, and the widening
// multiply-add.
#include <cfloat>
#include <cstring>

#include "tarn-cpu/kernels/kernel-test-util.h"

namespace {

// Each parameter indexes tarn_cpu_fp16_variants, and SetUp skips the test when the processor lacks
// that variant's level, so k() is only ever called on a runnable variant.
class Fp16Kernel : public ::testing::TestWithParam<int> {
  protected:
    const tarn_cpu_fp16_variant &k() const { return tarn_cpu_fp16_variants[GetParam()]; }
    void SetUp() override { SKIP_UNLESS_SUPPORTED(k().level); }
};

// Reinterprets the bits through memcpy, so no numeric conversion happens; from_bits and half_bits
// below do the same for the reverse direction and for binary16.
uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

float from_bits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

uint16_t half_bits(_Float16 h) {
    uint16_t u;
    std::memcpy(&u, &h, 2);
    return u;
}

// The expected narrowing: IEEE round to nearest even, every NaN canonical.
uint16_t want_narrow(float f) {
    // For a NaN, this keeps only the sign (f32 bit 31 moved to binary16 bit 15) and ORs in 0x7E00,
    // so the payload is dropped; for example, from_bits(0xffc00000) expects 0xFE00.
    if (std::isnan(f)) return (uint16_t)((bits(f) >> 16 & 0x8000) | 0x7E00);
    return half_bits((_Float16)f);
}

TEST_P(Fp16Kernel, WidensEveryPatternExactly) {
    std::vector<uint16_t> h(65536 + 1);
    // Starting one element in makes the kernel read from an address two bytes past the
    // allocation's start.
    for (uint32_t i = 0; i < 65536; i++) h[i + 1] = (uint16_t)i; // one element in: unaligned
    std::vector<float> y(65536);
    k().to_f32(65536, y.data(), h.data() + 1);
    for (uint32_t i = 0; i < 65536; i++) {
        _Float16 v;
        uint16_t u = (uint16_t)i;
        std::memcpy(&v, &u, 2);
        float want = (float)v;
        // NaN results are compared only for being NaN and for sign (the f32 top bit against the
        // pattern's bit 15); their payloads are not compared.
        if (std::isnan(want)) {
            ASSERT_TRUE(std::isnan(y[i])) << std::hex << i;
            ASSERT_EQ(bits(y[i]) >> 31, i >> 15) << std::hex << i;
        } else {
            // Non-NaN values must match bit for bit, so zero signs, subnormals and infinities are
            // all checked.
            ASSERT_EQ(bits(y[i]), bits(want)) << std::hex << i;
        }
    }
}

TEST_P(Fp16Kernel, NarrowsWithRoundToNearestEven) {
    // Random bit patterns cover every exponent, plus the boundaries that
    // matter: ties, the largest finite value, overflow, subnormals, NaNs.
    std::mt19937 gen(31);
    std::vector<float> x;
    for (int i = 0; i < 20000; i++) x.push_back(from_bits(gen()));
    for (float v : {0.0f, -0.0f, 65504.0f, 65519.0f, 65520.0f, -65520.0f, INFINITY, -INFINITY, 1.00048828125f,
                    1.00146484375f, 5.9604645e-08f, 2.9802322e-08f, 2.9802326e-08f, 6.097555e-05f, FLT_MIN,
                    from_bits(0x7f800001), from_bits(0xffc00000), from_bits(0x7fffffff), NAN}) {
        x.push_back(v);
    }
    // Each n reads the last m values of x, so the boundary values appended last are always in the
    // slice. m = n except for the final size, which is the whole 20019-element vector.
    auto sizes = edge_sizes(k().tile);
    sizes.push_back((int64_t)x.size());
    for (int64_t n : sizes) {
        const int64_t m = std::min<int64_t>(n, (int64_t)x.size());
        std::vector<uint16_t> y(m);
        k().from_f32(m, y.data(), x.data() + (x.size() - m));
        for (int64_t i = 0; i < m; i++) {
            float v = x[x.size() - m + i];
            ASSERT_EQ(y[i], want_narrow(v)) << "n = " << m << " value " << v << " bits " << std::hex << bits(v);
        }
    }
}

TEST_P(Fp16Kernel, MultiplyAddWidensThenFuses) {
    for (int64_t n : edge_sizes(k().tile)) {
        auto xf = random_floats(n, -2.0f, 2.0f, 41);
        std::vector<uint16_t> x(n);
        for (int64_t i = 0; i < n; i++) x[i] = half_bits((_Float16)xf[i]);
        auto y0 = random_floats(n, -1.0f, 1.0f, 42);
        auto y  = y0;
        k().mad(n, y.data(), x.data(), -0.75f);
        for (int64_t i = 0; i < n; i++) {
            // The expected value rounds xf to binary16, widens it, and multiplies and adds in
            // double. The tolerance of one f32 epsilon relative plus FLT_MIN accepts either a
            // fused or a separately rounded multiply-add.
            double want = y0[i] + (double)(float)(_Float16)xf[i] * -0.75;
            ASSERT_NEAR(y[i], want, std::fabs(want) * FLT_EPSILON + FLT_MIN) << "n = " << n << " i = " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, Fp16Kernel, ::testing::Range(0, tarn_cpu_fp16_n_variants),
                         [](const auto &info) { return variant_name(tarn_cpu_fp16_variants, info.param); });

} // namespace
