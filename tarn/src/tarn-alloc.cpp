// tarn-alloc.cpp: the linear tensor allocator and the graph memory planner.
//
// The graph allocator plans on offsets only: per buffer type an offset
// planner keeps up to 16 chunks, each with a sorted best-fit list of free
// blocks whose last entry is the chunk's open tail. Real memory is requested
// once per chunk, and only when a plan's footprint outgrows the chunk's
// buffer, so compute buffers only grow. Executing graphs is not done here.
//
// Divisions: linear allocator, offset planner, graph allocator (planning,
// buffers, allocation), allocating a context's tensors.

#include "tarn-alloc.h"
#include "tarn-backend-impl.h"
#include "tarn-impl.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#define MAX_FREE_BLOCKS 256
#define MAX_CHUNKS 16
#define MAX_CHUNK_SIZE (SIZE_MAX / 2)

static size_t align_up(size_t size, size_t alignment) {
    return size + ((alignment - (size % alignment)) % alignment);
}

static size_t aligned_offset(const void *base, size_t offset, size_t alignment) {
    TARN_ASSERT(alignment && !(alignment & (alignment - 1)));
    size_t misalign = ((uintptr_t)base + offset) % alignment;
    return offset + ((alignment - misalign) % alignment);
}

// ---- linear allocator ----

struct tarn_tallocr tarn_tallocr_new(tarn_backend_buffer_t buffer) {
    void *base                 = tarn_backend_buffer_get_base(buffer);
    size_t alignment           = tarn_backend_buffer_get_alignment(buffer);
    struct tarn_tallocr talloc = {
        /* .buffer    = */ buffer,
        /* .base      = */ base,
        /* .alignment = */ alignment,
        /* .offset    = */ aligned_offset(base, 0, alignment),
    };
    return talloc;
}

enum tarn_status tarn_tallocr_alloc(struct tarn_tallocr *talloc, struct tarn_tensor *tensor) {
    size_t size        = tarn_backend_buffer_get_alloc_size(talloc->buffer, tensor);
    size               = align_up(size, talloc->alignment);
    size_t buffer_size = tarn_backend_buffer_get_size(talloc->buffer);
    if (talloc->offset + size > buffer_size) {
        TARN_LOG_ERROR("%s: not enough space in the buffer to allocate %s (needed %zu, available %zu)\n",
                       "tarn_tallocr_alloc", tensor->name, size, buffer_size - talloc->offset);
        TARN_ABORT("not enough space in the buffer");
    }
    void *addr = (char *)talloc->base + talloc->offset;
    talloc->offset += size;
    return tarn_backend_tensor_alloc(talloc->buffer, tensor, addr);
}

// ---- offset planner ----

struct free_range {
    uint64_t offset; // from the chunk's start
    uint64_t size;
};

// Free blocks are sorted by offset and never adjacent; the last one is the chunk's open tail.
struct plan_chunk {
    free_range free_blocks[MAX_FREE_BLOCKS];
    int n_free_blocks;
    uint64_t max_size; // highest end offset ever handed out: the bytes the chunk's buffer needs
};

struct offset_planner {
    size_t alignment;
    size_t chunk_limit; // the buffer type's maximum buffer size, capped at MAX_CHUNK_SIZE
    plan_chunk *chunks[MAX_CHUNKS];
    int n_chunks;
};

struct chunk_address {
    int chunk;
    uint64_t offset;
};

static offset_planner *planner_new(size_t alignment, size_t max_buffer_size) {
    offset_planner *planner = (offset_planner *)calloc(1, sizeof(offset_planner));
    TARN_ASSERT(planner != NULL);
    planner->alignment   = alignment;
    planner->chunk_limit = std::min(max_buffer_size, (size_t)MAX_CHUNK_SIZE);
    return planner;
}

static void planner_reset(offset_planner *planner) {
    for (int i = 0; i < planner->n_chunks; i++) {
        free(planner->chunks[i]);
        planner->chunks[i] = NULL;
    }
    planner->n_chunks = 0;
}

static void planner_free(offset_planner *planner) {
    if (planner == NULL) return;
    planner_reset(planner);
    free(planner);
}

static void chunk_remove_block(plan_chunk *chunk, int idx) {
    for (int i = idx; i < chunk->n_free_blocks - 1; i++) chunk->free_blocks[i] = chunk->free_blocks[i + 1];
    chunk->n_free_blocks--;
}

static void chunk_insert_block(plan_chunk *chunk, uint64_t offset, uint64_t size) {
    TARN_ASSERT(chunk->n_free_blocks < MAX_FREE_BLOCKS && "out of free blocks");
    int pos = 0;
    while (pos < chunk->n_free_blocks && chunk->free_blocks[pos].offset < offset) pos++;
    for (int i = chunk->n_free_blocks; i > pos; i--) chunk->free_blocks[i] = chunk->free_blocks[i - 1];
    chunk->free_blocks[pos] = {offset, size};
    chunk->n_free_blocks++;
}

