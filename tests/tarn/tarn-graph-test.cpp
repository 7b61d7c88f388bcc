// Computation graphs: node and leaf order, consumer counts, the compute flag, capacity, views and copies.

#include "tarn-impl.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

class Graph : public ::testing::Test {
  protected:
    void SetUp() override {
        // A 4 MiB pool (4 << 20). Each test gets a fresh context, which TearDown frees.
        tarn_context_params params = {4 << 20, NULL, true};
        ctx                        = tarn_init(params);
    }
    void TearDown() override { tarn_free(ctx); }

    // An n-element f32 tensor with no operation. It becomes a leaf when a graph reaches it.
    tarn_tensor *leaf(int64_t n = 4) { return tarn_new_tensor_1d(ctx, TARN_TYPE_F32, n); }

    // Copies the node array, so a whole order can be compared in one EXPECT_EQ.
    static std::vector<tarn_tensor *> nodes(tarn_cgraph *g) {
        return std::vector<tarn_tensor *>(g->nodes, g->nodes + g->n_nodes);
    }
    static std::vector<tarn_tensor *> leafs(tarn_cgraph *g) {
        return std::vector<tarn_tensor *>(g->leafs, g->leafs + g->n_leafs);
    }
    // Finds t's slot in the visited set and reads the consumer count stored there. The EXPECT
    // flags a lookup that lands on a slot t does not occupy.
    static int consumers(tarn_cgraph *g, tarn_tensor *t) {
        const size_t pos = tarn_hash_find(&g->visited_hash_set, t);
        EXPECT_TRUE(tarn_bitset_get(g->visited_hash_set.used, pos));
        return g->consumer_counts[pos];
    }

    tarn_context *ctx;
};

TEST_F(Graph, ChainOrderNamesAndFlags) {
    tarn_tensor *a = leaf();
    tarn_tensor *b = tarn_sqrt(ctx, a);
    tarn_tensor *c = tarn_log(ctx, b);
    tarn_cgraph *g = tarn_new_graph(ctx);
    tarn_build_forward_expand(g, c);

    // Operands are listed before their users (b before c), and leafs are kept apart. Unnamed
    // tensors are named leaf_N or node_N after their position.
    EXPECT_EQ(nodes(g), (std::vector<tarn_tensor *>{b, c}));
    EXPECT_EQ(leafs(g), (std::vector<tarn_tensor *>{a}));
    EXPECT_STREQ(a->name, "leaf_0");
    EXPECT_STREQ(b->name, "node_0");
    EXPECT_STREQ(c->name, "node_1");
    EXPECT_EQ(consumers(g, a), 1);
    EXPECT_EQ(consumers(g, b), 1);
    EXPECT_EQ(consumers(g, c), 0);
    EXPECT_TRUE(b->flags & TARN_TENSOR_FLAG_COMPUTE);
    EXPECT_TRUE(c->flags & TARN_TENSOR_FLAG_COMPUTE);
    EXPECT_FALSE(a->flags & TARN_TENSOR_FLAG_COMPUTE);
    EXPECT_EQ(tarn_graph_n_nodes(g), 2);
    EXPECT_EQ(tarn_graph_n_leafs(g), 1);
    EXPECT_EQ(tarn_graph_leaf(g, 0), a);
    // The default graph holds 2048 nodes. Its visited set of 4099 slots is tarn_hash_size(2 * 2048
    // = 4096).
    EXPECT_EQ(tarn_graph_size(g), 2048);
    EXPECT_EQ(g->visited_hash_set.size, 4099u);
}

