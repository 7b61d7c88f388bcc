// Tests of the checked wrappers over the backend tables, the CPU buffer type and tensor data transfer.

#include "tarn-alloc.h"
#include "tarn-test-backends.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <math.h>

#include <algorithm>
#include <memory>

namespace {

// Lets unique_ptr release buffers through tarn_backend_buffer_free, so each buffer is freed even
// when an ASSERT returns early.
struct buffer_deleter {
    void operator()(tarn_backend_buffer *b) const { tarn_backend_buffer_free(b); }
};
using buffer_ptr = std::unique_ptr<tarn_backend_buffer, buffer_deleter>;

struct records {
    // The pool is sized for 16 tensor records and nothing more. Tensor data must therefore live in
    // a backend buffer, attached with place.
    tarn_context *ctx = tarn_init({16 * tarn_tensor_overhead(), NULL, true});
    ~records() { tarn_free(ctx); }
    // Creates an n0 × n1 f32 tensor. n1 defaults to 1, so f32(8) is a vector of eight floats.
    tarn_tensor *f32(int64_t n0, int64_t n1 = 1) { return tarn_new_tensor_2d(ctx, TARN_TYPE_F32, n0, n1); }
};

// Builds a new linear allocator on each call, so tensors placed by separate calls do not share one
// allocator. The layout test below instead uses one tarn_tallocr for two tensors in one buffer.
tarn_tensor *place(tarn_backend_buffer_t buffer, tarn_tensor *t) {
    tarn_tallocr talloc = tarn_tallocr_new(buffer);
    // A failed placement aborts through TARN_ASSERT instead of returning NULL.
    TARN_ASSERT(tarn_tallocr_alloc(&talloc, t) == TARN_STATUS_SUCCESS);
    return t;
}

TEST(TarnBackendBuffer, CpuBufferTypeProperties) {
    tarn_backend_buffer_type_t buft = tarn_backend_cpu_buffer_type();
    EXPECT_STREQ(tarn_backend_buft_name(buft), "CPU");
    // The CPU type reports 32-byte alignment and no size limit, and the base of a new buffer
    // honours that alignment.
    EXPECT_EQ(tarn_backend_buft_get_alignment(buft), 32u);
    EXPECT_EQ(tarn_backend_buft_get_max_size(buft), SIZE_MAX);
    EXPECT_TRUE(tarn_backend_buft_is_host(buft));
    buffer_ptr buffer(tarn_backend_buft_alloc_buffer(buft, 1000));
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(tarn_backend_buffer_get_size(buffer.get()), 1000u);
    EXPECT_EQ((uintptr_t)tarn_backend_buffer_get_base(buffer.get()) % 32, 0u);
    EXPECT_STREQ(tarn_backend_buffer_name(buffer.get()), "CPU");
    EXPECT_EQ(tarn_backend_buffer_get_usage(buffer.get()), TARN_BUFFER_USAGE_ANY);
    // clear fills every byte with the value. Checking bytes 0 and 999 covers both ends of the
    // 1000-byte buffer.
    tarn_backend_buffer_clear(buffer.get(), 0xAB);
    const uint8_t *bytes = (const uint8_t *)tarn_backend_buffer_get_base(buffer.get());
    EXPECT_EQ(bytes[0], 0xAB);
    EXPECT_EQ(bytes[999], 0xAB);
}

TEST(TarnBackendBuffer, ZeroSizeBufferHasNoMemoryAndNoOperations) {
    // The accelerator type has every operation; a zero-size buffer must use none of them.
    buffer_ptr buffer(tarn_backend_buft_alloc_buffer(test_acc_buffer_type(), 0));
    ASSERT_NE(buffer, nullptr);
    // A zero-size buffer has no base pointer but keeps its type. clear and reset on it must return
    // without touching the accelerator's operations.
    EXPECT_EQ(tarn_backend_buffer_get_base(buffer.get()), nullptr);
    EXPECT_EQ(tarn_backend_buffer_get_size(buffer.get()), 0u);
    EXPECT_EQ(tarn_backend_buffer_get_type(buffer.get()), test_acc_buffer_type());
    tarn_backend_buffer_clear(buffer.get(), 0);
    tarn_backend_buffer_reset(buffer.get());
}

TEST(TarnBackendBuffer, AllocationFailureIsLoggedAndReturnsNull) {
    log_capture log;
    // Makes the next CPU allocation fail. That failure is logged once, with the requested size,
    // and NULL is returned.
    tarn_backend_cpu_buffer_fail_nth(1);
    EXPECT_EQ(tarn_backend_buft_alloc_buffer(tarn_backend_cpu_buffer_type(), 4096), nullptr);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].second,
              "tarn_backend_cpu_buffer_type_alloc_buffer: failed to allocate buffer of size 4096\n");
    // The injected failure is spent: the next allocation succeeds.
    buffer_ptr buffer(tarn_backend_buft_alloc_buffer(tarn_backend_cpu_buffer_type(), 4096));
    EXPECT_NE(buffer, nullptr);
}

