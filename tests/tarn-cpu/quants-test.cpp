// Tests of the block formats: hand-built blocks against values derived from
// the layout, reference quantizers (round trips, edge cases, determinism),
// bulk conversion and row validation.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "block-layout.h"
#include "tarn-quants.h"
#include "tarn.h"

namespace {

// Raw IEEE binary16 bit patterns, so the block scale fields can be set without a conversion call;
// each negative constant differs from its positive partner only in the sign bit 0x8000.
const tarn_fp16_t HALF_ONE     = 0x3C00; // 1.0
const tarn_fp16_t HALF_HALF    = 0x3800; // 0.5
const tarn_fp16_t HALF_QUARTER = 0x3400; // 0.25
const tarn_fp16_t HALF_TWO     = 0x4000; // 2.0
const tarn_fp16_t HALF_M_ONE   = 0xBC00; // -1.0
const tarn_fp16_t HALF_M_HALF  = 0xB800; // -0.5

// Fails with the first few differing values and the largest difference.
void expect_floats_eq(const std::vector<float> &expected, const std::vector<float> &actual) {
    // On a size mismatch ASSERT_EQ returns from this helper at once, so the element loop never
    // indexes past the shorter vector.
    ASSERT_EQ(expected.size(), actual.size());
    int n_bad = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        // The comparison is exact, so a NaN on either side always counts as a difference; the
        // post-increment lets n_bad count every mismatch while only the first four (n_bad 0 to 3
        // before the increment) print a message.
        if (expected[i] != actual[i] && n_bad++ < 4) {
            ADD_FAILURE() << "element " << i << ": expected " << expected[i] << ", got " << actual[i];
        }
    }
    // Reports the total number of mismatches, including those that printed nothing.
    EXPECT_EQ(n_bad, 0);
}

// Values are normal with mean 0 and standard deviation scale; a fixed mt19937 seed gives a test
// the same row on every run of the same build.
std::vector<float> random_row(size_t n, uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, scale);
    std::vector<float> x(n);
    for (auto &v : x) v = dist(rng);
    return x;
}

// ---- type table and record sizes ----

TEST(BlockLayout, RecordSizesMatchTheTypeTable) {
    struct Case {
        tarn_type type;
        size_t record_size;
        int64_t elements;
    };
    // Each entry pairs a type with the sizeof of its block struct and its elements per block, and
    // both are checked against the type table.
    const Case cases[] = {
        {TARN_TYPE_Q4_0, sizeof(block_q4_0), QK4_0},      {TARN_TYPE_Q4_1, sizeof(block_q4_1), QK4_1},
        {TARN_TYPE_Q5_0, sizeof(block_q5_0), QK5_0},      {TARN_TYPE_Q5_1, sizeof(block_q5_1), QK5_1},
        {TARN_TYPE_Q8_0, sizeof(block_q8_0), QK8_0},      {TARN_TYPE_Q8_1, sizeof(block_q8_1), QK8_1},
        {TARN_TYPE_Q2_K, sizeof(block_q2_K), QK_K},       {TARN_TYPE_Q3_K, sizeof(block_q3_K), QK_K},
        {TARN_TYPE_Q4_K, sizeof(block_q4_K), QK_K},       {TARN_TYPE_Q5_K, sizeof(block_q5_K), QK_K},
        {TARN_TYPE_Q6_K, sizeof(block_q6_K), QK_K},       {TARN_TYPE_Q8_K, sizeof(block_q8_K), QK_K},
        {TARN_TYPE_MXFP4, sizeof(block_mxfp4), QK_MXFP4},
    };
    for (const Case &c : cases) {
        // Tags any failure inside this iteration with the type name, since the loop body is shared
        // by all types.
        SCOPED_TRACE(tarn_type_name(c.type));
        EXPECT_EQ(tarn_type_size(c.type), c.record_size);
        EXPECT_EQ(tarn_blck_size(c.type), c.elements);
    }
}

TEST(BlockLayout, TypeTableConvertersArePresentExactlyForTheBlockTypes) {
    // Types expected to have both a to-float and a reference from-float entry; the round-trip
    // suite further down calls both pointers for these types.
    const tarn_type both[] = {TARN_TYPE_Q4_0, TARN_TYPE_Q4_1, TARN_TYPE_Q5_0, TARN_TYPE_Q5_1, TARN_TYPE_Q8_0,
                              TARN_TYPE_Q2_K, TARN_TYPE_Q3_K, TARN_TYPE_Q4_K, TARN_TYPE_Q5_K, TARN_TYPE_Q6_K};
    for (tarn_type t : both) {
        SCOPED_TRACE(tarn_type_name(t));
        EXPECT_NE(tarn_get_type_traits(t)->to_f32_row, nullptr);
        EXPECT_NE(tarn_get_type_traits(t)->from_f32_row_ref, nullptr);
    }
    // The partner types are never converted back; Q8_K has no reference entry either.
    EXPECT_EQ(tarn_get_type_traits(TARN_TYPE_Q8_1)->to_f32_row, nullptr);
    // Q8_1 can be produced from floats but not read back.
    EXPECT_NE(tarn_get_type_traits(TARN_TYPE_Q8_1)->from_f32_row_ref, nullptr);
    EXPECT_EQ(tarn_get_type_traits(TARN_TYPE_Q8_K)->to_f32_row, nullptr);
    EXPECT_EQ(tarn_get_type_traits(TARN_TYPE_Q8_K)->from_f32_row_ref, nullptr);
}

// ---- dequantization of hand-built blocks ----

TEST(Dequantize, Q4_0) {
    block_q4_0 b;
    b.d = HALF_HALF;
    // Byte j carries level j in its low nibble and 15 - j in its high nibble; Q4_0 maps low
    // nibbles to elements 0..15 and high nibbles to 16..31, each decoded as (q - 8) * d.
    for (int j = 0; j < 16; ++j) b.qs[j] = (uint8_t)(j | ((15 - j) << 4));
    std::vector<float> expected(32), y(32);
    for (int j = 0; j < 16; ++j) {
        expected[j]      = (j - 8) * 0.5f;
        expected[j + 16] = (7 - j) * 0.5f;
    }
    dequantize_row_q4_0(&b, y.data(), 32);
    expect_floats_eq(expected, y);
    // Worked values: element 0 is (0 - 8) * 0.5 = -4; element 16 is the high nibble of byte 0, (15
    // - 8) * 0.5 = 3.5.
    EXPECT_EQ(y[0], -4.0f);
    EXPECT_EQ(y[16], 3.5f);
}

TEST(Dequantize, Q4_1) {
    block_q4_1 b;
    b.d = HALF_QUARTER;
    // Q4_1 has no offset of 8: each value is q * d + m, here q * 0.25 - 1.
    b.m = HALF_M_ONE;
    for (int j = 0; j < 16; ++j) b.qs[j] = (uint8_t)(j | ((15 - j) << 4));
    std::vector<float> expected(32), y(32);
    for (int j = 0; j < 16; ++j) {
        expected[j]      = j * 0.25f - 1;
        expected[j + 16] = (15 - j) * 0.25f - 1;
    }
    dequantize_row_q4_1(&b, y.data(), 32);
    expect_floats_eq(expected, y);
    // Element 16 is high nibble 15 of byte 0: 15 * 0.25 - 1 = 2.75.
    EXPECT_EQ(y[16], 2.75f);
}

