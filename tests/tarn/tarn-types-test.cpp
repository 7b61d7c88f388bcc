// Element-type table, model-file type mapping and the half/bfloat16 conversions.

#include "tarn-impl.h"

#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

// One expected row of the type table: name, elements per block, bytes per block and the quantized
// flag.
struct TypeRow {
    tarn_type type;
    const char *name;
    int64_t blck_size;
    size_t type_size;
    bool is_quantized;
};

// The element-type table, code by code.
const TypeRow kTypes[] = {
    {TARN_TYPE_F32, "f32", 1, 4, false},
    {TARN_TYPE_F16, "f16", 1, 2, false},
    {TARN_TYPE_Q4_0, "q4_0", 32, 18, true},
    {TARN_TYPE_Q4_1, "q4_1", 32, 20, true},
    {TARN_TYPE_DEPRECATED_4, "DEPRECATED", 0, 0, false},
    {TARN_TYPE_DEPRECATED_5, "DEPRECATED", 0, 0, false},
    {TARN_TYPE_Q5_0, "q5_0", 32, 22, true},
    {TARN_TYPE_Q5_1, "q5_1", 32, 24, true},
    {TARN_TYPE_Q8_0, "q8_0", 32, 34, true},
    {TARN_TYPE_Q8_1, "q8_1", 32, 36, true},
    {TARN_TYPE_Q2_K, "q2_K", 256, 84, true},
    {TARN_TYPE_Q3_K, "q3_K", 256, 110, true},
    {TARN_TYPE_Q4_K, "q4_K", 256, 144, true},
    {TARN_TYPE_Q5_K, "q5_K", 256, 176, true},
    {TARN_TYPE_Q6_K, "q6_K", 256, 210, true},
    {TARN_TYPE_Q8_K, "q8_K", 256, 292, true},
    {TARN_TYPE_IQ2_XXS, "iq2_xxs", 256, 66, true},
    {TARN_TYPE_IQ2_XS, "iq2_xs", 256, 74, true},
    {TARN_TYPE_IQ3_XXS, "iq3_xxs", 256, 98, true},
    {TARN_TYPE_IQ1_S, "iq1_s", 256, 50, true},
    {TARN_TYPE_IQ4_NL, "iq4_nl", 32, 18, true},
    {TARN_TYPE_IQ3_S, "iq3_s", 256, 110, true},
    {TARN_TYPE_IQ2_S, "iq2_s", 256, 82, true},
    {TARN_TYPE_IQ4_XS, "iq4_xs", 256, 136, true},
    {TARN_TYPE_I8, "i8", 1, 1, false},
    {TARN_TYPE_I16, "i16", 1, 2, false},
    {TARN_TYPE_I32, "i32", 1, 4, false},
    {TARN_TYPE_I64, "i64", 1, 8, false},
    {TARN_TYPE_F64, "f64", 1, 8, false},
    {TARN_TYPE_IQ1_M, "iq1_m", 256, 56, true},
    {TARN_TYPE_BF16, "bf16", 1, 2, false},
    {TARN_TYPE_Q4_0_4_4, "TYPE_Q4_0_4_4 REMOVED, use Q4_0 with runtime repacking", 0, 0, false},
    {TARN_TYPE_Q4_0_4_8, "TYPE_Q4_0_4_8 REMOVED, use Q4_0 with runtime repacking", 0, 0, false},
    {TARN_TYPE_Q4_0_8_8, "TYPE_Q4_0_8_8 REMOVED, use Q4_0 with runtime repacking", 0, 0, false},
    {TARN_TYPE_TQ1_0, "tq1_0", 256, 54, true},
    {TARN_TYPE_TQ2_0, "tq2_0", 256, 66, true},
    {TARN_TYPE_IQ4_NL_4_4, "TYPE_IQ4_NL_4_4 REMOVED, use IQ4_NL with runtime repacking", 0, 0, false},
    {TARN_TYPE_IQ4_NL_4_8, "TYPE_IQ4_NL_4_8 REMOVED, use IQ4_NL with runtime repacking", 0, 0, false},
    {TARN_TYPE_IQ4_NL_8_8, "TYPE_IQ4_NL_8_8 REMOVED, use IQ4_NL with runtime repacking", 0, 0, false},
    {TARN_TYPE_MXFP4, "mxfp4", 32, 17, true},
};