static int planner_new_chunk(offset_planner *planner, uint64_t min_size) {
    if (planner->n_chunks >= MAX_CHUNKS) return -1;
    plan_chunk *chunk = (plan_chunk *)calloc(1, sizeof(plan_chunk));
    TARN_ASSERT(chunk != NULL);
    chunk->n_free_blocks         = 1;
    chunk->free_blocks[0].offset = 0;
    // The last chunk is unlimited so that planning cannot run out of chunks for a large request.
    chunk->free_blocks[0].size         = planner->n_chunks == MAX_CHUNKS - 1
                                             ? (uint64_t)MAX_CHUNK_SIZE
                                             : std::max(min_size, (uint64_t)planner->chunk_limit);
    planner->chunks[planner->n_chunks] = chunk;
    return planner->n_chunks++;
}

static chunk_address planner_alloc(offset_planner *planner, size_t size) {
    size             = align_up(size, planner->alignment);
    size_t max_avail = 0;
    int best_chunk   = -1;
    int best_block   = -1;

    // Best fit among the inner blocks; a fitting block of a later chunk replaces an earlier choice.
    for (int c = 0; c < planner->n_chunks; c++) {
        plan_chunk *chunk  = planner->chunks[c];
        uint64_t best_size = UINT64_MAX;
        for (int b = 0; b < chunk->n_free_blocks - 1; b++) {
            uint64_t block_size = chunk->free_blocks[b].size;
            max_avail           = std::max(max_avail, (size_t)block_size);
            if (block_size >= size && block_size <= best_size) {
                best_chunk = c;
                best_block = b;
                best_size  = block_size;
            }
        }
    }

    // Otherwise a chunk's open tail: the tightest fit below a footprint, else the chunk that grows least.
    if (best_block == -1) {
        int64_t best_reuse = INT64_MIN;
        for (int c = 0; c < planner->n_chunks; c++) {
            plan_chunk *chunk = planner->chunks[c];
            if (chunk->n_free_blocks < 1) continue;
            int last               = chunk->n_free_blocks - 1;
            const free_range &tail = chunk->free_blocks[last];
            max_avail              = std::max(max_avail, (size_t)tail.size);
            if (tail.size < size) continue;
            int64_t reuse = (int64_t)chunk->max_size - (int64_t)tail.offset - (int64_t)size;
            if ((best_reuse < 0 && reuse > best_reuse) || (reuse >= 0 && reuse < best_reuse)) {
                best_reuse = reuse;
                best_chunk = c;
                best_block = last;
            }
        }
    }

    if (best_block == -1) {
        best_chunk = planner_new_chunk(planner, size);
        if (best_chunk == -1) {
            TARN_LOG_ERROR(
                "%s: not enough space in the buffer to allocate %zu bytes, largest block available %zu "
                "bytes\n",
                "tarn_dyn_tallocr_alloc", size, max_avail);
            TARN_ABORT("graph allocation: failed to reserve memory");
        }
        best_block = 0;
    }

    plan_chunk *chunk  = planner->chunks[best_chunk];
    free_range *block  = &chunk->free_blocks[best_block];
    chunk_address addr = {best_chunk, block->offset};
    block->offset += size;
    block->size -= size;
    if (block->size == 0) chunk_remove_block(chunk, best_block);
    chunk->max_size = std::max(chunk->max_size, addr.offset + size);
    return addr;
}

// Returns a range to its chunk, merging it with the free neighbours it touches.
static void planner_free_bytes(offset_planner *planner, chunk_address addr, size_t size) {
    size              = align_up(size, planner->alignment);
    plan_chunk *chunk = planner->chunks[addr.chunk];
    for (int i = 0; i < chunk->n_free_blocks; i++) {
        free_range *block = &chunk->free_blocks[i];
        if (block->offset + block->size == addr.offset) {
            block->size += size;
            if (i < chunk->n_free_blocks - 1) {
                free_range *next = &chunk->free_blocks[i + 1];
                if (block->offset + block->size == next->offset) {
                    block->size += next->size;
                    chunk_remove_block(chunk, i + 1);
                }
            }
            return;
        }
        if (addr.offset + size == block->offset) {
            block->offset = addr.offset;
            block->size += size;
            if (i > 0) {
                free_range *prev = &chunk->free_blocks[i - 1];
                if (prev->offset + prev->size == block->offset) {
                    prev->size += block->size;
                    chunk_remove_block(chunk, i);
                }
            }
            return;
        }
    }
    chunk_insert_block(chunk, addr.offset, size);
}

static uint64_t planner_chunk_size(const offset_planner *planner, int c) {
    return planner->chunks[c]->max_size;
}