// qh bytes 55 55 AA AA: the fifth bit is set for even elements below 16
// and odd elements from 16 on.
TEST(Dequantize, Q5_0AndQ5_1) {
    block_q5_0 b0;
    block_q5_1 b1;
    // Bit e of the 32-bit qh field (byte e / 8, bit e % 8) is the fifth bit of element e.
    const uint8_t qh[4] = {0x55, 0x55, 0xAA, 0xAA};
    b0.d                = HALF_ONE;
    b1.d                = HALF_HALF;
    b1.m                = HALF_TWO;
    memcpy(b0.qh, qh, 4);
    memcpy(b1.qh, qh, 4);
    for (int j = 0; j < 16; ++j) b0.qs[j] = b1.qs[j] = (uint8_t)(j | ((15 - j) << 4));
    std::vector<float> e0(32), e1(32), y0(32), y1(32);
    for (int j = 0; j < 16; ++j) {
        // q_lo and q_hi rebuild the 5-bit level: the nibble plus 16 when qh sets the bit, which
        // happens for even j in the low half and odd j (element j + 16 odd) in the high half.
        const int q_lo = j + (j % 2 == 0 ? 16 : 0);
        const int q_hi = (15 - j) + (j % 2 == 1 ? 16 : 0);
        // Q5_0 centres levels by subtracting 16; Q5_1 uses q * d + m, here q * 0.5 + 2.
        e0[j]          = (float)(q_lo - 16);
        e0[j + 16]     = (float)(q_hi - 16);
        e1[j]          = q_lo * 0.5f + 2;
        e1[j + 16]     = q_hi * 0.5f + 2;
    }
    dequantize_row_q5_0(&b0, y0.data(), 32);
    dequantize_row_q5_1(&b1, y1.data(), 32);
    expect_floats_eq(e0, y0);
    expect_floats_eq(e1, y1);
    // Traced: element 0 is nibble 0 plus 16, so 0; element 1 is nibble 1 without the bit, -15;
    // element 17 is high nibble 14 plus 16, giving 14; element 31 is 16 * 0.5 + 2 = 10.
    EXPECT_EQ(y0[0], 0.0f);
    EXPECT_EQ(y0[1], -15.0f);
    EXPECT_EQ(y0[17], 14.0f);
    EXPECT_EQ(y1[31], 10.0f);
}

TEST(Dequantize, Q8_0AndQ8_K) {
    block_q8_0 b0;
    block_q8_K bk;
    // A negative scale checks that the sign of d is applied, not just its magnitude.
    b0.d = HALF_M_HALF;
    // Levels -128, -120, ..., 120 in steps of 8, starting at the bottom of the int8 range.
    for (int j = 0; j < 32; ++j) b0.qs[j] = (int8_t)(8 * j - 128);
    // Q8_K stores its scale as a 32-bit float, not a half, so it is assigned directly.
    bk.d = 0.125f;
    for (int j = 0; j < QK_K; ++j) bk.qs[j] = (int8_t)(j - 128);
    std::vector<float> e0(32), ek(QK_K), y0(32), yk(QK_K);
    for (int j = 0; j < 32; ++j) e0[j] = (8 * j - 128) * -0.5f;
    for (int j = 0; j < QK_K; ++j) ek[j] = (j - 128) * 0.125f;
    dequantize_row_q8_0(&b0, y0.data(), 32);
    dequantize_row_q8_K(&bk, yk.data(), QK_K);
    expect_floats_eq(e0, y0);
    expect_floats_eq(ek, yk);
    // The most negative level times the negative scale: -128 * -0.5 = 64.
    EXPECT_EQ(y0[0], 64.0f);
}

// ---- test-side packers, written from the layouts ----

// Two-bit planes of Q2_K/Q3_K: element e sits in byte 32*(e/128) + e%32 at
// bit 2*((e%128)/32).
void put_2bit(uint8_t *qs, int e, int q) {
    // Worked example: element 200 goes to byte 32 + 8 = 40 at shift 2 * (72 / 32) = 4. The old two
    // bits are cleared before the OR, so a later put overwrites an earlier one; q must be 0..3
    // since it is not masked.
    const int byte = 32 * (e / 128) + e % 32, shift = 2 * ((e % 128) / 32);
    qs[byte] = (uint8_t)((qs[byte] & ~(3 << shift)) | (q << shift));
}

// Sixteen 6-bit values of Q3_K.
void put_scales_k3(uint8_t *q, const int *s) {
    // Cleared first because every store below ORs into bytes shared by several scales.
    memset(q, 0, 12);
    for (int j = 0; j < 16; ++j) {
        if (j < 8) {
            q[j] |= (uint8_t)(s[j] & 0xF);
        } else {
            q[j - 8] |= (uint8_t)((s[j] & 0xF) << 4);
        }
        // The top two bits of value j go to byte 8 + j % 4 at bit 2 * (j / 4); for j = 13 the low
        // nibble lands in the high nibble of q[5] and the top bits in bits 6..7 of q[9]. Values
        // must be below 64.
        q[8 + j % 4] |= (uint8_t)((s[j] >> 4) << (2 * (j / 4)));
    }
}

// Eight 6-bit scales and mins of Q4_K/Q5_K.
void put_scales_k4(uint8_t *q, const int *sc, const int *m) {
    for (int j = 0; j < 4; ++j) {
        // Scales and mins 0..3 fill the low six bits of bytes 0..3 and 4..7 unmasked, so they must
        // be below 64; the top two bits of scale and min j + 4 ride in bits 6..7 of those bytes,
        // and their low nibbles share byte j + 8. All twelve bytes are assigned, so no clearing is
        // needed.
        q[j]     = (uint8_t)(sc[j] | ((sc[j + 4] >> 4) << 6));
        q[j + 4] = (uint8_t)(m[j] | ((m[j + 4] >> 4) << 6));
        q[j + 8] = (uint8_t)((sc[j + 4] & 0xF) | ((m[j + 4] & 0xF) << 4));
    }
}

// Low nibbles of Q4_K/Q5_K: element 64k + l in qs[32k + l] low, 64k + 32 + l high.
void put_nibble_k4(uint8_t *qs, int e, int q) {
    // Example: element 255 has k = 3, r = 63, byte 96 + 31 = 127, high nibble. The other nibble of
    // the byte is kept, and q must be 0..15.
    const int k = e / 64, r = e % 64, byte = 32 * k + r % 32;
    if (r < 32) {
        qs[byte] = (uint8_t)((qs[byte] & 0xF0) | q);
    } else {
        qs[byte] = (uint8_t)((qs[byte] & 0x0F) | (q << 4));
    }
}