TEST(TarnBackendBuffer, BufferFromPointerWrapsCallerMemory) {
    // static so the memory outlives the buffer that maps it. alignas(32) meets the CPU alignment
    // that the wrapper checks.
    alignas(32) static float memory[64];
    for (int i = 0; i < 64; i++) memory[i] = (float)i;
    // Maps existing memory instead of allocating. The buffer is named CPU_Mapped and its base is
    // the array itself.
    buffer_ptr buffer(tarn_backend_cpu_buffer_from_ptr(memory, sizeof(memory)));
    EXPECT_STREQ(tarn_backend_buffer_name(buffer.get()), "CPU_Mapped");
    EXPECT_EQ(tarn_backend_buffer_get_base(buffer.get()), (void *)memory);
    EXPECT_TRUE(tarn_backend_buffer_is_host(buffer.get()));
    records r;
    // The tensor is placed at the start of the mapped memory, so it reads the array's first eight
    // values without any copy.
    tarn_tensor *t = place(buffer.get(), r.f32(8));
    EXPECT_EQ(test_get_f32(t), std::vector<float>({0, 1, 2, 3, 4, 5, 6, 7}));
    buffer.reset();
    // Freeing the buffer left the caller's memory alone.
    EXPECT_EQ(memory[63], 63.0f);
}

TEST(TarnBackendBufferDeathTest, MisalignedPointerIsFatal) {
    alignas(32) static char memory[128];
    // memory + 4 lies 4 bytes past a 32-byte boundary, so the alignment check aborts.
    EXPECT_DEATH(tarn_backend_cpu_buffer_from_ptr(memory + 4, 64), "aligned");
}

TEST(TarnBackendTensor, SetGetMemsetAtOffsets) {
    records r;
    tarn_tensor *t = r.f32(16);
    buffer_ptr buffer(tarn_backend_buft_alloc_buffer(test_acc_buffer_type(), 64));
    place(buffer.get(), t);
    std::vector<float> values(16);
    for (int i = 0; i < 16; i++) values[i] = 0.5f * i;
    test_set_f32(t, values);
    float part[4];
    // Offsets are in bytes: 8 * sizeof(float) = 32 reads elements 8..11, that is 0.5*8 = 4.0 up to
    // 0.5*11 = 5.5.
    tarn_backend_tensor_get(t, part, 8 * sizeof(float), sizeof(part));
    EXPECT_EQ(part[0], 4.0f);
    EXPECT_EQ(part[3], 5.5f);
    // Zeroes bytes 16..31, which are elements 4..7. Elements 3 and 8 keep their values 1.5 and
    // 4.0.
    tarn_backend_tensor_memset(t, 0, 4 * sizeof(float), 4 * sizeof(float));
    std::vector<float> got = test_get_f32(t);
    EXPECT_EQ(got[3], 1.5f);
    EXPECT_EQ(got[4], 0.0f);
    EXPECT_EQ(got[7], 0.0f);
    EXPECT_EQ(got[8], 4.0f);
}

TEST(TarnBackendTensorDeathTest, TransfersAreChecked) {
    records r;
    tarn_tensor *unallocated = r.f32(4);
    // Size 0 does nothing, even without storage.
    tarn_backend_tensor_set(unallocated, NULL, 0, 0);
    float v[8] = {0};
    EXPECT_DEATH(tarn_backend_tensor_set(unallocated, v, 0, 4), "tensor buffer not set");
    buffer_ptr buffer(tarn_backend_buft_alloc_buffer(tarn_backend_cpu_buffer_type(), 64));
    tarn_tensor *t = place(buffer.get(), r.f32(4));
    // t holds 4 floats, 16 bytes. Offset 8 + size 16 = 24 and offset 0 + size 20 both run past the
    // end.
    EXPECT_DEATH(tarn_backend_tensor_set(t, v, 8, 16), "out of bounds");
    EXPECT_DEATH(tarn_backend_tensor_get(t, v, 0, 20), "out of bounds");
    tarn_tensor *outside = r.f32(64);
    // outside needs 64 floats, 256 bytes, but the buffer has only 64 bytes, so placing it at the
    // base fails the size check.
    EXPECT_DEATH(tarn_backend_tensor_alloc(buffer.get(), outside, tarn_backend_buffer_get_base(buffer.get())),
                 "tarn_backend_buffer_get_size");
}

struct copy_case {
    const char *name;
    bool src_host, dst_host;
};

