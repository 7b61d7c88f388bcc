// Tile-panel products: the right-operand packing, the plain reference and
// (where the processor and the OS grant tiles) the tile kernel against
// double-precision dot products of the blocks, with partial tiles, added or
// stored results and destination floats outside the tile left untouched;
// the mode switch falling back where tiles are not granted.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "dot-reference.h"
#include "cpu-features.h"
#include "kernels/amx/amx.h"
#include "kernels/gemm/gemm.h"
#include "mul-mat-runner.h"
#include "tarn.h"

namespace {

const int MR = TARN_CPU_GEMM_MR, NR = TARN_CPU_AMX_NR;

// Destination columns of ldc floats, filled with a pattern that marks every
// float a kernel must not touch.
const int kLdc = MR + 8;
float marker(int j, int r) {
    return 1000.0f + (float)(j * kLdc + r);
}

// Runs a panel kernel (through run, given the destination and ldc bytes)
// on destination columns filled with markers, then checks that floats
// outside the mr x nr tile kept their marker and each float inside is
// within tol of want, both given (r, j, the marker there).
template <typename Run, typename Want>
void expect_tile(int mr, int nr, Run run, Want want) {
    std::vector<float> c((size_t)kLdc * NR);
    for (int j = 0; j < NR; j++) {
        for (int r = 0; r < kLdc; r++) c[(size_t)j * kLdc + r] = marker(j, r);
    }
    run(c.data(), kLdc * sizeof(float));
    for (int j = 0; j < NR; j++) {
        for (int r = 0; r < kLdc; r++) {
            const float got = c[(size_t)j * kLdc + r];
            if (r >= mr || j >= nr) {
                ASSERT_EQ(got, marker(j, r)) << "outside the tile: r=" << r << " j=" << j;
                continue;
            }
            double value, tol;
            want(r, j, (double)marker(j, r), &value, &tol);
            ASSERT_NEAR(got, value, tol) << "r=" << r << " j=" << j;
        }
    }
}

// The kernels over tile panels: the plain reference, and the tile kernel
// where this process was granted tiles (else null).
const char *const kKernelNames[] = {"reference", "tiles"};
tarn_cpu_amx_q8_panel_fn panel_kernel(int i) {
    if (i == 0) return tarn_cpu_amx_q8_panel__reference;
    return tarn_cpu_amx_available() ? tarn_cpu_amx_q8_panel__tiles : nullptr;
}

TEST(AmxPack, ColumnsAreTheirBytesAndPaddedWithZeros) {
    const int64_t nb = 3;
    std::vector<std::vector<uint8_t>> y;
    std::vector<const char *> rows;
    for (int j = 0; j < 5; j++) {
        y.push_back(encode(TARN_TYPE_Q8_0, random_floats(32 * nb, 50u + j)));
        rows.push_back((const char *)y[j].data());
    }
    std::vector<tarn_cpu_amx_q8_b_block> b(nb);
    tarn_cpu_amx_pack_q8_b(rows.data(), 5, 0, 1, b.data());
    tarn_cpu_amx_pack_q8_b(rows.data(), 5, 1, nb, b.data());
    for (int64_t blk = 0; blk < nb; blk++) {
        for (int j = 0; j < NR; j++) {
            const std::vector<double> v =
                j < 5 ? decode(TARN_TYPE_Q8_0, y[j].data(), (int)(32 * nb)) : std::vector<double>(32 * nb, 0.0);
            for (int i = 0; i < 32; i++) {
                const double got = b[blk].q[j][i] * (double)b[blk].d[j];
                ASSERT_DOUBLE_EQ(got, v[blk * 32 + i]) << "block " << blk << " column " << j << " value " << i;
                if (j >= 5) {
                    ASSERT_EQ(b[blk].q[j][i], 0);
                    ASSERT_EQ(b[blk].d[j], 0.0f);
                }
            }
        }
    }
}

class AmxPanel : public ::testing::TestWithParam<int> {};

// Weight rows of every type with the Q8_0 partner against Q8_0 columns.
TEST_P(AmxPanel, EqualsDotProductsOfTheBlocks) {
    const tarn_cpu_amx_q8_panel_fn kernel = panel_kernel(GetParam());
    if (kernel == nullptr) GTEST_SKIP() << "tiles not granted on this machine";
    const tarn_cpu_gemm_variant &scalar = tarn_cpu_gemm_variants[tarn_cpu_gemm_n_variants - 1];
    for (tarn_type type : {TARN_TYPE_Q8_0, TARN_TYPE_Q4_0, TARN_TYPE_Q5_0}) {
        for (int64_t nb : {1, 3, 16, 37}) {
            const int n = (int)(32 * nb);
            std::vector<std::vector<uint8_t>> x, y;
            for (int r = 0; r < MR; r++) x.push_back(encode(type, random_floats(n, 7u * r + (unsigned)nb)));
            for (int j = 0; j < NR; j++) y.push_back(encode(TARN_TYPE_Q8_0, random_floats(n, 900u + 7u * j)));
            for (int mr : {MR, 17, 16, 1}) {
                std::vector<const char *> xr, yr;
                for (int r = 0; r < mr; r++) xr.push_back((const char *)x[r].data());
                std::vector<tarn_cpu_gemm_q8_a_block> a(nb);
                scalar.pack_q8_a(type, xr.data(), mr, nb, a.data());
                for (int nr : {NR, 7, 1}) {
                    yr.clear();
                    for (int j = 0; j < nr; j++) yr.push_back((const char *)y[j].data());
                    std::vector<tarn_cpu_amx_q8_b_block> b(nb);
                    tarn_cpu_amx_pack_q8_b(yr.data(), nr, 0, nb, b.data());
                    for (int accumulate : {0, 1}) {
                        SCOPED_TRACE(std::string(tarn_type_name(type)) + " nb=" + std::to_string(nb) +
                                     " mr=" + std::to_string(mr) + " nr=" + std::to_string(nr) +
                                     " accumulate=" + std::to_string(accumulate));
                        expect_tile(
                            mr, nr,
                            [&](float *c, size_t ldc) { kernel(nb, a.data(), b.data(), c, ldc, mr, nr, accumulate); },
                            [&](int r, int j, double mark, double *value, double *tol) {
                                const reference ref = reference_dot(type, TARN_TYPE_Q8_0, x[r].data(), y[j].data(), n);
                                *value              = ref.value + (accumulate ? mark : 0.0);
                                *tol = (nb + 8) * std::ldexp(1.0, -22) * ref.magnitude + (accumulate ? 1e-4 : 0.0);
                            });
                        if (HasFatalFailure()) return;
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, AmxPanel, ::testing::Range(0, 2),
                         [](const ::testing::TestParamInfo<int> &info) { return kKernelNames[info.param]; });

float bf16_value(uint16_t b) {
    const uint32_t bits = (uint32_t)b << 16;
    float v;
    memcpy(&v, &bits, sizeof v);
    return v;
}

// Every binary16 value comes back from its two bf16 halves, the smallest
// and largest ones too; an infinity is all in its high half. The vector
// split gives the scalar one's bits.
TEST(AmxBf16Split, HalvesAddUpToEveryValue) {
    const bool vector = tarn_cpu_amx_split_bf16__avx512 != nullptr && tarn_cpu_features_get()->avx512f;
    for (uint32_t base = 0; base < (1u << 16); base += TARN_CPU_AMX_BF16_K) {
        uint16_t src[TARN_CPU_AMX_BF16_K], hi[TARN_CPU_AMX_BF16_K], lo[TARN_CPU_AMX_BF16_K];
        for (int i = 0; i < TARN_CPU_AMX_BF16_K; i++) src[i] = (uint16_t)(base + i);
        tarn_cpu_amx_split_bf16__scalar(src, hi, lo);
        for (int i = 0; i < TARN_CPU_AMX_BF16_K; i++) {
            const float v = tarn_fp16_to_fp32(src[i]), h = bf16_value(hi[i]), l = bf16_value(lo[i]);
            if (std::isnan(v)) {
                ASSERT_TRUE(std::isnan(h)) << src[i];
            } else if (std::isinf(v)) {
                ASSERT_EQ(h, v) << src[i];
                ASSERT_EQ(l, 0.0f) << src[i];
            } else {
                ASSERT_EQ((double)h + (double)l, (double)v) << src[i];
            }
        }
        if (!vector) continue;
        uint16_t vhi[TARN_CPU_AMX_BF16_K], vlo[TARN_CPU_AMX_BF16_K];
        tarn_cpu_amx_split_bf16__avx512(src, vhi, vlo);
        ASSERT_EQ(memcmp(vhi, hi, sizeof hi), 0) << "from " << base;
        ASSERT_EQ(memcmp(vlo, lo, sizeof lo), 0) << "from " << base;
    }
}

// f32 values are rounded to binary16 (to nearest, ties to even, overflow to
// infinity) before the split, by both forms alike.
TEST(AmxBf16Split, RoundsF32ToBinary16First) {
    const bool vector    = tarn_cpu_amx_split_f32_bf16__avx512 != nullptr && tarn_cpu_features_get()->avx512f;
    std::vector<float> v = random_floats(4096, 77u);
    for (size_t i = 0; i < v.size(); i++) v[i] *= std::ldexp(1.0f, (int)(i % 48) - 30); // 2^-30 .. 2^17
    v[5] = 65519.0f;                                                                    // rounds to 65504
    v[6] = 65520.0f;                                                                    // rounds to infinity
    v[7] = -INFINITY;
    v[8] = 1.0f + std::ldexp(1.0f, -11); // a tie: to even, 1.0
    for (size_t base = 0; base < v.size(); base += TARN_CPU_AMX_BF16_K) {
        uint16_t half[TARN_CPU_AMX_BF16_K], hi[TARN_CPU_AMX_BF16_K], lo[TARN_CPU_AMX_BF16_K];
        uint16_t want_hi[TARN_CPU_AMX_BF16_K], want_lo[TARN_CPU_AMX_BF16_K];
        for (int i = 0; i < TARN_CPU_AMX_BF16_K; i++) half[i] = tarn_fp32_to_fp16(v[base + i]);
        tarn_cpu_amx_split_bf16__scalar(half, want_hi, want_lo);
        tarn_cpu_amx_split_f32_bf16__scalar(v.data() + base, hi, lo);
        ASSERT_EQ(memcmp(hi, want_hi, sizeof hi), 0) << "from " << base;
        ASSERT_EQ(memcmp(lo, want_lo, sizeof lo), 0) << "from " << base;
        if (!vector) continue;
        tarn_cpu_amx_split_f32_bf16__avx512(v.data() + base, hi, lo);
        ASSERT_EQ(memcmp(hi, want_hi, sizeof hi), 0) << "vector, from " << base;
        ASSERT_EQ(memcmp(lo, want_lo, sizeof lo), 0) << "vector, from " << base;
    }
    EXPECT_EQ(tarn_fp32_to_fp16(65519.0f), 0x7BFF);
    EXPECT_EQ(tarn_fp32_to_fp16(65520.0f), 0x7C00);
}

tarn_cpu_amx_bf16_panel_fn bf16_kernel(int i) {
    if (i == 0) return tarn_cpu_amx_bf16_panel__reference;
    return tarn_cpu_amx_bf16_available() ? tarn_cpu_amx_bf16_panel__tiles : nullptr;
}

std::vector<uint16_t> half_row(int64_t k, unsigned seed) {
    std::vector<uint16_t> row;
    for (float v : random_floats((int)k, seed)) row.push_back(tarn_fp32_to_fp16(v));
    return row;
}

class AmxBf16Panel : public ::testing::TestWithParam<int> {};

// Binary16 rows against binary16 columns: the four bf16 products per value
// make the exact product, so only the f32 additions round.
TEST_P(AmxBf16Panel, EqualsDotProductsOfTheRows) {
    const tarn_cpu_amx_bf16_panel_fn kernel = bf16_kernel(GetParam());
    if (kernel == nullptr) GTEST_SKIP() << "tiles not granted on this machine";
    for (int64_t k : {16, 32, 240, 1000}) {
        const int64_t ng = (k + TARN_CPU_AMX_BF16_K - 1) / TARN_CPU_AMX_BF16_K;
        std::vector<std::vector<uint16_t>> x, y;
        for (int r = 0; r < MR; r++) x.push_back(half_row(k, 11u * r + (unsigned)k));
        for (int j = 0; j < NR; j++) y.push_back(half_row(k, 500u + 13u * j));
        for (int mr : {MR, 17, 16, 1}) {
            std::vector<const uint16_t *> xr, yr;
            for (int r = 0; r < mr; r++) xr.push_back(x[r].data());
            std::vector<tarn_cpu_amx_bf16_a_group> a(ng);
            tarn_cpu_amx_pack_bf16_a(xr.data(), mr, k, a.data());
            for (int nr : {NR, 7, 1}) {
                yr.clear();
                for (int j = 0; j < nr; j++) yr.push_back(y[j].data());
                std::vector<tarn_cpu_amx_bf16_b_group> b(ng);
                const void *const *rows = (const void *const *)yr.data();
                tarn_cpu_amx_pack_bf16_b(TARN_TYPE_F16, rows, nr, k, 0, ng / 2, b.data()); // two threads' shares
                tarn_cpu_amx_pack_bf16_b(TARN_TYPE_F16, rows, nr, k, ng / 2, ng, b.data());
                for (int accumulate : {0, 1}) {
                    SCOPED_TRACE("k=" + std::to_string(k) + " mr=" + std::to_string(mr) + " nr=" + std::to_string(nr) +
                                 " accumulate=" + std::to_string(accumulate));
                    expect_tile(
                        mr, nr,
                        [&](float *c, size_t ldc) { kernel(ng, a.data(), b.data(), c, ldc, mr, nr, accumulate); },
                        [&](int r, int j, double mark, double *value, double *tol) {
                            double magnitude = accumulate ? std::fabs(mark) : 0.0;
                            *value           = accumulate ? mark : 0.0;
                            for (int64_t i = 0; i < k; i++) {
                                const double p = (double)tarn_fp16_to_fp32(x[r][i]) * tarn_fp16_to_fp32(y[j][i]);
                                *value += p;
                                magnitude += std::fabs(p);
                            }
                            *tol = (double)(4 * k + 8) * std::ldexp(1.0, -24) * magnitude;
                        });
                    if (HasFatalFailure()) return;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, AmxBf16Panel, ::testing::Range(0, 2),
                         [](const ::testing::TestParamInfo<int> &info) { return kKernelNames[info.param]; });

// The f32 side of the attention's tile products splits into two bf16 parts
// that come within 2^-15 of every finite value (whatever its magnitude),
// the first part the value truncated to bf16; the vector packing gives the
// scalar one's bits.
TEST(AmxAttnPack, PairsSplitF32ToSixteenBits) {
    const int64_t n      = 64;
    std::vector<float> x = random_floats((int)(n * 64), 31u);
    for (size_t i = 0; i < x.size(); i++) x[i] *= std::ldexp(1.0f, (int)(i % 200) - 100);
    x[3] = INFINITY;
    x[4] = -INFINITY;
    std::vector<uint16_t> pairs(2 * n * 64), vector_pairs(2 * n * 64);
    tarn_cpu_amx_attn_pack_pairs__scalar(n, x.data(), pairs.data());
    for (int64_t i = 0; i < n; i++) {
        for (int r = 0; r < 64; r++) {
            const size_t at =
                (size_t)((i / 32) * 4 + r / 16) * 512 + (size_t)((i % 32) / 2) * 32 + (r % 16) * 2 + i % 2;
            const float v = x[i * 64 + r];
            if (std::isinf(v)) {
                ASSERT_EQ(bf16_value(pairs[at]), v);
                ASSERT_EQ(pairs[n * 64 + at], 0);
                continue;
            }
            uint32_t bits;
            memcpy(&bits, &v, sizeof bits);
            ASSERT_EQ(pairs[at], bits >> 16) << "row " << i << " lane " << r;
            const double sum = (double)bf16_value(pairs[at]) + bf16_value(pairs[n * 64 + at]);
            ASSERT_LT(std::fabs(sum - v), std::ldexp(std::fabs((double)v), -15)) << "row " << i << " lane " << r;
        }
    }
    if (tarn_cpu_amx_attn_pack_pairs__avx512 == nullptr || !tarn_cpu_features_get()->avx512f) return;
    tarn_cpu_amx_attn_pack_pairs__avx512(n, x.data(), vector_pairs.data());
    EXPECT_EQ(memcmp(pairs.data(), vector_pairs.data(), pairs.size() * sizeof pairs[0]), 0);
}

class AmxAttnTiles : public ::testing::TestWithParam<int> {};

// The relative size of the part products the attention's tiles leave out.
const double kPartsLeftOut = 1.5 * std::ldexp(1.0, -14);

// Scores and values of 100 binary16 keys (two key tiles, the second padded)
// against f32 queries and weights off the binary16 grid: each product is
// within 1.5 * 2^-14 of its size (the parts left out), then the f32
// additions round. Losing any of the three part products would be off by
// about 2^-8.
TEST_P(AmxAttnTiles, ProductsWithinPartsOfDoubleSums) {
    tarn_cpu_amx_attn_scores_fn scores = tarn_cpu_amx_attn_scores__reference;
    tarn_cpu_amx_attn_values_fn values = tarn_cpu_amx_attn_values__reference;
    if (GetParam() == 1) {
        if (!tarn_cpu_amx_bf16_available() || tarn_cpu_amx_attn_scores__tiles == nullptr) {
            GTEST_SKIP() << "tiles not granted on this machine";
        }
        scores = tarn_cpu_amx_attn_scores__tiles;
        values = tarn_cpu_amx_attn_values__tiles;
    }
    const int64_t n = 100, n_pad = 128, dk = 64, dv = 96, T = 64;
    const std::vector<uint16_t> k = half_row(n * dk, 5u), v = half_row(n * dv, 6u);
    const std::vector<float> qt = random_floats((int)(dk * T), 7u), w0 = random_floats((int)(T * T), 8u);
    std::vector<uint16_t> kp(2 * n_pad * dk), vp(2 * n_pad * dv), qp(2 * dk * T), wp(2 * T * T);
    tarn_cpu_amx_attn_pack_keys(dk, n, k.data(), dk * sizeof(uint16_t), kp.data());
    tarn_cpu_amx_attn_pack_values(dv, n, v.data(), dv * sizeof(uint16_t), vp.data());
    tarn_cpu_amx_attn_pack_pairs(dk, qt.data(), qp.data());
    for (int64_t c0 : {0, 64}) {
        std::vector<float> s(T * T);
        scores(dk, kp.data() + c0 * dk, (size_t)(n_pad * dk), qp.data(), s.data());
        for (int c = 0; c < T; c++) {
            for (int r = 0; r < T; r++) {
                double want = 0.0, magnitude = 0.0;
                for (int64_t d = 0; d < dk && c0 + c < n; d++) {
                    const double p = (double)tarn_fp16_to_fp32(k[(c0 + c) * dk + d]) * qt[d * T + r];
                    want += p;
                    magnitude += std::fabs(p);
                }
                ASSERT_NEAR(s[c * T + r], want,
                            kPartsLeftOut * magnitude + (3 * dk + 8) * std::ldexp(1.0, -24) * magnitude)
                    << "key " << c0 + c << " lane " << r;
            }
        }
        std::vector<float> w(w0), acct = random_floats((int)(dv * T), 9u);
        const std::vector<float> start = acct;
        for (int c = 0; c < T; c++) {
            for (int r = 0; r < T && c0 + c >= n; r++) w[c * T + r] = 0.0f; // keys past the end
        }
        tarn_cpu_amx_attn_pack_pairs(T, w.data(), wp.data());
        values(dv, vp.data() + c0 * dv, (size_t)(n_pad * dv), wp.data(), acct.data());
        for (int64_t j = 0; j < dv; j++) {
            for (int r = 0; r < T; r++) {
                double want = start[j * T + r], magnitude = std::fabs(want);
                for (int c = 0; c < T && c0 + c < n; c++) {
                    const double p = (double)tarn_fp16_to_fp32(v[(c0 + c) * dv + j]) * w[c * T + r];
                    want += p;
                    magnitude += std::fabs(p);
                }
                ASSERT_NEAR(acct[j * T + r], want,
                            kPartsLeftOut * magnitude + (3 * T + 8) * std::ldexp(1.0, -24) * magnitude)
                    << "value " << j << " lane " << r;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, AmxAttnTiles, ::testing::Range(0, 2),
                         [](const ::testing::TestParamInfo<int> &info) { return kKernelNames[info.param]; });

// Tiles are used only where granted; the reference runs anywhere; off is
// off; a process starts with bf16 tiles alone.
TEST(AmxMode, TilesOnlyWhereGranted) {
    EXPECT_EQ(tarn_cpu_amx_default_mode, TARN_CPU_AMX_BF16);
    tarn_cpu_amx_set_mode(TARN_CPU_AMX_BF16);
    EXPECT_EQ(tarn_cpu_amx_get(), nullptr);
    EXPECT_EQ(tarn_cpu_amx_bf16_get(), tarn_cpu_amx_bf16_available() ? tarn_cpu_amx_bf16_panel__tiles : nullptr);
    tarn_cpu_amx_set_mode(TARN_CPU_AMX_TILES);
    EXPECT_EQ(tarn_cpu_amx_get(), tarn_cpu_amx_available() ? tarn_cpu_amx_q8_panel__tiles : nullptr);
    EXPECT_EQ(tarn_cpu_amx_bf16_get(), tarn_cpu_amx_bf16_available() ? tarn_cpu_amx_bf16_panel__tiles : nullptr);
    tarn_cpu_amx_set_mode(TARN_CPU_AMX_REFERENCE);
    EXPECT_EQ(tarn_cpu_amx_get(), tarn_cpu_amx_q8_panel__reference);
    EXPECT_EQ(tarn_cpu_amx_bf16_get(), tarn_cpu_amx_bf16_panel__reference);
    tarn_cpu_amx_set_mode(TARN_CPU_AMX_OFF);
    EXPECT_EQ(tarn_cpu_amx_get(), nullptr);
    EXPECT_EQ(tarn_cpu_amx_bf16_get(), nullptr);
    tarn_cpu_amx_set_mode(tarn_cpu_amx_default_mode);
}

} // namespace
