// Tests of the linear allocator, the graph memory planner and the allocation of a context's tensors.

#include "tarn-alloc.h"
#include "tarn-test-backends.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// A context for tensor records and one graph, without data.
struct graph_context {
    // Sized for 64 tensor records plus one graph. Tensors made here get memory only from the
    // allocators under test.
    tarn_context *ctx;
    graph_context() { ctx = tarn_init({64 * tarn_tensor_overhead() + tarn_graph_overhead(), NULL, true}); }
    // Freeing the context ends its tensors and graph too, so nothing from a graph_context may be
    // used after its scope. The reuse tests rely on this and build each graph in its own block.
    ~graph_context() { tarn_free(ctx); }
    // Returns the new tensor with its name set, ready for chaining.
    tarn_tensor *f32(int64_t n, const char *name) {
        return tarn_set_name(tarn_new_tensor_1d(ctx, TARN_TYPE_F32, n), name);
    }
};

struct gallocr_deleter {
    // Lets unique_ptr free the graph allocator at scope end, including when an ASSERT returns
    // early.
    void operator()(tarn_gallocr *g) const { tarn_gallocr_free(g); }
};
using gallocr_ptr = std::unique_ptr<tarn_gallocr, gallocr_deleter>;

// Byte offset of a tensor inside the chunk buffer that holds it.
size_t offset_of(const tarn_tensor *t) {
    // Needs t->buffer to be set, so call it only after the tensor has been allocated.
    return (size_t)((const char *)t->data - (const char *)tarn_backend_buffer_get_base(t->buffer));
}

// ---- linear allocator ----

TEST(TarnTallocr, PlacesTensorsAtAlignedOffsets) {
    graph_context g;
    // 100 bytes padded to the next multiple of 32 gives a 128-byte slot, so b starts at 128 and
    // ends at exactly 160, the buffer's size.
    tarn_tensor *a               = g.f32(25, "a"); // 100 bytes
    tarn_tensor *b               = g.f32(8, "b");  // 32 bytes
    tarn_backend_buffer_t buffer = tarn_backend_buft_alloc_buffer(tarn_backend_cpu_buffer_type(), 160);
    ASSERT_NE(buffer, nullptr);
    tarn_tallocr talloc = tarn_tallocr_new(buffer);
    ASSERT_EQ(tarn_tallocr_alloc(&talloc, a), TARN_STATUS_SUCCESS);
    ASSERT_EQ(tarn_tallocr_alloc(&talloc, b), TARN_STATUS_SUCCESS);
    EXPECT_EQ(offset_of(a), 0u);
    EXPECT_EQ(offset_of(b), 128u);
    EXPECT_EQ(a->buffer, buffer);
    EXPECT_EQ((uintptr_t)a->data % 32, 0u);
    tarn_backend_buffer_free(buffer);
}

TEST(TarnTallocrDeathTest, OverflowIsFatal) {
    graph_context g;
    tarn_tensor *a               = g.f32(64, "big");
    tarn_backend_buffer_t buffer = tarn_backend_buft_alloc_buffer(tarn_backend_cpu_buffer_type(), 128);
    tarn_tallocr talloc          = tarn_tallocr_new(buffer);
    // 64 floats need 256 bytes but the buffer holds only 128, so the allocator aborts with this
    // message. The check runs in a child process, so the parent still frees the buffer.
    EXPECT_DEATH(tarn_tallocr_alloc(&talloc, a), "not enough space in the buffer");
    tarn_backend_buffer_free(buffer);
}

// ---- graph planning ----

