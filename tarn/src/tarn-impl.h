// tarn-impl.h: private records and helpers shared by the tensor library's source files.
//
// Holds the pool records (context, object header), the graph record with its
// visited set, the hash-set probing helpers used by graphs, the graph
// allocator and the scheduler, the op_args accessors, and the internal log
// entry point. C++ only; never included by public headers.
#pragma once

#include "tarn.h"

#include <cstring>

// ---- process services ----

// Formats and hands one message to the log sink (the caller supplies the line end).
void tarn_log_internal(tarn_log_level level, const char *format, ...) TARN_PRINTF(2, 3);

#define TARN_LOG_DEBUG(...) tarn_log_internal(TARN_LOG_LEVEL_DEBUG, __VA_ARGS__)
#define TARN_LOG_INFO(...) tarn_log_internal(TARN_LOG_LEVEL_INFO, __VA_ARGS__)
#define TARN_LOG_WARN(...) tarn_log_internal(TARN_LOG_LEVEL_WARN, __VA_ARGS__)
#define TARN_LOG_ERROR(...) tarn_log_internal(TARN_LOG_LEVEL_ERROR, __VA_ARGS__)
#define TARN_LOG_CONT(...) tarn_log_internal(TARN_LOG_LEVEL_CONT, __VA_ARGS__)

// Checked heap allocation of the library's own small records: a failure is
// fatal; 0 bytes logs a warning and yields null. Pair: tarn_free_mem.
void *tarn_malloc(size_t size);
void *tarn_calloc(size_t num, size_t size);
void tarn_free_mem(void *ptr);

// Vector row conversions: convert a prefix of whole groups and return its
// length (0 where the instructions are not compiled in); bits equal the
// scalar conversions. Callers finish the tail.
int64_t tarn_fp16_to_fp32_row_x86(const tarn_fp16_t *x, float *y, int64_t n);
int64_t tarn_fp32_to_fp16_row_x86(const float *x, tarn_fp16_t *y, int64_t n);
int64_t tarn_bf16_to_fp32_row_x86(const tarn_bf16_t *x, float *y, int64_t n);
int64_t tarn_fp32_to_bf16_row_x86(const float *x, tarn_bf16_t *y, int64_t n);

static inline size_t tarn_pad(size_t x, size_t n) {
    return (x + n - 1) & ~(n - 1);
}

// ---- pool ----

enum tarn_object_type {
    TARN_OBJECT_TYPE_TENSOR      = 0,
    TARN_OBJECT_TYPE_GRAPH       = 1,
    TARN_OBJECT_TYPE_WORK_BUFFER = 2,
};

// Header in front of every object of a pool. Objects form a singly linked
// list in pool order; they are never freed one by one.
struct tarn_object {
    size_t offs; // payload offset from the start of the pool
    size_t size; // payload bytes, rounded up to TARN_MEM_ALIGN
    tarn_object *next;
    tarn_object_type type;
    char padding[4];
};

static_assert(sizeof(tarn_object) == TARN_OBJECT_SIZE, "object header size");

// A memory pool. The pool is TARN_MEM_ALIGN aligned; owns_buffer says
// whether tarn_free releases it.
struct tarn_context {
    size_t mem_size; // pool bytes in force
    void *mem_buffer;
    bool owns_buffer;
    bool no_alloc;    // tensors get records only
    int object_count; // objects carved so far
    tarn_object *first_object;
    tarn_object *last_object;
};

// Carves a raw object of `size` payload bytes; null (after a warning) when the pool is full.
tarn_object *tarn_new_object(tarn_context *ctx, tarn_object_type type, size_t size);

// The one routine behind every tensor constructor: view_src/view_offs make a view.
tarn_tensor *tarn_new_tensor_impl(tarn_context *ctx, tarn_type type, int n_dims, const int64_t *ne,
                                  tarn_tensor *view_src, size_t view_offs);

// ---- op_args ----

static inline void tarn_set_op_args(tarn_tensor *tensor, const void *params, size_t params_size) {
    TARN_ASSERT(tensor != NULL);
    TARN_ASSERT(params_size <= TARN_MAX_OP_ARGS);
    memcpy(tensor->op_args, params, params_size);
}

static inline int32_t tarn_get_op_args_i32(const tarn_tensor *tensor, uint32_t i) {
    TARN_ASSERT(i < TARN_MAX_OP_ARGS / sizeof(int32_t));
    return tensor->op_args[i];
}

static inline float tarn_get_op_args_f32(const tarn_tensor *tensor, uint32_t i) {
    TARN_ASSERT(i < TARN_MAX_OP_ARGS / sizeof(float));
    float v;
    memcpy(&v, &tensor->op_args[i], sizeof(v));
    return v;
}

static inline void tarn_set_op_args_i32(tarn_tensor *tensor, uint32_t i, int32_t value) {
    TARN_ASSERT(i < TARN_MAX_OP_ARGS / sizeof(int32_t));
    tensor->op_args[i] = value;
}

