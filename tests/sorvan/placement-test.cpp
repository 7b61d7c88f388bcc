// Weight placement: a registered GPU-class device takes every weight when asked for, counted among
// GPU and integrated-GPU devices only; its buffers are not host memory, so the loader fills them
// through the backend's tensor writes. An extra buffer type of the CPU device takes only the
// weights whose product the device says it can compute there.
#include "log-capture.h"
#include "model-writer.h"
#include "sorvan-impl.h"
#include "tarn-backend-impl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

// ---- a test registry with two GPU-class devices whose memory the loader may not touch directly ----

struct fake_device {
    const char *name;
    enum tarn_backend_dev_type type;
    tarn_backend_buffer_type buft;
    tarn_backend_device dev;
};

// Device memory the host cannot address: tensor addresses point into a decoy block, and the data
// lives in a shadow block at the same offsets, reachable only through the buffer's operations.
struct fake_memory {
    char *decoy;
    char *shadow;
};

char *shadow_of(tarn_backend_buffer_t buf, const tarn_tensor *t) {
    fake_memory *mem = (fake_memory *)buf->context;
    return mem->shadow + ((const char *)t->data - mem->decoy);
}
void fake_free_buffer(tarn_backend_buffer_t buf) {
    fake_memory *mem = (fake_memory *)buf->context;
    free(mem->decoy);
    free(mem->shadow);
    delete mem;
}
void *fake_get_base(tarn_backend_buffer_t buf) {
    return ((fake_memory *)buf->context)->decoy;
}
void fake_set_tensor(tarn_backend_buffer_t buf, tarn_tensor *t, const void *data, size_t offset, size_t size) {
    memcpy(shadow_of(buf, t) + offset, data, size);
}
void fake_get_tensor(tarn_backend_buffer_t buf, const tarn_tensor *t, void *data, size_t offset, size_t size) {
    memcpy(data, shadow_of(buf, t) + offset, size);
}
void fake_clear(tarn_backend_buffer_t buf, uint8_t value) {
    memset(((fake_memory *)buf->context)->shadow, value, buf->size);
}

const tarn_backend_buffer_i fake_buffer_iface = {
    /* .free_buffer   = */ fake_free_buffer,
    /* .get_base      = */ fake_get_base,
    /* .init_tensor   = */ NULL,
    /* .memset_tensor = */ NULL,
    /* .set_tensor    = */ fake_set_tensor,
    /* .get_tensor    = */ fake_get_tensor,
    /* .cpy_tensor    = */ NULL,
    /* .clear         = */ fake_clear,
    /* .reset         = */ NULL,
};

const char *fake_buft_name(tarn_backend_buffer_type_t buft) {
    return ((fake_device *)buft->context)->name;
}
tarn_backend_buffer_t fake_alloc_buffer(tarn_backend_buffer_type_t buft, size_t size) {
    const size_t rounded = (size + 31) / 32 * 32;
    fake_memory *mem     = new fake_memory{(char *)aligned_alloc(32, rounded), (char *)calloc(1, rounded)};
    return tarn_backend_buffer_init(buft, fake_buffer_iface, mem, size);
}
size_t fake_alignment(tarn_backend_buffer_type_t) {
    return 32;
}

const char *fake_dev_name(tarn_backend_dev_t dev) {
    return ((fake_device *)dev->context)->name;
}
void fake_dev_memory(tarn_backend_dev_t, size_t *free, size_t *total) {
    *free = *total = 0;
}
enum tarn_backend_dev_type fake_dev_type(tarn_backend_dev_t dev) {
    return ((fake_device *)dev->context)->type;
}
void fake_dev_props(tarn_backend_dev_t dev, tarn_backend_dev_props *props) {
    memset(props, 0, sizeof(*props));
    props->name        = fake_dev_name(dev);
    props->description = fake_dev_name(dev);
    props->type        = fake_dev_type(dev);
}
tarn_backend_t fake_dev_init(tarn_backend_dev_t, const char *) {
    return nullptr;
}
tarn_backend_buffer_type_t fake_dev_buft(tarn_backend_dev_t dev) {
    return &((fake_device *)dev->context)->buft;
}
bool fake_supports_op(tarn_backend_dev_t, const tarn_tensor *) {
    return true;
}
bool fake_supports_buft(tarn_backend_dev_t dev, tarn_backend_buffer_type_t buft) {
    return buft == fake_dev_buft(dev);
}