static size_t planner_total_size(const offset_planner *planner) {
    size_t total = 0;
    for (int c = 0; c < planner->n_chunks; c++) total += planner_chunk_size(planner, c);
    return total;
}

// ---- graph allocator ----

// One backend buffer per planner chunk (absent ones are null).
struct vbuffer {
    tarn_backend_buffer_t chunks[MAX_CHUNKS];
};

static void vbuffer_free(vbuffer *buf) {
    if (buf == NULL) return;
    for (int c = 0; c < MAX_CHUNKS; c++) tarn_backend_buffer_free(buf->chunks[c]);
    free(buf);
}

static size_t vbuffer_chunk_size(const vbuffer *buf, int c) {
    return buf->chunks[c] ? tarn_backend_buffer_get_size(buf->chunks[c]) : 0;
}

static size_t vbuffer_size(const vbuffer *buf) {
    size_t total = 0;
    for (int c = 0; c < MAX_CHUNKS; c++) total += vbuffer_chunk_size(buf, c);
    return total;
}

// Allocates one buffer per chunk of exactly the chunk's footprint; null if any is refused.
static vbuffer *vbuffer_alloc(tarn_backend_buffer_type_t buft, const offset_planner *planner) {
    vbuffer *buf = (vbuffer *)calloc(1, sizeof(vbuffer));
    TARN_ASSERT(buf != NULL);
    for (int c = 0; c < planner->n_chunks; c++) {
        buf->chunks[c] = tarn_backend_buft_alloc_buffer(buft, planner_chunk_size(planner, c));
        if (buf->chunks[c] == NULL) {
            vbuffer_free(buf);
            return NULL;
        }
        tarn_backend_buffer_set_usage(buf->chunks[c], TARN_BUFFER_USAGE_COMPUTE);
    }
    return buf;
}

static void vbuffer_reset(vbuffer *buf) {
    for (int c = 0; c < MAX_CHUNKS; c++) {
        if (buf->chunks[c]) tarn_backend_buffer_reset(buf->chunks[c]);
    }
}

// Planning state of one tensor, parallel to the hash set's slots.
struct plan_record {
    int consumers_left; // consumers not yet computed
    int views_left;     // views of it not yet finished
    int buffer_id;
    chunk_address addr;
    bool allocated;
};

// Where one tensor was placed by the last plan.
struct placement {
    int buffer_id; // -1 when the allocator does not place the tensor
    chunk_address addr;
    size_t size_max; // bytes reserved
};

struct node_placement {
    placement dst;
    placement src[TARN_MAX_SRC];
};

struct leaf_placement {
    placement leaf;
};

struct tarn_gallocr {
    tarn_backend_buffer_type_t *bufts; // [n_buffers]
    vbuffer **buffers;                 // [n_buffers]; equal types share one
    offset_planner **buf_tallocs;      // [n_buffers]; equal types share one
    int n_buffers;

    tarn_hash_set hash_set;
    plan_record *hash_values; // [hash_set.size]

    node_placement *node_allocs; // placements of the last reserved graph
    int n_nodes;
    leaf_placement *leaf_allocs;
    int n_leafs;
};

tarn_gallocr_t tarn_gallocr_new_n(tarn_backend_buffer_type_t *bufts, int n_bufs) {
    TARN_ASSERT(n_bufs > 0);
    tarn_gallocr_t galloc = (tarn_gallocr_t)calloc(1, sizeof(struct tarn_gallocr));
    TARN_ASSERT(galloc != NULL);
    galloc->bufts       = (tarn_backend_buffer_type_t *)calloc(n_bufs, sizeof(tarn_backend_buffer_type_t));
    galloc->buffers     = (vbuffer **)calloc(n_bufs, sizeof(vbuffer *));
    galloc->buf_tallocs = (offset_planner **)calloc(n_bufs, sizeof(offset_planner *));
    TARN_ASSERT(galloc->bufts != NULL && galloc->buffers != NULL && galloc->buf_tallocs != NULL);
    for (int i = 0; i < n_bufs; i++) {
        galloc->bufts[i] = bufts[i];
        // Entries with the same buffer type plan into the same memory.
        for (int j = 0; j < i; j++) {
            if (bufts[i] == bufts[j]) {
                galloc->buf_tallocs[i] = galloc->buf_tallocs[j];
                break;
            }
        }
        if (galloc->buf_tallocs[i] == NULL) {
            galloc->buf_tallocs[i] =
                planner_new(tarn_backend_buft_get_alignment(bufts[i]), tarn_backend_buft_get_max_size(bufts[i]));
        }
    }
    galloc->n_buffers = n_bufs;
    return galloc;
}

tarn_gallocr_t tarn_gallocr_new(tarn_backend_buffer_type_t buft) {
    return tarn_gallocr_new_n(&buft, 1);
}