TEST(Dequantize, Q2_K) {
    block_q2_K b;
    b.d    = HALF_ONE;
    b.dmin = HALF_HALF;
    // Each scale byte holds the sub-block scale in its low nibble and the min in its high nibble:
    // sub-block s gets scale s and min (s + 1) & 0xF, so sub-block 15 has min 0.
    for (int s = 0; s < 16; ++s) b.scales[s] = (uint8_t)(s | (((s + 1) & 0xF) << 4));
    memset(b.qs, 0, sizeof(b.qs));
    std::mt19937 rng(1);
    int q[QK_K];
    // Levels 0..3 from a fixed seed; q keeps them for the expected values.
    for (int e = 0; e < QK_K; ++e) put_2bit(b.qs, e, q[e] = (int)(rng() % 4));
    std::vector<float> expected(QK_K), y(QK_K);
    // Q2_K value: d * scale * q - dmin * min over 16-element sub-blocks, with d = 1 and dmin =
    // 0.5.
    for (int e = 0; e < QK_K; ++e) expected[e] = (float)(e / 16) * q[e] - 0.5f * (((e / 16) + 1) & 0xF);
    dequantize_row_q2_K(&b, y.data(), QK_K);
    expect_floats_eq(expected, y);

    // All bytes 0xE4 put level p in plane p: element 200 is plane 2 of the
    // second half, in sub-block 12 (scale 12, min 13).
    memset(b.qs, 0xE4, sizeof(b.qs));
    dequantize_row_q2_K(&b, y.data(), QK_K);
    // Traced: 12 * 2 - 0.5 * 13 = 17.5.
    EXPECT_EQ(y[200], 12 * 2 - 0.5f * 13);
    // Element 0 is plane 0, level 0, in sub-block 0 with min 1: 0 - 0.5.
    EXPECT_EQ(y[0], -0.5f);
    // Element 40 is plane 1 (level 1) in sub-block 2 (scale 2, min 3): 2 - 1.5 = 0.5.
    EXPECT_EQ(y[40], 2 * 1 - 0.5f * 3);
}

TEST(Dequantize, Q3_K) {
    block_q3_K b;
    b.d = HALF_HALF;
    int s[16];
    for (int j = 0; j < 16; ++j) s[j] = (j * 23 + 5) % 64; // covers both high-bit ranges
    put_scales_k3(b.scales, s);
    memset(b.qs, 0, sizeof(b.qs));
    memset(b.hmask, 0, sizeof(b.hmask));
    std::mt19937 rng(2);
    int v[QK_K];
    for (int e = 0; e < QK_K; ++e) {
        // Signed levels -4..3 are stored as 0..7: the low two bits through the 2-bit planes, bit 2
        // in the high mask.
        v[e]             = (int)(rng() % 8) - 4; // -4..3
        const int stored = v[e] + 4;
        put_2bit(b.qs, e, stored & 3);
        // The third bit of element e goes to hmask[e % 32] at bit e / 32; for element 70 that is
        // bit 2 of hmask[6].
        if (stored & 4) b.hmask[e % 32] |= (uint8_t)(1 << (e / 32));
    }
    std::vector<float> expected(QK_K), y(QK_K);
    // Q3_K value: d * (scale - 32) * level over 16-element sub-blocks.
    for (int e = 0; e < QK_K; ++e) expected[e] = 0.5f * (s[e / 16] - 32) * v[e];
    dequantize_row_q3_K(&b, y.data(), QK_K);
    expect_floats_eq(expected, y);

    // Sub-block 13 holds scale (13*23+5) % 64 = 48, i.e. 16 after the offset.
    memset(b.qs, 0, sizeof(b.qs));
    memset(b.hmask, 0, sizeof(b.hmask));
    dequantize_row_q3_K(&b, y.data(), QK_K);
    // With qs and hmask cleared every stored level is 0, i.e. -4; element 208 opens sub-block 13,
    // giving 0.5 * 16 * -4 = -32.
    EXPECT_EQ(y[13 * 16], 0.5f * 16 * -4);
}

TEST(Dequantize, Q4_KAndQ5_K) {
    // All scales and mins fit six bits, and those at indices 4..7 are at least 16, so their top
    // bits in the shared bytes are exercised.
    const int sc[8] = {10, 17, 24, 31, 38, 45, 52, 63};
    const int m[8]  = {63, 58, 3, 48, 43, 16, 33, 20};
    block_q4_K b4;
    block_q5_K b5;
    b4.d = b5.d = HALF_ONE;
    b4.dmin = b5.dmin = HALF_QUARTER;
    put_scales_k4(b4.scales, sc, m);
    put_scales_k4(b5.scales, sc, m);
    memset(b4.qs, 0, sizeof(b4.qs));
    memset(b5.qs, 0, sizeof(b5.qs));
    memset(b5.qh, 0, sizeof(b5.qh));
    std::mt19937 rng(3);
    int q4[QK_K], q5[QK_K];
    for (int e = 0; e < QK_K; ++e) {
        q4[e] = (int)(rng() % 16);
        q5[e] = (int)(rng() % 32);
        put_nibble_k4(b4.qs, e, q4[e]);
        put_nibble_k4(b5.qs, e, q5[e] & 0xF);
        // Fifth bit: bit 2k of qh[l] for element 64k + l, bit 2k+1 for 64k + 32 + l.
        if (q5[e] & 16) b5.qh[e % 32] |= (uint8_t)(1 << (2 * (e / 64) + (e % 64) / 32));
    }
    std::vector<float> e4(QK_K), e5(QK_K), y4(QK_K), y5(QK_K);
    for (int e = 0; e < QK_K; ++e) {
        // Both types decode as d * scale * q - dmin * min over 32-element sub-blocks; only the
        // level width differs.
        e4[e] = (float)sc[e / 32] * q4[e] - 0.25f * m[e / 32];
        e5[e] = (float)sc[e / 32] * q5[e] - 0.25f * m[e / 32];
    }
    dequantize_row_q4_K(&b4, y4.data(), QK_K);
    dequantize_row_q5_K(&b5, y5.data(), QK_K);
    expect_floats_eq(e4, y4);
    expect_floats_eq(e5, y5);

    // Sub-block 7: scale 63, min 20; with level 0 the value is -0.25 * 20.
    memset(b4.qs, 0, sizeof(b4.qs));
    dequantize_row_q4_K(&b4, y4.data(), QK_K);
    EXPECT_EQ(y4[255], -5.0f);
    // Element 0 is in sub-block 0, min 63: -0.25 * 63 = -15.75.
    EXPECT_EQ(y4[0], -0.25f * 63);
}

TEST(Dequantize, Q6_K) {
    block_q6_K b;
    b.d = HALF_HALF;
    // Signed scales -20..25 in steps of 3, one per 16-element sub-block, so both signs are
    // exercised.
    for (int j = 0; j < 16; ++j) b.scales[j] = (int8_t)(3 * j - 20);
    memset(b.ql, 0, sizeof(b.ql));
    memset(b.qh, 0, sizeof(b.qh));
    std::mt19937 rng(4);
    int q[QK_K];
    for (int e = 0; e < QK_K; ++e) {
        q[e] = (int)(rng() % 64);
        // Element 128n + 32g + l: low nibble in ql[64n + l + 32*(g%2)], low
        // half for g < 2; top two bits in qh[32n + l] at bit 2g.
        const int n = e / 128, g = (e % 128) / 32, l = e % 32;
        uint8_t &lo = b.ql[64 * n + l + 32 * (g % 2)];
        // The cleared buffers let each element OR in its nibble and top bits; element 170 (n 1, g
        // 1, l 10) lands in the low half of ql[106] and bits 2..3 of qh[42].
        lo |= (uint8_t)((q[e] & 0xF) << (g < 2 ? 0 : 4));
        b.qh[32 * n + l] |= (uint8_t)((q[e] >> 4) << (2 * g));
    }
    std::vector<float> expected(QK_K), y(QK_K);
    // Q6_K value: d * scale * (q - 32).
    for (int e = 0; e < QK_K; ++e) expected[e] = 0.5f * (3 * (e / 16) - 20) * (q[e] - 32);
    dequantize_row_q6_K(&b, y.data(), QK_K);
    expect_floats_eq(expected, y);
    // Element 3 is in sub-block 0, scale -20.
    EXPECT_EQ(y[3], 0.5f * -20 * (q[3] - 32));
}

