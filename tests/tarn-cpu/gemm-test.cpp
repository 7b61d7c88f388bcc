// Packed-product kernels: the panel packing, and every variant's f32 and
// integer microkernels against double-precision sums over the packed values,
// with partial tiles (masked rows, fewer columns), added or stored results,
// and destination floats outside the tile left untouched.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dot-reference.h"
#include "kernels/gemm/gemm.h"
#include "kernels/gemm/pack.h"
#include "tarn-quants.h"
#include "tarn-cpu.h"
#include "tarn.h"

namespace {

// MR is the height of a packed left panel; it sizes the left panels and the rows the tests pack,
// and kLdc adds 8 spare floats past it in each destination column.
const int MR = TARN_CPU_GEMM_MR;

// Uniform values in [-1, 1) from a Mersenne Twister seeded with seed, so the same seed always
// gives the same vector; callers build seeds from the row or column index and k so that rows
// differ.
std::vector<float> random_values(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float &x : v) x = dist(gen);
    return v;
}

// Destination columns of ldc floats, filled with a pattern that marks every
// float a kernel must not touch.
const int kLdc = MR + 8;
// Float i holds 1000 + i, so expect_tile can rebuild each original value from its position alone;
// for example, column 1, row 2 starts as 1000 + kLdc + 2.
std::vector<float> destination(int nr) {
    std::vector<float> c((size_t)kLdc * nr);
    for (size_t i = 0; i < c.size(); i++) c[i] = 1000.0f + (float)i;
    return c;
}

// Checks tile (r, j) against want(r, j) (plus the old value when
// accumulate), within tol(r, j), and every float outside the tile unchanged.
template <typename Want, typename Tol>
void expect_tile(const std::vector<float> &c, int mr, int nr, int accumulate, Want want, Tol tol) {
    // The column count comes from the vector size, so every allocated column is checked, including
    // those from nr up. Rows run to kLdc, which covers masked rows and the 8 spare floats past MR.
    for (int j = 0; j < (int)(c.size() / kLdc); j++) {
        for (int r = 0; r < kLdc; r++) {
            const float old = 1000.0f + (float)(j * kLdc + r);
            const float got = c[(size_t)j * kLdc + r];
            if (r < mr && j < nr) {
                // With accumulate the kernel must add onto the old value, which is above 1000; the
                // extra 1e-4 allows for rounding a float of that size.
                ASSERT_NEAR(got, want(r, j) + (accumulate ? old : 0.0), tol(r, j) + (accumulate ? 1e-4 : 0.0))
                    << "r=" << r << " j=" << j;
            } else {
                // Exact comparison: any write outside the tile fails, and ASSERT returns from this
                // helper at the first such write.
                ASSERT_EQ(got, old) << "outside the tile: r=" << r << " j=" << j;
            }
        }
    }
}

// The parameter indexes tarn_cpu_gemm_variants; supported() checks the variant's level against the
// running processor, so variants needing instructions it lacks are skipped.
class PackedGemm : public ::testing::TestWithParam<int> {
  protected:
    const tarn_cpu_gemm_variant &variant() const { return tarn_cpu_gemm_variants[GetParam()]; }
    bool supported() const { return tarn_cpu_isa_supported(tarn_cpu_features_get(), variant().level); }
};

