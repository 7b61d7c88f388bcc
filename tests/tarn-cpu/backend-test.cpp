// The CPU backend object, device and registry entry: names, properties,
// extension functions, reported features, supported operations, and graphs
// computed through the backend wrappers with its setters.
#include <string>
#include <utility>

#include "tarn-blas.h"
#include "tarn-cpu/graph-test-util.h"

namespace {

// Releases the backend through tarn_backend_free when the owning unique_ptr leaves scope, so an
// ASSERT that returns early from a test still frees it.
struct backend_deleter {
    void operator()(tarn_backend_t b) const { tarn_backend_free(b); }
};
using backend_ptr = std::unique_ptr<tarn_backend, backend_deleter>;

// Expects the CPU registry to hold exactly one device, whose properties report memory_free equal
// to memory_total and, among the four capabilities checked, only buffer_from_host_ptr set; its
// default buffer type must be the CPU buffer type, and the device must accept that type.
TEST(CpuBackend, RegistryEntryAndDevice) {
    tarn_backend_reg_t reg = tarn_backend_cpu_reg();
    EXPECT_STREQ(tarn_backend_reg_name(reg), "CPU");
    ASSERT_EQ(tarn_backend_reg_dev_count(reg), 1u);
    tarn_backend_dev_t dev = tarn_backend_reg_dev_get(reg, 0);
    EXPECT_STREQ(tarn_backend_dev_name(dev), "CPU");
    EXPECT_EQ(tarn_backend_dev_type(dev), TARN_BACKEND_DEVICE_TYPE_CPU);
    EXPECT_GT(strlen(tarn_backend_dev_description(dev)), 0u);
    struct tarn_backend_dev_props props;
    tarn_backend_dev_get_props(dev, &props);
    EXPECT_STREQ(props.name, "CPU");
    EXPECT_GT(props.memory_total, 0u);
    EXPECT_EQ(props.memory_free, props.memory_total);
    EXPECT_FALSE(props.caps.async);
    EXPECT_FALSE(props.caps.host_buffer);
    EXPECT_TRUE(props.caps.buffer_from_host_ptr);
    EXPECT_FALSE(props.caps.events);
    EXPECT_EQ(tarn_backend_dev_buffer_type(dev), tarn_backend_cpu_buffer_type());
    EXPECT_TRUE(tarn_backend_dev_supports_buft(dev, tarn_backend_cpu_buffer_type()));
}

TEST(CpuBackendDeathTest, OnlyDeviceZeroExists) {
    // Asking for device 1 must end the process through an assertion whose text contains "index ==
    // 0", not return a null device.
    EXPECT_DEATH(tarn_backend_reg_dev_get(tarn_backend_cpu_reg(), 1), "index == 0");
}

TEST(CpuBackend, ExtensionFunctionsByName) {
    tarn_backend_reg_t reg = tarn_backend_cpu_reg();
    // Each listed extension name must resolve to a non-null address through the registry; the name
    // is streamed into the failure message so a missing one is identified.
    for (const char *name : {"tarn_backend_set_n_threads", "tarn_backend_dev_get_extra_bufts",
                             "tarn_backend_get_features", "tarn_backend_set_abort_callback",
                             "tarn_backend_cpu_numa_init", "tarn_backend_cpu_is_numa", "tarn_backend_cpu_set_use_ref",
                             "tarn_threadpool_new", "tarn_threadpool_free", "tarn_backend_cpu_set_threadpool"}) {
        EXPECT_NE(tarn_backend_reg_get_proc_address(reg, name), nullptr) << name;
    }
    // An unknown name gives null rather than a failure, which is how callers probe for optional
    // extensions.
    EXPECT_EQ(tarn_backend_reg_get_proc_address(reg, "tarn_backend_no_such_function"), nullptr);
    // The untyped address is cast to the tarn_backend_dev_get_extra_bufts_t signature before the
    // call, so the extra buffer-type list of device 0 must come back non-null.
    auto extra =
        (tarn_backend_dev_get_extra_bufts_t)tarn_backend_reg_get_proc_address(reg, "tarn_backend_dev_get_extra_bufts");
    ASSERT_NE(extra(tarn_backend_reg_dev_get(reg, 0)), nullptr);
}

// The features present on this processor, in the documented order, then
// ACCELERATE and REPACK, then the terminating empty pair.
TEST(CpuBackend, FeaturesInTheirOrder) {
    auto get = (tarn_backend_get_features_t)tarn_backend_reg_get_proc_address(tarn_backend_cpu_reg(),
                                                                              "tarn_backend_get_features");
    std::vector<std::string> names;
    // The feature array ends at the entry whose name is null, and every feature present must carry
    // the value "1".
    for (struct tarn_backend_feature *f = get(tarn_backend_cpu_reg()); f->name; f++) {
        names.push_back(f->name);
        EXPECT_STREQ(f->value, "1") << f->name;
    }
    std::vector<std::string> want;
    // The table order is the expected order: a name is expected only where its runtime probe
    // returns nonzero, so absent features leave no gap in the list.
    struct {
        const char *name;
        int present;
    } x86[] = {{"SSE3", tarn_cpu_has_sse3()},
               {"SSSE3", tarn_cpu_has_ssse3()},
               {"AVX", tarn_cpu_has_avx()},
               {"AVX_VNNI", tarn_cpu_has_avx_vnni()},
               {"AVX2", tarn_cpu_has_avx2()},
               {"F16C", tarn_cpu_has_f16c()},
               {"FMA", tarn_cpu_has_fma()},
               {"BMI2", tarn_cpu_has_bmi2()},
               {"AVX512", tarn_cpu_has_avx512()},
               {"AVX512_VBMI", tarn_cpu_has_avx512_vbmi()},
               {"AVX512_VNNI", tarn_cpu_has_avx512_vnni()},
               {"AVX512_BF16", tarn_cpu_has_avx512_bf16()},
               {"AMX_INT8", tarn_cpu_has_amx_int8()}};
    for (auto &f : x86)
        if (f.present) want.push_back(f.name);
    want.push_back("ACCELERATE");
    want.push_back("REPACK");
    EXPECT_EQ(names, want);
#if defined(__AVX2__)
    // A build compiled with AVX2 cannot run on a processor without it, so the runtime list must
    // then name AVX2.
    EXPECT_NE(std::find(names.begin(), names.end(), "AVX2"), names.end()) << "this build uses AVX2";
#endif
}

TEST(CpuBackend, SupportedOperations) {
    auto ctx               = new_context(1 << 20);
    tarn_backend_dev_t dev = tarn_backend_reg_dev_get(tarn_backend_cpu_reg(), 0);
    tarn_tensor *w32       = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, 64, 4);
    tarn_tensor *wq        = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_Q4_0, 64, 4);
    tarn_tensor *x32       = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, 64, 2);
    tarn_tensor *x16       = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F16, 64, 2);
    tarn_tensor *xq8       = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_Q8_0, 64, 2);
    EXPECT_TRUE(tarn_backend_dev_supports_op(dev, tarn_transpose(ctx.get(), w32)));
    EXPECT_TRUE(tarn_backend_dev_supports_op(dev, tarn_mul_mat(ctx.get(), w32, x32)));
    EXPECT_TRUE(tarn_backend_dev_supports_op(dev, tarn_mul_mat(ctx.get(), wq, x32)));
    EXPECT_TRUE(tarn_backend_dev_supports_op(dev, tarn_mul_mat(ctx.get(), wq, xq8))) << "the dot partner";
    // Q4_0 weights are accepted with F32 activations and with Q8_0 activations, but not with F16
    // activations.
    EXPECT_FALSE(tarn_backend_dev_supports_op(dev, tarn_mul_mat(ctx.get(), wq, x16)));
    EXPECT_TRUE(tarn_backend_dev_supports_op(dev, tarn_add(ctx.get(), x32, x32)));
    EXPECT_TRUE(tarn_backend_dev_supports_op(dev, tarn_soft_max(ctx.get(), x32)));
    tarn_tensor *iq  = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_IQ2_XXS, 256, 2);
    tarn_tensor *big = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, 256, 2);
    // Both destinations are 256-wide two-row tensors, so the opposite answers for IQ2_XXS and Q8_0
    // come from the destination type alone.
    EXPECT_FALSE(tarn_backend_dev_supports_op(dev, tarn_cpy(ctx.get(), big, iq)));
    tarn_tensor *q8 = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_Q8_0, 256, 2);
    EXPECT_TRUE(tarn_backend_dev_supports_op(dev, tarn_cpy(ctx.get(), big, q8)));
    EXPECT_TRUE(tarn_backend_dev_supports_op(dev, tarn_sqrt(ctx.get(), x32)));
    EXPECT_TRUE(tarn_backend_dev_supports_op(dev, tarn_sigmoid(ctx.get(), x32)));
}

