// The CPU backend object, its device and its registry entry: graph runs on
// the backend's threads with a scratch buffer that only grows, the setters,
// the supported operations and the reported processor features.
#include "tarn-backend-impl.h"
#include "tarn-cpu-impl.h"
#include "repack.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

// ---- backend ----

// Private state of one CPU backend. work_data holds work_size bytes and is
// replaced only by a larger one.
struct cpu_backend_context {
    // Read at each graph_compute and each plan creation; a plan keeps the count it was created
    // with.
    int n_threads;
    tarn_threadpool *pool; // not owned; null: a pool per run
    // Owned by the context, freed with delete[] in cpu_free, and null while work_size is 0.
    uint8_t *work_data;
    size_t work_size;
    // Copied into every plan at compute time or at plan creation, together with abort_user_data.
    tarn_abort_callback abort_callback;
    void *abort_user_data;
    // Forwarded to each plan's use_ref.
    bool use_ref;
};

// A reusable plan: its own copy of the graph record and its own scratch.
struct cpu_plan {
    // cplan.work_data is this plan's own allocation, created in cpu_graph_plan_create and freed in
    // cpu_graph_plan_free.
    tarn_compute_plan cplan;
    tarn_cgraph cgraph;
};

// tarn_backend_is_cpu matches backends against this identifier, so the setters reject backends not
// created here.
static tarn_guid_t cpu_guid(void) {
    static tarn_guid guid = {0xaa, 0x67, 0x07, 0x70, 0x6d, 0x3c, 0x4f, 0x11,
                             0x8e, 0x20, 0x3b, 0x5a, 0x94, 0xc1, 0x0f, 0xd2};
    return &guid;
}

static cpu_backend_context *context_of(tarn_backend_t backend) {
    return (cpu_backend_context *)backend->context;
}

static const char *cpu_get_name(tarn_backend_t backend) {
    return "CPU";
}

// The context and its scratch are reached through the backend, so the backend object is deleted
// last.
static void cpu_free(tarn_backend_t backend) {
    cpu_backend_context *ctx = context_of(backend);
    delete[] ctx->work_data;
    delete ctx;
    delete backend;
}

// The plan snapshots threads, pool, abort callback and use_ref; setter calls made later do not
// reach a plan that already exists.
static tarn_backend_graph_plan_t cpu_graph_plan_create(tarn_backend_t backend, const struct tarn_cgraph *cgraph) {
    cpu_backend_context *ctx    = context_of(backend);
    cpu_plan *plan              = new cpu_plan;
    plan->cplan                 = tarn_graph_plan(cgraph, ctx->n_threads, ctx->pool);
    plan->cgraph                = *cgraph;
    // Sized exactly to the plan's need, with no allocation when that need is zero; the backend's
    // shared scratch is not used.
    plan->cplan.work_data       = plan->cplan.work_size > 0 ? new uint8_t[plan->cplan.work_size] : NULL;
    plan->cplan.abort_callback  = ctx->abort_callback;
    plan->cplan.abort_user_data = ctx->abort_user_data;
    plan->cplan.use_ref         = ctx->use_ref;
    return plan;
}

static void cpu_graph_plan_free(tarn_backend_t backend, tarn_backend_graph_plan_t plan) {
    cpu_plan *p = (cpu_plan *)plan;
    delete[] p->cplan.work_data;
    delete p;
}

// Runs the plan's copy of the graph record with its own scratch, leaving ctx->work_data untouched.
static enum tarn_status cpu_graph_plan_compute(tarn_backend_t backend, tarn_backend_graph_plan_t plan) {
    cpu_plan *p = (cpu_plan *)plan;
    return tarn_graph_compute(&p->cgraph, &p->cplan);
}