// Index of the first entry sharing buffer i's memory (i itself when it is the first).
static int shared_index(tarn_gallocr_t galloc, int i) {
    for (int j = 0; j < i; j++) {
        if (galloc->buf_tallocs[j] == galloc->buf_tallocs[i]) return j;
    }
    return i;
}

void tarn_gallocr_free(tarn_gallocr_t galloc) {
    if (galloc == NULL) return;
    for (int i = 0; i < galloc->n_buffers; i++) {
        if (shared_index(galloc, i) != i) continue;
        vbuffer_free(galloc->buffers[i]);
        planner_free(galloc->buf_tallocs[i]);
    }
    tarn_hash_set_free(&galloc->hash_set);
    free(galloc->hash_values);
    free(galloc->bufts);
    free(galloc->buffers);
    free(galloc->buf_tallocs);
    free(galloc->node_allocs);
    free(galloc->leaf_allocs);
    free(galloc);
}

static plan_record *record_of(tarn_gallocr_t galloc, struct tarn_tensor *t) {
    size_t i = tarn_hash_find_or_insert(&galloc->hash_set, t);
    return &galloc->hash_values[i];
}

static bool is_own(tarn_gallocr_t galloc, struct tarn_tensor *t) {
    return record_of(galloc, t)->allocated;
}

static bool is_allocated(tarn_gallocr_t galloc, struct tarn_tensor *t) {
    return t->data != NULL || t->buffer != NULL || is_own(galloc, t);
}

static bool same_layout(const struct tarn_tensor *a, const struct tarn_tensor *b) {
    if (a->type != b->type) return false;
    for (int i = 0; i < TARN_MAX_DIMS; i++) {
        if (a->ne[i] != b->ne[i] || a->nb[i] != b->nb[i]) return false;
    }
    return true;
}

static bool is_output(const struct tarn_tensor *t) {
    return (t->flags & TARN_TENSOR_FLAG_OUTPUT) != 0;
}

static bool is_input(const struct tarn_tensor *t) {
    return (t->flags & TARN_TENSOR_FLAG_INPUT) != 0;
}

static size_t alloc_size_in(tarn_gallocr_t galloc, int buffer_id, const struct tarn_tensor *t) {
    return tarn_backend_buft_get_alloc_size(galloc->bufts[buffer_id], t);
}

// Gives `node` the memory of an operand it may overwrite; false when no operand qualifies.
static bool try_inplace(tarn_gallocr_t galloc, struct tarn_tensor *node, plan_record *hn) {
    if (!tarn_op_can_inplace(node->op)) return false;
    for (int i = 0; i < TARN_MAX_SRC; i++) {
        struct tarn_tensor *parent = node->src[i];
        if (parent == NULL) continue;
        // A view never holds memory itself: what it can hand over is its source's.
        if (!is_own(galloc, tarn_is_view(parent) ? parent->view_src : parent)) continue;
        // A graph output must survive the graph, and so must the memory under a view of one.
        if (is_output(parent) || (parent->view_src != NULL && is_output(parent->view_src))) continue;
        if (!same_layout(node, parent)) continue;
        plan_record *p_hn = record_of(galloc, parent);
        if (p_hn->consumers_left != 1 || p_hn->views_left != 0) continue;

        struct tarn_tensor *owner = parent;
        plan_record *owner_hn     = p_hn;
        if (tarn_is_view(parent)) {
            owner    = parent->view_src;
            owner_hn = record_of(galloc, owner);
            // Only a view that starts where its source starts hands over the source's memory.
            bool same_start = parent->view_offs == 0 && owner->data == parent->data;
            if (owner_hn->views_left != 1 || owner_hn->consumers_left != 0 || !same_start) continue;
            p_hn->allocated = false;
        }
        hn->buffer_id       = owner_hn->buffer_id;
        hn->addr            = owner_hn->addr;
        owner_hn->allocated = false;

        size_t alignment   = galloc->buf_tallocs[hn->buffer_id]->alignment;
        size_t parent_size = align_up(alloc_size_in(galloc, owner_hn->buffer_id, owner), alignment);
        size_t node_size   = align_up(alloc_size_in(galloc, hn->buffer_id, node), alignment);
        TARN_ASSERT(parent_size >= node_size);
        if (parent_size > node_size) {
            chunk_address surplus = {hn->addr.chunk, hn->addr.offset + node_size};
            planner_free_bytes(galloc->buf_tallocs[hn->buffer_id], surplus, parent_size - node_size);
        }
        return true;
    }
    return false;
}

