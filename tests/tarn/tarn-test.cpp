// Memory contexts, tensor records, views, names, sizes and shape predicates.

#include "tarn-impl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Lets a unique_ptr release a context with tarn_free when a test ends, including on failed
// assertions.
struct ContextDeleter {
    void operator()(tarn_context *ctx) const { tarn_free(ctx); }
};
using ContextPtr = std::unique_ptr<tarn_context, ContextDeleter>;

// Builds a context whose pool the library allocates itself (the buffer field is null). With
// no_alloc set, tensors get records but no data.
ContextPtr make_context(size_t mem_size, bool no_alloc = false) {
    tarn_context_params params = {mem_size, NULL, no_alloc};
    return ContextPtr(tarn_init(params));
}

TEST(Context, PoolIsAlignedAndRounded) {
    ContextPtr ctx = make_context(1000);
    // The 1000-byte request is rounded up to the next multiple of 16, which is 1008.
    EXPECT_EQ(tarn_get_mem_size(ctx.get()), 1008u);
    EXPECT_EQ((uintptr_t)tarn_get_mem_buffer(ctx.get()) % TARN_MEM_ALIGN, 0u);
    EXPECT_EQ(tarn_used_mem(ctx.get()), 0u);
    EXPECT_EQ(tarn_get_first_tensor(ctx.get()), nullptr);

    // A zero-byte request still yields a 16-byte pool.
    ContextPtr tiny = make_context(0);
    EXPECT_EQ(tarn_get_mem_size(tiny.get()), 16u);

    // Release functions accept null.
    tarn_free(NULL);
    tarn_reset(NULL);
}

TEST(Context, CallerBufferIsUsedAsGiven) {
    // Static and 16-aligned so the pool outlives the context and meets TARN_MEM_ALIGN. A caller's
    // pool is not copied or freed.
    alignas(16) static char pool[4000];
    tarn_context_params params = {sizeof(pool), pool, false};
    ContextPtr ctx(tarn_init(params));
    EXPECT_EQ(tarn_get_mem_buffer(ctx.get()), (void *)pool);
    tarn_tensor *t = tarn_new_tensor_1d(ctx.get(), TARN_TYPE_F32, 10);
    // The first object's header fills the first TARN_OBJECT_SIZE bytes of the pool. The tensor
    // record follows it, and the tensor's data follows the record.
    EXPECT_EQ((char *)t, pool + TARN_OBJECT_SIZE);
    EXPECT_EQ((char *)t->data, pool + TARN_OBJECT_SIZE + TARN_TENSOR_SIZE);
}

TEST(ContextDeath, MisalignedCallerBuffer) {
    alignas(16) static char pool[256];
    tarn_context_params params = {200, pool + 4, false};
    // The buffer is 4 bytes past a 16-aligned address, so the alignment assertion fires; the regex
    // escapes the assertion text literally.
    EXPECT_DEATH(tarn_init(params),
                 "TARN_ASSERT\\(\\(\\(uintptr_t\\) \\(ctx->mem_buffer\\)\\)%TARN_MEM_ALIGN == 0\\) failed");
}

// Log sink that appends each message to the vector given as user data; the level is ignored.
void capture_line(tarn_log_level level, const char *text, void *user_data) {
    static_cast<std::vector<std::string> *>(user_data)->push_back(text);
}

TEST(Context, PrintObjectsListsEveryObject) {
    ContextPtr ctx = make_context(4096);
    tarn_new_tensor_1d(ctx.get(), TARN_TYPE_F32, 1);
    tarn_new_buffer(ctx.get(), 20);
    std::vector<std::string> lines;
    tarn_log_callback previous;
    void *previous_data;
    // The current sink is saved before capture and put back right after printing, so later tests
    // log normally.
    tarn_log_get(&previous, &previous_data);
    tarn_log_set(capture_line, &lines);
    tarn_print_objects(ctx.get());
    tarn_log_set(previous, previous_data);
    // One header line, one line per object (a tensor and a work buffer), and one end line.
    ASSERT_EQ(lines.size(), 4u);
    char expected[128];
    snprintf(expected, sizeof(expected), "tarn_print_objects: objects in context %p:\n", (void *)ctx.get());
    EXPECT_EQ(lines[0], expected);
    // Only a prefix is compared because the line goes on with the next object's address, which
    // varies between runs.
    EXPECT_EQ(lines[1].substr(0, 54), " - tarn_object: type = 0, offset = 32, size = 352, nex");
    // The second object's data begins at 416: the first object's header (32) plus its size (352)
    // plus this object's own 32-byte header. A work buffer of 20 bytes occupies 32.
    EXPECT_EQ(lines[2], " - tarn_object: type = 2, offset = 416, size = 32, next = (nil)\n");
    EXPECT_EQ(lines[3], "tarn_print_objects: --- end ---\n");
}