TEST(TypeTable, EveryCodeMatchesTheTable) {
    // The table must cover every code exactly once, so TARN_TYPE_COUNT equals its 40 rows.
    ASSERT_EQ(sizeof(kTypes) / sizeof(kTypes[0]), (size_t)TARN_TYPE_COUNT);
    for (size_t code = 0; code < TARN_TYPE_COUNT; code++) {
        const TypeRow &row = kTypes[code];
        SCOPED_TRACE(row.name);
        EXPECT_EQ((size_t)row.type, code);
        EXPECT_STREQ(tarn_type_name(row.type), row.name);
        EXPECT_EQ(tarn_blck_size(row.type), row.blck_size);
        EXPECT_EQ(tarn_type_size(row.type), row.type_size);
        EXPECT_EQ(tarn_is_quantized(row.type), row.is_quantized);
        const tarn_type_info *traits = tarn_get_type_traits(row.type);
        // Every type reports an interleave of 0 in its traits.
        EXPECT_EQ(traits->blck_size_interleave, 0);
        EXPECT_EQ(traits->type_size, row.type_size);
    }
}

TEST(TypeTable, RowSize) {
    EXPECT_EQ(tarn_row_size(TARN_TYPE_F32, 7), 28u);
    EXPECT_EQ(tarn_row_size(TARN_TYPE_F16, 7), 14u);
    // Row size is elements / block size × type size. Q4_0: 64 / 32 × 18 = 36. Q6_K: 512 / 256 ×
    // 210 = 420. MXFP4: 96 / 32 × 17 = 51.
    EXPECT_EQ(tarn_row_size(TARN_TYPE_Q4_0, 64), 36u);
    EXPECT_EQ(tarn_row_size(TARN_TYPE_Q6_K, 512), 420u);
    EXPECT_EQ(tarn_row_size(TARN_TYPE_MXFP4, 96), 51u);
    // Types with zero sizes give a zero row size.
    EXPECT_EQ(tarn_row_size(TARN_TYPE_DEPRECATED_4, 32), 0u);
    EXPECT_EQ(tarn_row_size(TARN_TYPE_IQ4_NL_8_8, 32), 0u);
}

TEST(TypeTable, HalfTypesCarryConverters) {
    for (tarn_type type : {TARN_TYPE_F16, TARN_TYPE_BF16}) {
        const tarn_type_info *traits = tarn_get_type_traits(type);
        ASSERT_NE(traits->to_f32_row, nullptr);
        ASSERT_NE(traits->from_f32_row_ref, nullptr);
        // These values are exact in both F16 and BF16, so the round trip must return them
        // unchanged.
        const float in[3] = {1.5f, -2.25f, 1024.0f};
        uint16_t packed[3];
        float out[3];
        traits->from_f32_row_ref(in, packed, 3);
        traits->to_f32_row(packed, out, 3);
        for (int i = 0; i < 3; i++) EXPECT_EQ(out[i], in[i]);
    }
    // F32 needs no conversion to itself, so its traits carry no widening function.
    EXPECT_EQ(tarn_get_type_traits(TARN_TYPE_F32)->to_f32_row, nullptr);
}

TEST(TypeTableDeath, UnknownCodeIsFatal) {
    // Code 40 is the first code past the table, as the size check above shows.
    EXPECT_DEATH(tarn_blck_size((tarn_type)40), "TARN_ASSERT\\(type >= 0 && type < TARN_TYPE_COUNT\\) failed");
}

TEST(FileType, MapsEveryKnownCode) {
    const struct {
        int code;
        tarn_type type;
    } cases[] = {
        {0, TARN_TYPE_F32},      {1, TARN_TYPE_F16},     {2, TARN_TYPE_Q4_0},     {3, TARN_TYPE_Q4_1},
        {7, TARN_TYPE_Q8_0},     {8, TARN_TYPE_Q5_0},    {9, TARN_TYPE_Q5_1},     {10, TARN_TYPE_Q2_K},
        {11, TARN_TYPE_Q3_K},    {12, TARN_TYPE_Q4_K},   {13, TARN_TYPE_Q5_K},    {14, TARN_TYPE_Q6_K},
        {15, TARN_TYPE_IQ2_XXS}, {16, TARN_TYPE_IQ2_XS}, {17, TARN_TYPE_IQ3_XXS}, {18, TARN_TYPE_IQ1_S},
        {19, TARN_TYPE_IQ4_NL},  {20, TARN_TYPE_IQ3_S},  {21, TARN_TYPE_IQ2_S},   {22, TARN_TYPE_IQ4_XS},
        {23, TARN_TYPE_IQ1_M},   {24, TARN_TYPE_BF16},   {25, TARN_TYPE_MXFP4},
    };
    // File-type codes are not the tensor type codes; for instance, file code 7 maps to Q8_0.
    for (const auto &c : cases) EXPECT_EQ(tarn_ftype_to_tarn_type((tarn_ftype)c.code), c.type) << c.code;
}