// A chain x -> c1 -> c2 -> c3 -> c4 of copies needs only two live tensors at a time.
TEST(TarnGallocr, ChainPingPongsBetweenTwoBlocks) {
    graph_context g;
    tarn_tensor *x = g.f32(25, "x");
    tarn_tensor *t = x;
    std::vector<tarn_tensor *> chain;
    // Each tarn_cont copies the previous tensor into a new one of the same size.
    for (int i = 0; i < 4; i++) chain.push_back(t = tarn_cont(g.ctx, t));
    tarn_set_output(t);
    tarn_cgraph *graph = tarn_new_graph(g.ctx);
    tarn_build_forward_expand(graph, t);

    gallocr_ptr galloc(tarn_gallocr_new(tarn_backend_cpu_buffer_type()));
    // Each copy's source is released once it has been read, so the next copy takes the freed slot.
    // The copies alternate between offsets 128 and 0.
    ASSERT_TRUE(tarn_gallocr_alloc_graph(galloc.get(), graph));
    // Each 100-byte tensor takes 128 bytes; the minimum is two of them.
    EXPECT_EQ(tarn_gallocr_get_buffer_size(galloc.get(), 0), 256u);
    EXPECT_EQ(offset_of(x), 0u);
    EXPECT_EQ(offset_of(chain[0]), 128u);
    EXPECT_EQ(offset_of(chain[1]), 0u);
    EXPECT_EQ(offset_of(chain[2]), 128u);
    EXPECT_EQ(offset_of(chain[3]), 0u);
}

// Freed neighbours merge: the middle release joins the blocks on both sides, so a
// request of their combined size lands at offset 0.
TEST(TarnGallocr, ReleasedNeighboursMergeIntoOneBlock) {
    graph_context g;
    tarn_tensor *a  = g.f32(32, "a");
    tarn_tensor *b  = g.f32(32, "b");
    tarn_tensor *c  = g.f32(32, "c");
    // a, b and c are 128 bytes each. n1 joins a and c.
    tarn_tensor *n1 = tarn_concat(g.ctx, a, c, 0);  // 256 bytes
    tarn_tensor *n2 = tarn_concat(g.ctx, b, n1, 0); // 384 bytes
    tarn_tensor *n3 = tarn_cont(g.ctx, n2);
    tarn_set_output(n3);
    tarn_cgraph *graph = tarn_new_graph(g.ctx);
    // Expanding the leaves as well lets the planner place a, b and c in its own buffer at 0, 128
    // and 256.
    for (tarn_tensor *t : {a, b, c, n3}) tarn_build_forward_expand(graph, t);

    gallocr_ptr galloc(tarn_gallocr_new(tarn_backend_cpu_buffer_type()));
    ASSERT_TRUE(tarn_gallocr_alloc_graph(galloc.get(), graph));
    EXPECT_EQ(offset_of(a), 0u);
    EXPECT_EQ(offset_of(b), 128u);
    EXPECT_EQ(offset_of(c), 256u);
    EXPECT_EQ(offset_of(n1), 384u);
    EXPECT_EQ(offset_of(n2), 640u);
    // After n1, a's and c's slots are free, but b still separates them. After n2, b's release
    // merges 0..384, and n1's release extends that block to 640. n3's 384 bytes fit at 0. The
    // total is 640 + 384 = 1024.
    EXPECT_EQ(offset_of(n3), 0u);
    EXPECT_EQ(tarn_gallocr_get_buffer_size(galloc.get(), 0), 1024u);
}

// A freed 128-byte slot is reused, best fit, by a later 96-byte tensor.
TEST(TarnGallocr, FreedBlockIsReusedBestFit) {
    graph_context g;
    tarn_tensor *x     = g.f32(25, "x"); // 100 bytes -> 128
    tarn_tensor *z     = g.f32(24, "z"); // 96 bytes
    // n1 is a copy of x, 128 bytes at 224 after x and z.
    tarn_tensor *n1    = tarn_set_output(tarn_cont(g.ctx, x));
    tarn_tensor *n2    = tarn_set_output(tarn_cont(g.ctx, z));
    tarn_cgraph *graph = tarn_new_graph(g.ctx);
    for (tarn_tensor *t : {x, z, n1, n2}) tarn_build_forward_expand(graph, t);

    gallocr_ptr galloc(tarn_gallocr_new(tarn_backend_cpu_buffer_type()));
    ASSERT_TRUE(tarn_gallocr_alloc_graph(galloc.get(), graph));
    EXPECT_EQ(offset_of(x), 0u);
    EXPECT_EQ(offset_of(z), 128u);
    EXPECT_EQ(offset_of(n1), 224u);
    // Once n1 has read x, x's 128-byte slot is free. n2's 96 bytes fit there instead of growing
    // the buffer, so the total stays 224 + 128 = 352.
    EXPECT_EQ(offset_of(n2), 0u);
    EXPECT_EQ(tarn_gallocr_get_buffer_size(galloc.get(), 0), 352u);
}

