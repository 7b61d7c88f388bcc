// BLAS backend: registry entry and device, the support test and its size
// edge, matrix products of f32, binary16 and quantized weights with batch
// broadcasting, the threaded weight conversion, outer products and the
// assertion paths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <cblas.h>

#include "tarn-backend.h"
#include "tarn-cpu.h"
#include "tarn-blas.h"
#include "tarn-backend-impl.h"
#include "tarn-blas/tarn-blas-impl.h"
#include "kernels/amx/amx.h"
#include "ops-mul-mat.h"
#include "threadpool.h"
#include "tarn.h"

namespace {

struct context_deleter {
    void operator()(tarn_context *ctx) const { tarn_free(ctx); }
};
using context_ptr = std::unique_ptr<tarn_context, context_deleter>;

struct backend_deleter {
    void operator()(tarn_backend_t b) const { tarn_backend_free(b); }
};
using backend_ptr = std::unique_ptr<tarn_backend, backend_deleter>;

context_ptr new_context(size_t bytes) {
    tarn_context_params params = {bytes, NULL, false};
    return context_ptr(tarn_init(params));
}

void fill_random(tarn_tensor *t, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    const int64_t n = tarn_nelements(t);
    std::vector<float> v(n);
    for (float &x : v) x = dist(gen);
    if (t->type == TARN_TYPE_F32) {
        memcpy(t->data, v.data(), n * sizeof(float));
    } else {
        tarn_quantize_chunk(t->type, v.data(), t->data, 0, n / t->ne[0], t->ne[0], NULL);
    }
}

// Row r of matrix (i2, i3) of t as doubles, through the type's converter.
std::vector<double> row_of(const tarn_tensor *t, int64_t r, int64_t i2, int64_t i3) {
    const char *p = (const char *)t->data + r * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
    std::vector<float> f(t->ne[0]);
    if (t->type == TARN_TYPE_F32) {
        memcpy(f.data(), p, f.size() * sizeof(float));
    } else {
        tarn_get_type_traits(t->type)->to_f32_row(p, f.data(), t->ne[0]);
    }
    return std::vector<double>(f.begin(), f.end());
}

// Checks dst = src1 x src0^T with broadcasting in double precision. The
// weights enter as their f32 conversions; sgemm sums in f32.
void expect_product(const tarn_tensor *dst) {
    const tarn_tensor *a = dst->src[0], *b = dst->src[1];
    const int64_t r2 = b->ne[2] / a->ne[2], r3 = b->ne[3] / a->ne[3];
    double worst = 0.0;
    for (int64_t i3 = 0; i3 < dst->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < dst->ne[2]; i2++) {
            for (int64_t i1 = 0; i1 < dst->ne[1]; i1++) {
                const std::vector<double> y = row_of(b, i1, i2, i3);
                for (int64_t i0 = 0; i0 < dst->ne[0]; i0++) {
                    const std::vector<double> x = row_of(a, i0, i2 / r2, i3 / r3);
                    double want = 0.0, mag = 0.0;
                    for (size_t k = 0; k < x.size(); k++) want += x[k] * y[k], mag += std::fabs(x[k] * y[k]);
                    const float got  = *(const float *)((const char *)dst->data + i0 * dst->nb[0] + i1 * dst->nb[1] +
                                                       i2 * dst->nb[2] + i3 * dst->nb[3]);
                    const double tol = (double)x.size() * std::ldexp(1.0, -23) * mag;
                    ASSERT_NEAR(got, want, tol) << "at " << i0 << "," << i1 << "," << i2 << "," << i3;
                    worst = std::max(worst, std::fabs(got - want));
                }
            }
        }
    }
}

void compute(tarn_backend_t backend, tarn_context *ctx, tarn_tensor *out) {
    tarn_cgraph *graph = tarn_new_graph(ctx);
    tarn_build_forward_expand(graph, out);
    ASSERT_EQ(tarn_backend_graph_compute(backend, graph), TARN_STATUS_SUCCESS);
}