TEST_F(Graph, DiamondListsSharedOperandOnce) {
    tarn_tensor *x = tarn_set_name(leaf(), "x");
    tarn_tensor *w = tarn_set_name(leaf(), "w");
    tarn_tensor *p = tarn_mul(ctx, x, w);
    tarn_tensor *q = tarn_sqrt(ctx, x);
    tarn_tensor *s = tarn_set_name(tarn_add(ctx, p, q), "sum");
    tarn_cgraph *g = tarn_new_graph(ctx);
    tarn_build_forward_expand(g, s);

    EXPECT_EQ(nodes(g), (std::vector<tarn_tensor *>{p, q, s}));
    EXPECT_EQ(leafs(g), (std::vector<tarn_tensor *>{x, w}));
    // x feeds both p and q yet is listed once among the leafs. Its count of 2 is one per consumer.
    EXPECT_EQ(consumers(g, x), 2);
    EXPECT_EQ(consumers(g, w), 1);
    EXPECT_EQ(consumers(g, p), 1);
    EXPECT_STREQ(x->name, "x"); // named tensors keep their names
    EXPECT_STREQ(p->name, "node_0");
    EXPECT_STREQ(q->name, "node_1");
    EXPECT_STREQ(s->name, "sum");

    // Expanding again adds nothing; a second result reuses the nodes present.
    tarn_build_forward_expand(g, s);
    EXPECT_EQ(g->n_nodes, 3);
    tarn_tensor *t = tarn_scale(ctx, q, 2.0f);
    tarn_build_forward_expand(g, t);
    EXPECT_EQ(nodes(g), (std::vector<tarn_tensor *>{p, q, s, t}));
    // t uses q, so q's count rises from 1 to 2 without q being listed a second time.
    EXPECT_EQ(consumers(g, q), 2);
}

TEST_F(Graph, OneConsumerInTwoSlotsCountsTwice) {
    tarn_tensor *x = leaf();
    tarn_tensor *y = tarn_mul(ctx, x, x);
    tarn_cgraph *g = tarn_new_graph(ctx);
    tarn_build_forward_expand(g, y);
    EXPECT_EQ(g->n_leafs, 1);
    // x fills both operand slots of y, so it counts twice but is listed once.
    EXPECT_EQ(consumers(g, x), 2);
}

// A cast names itself as its destination operand; the graph lists it once
// and counts the self-reference as one use.
TEST_F(Graph, CastReferringToItself) {
    tarn_tensor *x = leaf();
    tarn_tensor *c = tarn_cast(ctx, tarn_sqrt(ctx, x), TARN_TYPE_F16);
    tarn_cgraph *g = tarn_new_graph(ctx);
    tarn_build_forward_expand(g, c);
    EXPECT_EQ(nodes(g), (std::vector<tarn_tensor *>{c->src[0], c}));
    // c's count of 1 comes from its reference to itself, and src[0]'s from c. Expanding c again
    // keeps two nodes.
    EXPECT_EQ(consumers(g, c), 1);
    EXPECT_EQ(consumers(g, c->src[0]), 1);
    tarn_build_forward_expand(g, c);
    EXPECT_EQ(g->n_nodes, 2);
}

TEST_F(Graph, ReversedVisitOrder) {
    tarn_tensor *x = leaf();
    tarn_tensor *w = leaf();
    tarn_tensor *p = tarn_sqrt(ctx, x);
    tarn_tensor *q = tarn_sqrt(ctx, w);
    tarn_tensor *s = tarn_add(ctx, p, q);
    tarn_cgraph *g = tarn_new_graph(ctx);
    // visit_order = 1 visits operands last to first, so q and w come before p and x in both lists.
    g->visit_order = 1;
    tarn_build_forward_expand(g, s);
    EXPECT_EQ(nodes(g), (std::vector<tarn_tensor *>{q, p, s}));
    EXPECT_EQ(leafs(g), (std::vector<tarn_tensor *>{w, x}));
}

TEST_F(Graph, WeightAloneIsOneLeaf) {
    tarn_tensor *w = leaf();
    tarn_cgraph *g = tarn_new_graph(ctx);
    // A tensor with no operation expanded on its own is a leaf, not a node.
    tarn_build_forward_expand(g, w);
    EXPECT_EQ(g->n_nodes, 0);
    EXPECT_EQ(g->n_leafs, 1);
}