TEST_P(PackedGemm, F32PanelEqualsDotProductsOfThePackedRows) {
    if (!supported()) GTEST_SKIP() << "instruction set not available";
    const int NR = TARN_CPU_GEMM_NR_F32;
    // k of 1 and 7 is uneven at the k/2 split: for k = 7 the stretches are 0..3 and 3..7, and for
    // k = 1 the first stretch is empty.
    for (int64_t k : {1, 7, 256, 301}) {
        std::vector<std::vector<float>> x, y;
        for (int r = 0; r < MR; r++) x.push_back(random_values((size_t)k, 10u * r + (unsigned)k));
        for (int j = 0; j < NR; j++) y.push_back(random_values((size_t)k, 500u + 10u * j + (unsigned)k));
        for (int mr : {MR, 17, 16, 5}) {
            for (int nr : {NR, 7, 1}) {
                // Rows beyond mr and columns beyond nr are packed as zeros;
                // the right operand in two stretches, as two threads pack it.
                std::vector<const void *> xr, y0, y1;
                for (int r = 0; r < mr; r++) xr.push_back(x[r].data());
                // The second stretch's row pointers start at element k/2 while pack_f32 is told k0
                // = k/2, so each call reads its own stretch and both fill the same panel b.
                for (int j = 0; j < nr; j++) y0.push_back(y[j].data()), y1.push_back(y[j].data() + k / 2);
                // NaN fill: a panel slot the packer leaves unwritten carries NaN into the tile,
                // and the comparison fails.
                std::vector<float> a((size_t)(k * MR), NAN), b((size_t)(k * NR), NAN);
                variant().pack_f32(TARN_TYPE_F32, xr.data(), mr, MR, 0, k, a.data());
                variant().pack_f32(TARN_TYPE_F32, y0.data(), nr, NR, 0, k / 2, b.data());
                variant().pack_f32(TARN_TYPE_F32, y1.data(), nr, NR, k / 2, k, b.data());
                for (int accumulate : {0, 1}) {
                    std::vector<float> c = destination(NR);
                    // The column stride is passed in bytes, not floats.
                    variant().f32_panel(k, a.data(), b.data(), c.data(), kLdc * sizeof(float), mr, nr, accumulate);
                    // Summed from the unpacked rows in double, so a value packed into the wrong
                    // slot also shows up as a wrong result.
                    auto want = [&](int r, int j) {
                        double s = 0.0;
                        for (int64_t i = 0; i < k; i++) s += (double)x[r][i] * y[j][i];
                        return s;
                    };
                    auto tol = [&](int r, int j) {
                        double m = 0.0;
                        for (int64_t i = 0; i < k; i++) m += std::fabs((double)x[r][i] * y[j][i]);
                        // A summation error bound with 8 steps of slack: for k = 256 it is 264 *
                        // 2^-23, about 3.1e-5, times the sum of absolute products; 1e-30 keeps it
                        // above zero.
                        return (double)(k + 8) * std::ldexp(1.0, -23) * m + 1e-30;
                    };
                    SCOPED_TRACE("k=" + std::to_string(k) + " mr=" + std::to_string(mr) + " nr=" + std::to_string(nr) +
                                 " accumulate=" + std::to_string(accumulate));
                    expect_tile(c, mr, nr, accumulate, want, tol);
                    // The ASSERT inside expect_tile leaves only that helper, so the test stops
                    // here after the first bad tile.
                    if (HasFatalFailure()) return;
                }
            }
        }
    }
}

// f32 and binary16 rows pack to the same panel as the scalar form, for
// every width, row count and stretch of k.
TEST_P(PackedGemm, F32PackingEqualsScalarPacking) {
    if (!supported()) GTEST_SKIP() << "instruction set not available";
    // The last entry of the variant table serves as the reference packing.
    const tarn_cpu_gemm_variant &scalar = tarn_cpu_gemm_variants[tarn_cpu_gemm_n_variants - 1];
    const int64_t k                     = 70;
    std::vector<std::vector<float>> f;
    std::vector<std::vector<uint16_t>> h;
    for (int r = 0; r < MR; r++) {
        f.push_back(random_values((size_t)k, 40u + r));
        h.emplace_back(k);
        // The binary16 rows are conversions of the same values, so both types pack matching data.
        for (int64_t i = 0; i < k; i++) h[r][i] = tarn_fp32_to_fp16(f[r][i]);
    }
    for (tarn_type type : {TARN_TYPE_F32, TARN_TYPE_F16}) {
        for (int width : {MR, TARN_CPU_GEMM_NR_F32}) {
            for (int n : {width, width - 1, 3}) {
                // Row pointers are advanced by k0 to match the offset given to the packer, which
                // then reads k - k0 elements, staying inside the 70-element row.
                for (int64_t k0 : {0, 5, 16}) {
                    std::vector<const void *> rows;
                    for (int r = 0; r < n; r++) {
                        rows.push_back(type == TARN_TYPE_F32 ? (const void *)(f[r].data() + k0)
                                                             : (const void *)(h[r].data() + k0));
                    }
                    // Both panels start at -1, so slots either packing leaves unwritten must match
                    // too.
                    std::vector<float> got((size_t)(k * width), -1.0f), want = got;
                    variant().pack_f32(type, rows.data(), n, width, k0, k, got.data());
                    scalar.pack_f32(type, rows.data(), n, width, k0, k, want.data());
                    ASSERT_EQ(got, want) << tarn_type_name(type) << " width=" << width << " n=" << n << " k0=" << k0;
                }
            }
        }
    }
}