struct inplace_case {
    const char *name;
    bool second_consumer; // x is also read by another node
    bool x_is_output;     // x must survive the graph
    // Whether y ends up in the same memory as xc, the copy of x.
    bool expect_shared;
};

class TarnGallocrInplace : public ::testing::TestWithParam<inplace_case> {};

TEST_P(TarnGallocrInplace, ElementwiseOpReusesItsOperandOnlyWhenSafe) {
    const inplace_case &p = GetParam();
    graph_context g;
    tarn_tensor *x  = g.f32(25, "x");
    tarn_tensor *w  = g.f32(25, "w");
    tarn_tensor *y  = tarn_set_output(tarn_add(g.ctx, tarn_cont(g.ctx, x), w));
    // xc is the tarn_cont result. y may overwrite it only when nothing later reads xc and xc does
    // not have to survive the graph.
    tarn_tensor *xc = y->src[0];
    if (p.x_is_output) tarn_set_output(xc);
    tarn_cgraph *graph = tarn_new_graph(g.ctx);
    tarn_build_forward_expand(graph, y);
    // The sqrt node is expanded after y, so it runs later and needs xc intact after y has been
    // computed.
    if (p.second_consumer) tarn_build_forward_expand(graph, tarn_set_output(tarn_sqrt(g.ctx, xc)));

    gallocr_ptr galloc(tarn_gallocr_new(tarn_backend_cpu_buffer_type()));
    ASSERT_TRUE(tarn_gallocr_alloc_graph(galloc.get(), graph));
    EXPECT_EQ(y->data == xc->data, p.expect_shared);
}

INSTANTIATE_TEST_SUITE_P(Cases, TarnGallocrInplace,
                         ::testing::Values(inplace_case{"sole_consumer", false, false, true},
                                           inplace_case{"second_consumer", true, false, false},
                                           inplace_case{"operand_is_output", false, true, false}),
                         [](const ::testing::TestParamInfo<inplace_case> &info) { return info.param.name; });

// In-place chains over a view that starts at its source's start take the source's memory.
TEST(TarnGallocr, InplaceThroughViewAtOffsetZeroSharesSource) {
    graph_context g;
    tarn_tensor *x     = g.f32(32, "x");
    tarn_tensor *src   = tarn_cont(g.ctx, x);                     // 128 bytes
    // A reshape covers all of src from offset 0, so it is a view with no memory of its own.
    tarn_tensor *view  = tarn_reshape_2d(g.ctx, src, 8, 4);       // whole tensor, offset 0
    tarn_tensor *out   = tarn_set_output(tarn_sqrt(g.ctx, view)); // same layout as the view
    tarn_cgraph *graph = tarn_new_graph(g.ctx);
    tarn_build_forward_expand(graph, out);

    gallocr_ptr galloc(tarn_gallocr_new(tarn_backend_cpu_buffer_type()));
    ASSERT_TRUE(tarn_gallocr_alloc_graph(galloc.get(), graph));
    EXPECT_EQ(view->data, src->data);
    // Both the view and the in-place sqrt result resolve to src's memory.
    EXPECT_EQ(out->data, src->data);
    EXPECT_EQ(view->buffer, src->buffer);
}

// A view that starts inside its source never hands the source's memory to an in-place result.
TEST(TarnGallocr, ViewAtOffsetNeverOwnsOrHandsOverMemory) {
    graph_context g;
    tarn_tensor *x     = g.f32(64, "x");
    tarn_tensor *src   = tarn_cont(g.ctx, x);                              // 256 bytes
    // 32 floats starting at byte 128 of src.
    tarn_tensor *view  = tarn_view_1d(g.ctx, src, 32, 32 * sizeof(float)); // second half
    tarn_tensor *out   = tarn_set_output(tarn_sqrt(g.ctx, view));
    tarn_cgraph *graph = tarn_new_graph(g.ctx);
    tarn_build_forward_expand(graph, out);

    gallocr_ptr galloc(tarn_gallocr_new(tarn_backend_cpu_buffer_type()));
    ASSERT_TRUE(tarn_gallocr_alloc_graph(galloc.get(), graph));
    EXPECT_EQ(view->data, (char *)src->data + 32 * sizeof(float));
    EXPECT_EQ(view->buffer, src->buffer);
    // The result overlaps neither half of its source.
    char *o = (char *)out->data, *s = (char *)src->data;
    // out (128 bytes) must lie wholly below or wholly above src's 256 bytes.
    EXPECT_TRUE(o + 128 <= s || o >= s + 256);
}

