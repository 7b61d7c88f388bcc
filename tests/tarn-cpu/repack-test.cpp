// Repacking buffer type: the merged byte layout, reads back in plain layout,
// the merged kernels of every variant and the products through the CPU
// backend against a double-precision reference (dequantized weights times
// Q8_0-converted activations), the supports test, and tensors that keep
// the plain layout.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dot-reference.h"
#include "kernels/amx/amx.h"
#include "kernels/gemm/gemm.h"
#include "kernels/quantize/quantize.h"
#include "kernels/repack/repack.h"
#include "mul-mat-runner.h"
#include "tarn-alloc.h"
#include "tarn-backend-impl.h"
#include "tarn-blas.h"
#include "tarn-cpu.h"
#include "tarn.h"

namespace {

struct context_deleter {
    void operator()(tarn_context *ctx) const { tarn_free(ctx); }
};
using context_ptr = std::unique_ptr<tarn_context, context_deleter>;

struct buffer_deleter {
    void operator()(tarn_backend_buffer *b) const { tarn_backend_buffer_free(b); }
};
using buffer_ptr = std::unique_ptr<tarn_backend_buffer, buffer_deleter>;

struct backend_deleter {
    void operator()(tarn_backend *b) const { tarn_backend_free(b); }
};
using backend_ptr = std::unique_ptr<tarn_backend, backend_deleter>;

context_ptr meta_context(int n_tensors = 8) {
    return context_ptr(tarn_init({(size_t)n_tensors * tarn_tensor_overhead() + tarn_graph_overhead(), NULL, true}));
}

// Plain rows of the type (m rows of k elements) from random values.
std::vector<uint8_t> plain_rows(tarn_type type, int64_t k, int64_t m, unsigned seed) {
    const std::vector<float> v = random_floats((size_t)(k * m), seed);
    std::vector<uint8_t> out;
    for (int64_t r = 0; r < m; r++) {
        const std::vector<float> row(v.begin() + r * k, v.begin() + (r + 1) * k);
        const std::vector<uint8_t> enc = encode(type, row);
        out.insert(out.end(), enc.begin(), enc.end());
    }
    return out;
}

// The merged layout is a processor choice: these tests need a vector variant
// (for Q8_0 one with an 8-bit dot product that cannot saturate).
bool has_merged_layout(tarn_type type = TARN_TYPE_Q4_0) {
    const tarn_cpu_repack_variant *k = tarn_cpu_repack_get();
    return k->level >= TARN_CPU_ISA_AVX2 && (type == TARN_TYPE_Q4_0 || k->gemm_q8_0_8x8 != nullptr);
}

// The types with a merged layout.
const tarn_type kMergedTypes[] = {TARN_TYPE_Q4_0, TARN_TYPE_Q8_0};

// Whether 8-bit-family weights are kept in the repacking buffer for the
// packed integer products.
bool keeps_plain_integer_weights() {
    return tarn_cpu_gemm_get()->level != TARN_CPU_ISA_SCALAR;
}

// Weights w (k x m) in a buffer of the repacking type, written from plain rows.
struct repacked_weights {
    tarn_type type;
    context_ptr ctx;
    buffer_ptr buffer;
    tarn_tensor *w;
    std::vector<uint8_t> plain;
};

repacked_weights make_weights(tarn_type type, int64_t k, int64_t m, unsigned seed) {
    repacked_weights r;
    r.type = type;
    r.ctx  = meta_context();
    r.w    = tarn_new_tensor_2d(r.ctx.get(), type, k, m);
    tarn_set_name(r.w, "w");
    r.buffer.reset(tarn_backend_alloc_ctx_tensors_from_buft(r.ctx.get(), tarn_backend_cpu_repack_buffer_type()));
    r.plain = plain_rows(type, k, m, seed);
    tarn_backend_tensor_set(r.w, r.plain.data(), 0, r.plain.size());
    return r;
}

// Reference of row r of the weights against one f32 activation row,
// converted to Q8_0 as the kernels convert it; returns value and magnitude.
reference reference_row(const repacked_weights &w, int64_t k, int64_t r, const std::vector<uint8_t> &y) {
    const uint8_t *x = w.plain.data() + r * tarn_row_size(w.type, k);
    return reference_dot(w.type, TARN_TYPE_Q8_0, x, y.data(), (int)k);
}

double tolerance(int64_t k, const reference &r) {
    return (double)(k / 32 + 8) * std::ldexp(1.0, -23) * r.magnitude + 1e-30;
}

std::vector<uint8_t> to_q8_0(const float *x, int64_t k) {
    std::vector<uint8_t> y(tarn_row_size(TARN_TYPE_Q8_0, k));
    quantize_row_q8_0(x, y.data(), k);
    return y;
}

// The kernels' block records of a Q8_0 row for weights of the given type.
std::vector<tarn_cpu_repack_yblock> yblocks(tarn_type type, const std::vector<uint8_t> &y) {
    std::vector<tarn_cpu_repack_yblock> out(y.size() / sizeof(block_q8_0));
    tarn_cpu_repack_yblocks(type, (const block_q8_0 *)y.data(), (int64_t)out.size(), out.data());
    return out;
}

// ---- layout ----

// Whole groups of 8 rows merged block by block; the rows after the last
// whole group keep their plain bytes.
TEST(RepackLayout, EightRowsMergedBlockByBlock) {
    for (tarn_type type : kMergedTypes) {
        if (!has_merged_layout(type)) continue;
        SCOPED_TRACE(tarn_type_name(type));
        const int64_t k = 96, m = 19, nb = k / 32;
        const size_t bsize = tarn_type_size(type), nq = bsize - 2;
        const uint8_t flip = type == TARN_TYPE_Q4_0 ? 0x88 : 0x80;
        repacked_weights r = make_weights(type, k, m, 1);
        ASSERT_NE(r.w->backend_extra, nullptr);
        const uint8_t *merged = (const uint8_t *)r.w->data;
        for (int64_t g = 0; g < m / 8; g++) {
            for (int64_t b = 0; b < nb; b++) {
                const uint8_t *blk = merged + (g * nb + b) * 8 * bsize;
                for (int row = 0; row < 8; row++) {
                    const uint8_t *src = r.plain.data() + ((g * 8 + row) * nb + b) * bsize;
                    EXPECT_EQ(memcmp(blk + 2 * row, src, 2), 0) << "scales first";
                    for (size_t j = 0; j < nq; j++) {
                        // Chunk c of 8 bytes comes from row c mod 8.
                        const size_t chunk = (j / 8) * 8 + row;
                        EXPECT_EQ(blk[16 + chunk * 8 + j % 8], src[2 + j] ^ flip)
                            << "group " << g << " block " << b << " row " << row << " byte " << j;
                    }
                }
            }
        }
        const size_t tail = (m / 8) * 8 * tarn_row_size(type, k);
        EXPECT_EQ(memcmp(merged + tail, r.plain.data() + tail, r.plain.size() - tail), 0) << "rows after the groups";
    }
}

TEST(RepackLayout, ReadsBackPlainBytesInAnyRange) {
    for (tarn_type type : kMergedTypes) {
        if (!has_merged_layout(type)) continue;
        SCOPED_TRACE(tarn_type_name(type));
        const int64_t k = 160, m = 27;
        repacked_weights r = make_weights(type, k, m, 2);
        std::vector<uint8_t> all(r.plain.size());
        tarn_backend_tensor_get(r.w, all.data(), 0, all.size());
        EXPECT_EQ(all, r.plain);
        const size_t row = tarn_row_size(type, k);
        // Ranges inside one row, across a group boundary, ending mid-block,
        // across the last group into the plain rows, and inside those.
        const size_t ranges[][2] = {{3, 5},
                                    {7 * row + 11, 2 * row},
                                    {8 * row, 8 * row},
                                    {20 * row, 6 * row},
                                    {r.plain.size() - 9, 9},
                                    {25 * row + 1, row}};
        for (const auto &rg : ranges) {
            std::vector<uint8_t> part(rg[1]);
            tarn_backend_tensor_get(r.w, part.data(), rg[0], rg[1]);
            EXPECT_TRUE(std::equal(part.begin(), part.end(), r.plain.begin() + rg[0])) << rg[0] << "+" << rg[1];
        }
    }
}

// A fill writes plain bytes: the merged bytes change accordingly and the
// rest of each group is kept.
TEST(RepackLayout, MemsetFillsPlainBytes) {
    for (tarn_type type : kMergedTypes) {
        if (!has_merged_layout(type)) continue;
        SCOPED_TRACE(tarn_type_name(type));
        const int64_t k = 64, m = 21;
        repacked_weights r = make_weights(type, k, m, 3);
        const size_t row   = tarn_row_size(type, k);
        for (const size_t off : {5 * row + 3, 14 * row + 7}) {
            const size_t n = 3 * row + 40;
            tarn_backend_tensor_memset(r.w, 0x5A, off, n);
            std::fill(r.plain.begin() + off, r.plain.begin() + off + n, 0x5A);
        }
        std::vector<uint8_t> all(r.plain.size());
        tarn_backend_tensor_get(r.w, all.data(), 0, all.size());
        EXPECT_EQ(all, r.plain);
    }
}

// Fewer than 8 rows, types without merged kernels, and batches of matrices.
TEST(RepackLayout, TensorsWithoutALayoutStayPlain) {
    const struct {
        tarn_type type;
        int64_t m, ne2;
    } cases[] = {{TARN_TYPE_Q4_0, 7, 1},  {TARN_TYPE_Q4_0, 1, 1},  {TARN_TYPE_Q8_0, 5, 1},
                 {TARN_TYPE_Q5_0, 16, 1}, {TARN_TYPE_Q4_0, 16, 2}, {TARN_TYPE_Q8_0, 16, 3}};
    for (const auto &c : cases) {
        context_ptr ctx = meta_context();
        tarn_tensor *t  = tarn_new_tensor_3d(ctx.get(), c.type, 64, c.m, c.ne2);
        buffer_ptr buffer(tarn_backend_alloc_ctx_tensors_from_buft(ctx.get(), tarn_backend_cpu_repack_buffer_type()));
        std::vector<uint8_t> bytes(tarn_nbytes(t));
        for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (uint8_t)(i * 37);
        tarn_backend_tensor_set(t, bytes.data(), 0, bytes.size());
        EXPECT_EQ(t->backend_extra, nullptr) << tarn_type_name(c.type) << " " << c.m << " rows x " << c.ne2;
        EXPECT_EQ(memcmp(t->data, bytes.data(), bytes.size()), 0) << tarn_type_name(c.type) << " " << c.m;
    }
    // Q8_0 merges only where a variant multiplies it exactly.
    repacked_weights q8 = make_weights(TARN_TYPE_Q8_0, 64, 16, 4);
    EXPECT_EQ(q8.w->backend_extra != nullptr, has_merged_layout(TARN_TYPE_Q8_0));
}

TEST(RepackLayoutDeathTest, PartialWriteOfAMergedTensorAborts) {
    if (!has_merged_layout()) GTEST_SKIP() << "no vector variant of the merged kernels";
    repacked_weights r = make_weights(TARN_TYPE_Q4_0, 64, 8, 5);
    EXPECT_DEATH(tarn_backend_tensor_set(r.w, r.plain.data(), 0, r.plain.size() - 18), "size == tarn_nbytes");
    EXPECT_DEATH(tarn_backend_tensor_set(r.w, r.plain.data(), 18, r.plain.size() - 18), "offset == 0");
}

TEST(RepackLayout, LogsTheChosenLayout) {
    for (tarn_type type : kMergedTypes) {
        if (!has_merged_layout(type)) continue;
        std::vector<std::string> lines;
        tarn_log_set(
            [](tarn_log_level level, const char *text, void *data) {
                if (level == TARN_LOG_LEVEL_DEBUG) ((std::vector<std::string> *)data)->push_back(text);
            },
            &lines);
        repacked_weights r = make_weights(type, 64, 8, 6);
        tarn_log_set(NULL, NULL);
        ASSERT_EQ(lines.size(), 1u);
        const std::string want = std::string(": repack tensor w with ") + tarn_type_name(type) + "_8x8\n";
        EXPECT_NE(lines[0].find(want), std::string::npos) << lines[0];
    }
}

// ---- kernels ----

// Every variant this processor runs, for every count of right rows it
// takes, over group counts and odd block counts.
TEST(RepackKernels, EveryVariantMatchesTheReference) {
    const tarn_cpu_features *features = tarn_cpu_features_get();
    for (tarn_type type : kMergedTypes) {
        if (!has_merged_layout(type)) continue;
        for (int64_t k : {32, 96, 384, 1120}) {
            const int64_t m    = 24;
            repacked_weights r = make_weights(type, k, m, 7);
            std::vector<std::vector<uint8_t>> ys;
            std::vector<std::vector<tarn_cpu_repack_yblock>> recs;
            for (int c = 0; c < TARN_CPU_REPACK_MAX_COLS; c++) {
                const std::vector<float> f = random_floats((size_t)k, 100 + c);
                ys.push_back(to_q8_0(f.data(), k));
                recs.push_back(yblocks(type, ys.back()));
            }
            for (int v = 0; v < tarn_cpu_repack_n_variants; v++) {
                const tarn_cpu_repack_variant &var = tarn_cpu_repack_variants[v];
                if (!tarn_cpu_isa_supported(features, var.level)) continue;
                const tarn_cpu_repack_gemm_fn gemm = type == TARN_TYPE_Q4_0 ? var.gemm_q4_0_8x8 : var.gemm_q8_0_8x8;
                if (gemm == nullptr) continue;
                for (int nc = 1; nc <= var.max_cols; nc++) {
                    std::vector<float> out[TARN_CPU_REPACK_MAX_COLS];
                    float *s[TARN_CPU_REPACK_MAX_COLS];
                    const void *y[TARN_CPU_REPACK_MAX_COLS];
                    const tarn_cpu_repack_yblock *yb[TARN_CPU_REPACK_MAX_COLS];
                    // Right rows start at a different one per count, so each row meets every position.
                    for (int c = 0; c < nc; c++) {
                        const int pick = (c + nc) % TARN_CPU_REPACK_MAX_COLS;
                        out[c].assign((size_t)m, NAN);
                        s[c]  = out[c].data();
                        y[c]  = ys[pick].data();
                        yb[c] = recs[pick].data();
                    }
                    gemm((int)k, s, r.w->data, (int)(m / 8), y, yb, nc);
                    for (int64_t row = 0; row < m; row++) {
                        for (int c = 0; c < nc; c++) {
                            const reference ref = reference_row(r, k, row, ys[(c + nc) % TARN_CPU_REPACK_MAX_COLS]);
                            EXPECT_NEAR(out[c][row], ref.value, tolerance(k, ref))
                                << tarn_type_name(type) << " " << var.isa << " k=" << k << " rows per call " << nc
                                << " row " << row << " column " << c;
                        }
                    }
                }
            }
        }
    }
}

// ---- products through the CPU backend ----

// w (k x m) in the repacking buffer times x (k x n x ne12, f32) on the CPU
// backend with the given thread count; checks every output.
void check_product(tarn_type type, int64_t k, int64_t m, int64_t n, int64_t ne12, int threads, bool expect_merged,
                   bool expect_supported) {
    SCOPED_TRACE(std::string(tarn_type_name(type)) + " k=" + std::to_string(k) + " m=" + std::to_string(m) +
                 " n=" + std::to_string(n) + " ne12=" + std::to_string(ne12) + " threads=" + std::to_string(threads));
    repacked_weights r = make_weights(type, k, m, (unsigned)(k + m + n));
    ASSERT_EQ(r.w->backend_extra != nullptr, expect_merged);
    context_ptr ctx  = meta_context();
    tarn_tensor *x   = tarn_new_tensor_3d(ctx.get(), TARN_TYPE_F32, k, n, ne12);
    tarn_tensor *out = tarn_mul_mat(ctx.get(), r.w, x);
    buffer_ptr buffer(tarn_backend_alloc_ctx_tensors_from_buft(ctx.get(), tarn_backend_cpu_buffer_type()));
    const std::vector<float> xv = random_floats((size_t)(k * n * ne12), (unsigned)(7 * n + threads));
    tarn_backend_tensor_set(x, xv.data(), 0, tarn_nbytes(x));
    tarn_backend_dev_t dev = tarn_backend_reg_dev_get(tarn_backend_cpu_reg(), 0);
    ASSERT_EQ(tarn_backend_dev_supports_op(dev, out), expect_supported);
    backend_ptr backend(tarn_backend_dev_init(dev, nullptr));
    tarn_backend_cpu_set_n_threads(backend.get(), threads);
    tarn_cgraph *graph = tarn_new_graph(ctx.get());
    tarn_build_forward_expand(graph, out);
    std::vector<float> nan(tarn_nelements(out), NAN);
    tarn_backend_tensor_set(out, nan.data(), 0, tarn_nbytes(out));
    ASSERT_EQ(tarn_backend_graph_compute(backend.get(), graph), TARN_STATUS_SUCCESS);
    std::vector<float> got(tarn_nelements(out));
    tarn_backend_tensor_get(out, got.data(), 0, tarn_nbytes(out));
    for (int64_t col = 0; col < n * ne12; col++) {
        const std::vector<uint8_t> y = to_q8_0(xv.data() + col * k, k);
        for (int64_t row = 0; row < m; row++) {
            const reference ref = reference_row(r, k, row, y);
            ASSERT_NEAR(got[col * m + row], ref.value, tolerance(k, ref)) << "row " << row << " column " << col;
        }
    }
}

TEST(RepackProduct, DecoderColumnsOnOneToFourThreads) {
    for (tarn_type type : kMergedTypes) {
        if (!has_merged_layout(type)) continue;
        for (int64_t n = 1; n <= 17; n++) {
            for (int threads = 1; threads <= 4; threads++) check_product(type, 384, 64, n, 1, threads, true, true);
        }
    }
}

const struct {
    int64_t k, m, n, ne12;
} kProductCases[] = {
    {96, 8, 15, 1},   // one group, odd columns: several calls plus leftovers
    {64, 40, 5, 3},   // batches of the right operand share the 2-D weight
    {32, 1024, 1, 1}, // one column, one block
    {96, 27, 5, 1},   // three rows after the last whole group
    {64, 9, 11, 2},   // one group and one plain row
    // From 16 columns on, split back into plain rows a panel at a time:
    {96, 8, 33, 1},     // one group: a partial panel
    {1120, 136, 17, 1}, // odd block count over three stretches, 17 groups
    {256, 520, 70, 1},  // many chunks from the counter
    {64, 40, 6, 3},     // batches sharing the 2-D weight
    {128, 45, 20, 1},   // the last panel holds a group and five plain rows
    {64, 71, 16, 2},    // a panel of groups, then groups and plain rows
};

TEST(RepackProduct, ShapesAndBatches) {
    for (tarn_type type : kMergedTypes) {
        if (!has_merged_layout(type)) continue;
        for (const auto &c : kProductCases) {
            for (int threads : {1, 3}) check_product(type, c.k, c.m, c.n, c.ne12, threads, true, true);
        }
    }
}

// The same products with the integer panels on the matrix unit's tile
// layout: the plain loops over the tile panels everywhere, the tile kernel
// where this process is granted tiles.
TEST(RepackProduct, ShapesAndBatchesOnTilePanels) {
    for (tarn_type type : kMergedTypes) {
        if (!has_merged_layout(type)) continue;
        for (tarn_cpu_amx_mode mode : {TARN_CPU_AMX_REFERENCE, TARN_CPU_AMX_TILES}) {
            if (mode == TARN_CPU_AMX_TILES && !tarn_cpu_amx_available()) continue;
            tarn_cpu_amx_set_mode(mode);
            for (const auto &c : kProductCases) {
                for (int threads : {1, 3}) check_product(type, c.k, c.m, c.n, c.ne12, threads, true, true);
                if (HasFatalFailure()) break;
            }
            tarn_cpu_amx_set_mode(tarn_cpu_amx_default_mode);
        }
    }
}

// 6 rows keep the plain layout: the plain kernel computes them.
TEST(RepackProduct, PlainTensorsUseThePlainKernel) {
    for (tarn_type type : kMergedTypes) {
        for (int threads : {1, 2}) check_product(type, 128, 6, 6, 1, threads, false, keeps_plain_integer_weights());
        for (int threads : {1, 2}) check_product(type, 128, 6, 40, 1, threads, false, keeps_plain_integer_weights());
    }
}

// Rows gathered from a merged table through the CPU backend equal the plain
// rows decoded, from whole groups and from the plain rows after them.
TEST(RepackRows, GatheredFromTheMergedLayout) {
    for (tarn_type type : kMergedTypes) {
        if (!has_merged_layout(type)) continue;
        SCOPED_TRACE(tarn_type_name(type));
        const int64_t k = 96, m = 29;
        repacked_weights r = make_weights(type, k, m, 11);
        ASSERT_NE(r.w->backend_extra, nullptr);
        const std::vector<int32_t> ids = {0, 7, 8, 28, 24, 13, 23, 25, 7, 27};
        context_ptr ctx                = meta_context();
        tarn_tensor *idx               = tarn_new_tensor_1d(ctx.get(), TARN_TYPE_I32, (int64_t)ids.size());
        tarn_tensor *out               = tarn_get_rows(ctx.get(), r.w, idx);
        buffer_ptr buffer(tarn_backend_alloc_ctx_tensors_from_buft(ctx.get(), tarn_backend_cpu_buffer_type()));
        tarn_backend_tensor_set(idx, ids.data(), 0, tarn_nbytes(idx));
        tarn_backend_dev_t dev = tarn_backend_reg_dev_get(tarn_backend_cpu_reg(), 0);
        ASSERT_TRUE(tarn_backend_dev_supports_op(dev, out));
        backend_ptr backend(tarn_backend_dev_init(dev, nullptr));
        tarn_cgraph *graph = tarn_new_graph(ctx.get());
        tarn_build_forward_expand(graph, out);
        for (int threads : {1, 3}) {
            tarn_backend_cpu_set_n_threads(backend.get(), threads);
            ASSERT_EQ(tarn_backend_graph_compute(backend.get(), graph), TARN_STATUS_SUCCESS);
            std::vector<float> got(tarn_nelements(out));
            tarn_backend_tensor_get(out, got.data(), 0, tarn_nbytes(out));
            for (size_t p = 0; p < ids.size(); p++) {
                const std::vector<double> want = decode(type, r.plain.data() + ids[p] * tarn_row_size(type, k), (int)k);
                for (int64_t j = 0; j < k; j++) {
                    ASSERT_EQ(got[p * k + j], (float)want[j]) << "row " << ids[p] << " element " << j;
                }
            }
        }
    }
}

// ---- placement ----

TEST(RepackBufferType, ListedAsExtraNotHost) {
    tarn_backend_dev_t dev = tarn_backend_reg_dev_get(tarn_backend_cpu_reg(), 0);
    auto get_extra         = (tarn_backend_dev_get_extra_bufts_t)tarn_backend_reg_get_proc_address(
                tarn_backend_cpu_reg(), "tarn_backend_dev_get_extra_bufts");
    ASSERT_NE(get_extra, nullptr);
    tarn_backend_buffer_type_t *extra = get_extra(dev);
    ASSERT_EQ(extra[0], tarn_backend_cpu_repack_buffer_type());
    EXPECT_EQ(extra[1], nullptr);
    EXPECT_STREQ(tarn_backend_buft_name(extra[0]), "CPU_REPACK");
    EXPECT_FALSE(tarn_backend_buft_is_host(extra[0]));
    EXPECT_EQ(tarn_backend_buft_get_device(extra[0]), dev);
    EXPECT_TRUE(tarn_backend_dev_supports_buft(dev, extra[0]));
    tarn_backend_dev_t blas = tarn_backend_reg_dev_get(tarn_backend_blas_reg(), 0);
    EXPECT_FALSE(tarn_backend_dev_supports_buft(blas, extra[0])) << "products with merged weights stay on the CPU";
}

// Which plain weights the supports test keeps for the CPU's packed integer
// products: 2-D Q8_0, Q5_0 and Q4_0 matrices only.
TEST(RepackBufferType, KeepsEightBitFamilyMatricesForThePackedProducts) {
    tarn_backend_dev_t dev = tarn_backend_reg_dev_get(tarn_backend_cpu_reg(), 0);
    const struct {
        tarn_type type;
        int64_t ne2;
        bool kept;
    } cases[] = {
        {TARN_TYPE_Q8_0, 1, true},  {TARN_TYPE_Q5_0, 1, true},  {TARN_TYPE_F16, 1, false},
        {TARN_TYPE_Q4_K, 1, false}, {TARN_TYPE_Q8_0, 2, false},
    };
    for (const auto &c : cases) {
        context_ptr ctx = meta_context(8);
        tarn_tensor *w  = tarn_new_tensor_3d(ctx.get(), c.type, 256, 24, c.ne2);
        buffer_ptr weights(tarn_backend_alloc_ctx_tensors_from_buft(ctx.get(), tarn_backend_cpu_repack_buffer_type()));
        context_ptr act = meta_context(8);
        tarn_tensor *x  = tarn_new_tensor_3d(act.get(), TARN_TYPE_F32, 256, 40, c.ne2);
        EXPECT_EQ(tarn_backend_dev_supports_op(dev, tarn_mul_mat(act.get(), w, x)),
                  c.kept && keeps_plain_integer_weights())
            << tarn_type_name(c.type) << " ne2=" << c.ne2;
    }
}

// The supports test with weights in the repacking buffer, as the model
// loader probes it: the right operand not placed yet, or in host memory.
TEST(RepackBufferType, SupportsMatrixProductsOfMergeableWeights) {
    if (!has_merged_layout()) GTEST_SKIP() << "no vector variant of the merged kernels";
    tarn_backend_dev_t dev = tarn_backend_reg_dev_get(tarn_backend_cpu_reg(), 0);
    context_ptr ctx        = meta_context(32);
    tarn_tensor *wq        = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_Q4_0, 64, 16);
    tarn_tensor *wodd      = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_Q4_0, 64, 6);
    buffer_ptr weights(tarn_backend_alloc_ctx_tensors_from_buft(ctx.get(), tarn_backend_cpu_repack_buffer_type()));
    context_ptr act  = meta_context(32);
    tarn_tensor *x32 = tarn_new_tensor_2d(act.get(), TARN_TYPE_F32, 64, 3);
    tarn_tensor *x16 = tarn_new_tensor_2d(act.get(), TARN_TYPE_F16, 64, 3);
    tarn_tensor *ids = tarn_new_tensor_1d(act.get(), TARN_TYPE_I32, 3);
    EXPECT_TRUE(tarn_backend_dev_supports_op(dev, tarn_mul_mat(act.get(), wq, x32))) << "x not placed yet";
    EXPECT_FALSE(tarn_backend_dev_supports_op(dev, tarn_mul_mat(act.get(), wq, x16)));
    EXPECT_TRUE(tarn_backend_dev_supports_op(dev, tarn_get_rows(act.get(), wq, ids))) << "rows read through the layout";
    // Weights that keep the plain layout are only there for the packed integer products.
    EXPECT_FALSE(tarn_backend_dev_supports_op(dev, tarn_get_rows(act.get(), wodd, ids)));
    EXPECT_EQ(tarn_backend_dev_supports_op(dev, tarn_mul_mat(act.get(), wodd, x32)), keeps_plain_integer_weights());
    buffer_ptr host(tarn_backend_alloc_ctx_tensors_from_buft(act.get(), tarn_backend_cpu_buffer_type()));
    EXPECT_TRUE(tarn_backend_dev_supports_op(dev, tarn_mul_mat(act.get(), wq, x32))) << "x in host memory";
    context_ptr other = meta_context();
    tarn_tensor *xr   = tarn_new_tensor_2d(other.get(), TARN_TYPE_F32, 64, 3);
    buffer_ptr in_repack(tarn_backend_alloc_ctx_tensors_from_buft(other.get(), tarn_backend_cpu_repack_buffer_type()));
    EXPECT_FALSE(tarn_backend_dev_supports_op(dev, tarn_mul_mat(act.get(), wq, xr))) << "x not in host memory";
}

} // namespace
