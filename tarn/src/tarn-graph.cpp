// tarn-graph.cpp: computation graphs: storage in a pool object, the visited set, node order and queries.
//
// Divisions: hash sets; graph storage; building; queries; views and copies.

#include "tarn-impl.h"

// ---- hash sets ----

// Primes roughly doubling; a set of at least twice the graph capacity keeps linear probing short.
static const size_t hash_primes[] = {
    2,       3,       5,        11,       17,       37,        67,        131,       257,        521,           1031,
    2053,    4099,    8209,     16411,    32771,    65537,     131101,    262147,    524309,     1048583,       2097169,
    4194319, 8388617, 16777259, 33554467, 67108879, 134217757, 268435459, 536870923, 1073741827, 2147483659ull,
};

// Binary search for the smallest table prime that is at least min_sz, e.g. 100 gives 131 and 0
// gives 2. Past the last prime the answer is min_sz with its low bit set: odd, but not checked for
// primality.
size_t tarn_hash_size(size_t min_sz) {
    const size_t n_primes = sizeof(hash_primes) / sizeof(hash_primes[0]);
    size_t l              = 0;
    size_t r              = n_primes;
    while (l < r) {
        const size_t m = (l + r) / 2;
        if (hash_primes[m] < min_sz) {
            l = m + 1;
        } else {
            r = m;
        }
    }
    return l < n_primes ? hash_primes[l] : min_sz | 1;
}

// calloc leaves every used-bit clear, so the set starts empty. The keys array is left
// uninitialised, because tarn_hash_find reads a key only in a slot whose used-bit is set.
tarn_hash_set tarn_hash_set_new(size_t size) {
    tarn_hash_set set;
    set.size = tarn_hash_size(size);
    set.used = (uint32_t *)tarn_calloc(tarn_bitset_size(set.size), sizeof(uint32_t));
    set.keys = (tarn_tensor **)tarn_malloc(sizeof(tarn_tensor *) * set.size);
    return set;
}

void tarn_hash_set_free(tarn_hash_set *hash_set) {
    tarn_free_mem(hash_set->used);
    tarn_free_mem(hash_set->keys);
}

// Only the bitset is cleared, which empties the set in time proportional to size/32 words rather
// than size pointers.
void tarn_hash_set_reset(tarn_hash_set *hash_set) {
    memset(hash_set->used, 0, sizeof(uint32_t) * tarn_bitset_size(hash_set->size));
}

// ---- graph storage ----

// Reserves `count` elements of `elem_size` bytes at offset *cursor, aligned
// to the element size (the base is pool-aligned, so offsets suffice).
static size_t carve(size_t *cursor, size_t count, size_t elem_size) {
    // tarn_pad rounds with a mask, so elem_size must be a power of two; e.g. cursor 44 with 8-byte
    // elements gives offset 48, and the cursor moves to 48 + count*8.
    const size_t offset = tarn_pad(*cursor, elem_size);
    *cursor             = offset + count * elem_size;
    return offset;
}

// Offsets of the arrays that follow the record, in storage order.
struct graph_offsets {
    size_t nodes, leafs, consumer_counts, keys, grads, grad_accs, used, end;
};

// Both tarn_graph_overhead_custom and tarn_new_graph_custom call this, so a pool sized from the
// overhead fits exactly the arrays the constructor places. The per-slot arrays are sized by the
// hash set, not by the node capacity.
static graph_offsets graph_layout(size_t size, bool grads) {
    // Twice the capacity keeps probe chains short; e.g. size 2048 asks for 4096 slots and gets
    // 4099.
    const size_t hash_size = tarn_hash_size(size * 2);
    size_t cursor          = sizeof(tarn_cgraph);
    graph_offsets o;
    o.nodes           = carve(&cursor, size, sizeof(tarn_tensor *));
    o.leafs           = carve(&cursor, size, sizeof(tarn_tensor *));
    o.consumer_counts = carve(&cursor, hash_size, sizeof(int32_t));
    o.keys            = carve(&cursor, hash_size, sizeof(tarn_tensor *));
    // Without gradients these two arrays take no bytes and their offsets stay 0, which the
    // constructor then ignores.
    o.grads           = grads ? carve(&cursor, hash_size, sizeof(tarn_tensor *)) : 0;
    o.grad_accs       = grads ? carve(&cursor, hash_size, sizeof(tarn_tensor *)) : 0;
    o.used            = carve(&cursor, tarn_bitset_size(hash_size), sizeof(uint32_t));
    o.end             = cursor;
    return o;
}

