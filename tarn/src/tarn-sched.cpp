// tarn-sched.cpp: the scheduler that splits a graph over several backends.
//
// Every node is assigned to one backend (weights keep their operations with
// them, preferred backends spread over neighbouring nodes, the CPU takes the
// rest), the node list is cut into splits wherever the backend changes, and
// each split receives copies of the tensors it reads from buffers its backend
// cannot use. One graph allocator plans the memory of all splits, with each
// tensor's backend as its buffer index. Kernels and backend internals are
// not here.
//
// Divisions: records, assignment, splitting, rebuilt graph, debug printout,
// allocation, computation, public functions.

#include "tarn-backend-impl.h"
#include "tarn-impl.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// ---- records ----

struct tarn_backend_sched_split {
    // Index into `backends` and `bufts` of the backend that runs every computing node of this
    // split.
    int backend_id;
    int first_node; // node range [first_node, end_node) of the caller's graph
    int end_node;
    struct tarn_tensor *inputs[TARN_SCHED_MAX_SPLIT_INPUTS]; // tensors copied into this split
    // Number of entries used in `inputs`. redirect_sources asserts that it stays below
    // TARN_SCHED_MAX_SPLIT_INPUTS, and needs_new_split starts a new split before a node that would
    // push it past that limit.
    int n_inputs;
    struct tarn_cgraph graph; // view of the split's nodes
    struct tarn_cgraph work;  // the split's nodes that compute: views and no-ops need no backend
};

// The hash tables are parallel to `hash_set`'s slots and hold per tensor its
// backend id (-1: none), the cause of the assignment (for the printout) and
// its copies per backend and pipeline copy. They are cleared once between
// graphs (`ids_clear`). The id arrays are indexed like the rebuilt graph's
// nodes and leafs and serve as the graph allocator's buffer indices.
struct tarn_backend_sched {
    bool ids_clear; // the hash tables hold no assignment of a split (pins may be there)
    bool is_alloc;  // the current graph has addresses

    // Number of entries used in `backends` and `bufts`, and the size of the per-backend dimension
    // of `slot_copies` and `copy_events`. It is at least 1 and at most TARN_SCHED_MAX_BACKENDS.
    int n_backends;
    tarn_backend_t backends[TARN_SCHED_MAX_BACKENDS];          // priority order, the CPU last
    tarn_backend_buffer_type_t bufts[TARN_SCHED_MAX_BACKENDS]; // compute buffer type per backend
    // A single allocator covers all backends. node_backend and leaf_backend choose, for each
    // tensor of the rebuilt graph, which of its n_backends buffers holds it.
    tarn_gallocr_t galloc;

    // Sized from graph_size at creation and never grown. Every public entry point asserts that its
    // size covers the graph's nodes plus leafs.
    tarn_hash_set hash_set;
    int *slot_backend;                // [hash_set.size]
    const char **slot_cause;          // [hash_set.size]
    struct tarn_tensor **slot_copies; // [hash_set.size][n_backends][n_copies]

    int *node_backend;      // [61 * graph_size]
    int *leaf_backend;      // [61 * graph_size]
    // Swapped with node_backend at the start of each rebuild. After build_sched_graph it therefore
    // holds the previous graph's ids, which alloc_splits compares against.
    int *prev_node_backend; // the previous graph's, to detect buffer type changes
    int *prev_leaf_backend;

    struct tarn_cgraph graph; // rebuilt graph: input copies, split nodes, leafs
    // Element count of graph.nodes, graph.leafs and the four id arrays; add_node and add_leaf
    // assert against it.
    size_t graph_capacity;
    struct tarn_tensor **work_nodes; // [hash_set.size]: the splits' work lists, one after the other

    // Grown by doubling in open_split and kept between graphs; split_graph sets n_splits back to
    // 0.
    struct tarn_backend_sched_split *splits;
    int n_splits;
    int splits_capacity;

    int n_copies; // pipeline copies: 1, or TARN_SCHED_MAX_COPIES when parallel
    // The pipeline copy that the current graph writes its split inputs into. It selects the copy
    // tensors wired into the nodes and the event recorded after each split.
    int copy_index;
    // Advances by one, modulo n_copies, at each alloc_graph; with 4 copies the index runs 0, 1, 2,
    // 3, 0. synchronize sets it back to 0 when nothing is allocated.
    int next_copy_index;
    // Created only when n_copies > 1. Otherwise calloc leaves the entries NULL, and waits fall
    // back to a full synchronize of the backend.
    tarn_backend_event_t copy_events[TARN_SCHED_MAX_BACKENDS][TARN_SCHED_MAX_COPIES];

    struct tarn_tensor *shared_inputs[TARN_SCHED_MAX_SPLIT_INPUTS]; // graph inputs copied per pipeline copy
    // split_graph resets it to 0; add_shared_input asserts that it stays within
    // TARN_SCHED_MAX_SPLIT_INPUTS.
    int n_shared_inputs;

    struct tarn_context *ctx; // records of the copies, rebuilt for every graph
    // Memory given to the new context in split_graph, so every rebuild of the copies' records
    // reuses the same block.
    void *ctx_buffer;
    size_t ctx_buffer_size;

    // When set, compute_splits runs each split through compute_observed instead of submitting one
    // work list.
    tarn_backend_sched_eval_callback eval_observer;
    void *eval_observer_data;

    // Lets backend_from_weights move an operation whose weight sits in a host buffer of the CPU
    // onto a preferred backend that accepts the offload.
    bool allow_offload;
    // Read from TARN_SCHED_DEBUG. Any nonzero value prints the split headers after each split;
    // values above 1 also print each non-view node with its sources.
    int debug;
    // Read from TARN_SCHED_DEBUG_REALLOC. Above 1, alloc_splits aborts instead of re-planning when
    // the existing plan cannot be reused.
    int debug_realloc;
};

// Inserts `t` when it is absent, so even a plain read through this helper claims a slot. This is
// why the hash set must cover every node and leaf.
static size_t slot_of(tarn_backend_sched_t sched, struct tarn_tensor *t) {
    return tarn_hash_find_or_insert(&sched->hash_set, t);
}

// Returns a pointer into slot_backend, so callers can both read and assign through it; -1 means
// unassigned after clear_ids.
static int *backend_id_ref(tarn_backend_sched_t sched, struct tarn_tensor *t) {
    return &sched->slot_backend[slot_of(sched, t)];
}

static int backend_id_of(tarn_backend_sched_t sched, struct tarn_tensor *t) {
    return *backend_id_ref(sched, t);
}

// Reads an assignment without adding the tensor to the set; -1 for a tensor the scheduler has not seen.
static int lookup_backend_id(tarn_backend_sched_t sched, const struct tarn_tensor *t) {
    // A full table or an unused slot both mean the tensor was never inserted, so read-only queries
    // such as the printout and get_tensor_backend claim no slot.
    size_t slot = tarn_hash_find(&sched->hash_set, t);
    if (slot == TARN_HASHSET_FULL || !tarn_bitset_get(sched->hash_set.used, slot)) return -1;
    return sched->slot_backend[slot];
}

// Records the reason for the printout; each later assignment to the same tensor overwrites it.
static void set_cause(tarn_backend_sched_t sched, struct tarn_tensor *t, const char *cause) {
    sched->slot_cause[slot_of(sched, t)] = cause;
}