// Outputs stay alive: with the middle tensor an output, the chain needs a third block.
TEST(TarnGallocr, GraphOutputIsNeverReleased) {
    for (bool middle_is_output : {false, true}) {
        graph_context g;
        tarn_tensor *x  = g.f32(25, "x");
        tarn_tensor *n1 = tarn_cont(g.ctx, x);
        tarn_tensor *n2 = tarn_cont(g.ctx, n1);
        tarn_tensor *n3 = tarn_set_output(tarn_cont(g.ctx, n2));
        if (middle_is_output) tarn_set_output(n1);
        tarn_cgraph *graph = tarn_new_graph(g.ctx);
        tarn_build_forward_expand(graph, n3);
        gallocr_ptr galloc(tarn_gallocr_new(tarn_backend_cpu_buffer_type()));
        ASSERT_TRUE(tarn_gallocr_alloc_graph(galloc.get(), graph));
        // Without outputs: x at 0, n1 at 128, n2 at 0 and n3 at 128, for 256 bytes. With n1 an
        // output it is never freed, so n3 needs a third 128-byte slot, for 384 bytes.
        EXPECT_EQ(tarn_gallocr_get_buffer_size(galloc.get(), 0), middle_is_output ? 384u : 256u);
        if (middle_is_output) {
            EXPECT_NE(n3->data, n1->data);
            EXPECT_NE(n2->data, n1->data);
        }
    }
}

// Builds x -> cont^n with x of `len` floats, all tensors of one size.
tarn_cgraph *build_chain(graph_context &g, int64_t len, int n) {
    // For example, len 25 gives 100-byte tensors in 128-byte slots, so any chain of them plans to
    // 256 bytes. Several tests below rely on this.
    tarn_tensor *t = g.f32(len, "x");
    for (int i = 0; i < n; i++) t = tarn_cont(g.ctx, t);
    tarn_set_output(t);
    tarn_cgraph *graph = tarn_new_graph(g.ctx);
    tarn_build_forward_expand(graph, t);
    return graph;
}

TEST(TarnGallocr, SmallerGraphReusesReservedBuffersAndLargerOneGrowsThem) {
    // Counts how many buffers this buffer type allocates.
    tarn_backend_buffer_type_t buft = test_counting_buffer_type(0);
    gallocr_ptr galloc(tarn_gallocr_new(buft));
    {
        graph_context g;
        // Six copies of 256 floats (1024 bytes each) keep two tensors live, so the plan needs 2048
        // bytes in one allocation.
        ASSERT_TRUE(tarn_gallocr_reserve(galloc.get(), build_chain(g, 256, 6)));
    }
    EXPECT_EQ(test_counting_allocations(buft), 1);
    EXPECT_EQ(tarn_gallocr_get_buffer_size(galloc.get(), 0), 2048u);
    {
        // Fewer nodes and smaller tensors: planned again, but no new memory.
        graph_context g;
        // 100 floats round to 416 bytes, two of which fit in the 2048 already reserved.
        tarn_cgraph *graph = build_chain(g, 100, 3);
        ASSERT_TRUE(tarn_gallocr_alloc_graph(galloc.get(), graph));
        EXPECT_EQ(test_counting_allocations(buft), 1);
        EXPECT_EQ(tarn_gallocr_get_buffer_size(galloc.get(), 0), 2048u);
        // The final node got memory, so the graph was placed and not just planned.
        EXPECT_NE(graph->nodes[graph->n_nodes - 1]->data, nullptr);
    }
    {
        // A larger graph on a one-type allocator is re-planned and the buffer grows.
        graph_context g;
        ASSERT_TRUE(tarn_gallocr_alloc_graph(galloc.get(), build_chain(g, 512, 9)));
        EXPECT_EQ(test_counting_allocations(buft), 2);
        // 512 floats are 2048 bytes each, and two of them need 4096. That is the second
        // allocation.
        EXPECT_EQ(tarn_gallocr_get_buffer_size(galloc.get(), 0), 4096u);
    }
}