TEST(Context, ObjectsAreLaidOutInOrder) {
    ContextPtr ctx = make_context(1 << 16);
    // Per-tensor pool cost of an object header plus a tensor record.
    EXPECT_EQ(tarn_tensor_overhead(), 368u);
    tarn_tensor *a = tarn_new_tensor_1d(ctx.get(), TARN_TYPE_F32, 5); // 20 data bytes -> 32
    // a's 20 data bytes are padded to 32, so it uses 368 + 32 = 400 bytes of the pool.
    EXPECT_EQ(tarn_used_mem(ctx.get()), 368u + 32u);
    void *work = tarn_new_buffer(ctx.get(), 3);
    // The work buffer's data sits after a's 400 bytes and the buffer's own object header.
    EXPECT_EQ((char *)work, (char *)tarn_get_mem_buffer(ctx.get()) + 400 + TARN_OBJECT_SIZE);
    tarn_tensor *b = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F16, 3, 3);
    tarn_set_name(a, "a");
    tarn_set_name(b, "b");

    EXPECT_EQ(tarn_get_first_tensor(ctx.get()), a);
    EXPECT_EQ(tarn_get_next_tensor(ctx.get(), a), b); // the work buffer is skipped
    EXPECT_EQ(tarn_get_next_tensor(ctx.get(), b), nullptr);
    EXPECT_EQ(tarn_get_tensor(ctx.get(), "b"), b);
    EXPECT_EQ(tarn_get_tensor(ctx.get(), "c"), nullptr);
    // The largest data size among the tensors is a's 20 bytes; b is 3 × 3 F16, which is 18 bytes.
    EXPECT_EQ(tarn_get_max_tensor_size(ctx.get()), 20u);

    tarn_reset(ctx.get());
    EXPECT_EQ(tarn_used_mem(ctx.get()), 0u);
    EXPECT_EQ(tarn_get_first_tensor(ctx.get()), nullptr);
    // Reset only rewinds the pool, so the same request lands at a's old address.
    EXPECT_EQ(tarn_new_tensor_1d(ctx.get(), TARN_TYPE_F32, 5), a); // pool reused from its start
}

TEST(Context, NoAllocPoolOfOneOverheadHoldsOneRecord) {
    // The pool holds exactly one record. With no_alloc the 1000 × 1000 F32 tensor (4,000,000
    // bytes) still fits, and a second record does not.
    ContextPtr ctx = make_context(tarn_tensor_overhead(), true);
    tarn_tensor *t = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, 1000, 1000);
    EXPECT_EQ(t->data, nullptr);
    EXPECT_EQ(tarn_nbytes(t), 4000000u);
    EXPECT_DEATH(tarn_new_tensor_1d(ctx.get(), TARN_TYPE_F32, 1), "TARN_ASSERT\\(obj_new\\) failed");
}

TEST(Context, NoAllocCanBeSwitched) {
    ContextPtr ctx = make_context(4096, true);
    EXPECT_EQ(tarn_new_tensor_1d(ctx.get(), TARN_TYPE_F32, 4)->data, nullptr);
    tarn_set_no_alloc(ctx.get(), false);
    EXPECT_FALSE(tarn_get_no_alloc(ctx.get()));
    // Once no_alloc is cleared, new tensors take data from the pool again.
    EXPECT_NE(tarn_new_tensor_1d(ctx.get(), TARN_TYPE_F32, 4)->data, nullptr);
}

TEST(ContextDeath, ExhaustedPoolWarnsThenFails) {
    ContextPtr ctx = make_context(0);
    // The tensor needs its 368-byte overhead plus 4 data bytes padded to 16, which is 384. That is
    // more than the 16-byte pool, so a warning is logged before the assertion aborts.
    EXPECT_DEATH(tarn_new_tensor_1d(ctx.get(), TARN_TYPE_F32, 1),
                 "not enough space in the context's memory pool \\(needed 384, available 16\\)\n"
                 "(.|\n)*tarn\\.cpp:[0-9]+: TARN_ASSERT\\(obj_new\\) failed");
}