TEST(BlasRegistry, EntryAndDevice) {
    tarn_backend_reg_t reg = tarn_backend_blas_reg();
    EXPECT_STREQ(tarn_backend_reg_name(reg), "BLAS");
    ASSERT_EQ(tarn_backend_reg_dev_count(reg), 1u);
    tarn_backend_dev_t dev = tarn_backend_reg_dev_get(reg, 0);
    EXPECT_STREQ(tarn_backend_dev_name(dev), "BLAS");
    const std::string description = tarn_backend_dev_description(dev);
    EXPECT_EQ(description.rfind(std::string("OpenBLAS ") + openblas_get_corename() + " kernels", 0), 0u) << description;
    EXPECT_EQ(description.find("fallback") != std::string::npos,
              tarn_blas_core_is_fallback(openblas_get_corename(), tarn_blas_cpu_simd()))
        << description;
    EXPECT_EQ(tarn_backend_dev_type(dev), TARN_BACKEND_DEVICE_TYPE_ACCELERATOR);
    tarn_backend_dev_props props;
    tarn_backend_dev_get_props(dev, &props);
    EXPECT_EQ(props.memory_free, 0u);
    EXPECT_EQ(props.memory_total, 0u);
    EXPECT_FALSE(props.caps.async);
    EXPECT_FALSE(props.caps.host_buffer);
    EXPECT_TRUE(props.caps.buffer_from_host_ptr);
    EXPECT_FALSE(props.caps.events);
    EXPECT_EQ(tarn_backend_dev_buffer_type(dev), tarn_backend_cpu_buffer_type());
    EXPECT_TRUE(tarn_backend_dev_supports_buft(dev, tarn_backend_cpu_buffer_type()));
    EXPECT_EQ(tarn_backend_reg_get_proc_address(reg, "tarn_backend_set_n_threads"),
              (void *)tarn_backend_blas_set_n_threads);
    EXPECT_EQ(tarn_backend_reg_get_proc_address(reg, "tarn_backend_get_features"), nullptr);
}

TEST(BlasRegistry, RegisteredBeforeTheCpu) {
    bool found = false;
    for (size_t i = 0; i < tarn_backend_reg_count(); i++) {
        const std::string name = tarn_backend_reg_name(tarn_backend_reg_get(i));
        if (name == "BLAS") found = true;
        if (name == "CPU") {
            EXPECT_TRUE(found) << "CPU registered before BLAS";
        }
    }
    EXPECT_TRUE(found);
}

TEST(BlasRegistryDeathTest, AnyOtherDeviceIndexAborts) {
    EXPECT_DEATH(tarn_backend_reg_dev_get(tarn_backend_blas_reg(), 1), "index == 0");
}

TEST(BlasBackend, IdentifiesItself) {
    backend_ptr backend(tarn_backend_blas_init());
    EXPECT_TRUE(tarn_backend_is_blas(backend.get()));
    EXPECT_FALSE(tarn_backend_is_blas(nullptr));
    EXPECT_STREQ(tarn_backend_name(backend.get()), "BLAS");
    backend_ptr from_dev(tarn_backend_dev_init(tarn_backend_reg_dev_get(tarn_backend_blas_reg(), 0), NULL));
    EXPECT_TRUE(tarn_backend_is_blas(from_dev.get()));
}

TEST(BlasBackendDeathTest, ThreadCountOfAnotherBackendAborts) {
    tarn_guid other_guid = {1};
    tarn_backend other   = {&other_guid, {}, NULL, NULL};
    EXPECT_DEATH(tarn_backend_blas_set_n_threads(&other, 2), "tarn_backend_is_blas\\(backend_blas\\)");
}