// The object header plus the layout rounded up to TARN_MEM_ALIGN, the same rounding the pool
// applies to payloads, so callers can size a pool before creating graphs in it.
size_t tarn_graph_overhead_custom(size_t size, bool grads) {
    return TARN_OBJECT_SIZE + tarn_pad(graph_layout(size, grads).end, TARN_MEM_ALIGN);
}

size_t tarn_graph_overhead(void) {
    return tarn_graph_overhead_custom(TARN_DEFAULT_GRAPH_SIZE, false);
}

// The record sits at the start of the payload and every array pointer is set from the same offsets
// graph_layout computed, so the whole graph lives inside one pool object.
tarn_cgraph *tarn_new_graph_custom(tarn_context *ctx, size_t size, bool grads) {
    const graph_offsets o = graph_layout(size, grads);
    tarn_object *obj      = tarn_new_object(ctx, TARN_OBJECT_TYPE_GRAPH, o.end);
    // tarn_new_object returns null when the pool is full, so running out of pool space here is
    // fatal.
    TARN_ASSERT(obj != NULL);
    ctx->object_count++;

    char *base         = (char *)ctx->mem_buffer + obj->offs;
    tarn_cgraph *graph = (tarn_cgraph *)base;
    // Zeroing the record leaves n_nodes, n_leafs and visit_order at 0 and grads and grad_accs null
    // unless gradients are requested below.
    memset(graph, 0, sizeof(*graph));
    graph->size                  = (int)size;
    graph->nodes                 = (tarn_tensor **)(base + o.nodes);
    graph->leafs                 = (tarn_tensor **)(base + o.leafs);
    graph->consumer_counts       = (int32_t *)(base + o.consumer_counts);
    // Must equal the slot count graph_layout used for the per-slot arrays, or lookups would run
    // past them.
    graph->visited_hash_set.size = tarn_hash_size(size * 2);
    graph->visited_hash_set.keys = (tarn_tensor **)(base + o.keys);
    graph->visited_hash_set.used = (uint32_t *)(base + o.used);
    // Keys and consumer_counts are not cleared; visit writes both when it inserts a tensor.
    tarn_hash_set_reset(&graph->visited_hash_set);
    if (grads) {
        graph->grads     = (tarn_tensor **)(base + o.grads);
        graph->grad_accs = (tarn_tensor **)(base + o.grad_accs);
        // Zeroed so that a slot without a gradient reads as null.
        memset(graph->grads, 0, sizeof(tarn_tensor *) * graph->visited_hash_set.size);
        memset(graph->grad_accs, 0, sizeof(tarn_tensor *) * graph->visited_hash_set.size);
    }
    return graph;
}

tarn_cgraph *tarn_new_graph(tarn_context *ctx) {
    return tarn_new_graph_custom(ctx, TARN_DEFAULT_GRAPH_SIZE, false);
}

// ---- building ----