// slot_copies is a flattened [slot][backend][copy] array. With 3 backends and 2 copies, slot 5,
// backend 1, copy 0 sits at (5*3+1)*2+0 = 32.
static struct tarn_tensor **copy_ref(tarn_backend_sched_t sched, size_t slot, int backend_id, int copy) {
    return &sched->slot_copies[(slot * sched->n_backends + backend_id) * sched->n_copies + copy];
}

// Linear search by handle. It returns -1 when the backend is not one of the scheduler's, and the
// public callers turn that into an assertion failure.
static int find_backend(tarn_backend_sched_t sched, tarn_backend_t backend) {
    for (int i = 0; i < sched->n_backends; i++) {
        if (sched->backends[i] == backend) return i;
    }
    return -1;
}

static bool is_weight(const struct tarn_tensor *t) {
    // Only tensors in a buffer whose usage is weights count; a tensor with no buffer is never a
    // weight.
    return t->buffer != NULL && tarn_backend_buffer_get_usage(t->buffer) == TARN_BUFFER_USAGE_WEIGHTS;
}

// ---- assignment ----

// First backend that can use the buffer holding `t` and run `op`; -1 when none can.
static int backend_from_buffer(tarn_backend_sched_t sched, const struct tarn_tensor *t, const struct tarn_tensor *op) {
    // A view reads its source's memory, so the source's buffer decides.
    tarn_backend_buffer_t buffer = t->view_src ? t->view_src->buffer : t->buffer;
    if (buffer == NULL) return -1;
    // Backends are tried in priority order. The first one that can both use the buffer type and
    // run `op` wins.
    for (int i = 0; i < sched->n_backends; i++) {
        if (tarn_backend_supports_buft(sched->backends[i], tarn_backend_buffer_get_type(buffer)) &&
            tarn_backend_supports_op(sched->backends[i], op)) {
            return i;
        }
    }
    return -1;
}

// True when backend `backend_id` can read `t` where it is (or where its assigned backend will put it).
static bool buffer_supported(tarn_backend_sched_t sched, struct tarn_tensor *t, int backend_id) {
    // Uses the same buffer rule as backend_from_buffer: a view is judged by its source's buffer.
    tarn_backend_buffer_t buffer    = t->view_src ? t->view_src->buffer : t->buffer;
    tarn_backend_buffer_type_t buft = NULL;
    if (buffer != NULL) {
        buft = tarn_backend_buffer_get_type(buffer);
    } else {
        // An unallocated tensor is judged by the compute buffer type of the backend assigned to
        // it, or else to its view source. When neither is assigned, buft stays NULL and the answer
        // is false.
        int id = backend_id_of(sched, t);
        if (id == -1 && t->view_src != NULL) id = backend_id_of(sched, t->view_src);
        if (id != -1) buft = sched->bufts[id];
    }
    return buft != NULL && tarn_backend_supports_buft(sched->backends[backend_id], buft);
}

// Chooses from the first source held in a weights buffer and ignores any later weight sources.
// Returns -1 when no source is a weight.
static int backend_from_weights(tarn_backend_sched_t sched, struct tarn_tensor *tensor) {
    // The frequency table of a rotary embedding is too small to decide where the operation runs.
    if (tensor->op == TARN_OP_ROPE || tensor->op == TARN_OP_ROPE_BACK) return -1;
    for (int i = 0; i < TARN_MAX_SRC; i++) {
        const struct tarn_tensor *src = tensor->src[i];
        if (src == NULL || !is_weight(src)) continue;
        // Can be -1 when no backend can both use the weight's buffer and run the op; that -1 is
        // returned unchanged.
        int src_backend_id = backend_from_buffer(sched, src, tensor);
        // Offload is considered only for a weight whose buffer resolves to the last backend (the
        // CPU) and is host memory. The first earlier backend that runs the op and accepts the
        // offload takes it.
        if (sched->allow_offload && src_backend_id == sched->n_backends - 1 &&
            tarn_backend_buffer_is_host(src->buffer)) {
            for (int b = 0; b < src_backend_id; b++) {
                if (tarn_backend_supports_op(sched->backends[b], tensor) &&
                    tarn_backend_offload_op(sched->backends[b], tensor)) {
                    set_cause(sched, tensor, "1.off");
                    return b;
                }
            }
        }
        set_cause(sched, tensor, "1.wgt");
        return src_backend_id;
    }
    return -1;
}

// Backend a tensor must run on because of where its data or its weights already are; -1 when free.
static int backend_id_from_cur(tarn_backend_sched_t sched, struct tarn_tensor *tensor) {
    // Order of precedence: the tensor's own buffer, then its view source's buffer, then the input
    // flag, then its weights.
    int id = backend_from_buffer(sched, tensor, tensor);
    if (id != -1) {
        set_cause(sched, tensor, "1.dst");
        return id;
    }
    if (tensor->view_src != NULL) {
        id = backend_from_buffer(sched, tensor->view_src, tensor);
        if (id != -1) {
            set_cause(sched, tensor, "1.vsrc");
            return id;
        }
    }
    // Reached only when the tensor or its source already has memory that no backend able to run
    // the op can use. Such data cannot be moved, so this aborts.
    if (tensor->buffer != NULL || (tensor->view_src != NULL && tensor->view_src->buffer != NULL)) {
        tarn_backend_buffer_t buffer = tensor->buffer ? tensor->buffer : tensor->view_src->buffer;
        TARN_ABORT("pre-allocated tensor (%s) in a buffer (%s) that cannot run the operation (%s)", tensor->name,
                   tarn_backend_buffer_name(buffer), tarn_op_name(tensor->op));
    }
    // Unallocated user inputs go to the CPU, the last backend; other backends receive copies later
    // as split inputs.
    if (tensor->flags & TARN_TENSOR_FLAG_INPUT) {
        set_cause(sched, tensor, "1.inp");
        return sched->n_backends - 1;
    }
    return backend_from_weights(sched, tensor);
}

// Leaves *node_id unchanged when the backend cannot run the node, so callers can go on trying
// other backends.
static void set_if_supported(tarn_backend_sched_t sched, struct tarn_tensor *node, int backend_id, int *node_id) {
    if (tarn_backend_supports_op(sched->backends[backend_id], node)) {
        *node_id = backend_id;
        set_cause(sched, node, "2.sup");
    }
}

// Leafs first, then nodes. An id that is already set, such as a pin from set_tensor_backend, is
// kept.
static void assign_from_current(tarn_backend_sched_t sched, struct tarn_cgraph *graph) {
    for (int i = 0; i < graph->n_leafs; i++) {
        int *id = backend_id_ref(sched, graph->leafs[i]);
        if (*id == -1) *id = backend_id_from_cur(sched, graph->leafs[i]);
    }
    for (int i = 0; i < graph->n_nodes; i++) {
        int *id = backend_id_ref(sched, graph->nodes[i]);
        if (*id == -1) *id = backend_id_from_cur(sched, graph->nodes[i]);
    }
}