// ---- reference quantizers: edge cases ----

TEST(Quantize, Q4_0ZerosStoreNibbleEight) {
    // y starts at 1.0 so the final comparison shows the dequantizer wrote every element.
    std::vector<float> x(32, 0.0f), y(32, 1.0f);
    block_q4_0 b;
    quantize_row_q4_0_ref(x.data(), &b, 32);
    EXPECT_EQ(b.d & 0x7FFF, 0); // 0 / -8 is a negative zero
    // Level 8 decodes to zero after the offset, and both nibbles of each byte hold it.
    for (int j = 0; j < 16; ++j) EXPECT_EQ(b.qs[j], 0x88) << j;
    dequantize_row_q4_0(&b, y.data(), 32);
    expect_floats_eq(x, y);
}

TEST(Quantize, Q4_0PositiveMaximumGetsNegativeScale) {
    // The planted 2.0 is about 6.7 standard deviations out, so it is expected to be the block's
    // largest magnitude and set the scale.
    std::vector<float> x = random_row(32, 5, 0.3f);
    x[5]                 = 2.0f;
    block_q4_0 b;
    quantize_row_q4_0_ref(x.data(), &b, 32);
    // The scale is max / -8 = 2 / -8 = -0.25, whose binary16 pattern is 0xB400.
    EXPECT_EQ(b.d, 0xB400); // -0.25
    // Element 5 maps to 2 / -0.25 + 8 = 0, the lowest level, and decodes back exactly as (0 - 8) *
    // -0.25 = 2.
    EXPECT_EQ(b.qs[5] & 0xF, 0);
    std::vector<float> y(32);
    dequantize_row_q4_0(&b, y.data(), 32);
    EXPECT_EQ(y[5], 2.0f);
}

TEST(Quantize, Q4_0OppositeOfMaximumIsClamped) {
    std::vector<float> x(32, 0.0f);
    x[0]  = 2.0f;
    x[17] = -2.0f; // level 16 without the clamp
    block_q4_0 b;
    quantize_row_q4_0_ref(x.data(), &b, 32);
    // -2 / -0.25 + 8 = 16 is clamped to 15, in the high nibble of byte 1 because element 17 is in
    // the upper half; it decodes to -1.75, a full step off.
    EXPECT_EQ(b.qs[1] >> 4, 15);
    EXPECT_EQ(b.qs[0] & 0xF, 0);
    // Elements 2 and 18 are zero and land on level 8 in both nibbles.
    EXPECT_EQ(b.qs[2], 0x88);
}

TEST(Quantize, Q8_0HalvesRoundAwayFromZero) {
    std::vector<float> x(32, 0.0f);
    x[0] = 127.0f; // d = 1 exactly
    x[1] = 2.5f;
    x[2] = -2.5f;
    x[3] = 3.5f;
    x[4] = -0.5f;
    block_q8_0 b;
    // Ties to even would give 2, -2, 4 and 0; the expected 3, -3, 4 and -1 show halves rounding
    // away from zero.
    quantize_row_q8_0_ref(x.data(), &b, 32);
    EXPECT_EQ(b.d, HALF_ONE);
    EXPECT_EQ(b.qs[0], 127);
    EXPECT_EQ(b.qs[1], 3);
    EXPECT_EQ(b.qs[2], -3);
    EXPECT_EQ(b.qs[3], 4);
    EXPECT_EQ(b.qs[4], -1);
}

TEST(Quantize, Q8_1StoresScaledSum) {
    // 64 values make two 32-element blocks.
    std::vector<float> x = random_row(64, 6);
    block_q8_1 b[2];
    quantize_row_q8_1_ref(x.data(), b, 64);
    for (int i = 0; i < 2; ++i) {
        int sum    = 0;
        float amax = 0;
        for (int j = 0; j < 32; ++j) {
            sum += b[i].qs[j];
            amax = fmaxf(amax, fabsf(x[32 * i + j]));
        }
        // Expected bytes are derived per block from d = amax / 127, then x * (1 / d) rounded by
        // lround, halves away from zero.
        const float d = amax / 127;
        EXPECT_EQ(b[i].d, tarn_fp32_to_fp16(d));
        // s is the binary16 of the level sum times d, i.e. the block's decoded sum before rounding
        // to a half.
        EXPECT_EQ(b[i].s, tarn_fp32_to_fp16(sum * d));
        for (int j = 0; j < 32; ++j) EXPECT_EQ(b[i].qs[j], (int8_t)lround(x[32 * i + j] * (1 / d)));
    }
}

TEST(Quantize, Q8_KPositiveMaximumGetsNegativeScale) {
    std::vector<float> x = random_row(QK_K, 7);
    x[100]               = 10.0f;
    x[200]               = -10.0f; // same magnitude later: the first one decides the sign
    block_q8_K b;
    quantize_row_q8_K_ref(x.data(), &b, QK_K);
    // The first largest magnitude is +10, so the scale comes out negative: -10 / 127.
    EXPECT_LT(b.d, 0.0f);
    EXPECT_FLOAT_EQ(b.d, -10.0f / 127);
    // 10 times -12.7 gives -127, and -10 gives 127.
    EXPECT_EQ(b.qs[100], -127);
    EXPECT_EQ(b.qs[200], 127);
    // bsums holds the sum of each run of 16 levels, 16 runs per 256-element block.
    for (int g = 0; g < 16; ++g) {
        int sum = 0;
        for (int l = 0; l < 16; ++l) sum += b.qs[16 * g + l];
        EXPECT_EQ(b.bsums[g], sum) << g;
    }
    // Ties to even, from the exact product.
    for (int j = 0; j < QK_K; ++j) {
        const float p = (-127.f / 10.0f) * x[j];
        // nearbyintf rounds ties to even under the default rounding mode; the min only caps the
        // top at 127.
        EXPECT_EQ(b.qs[j], (int)std::min(127.0f, nearbyintf(p))) << j;
    }
}

TEST(Quantize, ZeroBlocksOfEveryTypeAreZero) {
    const std::vector<float> x(QK_K, 0.0f);
    // One buffer sized for Q8_K is reused for both types; filling it with 0xAB means any byte the
    // quantizer leaves unwritten fails the zero check.
    std::vector<uint8_t> bytes(sizeof(block_q8_K), 0xAB);
    quantize_row_q6_K_ref(x.data(), bytes.data(), QK_K);
    // ASSERT stops at the first bad byte instead of flooding the log.
    for (size_t i = 0; i < sizeof(block_q6_K); ++i) ASSERT_EQ(bytes[i], 0) << "Q6_K byte " << i;
    memset(bytes.data(), 0xAB, bytes.size());
    quantize_row_q8_K_ref(x.data(), bytes.data(), QK_K);
    for (size_t i = 0; i < sizeof(block_q8_K); ++i) ASSERT_EQ(bytes[i], 0) << "Q8_K byte " << i;
}