TEST(TarnGallocr, SameShapeGraphReusesThePlanWithoutAllocating) {
    tarn_backend_buffer_type_t buft = test_counting_buffer_type(0);
    gallocr_ptr galloc(tarn_gallocr_new(buft));
    // Each round builds a new context and graph of the same shape. Only the first round allocates.
    for (int round = 0; round < 3; round++) {
        graph_context g;
        tarn_cgraph *graph = build_chain(g, 64, 4);
        ASSERT_TRUE(tarn_gallocr_alloc_graph(galloc.get(), graph));
    }
    EXPECT_EQ(test_counting_allocations(buft), 1);
}

// A buffer type limited to 256 bytes plans into several chunks, each its own buffer of its own footprint.
TEST(TarnGallocr, LimitedBufferTypePlansIntoSeveralChunks) {
    graph_context g;
    tarn_tensor *a     = g.f32(32, "a"); // 128 bytes each
    tarn_tensor *b     = g.f32(32, "b");
    tarn_tensor *c     = g.f32(32, "c");
    tarn_tensor *ab    = tarn_concat(g.ctx, a, b, 0);                   // 256 bytes
    tarn_tensor *out   = tarn_set_output(tarn_concat(g.ctx, ab, c, 0)); // 384 bytes, more than a chunk
    tarn_cgraph *graph = tarn_new_graph(g.ctx);
    for (tarn_tensor *t : {a, b, c, out}) tarn_build_forward_expand(graph, t);

    // 256 bytes is the chunk limit of this buffer type.
    tarn_backend_buffer_type_t buft = test_counting_buffer_type(256);
    gallocr_ptr galloc(tarn_gallocr_new(buft));
    ASSERT_TRUE(tarn_gallocr_alloc_graph(galloc.get(), graph));
    EXPECT_EQ(test_counting_allocations(buft), 4);
    // Chunks as the checks below require: a and b share 256 bytes, c gets 128, ab gets 256, and
    // out gets its own 384 despite the limit. That is four buffers.
    EXPECT_EQ(tarn_gallocr_get_buffer_size(galloc.get(), 0), 256u + 128u + 256u + 384u);
    EXPECT_EQ(a->buffer, b->buffer);
    EXPECT_EQ(offset_of(b), 128u);
    EXPECT_NE(c->buffer, a->buffer);
    EXPECT_NE(ab->buffer, c->buffer);
    EXPECT_NE(out->buffer, ab->buffer);
    EXPECT_EQ(tarn_backend_buffer_get_size(out->buffer), 384u);
    EXPECT_EQ(offset_of(out), 0u);
}

TEST(TarnGallocr, SharedBufferTypeIsCountedOnce) {
    tarn_backend_buffer_type_t bufts[2] = {tarn_backend_cpu_buffer_type(), tarn_backend_cpu_buffer_type()};
    // Two slots given the same buffer type.
    gallocr_ptr galloc(tarn_gallocr_new_n(bufts, 2));
    graph_context g;
    tarn_cgraph *graph        = build_chain(g, 25, 3);
    // Maps the three copy nodes and the leaf x to slot 0 or 1. Both slots have one buffer type, so
    // all bytes are counted under slot 0.
    std::vector<int> node_ids = {0, 1, 1};
    std::vector<int> leaf_ids = {1};
    ASSERT_TRUE(tarn_gallocr_reserve_n(galloc.get(), graph, node_ids.data(), leaf_ids.data()));
    EXPECT_EQ(tarn_gallocr_get_buffer_size(galloc.get(), 0), 256u);
    EXPECT_EQ(tarn_gallocr_get_buffer_size(galloc.get(), 1), 0u);

    size_t sizes[2];
    // The size-only call reports the same per-slot sums as the real reservation.
    tarn_gallocr_reserve_n_size(galloc.get(), graph, node_ids.data(), leaf_ids.data(), sizes);
    EXPECT_EQ(sizes[0], 256u);
    EXPECT_EQ(sizes[1], 0u);
}