TEST_F(Graph, ParameterCountsAsNode) {
    tarn_tensor *w = tarn_set_param(leaf());
    tarn_tensor *y = tarn_sqrt(ctx, w);
    tarn_cgraph *g = tarn_new_graph(ctx);
    tarn_build_forward_expand(g, y);
    // A parameter is listed as a node even without an operation, and never as a leaf.
    EXPECT_EQ(nodes(g), (std::vector<tarn_tensor *>{w, y}));
    EXPECT_EQ(g->n_leafs, 0);
    EXPECT_FALSE(w->flags & TARN_TENSOR_FLAG_COMPUTE); // no operation to compute
}

TEST_F(Graph, SelectMarksOnlyTheChosenBranch) {
    tarn_tensor *x     = leaf();
    tarn_tensor *u     = tarn_sqrt(ctx, x);
    tarn_tensor *v     = tarn_sqrt(ctx, u);
    tarn_tensor *w     = tarn_log(ctx, x);
    tarn_cgraph *g     = tarn_new_graph(ctx);
    tarn_tensor *ts[2] = {v, w};
    // Every candidate and its operands join the graph, but only ts[idx] is marked as computed and
    // returned. u and v are listed yet stay unmarked.
    EXPECT_EQ(tarn_build_forward_select(g, ts, 2, 1), w);
    EXPECT_EQ(nodes(g), (std::vector<tarn_tensor *>{u, v, w}));
    EXPECT_FALSE(u->flags & TARN_TENSOR_FLAG_COMPUTE);
    EXPECT_FALSE(v->flags & TARN_TENSOR_FLAG_COMPUTE);
    EXPECT_TRUE(w->flags & TARN_TENSOR_FLAG_COMPUTE);

    // Reaching v again on a computed path marks it and its operands.
    tarn_tensor *z = tarn_add(ctx, v, w);
    tarn_build_forward_expand(g, z);
    EXPECT_EQ(nodes(g), (std::vector<tarn_tensor *>{u, v, w, z}));
    EXPECT_TRUE(u->flags & TARN_TENSOR_FLAG_COMPUTE);
    EXPECT_TRUE(v->flags & TARN_TENSOR_FLAG_COMPUTE);
}

TEST_F(Graph, NodeIndexingAndLookup) {
    tarn_tensor *a = tarn_set_name(leaf(), "same");
    tarn_tensor *b = tarn_set_name(tarn_sqrt(ctx, a), "same");
    tarn_tensor *c = tarn_set_name(tarn_sqrt(ctx, b), "last");
    tarn_cgraph *g = tarn_new_graph(ctx);
    tarn_build_forward_expand(g, c);
    // Negative indexes count from the end: with two nodes, -1 is c and -2 is b. Indexes 2 and -3
    // fall outside and abort.
    EXPECT_EQ(tarn_graph_node(g, -1), c);
    EXPECT_EQ(tarn_graph_node(g, -2), b);
    EXPECT_EQ(tarn_graph_node(g, 0), b);
    EXPECT_EQ(tarn_graph_nodes(g)[1], c);
    EXPECT_EQ(tarn_graph_get_tensor(g, "same"), a); // a leaf wins over a node
    EXPECT_EQ(tarn_graph_get_tensor(g, "last"), c);
    EXPECT_EQ(tarn_graph_get_tensor(g, "missing"), nullptr);
    EXPECT_DEATH(tarn_graph_node(g, 2), "TARN_ASSERT\\(i < cgraph->n_nodes\\) failed");
    EXPECT_DEATH(tarn_graph_node(g, -3), "TARN_ASSERT\\(cgraph->n_nodes \\+ i >= 0\\) failed");
}