// Carries assignments onto the following (or preceding) unassigned nodes. With `skip_cpu`
// only preferred backends spread, so the CPU runs only what nothing else can take.
static void expand_assignments(tarn_backend_sched_t sched, struct tarn_cgraph *graph, bool forward, bool skip_cpu) {
    // cur is the backend being carried forward; -1 stops the spreading until the next assigned
    // node.
    int cur = -1;
    for (int k = 0; k < graph->n_nodes; k++) {
        struct tarn_tensor *node = graph->nodes[forward ? k : graph->n_nodes - 1 - k];
        // Views neither carry nor receive an assignment here; assign_sources later gives them
        // their source's backend.
        if (tarn_op_is_view(node->op)) continue;
        int *id = backend_id_ref(sched, node);
        if (*id != -1) {
            // With skip_cpu a CPU node breaks the run. For nodes GPU, -, CPU, -, this pass fills
            // the second node but leaves the fourth unassigned.
            cur = (skip_cpu && *id == sched->n_backends - 1) ? -1 : *id;
        } else if (cur != -1) {
            // A node the carried backend cannot run stays at -1, but cur remains set, so later
            // nodes can still receive it.
            set_if_supported(sched, node, cur, id);
        }
    }
}

static void assign_best_backend(tarn_backend_sched_t sched, struct tarn_tensor *node, int *id) {
    // Starting below zero lets the first backend that runs the op win even when it can read none
    // of the sources.
    int n_supported_best = -1;
    for (int b = 0; b < sched->n_backends; b++) {
        if (!tarn_backend_supports_op(sched->backends[b], node)) continue;
        int n_supported = 0;
        for (int j = 0; j < TARN_MAX_SRC; j++) {
            struct tarn_tensor *src = node->src[j];
            if (src == NULL) continue;
            bool assigned =
                backend_id_of(sched, src) != -1 || (src->view_src != NULL && backend_id_of(sched, src->view_src) != -1);
            // Counts only sources that are already placed and that backend b can read in place;
            // unassigned sources never count.
            if (assigned && buffer_supported(sched, src, b)) n_supported++;
        }
        // The strict comparison keeps the earlier, higher-priority backend on ties. If no backend
        // runs the op, *id stays -1 and assign_sources tries again.
        if (n_supported > n_supported_best) {
            n_supported_best = n_supported;
            *id              = b;
            set_cause(sched, node, "3.best");
        }
    }
}

// Moves a node to a preferred backend that shares its buffer type and can read all its sources.
static void upgrade_backend(tarn_backend_sched_t sched, struct tarn_tensor *node, int *id) {
    // Only backends ahead of the current one in priority order are tried, and only those sharing
    // its compute buffer type, so the move changes no buffer type.
    for (int b = 0; b < *id; b++) {
        if (sched->bufts[b] != sched->bufts[*id] || !tarn_backend_supports_op(sched->backends[b], node)) continue;
        bool supported = true;
        for (int j = 0; j < TARN_MAX_SRC && supported; j++) {
            if (node->src[j] != NULL && !buffer_supported(sched, node->src[j], b)) supported = false;
        }
        if (supported) {
            *id = b;
            set_cause(sched, node, "3.upg");
            return;
        }
    }
}

// Last pass over the non-view nodes. Unassigned nodes get the backend that reads the most of their
// sources; assigned nodes may move to an equivalent backend of higher priority.
static void assign_remaining(tarn_backend_sched_t sched, struct tarn_cgraph *graph) {
    for (int i = 0; i < graph->n_nodes; i++) {
        struct tarn_tensor *node = graph->nodes[i];
        if (tarn_op_is_view(node->op)) continue;
        int *id = backend_id_ref(sched, node);
        if (*id == -1) {
            assign_best_backend(sched, node, id);
        } else {
            upgrade_backend(sched, node, id);
        }
    }
}

// Final pass. Views inherit their source's backend, and other unassigned sources take their
// consumer's backend, so every node and source ends up with an id.
static void assign_sources(tarn_backend_sched_t sched, struct tarn_cgraph *graph) {
    for (int i = 0; i < graph->n_nodes; i++) {
        struct tarn_tensor *node = graph->nodes[i];
        int *cur_backend_id      = backend_id_ref(sched, node);
        // A view node that is still unassigned takes its source's backend. If that is also -1, the
        // loop below chooses any backend that can run it.
        if (node->view_src != NULL && *cur_backend_id == -1) {
            *cur_backend_id = backend_id_of(sched, node->view_src);
            set_cause(sched, node, "4.vsrc");
        }
        for (int j = 0; j < TARN_MAX_SRC; j++) {
            struct tarn_tensor *src = node->src[j];
            if (src == NULL) continue;
            int *src_id = backend_id_ref(sched, src);
            if (*src_id != -1) continue;
            // Views always live with their source.
            if (src->view_src != NULL) {
                *src_id = backend_id_of(sched, src->view_src);
                set_cause(sched, src, "4.vsrc");
            } else {
                *src_id = *cur_backend_id;
                set_cause(sched, src, "4.cur");
            }
        }
        // Falls back to the first backend, in priority order, that can run the node; the assertion
        // requires that one exists.
        for (int b = 0; b < sched->n_backends && *cur_backend_id == -1; b++) {
            set_if_supported(sched, node, b, cur_backend_id);
        }
        TARN_ASSERT(*cur_backend_id != -1);
    }
}

// ---- splitting ----

// A duplicate of `src` with the same layout, so the copy can be a plain byte copy.
static struct tarn_tensor *dup_layout(tarn_backend_sched_t sched, struct tarn_tensor *src, int backend_id, int copy) {
    // Allocated in sched->ctx, which split_graph frees and recreates for every graph, so each
    // duplicate lives only until the next split.
    struct tarn_tensor *dup = tarn_dup_tensor(sched->ctx, src);
    // Copying the strides keeps the layout of a non-contiguous source, so tarn_backend_tensor_copy
    // can move its bytes unchanged.
    for (int i = 0; i < TARN_MAX_DIMS; i++) dup->nb[i] = src->nb[i];
    tarn_format_name(dup, "%s#%s#%d", tarn_backend_name(sched->backends[backend_id]), src->name, copy);
    // Input and output: placed before anything runs and never released during the graph.
    tarn_set_input(dup);
    tarn_set_output(dup);
    // Copies stay out of the hash set: it is sized for the caller's graph only.
    return dup;
}

// True when a weight on an incompatible backend, or one input too many, forces a new split before `node`.
static bool needs_new_split(tarn_backend_sched_t sched, struct tarn_backend_sched_split *split,
                            struct tarn_tensor *node, int cur_backend_id) {
    // An empty split never causes a cut, so a single node always fits, however many copies it
    // needs.
    if (split->n_inputs == 0) return false;
    for (int j = 0; j < TARN_MAX_SRC; j++) {
        struct tarn_tensor *src = node->src[j];
        if (src == NULL) continue;
        int src_backend_id = backend_id_of(sched, src);
        // A new split lets the memory of the previous weights' copies be reused.
        if (is_weight(src) && src_backend_id != cur_backend_id && !buffer_supported(sched, src, cur_backend_id)) {
            return true;
        }
        // When the split is full, a source that needs a copy not yet made for this backend forces
        // a cut.
        if (split->n_inputs == TARN_SCHED_MAX_SPLIT_INPUTS) {
            size_t slot = slot_of(sched, src);
            // Copy slot 0 stands for all copies, because redirect_sources fills every copy index
            // at once.
            if (src_backend_id != cur_backend_id && *copy_ref(sched, slot, cur_backend_id, 0) == NULL &&
                !buffer_supported(sched, src, cur_backend_id)) {
                return true;
            }
        }
    }
    return false;
}

