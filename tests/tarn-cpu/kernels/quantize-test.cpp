// Tests of the partner-type quantizer variants: every vector variant writes
// the scalar form's bytes, and the scalar forms agree with the reference
// converters where they are meant to.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "block-layout.h"
#include "kernels/quantize/quantize.h"
#include "tarn-quants.h"

namespace {

// A partner quantizer takes the element count n, writes the blocks to y and reads n floats from x.
typedef void (*quantize_kernel)(int64_t n, void *y, const float *x);

// Describes one partner format: a name for traces, floats and bytes per block, and a pointer to
// member that picks that format's kernel out of any tarn_cpu_quantize_variant, so one loop can run
// the same format on the scalar and the tested variant.
struct PartnerType {
    const char *name;
    int64_t block_elems;
    size_t block_bytes;
    quantize_kernel tarn_cpu_quantize_variant::*kernel;
};

const PartnerType PARTNERS[] = {
    {"q8_0", QK8_0, sizeof(block_q8_0), &tarn_cpu_quantize_variant::q8_0},
    {"q8_1", QK8_1, sizeof(block_q8_1), &tarn_cpu_quantize_variant::q8_1},
    {"q8_K", QK_K, sizeof(block_q8_K), &tarn_cpu_quantize_variant::q8_K},
};

// Rows that stress the kernels: Gaussian, exact halves after scaling, ties
// in the largest magnitude, zero blocks, one huge value, subnormals.
std::vector<std::vector<float>> test_rows(size_t n) {
    // The seed is fixed at 40, so every call with the same n gives the same rows. x is reused, and
    // each row overwrites all n entries before it is pushed.
    std::vector<std::vector<float>> rows;
    std::mt19937 rng(40);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    std::vector<float> x(n);
    for (auto &v : x) v = gauss(rng);
    rows.push_back(x);
    // Every 32nd element is 127 and the rest are (i % 17) - 8 + 0.5, which ranges from -7.5 to
    // 8.5. With a block maximum of 127 the scale is 1, as HalvesRoundToEven asserts, so the others
    // quantize from exact halves.
    for (size_t i = 0; i < n; ++i) x[i] = (i % 32 == 0) ? 127.0f : (float)((int)(i % 17) - 8) + 0.5f;
    rows.push_back(x);
    // Multiples of 5 hold 3 or -3 depending on parity, so several elements tie for the largest
    // magnitude with opposite signs.
    for (size_t i = 0; i < n; ++i) x[i] = (i % 5 == 0) ? ((i % 2) ? -3.0f : 3.0f) : 0.5f * gauss(rng);
    rows.push_back(x);
    rows.push_back(std::vector<float>(n, 0.0f));
    for (size_t i = 0; i < n; ++i) x[i] = 0.01f * gauss(rng);
    x[n / 3] = 3.0e4f;
    rows.push_back(x);
    // A scale of 1e-39 is below FLT_MIN, so the row is subnormal.
    for (size_t i = 0; i < n; ++i) x[i] = 1e-39f * gauss(rng);
    rows.push_back(x);
    for (size_t i = 0; i < n; ++i) x[i] = -fabsf(gauss(rng)) - 1.0f;
    rows.push_back(x);
    return rows;
}

bool can_run(const tarn_cpu_quantize_variant &v) {
    return tarn_cpu_isa_supported(tarn_cpu_features_get(), v.level);
}

const tarn_cpu_quantize_variant *scalar_variant() {
    return &tarn_cpu_quantize_variants[tarn_cpu_quantize_n_variants - 1];
}

class QuantizeVariant : public ::testing::TestWithParam<int> {};

TEST_P(QuantizeVariant, WritesTheScalarBytes) {
    const tarn_cpu_quantize_variant &v = tarn_cpu_quantize_variants[GetParam()];
    if (!can_run(v)) GTEST_SKIP() << v.isa << " not supported here";
    for (const PartnerType &p : PARTNERS) {
        // One block, several, a count with a partial trailing block, and
        // counts past the vector forms' groups of 8 or 16 blocks with an odd
        // and an even remainder of blocks.
        for (int64_t n : {p.block_elems, 3 * p.block_elems, (int64_t)2 * QK_K, 5 * p.block_elems + 7,
                          19 * p.block_elems, 26 * p.block_elems}) {
            SCOPED_TRACE(std::string(p.name) + " n=" + std::to_string(n));
            int row = 0;
            for (const std::vector<float> &x : test_rows((size_t)n)) {
                // Bytes are one more block than n / block_elems. For n = 5*32 + 7 in q8_0 that is
                // 6 blocks, just enough for the partial block. For whole counts the spare block,
                // prefilled 0x5A in both buffers, is compared too, so a write past where the
                // scalar form stops shows up as a difference.
                const size_t bytes = (size_t)(n / p.block_elems + 1) * p.block_bytes;
                std::vector<uint8_t> expected(bytes, 0x5A), actual(bytes, 0x5A);
                (scalar_variant()->*p.kernel)(n, expected.data(), x.data());
                (v.*p.kernel)(n, actual.data(), x.data());
                for (size_t i = 0; i < bytes; ++i) {
                    ASSERT_EQ((int)expected[i], (int)actual[i]) << "row kind " << row << ", byte " << i;
                }
                ++row;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, QuantizeVariant, ::testing::Range(0, tarn_cpu_quantize_n_variants),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(tarn_cpu_quantize_variants[info.param].isa);
                         });

// The chosen variant must be runnable and must be the first runnable entry in table order.
TEST(QuantizeKernels, ScalarIsLastAndSelectionIsSupported) {
    EXPECT_STREQ(scalar_variant()->isa, "scalar");
    EXPECT_TRUE(can_run(*scalar_variant()));
    const tarn_cpu_quantize_variant *chosen = tarn_cpu_quantize_get();
    EXPECT_TRUE(can_run(*chosen));
    for (int i = 0; i < tarn_cpu_quantize_n_variants; ++i) {
        if (can_run(tarn_cpu_quantize_variants[i])) {
            EXPECT_EQ(chosen, &tarn_cpu_quantize_variants[i]) << "the first usable variant is chosen";
            break;
        }
    }
}

// Q8_K's CPU form is the reference; Q8_0/Q8_1 equal it except at exact halves.
TEST(QuantizeKernels, ScalarFormsAgainstTheReference) {
    for (const std::vector<float> &x : test_rows(4 * QK_K)) {
        block_q8_K k_ref[4], k_cpu[4];
        quantize_row_q8_K_ref(x.data(), k_ref, 4 * QK_K);
        quantize_row_q8_K(x.data(), k_cpu, 4 * QK_K);
        EXPECT_EQ(0, memcmp(k_ref, k_cpu, sizeof(k_ref)));
    }
    // Only the Gaussian row is used here, because at exact halves the q8_0 and q8_1 forms may
    // differ from the reference.
    const std::vector<float> x = test_rows(QK_K)[0]; // Gaussian: no exact halves
    block_q8_0 a_ref[8], a_cpu[8];
    block_q8_1 b_ref[8], b_cpu[8];
    quantize_row_q8_0_ref(x.data(), a_ref, QK_K);
    quantize_row_q8_0(x.data(), a_cpu, QK_K);
    quantize_row_q8_1_ref(x.data(), b_ref, QK_K);
    quantize_row_q8_1(x.data(), b_cpu, QK_K);
    EXPECT_EQ(0, memcmp(a_ref, a_cpu, sizeof(a_ref)));
    EXPECT_EQ(0, memcmp(b_ref, b_cpu, sizeof(b_ref)));
}

TEST(QuantizeKernels, HalvesRoundToEven) {
    std::vector<float> x(32, 0.0f);
    // With a block maximum of 127 the scale is 1, stored as 0x3C00 (binary16 1.0). The expected
    // quants 2, -2, 4 and 0 for 2.5, -2.5, 3.5 and 0.5 show that halves round to even.
    x[0] = 127.0f; // d = 1 exactly
    x[1] = 2.5f;
    x[2] = -2.5f;
    x[3] = 3.5f;
    x[4] = 0.5f;
    for (int i = 0; i < tarn_cpu_quantize_n_variants; ++i) {
        const tarn_cpu_quantize_variant &v = tarn_cpu_quantize_variants[i];
        if (!can_run(v)) continue;
        SCOPED_TRACE(v.isa);
        block_q8_0 a;
        block_q8_1 b;
        v.q8_0(32, &a, x.data());
        v.q8_1(32, &b, x.data());
        EXPECT_EQ(a.d, 0x3C00);
        const int expected[5] = {127, 2, -2, 4, 0};
        for (int j = 0; j < 5; ++j) {
            EXPECT_EQ(a.qs[j], expected[j]) << j;
            EXPECT_EQ(b.qs[j], expected[j]) << j;
        }
        // s is the binary16 of the quant sum times d = 1: 127 + 2 - 2 + 4 + 0 = 131, since the
        // other 27 elements quantize to 0.
        EXPECT_EQ(b.s, tarn_fp32_to_fp16(127 + 2 - 2 + 4 + 0));
    }
}

// The CPU table's weight-type entries are the reference quantizers.
TEST(QuantizeKernels, WeightTypeEntriesEqualTheReference) {
    struct Pair {
        tarn_type type;
        void (*cpu)(const float *, void *, int64_t);
    };
    const Pair pairs[] = {
        {TARN_TYPE_Q4_0, quantize_row_q4_0}, {TARN_TYPE_Q4_1, quantize_row_q4_1}, {TARN_TYPE_Q5_0, quantize_row_q5_0},
        {TARN_TYPE_Q5_1, quantize_row_q5_1}, {TARN_TYPE_Q2_K, quantize_row_q2_K}, {TARN_TYPE_Q3_K, quantize_row_q3_K},
        {TARN_TYPE_Q4_K, quantize_row_q4_K}, {TARN_TYPE_Q5_K, quantize_row_q5_K}, {TARN_TYPE_Q6_K, quantize_row_q6_K}};
    const std::vector<float> x = test_rows(2 * QK_K)[0];
    for (const Pair &p : pairs) {
        SCOPED_TRACE(tarn_type_name(p.type));
        // The buffers start as 1s and 2s, so they compare equal only if both functions write every
        // byte of the row size, and write it identically.
        std::vector<uint8_t> a(tarn_row_size(p.type, 2 * QK_K), 1), b(a.size(), 2);
        p.cpu(x.data(), a.data(), 2 * QK_K);
        // The type traits' from_f32_row_ref is the reference converter that the CPU function must
        // match.
        tarn_get_type_traits(p.type)->from_f32_row_ref(x.data(), b.data(), 2 * QK_K);
        EXPECT_EQ(a, b);
    }
}

} // namespace