static inline void tarn_set_op_args_f32(tarn_tensor *tensor, uint32_t i, float value) {
    TARN_ASSERT(i < TARN_MAX_OP_ARGS / sizeof(float));
    memcpy(&tensor->op_args[i], &value, sizeof(value));
}

// op_args of a MAP_CUSTOM1 node: fun in words 0-1, n_tasks in word 2, userdata in words 4-5.
struct tarn_map_custom1_op_params {
    tarn_custom1_op fun;
    int32_t n_tasks;
    void *userdata;
};

// ---- hash set ----

// Open-addressing set of tensor pointers: slot (p >> 4) mod size, linear
// probing with wrap-around. `used` holds one occupancy bit per slot.
struct tarn_hash_set {
    size_t size;
    uint32_t *used;     // bit i of word i/32 for slot i
    tarn_tensor **keys; // tensor in each occupied slot
};

#define TARN_HASHSET_FULL ((size_t)-1)
#define TARN_HASHSET_ALREADY_EXISTS ((size_t)-2)

// Allocates a set of tarn_hash_size(size) slots on the heap. Pair: tarn_hash_set_free.
tarn_hash_set tarn_hash_set_new(size_t size);
void tarn_hash_set_free(tarn_hash_set *hash_set);
// Clears the used-bits (keys stay but are ignored).
void tarn_hash_set_reset(tarn_hash_set *hash_set);

static inline size_t tarn_bitset_size(size_t n) {
    return (n + 31) >> 5;
}

static inline bool tarn_bitset_get(const uint32_t *bitset, size_t i) {
    return (bitset[i >> 5] >> (i & 31)) & 1u;
}

static inline void tarn_bitset_set(uint32_t *bitset, size_t i) {
    bitset[i >> 5] |= 1u << (i & 31);
}

static inline void tarn_bitset_clear(uint32_t *bitset, size_t i) {
    bitset[i >> 5] &= ~(1u << (i & 31));
}

static inline size_t tarn_hash(const tarn_tensor *p) {
    return (size_t)(uintptr_t)p >> 4;
}

// Slot holding key, or the first free slot of its probe chain, or TARN_HASHSET_FULL.
static inline size_t tarn_hash_find(const tarn_hash_set *hash_set, const tarn_tensor *key) {
    size_t h = tarn_hash(key) % hash_set->size;
    size_t i = h;
    while (tarn_bitset_get(hash_set->used, i) && hash_set->keys[i] != key) {
        i = (i + 1) % hash_set->size;
        if (i == h) return TARN_HASHSET_FULL;
    }
    return i;
}

static inline bool tarn_hash_contains(const tarn_hash_set *hash_set, const tarn_tensor *key) {
    size_t i = tarn_hash_find(hash_set, key);
    return i != TARN_HASHSET_FULL && tarn_bitset_get(hash_set->used, i);
}

// Inserts key; returns its slot, or TARN_HASHSET_ALREADY_EXISTS. A full set is fatal.
static inline size_t tarn_hash_insert(tarn_hash_set *hash_set, tarn_tensor *key) {
    size_t i = tarn_hash_find(hash_set, key);
    TARN_ASSERT(i != TARN_HASHSET_FULL);
    if (tarn_bitset_get(hash_set->used, i)) return TARN_HASHSET_ALREADY_EXISTS;
    tarn_bitset_set(hash_set->used, i);
    hash_set->keys[i] = key;
    return i;
}

// Slot of key, inserting it when absent. A full set is fatal.
static inline size_t tarn_hash_find_or_insert(tarn_hash_set *hash_set, tarn_tensor *key) {
    size_t i = tarn_hash_find(hash_set, key);
    TARN_ASSERT(i != TARN_HASHSET_FULL);
    tarn_bitset_set(hash_set->used, i);
    hash_set->keys[i] = key;
    return i;
}

// ---- graphs ----

// A computation graph. nodes and leafs have `size` entries; consumer_counts,
// grads and grad_accs are parallel to the visited set's slots. Every array
// lives in the same pool object as the record (a graph view shares the
// arrays of the graph it was cut from and has size 0).
struct tarn_cgraph {
    int size;    // capacity of nodes and of leafs
    int n_nodes; // computed nodes, in execution order
    int n_leafs; // tensors without an operation, in first-seen order

    tarn_tensor **nodes;
    tarn_tensor **grads;     // per visited slot, or null without gradients
    tarn_tensor **grad_accs; // per visited slot, or null without gradients
    tarn_tensor **leafs;
    int32_t *consumer_counts; // per visited slot: source slots that refer to the tensor

    tarn_hash_set visited_hash_set; // every tensor of the graph

    int visit_order; // 0: sources from slot 0 upward; 1: from slot 9 downward
};

// Nodes i0 to i1-1 of cgraph, sharing its arrays; no leaves, no gradients, size 0.
tarn_cgraph tarn_graph_view(tarn_cgraph *cgraph, int i0, int i1);