// Weight rows of every type with the Q8_0 partner against Q8_0 rows: the
// packed panel equals the scalar packing byte for byte (full, partial and
// single-row panels), and the integer microkernel equals the dot products
// of the decoded rows.
TEST_P(PackedGemm, IntegerPanelEqualsDotProductsOfTheBlocks) {
    if (!supported()) GTEST_SKIP() << "instruction set not available";
    // A variant with a null q8_panel has no integer product, so the test is skipped.
    if (variant().q8_panel == NULL) GTEST_SKIP() << "no integer product in this variant";
    const tarn_cpu_gemm_variant &scalar = tarn_cpu_gemm_variants[tarn_cpu_gemm_n_variants - 1];
    const int NR                        = TARN_CPU_GEMM_NR_Q8;
    for (tarn_type type : {TARN_TYPE_Q8_0, TARN_TYPE_Q4_0, TARN_TYPE_Q5_0}) {
        for (int64_t nb : {1, 3, 16, 37}) {
            // nb blocks of 32 values each; for nb = 37, n = 1184.
            const int n = (int)(32 * nb);
            std::vector<std::vector<uint8_t>> x, y;
            for (int r = 0; r < MR; r++) x.push_back(encode(type, random_values(n, 7u * r + (unsigned)nb)));
            for (int j = 0; j < NR; j++) y.push_back(encode(TARN_TYPE_Q8_0, random_values(n, 900u + 7u * j)));
            for (int mr : {MR, 17, 1}) {
                std::vector<const char *> xr;
                for (int r = 0; r < mr; r++) xr.push_back((const char *)x[r].data());
                std::vector<tarn_cpu_gemm_q8_a_block> a(nb), a_ref(nb);
                // a is filled with 0x5A while a_ref starts zeroed, so the byte comparison fails
                // unless this packer leaves every byte as the scalar packing does.
                memset(a.data(), 0x5A, nb * sizeof a[0]);
                variant().pack_q8_a(type, xr.data(), mr, nb, a.data());
                scalar.pack_q8_a(type, xr.data(), mr, nb, a_ref.data());
                ASSERT_EQ(memcmp(a.data(), a_ref.data(), nb * sizeof a[0]), 0)
                    << tarn_type_name(type) << " nb=" << nb << " mr=" << mr;
                for (int nr : {NR, 5, 1}) {
                    std::vector<const char *> yr;
                    for (int j = 0; j < nr; j++) yr.push_back((const char *)y[j].data());
                    std::vector<tarn_cpu_gemm_q8_b_block> b(nb);
                    tarn_cpu_gemm_pack_q8_b(yr.data(), nr, 0, nb / 2, b.data());
                    // The right panel is packed in two block ranges; for nb = 37 these are 0..18
                    // and 18..37, and for nb = 1 the first is empty.
                    tarn_cpu_gemm_pack_q8_b(yr.data(), nr, nb / 2, nb, b.data());
                    for (int accumulate : {0, 1}) {
                        std::vector<float> c = destination(NR);
                        // The integer kernel takes a block count, not an element count.
                        variant().q8_panel(nb, a.data(), b.data(), c.data(), kLdc * sizeof(float), mr, nr, accumulate);
                        auto ref = [&](int r, int j) {
                            return reference_dot(type, TARN_TYPE_Q8_0, x[r].data(), y[j].data(), n);
                        };
                        SCOPED_TRACE(std::string(tarn_type_name(type)) + " nb=" + std::to_string(nb) +
                                     " mr=" + std::to_string(mr) + " nr=" + std::to_string(nr) +
                                     " accumulate=" + std::to_string(accumulate));
                        expect_tile(
                            c, mr, nr, accumulate, [&](int r, int j) { return ref(r, j).value; },
                            [&](int r, int j) { return (nb + 8) * std::ldexp(1.0, -22) * ref(r, j).magnitude; });
                        if (HasFatalFailure()) return;
                    }
                }
            }
        }
    }
}

// Every variant index runs, and each test is named by the variant's isa string.
INSTANTIATE_TEST_SUITE_P(Variants, PackedGemm, ::testing::Range(0, tarn_cpu_gemm_n_variants),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(tarn_cpu_gemm_variants[info.param].isa);
                         });

} // namespace