TEST(Tensor, FreshStridesAndDefaults) {
    ContextPtr ctx = make_context(1 << 16);
    struct Case {
        tarn_type type;
        int64_t ne[4];
        size_t nb[4];
        size_t nbytes;
    } cases[] = {
        {TARN_TYPE_F32, {3, 4, 5, 6}, {4, 12, 48, 240}, 1440},
        {TARN_TYPE_F16, {7, 1, 1, 1}, {2, 14, 14, 14}, 14},
        {TARN_TYPE_Q4_0, {64, 3, 1, 1}, {18, 36, 108, 108}, 108},
        {TARN_TYPE_Q6_K, {256, 2, 2, 1}, {210, 210, 420, 840}, 840},
        {TARN_TYPE_I32, {0, 3, 1, 1}, {4, 0, 0, 0}, 0},
    };
    // Expected strides follow one rule: nb[0] is the type size, nb[1] is the row size (ne[0] /
    // block size × type size), and each higher stride is the one below times that dimension. For
    // example, Q6_K with ne0 = 256 gives one block of 210, then 420 and 840. A zero-length I32 row
    // makes every higher stride and the size 0.
    for (const Case &c : cases) {
        tarn_tensor *t = tarn_new_tensor(ctx.get(), c.type, 4, c.ne);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(t->ne[i], c.ne[i]);
            EXPECT_EQ(t->nb[i], c.nb[i]) << tarn_type_name(c.type) << " dim " << i;
        }
        EXPECT_EQ(tarn_nbytes(t), c.nbytes);
        EXPECT_EQ(t->op, TARN_OP_NONE);
        EXPECT_EQ(t->flags, 0);
        EXPECT_EQ(t->buffer, nullptr);
        EXPECT_EQ(t->view_src, nullptr);
        EXPECT_STREQ(t->name, "");
        EXPECT_EQ((uintptr_t)t % TARN_MEM_ALIGN, 0u);
    }
    tarn_tensor *v = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, 5, 2);
    EXPECT_EQ(v->ne[2], 1);
    EXPECT_EQ(v->ne[3], 1);
    // In an allocating context the data starts right after the tensor record.
    EXPECT_EQ(v->data, (void *)(v + 1));
}

TEST(TensorDeath, BadTypeOrRank) {
    ContextPtr ctx      = make_context(4096);
    const int64_t ne[5] = {1, 1, 1, 1, 1};
    // Code 41 is past the type count. Q4_0_4_4 is a valid code whose block size is 0, so it is
    // rejected by a different assertion.
    EXPECT_DEATH(tarn_new_tensor(ctx.get(), (tarn_type)41, 1, ne), "type >= 0 && type < TARN_TYPE_COUNT");
    EXPECT_DEATH(tarn_new_tensor(ctx.get(), TARN_TYPE_F32, 5, ne), "n_dims >= 1 && n_dims <= TARN_MAX_DIMS");
    EXPECT_DEATH(tarn_new_tensor(ctx.get(), TARN_TYPE_Q4_0_4_4, 1, ne), "tarn_blck_size\\(type\\) > 0");
}

TEST(Tensor, DupAndViewTensor) {
    ContextPtr ctx = make_context(1 << 16);
    tarn_tensor *a = tarn_new_tensor_3d(ctx.get(), TARN_TYPE_F16, 4, 3, 2);
    tarn_set_name(a, "w");
    tarn_tensor *d = tarn_dup_tensor(ctx.get(), a);
    EXPECT_TRUE(tarn_are_same_shape(a, d));
    EXPECT_NE(d->data, a->data);
    // A duplicate gets its own data and does not take the source's name.
    EXPECT_STREQ(d->name, "");

    // After this change the strides are no longer the packed ones; the view must still match them
    // exactly.
    a->nb[1]       = 100; // unusual strides are copied, not recomputed
    tarn_tensor *v = tarn_view_tensor(ctx.get(), a);
    EXPECT_EQ(v->view_src, a);
    EXPECT_EQ(v->view_offs, 0u);
    EXPECT_EQ(v->data, a->data);
    EXPECT_TRUE(tarn_are_same_stride(a, v));
    // A view's name is the source's name with " (view)" appended.
    EXPECT_STREQ(v->name, "w (view)");
    EXPECT_EQ(v->op, TARN_OP_NONE);
    EXPECT_TRUE(tarn_is_view(v));
    EXPECT_FALSE(tarn_is_view(a));
}