const tarn_backend_device_i fake_device_iface = {
    /* .get_name             = */ fake_dev_name,
    /* .get_description      = */ fake_dev_name,
    /* .get_memory           = */ fake_dev_memory,
    /* .get_type             = */ fake_dev_type,
    /* .get_props            = */ fake_dev_props,
    /* .init_backend         = */ fake_dev_init,
    /* .get_buffer_type      = */ fake_dev_buft,
    /* .host_buffer_type     = */ NULL,
    /* .buffer_from_host_ptr = */ NULL,
    /* .supports_op          = */ fake_supports_op,
    /* .supports_buft        = */ fake_supports_buft,
    /* .offload_op           = */ NULL,
    /* .event_new            = */ NULL,
    /* .event_free           = */ NULL,
    /* .event_synchronize    = */ NULL,
};

fake_device g_devices[] = {
    {"FakeGPU", TARN_BACKEND_DEVICE_TYPE_GPU, {}, {}},
    {"FakeIGPU", TARN_BACKEND_DEVICE_TYPE_INTEGRATED_GPU, {}, {}},
};

const char *fake_reg_name(tarn_backend_reg_t) {
    return "PlacementTest";
}
size_t fake_reg_count(tarn_backend_reg_t) {
    return 2;
}
tarn_backend_dev_t fake_reg_get(tarn_backend_reg_t, size_t i) {
    return &g_devices[i].dev;
}

tarn_backend_reg g_reg = {TARN_BACKEND_API_VERSION, {fake_reg_name, fake_reg_count, fake_reg_get, NULL}, NULL};

// Registers the test devices for one test and removes them again, so other tests see the
// registry they expect.
class Placement : public testing::Test {
  protected:
    void SetUp() override {
        for (fake_device &d : g_devices) {
            d.buft = {{fake_buft_name, fake_alloc_buffer, fake_alignment, NULL, NULL, NULL}, &d.dev, &d};
            d.dev  = {fake_device_iface, &g_reg, &d};
        }
        tarn_backend_register(&g_reg);
    }
    void TearDown() override { tarn_backend_unload(&g_reg); }

    // Loads a model and returns, per weight, the name of the buffer type holding it.
    static std::map<std::string, std::string> place(bool use_gpu, int gpu_device) {
        model_writer_params p;
        model_file m;
        std::string error;
        EXPECT_TRUE(model_file_make(p, m, error)) << error;
        std::vector<uint8_t> bytes   = m.serialize();
        sorvan_context_params params = sorvan_context_default_params();
        params.use_gpu               = use_gpu;
        params.gpu_device            = gpu_device;
        sorvan_context *ctx          = sorvan_init_from_buffer_with_params_no_state(bytes.data(), bytes.size(), params);
        EXPECT_NE(ctx, nullptr);
        std::map<std::string, std::string> where;
        if (ctx == nullptr) return where;
        for (const model_file_tensor &t : m.tensors) {
            tarn_tensor *w = ctx->model.tensor_map.at(t.name);
            where[t.name]  = tarn_backend_buft_name(tarn_backend_buffer_get_type(w->buffer));
            // The data arrived through the device's tensor writes.
            std::vector<uint8_t> got(t.data.size());
            tarn_backend_tensor_get(w, got.data(), 0, got.size());
            EXPECT_TRUE(got == t.data) << t.name;
            EXPECT_EQ(tarn_backend_buffer_get_usage(w->buffer), TARN_BUFFER_USAGE_WEIGHTS) << t.name;
        }
        sorvan_free(ctx);
        return where;
    }
};