// A product needs contiguous operands, an f32 right operand, at least 32
// result rows and columns and a reduction of at least 32, and a left operand
// that converts to f32.
TEST(BlasSupport, SizeEdgeAndTypes) {
    tarn_blas_set_takes_products(true);
    tarn_cpu_amx_set_mode(TARN_CPU_AMX_OFF); // binary16 products on the f32 panels
    context_ptr ctx        = new_context(16 << 20);
    tarn_backend_dev_t dev = tarn_backend_reg_dev_get(tarn_backend_blas_reg(), 0);
    struct shape {
        tarn_type wtype;
        int64_t k, m, n;
        bool supported;
    } cases[] = {
        {TARN_TYPE_F32, 32, 32, 32, true},  {TARN_TYPE_F32, 32, 31, 32, false}, {TARN_TYPE_F32, 32, 32, 31, false},
        {TARN_TYPE_F32, 31, 32, 32, false}, {TARN_TYPE_F16, 64, 64, 64, true},  {TARN_TYPE_Q4_0, 64, 64, 64, true},
        {TARN_TYPE_Q8_0, 64, 40, 33, true}, {TARN_TYPE_I32, 64, 64, 64, false},
    };
    for (const shape &c : cases) {
        tarn_tensor *a = tarn_new_tensor_2d(ctx.get(), c.wtype, c.k, c.m);
        tarn_tensor *b = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, c.k, c.n);
        tarn_tensor *p = tarn_mul_mat(ctx.get(), a, b);
        EXPECT_EQ(tarn_backend_dev_supports_op(dev, p), c.supported)
            << tarn_type_name(c.wtype) << " k=" << c.k << " m=" << c.m << " n=" << c.n;
    }
    // A transposed right operand is refused; an f16 right operand too.
    tarn_tensor *a  = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, 64, 64);
    tarn_tensor *bt = tarn_transpose(ctx.get(), tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, 64, 64));
    EXPECT_FALSE(tarn_backend_dev_supports_op(dev, tarn_mul_mat(ctx.get(), a, bt)));
    tarn_tensor *bh = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F16, 64, 64);
    EXPECT_FALSE(tarn_backend_dev_supports_op(dev, tarn_mul_mat(ctx.get(), a, bh)));
    EXPECT_FALSE(tarn_backend_dev_supports_op(dev, tarn_add(ctx.get(), a, a)));
    EXPECT_TRUE(tarn_backend_dev_supports_op(dev, tarn_transpose(ctx.get(), a)));
    tarn_cpu_amx_set_mode(tarn_cpu_amx_default_mode);
}

// Where the CPU backend runs binary16 weights on bf16 tile panels (here
// their plain loops, which any processor runs), it is faster than an f32
// library: the device leaves those products to it and keeps f32 ones.
TEST(BlasSupport, BinaryHalfProductsLeftToTilePanels) {
    tarn_blas_set_takes_products(true);
    context_ptr ctx        = new_context(16 << 20);
    tarn_backend_dev_t dev = tarn_backend_reg_dev_get(tarn_backend_blas_reg(), 0);
    tarn_tensor *x         = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, 64, 64);
    tarn_tensor *half      = tarn_mul_mat(ctx.get(), tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F16, 64, 64), x);
    tarn_tensor *single    = tarn_mul_mat(ctx.get(), tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, 64, 64), x);
    tarn_cpu_amx_set_mode(TARN_CPU_AMX_REFERENCE);
    EXPECT_FALSE(tarn_backend_dev_supports_op(dev, half));
    EXPECT_TRUE(tarn_backend_dev_supports_op(dev, single));
    tarn_cpu_amx_set_mode(TARN_CPU_AMX_OFF);
    EXPECT_TRUE(tarn_backend_dev_supports_op(dev, half));
    tarn_cpu_amx_set_mode(tarn_cpu_amx_default_mode);
    EXPECT_EQ(tarn_backend_dev_supports_op(dev, half), !tarn_cpu_amx_bf16_available());
}

// A library on a core with narrower kernels than the processor's is slower
// than the CPU backend: the device then takes no product, while outer
// products (which only it runs) stay.
TEST(BlasSupport, FallbackCoreTakesNoProducts) {
    context_ptr ctx        = new_context(16 << 20);
    tarn_backend_dev_t dev = tarn_backend_reg_dev_get(tarn_backend_blas_reg(), 0);
    tarn_tensor *a         = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, 64, 64);
    tarn_tensor *b         = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, 64, 64);
    tarn_tensor *product   = tarn_mul_mat(ctx.get(), a, b);
    tarn_tensor *outer     = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, 64, 64);
    outer->op              = TARN_OP_OUT_PROD;
    outer->src[0]          = a;
    outer->src[1]          = b;
    tarn_blas_set_takes_products(false);
    EXPECT_FALSE(tarn_backend_dev_supports_op(dev, product));
    EXPECT_TRUE(tarn_backend_dev_supports_op(dev, outer));
    tarn_blas_set_takes_products(true);
    EXPECT_TRUE(tarn_backend_dev_supports_op(dev, product));
}