class TarnBackendTensorCopy : public ::testing::TestWithParam<copy_case> {};

// Covers all four pairings of the host CPU type and the accelerator type. A 6×3 f32 tensor is 72
// bytes, which fits each 128-byte buffer.
TEST_P(TarnBackendTensorCopy, CopiesBetweenAnyTwoBuffers) {
    const copy_case &p = GetParam();
    records r;
    tarn_backend_buffer_type_t host = tarn_backend_cpu_buffer_type(), acc = test_acc_buffer_type();
    buffer_ptr src_buf(tarn_backend_buft_alloc_buffer(p.src_host ? host : acc, 128));
    buffer_ptr dst_buf(tarn_backend_buft_alloc_buffer(p.dst_host ? host : acc, 128));
    tarn_tensor *src = place(src_buf.get(), r.f32(6, 3));
    tarn_tensor *dst = place(dst_buf.get(), r.f32(6, 3));
    std::vector<float> values(18);
    for (int i = 0; i < 18; i++) values[i] = 1.0f + i;
    test_set_f32(src, values);
    tarn_backend_tensor_copy(src, dst);
    EXPECT_EQ(test_get_f32(dst), values);
}

INSTANTIATE_TEST_SUITE_P(Cases, TarnBackendTensorCopy,
                         ::testing::Values(copy_case{"host_to_host", true, true},
                                           copy_case{"host_to_device", true, false},
                                           copy_case{"device_to_host", false, true},
                                           copy_case{"device_to_device", false, false}),
                         [](const ::testing::TestParamInfo<copy_case> &info) { return info.param.name; });

// Both tensors hold 18 floats (72 bytes each, 144 together, within 256) but have shapes 6×3 and
// 3×6. The copy therefore aborts on layout, not on size.
TEST(TarnBackendTensorDeathTest, CopyNeedsTheSameLayout) {
    records r;
    buffer_ptr buffer(tarn_backend_buft_alloc_buffer(tarn_backend_cpu_buffer_type(), 256));
    tarn_tensor *a      = r.f32(6, 3);
    tarn_tensor *b      = r.f32(3, 6);
    tarn_tallocr talloc = tarn_tallocr_new(buffer.get());
    ASSERT_EQ(tarn_tallocr_alloc(&talloc, a), TARN_STATUS_SUCCESS);
    ASSERT_EQ(tarn_tallocr_alloc(&talloc, b), TARN_STATUS_SUCCESS);
    EXPECT_DEATH(tarn_backend_tensor_copy(a, b), "different layouts");
}

TEST(TarnBackend, DefaultsForAbsentOperations) {
    // The accelerator is built with only MUL. Operations it lacks fall back to defaults: no
    // events, no host buffer type, no buffer from a host pointer, and max size SIZE_MAX.
    std::unique_ptr<tarn_backend, void (*)(tarn_backend *)> acc(test_acc_backend_new({TARN_OP_MUL}), tarn_backend_free);
    tarn_backend_dev_t dev = tarn_backend_get_device(acc.get());
    // A NULL backend is named with the literal string "NULL".
    EXPECT_STREQ(tarn_backend_name(NULL), "NULL");
    EXPECT_STREQ(tarn_backend_name(acc.get()), "TestAcc");
    EXPECT_EQ(tarn_backend_event_new(tarn_backend_reg_dev_get(test_cpu_reg(), 0)), nullptr);
    EXPECT_EQ(tarn_backend_dev_host_buffer_type(dev), nullptr);
    EXPECT_EQ(tarn_backend_dev_buffer_from_host_ptr(dev, NULL, 0, 0), nullptr);
    EXPECT_EQ(tarn_backend_get_default_buffer_type(acc.get()), test_acc_buffer_type());
    EXPECT_EQ(tarn_backend_get_alignment(acc.get()), 64u);
    EXPECT_EQ(tarn_backend_get_max_size(acc.get()), SIZE_MAX);
    EXPECT_FALSE(tarn_backend_buft_is_host(test_acc_buffer_type()));
    EXPECT_TRUE(tarn_backend_supports_buft(acc.get(), test_acc_buffer_type()));
    EXPECT_FALSE(tarn_backend_supports_buft(acc.get(), tarn_backend_cpu_buffer_type()));
    // synchronize must return even though the backend has no such operation.
    tarn_backend_synchronize(acc.get());
    tarn_backend_dev_props props;
    tarn_backend_dev_get_props(dev, &props);
    EXPECT_STREQ(props.name, "TestAcc");
    EXPECT_EQ(props.type, TARN_BACKEND_DEVICE_TYPE_ACCELERATOR);
}