// A size-only plan that outgrows the buffers releases them; the next allocation reserves again.
TEST(TarnGallocr, SizeOnlyPlanIsFollowedByARealReservation) {
    tarn_backend_buffer_type_t buft = test_counting_buffer_type(0);
    gallocr_ptr galloc(tarn_gallocr_new(buft));
    graph_context g;
    tarn_cgraph *graph = build_chain(g, 25, 3);
    size_t size        = 0;
    // Null id arrays with a single buffer type. The call only computes the size and allocates
    // nothing, as the counter shows.
    tarn_gallocr_reserve_n_size(galloc.get(), graph, NULL, NULL, &size);
    EXPECT_EQ(size, 256u);
    EXPECT_EQ(test_counting_allocations(buft), 0);
    ASSERT_TRUE(tarn_gallocr_alloc_graph(galloc.get(), graph));
    EXPECT_EQ(test_counting_allocations(buft), 1);
    // The real allocation that follows reserves exactly the computed size.
    EXPECT_EQ(tarn_gallocr_get_buffer_size(galloc.get(), 0), size);
    EXPECT_NE(graph->nodes[2]->data, nullptr);
}

TEST(TarnGallocr, MultiTypeAllocatorRefusesAnUnplannedGraph) {
    tarn_backend_buffer_type_t bufts[2] = {tarn_backend_cpu_buffer_type(), test_counting_buffer_type(0)};
    gallocr_ptr galloc(tarn_gallocr_new_n(bufts, 2));
    graph_context g;
    tarn_cgraph *graph = build_chain(g, 25, 3);
    // With two different buffer types, alloc_graph fails until the graph has been reserved. After
    // reserve_n it succeeds.
    EXPECT_FALSE(tarn_gallocr_alloc_graph(galloc.get(), graph));
    ASSERT_TRUE(tarn_gallocr_reserve_n(galloc.get(), graph, NULL, NULL));
    EXPECT_TRUE(tarn_gallocr_alloc_graph(galloc.get(), graph));
}

TEST(TarnGallocr, BufferAllocationFailureIsReportedOnceAndRecoverable) {
    graph_context g;
    tarn_cgraph *graph = build_chain(g, 25, 3);
    gallocr_ptr galloc(tarn_gallocr_new(tarn_backend_cpu_buffer_type()));
    {
        log_capture log;
        // Makes the next CPU buffer allocation fail; 0 turns the failure injection off again.
        tarn_backend_cpu_buffer_fail_nth(1);
        EXPECT_FALSE(tarn_gallocr_reserve(galloc.get(), graph));
        tarn_backend_cpu_buffer_fail_nth(0);
        // The failure is logged twice, once by the buffer type and once by the planner, and the
        // reserved size stays 0.
        EXPECT_EQ(log.count(TARN_LOG_LEVEL_ERROR), 2);
        EXPECT_TRUE(log.contains("tarn_gallocr_reserve_n_impl: failed to allocate CPU buffer of size 256\n"));
        EXPECT_TRUE(log.contains("tarn_backend_cpu_buffer_type_alloc_buffer: failed to allocate buffer of size 256\n"));
        EXPECT_EQ(tarn_gallocr_get_buffer_size(galloc.get(), 0), 0u);
    }
    // Once injection is off, the same allocator recovers and reserves the 256 bytes.
    EXPECT_TRUE(tarn_gallocr_alloc_graph(galloc.get(), graph));
    EXPECT_EQ(tarn_gallocr_get_buffer_size(galloc.get(), 0), 256u);
}

// ---- a context's tensors ----