TEST(FileTypeDeath, UnknownCodesAreFatal) {
    // Codes 4 to 6 have no mapping, and −1 and 26 are out of range.
    for (int code : {-1, 4, 5, 6, 26}) {
        EXPECT_DEATH(tarn_ftype_to_tarn_type((tarn_ftype)code), "TARN_ASSERT\\(wtype != TARN_TYPE_COUNT\\) failed")
            << code;
    }
}

// memcpy reads the bit pattern without breaking aliasing rules.
uint32_t bits_of(float f) {
    uint32_t w;
    memcpy(&w, &f, sizeof(w));
    return w;
}

float float_of(uint32_t w) {
    float f;
    memcpy(&f, &w, sizeof(f));
    return f;
}

// The F16C instructions are the independent reference. The instruction
// keeps NaN payloads where the library makes every NaN 0x7E00 with its sign.
__attribute__((target("f16c"))) uint16_t reference_fp16(float f) {
    // NaNs are mapped to the library's canonical form before comparing, so payload differences do
    // not count as failures.
    if (std::isnan(f)) return (uint16_t)((bits_of(f) >> 16 & 0x8000) | 0x7E00);
    return _cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT);
}

__attribute__((target("f16c"))) float reference_fp32(uint16_t h) {
    return _cvtsh_ss(h);
}

// Checks at run time whether this processor can run the F16C reference functions.
bool has_f16c() {
    return __builtin_cpu_supports("f16c");
}

TEST(Fp16, WideningIsExactForAllPatterns) {
    if (!has_f16c()) GTEST_SKIP() << "no F16C reference on this processor";
    // All 65536 half patterns are widened and compared bit for bit against the instruction.
    for (uint32_t h = 0; h < 65536; h++) {
        const float got      = tarn_fp16_to_fp32((tarn_fp16_t)h);
        const float expected = reference_fp32((uint16_t)h);
        ASSERT_EQ(bits_of(got), bits_of(expected)) << std::hex << h;
    }
}

TEST(Fp16, NarrowingRoundTripsAllPatterns) {
    for (uint32_t h = 0; h < 65536; h++) {
        const float f = tarn_fp16_to_fp32((tarn_fp16_t)h);
        // Widening then narrowing must restore each pattern, except NaNs, which come back
        // canonical with their sign kept.
        if (std::isnan(f)) {
            ASSERT_EQ(tarn_fp32_to_fp16(f), (h & 0x8000) | 0x7E00) << std::hex << h;
        } else {
            ASSERT_EQ(tarn_fp32_to_fp16(f), h) << std::hex << h;
        }
    }
}

TEST(Fp16, NarrowingMatchesReferenceOnSampledFloats) {
    if (!has_f16c()) GTEST_SKIP() << "no F16C reference on this processor";
    std::mt19937 rng(1234);
    std::uniform_int_distribution<uint32_t> any_bits;
    // Every pattern in the range where binary16 rounding happens, stepping by a small odd stride.
    for (uint32_t w = 0x33000000u; w < 0x47900000u; w += 37) {
        // Each pattern is tried with both signs.
        for (uint32_t sign : {0u, 0x80000000u}) {
            const float f = float_of(w | sign);
            ASSERT_EQ(tarn_fp32_to_fp16(f), reference_fp16(f)) << std::hex << (w | sign);
        }
    }
    // Random patterns, from a fixed seed, cover exponents outside the stepped range.
    for (int i = 0; i < 4000000; i++) {
        const float f = float_of(any_bits(rng));
        ASSERT_EQ(tarn_fp32_to_fp16(f), reference_fp16(f)) << std::hex << bits_of(f);
    }
}

