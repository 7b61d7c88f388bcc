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
                        std::vector<float> c((size_t)kLdc * NR);
                        for (int j = 0; j < NR; j++) {
                            for (int r = 0; r < kLdc; r++) c[(size_t)j * kLdc + r] = marker(j, r);
                        }
                        kernel(nb, a.data(), b.data(), c.data(), kLdc * sizeof(float), mr, nr, accumulate);
                        SCOPED_TRACE(std::string(tarn_type_name(type)) + " nb=" + std::to_string(nb) +
                                     " mr=" + std::to_string(mr) + " nr=" + std::to_string(nr) +
                                     " accumulate=" + std::to_string(accumulate));
                        for (int j = 0; j < NR; j++) {
                            for (int r = 0; r < kLdc; r++) {
                                const float got = c[(size_t)j * kLdc + r];
                                if (r >= mr || j >= nr) {
                                    ASSERT_EQ(got, marker(j, r)) << "outside the tile: r=" << r << " j=" << j;
                                    continue;
                                }
                                const reference ref = reference_dot(type, TARN_TYPE_Q8_0, x[r].data(), y[j].data(), n);
                                const double old    = accumulate ? marker(j, r) : 0.0;
                                const double tol =
                                    (nb + 8) * std::ldexp(1.0, -22) * ref.magnitude + (accumulate ? 1e-4 : 0.0);
                                ASSERT_NEAR(got, ref.value + old, tol) << "r=" << r << " j=" << j;
                            }
                        }
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, AmxPanel, ::testing::Range(0, 2),
                         [](const ::testing::TestParamInfo<int> &info) { return kKernelNames[info.param]; });

// Tiles are used only where granted; the reference runs anywhere; off is
// off.
TEST(AmxMode, TilesOnlyWhereGranted) {
    tarn_cpu_amx_set_mode(TARN_CPU_AMX_TILES);
    EXPECT_EQ(tarn_cpu_amx_get(), tarn_cpu_amx_available() ? tarn_cpu_amx_q8_panel__tiles : nullptr);
    tarn_cpu_amx_set_mode(TARN_CPU_AMX_REFERENCE);
    EXPECT_EQ(tarn_cpu_amx_get(), tarn_cpu_amx_q8_panel__reference);
    tarn_cpu_amx_set_mode(TARN_CPU_AMX_OFF);
    EXPECT_EQ(tarn_cpu_amx_get(), nullptr);
}

} // namespace
