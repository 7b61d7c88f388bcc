// Attention kernels of every compiled variant against the scalar reference:
// dot products within a bound scaled by the length, the binary16 accumulator
// updates and the tile products bit for bit (they keep the reference's order
// of fused multiply-adds per output).
#include <cstring>

#include "tarn-cpu/kernels/kernel-test-util.h"
#include "tarn.h"

namespace {

class AttnKernel : public ::testing::TestWithParam<int> {
  protected:
    const tarn_cpu_attn_variant &k() const { return tarn_cpu_attn_variants[GetParam()]; }
    const tarn_cpu_attn_variant &ref() const { return tarn_cpu_attn_variants[tarn_cpu_attn_n_variants - 1]; }
    void SetUp() override { SKIP_UNLESS_SUPPORTED(k().level); }
};

std::vector<uint16_t> halves(const std::vector<float> &x) {
    std::vector<uint16_t> h(x.size());
    tarn_fp32_to_fp16_row(x.data(), h.data(), (int64_t)x.size());
    return h;
}

TEST_P(AttnKernel, DotProductsMatchDoubleSums) {
    for (int64_t n : edge_sizes(k().tile * 2)) {
        const std::vector<float> x = random_floats(n + 1, -1, 1, 1), y = random_floats(n + 1, -1, 1, 2);
        const std::vector<uint16_t> hx = halves(x), hy = halves(y);
        double want32 = 0.0, want16 = 0.0;
        for (int64_t i = 0; i < n; i++) {
            want32 += (double)x[i + 1] * y[i + 1];
            want16 += (double)tarn_fp16_to_fp32(hx[i + 1]) * tarn_fp16_to_fp32(hy[i + 1]);
        }
        // f32 sums of n products of magnitude below 1.
        const double tol = 1e-6 * (double)n;
        EXPECT_NEAR(k().dot_f32(n, x.data() + 1, y.data() + 1), want32, tol) << "n " << n;
        EXPECT_NEAR(k().dot_f16(n, hx.data() + 1, hy.data() + 1), want16, tol) << "n " << n;
    }
}

// Score and value products over partial and full tiles.
TEST_P(AttnKernel, TileProductsEqualReference) {
    const int T = TARN_CPU_ATTN_TILE;
    for (int64_t dk : {1, 40, 64, 80}) {
        for (int rows : {1, 4, 7, 64}) {
            const std::vector<float> a = random_floats(T * dk, -1, 1, 5), bt = random_floats(dk * T, -1, 1, 6);
            std::vector<float> s(T * T, 0.0f), s_ref(T * T, 0.0f);
            k().scores(rows, dk, s.data(), a.data(), bt.data());
            ref().scores(rows, dk, s_ref.data(), a.data(), bt.data());
            EXPECT_EQ(0, memcmp(s.data(), s_ref.data(), rows * T * sizeof(float))) << dk << " " << rows;
            for (int keys : {1, 16, 33, 64}) {
                const std::vector<float> wt = random_floats(T * T, 0, 1, 7), v = random_floats(T * dk, -1, 1, 8);
                std::vector<float> acc = random_floats(T * dk, -1, 1, 9), acc_ref = acc;
                k().values(rows, keys, dk, acc.data(), wt.data(), v.data());
                ref().values(rows, keys, dk, acc_ref.data(), wt.data(), v.data());
                EXPECT_EQ(acc, acc_ref) << dk << " " << rows << " " << keys;
            }
        }
    }
}

// Exponentials within a few ulp of expf, exactly 0 for -inf and below the
// flush point, and column sums in key order.
TEST_P(AttnKernel, ExpTileMatchesExpf) {
    const int T = TARN_CPU_ATTN_TILE;
    for (int keys : {1, 5, 64}) {
        std::vector<float> s = random_floats(T * T, -30, 5, 10), shift = random_floats(T, -2, 2, 11);
        s[0]                    = -INFINITY;
        s[T + 1]                = -95.0f;
        std::vector<float> want = s, sums(T, 1.0f), want_sums(T, 1.0f);
        ref().exp_tile(keys, want.data(), shift.data(), want_sums.data());
        k().exp_tile(keys, s.data(), shift.data(), sums.data());
        max_error_report rep;
        for (int i = 0; i < keys * T; i++) rep.check(i, s[i], want[i], 1e-37 + 4e-7 * want[i]);
        for (int r = 0; r < T; r++) rep.check(r, sums[r], want_sums[r], 4e-7 * want_sums[r] * keys);
        EXPECT_TRUE(rep.result()) << keys << " keys";
        EXPECT_EQ(s[0], 0.0f);
        if (keys > 1) {
            EXPECT_EQ(s[T + 1], 0.0f);
        }
    }
}

// The per-row form's key blocks: strided binary16 key rows against one
// query (groups of sixteen and the keys after them) within the dot
// products' bound, and value blocks bit for bit as one binary16
// multiply-add per key with a weight (zero weights skipped, as a -inf
// score gives).
TEST_P(AttnKernel, KeyAndValueBlocksMatchTheRowForms) {
    for (int64_t dk : {1, 40, 64, 80}) {
        const size_t stride              = (size_t)dk + 3;
        const std::vector<uint16_t> rows = halves(random_floats(64 * stride, -1, 1, 20));
        const std::vector<uint16_t> q    = halves(random_floats(dk, -1, 1, 21));
        for (int keys : {1, 15, 16, 17, 33, 64}) {
            std::vector<float> s(keys, NAN);
            k().keys_f16(keys, dk, s.data(), rows.data(), stride, q.data());
            for (int j = 0; j < keys; j++) {
                double want = 0.0;
                for (int64_t d = 0; d < dk; d++) {
                    want += (double)tarn_fp16_to_fp32(rows[j * stride + d]) * tarn_fp16_to_fp32(q[d]);
                }
                EXPECT_NEAR(s[j], want, 1e-6 * (double)dk) << "dk " << dk << " keys " << keys << " key " << j;
            }
            std::vector<float> w   = random_floats(keys, 0, 1, 22);
            w[keys / 2]            = 0.0f;
            std::vector<float> acc = random_floats(dk, -1, 1, 23), want = acc;
            k().values_f16(keys, dk, acc.data(), rows.data(), stride, w.data());
            for (int j = 0; j < keys; j++) {
                if (w[j] != 0.0f) tarn_cpu_kernels_get()->fp16->mad(dk, want.data(), rows.data() + j * stride, w[j]);
            }
            EXPECT_EQ(acc, want) << "dk " << dk << " keys " << keys;
        }
    }
}

// The rows forms (several queries of one head at once, strided rows) give
// the single-row forms' floats row by row, wherever the widened keys live
// (up to 256 values per key on the stack, longer keys row by row).
TEST_P(AttnKernel, RowsFormsEqualTheSingleRowForms) {
    for (int64_t dk : {1, 40, 64, 80, 300}) {
        const size_t stride = (size_t)dk + 3, q_stride = (size_t)dk + 5;
        const std::vector<uint16_t> keys = halves(random_floats(64 * stride, -1, 1, 30));
        const std::vector<uint16_t> q    = halves(random_floats(TARN_CPU_ATTN_ROWS * q_stride, -1, 1, 31));
        for (int n_rows : {1, 2, 3, 4, 5, TARN_CPU_ATTN_ROWS}) {
            for (int n_keys : {1, 16, 17, 64}) {
                const size_t s_stride = 70, w_stride = 67, acc_stride = (size_t)dk + 7;
                std::vector<float> s(n_rows * s_stride, NAN), want(n_rows * s_stride, NAN);
                k().keys_f16_rows(n_rows, n_keys, dk, s.data(), s_stride, keys.data(), stride, q.data(), q_stride);
                for (int r = 0; r < n_rows; r++) {
                    k().keys_f16(n_keys, dk, want.data() + r * s_stride, keys.data(), stride, q.data() + r * q_stride);
                }
                EXPECT_EQ(0, memcmp(s.data(), want.data(), s.size() * sizeof(float)))
                    << "dk " << dk << " rows " << n_rows << " keys " << n_keys;
                std::vector<float> w = random_floats(n_rows * w_stride, 0, 1, 32);
                for (int r = 0; r < n_rows; r++) w[r * w_stride + (r + n_keys / 2) % n_keys] = 0.0f;
                std::vector<float> acc = random_floats(n_rows * acc_stride, -1, 1, 33), acc_want = acc;
                k().values_f16_rows(n_rows, n_keys, dk, acc.data(), acc_stride, keys.data(), stride, w.data(),
                                    w_stride);
                for (int r = 0; r < n_rows; r++) {
                    k().values_f16(n_keys, dk, acc_want.data() + r * acc_stride, keys.data(), stride,
                                   w.data() + r * w_stride);
                }
                EXPECT_EQ(acc, acc_want) << "dk " << dk << " rows " << n_rows << " keys " << n_keys;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, AttnKernel, ::testing::Range(0, tarn_cpu_attn_n_variants),
                         [](const auto &info) { return variant_name(tarn_cpu_attn_variants, info.param); });

} // namespace