TEST(Tensor, ViewOfViewRefersToBase) {
    ContextPtr ctx    = make_context(1 << 16);
    tarn_tensor *base = tarn_new_tensor_1d(ctx.get(), TARN_TYPE_F32, 100);
    const int64_t ne  = 50;
    // v1 starts 40 bytes into base. v2 is made from v1, but its view_src resolves to base, with
    // the offsets summed: 40 + 8 = 48.
    tarn_tensor *v1   = tarn_new_tensor_impl(ctx.get(), TARN_TYPE_F32, 1, &ne, base, 40);
    const int64_t ne2 = 10;
    tarn_tensor *v2   = tarn_new_tensor_impl(ctx.get(), TARN_TYPE_F32, 1, &ne2, v1, 8);
    EXPECT_EQ(v2->view_src, base);
    EXPECT_EQ(v2->view_offs, 48u);
    EXPECT_EQ(v2->data, (char *)base->data + 48);
    // Views take no data from the pool.
    EXPECT_EQ(tarn_used_mem(ctx.get()), 368u + 400u + 2 * 368u);
}

TEST(TensorDeath, ViewBounds) {
    ContextPtr ctx    = make_context(1 << 16);
    tarn_tensor *base = tarn_new_tensor_1d(ctx.get(), TARN_TYPE_F32, 10);
    const int64_t ne  = 3;
    // 3 floats (12 bytes) at offset 32 would reach byte 44 of a 40-byte source, so the bounds
    // assertion fires.
    EXPECT_DEATH(tarn_new_tensor_impl(ctx.get(), TARN_TYPE_F32, 1, &ne, base, 32),
                 "TARN_ASSERT\\(view_src == NULL \\|\\| data_size == 0 \\|\\| data_size \\+ view_offs <= "
                 "tarn_nbytes\\(view_src\\)\\) failed");
    const int64_t none = 0;
    // A view with no data passes the bound check whatever its offset.
    tarn_tensor *empty = tarn_new_tensor_impl(ctx.get(), TARN_TYPE_F32, 1, &none, base, 4000);
    EXPECT_EQ(empty->ne[0], 0);
    // 28 + 12 = 40 ends exactly at the source's last byte, so it is accepted.
    tarn_tensor *last = tarn_new_tensor_impl(ctx.get(), TARN_TYPE_F32, 1, &ne, base, 28);
    EXPECT_EQ(last->data, (char *)base->data + 28);
}

TEST(Tensor, NamesAndFlags) {
    ContextPtr ctx = make_context(4096);
    tarn_tensor *t = tarn_new_tensor_1d(ctx.get(), TARN_TYPE_F32, 1);
    const std::string long_name(100, 'x');
    // Names keep at most 63 characters and set_name returns the tensor itself.
    EXPECT_EQ(tarn_set_name(t, long_name.c_str()), t);
    EXPECT_EQ(std::string(tarn_get_name(t)), std::string(63, 'x'));
    tarn_format_name(t, "%s-%d", "layer", 7);
    EXPECT_STREQ(t->name, "layer-7");
    // Formatting may read the tensor's own name as an argument and still produce the expected
    // text.
    tarn_format_name(t, "%s (again)", t->name);
    EXPECT_STREQ(t->name, "layer-7 (again)");
    tarn_format_name(t, "%s", long_name.c_str());
    EXPECT_EQ(strlen(t->name), 63u);

    tarn_set_input(t);
    tarn_set_output(t);
    tarn_set_param(t);
    tarn_set_loss(t);
    // Input, output, param and loss each set their own bit: 1, 2, 4 and 8.
    EXPECT_EQ(t->flags, 1 | 2 | 4 | 8);
}

TEST(TensorDeath, FlagPreconditions) {
    ContextPtr ctx = make_context(4096);
    tarn_tensor *t = tarn_new_tensor_1d(ctx.get(), TARN_TYPE_F32, 2);
    // Loss needs a one-element F32 tensor: a two-element tensor fails the scalar check, and an F16
    // scalar fails the type check. Param needs a tensor that is not the result of an operation.
    EXPECT_DEATH(tarn_set_loss(t), "TARN_ASSERT\\(tarn_is_scalar\\(tensor\\)\\) failed");
    tarn_tensor *h = tarn_new_tensor_1d(ctx.get(), TARN_TYPE_F16, 1);
    EXPECT_DEATH(tarn_set_loss(h), "TARN_ASSERT\\(tensor->type == TARN_TYPE_F32\\) failed");
    t->op = TARN_OP_ADD;
    EXPECT_DEATH(tarn_set_param(t), "TARN_ASSERT\\(tensor->op == TARN_OP_NONE\\) failed");
}