// Plans with the backend's threads and pool; the scratch buffer grows to
// the plan's need and is kept for later graphs.
static enum tarn_status cpu_graph_compute(tarn_backend_t backend, struct tarn_cgraph *cgraph) {
    cpu_backend_context *ctx = context_of(backend);
    tarn_compute_plan plan   = tarn_graph_plan(cgraph, ctx->n_threads, ctx->pool);
    // Grow-only: a 1 MB need followed by a 4 MB need replaces the buffer with a 4 MB one, and a
    // later 2 MB need reuses it; the old contents are discarded, not copied.
    if (ctx->work_size < plan.work_size) {
        delete[] ctx->work_data;
        ctx->work_data = new uint8_t[plan.work_size];
        ctx->work_size = plan.work_size;
    }
    // These fields are set after tarn_graph_plan returns its plan.
    plan.work_data       = ctx->work_data;
    plan.abort_callback  = ctx->abort_callback;
    plan.abort_user_data = ctx->abort_user_data;
    plan.use_ref         = ctx->use_ref;
    return tarn_graph_compute(cgraph, &plan);
}

static const struct tarn_backend_i cpu_backend_i = {
    /* get_name           */ cpu_get_name,
    /* free               */ cpu_free,
    /* set_tensor_async   */ NULL,
    /* get_tensor_async   */ NULL,
    /* copy_tensor_async  */ NULL,
    /* synchronize        */ NULL,
    /* graph_plan_create  */ cpu_graph_plan_create,
    /* graph_plan_free    */ cpu_graph_plan_free,
    /* graph_plan_renew   */ NULL,
    /* graph_plan_compute */ cpu_graph_plan_compute,
    /* graph_compute      */ cpu_graph_compute,
    /* event_record       */ NULL,
    /* event_wait         */ NULL,
    /* graph_optimize     */ NULL,
};

tarn_backend_t tarn_backend_cpu_init(void) {
    tarn_cpu_init();
    // Value-initialization zeroes the other fields: no pool, no scratch, no abort callback,
    // use_ref false.
    cpu_backend_context *ctx = new cpu_backend_context();
    ctx->n_threads           = TARN_DEFAULT_N_THREADS;
    return new tarn_backend{cpu_guid(), cpu_backend_i, tarn_backend_reg_dev_get(tarn_backend_cpu_reg(), 0), ctx};
}

bool tarn_backend_is_cpu(tarn_backend_t backend) {
    return backend != NULL && tarn_guid_matches(backend->guid, cpu_guid());
}

// Takes effect at the next graph_compute or plan creation.
void tarn_backend_cpu_set_n_threads(tarn_backend_t backend_cpu, int n_threads) {
    TARN_ASSERT(tarn_backend_is_cpu(backend_cpu));
    context_of(backend_cpu)->n_threads = n_threads;
}

void tarn_backend_cpu_set_threadpool(tarn_backend_t backend_cpu, tarn_threadpool *pool) {
    TARN_ASSERT(tarn_backend_is_cpu(backend_cpu));
    cpu_backend_context *ctx = context_of(backend_cpu);
    // The replaced pool's workers would otherwise keep polling.
    if (ctx->pool && ctx->pool != pool) tarn_threadpool_pause(ctx->pool);
    ctx->pool = pool;
}

void tarn_backend_cpu_set_abort_callback(tarn_backend_t backend_cpu, tarn_abort_callback abort_callback,
                                         void *abort_callback_data) {
    TARN_ASSERT(tarn_backend_is_cpu(backend_cpu));
    // The callback and its data are stored as a pair and copied together into each plan.
    context_of(backend_cpu)->abort_callback  = abort_callback;
    context_of(backend_cpu)->abort_user_data = abort_callback_data;
}

void tarn_backend_cpu_set_use_ref(tarn_backend_t backend_cpu, bool use_ref) {
    TARN_ASSERT(tarn_backend_is_cpu(backend_cpu));
    context_of(backend_cpu)->use_ref = use_ref;
}

// ---- device ----