TEST_F(Placement, ChosenGpuTakesEveryWeight) {
    struct {
        int gpu_device;
        const char *buft;
    } cases[] = {{0, "FakeGPU"}, {1, "FakeIGPU"}};
    for (const auto &c : cases) {
        const auto where = place(true, c.gpu_device);
        ASSERT_EQ(where.size(), 50u);
        for (const auto &[name, buft] : where) EXPECT_EQ(buft, c.buft) << name;
    }
}

TEST_F(Placement, NoGpuWhenNotAskedForOrNotPresent) {
    for (auto [use_gpu, gpu_device] : {std::pair{false, 0}, std::pair{true, 2}}) {
        const auto where = place(use_gpu, gpu_device);
        ASSERT_EQ(where.size(), 50u);
        for (const auto &[name, buft] : where) {
            EXPECT_NE(buft.rfind("Fake", 0), 0u) << name << " in " << buft;
        }
    }
}

// ---- an extra CPU buffer type that takes F16 matrix products only ----

tarn_backend_buffer_type g_extra_buft;
tarn_backend_device g_cpu_dev;
tarn_backend_buffer_type_t g_extra_list[] = {&g_extra_buft, nullptr};

void host_free_buffer(tarn_backend_buffer_t buf) {
    free(buf->context);
}
void *host_get_base(tarn_backend_buffer_t buf) {
    return buf->context;
}
void host_set_tensor(tarn_backend_buffer_t, tarn_tensor *t, const void *data, size_t offset, size_t size) {
    memcpy((char *)t->data + offset, data, size);
}
void host_get_tensor(tarn_backend_buffer_t, const tarn_tensor *t, void *data, size_t offset, size_t size) {
    memcpy(data, (const char *)t->data + offset, size);
}
void host_clear(tarn_backend_buffer_t buf, uint8_t value) {
    memset(buf->context, value, buf->size);
}

const tarn_backend_buffer_i host_buffer_iface = {
    /* .free_buffer   = */ host_free_buffer,
    /* .get_base      = */ host_get_base,
    /* .init_tensor   = */ NULL,
    /* .memset_tensor = */ NULL,
    /* .set_tensor    = */ host_set_tensor,
    /* .get_tensor    = */ host_get_tensor,
    /* .cpy_tensor    = */ NULL,
    /* .clear         = */ host_clear,
    /* .reset         = */ NULL,
};

const char *extra_name(tarn_backend_buffer_type_t) {
    return "FakeExtra";
}
tarn_backend_buffer_t extra_alloc(tarn_backend_buffer_type_t buft, size_t size) {
    return tarn_backend_buffer_init(buft, host_buffer_iface, aligned_alloc(32, (size + 31) / 32 * 32), size);
}
bool extra_is_host(tarn_backend_buffer_type_t) {
    return true;
}

const char *cpu_name(tarn_backend_dev_t) {
    return "FakeCPU";
}
enum tarn_backend_dev_type cpu_type(tarn_backend_dev_t) {
    return TARN_BACKEND_DEVICE_TYPE_CPU;
}
void cpu_props(tarn_backend_dev_t dev, tarn_backend_dev_props *props) {
    memset(props, 0, sizeof(*props));
    props->name = props->description = "FakeCPU";
    props->type                      = TARN_BACKEND_DEVICE_TYPE_CPU;
}
tarn_backend_buffer_type_t cpu_buft(tarn_backend_dev_t) {
    return tarn_backend_cpu_buffer_type();
}
// Products of F16 weights held in the extra type; the probe gives the weight an empty buffer of it.
bool cpu_supports_op(tarn_backend_dev_t, const tarn_tensor *op) {
    const tarn_tensor *w = op->src[0];
    return op->op == TARN_OP_MUL_MAT && w->type == TARN_TYPE_F16 && w->buffer != nullptr &&
           tarn_backend_buffer_get_type(w->buffer) == &g_extra_buft && op->src[1]->type == TARN_TYPE_F32;
}
bool cpu_supports_buft(tarn_backend_dev_t, tarn_backend_buffer_type_t) {
    return true;
}