TEST(TarnBackendDeathTest, PlansNeedTheirOperations) {
    std::unique_ptr<tarn_backend, void (*)(tarn_backend *)> acc(test_acc_backend_new({TARN_OP_MUL}), tarn_backend_free);
    // A backend without graph_plan_create aborts on the assertion instead of returning NULL.
    EXPECT_DEATH(tarn_backend_graph_plan_create(acc.get(), NULL), "graph_plan_create != NULL");
}

// Records what the comparison callback sees: how many calls, the largest absolute difference, and
// the node names in callback order.
struct compare_state {
    int calls      = 0;
    float max_diff = 0;
    std::vector<std::string> names;
};

// Called once per compared node with the node from each backend. It always returns true, and all
// three nodes are then visited.
bool compare_nodes(int index, tarn_tensor *t1, tarn_tensor *t2, void *user_data) {
    auto *st = (compare_state *)user_data;
    st->calls++;
    st->names.push_back(t2->name);
    std::vector<float> a = test_get_f32(t1), b = test_get_f32(t2);
    for (size_t i = 0; i < a.size(); i++) st->max_diff = std::max(st->max_diff, std::fabs(a[i] - b[i]));
    return true;
}

// The same graph on the test CPU and, copied with its data, on the accelerator: node by node equal.
TEST(TarnBackendGraphCopy, CompareRunsEveryNodeOnBothBackends) {
    std::unique_ptr<tarn_backend, void (*)(tarn_backend *)> cpu(test_cpu_backend_new(), tarn_backend_free);
    std::unique_ptr<tarn_backend, void (*)(tarn_backend *)> acc(
        test_acc_backend_new({TARN_OP_MUL_MAT, TARN_OP_ADD, TARN_OP_SCALE}), tarn_backend_free);
    // Pool for up to 32 tensor records plus one default-size graph. The tensor data is placed in a
    // CPU buffer by gallocr.
    tarn_context *ctx  = tarn_init({32 * tarn_tensor_overhead() + tarn_graph_overhead(), NULL, true});
    tarn_tensor *a     = tarn_set_name(tarn_new_tensor_2d(ctx, TARN_TYPE_F32, 4, 3), "a");
    tarn_tensor *b     = tarn_set_name(tarn_new_tensor_2d(ctx, TARN_TYPE_F32, 4, 2), "b");
    tarn_tensor *p     = tarn_set_name(tarn_mul_mat(ctx, a, b), "p");
    // p is 3×2, so reshaping it to 3×2 keeps its shape and q = p + p.
    tarn_tensor *q     = tarn_set_name(tarn_add(ctx, p, tarn_reshape_2d(ctx, p, 3, 2)), "q");
    tarn_tensor *out   = tarn_set_output(tarn_set_name(tarn_scale(ctx, q, 0.25f), "out"));
    tarn_cgraph *graph = tarn_new_graph(ctx);
    tarn_build_forward_expand(graph, out);
    tarn_gallocr_t galloc = tarn_gallocr_new(tarn_backend_cpu_buffer_type());
    ASSERT_TRUE(tarn_gallocr_alloc_graph(galloc, graph));
    std::vector<float> av(12), bv(8);
    for (int i = 0; i < 12; i++) av[i] = 0.1f * i - 0.4f;
    for (int i = 0; i < 8; i++) bv[i] = 1.0f - 0.3f * i;
    test_set_f32(a, av);
    test_set_f32(b, bv);

    compare_state st;
    // The callback sees p, q and out in that order, and every pair matches exactly, so max_diff
    // stays 0. The leafs a and b and the reshape of p are not among them.
    ASSERT_TRUE(tarn_backend_compare_graph_backend(cpu.get(), acc.get(), graph, compare_nodes, &st, NULL));
    EXPECT_EQ(st.names, (std::vector<std::string>{"p", "q", "out"}));
    EXPECT_EQ(st.max_diff, 0.0f);
    // out = (p + p) / 4 = p / 2 with p[m, n] = sum_k a[k, m] b[k, n].
    std::vector<float> got = test_get_f32(out);
    for (int n = 0; n < 2; n++) {
        for (int m = 0; m < 3; m++) {
            double sum = 0;
            // a[k, m] is at m*4 + k, b[k, n] is at n*4 + k, and out[m, n] is at n*3 + m. For
            // example, out[0, 0] = (-0.4*1 - 0.3*0.7 - 0.2*0.4 - 0.1*0.1) / 2 = -0.70 / 2 = -0.35.
            for (int k = 0; k < 4; k++) sum += (double)av[m * 4 + k] * bv[n * 4 + k];
            EXPECT_NEAR(got[n * 3 + m], sum / 2, 1e-6);
        }
    }
    tarn_gallocr_free(galloc);
    tarn_free(ctx);
}

} // namespace