static void allocate_node(tarn_gallocr_t galloc, struct tarn_tensor *node, int buffer_id) {
    TARN_ASSERT(buffer_id >= 0);
    plan_record *hn = record_of(galloc, node);
    // Views share their source's memory; tensors with data live elsewhere.
    if (is_allocated(galloc, node) || tarn_is_view(node)) return;
    hn->allocated = true;
    if (try_inplace(galloc, node, hn)) return;
    hn->buffer_id = buffer_id;
    hn->addr      = planner_alloc(galloc->buf_tallocs[buffer_id], alloc_size_in(galloc, buffer_id, node));
}

static void free_node(tarn_gallocr_t galloc, struct tarn_tensor *node) {
    if (is_output(node)) return;
    plan_record *hn = record_of(galloc, node);
    planner_free_bytes(galloc->buf_tallocs[hn->buffer_id], hn->addr, alloc_size_in(galloc, hn->buffer_id, node));
    hn->allocated = false;
}

static int buffer_id_of(const int *ids, int i) {
    return ids ? ids[i] : 0;
}

// Makes the hash set large enough for the graph and forgets the previous plan.
static void prepare_planning(tarn_gallocr_t galloc, struct tarn_cgraph *graph) {
    size_t n             = graph->n_nodes + graph->n_leafs;
    size_t min_hash_size = n + n / 4;
    if (galloc->hash_set.size < min_hash_size) {
        tarn_hash_set_free(&galloc->hash_set);
        galloc->hash_set = tarn_hash_set_new(min_hash_size);
        TARN_ASSERT(galloc->hash_set.keys != NULL);
        free(galloc->hash_values);
        galloc->hash_values = (plan_record *)malloc(sizeof(plan_record) * galloc->hash_set.size);
        TARN_ASSERT(galloc->hash_values != NULL);
    }
    for (int i = 0; i < galloc->n_buffers; i++) planner_reset(galloc->buf_tallocs[i]);
    tarn_hash_set_reset(&galloc->hash_set);
    memset(galloc->hash_values, 0, sizeof(plan_record) * galloc->hash_set.size);
}

// Counts consumers and views, and places graph inputs before anything is computed.
static void count_uses(tarn_gallocr_t galloc, struct tarn_cgraph *graph, const int *node_buffer_ids) {
    for (int i = 0; i < graph->n_nodes; i++) {
        struct tarn_tensor *node = graph->nodes[i];
        if (tarn_is_view(node) && node->op != TARN_OP_NONE) record_of(galloc, node->view_src)->views_left += 1;
        if (is_input(node)) allocate_node(galloc, node, buffer_id_of(node_buffer_ids, i));
        for (int j = 0; j < TARN_MAX_SRC; j++) {
            struct tarn_tensor *src = node->src[j];
            if (src == NULL) continue;
            record_of(galloc, src)->consumers_left += 1;
            if (is_input(src)) allocate_node(galloc, src, buffer_id_of(node_buffer_ids, i));
        }
    }
}

// Releases a source whose last consumer and last view have run.
static void release_finished_source(tarn_gallocr_t galloc, struct tarn_tensor *parent) {
    plan_record *p_hn = record_of(galloc, parent);
    p_hn->consumers_left -= 1;
    if (p_hn->consumers_left != 0 || p_hn->views_left != 0) return;
    if (tarn_is_view(parent)) {
        struct tarn_tensor *view_src = parent->view_src;
        plan_record *view_src_hn     = record_of(galloc, view_src);
        view_src_hn->views_left -= 1;
        if (view_src_hn->views_left == 0 && view_src_hn->consumers_left == 0 && view_src_hn->allocated) {
            free_node(galloc, view_src);
        }
    } else if (p_hn->allocated) {
        free_node(galloc, parent);
    }
}

static void plan_graph(tarn_gallocr_t galloc, struct tarn_cgraph *graph, const int *node_buffer_ids,
                       const int *leaf_buffer_ids) {
    prepare_planning(galloc, graph);
    for (int i = 0; i < graph->n_leafs; i++) {
        allocate_node(galloc, graph->leafs[i], buffer_id_of(leaf_buffer_ids, i));
    }
    count_uses(galloc, graph, node_buffer_ids);
    for (int i = 0; i < graph->n_nodes; i++) {
        struct tarn_tensor *node = graph->nodes[i];
        int buffer_id            = buffer_id_of(node_buffer_ids, i);
        for (int j = 0; j < TARN_MAX_SRC; j++) {
            if (node->src[j] != NULL) allocate_node(galloc, node->src[j], buffer_id);
        }
        allocate_node(galloc, node, buffer_id);
        for (int j = 0; j < TARN_MAX_SRC; j++) {
            if (node->src[j] != NULL) release_finished_source(galloc, node->src[j]);
        }
    }
}