TEST(Quantize, PartialTrailingBlockIsLeftUntouched) {
    // 40 values hold one full Q4_0 block of 32 plus 8 left over.
    const std::vector<float> x = random_row(40, 8);
    uint8_t out[2 * sizeof(block_q4_0)];
    memset(out, 0xCD, sizeof(out));
    quantize_row_q4_0_ref(x.data(), out, 40);
    // The second record must keep its 0xCD fill: the 8 leftover values are written nowhere.
    for (size_t i = sizeof(block_q4_0); i < sizeof(out); ++i) EXPECT_EQ(out[i], 0xCD) << i;
    std::vector<float> y(64, 7.0f);
    dequantize_row_q4_0(out, y.data(), 40);
    // Dequantizing 40 values writes only the first 32 outputs, so the rest keep their 7.0.
    for (int j = 32; j < 64; ++j) EXPECT_EQ(y[j], 7.0f) << j;
}

// ---- round trips ----

enum class Bound { PER_BLOCK_SYMMETRIC, PER_BLOCK_RANGE, RELATIVE_RMS };

// One parameter set per block type: which error measure applies and its limit.
struct RoundTripCase {
    tarn_type type;
    Bound kind;
    double limit; // symmetric: error / max|x| of the block; range: error / (max - min); rms: rms error / rms x
};

// Limits: half a level step, a full step where the clamped extreme level
// applies, plus the binary16 rounding of d and m; for the K types, measured
// relative errors on Gaussian rows with about 1.5x headroom.
const RoundTripCase ROUND_TRIP_CASES[] = {
    {TARN_TYPE_Q4_0, Bound::PER_BLOCK_SYMMETRIC, 1.0 / 8 * 1.01},
    {TARN_TYPE_Q4_1, Bound::PER_BLOCK_RANGE, 1.0 / 30 * 1.05},
    {TARN_TYPE_Q5_0, Bound::PER_BLOCK_SYMMETRIC, 1.0 / 16 * 1.01},
    {TARN_TYPE_Q5_1, Bound::PER_BLOCK_RANGE, 1.0 / 62 * 1.05},
    {TARN_TYPE_Q8_0, Bound::PER_BLOCK_SYMMETRIC, 1.0 / 254 + 1e-3},
    {TARN_TYPE_Q2_K, Bound::RELATIVE_RMS, 0.42},
    {TARN_TYPE_Q3_K, Bound::RELATIVE_RMS, 0.21},
    {TARN_TYPE_Q4_K, Bound::RELATIVE_RMS, 0.098},
    {TARN_TYPE_Q5_K, Bound::RELATIVE_RMS, 0.05},
    {TARN_TYPE_Q6_K, Bound::RELATIVE_RMS, 0.024},
};

// Quantizes with the reference converter and decodes with the type's to-float entry, so both
// pointers must be non-null; the buffer comes from tarn_row_size, and every caller passes a
// multiple of QK_K values.
std::vector<float> round_trip(tarn_type type, const std::vector<float> &x) {
    const tarn_type_info *tt = tarn_get_type_traits(type);
    std::vector<uint8_t> q(tarn_row_size(type, (int64_t)x.size()));
    std::vector<float> y(x.size());
    tt->from_f32_row_ref(x.data(), q.data(), (int64_t)x.size());
    tt->to_f32_row(q.data(), y.data(), (int64_t)x.size());
    return y;
}

// Checks y against x under the case's bound; the absolute slack covers the
// binary16 rounding of a block minimum.
void expect_within_bound(const RoundTripCase &c, const std::vector<float> &x, const std::vector<float> &y) {
    // ASSERT here only returns from this helper; a NaN or infinity skips the bound checks, which
    // would otherwise compare against a non-finite error.
    for (float v : y) ASSERT_TRUE(isfinite(v));
    if (c.kind == Bound::RELATIVE_RMS) {
        double err2 = 0, x2 = 0;
        for (size_t i = 0; i < x.size(); ++i) {
            err2 += ((double)y[i] - x[i]) * ((double)y[i] - x[i]);
            x2 += (double)x[i] * x[i];
        }
        // With an all-zero x the bound becomes 0 <= 0, so only an exact result passes; the printed
        // ratio guards its division when x2 is zero.
        EXPECT_LE(sqrt(err2), c.limit * sqrt(x2)) << "relative rms error " << sqrt(err2 / (x2 ? x2 : 1));
        return;
    }
    const size_t n = (size_t)tarn_blck_size(c.type);
    // Blocks are checked one by one because these types pick d (and m) per block; a trailing
    // partial block would not be checked.
    for (size_t b = 0; b < x.size() / n; ++b) {
        double lo = x[b * n], hi = x[b * n], amax = 0, worst = 0;
        for (size_t i = b * n; i < (b + 1) * n; ++i) {
            lo    = std::min(lo, (double)x[i]);
            hi    = std::max(hi, (double)x[i]);
            amax  = std::max(amax, fabs((double)x[i]));
            worst = std::max(worst, fabs((double)y[i] - x[i]));
        }
        // Example: a Q4_1 block with lo = -1 and hi = 1 allows 2 / 30 * 1.05 = 0.07, plus 1e-3 *
        // |lo|; that slack applies only to the range kind, since the bool multiplies as 0 or 1.
        const double scale = c.kind == Bound::PER_BLOCK_SYMMETRIC ? amax : hi - lo;
        EXPECT_LE(worst, c.limit * scale + fabs(lo) * 1e-3 * (c.kind == Bound::PER_BLOCK_RANGE)) << "block " << b;
    }
}

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, GaussianRows) {
    const RoundTripCase &c = GetParam();
    // Seeds 10..13 draw 1024 values each with standard deviations 10.5 to 13.5, four super-blocks
    // per row.
    for (uint32_t seed = 10; seed < 14; ++seed) {
        const std::vector<float> x = random_row(4 * QK_K, seed, 0.5f + seed);
        expect_within_bound(c, x, round_trip(c.type, x));
    }
}

TEST_P(RoundTrip, AllZerosAreExact) {
    const std::vector<float> x(2 * QK_K, 0.0f);
    const std::vector<float> y = round_trip(GetParam().type, x);
    // ASSERT_EQ against 0.0f also accepts -0.0, so signed zeros pass.
    for (size_t i = 0; i < y.size(); ++i) ASSERT_EQ(y[i], 0.0f) << i;
}

TEST_P(RoundTrip, OneHugeValue) {
    std::vector<float> x       = random_row(2 * QK_K, 20, 0.01f);
    // The spikes sit in different super-blocks (element 300 is in the second), and each must come
    // back within 2 percent, i.e. 60, while its block's small values still meet the bound.
    x[77]                      = 3000.0f;
    x[300]                     = -3000.0f;
    const std::vector<float> y = round_trip(GetParam().type, x);
    expect_within_bound(GetParam(), x, y);
    EXPECT_NEAR(y[77], 3000.0f, 3000.0f * 0.02f);
    EXPECT_NEAR(y[300], -3000.0f, 3000.0f * 0.02f);
}