TEST(BlasCore, FallbackAgainstTheProcessor) {
    struct fallback_case {
        const char *core;
        tarn_blas_simd cpu;
        bool fallback;
    } cases[] = {
        {"Prescott", TARN_BLAS_SIMD_AVX512, true},
        {"Prescott", TARN_BLAS_SIMD_AVX2, true},
        {"Prescott", TARN_BLAS_SIMD_SSE, false},
        {"Sandybridge", TARN_BLAS_SIMD_AVX2, true},
        {"Haswell", TARN_BLAS_SIMD_AVX512, true},
        {"HASWELL", TARN_BLAS_SIMD_AVX2, false},
        {"Zen", TARN_BLAS_SIMD_AVX2, false},
        {"SkylakeX", TARN_BLAS_SIMD_AVX512, false},
        {"SapphireRapids", TARN_BLAS_SIMD_AVX512, false},
        {"Opteron_SSE3", TARN_BLAS_SIMD_AVX, true},
        {"NewCore9000", TARN_BLAS_SIMD_AVX512, false},
        {nullptr, TARN_BLAS_SIMD_AVX512, false},
    };
    for (const fallback_case &c : cases) {
        EXPECT_EQ(tarn_blas_core_is_fallback(c.core, c.cpu), c.fallback) << (c.core ? c.core : "null") << " " << c.cpu;
    }
    EXPECT_EQ(tarn_blas_core_simd("Opteron"), TARN_BLAS_SIMD_SSE);
    EXPECT_EQ(tarn_blas_core_simd(""), TARN_BLAS_SIMD_UNKNOWN);
    EXPECT_EQ(tarn_blas_cpu_simd() == TARN_BLAS_SIMD_AVX512, tarn_cpu_has_avx512() != 0);
}

struct product_case {
    tarn_type wtype;
    int64_t k, m, n, ne02, ne03, ne12, ne13;
};

class BlasProduct : public ::testing::TestWithParam<product_case> {};