// Depth-first: operands are appended before their consumer, so `nodes` is an
// execution order. A tensor already present is not added again, but when it
// is now reached on a computed path its not-yet-computed operands are.
static void visit(tarn_cgraph *cgraph, tarn_tensor *node, bool compute) {
    // Only tensors with an operation take the flag; leaves never do. It is set before the visited
    // check, so a tensor first reached on a non-computed path gains it when reached again with
    // compute.
    if (node->op != TARN_OP_NONE && compute) node->flags |= TARN_TENSOR_FLAG_COMPUTE;

    const size_t node_hash_pos = tarn_hash_find(&cgraph->visited_hash_set, node);
    // A full set is fatal; the set is sized at about twice the capacity, so this trips only when
    // the graph outgrows the size it was created with.
    TARN_ASSERT(node_hash_pos != TARN_HASHSET_FULL);

    if (tarn_bitset_get(cgraph->visited_hash_set.used, node_hash_pos)) {
        // A revisit with compute=true must still flag the operand chain, which the loop below does
        // by revisiting only sources that lack the flag; consumer_counts are not touched on this
        // path.
        if (!compute) return;
        for (int i = 0; i < TARN_MAX_SRC; i++) {
            tarn_tensor *src = node->src[i];
            if (src && !(src->flags & TARN_TENSOR_FLAG_COMPUTE)) visit(cgraph, src, true);
        }
        return;
    }

    // The key is recorded and its count zeroed before the sources are walked, so a later consumer
    // of this tensor finds its slot and increments the count.
    tarn_bitset_set(cgraph->visited_hash_set.used, node_hash_pos);
    cgraph->visited_hash_set.keys[node_hash_pos] = node;
    cgraph->consumer_counts[node_hash_pos]       = 0;

    for (int i = 0; i < TARN_MAX_SRC; i++) {
        // With visit_order 1 the source slots are walked from last to first, e.g. i = 0 reads slot
        // TARN_MAX_SRC-1; this changes the order in which independent operands land in nodes.
        const int k      = cgraph->visit_order == 1 ? TARN_MAX_SRC - 1 - i : i;
        tarn_tensor *src = node->src[k];
        if (!src) continue;
        visit(cgraph, src, compute);
        // The slot is looked up again because visit just inserted or found src; a consumer naming
        // the same source twice counts twice, e.g. add(a, a) raises a's count by 2.
        cgraph->consumer_counts[tarn_hash_find(&cgraph->visited_hash_set, src)]++;
    }

    // A tensor without an operation is a leaf unless flagged as a parameter, in which case it goes
    // to nodes.
    if (node->op == TARN_OP_NONE && !(node->flags & TARN_TENSOR_FLAG_PARAM)) {
        TARN_ASSERT(cgraph->n_leafs < cgraph->size);
        // Unnamed tensors are named from their index at insertion, e.g. the fourth leaf becomes
        // leaf_3.
        if (node->name[0] == '\0') tarn_format_name(node, "leaf_%d", cgraph->n_leafs);
        cgraph->leafs[cgraph->n_leafs++] = node;
    } else {
        TARN_ASSERT(cgraph->n_nodes < cgraph->size);
        if (node->name[0] == '\0') tarn_format_name(node, "node_%d", cgraph->n_nodes);
        cgraph->nodes[cgraph->n_nodes++] = node;
    }
}

static void expand(tarn_cgraph *cgraph, tarn_tensor *tensor, bool compute) {
    const int n0 = cgraph->n_nodes;
    visit(cgraph, tensor, compute);
    // A depth-first walk appends the root after all its operands, so if anything was appended the
    // root must be the last node.
    if (cgraph->n_nodes > n0) TARN_ASSERT(cgraph->nodes[cgraph->n_nodes - 1] == tensor);
}

void tarn_build_forward_expand(tarn_cgraph *cgraph, tarn_tensor *tensor) {
    expand(cgraph, tensor, true);
}

// Every tensor is expanded into the graph, but only tensors[idx] walks its operands with
// compute=true and so sets the compute flag.
tarn_tensor *tarn_build_forward_select(tarn_cgraph *cgraph, tarn_tensor **tensors, int n_tensors, int idx) {
    TARN_ASSERT(idx >= 0 && idx < n_tensors);
    for (int i = 0; i < n_tensors; i++) expand(cgraph, tensors[i], i == idx);
    return tensors[idx];
}

// Appends directly: the tensor is not put in the visited set, gets no consumer count and no
// default name.
void tarn_graph_add_node(tarn_cgraph *cgraph, tarn_tensor *tensor) {
    TARN_ASSERT(cgraph->size > cgraph->n_nodes);
    cgraph->nodes[cgraph->n_nodes++] = tensor;
}

// Resets counts and the visited bits only; the arrays keep stale entries, later overwritten, and
// tensor flags set during building stay.
void tarn_graph_clear(tarn_cgraph *cgraph) {
    cgraph->n_leafs = 0;
    cgraph->n_nodes = 0;
    tarn_hash_set_reset(&cgraph->visited_hash_set);
}

// ---- queries ----

tarn_tensor *tarn_graph_node(tarn_cgraph *cgraph, int i) {
    // A negative index counts from the end, e.g. -1 is the last node.
    if (i < 0) {
        TARN_ASSERT(cgraph->n_nodes + i >= 0);
        return cgraph->nodes[cgraph->n_nodes + i];
    }
    TARN_ASSERT(i < cgraph->n_nodes);
    return cgraph->nodes[i];
}

// The live entries are the first tarn_graph_n_nodes of the array.
tarn_tensor **tarn_graph_nodes(tarn_cgraph *cgraph) {
    return cgraph->nodes;
}