TEST(Tensor, UnravelIndex) {
    ContextPtr ctx = make_context(4096, true);
    tarn_tensor *t = tarn_new_tensor_4d(ctx.get(), TARN_TYPE_F32, 3, 4, 5, 6);
    int64_t i0, i1, i2, i3;
    // With ne = 3, 4, 5, 6 the flat index is i0 + 3·i1 + 12·i2 + 60·i3, so 2 + 9 + 48 + 300
    // unravels to 2, 3, 4, 5.
    tarn_unravel_index(t, 2 + 3 * 3 + 4 * 12 + 5 * 60, &i0, &i1, &i2, &i3);
    EXPECT_EQ(i0, 2);
    EXPECT_EQ(i1, 3);
    EXPECT_EQ(i2, 4);
    EXPECT_EQ(i3, 5);
    // Null outputs are skipped; 13 mod 3 gives i0 = 1.
    tarn_unravel_index(t, 13, &i0, NULL, NULL, NULL);
    EXPECT_EQ(i0, 1);
}

// A tensor record with the given shape and strides, not backed by a pool.
tarn_tensor make_record(tarn_type type, std::initializer_list<int64_t> ne, std::initializer_list<size_t> nb) {
    // Zeroed record with no pool, data or buffer. It is only fit for shape, stride and size
    // queries.
    tarn_tensor t;
    memset(&t, 0, sizeof(t));
    t.type = type;
    std::copy(ne.begin(), ne.end(), t.ne);
    std::copy(nb.begin(), nb.end(), t.nb);
    return t;
}

TEST(Sizes, NbytesOfStridedAndBlockTensors) {
    // Transpose of a packed [2, 3] F32 matrix.
    tarn_tensor tr = make_record(TARN_TYPE_F32, {3, 2, 1, 1}, {8, 4, 24, 24});
    // nbytes is the last element's offset plus one element: (3−1)·8 + (2−1)·4 + 4 = 24. The padded
    // size rounds that to 32.
    EXPECT_EQ(tarn_nbytes(&tr), 24u);
    EXPECT_EQ(tarn_nbytes_pad(&tr), 32u);
    tarn_tensor q = make_record(TARN_TYPE_Q4_0, {64, 2, 1, 1}, {18, 40, 80, 80});
    // For block types the first row counts whole blocks (64 / 32 × 18 = 36), and each further row
    // adds nb[1] = 40.
    EXPECT_EQ(tarn_nbytes(&q), 36u + 40u);
    tarn_tensor neg = make_record(TARN_TYPE_F32, {3, -1, 1, 1}, {4, 12, 12, 12});
    // A negative extent gives a size of 0.
    EXPECT_EQ(tarn_nbytes(&neg), 0u);
    EXPECT_EQ(tarn_nelements(&tr), 6);
    EXPECT_EQ(tarn_nrows(&tr), 2);
    EXPECT_EQ(tarn_element_size(&q), 18u);
}

struct PredicateCase {
    const char *what;
    tarn_tensor t;
    bool contiguous, contiguous_1, contiguous_2, allocated, transposed, permuted, rows, channels;
};