TEST_P(BlasProduct, MatchesDoubleReference) {
    const product_case c = GetParam();
    context_ptr ctx      = new_context(64 << 20);
    tarn_tensor *a       = tarn_new_tensor_4d(ctx.get(), c.wtype, c.k, c.m, c.ne02, c.ne03);
    tarn_tensor *b       = tarn_new_tensor_4d(ctx.get(), TARN_TYPE_F32, c.k, c.n, c.ne12, c.ne13);
    fill_random(a, 1);
    fill_random(b, 2);
    tarn_tensor *p = tarn_mul_mat(ctx.get(), a, b);
    backend_ptr backend(tarn_backend_blas_init());
    // Each thread count is held to the reference on its own: how the
    // library's kernel sums the edge rows of a share depends on the core it
    // picked, so results need not be bit-identical across thread counts.
    for (int threads : {1, 3, 4}) {
        SCOPED_TRACE(threads);
        tarn_backend_blas_set_n_threads(backend.get(), threads);
        memset(p->data, 0xFF, tarn_nbytes(p));
        compute(backend.get(), ctx.get(), p);
        expect_product(p);
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, BlasProduct,
                         ::testing::Values(product_case{TARN_TYPE_F32, 64, 33, 37, 1, 1, 1, 1},
                                           // src1 batch of 4 over a src0 batch of 2: matrices 0, 0, 1, 1.
                                           product_case{TARN_TYPE_F32, 32, 32, 40, 2, 1, 4, 1},
                                           product_case{TARN_TYPE_F16, 96, 48, 35, 2, 2, 6, 4},
                                           // 4096-wide rows: three rows convert on three threads.
                                           product_case{TARN_TYPE_F16, 4096, 32, 32, 1, 1, 1, 1},
                                           product_case{TARN_TYPE_Q4_0, 128, 64, 50, 1, 1, 1, 1},
                                           product_case{TARN_TYPE_Q8_0, 256, 40, 33, 3, 1, 3, 2},
                                           product_case{TARN_TYPE_Q4_K, 256, 36, 32, 1, 1, 1, 1},
                                           // 150 result rows: up to four threads of at least 32 rows.
                                           product_case{TARN_TYPE_F32, 64, 40, 150, 1, 1, 2, 1},
                                           product_case{TARN_TYPE_Q8_0, 96, 33, 150, 1, 1, 1, 1},
                                           // 8192-wide rows: two stretches of 512 and 88 rows.
                                           product_case{TARN_TYPE_F16, 8192, 600, 32, 1, 1, 1, 1}),
                         [](const ::testing::TestParamInfo<product_case> &info) {
                             return std::string(tarn_type_name(info.param.wtype)) + "_" + std::to_string(info.index);
                         });

void cpu_mul_mat_job(tarn_threadpool *pool, int32_t ith, int32_t nth, void *data) {
    std::pair<tarn_tensor *, std::vector<uint8_t> *> *run = (std::pair<tarn_tensor *, std::vector<uint8_t> *> *)data;
    const tarn_cpu_mul_mat_thread params                  = {ith, nth, run->second->size(), run->second->data(), pool};
    tarn_compute_forward_mul_mat(&params, run->first);
    tarn_threadpool_barrier(pool);
}

// With f32 weights both backends sum the same f32 products, in different
// orders: the results agree to the rounding of the sums.
TEST(BlasProductVsCpu, F32ProductsAgree) {
    context_ptr ctx = new_context(64 << 20);
    tarn_tensor *a  = tarn_new_tensor_3d(ctx.get(), TARN_TYPE_F32, 384, 96, 2);
    tarn_tensor *b  = tarn_new_tensor_3d(ctx.get(), TARN_TYPE_F32, 384, 75, 4);
    fill_random(a, 11);
    fill_random(b, 12);
    tarn_tensor *blas = tarn_mul_mat(ctx.get(), a, b);
    tarn_tensor *cpu  = tarn_mul_mat(ctx.get(), a, b);
    backend_ptr backend(tarn_backend_blas_init());
    compute(backend.get(), ctx.get(), blas);
    std::vector<uint8_t> work(tarn_cpu_mul_mat_work_size(cpu) + 64 * 2);
    tarn_threadpool_params pp = tarn_threadpool_params_default(2);
    tarn_threadpool *pool     = tarn_threadpool_new(&pp);
    std::pair<tarn_tensor *, std::vector<uint8_t> *> run(cpu, &work);
    tarn_threadpool_run(pool, 2, cpu_mul_mat_job, &run);
    tarn_threadpool_free(pool);
    const float *x = (const float *)blas->data, *y = (const float *)cpu->data;
    for (int64_t i = 0; i < tarn_nelements(blas); i++) ASSERT_NEAR(x[i], y[i], 384 * 1e-6f * 2) << "at " << i;
}

// Each converting thread takes at least 4096 elements.
TEST(BlasConversion, ThreadsPerMatrix) {
    EXPECT_EQ(tarn_blas_conversion_threads(4096, 3, 4), 3); // one row each
    EXPECT_EQ(tarn_blas_conversion_threads(8192, 2, 4), 2); // one row each
    EXPECT_EQ(tarn_blas_conversion_threads(1024, 1000, 4), 4);
    EXPECT_EQ(tarn_blas_conversion_threads(1024, 7, 4), 1); // four rows per thread
    EXPECT_EQ(tarn_blas_conversion_threads(2048, 5, 4), 2); // two rows per thread
    EXPECT_EQ(tarn_blas_conversion_threads(64, 10, 4), 1);
    EXPECT_EQ(tarn_blas_conversion_threads(4096, 100, 1), 1);
}

// Converted weights are multiplied 16 MB of floats at a time.
TEST(BlasConversion, RowsPerStretch) {
    EXPECT_EQ(tarn_blas_rows_per_stretch(384, 1536), 1536);
    EXPECT_EQ(tarn_blas_rows_per_stretch(384, 51865), 10922);
    EXPECT_EQ(tarn_blas_rows_per_stretch(4096, 1100), 1024);
    EXPECT_EQ(tarn_blas_rows_per_stretch(TARN_BLAS_WORK_FLOATS * 2, 3), 1);
}

// Each thread of a product computes at least 32 result rows.
TEST(BlasProductParts, RowsPerThread) {
    EXPECT_EQ(tarn_blas_product_parts(31, 4), 1);
    EXPECT_EQ(tarn_blas_product_parts(64, 4), 2);
    EXPECT_EQ(tarn_blas_product_parts(95, 4), 2);
    EXPECT_EQ(tarn_blas_product_parts(1500, 2), 2);
    EXPECT_EQ(tarn_blas_product_parts(1500, 1), 1);
}

// out[i0, i1] against the double-precision sum over k of a[i0, k] * b[i1, k].
void expect_out_prod(const tarn_tensor *a, const tarn_tensor *b, const tarn_tensor *out) {
    const int64_t ne00 = a->ne[0], ne01 = a->ne[1], ne10 = out->ne[1];
    for (int64_t i1 = 0; i1 < ne10; i1++) {
        for (int64_t i0 = 0; i0 < ne00; i0++) {
            double want = 0.0;
            for (int64_t k = 0; k < ne01; k++) {
                const float av = ((const float *)a->data)[i0 + k * ne00];
                const float bv = *(const float *)((const char *)b->data + i1 * b->nb[0] + k * b->nb[1]);
                want += (double)av * bv;
            }
            ASSERT_NEAR(((const float *)out->data)[i0 + i1 * ne00], want, 1e-4) << i0 << "," << i1;
        }
    }
}

// result[i0, i1] = sum_k src0[i0, k] * src1[i1, k], with src1 stored plain or
// transposed.
TEST(BlasOutProd, PlainAndTransposedRightOperand) {
    context_ptr ctx = new_context(16 << 20);
    backend_ptr backend(tarn_backend_blas_init());
    const int64_t ne00 = 37, ne01 = 45, ne10 = 70; // 70 result rows: two threads' worth
    for (bool transposed : {false, true}) {
        tarn_tensor *a = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, ne00, ne01);
        // src1 holds ne10 x ne01 values: element (i1, k) at [i1 + k * ne10].
        tarn_tensor *b = transposed
                             ? tarn_transpose(ctx.get(), tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, ne01, ne10))
                             : tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, ne10, ne01);
        fill_random(a, 7);
        fill_random(b->view_src ? b->view_src : b, 8);
        tarn_tensor *out       = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, ne00, ne10);
        out->op                = TARN_OP_OUT_PROD;
        out->src[0]            = a;
        out->src[1]            = b;
        tarn_backend_dev_t dev = tarn_backend_reg_dev_get(tarn_backend_blas_reg(), 0);
        ASSERT_TRUE(tarn_backend_dev_supports_op(dev, out));
        for (int threads : {1, 2}) {
            SCOPED_TRACE(threads);
            tarn_backend_blas_set_n_threads(backend.get(), threads);
            memset(out->data, 0xFF, tarn_nbytes(out));
            compute(backend.get(), ctx.get(), out);
            expect_out_prod(a, b, out);
        }
    }
}

TEST(BlasBackendDeathTest, UnsupportedOperationAborts) {
    context_ptr ctx = new_context(1 << 20);
    backend_ptr backend(tarn_backend_blas_init());
    tarn_tensor *a = tarn_new_tensor_1d(ctx.get(), TARN_TYPE_F32, 8);
    tarn_tensor *s = tarn_add(ctx.get(), a, a);
    EXPECT_DEATH(compute(backend.get(), ctx.get(), s), "unsupported op");
}

} // namespace