// The processor's brand string from CPUID leaves 0x80000002-4, trimmed;
// "CPU" when the processor has none.
static const char *processor_description(void) {
    // Built once on first call; the static string keeps the returned pointer valid for the life of
    // the program.
    static const std::string description = [] {
        std::string text;
#if defined(__x86_64__) || defined(__i386__)
        // The highest extended leaf is checked before the three brand-string leaves are read.
        if (__get_cpuid_max(0x80000000, nullptr) >= 0x80000004) {
            uint32_t regs[12];
            for (uint32_t leaf = 0; leaf < 3; leaf++) {
                __get_cpuid(0x80000002 + leaf, &regs[4 * leaf], &regs[4 * leaf + 1], &regs[4 * leaf + 2],
                            &regs[4 * leaf + 3]);
            }
            // The 48 bytes may hold no terminator, so the length is bounded by strnlen.
            text.assign((const char *)regs, strnlen((const char *)regs, sizeof(regs)));
        }
#endif
        // Brand strings can be padded with spaces; an empty or all-space text, and any build that
        // is not x86, yields "CPU".
        size_t first = text.find_first_not_of(' '), last = text.find_last_not_of(' ');
        return first == std::string::npos ? std::string("CPU") : text.substr(first, last - first + 1);
    }();
    return description.c_str();
}

static const char *cpu_dev_get_name(tarn_backend_dev_t dev) {
    return "CPU";
}

static const char *cpu_dev_get_description(tarn_backend_dev_t dev) {
    return processor_description();
}

// Free and total memory both report the physical memory.
static void cpu_dev_get_memory(tarn_backend_dev_t dev, size_t *free, size_t *total) {
    // sysconf returns -1 on failure, which leaves total at 0 instead of a wrapped product.
    const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGE_SIZE);
    *total = pages > 0 && page_size > 0 ? (size_t)pages * (size_t)page_size : 0;
    *free  = *total;
}

static enum tarn_backend_dev_type cpu_dev_get_type(tarn_backend_dev_t dev) {
    return TARN_BACKEND_DEVICE_TYPE_CPU;
}

static void cpu_dev_get_props(tarn_backend_dev_t dev, struct tarn_backend_dev_props *props) {
    props->name        = cpu_dev_get_name(dev);
    props->description = cpu_dev_get_description(dev);
    props->type        = cpu_dev_get_type(dev);
    cpu_dev_get_memory(dev, &props->memory_free, &props->memory_total);
    props->caps = {/* async */ false, /* host_buffer */ false, /* buffer_from_host_ptr */ true, /* events */ false};
}

static tarn_backend_t cpu_dev_init_backend(tarn_backend_dev_t dev, const char *params) {
    return tarn_backend_cpu_init();
}

static tarn_backend_buffer_type_t cpu_dev_get_buffer_type(tarn_backend_dev_t dev) {
    return tarn_backend_cpu_buffer_type();
}

static tarn_backend_buffer_t cpu_dev_buffer_from_host_ptr(tarn_backend_dev_t dev, void *ptr, size_t size,
                                                          size_t max_tensor_size) {
    return tarn_backend_cpu_buffer_from_ptr(ptr, size);
}

// Extra buffer types, null-terminated: the repacking buffer type for weights.
static tarn_backend_buffer_type_t *cpu_dev_get_extra_bufts(tarn_backend_dev_t dev) {
    // Static and terminated by NULL; callers walk it until they reach the null entry.
    static tarn_backend_buffer_type_t extra[] = {tarn_backend_cpu_repack_buffer_type(), NULL};
    return extra;
}

static bool is_extra_buft(tarn_backend_buffer_type_t buft) {
    // NULL is passed as the device because the list does not depend on it.
    for (tarn_backend_buffer_type_t *b = cpu_dev_get_extra_bufts(NULL); *b; b++) {
        if (*b == buft) return true;
    }
    return false;
}

// Destination types the CPU cannot produce from f32.
static bool has_no_cpu_conversion(tarn_type type) {
    switch (type) {
        case TARN_TYPE_IQ2_XXS:
        case TARN_TYPE_IQ2_XS:
        case TARN_TYPE_IQ3_XXS:
        case TARN_TYPE_IQ1_S:
        case TARN_TYPE_IQ3_S:
        case TARN_TYPE_IQ2_S:
        case TARN_TYPE_IQ1_M:
            return true;
        default:
            return false;
    }
}