// Operations without a CPU kernel are not claimed, so the scheduler never hands them to a
// device that would stop the process when the graph runs.
TEST(CpuBackend, OperationsWithoutKernelAreNotSupported) {
    auto ctx                                             = new_context(1 << 20);
    tarn_backend_dev_t dev                               = tarn_backend_reg_dev_get(tarn_backend_cpu_reg(), 0);
    tarn_tensor *a                                       = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, 8, 4);
    tarn_tensor *b                                       = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, 8, 4);
    // Each case pairs a label with its node; the label is streamed on failure to show which
    // operation was wrongly claimed.
    const std::pair<const char *, tarn_tensor *> cases[] = {
        {"sqr", tarn_sqr(ctx.get(), a)},
        {"sub", tarn_sub(ctx.get(), a, b)},
        {"sum_rows", tarn_sum_rows(ctx.get(), a)},
    };
    for (const auto &[name, op] : cases) {
        EXPECT_FALSE(tarn_backend_dev_supports_op(dev, op)) << name;
    }
}

// Returning true asks the running graph to stop, which the backend reports as TARN_STATUS_ABORTED.
bool always_abort(void *) {
    return true;
}

struct warnings {
    std::vector<std::string> lines;
};

// Keeps only WARN-level messages; data must point to a warnings object, and every other level is
// dropped.
void capture_warnings(tarn_log_level level, const char *text, void *data) {
    if (level == TARN_LOG_LEVEL_WARN) ((warnings *)data)->lines.push_back(text);
}