static struct tarn_backend_sched_split *open_split(tarn_backend_sched_t sched, int backend_id, int first_node) {
    // Doubles from the initial 16 to 32, 64 and so on. realloc may move the array, so a split
    // pointer is valid only until the next call; cut_splits finishes the old split before it opens
    // the next.
    if (sched->n_splits == sched->splits_capacity) {
        sched->splits_capacity *= 2;
        sched->splits = (struct tarn_backend_sched_split *)realloc(
            sched->splits, sched->splits_capacity * sizeof(struct tarn_backend_sched_split));
        TARN_ASSERT(sched->splits != NULL);
    }
    struct tarn_backend_sched_split *split = &sched->splits[sched->n_splits++];
    // Zeroing clears n_inputs and the graph views left over from an earlier use of this slot.
    memset(split, 0, sizeof(*split));
    split->backend_id = backend_id;
    split->first_node = first_node;
    return split;
}

// A user input read by the graph gets one duplicate per pipeline copy (the current copy is the input itself).
static void add_shared_input(tarn_backend_sched_t sched, struct tarn_tensor *src, int src_backend_id) {
    // Runs only with pipeline copies. A set copy slot 0 means the input is already registered, so
    // each input is listed only once.
    size_t slot = slot_of(sched, src);
    if (*copy_ref(sched, slot, src_backend_id, 0) != NULL) return;
    for (int c = 0; c < sched->n_copies; c++) {
        // The entry at copy_index is the caller's tensor itself, so the current evaluation reads
        // it in place and only the other indices get duplicates.
        struct tarn_tensor *copy = c == sched->copy_index ? src : dup_layout(sched, src, src_backend_id, c);
        tarn_set_input(copy);
        tarn_set_output(copy);
        *copy_ref(sched, slot, src_backend_id, c) = copy;
    }
    int n_graph_inputs = sched->n_shared_inputs++;
    TARN_ASSERT(n_graph_inputs < TARN_SCHED_MAX_SPLIT_INPUTS);
    sched->shared_inputs[n_graph_inputs] = src;
}

// Points the node's sources at copies on the split's backend wherever it cannot read them in place.
static void redirect_sources(tarn_backend_sched_t sched, struct tarn_backend_sched_split *split,
                             struct tarn_tensor *node) {
    // Sources are checked against the split's backend, which cut_splits made equal to the node's
    // own id.
    int cur_backend_id = split->backend_id;
    for (int j = 0; j < TARN_MAX_SRC; j++) {
        struct tarn_tensor *src = node->src[j];
        if (src == NULL) continue;
        size_t slot              = slot_of(sched, src);
        const int src_backend_id = sched->slot_backend[slot];
        TARN_ASSERT(src_backend_id != -1);
        if ((src->flags & TARN_TENSOR_FLAG_INPUT) && sched->n_copies > 1) add_shared_input(sched, src, src_backend_id);
        // No copy is made when the source already lives on this backend or sits in a buffer this
        // backend can read.
        if (src_backend_id == cur_backend_id || buffer_supported(sched, src, cur_backend_id)) continue;
        // A copy is made once per source and backend, for every pipeline index. The source is
        // listed as an input only of the split that first needs it, and later splits on that
        // backend reuse the copy.
        if (*copy_ref(sched, slot, cur_backend_id, 0) == NULL) {
            for (int c = 0; c < sched->n_copies; c++) {
                *copy_ref(sched, slot, cur_backend_id, c) = dup_layout(sched, src, cur_backend_id, c);
            }
            int n_inputs = split->n_inputs++;
            TARN_ASSERT(n_inputs < TARN_SCHED_MAX_SPLIT_INPUTS);
            split->inputs[n_inputs] = src;
        }
        // Rewrites the caller's graph in place: the node now reads the copy for the current
        // pipeline index.
        node->src[j] = *copy_ref(sched, slot, cur_backend_id, sched->copy_index);
    }
}

static void cut_splits(tarn_backend_sched_t sched, struct tarn_cgraph *graph) {
    // Leading views are skipped so that the first split takes the backend of the first computing
    // node; a graph made only of views gets the CPU.
    int i = 0;
    while (i < graph->n_nodes && tarn_op_is_view(graph->nodes[i]->op)) i++;
    int first_backend = i < graph->n_nodes ? backend_id_of(sched, graph->nodes[i]) : sched->n_backends - 1;
    struct tarn_backend_sched_split *split = open_split(sched, first_backend, 0);
    for (; i < graph->n_nodes; i++) {
        struct tarn_tensor *node = graph->nodes[i];
        if (tarn_op_is_view(node->op)) continue;
        const int node_backend_id = backend_id_of(sched, node);
        TARN_ASSERT(node_backend_id != -1);
        // A cut happens at a change of backend, or when needs_new_split reports that the open
        // split cannot take the node. Views never cause a cut and stay in whichever split is open.
        if (node_backend_id != split->backend_id || needs_new_split(sched, split, node, split->backend_id)) {
            split->end_node = i;
            split           = open_split(sched, node_backend_id, i);
        }
        redirect_sources(sched, split, node);
    }
    // The last split runs to the end of the graph, so the splits cover [0, n_nodes) without gaps.
    split->end_node = graph->n_nodes;
}

// ---- rebuilt graph ----

static void add_node(tarn_backend_sched_t sched, struct tarn_tensor *node, int backend_id) {
    // The capacity was sized at creation for every node plus two entries for each possible split
    // input.
    TARN_ASSERT((size_t)sched->graph.n_nodes < sched->graph_capacity);
    sched->node_backend[sched->graph.n_nodes]  = backend_id;
    sched->graph.nodes[sched->graph.n_nodes++] = node;
}

static void add_leaf(tarn_backend_sched_t sched, struct tarn_tensor *leaf, int backend_id) {
    TARN_ASSERT((size_t)sched->graph.n_leafs < sched->graph_capacity);
    sched->leaf_backend[sched->graph.n_leafs]  = backend_id;
    sched->graph.leafs[sched->graph.n_leafs++] = leaf;
}

// The split's nodes without views and no-ops, stored from work_nodes[at]; returns the count. Every
// backend would skip those nodes, and a backend running several threads meets once per node.
static int list_work(tarn_backend_sched_t sched, struct tarn_backend_sched_split *split, int at) {
    // Starts from the split's view so that its other fields carry over; the node list is then
    // packed into the shared work_nodes array.
    split->work       = split->graph;
    split->work.nodes = sched->work_nodes + at;
    int n             = 0;
    for (int j = 0; j < split->graph.n_nodes; j++) {
        struct tarn_tensor *node = split->graph.nodes[j];
        if (node->op != TARN_OP_NONE && !tarn_op_is_view(node->op)) split->work.nodes[n++] = node;
    }
    split->work.n_nodes = n;
    return n;
}