TEST_P(RoundTrip, NegativeOnlyRows) {
    std::mt19937 rng(21);
    std::uniform_real_distribution<float> dist(-2.0f, -1.0f);
    std::vector<float> x(2 * QK_K);
    for (auto &v : x) v = dist(rng);
    const std::vector<float> y = round_trip(GetParam().type, x);
    expect_within_bound(GetParam(), x, y);
    // Checks that no value flips sign, beyond the error bound itself.
    for (size_t i = 0; i < y.size(); ++i) ASSERT_LE(y[i], 0.0f) << i;
}

TEST_P(RoundTrip, ConstantNegativeRowsKeepTheirValue) {
    const std::vector<float> x(2 * QK_K, -1.5f);
    const std::vector<float> y = round_trip(GetParam().type, x);
    // Every element must come back within 2 percent, 0.03, of -1.5.
    for (size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], -1.5f, 1.5f * 0.02f) << i;
}

// Subnormal rows are below every scale binary16 can hold: they come back as
// (signed) zeros or tiny values, never as garbage.
TEST_P(RoundTrip, SubnormalRows) {
    std::vector<float> x       = random_row(2 * QK_K, 22, 1e-39f);
    const std::vector<float> y = round_trip(GetParam().type, x);
    // fabsf compared with <= also fails on NaN, since any comparison with NaN is false.
    for (size_t i = 0; i < y.size(); ++i) ASSERT_LE(fabsf(y[i]), 1e-37f) << i;
}

TEST_P(RoundTrip, BytesAreDeterministic) {
    const tarn_type type       = GetParam().type;
    const std::vector<float> x = random_row(3 * QK_K, 23);
    // Different fill bytes in the two buffers make any byte that is left unwritten or depends on
    // prior contents show up as a difference.
    std::vector<uint8_t> a(tarn_row_size(type, (int64_t)x.size()), 0x11), b(a.size(), 0x22);
    tarn_get_type_traits(type)->from_f32_row_ref(x.data(), a.data(), (int64_t)x.size());
    tarn_get_type_traits(type)->from_f32_row_ref(x.data(), b.data(), (int64_t)x.size());
    EXPECT_EQ(a, b);
}

INSTANTIATE_TEST_SUITE_P(BlockTypes, RoundTrip, ::testing::ValuesIn(ROUND_TRIP_CASES),
                         [](const ::testing::TestParamInfo<RoundTripCase> &info) {
                             // Type names such as q4_0 become the parameter suffix of each test
                             // name.
                             return std::string(tarn_type_name(info.param.type));
                         });

// ---- bulk conversion ----

TEST(QuantizeChunk, ConvertsRowsAtTheirOffsetAndCountsBytes) {
    // 512 values per row and three rows converted; the source holds five rows, so every read stays
    // inside it.
    const int64_t n_per_row = 2 * QK_K, nrows = 3;
    const std::vector<float> src = random_row((size_t)(n_per_row * 5), 30);
    const size_t row_size        = tarn_row_size(TARN_TYPE_Q4_K, n_per_row);
    ASSERT_EQ(row_size, 2 * sizeof(block_q4_K));
    std::vector<uint8_t> dst(5 * row_size, 0xEE);
    // Rows 1..3 of the source land in rows 1..3 of the destination.
    const size_t written =
        tarn_quantize_chunk(TARN_TYPE_Q4_K, src.data(), dst.data(), n_per_row, nrows, n_per_row, nullptr);
    // The return value is bytes written: 3 rows of 2 Q4_K records each.
    EXPECT_EQ(written, nrows * row_size);
    std::vector<uint8_t> expected(row_size);
    for (int64_t r = 1; r <= nrows; ++r) {
        // Each destination row must equal a direct reference quantization of the matching source
        // row, byte for byte.
        quantize_row_q4_K_ref(src.data() + r * n_per_row, expected.data(), n_per_row);
        EXPECT_EQ(0, memcmp(expected.data(), dst.data() + r * row_size, row_size)) << "row " << r;
    }
    // Rows 0 and 4 keep 0xEE, so the chunk writes nothing outside rows 1..3.
    for (size_t i = 0; i < row_size; ++i) ASSERT_EQ(dst[i], 0xEE) << "row 0 was written";
    for (size_t i = 4 * row_size; i < dst.size(); ++i) ASSERT_EQ(dst[i], 0xEE) << "row 4 was written";
}

TEST(QuantizeChunk, FloatTypes) {
    const std::vector<float> src = {1.0f, -2.5f, 65520.0f, 3.0e-8f};
    std::vector<float> f32(4);
    // F32 with start 0 and two rows of two values is a plain copy of 16 bytes.
    EXPECT_EQ(tarn_quantize_chunk(TARN_TYPE_F32, src.data(), f32.data(), 0, 2, 2, nullptr), 16u);
    EXPECT_EQ(f32, src);
    tarn_fp16_t f16[4];
    EXPECT_EQ(tarn_quantize_chunk(TARN_TYPE_F16, src.data(), f16, 0, 1, 4, nullptr), 8u);
    EXPECT_EQ(f16[0], 0x3C00);
    EXPECT_EQ(f16[1], 0xC100);
    // 65520 lies exactly halfway between 65504, the largest finite binary16, and 65536; ties to
    // even round up, which overflows to +infinity 0x7C00. -2.5 is sign 1, exponent 16, mantissa
    // 0.25, giving 0xC100.
    EXPECT_EQ(f16[2], 0x7C00);
    tarn_bf16_t bf16[4];
    EXPECT_EQ(tarn_quantize_chunk(TARN_TYPE_BF16, src.data(), bf16, 0, 1, 4, nullptr), 8u);
    // bfloat16 keeps the top 16 bits of the float: -2.5 is 0xC0200000, so 0xC020.
    EXPECT_EQ(bf16[1], 0xC020);
}

TEST(QuantizeChunk, ImportanceWeightsAreRequiredOnlyByThreeTypes) {
    // Three types report that they need importance weights; Q4_0 and IQ4_NL report that they do
    // not.
    EXPECT_TRUE(tarn_quantize_requires_imatrix(TARN_TYPE_IQ2_XXS));
    EXPECT_TRUE(tarn_quantize_requires_imatrix(TARN_TYPE_IQ2_XS));
    EXPECT_TRUE(tarn_quantize_requires_imatrix(TARN_TYPE_IQ1_S));
    EXPECT_FALSE(tarn_quantize_requires_imatrix(TARN_TYPE_Q4_0));
    EXPECT_FALSE(tarn_quantize_requires_imatrix(TARN_TYPE_IQ4_NL));
}