const tarn_backend_device_i cpu_device_iface = {
    /* .get_name             = */ cpu_name,
    /* .get_description      = */ cpu_name,
    /* .get_memory           = */ fake_dev_memory,
    /* .get_type             = */ cpu_type,
    /* .get_props            = */ cpu_props,
    /* .init_backend         = */ fake_dev_init,
    /* .get_buffer_type      = */ cpu_buft,
    /* .host_buffer_type     = */ NULL,
    /* .buffer_from_host_ptr = */ NULL,
    /* .supports_op          = */ cpu_supports_op,
    /* .supports_buft        = */ cpu_supports_buft,
    /* .offload_op           = */ NULL,
    /* .event_new            = */ NULL,
    /* .event_free           = */ NULL,
    /* .event_synchronize    = */ NULL,
};

tarn_backend_buffer_type_t *get_extra_bufts(tarn_backend_dev_t) {
    return g_extra_list;
}
const char *cpu_reg_name(tarn_backend_reg_t) {
    return "PlacementCPU";
}
size_t cpu_reg_count(tarn_backend_reg_t) {
    return 1;
}
tarn_backend_dev_t cpu_reg_get(tarn_backend_reg_t, size_t) {
    return &g_cpu_dev;
}
void *cpu_reg_proc(tarn_backend_reg_t, const char *name) {
    return strcmp(name, "tarn_backend_dev_get_extra_bufts") == 0 ? (void *)get_extra_bufts : nullptr;
}

tarn_backend_reg g_cpu_reg = {TARN_BACKEND_API_VERSION, {cpu_reg_name, cpu_reg_count, cpu_reg_get, cpu_reg_proc}, NULL};

TEST(PlacementExtra, CpuExtraTypeTakesOnlyTheProductsItSupports) {
    // The loader asks the first CPU device; a real one registered before this test would answer.
    if (tarn_backend_dev_by_type(TARN_BACKEND_DEVICE_TYPE_CPU) != nullptr) GTEST_SKIP() << "a CPU device is registered";
    g_extra_buft = {{extra_name, extra_alloc, fake_alignment, NULL, NULL, extra_is_host}, &g_cpu_dev, nullptr};
    g_cpu_dev    = {cpu_device_iface, &g_cpu_reg, nullptr};
    tarn_backend_register(&g_cpu_reg);

    model_writer_params p;
    model_file m;
    std::string error;
    ASSERT_TRUE(model_file_make(p, m, error)) << error;
    std::vector<uint8_t> bytes   = m.serialize();
    sorvan_context_params params = sorvan_context_default_params();
    params.use_gpu               = false;
    sorvan_context *ctx          = sorvan_init_from_buffer_with_params_no_state(bytes.data(), bytes.size(), params);
    EXPECT_NE(ctx, nullptr);
    int n_extra = 0;
    for (size_t i = 0; ctx != nullptr && i < m.tensors.size(); i++) {
        const model_file_tensor &t = m.tensors[i];
        const tarn_tensor *w       = ctx->model.tensor_map.at(t.name);
        const bool in_extra        = tarn_backend_buffer_get_type(w->buffer) == &g_extra_buft;
        // Matrices are F16 products; the token embedding is gathered, the convolutions go through im2col.
        const bool product = t.ttype == TARN_TYPE_F16 && t.name.find("conv") == std::string::npos &&
                             t.name != "decoder.token_embedding.weight";
        EXPECT_EQ(in_extra, product) << t.name;
        n_extra += in_extra;
        std::vector<uint8_t> got(t.data.size());
        tarn_backend_tensor_get(w, got.data(), 0, got.size());
        EXPECT_TRUE(got == t.data) << t.name;
    }
    EXPECT_EQ(n_extra, 6 + 10); // six per encoder layer, ten per decoder layer
    sorvan_free(ctx);
    tarn_backend_unload(&g_cpu_reg);
}

} // namespace