// Lists every split's input copies before its nodes, so that the allocator places them at the split's start.
static void build_sched_graph(tarn_backend_sched_t sched, struct tarn_cgraph *graph) {
    // Swapping the arrays instead of copying them keeps the previous graph's ids for alloc_splits
    // at no cost.
    int *tmp                 = sched->node_backend;
    sched->node_backend      = sched->prev_node_backend;
    sched->prev_node_backend = tmp;
    tmp                      = sched->leaf_backend;
    sched->leaf_backend      = sched->prev_leaf_backend;
    sched->prev_leaf_backend = tmp;

    sched->graph.n_nodes = 0;
    sched->graph.n_leafs = 0;
    int n_work           = 0;
    for (int s = 0; s < sched->n_splits; s++) {
        struct tarn_backend_sched_split *split = &sched->splits[s];
        // The backend may adjust the split's view through graph_optimize before the work list is
        // taken from it.
        split->graph                           = tarn_graph_view(graph, split->first_node, split->end_node);
        tarn_backend_t backend                 = sched->backends[split->backend_id];
        if (backend->iface.graph_optimize != NULL) backend->iface.graph_optimize(backend, &split->graph);
        // Work lists are packed one after another, so n_work is the position where the next
        // split's list starts.
        n_work += list_work(sched, split, n_work);
        for (int j = 0; j < split->n_inputs; j++) {
            struct tarn_tensor *input = split->inputs[j];
            size_t slot               = slot_of(sched, input);
            // The dependency keeps the input allocated until it has been copied.
            struct tarn_tensor *input_dep = tarn_view_tensor(sched->ctx, input);
            input_dep->src[0]             = input;
            add_node(sched, input_dep, sched->slot_backend[slot]);
            // The copy comes next and is assigned to the split's backend, so the allocator places
            // it in that backend's buffer.
            add_node(sched, *copy_ref(sched, slot, split->backend_id, sched->copy_index), split->backend_id);
        }
        for (int j = split->first_node; j < split->end_node; j++) {
            // The caller's nodes keep their own ids, views included; assign_sources gave views the
            // backend of their source.
            add_node(sched, graph->nodes[j], backend_id_of(sched, graph->nodes[j]));
        }
    }
    // With a single copy, the copies are only the nodes added above. With several, every copy also
    // becomes a leaf.
    if (sched->n_copies > 1) {
        // Every pipeline copy of an input is a leaf, so that all copies are placed before anything runs.
        for (int i = 0; i < sched->n_shared_inputs; i++) {
            struct tarn_tensor *input = sched->shared_inputs[i];
            size_t slot               = slot_of(sched, input);
            int backend_id            = sched->slot_backend[slot];
            for (int c = 0; c < sched->n_copies; c++)
                add_leaf(sched, *copy_ref(sched, slot, backend_id, c), backend_id);
        }
        for (int s = 0; s < sched->n_splits; s++) {
            struct tarn_backend_sched_split *split = &sched->splits[s];
            for (int j = 0; j < split->n_inputs; j++) {
                size_t slot = slot_of(sched, split->inputs[j]);
                for (int c = 0; c < sched->n_copies; c++) {
                    add_leaf(sched, *copy_ref(sched, slot, split->backend_id, c), split->backend_id);
                }
            }
        }
    }
    // The caller's leafs come last, each placed in the buffer of its assigned backend.
    for (int i = 0; i < graph->n_leafs; i++) add_leaf(sched, graph->leafs[i], backend_id_of(sched, graph->leafs[i]));
}

// ---- debug printout ----

static const char *format_size(char *buf, size_t buf_size, size_t size) {
    // Integer division truncates: 1536 bytes print as "1K", 3.5 MiB as "3M", and anything under
    // 1024 bytes as "0K".
    if (size >= 1024 * 1024) {
        snprintf(buf, buf_size, "%zuM", size / 1024 / 1024);
    } else {
        snprintf(buf, buf_size, "%zuK", size / 1024);
    }
    return buf;
}

static const char *cause_of(tarn_backend_sched_t sched, const struct tarn_tensor *t) {
    // A read-only lookup, so the printout claims no slots; unknown tensors print an empty cause.
    size_t slot = tarn_hash_find(&sched->hash_set, t);
    if (slot == TARN_HASHSET_FULL || !tarn_bitset_get(sched->hash_set.used, slot)) return "";
    return sched->slot_cause[slot] ? sched->slot_cause[slot] : "";
}

static const char *backend_name_of(tarn_backend_sched_t sched, const struct tarn_tensor *t) {
    int id = lookup_backend_id(sched, t);
    return id == -1 ? "NULL" : tarn_backend_name(sched->backends[id]);
}

static void print_node(tarn_backend_sched_t sched, struct tarn_cgraph *graph, int i) {
    struct tarn_tensor *node = graph->nodes[i];
    char size_buf[32];
    size_t vslot = tarn_hash_find(&graph->visited_hash_set, node);
    // Consumer count taken from the visited set of the caller's graph; 0 when the node is absent
    // from it.
    int uses     = vslot != TARN_HASHSET_FULL ? graph->consumer_counts[vslot] : 0;
    TARN_LOG_DEBUG("node #%3d (%10.10s): %20.20s (%5.5s) [%5.5s %8.8s] use=%d,c=%d:", i, tarn_op_name(node->op),
                   node->name, format_size(size_buf, sizeof(size_buf), tarn_nbytes(node)), backend_name_of(sched, node),
                   cause_of(sched, node), uses, (node->flags & TARN_TENSOR_FLAG_COMPUTE) ? 1 : 0);
    for (int j = 0; j < TARN_MAX_SRC; j++) {
        struct tarn_tensor *src = node->src[j];
        if (src == NULL) continue;
        TARN_LOG_DEBUG(" %20.20s (%5.5s) [%5.5s %8.8s]", src->name,
                       format_size(size_buf, sizeof(size_buf), tarn_nbytes(src)), backend_name_of(sched, src),
                       cause_of(sched, src));
    }
    TARN_LOG_DEBUG("\n");
}

static void print_assignments(tarn_backend_sched_t sched, struct tarn_cgraph *graph) {
    char size_buf[32];
    int cur_split = 0;
    for (int i = 0; i < graph->n_nodes; i++) {
        // A split header is printed when the walk reaches that split's first node.
        if (cur_split < sched->n_splits && i == sched->splits[cur_split].first_node) {
            struct tarn_backend_sched_split *split = &sched->splits[cur_split];
            TARN_LOG_DEBUG("\n## SPLIT #%d: %s # %d inputs", cur_split,
                           tarn_backend_name(sched->backends[split->backend_id]), split->n_inputs);
            for (int j = 0; j < split->n_inputs; j++) {
                if (j == 0) TARN_LOG_DEBUG(": ");
                TARN_LOG_DEBUG("[%s (%5.5s)] ", split->inputs[j]->name,
                               format_size(size_buf, sizeof(size_buf), tarn_nbytes(split->inputs[j])));
            }
            TARN_LOG_DEBUG("\n");
            cur_split++;
        }
        // Node lines appear only at debug level 2 or above.
        if (sched->debug > 1 && !tarn_op_is_view(graph->nodes[i]->op)) print_node(sched, graph, i);
    }
}

static void clear_ids(tarn_backend_sched_t sched) {
    // Skips the wipe when nothing has been assigned since the last one, which preserves pins set
    // in between.
    if (sched->ids_clear) return;
    size_t n = sched->hash_set.size;
    tarn_hash_set_reset(&sched->hash_set);
    // memset with -1 sets every byte to 0xFF, which reads back as the int -1 that means
    // unassigned.
    memset(sched->slot_backend, -1, n * sizeof(sched->slot_backend[0]));
    memset(sched->slot_cause, 0, n * sizeof(sched->slot_cause[0]));
    // slot_copies holds n * n_backends * n_copies entries, matching the layout used by copy_ref.
    memset(sched->slot_copies, 0, n * sched->n_backends * sched->n_copies * sizeof(sched->slot_copies[0]));
    sched->ids_clear = true;
}