TEST_F(Graph, CapacityLimitsAreFatal) {
    // Capacity 2 gives a visited set of tarn_hash_size(4) = 5 slots.
    tarn_cgraph *g = tarn_new_graph_custom(ctx, 2, false);
    EXPECT_EQ(g->visited_hash_set.size, 5u);
    tarn_tensor *chain = tarn_sqrt(ctx, tarn_sqrt(ctx, tarn_sqrt(ctx, leaf())));
    // The chain needs 3 nodes where 2 fit. Each EXPECT_DEATH runs in a child process, so g is
    // still empty here afterwards.
    EXPECT_DEATH(tarn_build_forward_expand(g, chain), "TARN_ASSERT\\(cgraph->n_nodes < cgraph->size\\) failed");

    tarn_tensor *wide = tarn_add(ctx, tarn_add(ctx, leaf(), leaf()), leaf());
    // wide needs only 2 nodes but 3 leafs, so the leaf limit is hit instead.
    EXPECT_DEATH(tarn_build_forward_expand(g, wide), "TARN_ASSERT\\(cgraph->n_leafs < cgraph->size\\) failed");

    // add_node puts tensors straight into the node list until both slots are full.
    tarn_graph_add_node(g, leaf());
    tarn_graph_add_node(g, leaf());
    EXPECT_DEATH(tarn_graph_add_node(g, leaf()), "TARN_ASSERT\\(cgraph->size > cgraph->n_nodes\\) failed");
}

TEST_F(Graph, FullVisitedSetIsFatal) {
    // Capacity 1: two slots, one node and one leaf fill the set.
    tarn_cgraph *g = tarn_new_graph_custom(ctx, 1, false);
    EXPECT_EQ(g->visited_hash_set.size, 2u);
    // One node and one leaf take both slots, so the next new tensor finds no free slot.
    tarn_build_forward_expand(g, tarn_sqrt(ctx, leaf()));
    tarn_tensor *other = tarn_sqrt(ctx, leaf());
    EXPECT_DEATH(tarn_build_forward_expand(g, other), "TARN_ASSERT\\(node_hash_pos != TARN_HASHSET_FULL\\) failed");
}

// A tensor whose operands change after it joined the graph pulls in a new
// node behind itself: the expansion no longer ends with the tensor.
TEST_F(Graph, LastNodeMustBeTheExpandedTensor) {
    tarn_tensor *x = leaf();
    tarn_tensor *y = tarn_sqrt(ctx, x);
    tarn_cgraph *g = tarn_new_graph(ctx);
    tarn_build_forward_expand(g, y);
    // The new sqrt lands in src[1] of a tensor the graph already holds.
    y->src[1] = tarn_sqrt(ctx, leaf());
    EXPECT_DEATH(tarn_build_forward_expand(g, y),
                 "TARN_ASSERT\\(cgraph->nodes\\[cgraph->n_nodes - 1\\] == tensor\\) failed");
}

TEST_F(Graph, SelectIndexIsChecked) {
    tarn_tensor *ts[1] = {leaf()};
    tarn_cgraph *g     = tarn_new_graph(ctx);
    // Index 1 is past the end of a one-tensor array.
    EXPECT_DEATH(tarn_build_forward_select(g, ts, 1, 1), "TARN_ASSERT\\(idx >= 0 && idx < n_tensors\\) failed");
}

TEST_F(Graph, ClearAndRebuild) {
    tarn_tensor *x = leaf();
    tarn_tensor *y = tarn_sqrt(ctx, x);
    tarn_cgraph *g = tarn_new_graph(ctx);
    tarn_build_forward_expand(g, y);
    // Empties both lists and the visited set, so expanding y again rebuilds from scratch.
    tarn_graph_clear(g);
    EXPECT_EQ(g->n_nodes, 0);
    EXPECT_EQ(g->n_leafs, 0);
    EXPECT_FALSE(tarn_hash_contains(&g->visited_hash_set, y));
    tarn_build_forward_expand(g, y);
    EXPECT_EQ(nodes(g), (std::vector<tarn_tensor *>{y}));
    EXPECT_EQ(leafs(g), (std::vector<tarn_tensor *>{x}));
}