TEST(QuantizeChunkDeathTest, Preconditions) {
    std::vector<float> src(4 * QK_K, 1.0f);
    std::vector<uint8_t> dst(8 * QK_K);
    // Each EXPECT_DEATH runs the call in a child process and matches its stderr against a regular
    // expression, hence the escaped parentheses, brackets and dots. Start 16 is not a multiple of
    // the 32-element Q4_0 block.
    EXPECT_DEATH(tarn_quantize_chunk(TARN_TYPE_Q4_0, src.data(), dst.data(), 16, 1, 16, nullptr),
                 "TARN_ASSERT\\(start % type_traits\\[type\\]\\.blck_size == 0\\) failed");
    // Start 32 is block-aligned but not the start of a row when rows hold 64 values.
    EXPECT_DEATH(tarn_quantize_chunk(TARN_TYPE_Q4_0, src.data(), dst.data(), 32, 1, 64, nullptr),
                 "TARN_ASSERT\\(start % n_per_row == 0\\) failed");
    // IQ2_XXS is called without importance weights.
    EXPECT_DEATH(tarn_quantize_chunk(TARN_TYPE_IQ2_XXS, src.data(), dst.data(), 0, 1, QK_K, nullptr),
                 "TARN_ASSERT\\(imatrix != NULL\\) failed");
    // IQ4_NL and, below, Q8_K have no f32 conversion in the chunk path.
    EXPECT_DEATH(tarn_quantize_chunk(TARN_TYPE_IQ4_NL, src.data(), dst.data(), 0, 1, 32, nullptr),
                 "no conversion from f32 to iq4_nl");
    EXPECT_DEATH(tarn_quantize_chunk(TARN_TYPE_Q8_K, src.data(), dst.data(), 0, 1, QK_K, nullptr),
                 "no conversion from f32 to q8_K");
    // Q4_0_4_4 has a block size of zero in the type table.
    EXPECT_DEATH(tarn_quantize_chunk(TARN_TYPE_Q4_0_4_4, src.data(), dst.data(), 0, 1, 32, nullptr),
                 "TARN_ASSERT\\(type_traits\\[type\\]\\.blck_size > 0\\) failed");
    // A row of 40 values holds one whole block of 32: the byte count cannot match.
    EXPECT_DEATH(tarn_quantize_chunk(TARN_TYPE_Q4_0, src.data(), dst.data(), 0, 2, 40, nullptr),
                 "TARN_ASSERT\\(result == nrows \\* row_size\\) failed");
}

// ---- validation ----

struct CorruptionCase {
    const char *name;
    tarn_type type;
    size_t n_blocks;
    size_t block;  // block to corrupt
    size_t offset; // byte offset of the corrupted field in the block
    uint32_t bits; // new value of the field
    size_t width;  // 2 for halves, 4 for f32
    const char *message;
};

// Each case writes a NaN or infinity into one scale field: 0x7C00 and 0xFC00 are binary16 plus and
// minus infinity; 0x7E00, 0x7C01, 0xFE00 and 0x7E01 have an all-ones exponent with a non-zero
// mantissa and are NaNs; 0x7FC00000 and 0xFF800000 are f32 NaN and minus infinity. For F32 and F16
// a block is one element.
const CorruptionCase CORRUPTION_CASES[] = {
    {"q4_0_d_nan", TARN_TYPE_Q4_0, 3, 1, offsetof(block_q4_0, d), 0x7E00, 2, "found nan value at block 1\n"},
    {"q4_1_m_inf", TARN_TYPE_Q4_1, 3, 2, offsetof(block_q4_1, m), 0xFC00, 2, "found inf value at block 2\n"},
    {"q5_0_d_inf", TARN_TYPE_Q5_0, 2, 0, offsetof(block_q5_0, d), 0x7C00, 2, "found inf value at block 0\n"},
    {"q5_1_m_nan", TARN_TYPE_Q5_1, 2, 1, offsetof(block_q5_1, m), 0x7C01, 2, "found nan value at block 1\n"},
    {"q8_0_d_nan", TARN_TYPE_Q8_0, 2, 1, offsetof(block_q8_0, d), 0xFE00, 2, "found nan value at block 1\n"},
    {"q8_1_s_inf", TARN_TYPE_Q8_1, 2, 1, offsetof(block_q8_1, s), 0x7C00, 2, "found inf value at block 1\n"},
    {"q2_K_dmin_nan", TARN_TYPE_Q2_K, 2, 1, offsetof(block_q2_K, dmin), 0x7E00, 2, "found nan value at block 1\n"},
    {"q3_K_d_inf", TARN_TYPE_Q3_K, 2, 0, offsetof(block_q3_K, d), 0x7C00, 2, "found inf value at block 0\n"},
    {"q4_K_d_nan", TARN_TYPE_Q4_K, 2, 1, offsetof(block_q4_K, d), 0x7E00, 2, "found nan value at block 1\n"},
    {"q4_K_dmin_inf", TARN_TYPE_Q4_K, 2, 1, offsetof(block_q4_K, dmin), 0xFC00, 2, "found inf value at block 1\n"},
    {"q5_K_dmin_nan", TARN_TYPE_Q5_K, 2, 0, offsetof(block_q5_K, dmin), 0x7E00, 2, "found nan value at block 0\n"},
    {"q6_K_d_inf", TARN_TYPE_Q6_K, 2, 1, offsetof(block_q6_K, d), 0x7C00, 2, "found inf value at block 1\n"},
    {"q8_K_d_nan", TARN_TYPE_Q8_K, 2, 1, offsetof(block_q8_K, d), 0x7FC00000, 4, "found nan value at block 1\n"},
    {"f32_inf", TARN_TYPE_F32, 8, 5, 0, 0xFF800000, 4, "found inf value at block 5\n"},
    {"f16_inf", TARN_TYPE_F16, 8, 2, 0, 0x7C00, 2, "found inf value at block 2\n"},
    {"f16_nan", TARN_TYPE_F16, 8, 7, 0, 0x7E01, 2, "found nan value at block 7\n"},
};

class ValidateRowData : public ::testing::TestWithParam<CorruptionCase> {};

// Valid rows of the case's type: converted Gaussian values, or plain ones.
std::vector<uint8_t> valid_row(const CorruptionCase &c) {
    // Record size per block, so data holds exactly n_blocks records.
    const size_t block_bytes = tarn_type_size(c.type);
    std::vector<uint8_t> data(c.n_blocks * block_bytes, 0);
    const int64_t n            = (int64_t)c.n_blocks * tarn_blck_size(c.type);
    const std::vector<float> x = random_row((size_t)n, 31);
    // Q8_K has no from-float entry and the chunk path refuses it, so its reference quantizer is
    // called directly; every other type here, F32 and F16 included, goes through
    // tarn_quantize_chunk as a single row.
    if (c.type == TARN_TYPE_Q8_K) {
        quantize_row_q8_K_ref(x.data(), data.data(), n);
    } else {
        tarn_quantize_chunk(c.type, x.data(), data.data(), 0, 1, n, nullptr);
    }
    return data;
}