TEST(Predicates, Contiguity) {
    const PredicateCase cases[] = {
        {"packed", make_record(TARN_TYPE_F32, {3, 4, 5, 1}, {4, 12, 48, 240}), true, true, true, true, false, false,
         true, false},
        {"extent-1 dims ignore strides", make_record(TARN_TYPE_F32, {3, 1, 5, 1}, {4, 999, 12, 7}), true, true, true,
         true, false, true, true, false},
        {"spaced rows", make_record(TARN_TYPE_F32, {3, 4, 2, 1}, {4, 16, 64, 128}), false, true, true, false, false,
         false, true, false},
        {"spaced planes", make_record(TARN_TYPE_F32, {3, 4, 2, 1}, {4, 12, 64, 128}), false, false, true, false, false,
         false, true, false},
        {"transposed", make_record(TARN_TYPE_F32, {3, 2, 1, 1}, {8, 4, 24, 24}), false, false, false, true, true, true,
         false, false},
        {"channels innermost", make_record(TARN_TYPE_F32, {3, 4, 2, 1}, {8, 24, 4, 96}), false, false, false, true,
         false, true, false, true},
        {"one quant block", make_record(TARN_TYPE_Q4_0, {32, 2, 1, 1}, {99, 18, 36, 36}), true, true, true, false, true,
         true, true, false},
    };
    // Each case lists expected results in field order. Dimensions of extent 1 have their strides
    // ignored, as the second case and the one-block Q4_0 case (nb[0] = 99) show.
    for (const PredicateCase &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tarn_is_contiguous(&c.t), c.contiguous);
        // The _0 form must agree with plain contiguity in every case.
        EXPECT_EQ(tarn_is_contiguous_0(&c.t), c.contiguous);
        EXPECT_EQ(tarn_is_contiguous_1(&c.t), c.contiguous_1);
        EXPECT_EQ(tarn_is_contiguous_2(&c.t), c.contiguous_2);
        EXPECT_EQ(tarn_is_contiguously_allocated(&c.t), c.allocated);
        EXPECT_EQ(tarn_is_transposed(&c.t), c.transposed);
        EXPECT_EQ(tarn_is_permuted(&c.t), c.permuted);
        EXPECT_EQ(tarn_is_contiguous_rows(&c.t), c.rows);
        EXPECT_EQ(tarn_is_contiguous_channels(&c.t), c.channels);
    }
}

TEST(Predicates, ShapeClasses) {
    const struct {
        std::initializer_list<int64_t> ne;
        bool empty, scalar, vector, matrix, is_3d;
        int n_dims;
    } cases[] = {
        {{1, 1, 1, 1}, false, true, true, true, true, 1},     {{5, 1, 1, 1}, false, false, true, true, true, 1},
        {{5, 2, 1, 1}, false, false, false, true, true, 2},   {{1, 1, 3, 1}, false, false, false, false, true, 3},
        {{1, 1, 1, 2}, false, false, false, false, false, 4}, {{5, 0, 1, 1}, true, false, false, true, true, 1},
    };
    // Strides are all 4 because shape classes depend only on ne. The {5, 0, 1, 1} case is empty
    // yet still counts as one dimension and as a matrix.
    for (const auto &c : cases) {
        tarn_tensor t = make_record(TARN_TYPE_F32, c.ne, {4, 4, 4, 4});
        EXPECT_EQ(tarn_is_empty(&t), c.empty);
        EXPECT_EQ(tarn_is_scalar(&t), c.scalar);
        EXPECT_EQ(tarn_is_vector(&t), c.vector);
        EXPECT_EQ(tarn_is_matrix(&t), c.matrix);
        EXPECT_EQ(tarn_is_3d(&t), c.is_3d);
        EXPECT_EQ(tarn_n_dims(&t), c.n_dims);
    }
}

TEST(Predicates, RepeatAndSameShape) {
    tarn_tensor a      = make_record(TARN_TYPE_F32, {4, 1, 1, 1}, {4, 16, 16, 16});
    tarn_tensor b      = make_record(TARN_TYPE_F32, {8, 3, 2, 1}, {4, 32, 96, 192});
    tarn_tensor c      = make_record(TARN_TYPE_F32, {3, 3, 2, 1}, {4, 12, 36, 72});
    tarn_tensor empty  = make_record(TARN_TYPE_F32, {0, 3, 1, 1}, {4, 0, 0, 0});
    tarn_tensor empty2 = make_record(TARN_TYPE_F32, {4, 0, 1, 1}, {4, 16, 0, 0});
    // Repeating needs every dimension of the target to be a multiple of the source's: 8, 3, 2 over
    // 4, 1, 1 works, but 3 is not a multiple of 4.
    EXPECT_TRUE(tarn_can_repeat(&a, &b));
    EXPECT_FALSE(tarn_can_repeat(&b, &a));
    EXPECT_FALSE(tarn_can_repeat(&a, &c));
    // A zero extent is a multiple of anything, so an empty source fits an empty target and a into
    // empty2. Empty into a fails because a non-zero extent is no multiple of zero.
    EXPECT_TRUE(tarn_can_repeat(&empty, &empty2));
    EXPECT_FALSE(tarn_can_repeat(&empty, &a));
    EXPECT_TRUE(tarn_can_repeat(&a, &empty2));
    EXPECT_TRUE(tarn_are_same_shape(&b, &b));
    EXPECT_FALSE(tarn_are_same_shape(&b, &c));
    EXPECT_FALSE(tarn_are_same_stride(&b, &c));
}

} // namespace
