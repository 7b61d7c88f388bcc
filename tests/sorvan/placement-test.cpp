// Weight placement: a registered GPU-class device takes every weight when asked for, counted among
// GPU and integrated-GPU devices only; its buffers are not host memory, so the loader fills them
// through the backend's tensor writes. (The CPU device's own extra buffer type is covered with the
// real device in placement-repack-test.cpp.)
#include "log-capture.h"
#include "placement-util.h"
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
        sorvan_context *ctx = load_model_file(m, use_gpu, gpu_device);
        EXPECT_NE(ctx, nullptr);
        if (ctx == nullptr) return {};
        // The data arrived through the device's tensor writes.
        const auto where = placed_weights(ctx, m);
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

} // namespace