// Graphs through the backend: a large soft-max, then a small one reusing the
// grown scratch, then a plan made once and computed twice; the abort
// callback and the thread count come from the setters.
TEST(CpuBackend, GraphsThroughTheBackend) {
    backend_ptr backend(tarn_backend_dev_init(tarn_backend_reg_dev_get(tarn_backend_cpu_reg(), 0), nullptr));
    ASSERT_TRUE(tarn_backend_is_cpu(backend.get()));
    // A null backend must be answered with false instead of being dereferenced.
    EXPECT_FALSE(tarn_backend_is_cpu(nullptr));
    EXPECT_STREQ(tarn_backend_name(backend.get()), "CPU");
    auto ctx = new_context(16 << 20);
    // Each pass checks all 7 rows, and every row of the soft-max must sum to 1 within 1e-4, first
    // for rows of 4000 elements and then for rows of 30.
    for (int64_t n : {4000, 30}) {
        tarn_tensor *x = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, n, 7);
        fill(x, (unsigned)n);
        tarn_tensor *y = tarn_soft_max(ctx.get(), x);
        tarn_cgraph *g = tarn_new_graph(ctx.get());
        tarn_build_forward_expand(g, y);
        ASSERT_EQ(tarn_backend_graph_compute(backend.get(), g), TARN_STATUS_SUCCESS);
        for (int64_t r = 0; r < 7; r++) {
            double sum = 0;
            for (int64_t i = 0; i < n; i++) sum += get(y, i, r);
            EXPECT_NEAR(sum, 1.0, 1e-4) << "n = " << n;
        }

        tarn_backend_graph_plan_t plan = tarn_backend_graph_plan_create(backend.get(), g);
        // Zeroing y before the plan runs shows that the plan recomputes it; a soft-max output is
        // always positive, so a positive element at (0, 0) proves the write happened.
        memset(y->data, 0, tarn_nbytes(y));
        EXPECT_EQ(tarn_backend_graph_plan_compute(backend.get(), plan), TARN_STATUS_SUCCESS);
        EXPECT_GT(get(y, 0, 0), 0.0);
        tarn_backend_graph_plan_free(backend.get(), plan);
    }

    tarn_tensor *x = tarn_new_tensor_1d(ctx.get(), TARN_TYPE_F32, 64);
    fill(x, 5);
    tarn_tensor *a = tarn_add(ctx.get(), x, x), *b = tarn_add(ctx.get(), a, x);
    // b is zeroed so that a zero left in it after the aborted run shows its node never ran.
    memset(b->data, 0, tarn_nbytes(b));
    tarn_cgraph *g = tarn_new_graph(ctx.get());
    tarn_build_forward_expand(g, b);
    tarn_backend_cpu_set_abort_callback(backend.get(), always_abort, nullptr);
    EXPECT_EQ(tarn_backend_graph_compute(backend.get(), g), TARN_STATUS_ABORTED);
    EXPECT_EQ(get(b, 0), 0.0) << "the node after the abort is not computed";
    // Removing the callback lets the later compute on the same graph run to completion.
    tarn_backend_cpu_set_abort_callback(backend.get(), nullptr, nullptr);

    // Three threads requested, a pool of two given: the run warns and uses two.
    tarn_threadpool_params p = tarn_threadpool_params_default(2);
    p.poll_level             = 0;
    tarn_threadpool *pool    = tarn_threadpool_new(&p);
    tarn_backend_cpu_set_n_threads(backend.get(), 3);
    tarn_backend_cpu_set_threadpool(backend.get(), pool);
    warnings w;
    tarn_log_callback previous;
    void *previous_data;
    // The previous log handler is saved and put back straight after the compute, before any ASSERT
    // can return early, so capturing never outlasts this run.
    tarn_log_get(&previous, &previous_data);
    tarn_log_set(capture_warnings, &w);
    EXPECT_EQ(tarn_backend_graph_compute(backend.get(), g), TARN_STATUS_SUCCESS);
    tarn_log_set(previous, previous_data);
    ASSERT_EQ(w.lines.size(), 1u);
    // The message is compared exactly, trailing newline included, and only one warning may appear.
    EXPECT_EQ(w.lines[0], "cplan requested more threads (3) than available (2)\n");
    // b is (x + x) + x, so each element is three times x; element 7 proves the graph ran fully on
    // the pool.
    EXPECT_EQ(get(b, 7), 3 * get(x, 7));
    // The pool is detached from the backend before it is freed, so the backend keeps no pointer to
    // freed memory.
    tarn_backend_cpu_set_threadpool(backend.get(), nullptr);
    tarn_threadpool_free(pool);
}

TEST(CpuBackendDeathTest, SettersRejectOtherBackends) {
    backend_ptr blas(tarn_backend_blas_init());
    // Handing a BLAS backend to the CPU setters must trip the tarn_backend_is_cpu assertion; the
    // parentheses are escaped because the death-test message is matched as a regular expression.
    EXPECT_DEATH(tarn_backend_cpu_set_n_threads(blas.get(), 2), "tarn_backend_is_cpu\\(backend_cpu\\)");
    EXPECT_DEATH(tarn_backend_cpu_set_use_ref(blas.get(), true), "tarn_backend_is_cpu\\(backend_cpu\\)");
}

} // namespace