// Clears the tables, assigns every tensor, cuts the node list into splits and rebuilds the graph
// for the allocator. The order matters because each pass reads the assignments made by the earlier
// ones.
static void split_graph(tarn_backend_sched_t sched, struct tarn_cgraph *graph) {
    clear_ids(sched);
    sched->n_splits        = 0;
    sched->n_shared_inputs = 0;
    // The tables are marked as holding assignments before any are made, so the next clear_ids
    // really wipes this graph's ids.
    sched->ids_clear       = false;
    // The previous graph's copy tensors go away with the old context; the new context reuses
    // ctx_buffer.
    tarn_free(sched->ctx);
    struct tarn_context_params params = {sched->ctx_buffer_size, sched->ctx_buffer, true};
    sched->ctx                        = tarn_init(params);
    if (sched->ctx == NULL) TARN_ABORT("%s: failed to initialize context\n", "split_graph");

    assign_from_current(sched, graph);
    // Preferred backends spread first, forward and then backward; after that all backends, the CPU
    // included, fill the remaining gaps in both directions.
    expand_assignments(sched, graph, true, true);
    expand_assignments(sched, graph, false, true);
    expand_assignments(sched, graph, true, false);
    expand_assignments(sched, graph, false, false);
    assign_remaining(sched, graph);
    assign_sources(sched, graph);
    cut_splits(sched, graph);
    if (sched->debug) print_assignments(sched, graph);
    build_sched_graph(sched, graph);
}

// ---- allocation ----

static bool buffer_type_changed(tarn_backend_sched_t sched, const int *ids, const int *prev_ids, int n) {
    // Only a change of buffer type matters, since moving a tensor between two backends with the
    // same buft keeps the plan valid. A negative previous id forces re-planning.
    for (int i = 0; i < n; i++) {
        if (ids[i] == prev_ids[i]) continue;
        if (prev_ids[i] < 0 || sched->bufts[ids[i]] != sched->bufts[prev_ids[i]]) return true;
    }
    return false;
}

static bool alloc_splits(tarn_backend_sched_t sched) {
    bool changed = buffer_type_changed(sched, sched->node_backend, sched->prev_node_backend, sched->graph.n_nodes) ||
                   buffer_type_changed(sched, sched->leaf_backend, sched->prev_leaf_backend, sched->graph.n_leafs);
    // Fast path: the buffer types are unchanged and the existing plan can still allocate the
    // graph. Otherwise a full reserve follows.
    if (!changed && tarn_gallocr_alloc_graph(sched->galloc, &sched->graph)) return true;
    if (sched->debug_realloc > 1) {
        TARN_ABORT("%s: unexpected graph reallocation (graph size = %d, nodes = %d, leafs = %d), debug_realloc = %d\n",
                   "alloc_splits", (int)sched->graph_capacity, sched->graph.n_nodes, sched->graph.n_leafs,
                   sched->debug_realloc);
    }
    // Re-planning may move the split inputs: no backend may still be reading them. The scheduler's own
    // synchronize is not used because it would change the copy index.
    for (int i = 0; i < sched->n_backends; i++) tarn_backend_synchronize(sched->backends[i]);
    // Reserve re-plans with the current ids, and the graph is then allocated against the new plan.
    if (!tarn_gallocr_reserve_n(sched->galloc, &sched->graph, sched->node_backend, sched->leaf_backend) ||
        !tarn_gallocr_alloc_graph(sched->galloc, &sched->graph)) {
        TARN_LOG_ERROR("%s: failed to allocate graph\n", "tarn_backend_sched_alloc_graph");
        return false;
    }
    return true;
}

// ---- computation ----

static tarn_backend_event_t copy_event(tarn_backend_sched_t sched, int backend_id) {
    // Event for this backend and the current pipeline copy; NULL when there is only one copy.
    return sched->copy_events[backend_id][sched->copy_index];
}

// With on_host the calling thread blocks; otherwise the backend itself is told to wait for the
// event. Without an event, both cases become a full synchronize.
static void wait_split_backend(tarn_backend_sched_t sched, int backend_id, bool on_host) {
    tarn_backend_event_t event = copy_event(sched, backend_id);
    if (event == NULL) {
        tarn_backend_synchronize(sched->backends[backend_id]);
    } else if (on_host) {
        tarn_backend_event_synchronize(event);
    } else {
        tarn_backend_event_wait(sched->backends[backend_id], event);
    }
}

static void copy_split_inputs(tarn_backend_sched_t sched, struct tarn_backend_sched_split *split) {
    int split_backend_id         = split->backend_id;
    tarn_backend_t split_backend = sched->backends[split_backend_id];
    for (int j = 0; j < split->n_inputs; j++) {
        struct tarn_tensor *input     = split->inputs[j];
        // The source backend comes from the input's own assignment; the copy is the entry for this
        // split's backend and the current copy index.
        tarn_backend_t input_backend  = tarn_backend_sched_get_tensor_backend(sched, input);
        struct tarn_tensor *input_cpy = *copy_ref(sched, slot_of(sched, input), split_backend_id, sched->copy_index);
        if (input->flags & TARN_TENSOR_FLAG_INPUT) {
            // The caller may overwrite its input as soon as this returns: copy it now.
            wait_split_backend(sched, split_backend_id, true);
            tarn_backend_tensor_copy(input, input_cpy);
            continue;
        }
        // The backend first waits until its previous use of this copy index has finished, so the
        // new copy does not overwrite data still being read.
        wait_split_backend(sched, split_backend_id, false);
        // An asynchronous copy is tried first. When the backend has none or declines, the code
        // below runs instead.
        if (split_backend->iface.copy_tensor_async != NULL &&
            split_backend->iface.copy_tensor_async(input_backend, split_backend, input, input_cpy)) {
            continue;
        }
        // Blocking fallback: the source backend finishes writing, the host waits for the split's
        // backend, and then the bytes are copied.
        tarn_backend_synchronize(input_backend);
        wait_split_backend(sched, split_backend_id, true);
        tarn_backend_tensor_copy(input, input_cpy);
    }
}

// Runs a split node range by node range, showing the observer each node it asks for.
static enum tarn_status compute_observed(tarn_backend_sched_t sched, tarn_backend_t backend, struct tarn_cgraph *graph,
                                         bool *stop) {
    // Nodes are grouped into runs that end at a node the observer asks for, or at the end of the
    // split, so unobserved stretches run as one graph.
    for (int j0 = 0; j0 < graph->n_nodes; j0++) {
        struct tarn_tensor *t = graph->nodes[j0];
        bool need             = sched->eval_observer(t, true, sched->eval_observer_data);
        int j1                = j0;
        while (!need && j1 < graph->n_nodes - 1) {
            t    = graph->nodes[++j1];
            need = sched->eval_observer(t, true, sched->eval_observer_data);
        }
        struct tarn_cgraph gv = tarn_graph_view(graph, j0, j1 + 1);
        enum tarn_status ec   = tarn_backend_graph_compute_async(backend, &gv);
        if (ec != TARN_STATUS_SUCCESS) return ec;
        // Synchronizing makes the requested node's data ready before the observer is called.
        tarn_backend_synchronize(backend);
        // If the observer returns false, this split stops and no later split runs.
        if (need && !sched->eval_observer(t, false, sched->eval_observer_data)) {
            *stop = true;
            break;
        }
        // The loop's increment then moves on to the node after the run.
        j0 = j1;
    }
    return TARN_STATUS_SUCCESS;
}

