/*
 * tarn-alloc.h: the linear tensor allocator and the graph memory planner.
 *
 * The linear allocator places tensors one after another in an existing
 * backend buffer (weights, caches). The graph allocator plans a whole graph
 * on offsets, reusing memory as soon as a tensor's last consumer has run, and
 * owns the compute buffers it sizes to the largest graph it has planned.
 * Neither is thread-safe: one thread uses an allocator at a time.
 */
#pragma once

#include "tarn.h"

#ifdef __cplusplus
extern "C" {
#endif
TARN_API_BEGIN

typedef struct tarn_backend_buffer_type *tarn_backend_buffer_type_t;
typedef struct tarn_backend_buffer *tarn_backend_buffer_t;
typedef struct tarn_backend *tarn_backend_t;

/* ---- linear allocator ---- */

/*
 * Linear allocator over one backend buffer, returned by value. `offset` is
 * relative to `base` and starts at the padding that aligns the first tensor.
 */
struct tarn_tallocr {
    tarn_backend_buffer_t buffer; /* buffer the tensors are placed in */
    void *base;                   /* the buffer's base address */
    size_t alignment;             /* the buffer's alignment in bytes */
    size_t offset;                /* next free byte, relative to base */
};

/* Creates a linear allocator at the start of `buffer` (not owned). */
struct tarn_tallocr tarn_tallocr_new(tarn_backend_buffer_t buffer);

/*
 * Places `tensor` (no data, no buffer, no view source) at the next aligned
 * offset and binds it to the buffer. Running out of room is fatal; a failure
 * of the buffer's tensor initialisation is returned.
 */
enum tarn_status tarn_tallocr_alloc(struct tarn_tallocr *talloc, struct tarn_tensor *tensor);

/* ---- graph allocator ---- */

typedef struct tarn_gallocr *tarn_gallocr_t;

/*
 * Creates a graph allocator over one buffer type, or over `n_bufs` types
 * indexed by buffer id (entries with the same type share one buffer). The
 * allocator starts without buffers. Release with tarn_gallocr_free, which
 * accepts null and frees every compute buffer exactly once.
 */
tarn_gallocr_t tarn_gallocr_new(tarn_backend_buffer_type_t buft);
tarn_gallocr_t tarn_gallocr_new_n(tarn_backend_buffer_type_t *bufts, int n_bufs);
void tarn_gallocr_free(tarn_gallocr_t galloc);

/*
 * Plans `graph` and grows the compute buffers to fit it. `node_buffer_ids`
 * and `leaf_buffer_ids` give the buffer index of every node and leaf (null:
 * index 0 for all). Buffers only grow: a graph no larger than one reserved
 * before reuses the existing buffers. Returns false, after one error line,
 * when a buffer cannot be allocated; the slot is then left empty.
 */
bool tarn_gallocr_reserve(tarn_gallocr_t galloc, struct tarn_cgraph *graph);
bool tarn_gallocr_reserve_n(tarn_gallocr_t galloc, struct tarn_cgraph *graph, const int *node_buffer_ids,
                            const int *leaf_buffer_ids);

/*
 * Plans `graph` without allocating anything; sizes[i] receives the bytes
 * buffer index i would need (the sum of its chunk footprints).
 */
void tarn_gallocr_reserve_n_size(tarn_gallocr_t galloc, struct tarn_cgraph *graph, const int *node_buffer_ids,
                                 const int *leaf_buffer_ids, size_t *sizes);

/*
 * Gives every tensor of `graph` its address in the compute buffers. A graph
 * that does not fit the last plan is re-planned automatically when the
 * allocator has one buffer type; with several types the call returns false
 * and the caller must reserve first. Addresses stay valid until the next
 * alloc_graph or reserve on this allocator.
 */
bool tarn_gallocr_alloc_graph(tarn_gallocr_t galloc, struct tarn_cgraph *graph);

/*
 * Bytes held by the compute buffer of index `buffer_id`; 0 when it has none
 * or when a lower index shares the same buffer (shared memory counts once).
 */
size_t tarn_gallocr_get_buffer_size(tarn_gallocr_t galloc, int buffer_id);

/* ---- allocating a whole context ---- */

/*
 * Allocates every tensor of `ctx` (created without data) that has no data
 * yet in new buffers of `buft` and initialises the views over them. Returns
 * one buffer (a multi-buffer when the tensors need several), owned by the
 * caller, or null when there is nothing to allocate or an allocation failed
 * (one error line; nothing stays allocated).
 */
tarn_backend_buffer_t tarn_backend_alloc_ctx_tensors_from_buft(struct tarn_context *ctx,
                                                               tarn_backend_buffer_type_t buft);
/* As above with the backend's default buffer type. */
tarn_backend_buffer_t tarn_backend_alloc_ctx_tensors(struct tarn_context *ctx, tarn_backend_t backend);
/* Total bytes tarn_backend_alloc_ctx_tensors_from_buft would allocate. */
size_t tarn_backend_alloc_ctx_tensors_from_buft_size(struct tarn_context *ctx, tarn_backend_buffer_type_t buft);

TARN_API_END
#ifdef __cplusplus
}
#endif
