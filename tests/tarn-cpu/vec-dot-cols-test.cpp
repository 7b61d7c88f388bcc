// Multi-column dot products (one weight row against up to eight partner
// rows): every variant equals its own one-row form float for float and the
// double-precision reference; products with few columns, which take this
// form, against the reference on 1 to 4 threads with batches.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dot-reference.h"
#include "kernels/quantize/quantize.h"
#include "kernels/vec-dot/vec-dot.h"
#include "mul-mat-runner.h"
#include "ops-mul-mat.h"
#include "tarn-cpu.h"
#include "tarn.h"
#include "threadpool.h"

namespace {

const tarn_type kTypes[] = {TARN_TYPE_F32, TARN_TYPE_F16, TARN_TYPE_Q4_0, TARN_TYPE_Q5_0, TARN_TYPE_Q8_0};

bool is_float(tarn_type type) {
    return type == TARN_TYPE_F32 || type == TARN_TYPE_F16;
}

// Float weights are multiplied with rows of their own type, quantized ones
// with Q8_0 rows.
tarn_type partner_of(tarn_type type) {
    return is_float(type) ? type : TARN_TYPE_Q8_0;
}

// Rounding of each f32 product and sum: k terms for float rows, for
// quantized ones the k / 32 scaled integer block sums.
double tolerance(tarn_type type, int64_t k, const reference &r) {
    const double terms = is_float(type) ? (double)k + 1 : (double)(k / 32 + 8) * 2;
    return terms * std::ldexp(1.0, -24) * r.magnitude + 1e-30;
}

// Row lengths: float rows take any length (tails of the vector steps),
// quantized ones whole blocks, odd and even block counts.
std::vector<int> lengths(tarn_type type) {
    if (is_float(type)) return {1, 15, 37, 64, 200, 1120};
    return {32, 64, 96, 1120};
}

// What the caller widens for a multi-column call of this partner row: the
// whole row for binary16, the block scales for Q8_0, nothing for f32.
void widen(tarn_type type, const uint8_t *row, int k, float *out) {
    if (type == TARN_TYPE_F16) {
        for (int i = 0; i < k; i++) out[i] = tarn_fp16_to_fp32(((const tarn_fp16_t *)row)[i]);
    } else if (type != TARN_TYPE_F32) {
        const block_q8_0 *b = (const block_q8_0 *)row;
        for (int i = 0; i < k / 32; i++) out[i] = tarn_fp16_to_fp32(b[i].d);
    }
}

// Every variant this processor runs, every column count; partner rows a
// gap apart from row to row, as a strided operand has them.
TEST(VecDotCols, EqualsTheOneRowFormAndTheReference) {
    const tarn_cpu_features *features = tarn_cpu_features_get();
    for (tarn_type type : kTypes) {
        const tarn_type partner = partner_of(type);
        for (int k : lengths(type)) {
            const std::vector<uint8_t> x = encode(type, random_floats(k, 1));
            // Float rows keep their element alignment.
            const size_t gap = is_float(type) ? 3 * 16 : 3 * sizeof(block_q8_0);
            const size_t row = tarn_row_size(partner, k), by = row + gap;
            const int per_col = type == TARN_TYPE_F16 ? k : k / 32;
            std::vector<uint8_t> y(by * TARN_CPU_VEC_DOT_MAX_COLS);
            std::vector<float> yd((size_t)(per_col * TARN_CPU_VEC_DOT_MAX_COLS) + 1);
            for (int c = 0; c < TARN_CPU_VEC_DOT_MAX_COLS; c++) {
                const std::vector<uint8_t> enc = encode(partner, random_floats(k, 10 + c));
                memcpy(y.data() + c * by, enc.data(), enc.size());
                widen(type, y.data() + c * by, k, yd.data() + c * per_col);
            }
            for (int v = 0; v < tarn_cpu_vec_dot_n_variants; v++) {
                const tarn_cpu_vec_dot_variant &var = tarn_cpu_vec_dot_variants[v];
                if (!tarn_cpu_isa_supported(features, var.level)) continue;
                const tarn_cpu_vec_dot_fn one       = tarn_cpu_vec_dot_for_type(&var, type);
                const tarn_cpu_vec_dot_cols_fn cols = tarn_cpu_vec_dot_cols_for_type(&var, type);
                ASSERT_NE(cols, nullptr) << var.isa;
                for (int nc = 1; nc <= TARN_CPU_VEC_DOT_MAX_COLS; nc++) {
                    const size_t bs = 5;
                    std::vector<float> s(bs * nc, NAN);
                    cols(k, s.data(), bs, x.data(), y.data(), by, yd.data(), nc);
                    for (int c = 0; c < nc; c++) {
                        SCOPED_TRACE(std::string(var.isa) + " " + tarn_type_name(type) + " k=" + std::to_string(k) +
                                     " nc=" + std::to_string(nc) + " column " + std::to_string(c));
                        float expect = NAN;
                        one(k, &expect, 0, x.data(), 0, y.data() + c * by, 0, 1);
                        EXPECT_EQ(s[c * bs], expect);
                        const reference r = reference_dot(type, partner, x.data(), y.data() + c * by, k);
                        EXPECT_NEAR(s[c * bs], r.value, tolerance(type, k, r));
                    }
                }
            }
        }
    }
}

struct context_deleter {
    void operator()(tarn_context *ctx) const { tarn_free(ctx); }
};

// The decoder's products: 1 to 9 columns (the last more than one call
// takes), in 1 or 2 batches over a weight matrix per batch, odd row counts.
TEST(VecDotCols, FewColumnProductsMatchTheReference) {
    std::unique_ptr<tarn_context, context_deleter> ctx(tarn_init({32 << 20, NULL, false}));
    tarn_threadpool_params pp = tarn_threadpool_params_default(4);
    threadpool_ptr pool(tarn_threadpool_new(&pp));
    const int64_t k = 160;
    for (tarn_type type : kTypes) {
        for (int64_t m : {37, 130}) {
            for (int64_t ne2 : {1, 2}) {
                tarn_tensor *a = tarn_new_tensor_3d(ctx.get(), type, k, m, ne2);
                for (int64_t r = 0; r < m * ne2; r++) {
                    const std::vector<uint8_t> enc = encode(type, random_floats(k, (unsigned)(100 + r)));
                    memcpy((char *)a->data + r * a->nb[1], enc.data(), enc.size());
                }
                for (int64_t n = 1; n <= 9; n++) {
                    tarn_tensor *b             = tarn_new_tensor_3d(ctx.get(), TARN_TYPE_F32, k, n, ne2);
                    const std::vector<float> f = random_floats((size_t)(k * n * ne2), (unsigned)n);
                    memcpy(b->data, f.data(), tarn_nbytes(b));
                    tarn_tensor *p = tarn_mul_mat(ctx.get(), a, b);
                    std::vector<reference> expect;
                    for (int64_t col = 0; col < n * ne2; col++) {
                        const std::vector<float> fc(f.begin() + col * k, f.begin() + (col + 1) * k);
                        const std::vector<uint8_t> y = encode(partner_of(type), fc);
                        for (int64_t row = 0; row < m; row++) {
                            const uint8_t *x = (const uint8_t *)a->data + (row + (col / n) * m) * a->nb[1];
                            expect.push_back(reference_dot(type, partner_of(type), x, y.data(), (int)k));
                        }
                    }
                    for (int threads = 1; threads <= 4; threads++) {
                        std::fill((float *)p->data, (float *)p->data + tarn_nelements(p), NAN);
                        run_mul_mat(pool.get(), threads, p);
                        for (int64_t i = 0; i < m * n * ne2; i++) {
                            ASSERT_NEAR(((float *)p->data)[i], expect[i].value, tolerance(type, k, expect[i]))
                                << tarn_type_name(type) << " m=" << m << " n=" << n << " ne2=" << ne2
                                << " threads=" << threads << " row " << i % m << " column " << i / m;
                        }
                    }
                }
            }
        }
    }
}

} // namespace