static enum tarn_status compute_splits(tarn_backend_sched_t sched) {
    for (int s = 0; s < sched->n_splits; s++) {
        struct tarn_backend_sched_split *split = &sched->splits[s];
        tarn_backend_t backend                 = sched->backends[split->backend_id];
        // Each split's inputs are copied before that split runs, and splits run in order.
        copy_split_inputs(sched, split);
        if (sched->eval_observer == NULL) {
            // The observer, when there is one, is shown every node.
            enum tarn_status ec =
                split->work.n_nodes > 0 ? tarn_backend_graph_compute_async(backend, &split->work) : TARN_STATUS_SUCCESS;
            if (ec != TARN_STATUS_SUCCESS) return ec;
        } else {
            bool stop           = false;
            enum tarn_status ec = compute_observed(sched, backend, &split->graph, &stop);
            if (ec != TARN_STATUS_SUCCESS) return ec;
            if (stop) break;
        }
        // Recording the event after the split lets the next use of this copy index wait until this
        // split has finished.
        tarn_backend_event_t event = copy_event(sched, split->backend_id);
        if (event != NULL) tarn_backend_event_record(event, backend);
    }
    return TARN_STATUS_SUCCESS;
}

// ---- public functions ----

static int env_int(const char *name) {
    // An unset variable gives 0, and atoi also gives 0 for text that is not a number.
    const char *value = getenv(name);
    return value ? atoi(value) : 0;
}

tarn_backend_sched_t tarn_backend_sched_new(tarn_backend_t *backends, tarn_backend_buffer_type_t *bufts, int n_backends,
                                            size_t graph_size, bool parallel, bool op_offload) {
    // The last backend must be a CPU device, because unassigned inputs and the spreading rules
    // treat index n_backends - 1 as the CPU.
    TARN_ASSERT(n_backends > 0);
    TARN_ASSERT(n_backends <= TARN_SCHED_MAX_BACKENDS);
    TARN_ASSERT(tarn_backend_dev_type(tarn_backend_get_device(backends[n_backends - 1])) ==
                TARN_BACKEND_DEVICE_TYPE_CPU);

    tarn_backend_sched_t sched = (tarn_backend_sched_t)calloc(1, sizeof(struct tarn_backend_sched));
    TARN_ASSERT(sched != NULL);
    sched->debug         = env_int("TARN_SCHED_DEBUG");
    sched->debug_realloc = env_int("TARN_SCHED_DEBUG_REALLOC");
    sched->n_backends    = n_backends;
    // Parallel mode keeps several sets of split input copies, so one evaluation can fill one set
    // while earlier ones are still running.
    sched->n_copies      = parallel ? TARN_SCHED_MAX_COPIES : 1;

    // The hash table's size can exceed graph_size; every per-slot table uses its real size.
    sched->hash_set     = tarn_hash_set_new(graph_size);
    size_t n_slots      = sched->hash_set.size;
    sched->slot_backend = (int *)malloc(n_slots * sizeof(int));
    sched->slot_cause   = (const char **)malloc(n_slots * sizeof(const char *));
    sched->slot_copies =
        (struct tarn_tensor **)malloc(n_slots * n_backends * sched->n_copies * sizeof(struct tarn_tensor *));

    // At most one split per node, each with up to TARN_SCHED_MAX_SPLIT_INPUTS inputs and their copies.
    const size_t max_splits  = graph_size;
    // If TARN_SCHED_MAX_SPLIT_INPUTS were 4, a graph_size of 2048 would give 2048 + 2048*4*2 =
    // 18432 entries, since each input adds a dependency node and a copy.
    sched->graph_capacity    = graph_size + max_splits * TARN_SCHED_MAX_SPLIT_INPUTS * 2;
    sched->node_backend      = (int *)calloc(sched->graph_capacity, sizeof(int));
    sched->leaf_backend      = (int *)calloc(sched->graph_capacity, sizeof(int));
    sched->prev_node_backend = (int *)calloc(sched->graph_capacity, sizeof(int));
    sched->prev_leaf_backend = (int *)calloc(sched->graph_capacity, sizeof(int));
    sched->graph.size        = (int)sched->graph_capacity;
    sched->graph.nodes       = (struct tarn_tensor **)calloc(sched->graph_capacity, sizeof(struct tarn_tensor *));
    sched->graph.leafs       = (struct tarn_tensor **)calloc(sched->graph_capacity, sizeof(struct tarn_tensor *));
    sched->work_nodes        = (struct tarn_tensor **)calloc(n_slots, sizeof(struct tarn_tensor *)); // n_slots >= nodes

    // Room for records of two tensors per possible split input, plus one graph's worth of records.
    sched->ctx_buffer_size = max_splits * TARN_SCHED_MAX_SPLIT_INPUTS * 2 * tarn_tensor_overhead() +
                             tarn_graph_overhead_custom(graph_size, false);
    sched->ctx_buffer = malloc(sched->ctx_buffer_size);

    sched->splits_capacity = 16;
    sched->splits = (struct tarn_backend_sched_split *)calloc(sched->splits_capacity, sizeof(sched->splits[0]));

    TARN_ASSERT(sched->slot_backend && sched->slot_cause && sched->slot_copies && sched->node_backend &&
                sched->leaf_backend && sched->prev_node_backend && sched->prev_leaf_backend && sched->graph.nodes &&
                sched->graph.leafs && sched->work_nodes && sched->ctx_buffer && sched->splits);

    for (int b = 0; b < n_backends; b++) {
        sched->backends[b] = backends[b];
        // Without bufts each backend uses its default buffer type; the assertion rejects a type
        // the backend cannot use.
        sched->bufts[b]    = bufts ? bufts[b] : tarn_backend_get_default_buffer_type(backends[b]);
        TARN_ASSERT(tarn_backend_supports_buft(backends[b], sched->bufts[b]));
        if (sched->n_copies > 1) {
            for (int c = 0; c < sched->n_copies; c++) {
                sched->copy_events[b][c] = tarn_backend_event_new(tarn_backend_get_device(backends[b]));
            }
        }
    }
    // The allocator receives one buffer type per backend index, matching the ids stored in
    // node_backend and leaf_backend.
    sched->galloc        = tarn_gallocr_new_n(sched->bufts, n_backends);
    sched->allow_offload = op_offload;
    // Leaves the tables cleared and nothing allocated, ready for reserve or alloc_graph.
    tarn_backend_sched_reset(sched);
    return sched;
}