TEST(TarnAllocCtx, OneBufferHoldsTensorsAndViews) {
    graph_context g;
    tarn_tensor *a = g.f32(25, "a");
    tarn_tensor *v = tarn_view_1d(g.ctx, a, 5, 4 * sizeof(float));
    tarn_tensor *b = g.f32(16, "b");
    // a takes 128 bytes (100 padded) and b takes 64. The view v adds nothing, because it starts 16
    // bytes into a.
    EXPECT_EQ(tarn_backend_alloc_ctx_tensors_from_buft_size(g.ctx, tarn_backend_cpu_buffer_type()), 128u + 64u);
    tarn_backend_buffer_t buffer = tarn_backend_alloc_ctx_tensors_from_buft(g.ctx, tarn_backend_cpu_buffer_type());
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(tarn_backend_buffer_get_size(buffer), 192u);
    EXPECT_EQ(a->buffer, buffer);
    EXPECT_EQ(b->data, (char *)a->data + 128);
    EXPECT_EQ(v->data, (char *)a->data + 16);
    EXPECT_EQ(v->buffer, buffer);
    // Nothing is left to allocate a second time.
    EXPECT_EQ(tarn_backend_alloc_ctx_tensors_from_buft(g.ctx, tarn_backend_cpu_buffer_type()), nullptr);
    tarn_backend_buffer_free(buffer);
}

TEST(TarnAllocCtx, LimitedBufferTypeSplitsIntoMultiBuffer) {
    graph_context g;
    tarn_tensor *a                  = g.f32(25, "a"); // 128
    tarn_tensor *b                  = g.f32(16, "b"); // 64
    tarn_tensor *c                  = g.f32(20, "c"); // 96
    tarn_backend_buffer_type_t buft = test_counting_buffer_type(200);
    // With a 200-byte limit, a and b (128 + 64 = 192) fit one buffer, but c's 96 would not, so c
    // starts a second buffer. The returned buffer reports the 288-byte total.
    EXPECT_EQ(tarn_backend_alloc_ctx_tensors_from_buft_size(g.ctx, buft), 288u);
    tarn_backend_buffer_t buffer = tarn_backend_alloc_ctx_tensors_from_buft(g.ctx, buft);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(test_counting_allocations(buft), 2);
    EXPECT_EQ(tarn_backend_buffer_get_size(buffer), 288u);
    EXPECT_EQ(a->buffer, b->buffer);
    EXPECT_NE(a->buffer, c->buffer);
    tarn_backend_buffer_set_usage(buffer, TARN_BUFFER_USAGE_WEIGHTS);
    // Setting the usage on the returned buffer reaches both of its parts.
    EXPECT_EQ(tarn_backend_buffer_get_usage(a->buffer), TARN_BUFFER_USAGE_WEIGHTS);
    EXPECT_EQ(tarn_backend_buffer_get_usage(c->buffer), TARN_BUFFER_USAGE_WEIGHTS);
    tarn_backend_buffer_clear(buffer, 0);
    tarn_backend_buffer_free(buffer);
}

TEST(TarnAllocCtx, FailedGroupReleasesEverythingAndDetachesTensors) {
    graph_context g;
    tarn_tensor *a                     = g.f32(40, "a"); // 160
    // Two 160-byte tensors exceed the 200-byte limit together, so each gets its own group.
    tarn_tensor *b                     = g.f32(40, "b"); // 160, in a second group
    tarn_backend_buffer_type_t limited = test_counting_buffer_type(200);
    log_capture log;
    // The second group's allocation fails while the first succeeds.
    tarn_backend_cpu_buffer_fail_nth(2);
    EXPECT_EQ(tarn_backend_alloc_ctx_tensors_from_buft(g.ctx, limited), nullptr);
    tarn_backend_cpu_buffer_fail_nth(0);
    EXPECT_EQ(log.count(TARN_LOG_LEVEL_ERROR), 2);
    EXPECT_TRUE(log.contains("alloc_tensor_range: failed to allocate Counting buffer of size 160\n"));
    EXPECT_EQ(a->buffer, nullptr);
    EXPECT_EQ(a->data, nullptr);
    // a's group had succeeded, but it is released too. No tensor keeps a buffer or data pointer
    // after the failure.
    EXPECT_EQ(b->buffer, nullptr);
}

} // namespace