static placement placement_of(tarn_gallocr_t galloc, struct tarn_tensor *t) {
    placement p;
    if (t->view_src != NULL || t->data != NULL) {
        p.buffer_id   = -1;
        p.addr.chunk  = -1;
        p.addr.offset = UINT64_MAX;
        p.size_max    = 0;
        return p;
    }
    plan_record *hn = record_of(galloc, t);
    p.buffer_id     = hn->buffer_id;
    p.addr          = hn->addr;
    p.size_max      = alloc_size_in(galloc, hn->buffer_id, t);
    return p;
}

static void record_placements(tarn_gallocr_t galloc, struct tarn_cgraph *graph) {
    if (galloc->n_nodes < graph->n_nodes) {
        free(galloc->node_allocs);
        galloc->node_allocs = (node_placement *)calloc(graph->n_nodes, sizeof(node_placement));
        TARN_ASSERT(galloc->node_allocs != NULL);
    }
    galloc->n_nodes = graph->n_nodes;
    for (int i = 0; i < graph->n_nodes; i++) {
        struct tarn_tensor *node = graph->nodes[i];
        node_placement *np       = &galloc->node_allocs[i];
        np->dst                  = placement_of(galloc, node);
        for (int j = 0; j < TARN_MAX_SRC; j++) {
            if (node->src[j] != NULL) {
                np->src[j] = placement_of(galloc, node->src[j]);
            } else {
                np->src[j] = {-1, {-1, UINT64_MAX}, 0};
            }
        }
    }
    if (galloc->n_leafs < graph->n_leafs) {
        free(galloc->leaf_allocs);
        galloc->leaf_allocs = (leaf_placement *)calloc(graph->n_leafs, sizeof(leaf_placement));
        TARN_ASSERT(galloc->leaf_allocs != NULL);
    }
    galloc->n_leafs = graph->n_leafs;
    for (int i = 0; i < graph->n_leafs; i++) galloc->leaf_allocs[i].leaf = placement_of(galloc, graph->leafs[i]);
}

// True when buffer i has no memory yet or one of its chunks is smaller than the new plan needs.
static bool needs_new_buffer(tarn_gallocr_t galloc, int i) {
    if (galloc->buffers[i] == NULL) return true;
    const offset_planner *planner = galloc->buf_tallocs[i];
    for (int c = 0; c < planner->n_chunks; c++) {
        if (vbuffer_chunk_size(galloc->buffers[i], c) < planner_chunk_size(planner, c)) return true;
    }
    return false;
}

static bool tarn_gallocr_reserve_n_impl(tarn_gallocr_t galloc, struct tarn_cgraph *graph, const int *node_buffer_ids,
                                        const int *leaf_buffer_ids, bool no_alloc) {
    plan_graph(galloc, graph, node_buffer_ids, leaf_buffer_ids);
    record_placements(galloc, graph);

    for (int i = 0; i < galloc->n_buffers; i++) {
        int first = shared_index(galloc, i);
        if (first != i) {
            galloc->buffers[i] = galloc->buffers[first];
            continue;
        }
        if (!needs_new_buffer(galloc, i)) continue;
        vbuffer_free(galloc->buffers[i]);
        galloc->buffers[i] = NULL;
        if (no_alloc) {
            // The plan now has no memory behind it: the next allocation must reserve again.
            galloc->n_leafs = -1;
            continue;
        }
        galloc->buffers[i] = vbuffer_alloc(galloc->bufts[i], galloc->buf_tallocs[i]);
        if (galloc->buffers[i] == NULL) {
            TARN_LOG_ERROR("%s: failed to allocate %s buffer of size %zu\n", "tarn_gallocr_reserve_n_impl",
                           tarn_backend_buft_name(galloc->bufts[i]), planner_total_size(galloc->buf_tallocs[i]));
            // Later indices sharing this memory must not keep the released vbuffer.
            for (int j = i + 1; j < galloc->n_buffers; j++) {
                if (shared_index(galloc, j) == i) galloc->buffers[j] = NULL;
            }
            // The recorded plan has no memory behind it: no later graph may be allocated with it.
            galloc->n_leafs = -1;
            return false;
        }
    }
    return true;
}

bool tarn_gallocr_reserve_n(tarn_gallocr_t galloc, struct tarn_cgraph *graph, const int *node_buffer_ids,
                            const int *leaf_buffer_ids) {
    return tarn_gallocr_reserve_n_impl(galloc, graph, node_buffer_ids, leaf_buffer_ids, false);
}

bool tarn_gallocr_reserve(tarn_gallocr_t galloc, struct tarn_cgraph *graph) {
    return tarn_gallocr_reserve_n(galloc, graph, NULL, NULL);
}