void tarn_backend_sched_free(tarn_backend_sched_t sched) {
    // A NULL scheduler is accepted and ignored.
    if (sched == NULL) return;
    for (int b = 0; b < sched->n_backends; b++) {
        for (int c = 0; c < sched->n_copies; c++) tarn_backend_event_free(sched->copy_events[b][c]);
    }
    tarn_gallocr_free(sched->galloc);
    tarn_free(sched->ctx);
    tarn_hash_set_free(&sched->hash_set);
    free(sched->splits);
    free(sched->slot_backend);
    free(sched->slot_cause);
    free(sched->slot_copies);
    free(sched->node_backend);
    free(sched->leaf_backend);
    free(sched->prev_node_backend);
    free(sched->prev_leaf_backend);
    free(sched->graph.nodes);
    free(sched->graph.leafs);
    free(sched->work_nodes);
    free(sched->ctx_buffer);
    free(sched);
}

// After a reset the next alloc_graph or compute splits the graph again; pins set after this call
// survive into that split.
void tarn_backend_sched_reset(tarn_backend_sched_t sched) {
    TARN_ASSERT(sched);
    clear_ids(sched);
    sched->is_alloc = false;
}

bool tarn_backend_sched_reserve(tarn_backend_sched_t sched, struct tarn_cgraph *measure_graph) {
    TARN_ASSERT(sched);
    // Every node and leaf takes a slot, so the table must be able to hold them all.
    TARN_ASSERT((int)sched->hash_set.size >= measure_graph->n_nodes + measure_graph->n_leafs);
    // Waits for running work to finish before the plan and the copies are rebuilt.
    tarn_backend_sched_synchronize(sched);
    split_graph(sched, measure_graph);
    // Reserving plans buffers large enough for this graph; later graphs that fit in them reuse the
    // plan without re-planning.
    if (!tarn_gallocr_reserve_n(sched->galloc, &sched->graph, sched->node_backend, sched->leaf_backend)) return false;
    // The measured graph's assignments are dropped so that the next real graph is split from
    // scratch.
    tarn_backend_sched_reset(sched);
    return true;
}

void tarn_backend_sched_reserve_size(tarn_backend_sched_t sched, struct tarn_cgraph *measure_graph, size_t *sizes) {
    TARN_ASSERT(sched);
    TARN_ASSERT((int)sched->hash_set.size >= measure_graph->n_nodes + measure_graph->n_leafs);
    tarn_backend_sched_synchronize(sched);
    split_graph(sched, measure_graph);
    // Like reserve, but hands `sizes` to the allocator's sizing call and returns no status.
    tarn_gallocr_reserve_n_size(sched->galloc, &sched->graph, sched->node_backend, sched->leaf_backend, sizes);
    tarn_backend_sched_reset(sched);
}

bool tarn_backend_sched_alloc_graph(tarn_backend_sched_t sched, struct tarn_cgraph *graph) {
    TARN_ASSERT(sched);
    TARN_ASSERT((int)sched->hash_set.size >= graph->n_nodes + graph->n_leafs);
    // A graph that is already allocated must be computed or reset before another allocation.
    TARN_ASSERT(!sched->is_alloc);
    // The copy index rotates before splitting, because redirect_sources wires nodes to the copies
    // at copy_index.
    sched->copy_index      = sched->next_copy_index;
    sched->next_copy_index = (sched->next_copy_index + 1) % sched->n_copies;
    split_graph(sched, graph);
    if (!alloc_splits(sched)) return false;
    sched->is_alloc = true;
    return true;
}

enum tarn_status tarn_backend_sched_graph_compute_async(tarn_backend_sched_t sched, struct tarn_cgraph *graph) {
    TARN_ASSERT(sched);
    // Assignments from a split that was never allocated are discarded, so this graph is split from
    // scratch.
    if (!sched->ids_clear && !sched->is_alloc) tarn_backend_sched_reset(sched);
    // A graph already allocated through alloc_graph is computed as it is.
    if (!sched->is_alloc && !tarn_backend_sched_alloc_graph(sched, graph)) return TARN_STATUS_ALLOC_FAILED;
    return compute_splits(sched);
}

enum tarn_status tarn_backend_sched_graph_compute(tarn_backend_sched_t sched, struct tarn_cgraph *graph) {
    enum tarn_status err = tarn_backend_sched_graph_compute_async(sched, graph);
    // Blocks until every backend has finished, then returns the status of the launch.
    tarn_backend_sched_synchronize(sched);
    return err;
}

void tarn_backend_sched_synchronize(tarn_backend_sched_t sched) {
    TARN_ASSERT(sched);
    for (int i = 0; i < sched->n_backends; i++) tarn_backend_synchronize(sched->backends[i]);
    // Repeated single evaluations then always use copy 0, so the graphs they build stay identical.
    if (!sched->is_alloc) sched->next_copy_index = 0;
}

void tarn_backend_sched_set_eval_callback(tarn_backend_sched_t sched, tarn_backend_sched_eval_callback callback,
                                          void *user_data) {
    TARN_ASSERT(sched);
    // Setting the callback to NULL makes compute_splits go back to submitting whole work lists.
    sched->eval_observer      = callback;
    sched->eval_observer_data = user_data;
}

int tarn_backend_sched_get_n_splits(tarn_backend_sched_t sched) {
    TARN_ASSERT(sched);
    // The count from the most recent split_graph; reserve leaves it set as well.
    return sched->n_splits;
}

int tarn_backend_sched_get_n_copies(tarn_backend_sched_t sched) {
    TARN_ASSERT(sched);
    return sched->n_copies;
}

int tarn_backend_sched_get_n_backends(tarn_backend_sched_t sched) {
    TARN_ASSERT(sched);
    return sched->n_backends;
}

tarn_backend_t tarn_backend_sched_get_backend(tarn_backend_sched_t sched, int i) {
    TARN_ASSERT(sched);
    TARN_ASSERT(i >= 0 && i < sched->n_backends);
    return sched->backends[i];
}

tarn_backend_buffer_type_t tarn_backend_sched_get_buffer_type(tarn_backend_sched_t sched, tarn_backend_t backend) {
    TARN_ASSERT(sched);
    int backend_index = find_backend(sched, backend);
    TARN_ASSERT(backend_index >= 0 && backend_index < sched->n_backends);
    return sched->bufts[backend_index];
}

size_t tarn_backend_sched_get_buffer_size(tarn_backend_sched_t sched, tarn_backend_t backend) {
    TARN_ASSERT(sched);
    int backend_index = find_backend(sched, backend);
    TARN_ASSERT(backend_index >= 0 && backend_index < sched->n_backends);
    // Size of the allocator's buffer at this backend's index.
    return tarn_gallocr_get_buffer_size(sched->galloc, backend_index);
}

void tarn_backend_sched_set_tensor_backend(tarn_backend_sched_t sched, struct tarn_tensor *node,
                                           tarn_backend_t backend) {
    TARN_ASSERT(sched);
    int backend_index = find_backend(sched, backend);
    // The pin is written directly into the slot table, and assign_from_current never overwrites an
    // id that is already set.
    TARN_ASSERT(backend_index >= 0 && backend_index < sched->n_backends);
    *backend_id_ref(sched, node) = backend_index;
    // A pin is not an assignment of a previous graph: the tables stay clear, so the next split keeps it.
    set_cause(sched, node, "usr");
}

tarn_backend_t tarn_backend_sched_get_tensor_backend(tarn_backend_sched_t sched, struct tarn_tensor *node) {
    TARN_ASSERT(sched);
    // Returns NULL for a tensor the scheduler has not seen or has not yet assigned.
    int id = lookup_backend_id(sched, node);
    return id == -1 ? NULL : sched->backends[id];
}