TEST_F(Graph, ViewSharesNodesAndSet) {
    tarn_tensor *x = leaf();
    tarn_tensor *a = tarn_sqrt(ctx, x);
    tarn_tensor *b = tarn_sqrt(ctx, a);
    tarn_tensor *c = tarn_sqrt(ctx, b);
    tarn_cgraph *g = tarn_new_graph(ctx);
    tarn_build_forward_expand(g, c);
    // The view over nodes [1, 3) borrows g's node array at offset 1 and has size 0, no leafs and
    // no gradients. It shares the consumer counts and visited set with g, so it must not outlive
    // g.
    tarn_cgraph v = tarn_graph_view(g, 1, 3);
    EXPECT_EQ(v.size, 0);
    EXPECT_EQ(v.n_nodes, 2);
    EXPECT_EQ(v.n_leafs, 0);
    EXPECT_EQ(v.nodes, g->nodes + 1);
    EXPECT_EQ(tarn_graph_node(&v, 0), b);
    EXPECT_EQ(v.grads, nullptr);
    EXPECT_EQ(v.consumer_counts, g->consumer_counts);
    EXPECT_EQ(v.visited_hash_set.keys, g->visited_hash_set.keys);
}

TEST_F(Graph, DuplicateKeepsOrderCountsAndGradients) {
    tarn_tensor *x = leaf();
    tarn_tensor *p = tarn_mul(ctx, x, x);
    tarn_tensor *q = tarn_add(ctx, p, x);
    tarn_cgraph *g = tarn_new_graph_custom(ctx, 16, true);
    tarn_build_forward_expand(g, q);
    tarn_tensor *grad                                 = leaf();
    // x is used twice by p and once by q, for a count of 3. A gradient is stored in p's slot to
    // check that dup and cpy carry it over.
    g->grads[tarn_hash_find(&g->visited_hash_set, p)] = grad;

    // dup keeps size 16 and copies the gradients because g has them, even though the flag is
    // false.
    tarn_cgraph *d = tarn_graph_dup(ctx, g, false);
    EXPECT_EQ(d->size, 16);
    EXPECT_EQ(nodes(d), nodes(g));
    EXPECT_EQ(leafs(d), leafs(g));
    EXPECT_EQ(consumers(d, x), 3);
    EXPECT_EQ(consumers(d, p), 1);
    ASSERT_NE(d->grads, nullptr);
    EXPECT_EQ(d->grads[tarn_hash_find(&d->visited_hash_set, p)], grad);

    // Into a larger set: slots are re-derived by hash.
    tarn_cgraph *big = tarn_new_graph_custom(ctx, 100, true);
    tarn_graph_cpy(g, big);
    EXPECT_EQ(consumers(big, x), 3);
    EXPECT_EQ(big->grads[tarn_hash_find(&big->visited_hash_set, p)], grad);

    // cpy needs a gradient array in dst when src has one, and room in dst for all of src's nodes.
    tarn_cgraph *no_grads = tarn_new_graph_custom(ctx, 16, false);
    EXPECT_DEATH(tarn_graph_cpy(g, no_grads), "TARN_ASSERT\\(dst->grads != NULL\\) failed");
    tarn_cgraph *small = tarn_new_graph_custom(ctx, 1, true);
    EXPECT_DEATH(tarn_graph_cpy(g, small), "TARN_ASSERT\\(dst->size >= src->n_nodes\\) failed");
    tarn_cgraph *plain = tarn_new_graph_custom(ctx, 16, false);
    tarn_build_forward_expand(plain, q);
    // dup adds gradient arrays on request (true) even when the source has none.
    EXPECT_NE(tarn_graph_dup(ctx, plain, true)->grads, nullptr);
    EXPECT_EQ(tarn_graph_dup(ctx, plain, false)->grads, nullptr);
}

TEST(GraphSizes, HashSizesFromThePrimeTable) {
    const struct {
        size_t n, size;
    } cases[] = {
        {0, 2},
        {2, 2},
        {3, 3},
        {4, 5},
        {12, 17},
        {4096, 4099},
        {4099, 4099},
        {65538, 131101},
        {2147483659ull, 2147483659ull},
        {2147483660ull, 2147483661ull},
    };
    // tarn_hash_size returns the smallest table value not below n. Values in the table map to
    // themselves (4099 → 4099); others round up (4 → 5, 12 → 17).
    for (const auto &c : cases) EXPECT_EQ(tarn_hash_size(c.n), c.size) << c.n;
}