TEST_P(ValidateRowData, AcceptsValidRowsAndRejectsTheCorruptedField) {
    const CorruptionCase &c   = GetParam();
    std::vector<uint8_t> data = valid_row(c);
    testing::internal::CaptureStderr();
    // The uncorrupted row must pass and print nothing, so the later failure can be tied to the
    // corrupted field alone.
    EXPECT_TRUE(tarn_validate_row_data(c.type, data.data(), data.size()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // memcpy copies the first width bytes of the uint32_t, which are its low-order bytes on a
    // little-endian host, into the field at block * record size + offset.
    memcpy(data.data() + c.block * tarn_type_size(c.type) + c.offset, &c.bits, c.width);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(tarn_validate_row_data(c.type, data.data(), data.size()));
    // The whole stderr text must match, prefix and trailing newline included.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("tarn_validate_row_data: ") + c.message);
}

INSTANTIATE_TEST_SUITE_P(Scales, ValidateRowData, ::testing::ValuesIn(CORRUPTION_CASES),
                         [](const ::testing::TestParamInfo<CorruptionCase> &info) {
                             return std::string(info.param.name);
                         });

TEST(ValidateRowData, ReportsTheFirstOffender) {
    std::vector<float> x(64, 1.0f);
    // Only the NaN at element 9 appears; the expected output has a single line, with nothing for
    // the infinity at element 40.
    x[9]  = NAN;
    x[40] = INFINITY;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(tarn_validate_row_data(TARN_TYPE_F32, x.data(), x.size() * sizeof(float)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tarn_validate_row_data: found nan value at block 9\n");
}

TEST(ValidateRowData, SizeTypeAndSpecialFormats) {
    uint8_t bytes[64] = {};
    testing::internal::CaptureStderr();
    // 17 bytes is not a whole number of 18-byte Q4_0 records.
    EXPECT_FALSE(tarn_validate_row_data(TARN_TYPE_Q4_0, bytes, 17));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tarn_validate_row_data: invalid size 17 for type q4_0 (type size = 18)\n");

    testing::internal::CaptureStderr();
    // 40 is cast into the enum as a type number the table does not accept.
    EXPECT_FALSE(tarn_validate_row_data((tarn_type)40, bytes, 4));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tarn_validate_row_data: invalid type 40\n");

    testing::internal::CaptureStderr();
    // Q4_0_4_4 is rejected as a type and reported by its enum value 31.
    EXPECT_FALSE(tarn_validate_row_data(TARN_TYPE_Q4_0_4_4, bytes, 18));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tarn_validate_row_data: invalid type 31\n");

    // Integer types are valid whatever their bits.
    memset(bytes, 0xFF, sizeof(bytes));
    testing::internal::CaptureStderr();
    // An I32 row with every bit set passes with no output.
    EXPECT_TRUE(tarn_validate_row_data(TARN_TYPE_I32, bytes, 64));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // MXFP4 reserves the exponent byte 0xFF.
    uint8_t mx[2 * sizeof(block_mxfp4)] = {};
    // Only the first byte of the second record is set, and the message reports it as the e value
    // of block 1.
    mx[sizeof(block_mxfp4)]             = 0xFF;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(tarn_validate_row_data(TARN_TYPE_MXFP4, mx, sizeof(mx)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tarn_validate_row_data: found invalid e value 255 at block 1\n");

    // bfloat16 rows count both kinds.
    const tarn_bf16_t bf[6] = {0x3F80, 0x7FC0, 0xFF80, 0x7F81, 0x7F80, 0x0000};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(tarn_validate_row_data(TARN_TYPE_BF16, bf, sizeof(bf)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tarn_validate_row_data: found 2 NaNs in row of 6 BF16 values\n"
              "tarn_validate_row_data: found 2 infinities in row of 6 BF16 values\n");

    // f64 values beyond the f32 range are still finite.
    const double big[2] = {1e300, -1e300};
    // Only the return value is checked here; stderr is not captured.
    EXPECT_TRUE(tarn_validate_row_data(TARN_TYPE_F64, big, sizeof(big)));
}

// ---- vectors from the independent model in tools/quants_reference.py ----

struct ReferenceVectors {
    std::vector<float> x;   // input row
    std::vector<uint8_t> q; // its blocks
    std::vector<float> y;   // the blocks dequantized
};

// File layout: uint32 element count n, uint32 byte count, n floats of input, the block bytes, then
// n dequantized floats, all in host byte order. Returns false when the file is missing or any read
// comes up short.
bool read_vectors(const std::string &name, ReferenceVectors *v) {
    // SORVAN_TEST_DATA_DIR must be defined as a string macro when this file is compiled; the file
    // name is the type name plus .bin.
    const std::string path = std::string(SORVAN_TEST_DATA_DIR) + "/quants/" + name + ".bin";
    FILE *fp               = fopen(path.c_str(), "rb");
    if (!fp) return false;
    uint32_t n = 0, nbytes = 0;
    bool ok = fread(&n, 4, 1, fp) == 1 && fread(&nbytes, 4, 1, fp) == 1;
    if (ok) {
        v->x.resize(n);
        v->q.resize(nbytes);
        v->y.resize(n);
        ok = fread(v->x.data(), 4, n, fp) == n && fread(v->q.data(), 1, nbytes, fp) == nbytes &&
             fread(v->y.data(), 4, n, fp) == n;
    }
    // Reached on both the success and short-read paths, so an opened file is always closed.
    fclose(fp);
    return ok;
}

class ReferenceModel : public ::testing::TestWithParam<tarn_type> {};

TEST_P(ReferenceModel, QuantizerBytesAndDequantizedValuesMatch) {
    const tarn_type type = GetParam();
    ReferenceVectors v;
    // ASSERT ends the test at once when the vectors are absent and names the expected file.
    ASSERT_TRUE(read_vectors(tarn_type_name(type), &v)) << "missing tests/data/quants/" << tarn_type_name(type);
    const int64_t n = (int64_t)v.x.size();
    // The stored block bytes must be exactly one row of n values for this type.
    ASSERT_EQ(v.q.size(), tarn_row_size(type, n));

    // Prefilled with 0x77 so bytes the quantizer leaves unwritten show up as mismatches against
    // the stored bytes.
    std::vector<uint8_t> q(v.q.size(), 0x77);
    // Q8_K again bypasses the traits table, which has no reference entry for it.
    if (type == TARN_TYPE_Q8_K) {
        quantize_row_q8_K_ref(v.x.data(), q.data(), n);
    } else {
        tarn_get_type_traits(type)->from_f32_row_ref(v.x.data(), q.data(), n);
    }
    const size_t block_bytes = tarn_type_size(type);
    for (size_t i = 0; i < q.size(); ++i) {
        // The index is split into block number and byte within the record to locate a layout
        // difference.
        ASSERT_EQ((int)v.q[i], (int)q[i]) << "byte " << i % block_bytes << " of block " << i / block_bytes;
    }

    tarn_to_float_fn to_f32 = tarn_get_type_traits(type)->to_f32_row;
    // Q8_K's traits have no to-float entry, so its dequantizer is named directly.
    if (type == TARN_TYPE_Q8_K) to_f32 = dequantize_row_q8_K;
    if (!to_f32) return; // Q8_1 has no conversion back
    std::vector<float> y(v.y.size());
    // Decoding starts from the stored bytes, not the locally quantized ones, so the value check
    // does not depend on the quantizer.
    to_f32(v.q.data(), y.data(), n);
    if (type == TARN_TYPE_Q8_K) return; // the model writes no values for the partner types
    // Values must match exactly, with no tolerance.
    expect_floats_eq(v.y, y);
}

INSTANTIATE_TEST_SUITE_P(BlockTypes, ReferenceModel,
                         ::testing::Values(TARN_TYPE_Q4_0, TARN_TYPE_Q4_1, TARN_TYPE_Q5_0, TARN_TYPE_Q5_1,
                                           TARN_TYPE_Q8_0, TARN_TYPE_Q8_1, TARN_TYPE_Q2_K, TARN_TYPE_Q3_K,
                                           TARN_TYPE_Q4_K, TARN_TYPE_Q5_K, TARN_TYPE_Q6_K, TARN_TYPE_Q8_K),
                         [](const ::testing::TestParamInfo<tarn_type> &info) {
                             // Names each instance by its type, as in the round-trip suite.
                             return std::string(tarn_type_name(info.param));
                         });

} // namespace