int tarn_graph_n_nodes(const tarn_cgraph *cgraph) {
    return cgraph->n_nodes;
}

int tarn_graph_n_leafs(const tarn_cgraph *cgraph) {
    return cgraph->n_leafs;
}

tarn_tensor *tarn_graph_leaf(tarn_cgraph *cgraph, int i) {
    TARN_ASSERT(i >= 0 && i < cgraph->n_leafs);
    return cgraph->leafs[i];
}

int tarn_graph_size(const tarn_cgraph *cgraph) {
    return cgraph->size;
}

// Linear search, leaves before nodes; the first tensor with the name wins, and NULL when none
// matches.
tarn_tensor *tarn_graph_get_tensor(const tarn_cgraph *cgraph, const char *name) {
    for (int i = 0; i < cgraph->n_leafs; i++) {
        if (strcmp(cgraph->leafs[i]->name, name) == 0) return cgraph->leafs[i];
    }
    for (int i = 0; i < cgraph->n_nodes; i++) {
        if (strcmp(cgraph->nodes[i]->name, name) == 0) return cgraph->nodes[i];
    }
    return NULL;
}

// ---- views and copies ----

tarn_cgraph tarn_graph_view(tarn_cgraph *cgraph, int i0, int i1) {
    // The caller must keep 0 <= i0 <= i1 <= n_nodes; nothing here checks the range.
    tarn_cgraph view;
    memset(&view, 0, sizeof(view));
    view.size             = 0;
    view.n_nodes          = i1 - i0;
    view.n_leafs          = 0;
    view.nodes            = cgraph->nodes + i0;
    view.grads            = NULL;
    view.grad_accs        = NULL;
    view.leafs            = NULL;
    // The hash set record is copied, but its pointers still refer to the parent's arrays, so slot
    // lookups and consumer counts through the view read the parent's data.
    view.consumer_counts  = cgraph->consumer_counts;
    view.visited_hash_set = cgraph->visited_hash_set;
    view.visit_order      = cgraph->visit_order;
    return view;
}

// The destination needs at least the source's node and leaf counts and at least as many hash
// slots.
void tarn_graph_cpy(tarn_cgraph *src, tarn_cgraph *dst) {
    TARN_ASSERT(dst->size >= src->n_leafs);
    TARN_ASSERT(dst->size >= src->n_nodes);
    TARN_ASSERT(dst->visited_hash_set.size >= src->visited_hash_set.size);

    dst->n_leafs     = src->n_leafs;
    dst->n_nodes     = src->n_nodes;
    dst->visit_order = src->visit_order;
    for (int i = 0; i < src->n_leafs; i++) dst->leafs[i] = src->leafs[i];
    for (int i = 0; i < src->n_nodes; i++) dst->nodes[i] = src->nodes[i];

    // Slots are re-derived by hash: the two sets may differ in size.
    for (size_t i = 0; i < src->visited_hash_set.size; ++i) {
        if (!tarn_bitset_get(src->visited_hash_set.used, i)) continue;
        // Inserts each of the source's tensors into the destination set, which may place it in a
        // different slot.
        const size_t pos          = tarn_hash_find_or_insert(&dst->visited_hash_set, src->visited_hash_set.keys[i]);
        dst->consumer_counts[pos] = src->consumer_counts[i];
    }

    if (src->grads) {
        TARN_ASSERT(dst->grads != NULL);
        TARN_ASSERT(dst->grad_accs != NULL);
        for (size_t i = 0; i < src->visited_hash_set.size; ++i) {
            if (!tarn_bitset_get(src->visited_hash_set.used, i)) continue;
            // Plain find suffices because the loop above has already inserted every key.
            const size_t pos    = tarn_hash_find(&dst->visited_hash_set, src->visited_hash_set.keys[i]);
            dst->grads[pos]     = src->grads[i];
            dst->grad_accs[pos] = src->grad_accs[i];
        }
    }
}

// Same capacity as the source; gradient arrays are created when the source has them or force_grads
// asks, and stay zero when the source has none.
tarn_cgraph *tarn_graph_dup(tarn_context *ctx, tarn_cgraph *cgraph, bool force_grads) {
    tarn_cgraph *result = tarn_new_graph_custom(ctx, (size_t)cgraph->size, cgraph->grads || force_grads);
    tarn_graph_cpy(cgraph, result);
    return result;
}