static bool cpu_dev_supports_op(tarn_backend_dev_t dev, const struct tarn_tensor *op) {
    const tarn_tensor *src0 = op->src[0], *src1 = op->src[1];
    // Checks run in order: views and no-ops first, then sources in extra buffer types, then kernel
    // availability, then per-op type rules.
    if (op->op == TARN_OP_NONE || tarn_op_is_view(op->op)) return true;
    // A source in an extra buffer type: that buffer type decides.
    for (int i = 0; i < 4; i++) {
        if (op->src[i] != NULL && op->src[i]->buffer != NULL && is_extra_buft(op->src[i]->buffer->buft)) {
            return tarn_cpu_repack_supports_op(op);
        }
    }
    if (!tarn_cpu_has_kernel(op)) return false;
    switch (op->op) {
        case TARN_OP_MUL_MAT:
            // src1 has to be f32 or the dot-product partner type that the CPU traits give for
            // src0's type.
            return src1->type == TARN_TYPE_F32 || src1->type == tarn_get_type_traits_cpu(src0->type)->dot_partner_type;
        case TARN_OP_CPY:
            // For a copy, op->type is the destination type, and these types cannot be produced.
            return !has_no_cpu_conversion(op->type);
        default:
            return true;
    }
}

static bool cpu_dev_supports_buft(tarn_backend_dev_t dev, tarn_backend_buffer_type_t buft) {
    // Host buffers and the extra repacking buffer types are accepted.
    return tarn_backend_buft_is_host(buft) || is_extra_buft(buft);
}

static const struct tarn_backend_device_i cpu_device_i = {
    /* get_name             */ cpu_dev_get_name,
    /* get_description      */ cpu_dev_get_description,
    /* get_memory           */ cpu_dev_get_memory,
    /* get_type             */ cpu_dev_get_type,
    /* get_props            */ cpu_dev_get_props,
    /* init_backend         */ cpu_dev_init_backend,
    /* get_buffer_type      */ cpu_dev_get_buffer_type,
    /* host_buffer_type     */ NULL,
    /* buffer_from_host_ptr */ cpu_dev_buffer_from_host_ptr,
    /* supports_op          */ cpu_dev_supports_op,
    /* supports_buft        */ cpu_dev_supports_buft,
    /* offload_op           */ NULL,
    /* event_new            */ NULL,
    /* event_free           */ NULL,
    /* event_synchronize    */ NULL,
};

// ---- registry entry ----