// Record, then nodes and leafs, consumer counts, keys, optional gradient arrays and used-bits, each aligned.
size_t expected_graph_bytes(size_t size, bool grads) {
    // The visited set is sized for twice the node capacity, e.g. 2048 nodes → tarn_hash_size(4096)
    // = 4099 slots.
    const size_t hash = tarn_hash_size(2 * size);
    // The node and leaf arrays each hold size pointers.
    size_t n          = sizeof(tarn_cgraph) + 2 * size * sizeof(void *);
    n += hash * sizeof(int32_t);
    n = tarn_pad(n, sizeof(void *));
    // Keys alone, or keys plus two gradient arrays when grads is set.
    n += hash * sizeof(void *) * (grads ? 3 : 1);
    // One used bit per slot, rounded up to whole 32-bit words: 4099 slots take (4099 + 31) / 32 =
    // 129 words.
    n += (hash + 31) / 32 * sizeof(uint32_t);
    return TARN_OBJECT_SIZE + tarn_pad(n, TARN_MEM_ALIGN);
}

TEST(GraphSizes, OverheadIsWhatAGraphTakesFromThePool) {
    EXPECT_EQ(tarn_graph_overhead(), expected_graph_bytes(2048, false));
    for (size_t size : {1, 7, 2048, 5000}) {
        for (bool grads : {false, true}) {
            const size_t overhead = tarn_graph_overhead_custom(size, grads);
            EXPECT_EQ(overhead, expected_graph_bytes(size, grads)) << size << " " << grads;
            tarn_context_params params = {overhead, NULL, true};
            tarn_context *ctx          = tarn_init(params);
            tarn_cgraph *g             = tarn_new_graph_custom(ctx, size, grads);
            // A graph built in a pool of exactly its overhead must use all of it, so the formula
            // matches what the allocation takes.
            EXPECT_EQ(tarn_used_mem(ctx), overhead);
            EXPECT_EQ(tarn_graph_size(g), (int)size);
            EXPECT_EQ(g->n_nodes, 0);
            EXPECT_EQ(g->n_leafs, 0);
            // A new graph has no used slots, and all its gradient entries are null.
            for (size_t i = 0; i < g->visited_hash_set.size; i++) {
                ASSERT_FALSE(tarn_bitset_get(g->visited_hash_set.used, i));
                if (grads) {
                    ASSERT_EQ(g->grads[i], nullptr);
                }
            }
            tarn_free(ctx);
        }
    }
}

TEST(HashSet, InsertFindAndFull) {
    tarn_hash_set set = tarn_hash_set_new(3);
    ASSERT_EQ(set.size, 3u);
    tarn_hash_set_reset(&set);
    tarn_tensor t[4];
    // The three 3-slot keys fill the set. A fourth distinct key then finds no slot, and reset
    // marks every slot unused again.
    EXPECT_NE(tarn_hash_insert(&set, &t[0]), TARN_HASHSET_ALREADY_EXISTS);
    EXPECT_EQ(tarn_hash_insert(&set, &t[0]), TARN_HASHSET_ALREADY_EXISTS);
    tarn_hash_insert(&set, &t[1]);
    tarn_hash_insert(&set, &t[2]);
    EXPECT_TRUE(tarn_hash_contains(&set, &t[2]));
    EXPECT_EQ(tarn_hash_find(&set, &t[3]), TARN_HASHSET_FULL);
    EXPECT_FALSE(tarn_hash_contains(&set, &t[3]));
    tarn_hash_set_reset(&set);
    EXPECT_FALSE(tarn_hash_contains(&set, &t[0]));
    tarn_hash_set_free(&set);
}

} // namespace