void tarn_gallocr_reserve_n_size(tarn_gallocr_t galloc, struct tarn_cgraph *graph, const int *node_buffer_ids,
                                 const int *leaf_buffer_ids, size_t *sizes) {
    TARN_ASSERT(tarn_gallocr_reserve_n_impl(galloc, graph, node_buffer_ids, leaf_buffer_ids, true));
    for (int i = 0; i < galloc->n_buffers; i++) {
        // Memory shared between indices is counted once, at the first of them.
        sizes[i] = shared_index(galloc, i) == i ? planner_total_size(galloc->buf_tallocs[i]) : 0;
    }
}

// True when `t` was placed by the last plan with room for its current size.
static bool placement_fits(tarn_gallocr_t galloc, const placement *p, const struct tarn_tensor *t) {
    if (t->view_src != NULL || t->data != NULL) return true;
    if (p->buffer_id < 0) return false;
    return p->size_max >= alloc_size_in(galloc, p->buffer_id, t);
}

static bool plan_fits(tarn_gallocr_t galloc, struct tarn_cgraph *graph) {
    if (galloc->n_nodes != graph->n_nodes || galloc->n_leafs != graph->n_leafs) return false;
    for (int i = 0; i < graph->n_nodes; i++) {
        struct tarn_tensor *node = graph->nodes[i];
        const node_placement *np = &galloc->node_allocs[i];
        if (!placement_fits(galloc, &np->dst, node)) return false;
        for (int j = 0; j < TARN_MAX_SRC; j++) {
            if (node->src[j] != NULL && !placement_fits(galloc, &np->src[j], node->src[j])) return false;
        }
    }
    // A leaf no node reads would otherwise outgrow its reservation unnoticed.
    for (int i = 0; i < graph->n_leafs; i++) {
        if (!placement_fits(galloc, &galloc->leaf_allocs[i].leaf, graph->leafs[i])) return false;
    }
    return true;
}

static void init_tensor(tarn_gallocr_t galloc, struct tarn_tensor *t, const placement *p) {
    if (t->view_src != NULL) {
        if (t->buffer == NULL && t->view_src->buffer != NULL)
            TARN_ASSERT(tarn_backend_view_init(t) == TARN_STATUS_SUCCESS);
        return;
    }
    if (t->data != NULL) return;
    TARN_ASSERT(p->buffer_id >= 0);
    tarn_backend_buffer_t buffer = galloc->buffers[p->buffer_id]->chunks[p->addr.chunk];
    void *base                   = tarn_backend_buffer_get_base(buffer);
    void *addr                   = (char *)base + p->addr.offset;
    TARN_ASSERT(tarn_backend_tensor_alloc(buffer, t, addr) == TARN_STATUS_SUCCESS);
}

bool tarn_gallocr_alloc_graph(tarn_gallocr_t galloc, struct tarn_cgraph *graph) {
    if (!plan_fits(galloc, graph)) {
        // With several buffer types only the caller knows each tensor's buffer index.
        if (galloc->n_buffers > 1) return false;
        if (!tarn_gallocr_reserve_n(galloc, graph, NULL, NULL)) return false;
    }
    for (int i = 0; i < galloc->n_buffers; i++) {
        if (galloc->buffers[i] != NULL) vbuffer_reset(galloc->buffers[i]);
    }
    for (int i = 0; i < graph->n_leafs; i++) init_tensor(galloc, graph->leafs[i], &galloc->leaf_allocs[i].leaf);
    for (int i = 0; i < graph->n_nodes; i++) {
        struct tarn_tensor *node = graph->nodes[i];
        const node_placement *np = &galloc->node_allocs[i];
        for (int j = 0; j < TARN_MAX_SRC; j++) {
            if (node->src[j] != NULL) init_tensor(galloc, node->src[j], &np->src[j]);
        }
        init_tensor(galloc, node, &np->dst);
    }
    return true;
}

size_t tarn_gallocr_get_buffer_size(tarn_gallocr_t galloc, int buffer_id) {
    TARN_ASSERT(buffer_id >= 0 && buffer_id < galloc->n_buffers);
    if (galloc->buffers[buffer_id] == NULL) return 0;
    if (shared_index(galloc, buffer_id) != buffer_id) return 0;
    return vbuffer_size(galloc->buffers[buffer_id]);
}

// ---- allocating a context's tensors ----

// Bytes a tensor adds to a context buffer: tensors with data and views take none.
static size_t ctx_tensor_size(tarn_backend_buffer_type_t buft, size_t alignment, const struct tarn_tensor *t) {
    if (t->data != NULL || t->view_src != NULL) return 0;
    return align_up(tarn_backend_buft_get_alloc_size(buft, t), alignment);
}