TEST(Fp16, EdgeValues) {
    // 65520 is the tie between the largest finite half (65504) and the next step, which is
    // infinity. Ties round to even, so it overflows to infinity (0x7C00); 65519 stays at the
    // largest finite value.
    EXPECT_EQ(tarn_fp32_to_fp16(65520.0f), 0x7C00);
    EXPECT_EQ(tarn_fp32_to_fp16(65519.0f), 0x7BFF);
    EXPECT_EQ(tarn_fp32_to_fp16(-INFINITY), 0xFC00);
    EXPECT_EQ(tarn_fp32_to_fp16(NAN), 0x7E00);
    // A negative NaN keeps its sign in the canonical form.
    EXPECT_EQ(tarn_fp32_to_fp16(float_of(0xFF800001u)), 0xFE00);
    EXPECT_EQ(tarn_fp32_to_fp16(float_of(0x7FFFFFFFu)), 0x7E00);
    EXPECT_EQ(tarn_fp32_to_fp16(-0.0f), 0x8000);
    EXPECT_EQ(tarn_fp32_to_fp16(0x1.0p-24f), 0x0001); // smallest subnormal
    EXPECT_EQ(tarn_fp32_to_fp16(0x1.0p-25f), 0x0000); // tie to even: zero
    EXPECT_EQ(tarn_fp32_to_fp16(0x1.8p-24f), 0x0002); // tie to even: two
    EXPECT_EQ(tarn_fp32_to_fp16(0x1.0p-14f), 0x0400); // smallest normal
}

TEST(Bf16, Conversions) {
    // Rounding is to nearest, with ties going to the even result.
    EXPECT_EQ(tarn_fp32_to_bf16(float_of(0x3F808000u)), 0x3F80); // tie, even stays
    EXPECT_EQ(tarn_fp32_to_bf16(float_of(0x3F818000u)), 0x3F82); // tie, odd rounds up
    EXPECT_EQ(tarn_fp32_to_bf16(float_of(0x3F808001u)), 0x3F81);
    EXPECT_EQ(tarn_fp32_to_bf16(float_of(0x7F800001u)), 0x7FC0); // signalling NaN made quiet
    EXPECT_EQ(tarn_fp32_to_bf16(float_of(0xFFC12345u)), 0xFFC1);
    EXPECT_EQ(tarn_fp32_to_bf16(float_of(0x00018000u)), 0x0002); // subnormals round, not flush
    EXPECT_EQ(tarn_fp32_to_bf16(float_of(0x7F7FFFFFu)), 0x7F80); // largest finite overflows
    // Widening BF16 is exact: it places the 16 bits in the top half of a float.
    for (uint32_t h = 0; h < 65536; h++) ASSERT_EQ(bits_of(tarn_bf16_to_fp32((tarn_bf16_t)h)), h << 16);
}

// Lengths around the vector width, with special values inside the vector part.
TEST(RowConversions, EqualScalarForms) {
    std::mt19937 rng(99);
    std::uniform_int_distribution<uint32_t> any_bits;
    for (int64_t n : {0, 1, 7, 8, 9, 15, 16, 17, 63, 1001}) {
        std::vector<float> x(n);
        for (auto &v : x) v = float_of(any_bits(rng));
        const float specials[] = {NAN, -NAN, INFINITY, 65520.0f, 0x1.0p-25f, -0.0f, float_of(0x7F800001u)};
        // The special values replace the first seven inputs, or as many as the length allows.
        for (size_t i = 0; i < 7 && (int64_t)i < n; i++) x[i] = specials[i];

        std::vector<tarn_fp16_t> h(n), hb(n);
        std::vector<tarn_bf16_t> b(n), bb(n);
        std::vector<float> fh(n), fb(n);
        tarn_fp32_to_fp16_row(x.data(), h.data(), n);
        tarn_fp32_to_bf16_row(x.data(), b.data(), n);
        tarn_fp32_to_bf16_row_ref(x.data(), bb.data(), n);
        tarn_fp16_to_fp32_row(h.data(), fh.data(), n);
        tarn_bf16_to_fp32_row(b.data(), fb.data(), n);
        // The row forms must match the scalar forms bit for bit at every position, and the
        // reference BF16 row must match the fast one.
        for (int64_t i = 0; i < n; i++) {
            ASSERT_EQ(h[i], tarn_fp32_to_fp16(x[i])) << n << " " << i;
            ASSERT_EQ(b[i], tarn_fp32_to_bf16(x[i])) << n << " " << i;
            ASSERT_EQ(bb[i], b[i]) << n << " " << i;
            ASSERT_EQ(bits_of(fh[i]), bits_of(tarn_fp16_to_fp32(h[i]))) << n << " " << i;
            ASSERT_EQ(bits_of(fb[i]), bits_of(tarn_bf16_to_fp32(b[i]))) << n << " " << i;
        }
    }
}

} // namespace