// Name/value pairs of the instruction sets present, in a fixed order, then
// "ACCELERATE" and "REPACK", then the empty pair that ends the list.
static struct tarn_backend_feature *cpu_get_features(tarn_backend_reg_t reg) {
    // Built once; the list stores raw name and value pointers, so the count strings are static and
    // stay valid after the lambda returns.
    static std::vector<tarn_backend_feature> features = [] {
        std::vector<tarn_backend_feature> f;
        static std::string sve_cnt, rvv_vlen;
        auto add = [&](bool present, const char *name, const char *value = "1") {
            if (present) f.push_back({name, value});
        };
        add(tarn_cpu_has_sse3(), "SSE3");
        add(tarn_cpu_has_ssse3(), "SSSE3");
        add(tarn_cpu_has_avx(), "AVX");
        add(tarn_cpu_has_avx_vnni(), "AVX_VNNI");
        add(tarn_cpu_has_avx2(), "AVX2");
        add(tarn_cpu_has_f16c(), "F16C");
        add(tarn_cpu_has_fma(), "FMA");
        add(tarn_cpu_has_bmi2(), "BMI2");
        add(tarn_cpu_has_avx512(), "AVX512");
        add(tarn_cpu_has_avx512_vbmi(), "AVX512_VBMI");
        add(tarn_cpu_has_avx512_vnni(), "AVX512_VNNI");
        add(tarn_cpu_has_avx512_bf16(), "AVX512_BF16");
        add(tarn_cpu_has_amx_int8(), "AMX_INT8");
        add(tarn_cpu_has_neon(), "NEON");
        add(tarn_cpu_has_arm_fma(), "ARM_FMA");
        add(tarn_cpu_has_fp16_va(), "FP16_VA");
        add(tarn_cpu_has_matmul_int8(), "MATMUL_INT8");
        add(tarn_cpu_has_sve(), "SVE");
        add(tarn_cpu_has_dotprod(), "DOTPROD");
        // The count is formatted even when it is zero, but the pair is added only when it is
        // positive.
        sve_cnt = std::to_string(tarn_cpu_get_sve_cnt());
        add(tarn_cpu_get_sve_cnt() > 0, "SVE_CNT", sve_cnt.c_str());
        add(tarn_cpu_has_sme(), "SME");
        add(tarn_cpu_has_riscv_v(), "RISCV_V");
        rvv_vlen = std::to_string(tarn_cpu_get_rvv_vlen());
        add(tarn_cpu_get_rvv_vlen() > 0, "RVV_VLEN", rvv_vlen.c_str());
        add(tarn_cpu_has_vsx(), "VSX");
        add(tarn_cpu_has_vxe(), "VXE");
        add(tarn_cpu_has_wasm_simd(), "WASM_SIMD");
        // Both names are reported on every machine, unlike the probed sets above.
        add(true, "ACCELERATE");
        add(true, "REPACK");
        // The {NULL, NULL} pair ends the list for callers that walk it.
        f.push_back({NULL, NULL});
        return f;
    }();
    return features.data();
}

static const char *cpu_reg_get_name(tarn_backend_reg_t reg) {
    return "CPU";
}

static size_t cpu_reg_get_device_count(tarn_backend_reg_t reg) {
    return 1;
}

static tarn_backend_dev_t cpu_reg_get_device(tarn_backend_reg_t reg, size_t index) {
    TARN_ASSERT(index == 0);
    // The single device is static and keeps the registry pointer passed on its first call.
    static struct tarn_backend_device device = {cpu_device_i, reg, NULL};
    return &device;
}

static void *cpu_reg_get_proc_address(tarn_backend_reg_t reg, const char *name) {
    struct {
        const char *name;
        void *fn;
    } procs[] = {
        {"tarn_backend_set_n_threads", (void *)tarn_backend_cpu_set_n_threads},
        {"tarn_backend_dev_get_extra_bufts", (void *)cpu_dev_get_extra_bufts},
        {"tarn_backend_get_features", (void *)cpu_get_features},
        {"tarn_backend_set_abort_callback", (void *)tarn_backend_cpu_set_abort_callback},
        {"tarn_backend_cpu_numa_init", (void *)tarn_numa_init},
        {"tarn_backend_cpu_is_numa", (void *)tarn_is_numa},
        {"tarn_backend_cpu_set_use_ref", (void *)tarn_backend_cpu_set_use_ref},
        {"tarn_threadpool_new", (void *)tarn_threadpool_new},
        {"tarn_threadpool_free", (void *)tarn_threadpool_free},
        {"tarn_backend_cpu_set_threadpool", (void *)tarn_backend_cpu_set_threadpool},
    };
    for (auto &p : procs) {
        // Names have to match exactly; an unknown name falls through to NULL.
        if (strcmp(p.name, name) == 0) return p.fn;
    }
    return NULL;
}

static const struct tarn_backend_reg_i cpu_reg_i = {
    /* get_name         */ cpu_reg_get_name,
    /* get_device_count */ cpu_reg_get_device_count,
    /* get_device       */ cpu_reg_get_device,
    /* get_proc_address */ cpu_reg_get_proc_address,
};

tarn_backend_reg_t tarn_backend_cpu_reg(void) {
    // Called before returning the registry, as tarn_backend_cpu_init does before creating a
    // backend.
    tarn_cpu_init();
    static struct tarn_backend_reg reg = {TARN_BACKEND_API_VERSION, cpu_reg_i, NULL};
    return &reg;
}