// Places the tensors [first, last) in one new buffer of `size` bytes appended to `buffers`.
static bool alloc_tensor_range(struct tarn_context *ctx, struct tarn_tensor *first, struct tarn_tensor *last,
                               tarn_backend_buffer_type_t buft, size_t size, tarn_backend_buffer_t **buffers,
                               size_t *n_buffers) {
    tarn_backend_buffer_t buffer = tarn_backend_buft_alloc_buffer(buft, size);
    if (buffer == NULL) {
        TARN_LOG_ERROR("%s: failed to allocate %s buffer of size %zu\n", "alloc_tensor_range",
                       tarn_backend_buft_name(buft), size);
        return false;
    }
    *buffers = (tarn_backend_buffer_t *)realloc(*buffers, sizeof(tarn_backend_buffer_t) * (*n_buffers + 1));
    TARN_ASSERT(*buffers != NULL);
    (*buffers)[(*n_buffers)++] = buffer;

    struct tarn_tallocr talloc = tarn_tallocr_new(buffer);
    for (struct tarn_tensor *t = first; t != last; t = tarn_get_next_tensor(ctx, t)) {
        enum tarn_status status = TARN_STATUS_SUCCESS;
        if (t->data == NULL && t->view_src == NULL) {
            status = tarn_tallocr_alloc(&talloc, t);
        } else if (t->view_src != NULL && t->buffer == NULL) {
            status = tarn_backend_view_init(t);
        }
        if (status != TARN_STATUS_SUCCESS) {
            TARN_LOG_ERROR("%s: failed to initialize tensor %s\n", "alloc_tensor_range", t->name);
            return false;
        }
    }
    return true;
}

// Releases the buffers made so far and detaches the tensors placed in them, so none keeps a dangling address.
static void free_buffers(struct tarn_context *ctx, tarn_backend_buffer_t *buffers, size_t n_buffers) {
    for (struct tarn_tensor *t = tarn_get_first_tensor(ctx); t != NULL; t = tarn_get_next_tensor(ctx, t)) {
        for (size_t i = 0; i < n_buffers; i++) {
            if (t->buffer == buffers[i]) {
                t->buffer = NULL;
                t->data   = NULL;
            }
        }
    }
    for (size_t i = 0; i < n_buffers; i++) tarn_backend_buffer_free(buffers[i]);
    free(buffers);
}

// Walks the context's groups of tensors, closing a group before a tensor that would overflow it.
// With `do_alloc` the groups are allocated into `out`; the total size is returned either way.
static size_t walk_ctx_groups(struct tarn_context *ctx, tarn_backend_buffer_type_t buft, bool do_alloc,
                              tarn_backend_buffer_t *out) {
    TARN_ASSERT(tarn_get_no_alloc(ctx) == true);
    size_t alignment = tarn_backend_buft_get_alignment(buft);
    size_t max_size  = tarn_backend_buft_get_max_size(buft);

    tarn_backend_buffer_t *buffers = NULL;
    size_t n_buffers               = 0;
    size_t total                   = 0;
    size_t cur_size                = 0;
    struct tarn_tensor *first      = tarn_get_first_tensor(ctx);
    for (struct tarn_tensor *t = first; t != NULL; t = tarn_get_next_tensor(ctx, t)) {
        size_t this_size = ctx_tensor_size(buft, alignment, t);
        if (cur_size > 0 && cur_size + this_size > max_size) {
            if (do_alloc && !alloc_tensor_range(ctx, first, t, buft, cur_size, &buffers, &n_buffers)) {
                free_buffers(ctx, buffers, n_buffers);
                return 0;
            }
            total += cur_size;
            first    = t;
            cur_size = this_size;
        } else {
            cur_size += this_size;
        }
    }
    if (cur_size > 0) {
        if (do_alloc && !alloc_tensor_range(ctx, first, NULL, buft, cur_size, &buffers, &n_buffers)) {
            free_buffers(ctx, buffers, n_buffers);
            return 0;
        }
        total += cur_size;
    }
    if (do_alloc) {
        if (n_buffers == 0) {
            *out = NULL;
        } else if (n_buffers == 1) {
            *out = buffers[0];
        } else {
            *out = tarn_backend_multi_buffer_alloc_buffer(buffers, n_buffers);
        }
        free(buffers);
    }
    return total;
}

size_t tarn_backend_alloc_ctx_tensors_from_buft_size(struct tarn_context *ctx, tarn_backend_buffer_type_t buft) {
    return walk_ctx_groups(ctx, buft, false, NULL);
}

tarn_backend_buffer_t tarn_backend_alloc_ctx_tensors_from_buft(struct tarn_context *ctx,
                                                               tarn_backend_buffer_type_t buft) {
    tarn_backend_buffer_t buffer = NULL;
    walk_ctx_groups(ctx, buft, true, &buffer);
    return buffer;
}

tarn_backend_buffer_t tarn_backend_alloc_ctx_tensors(struct tarn_context *ctx, tarn_backend_t backend) {
    return tarn_backend_alloc_ctx_tensors_from_buft(ctx, tarn_backend_get_default_buffer_type(backend));
}
