// tarn-backend.cpp: checked public wrappers over the backend operation tables, and the CPU buffer type.
//
// Every wrapper asserts its handle, applies the default documented in
// tarn-backend-impl.h when a slot is null, and dispatches. The CPU buffer
// type (32-byte aligned host memory) and the buffer over caller memory live
// here because every backend falls back to them. The scheduler lives in
// tarn-sched.cpp, the registry in tarn-backend-reg.cpp.
//
// Divisions: buffer types, buffers, multi-buffers, tensor data, backends,
// events, devices, registry entries, tensor placement, CPU buffer type, graph copy.

#include "tarn-backend-impl.h"
#include "tarn-impl.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

// ---- buffer types ----

const char *tarn_backend_buft_name(tarn_backend_buffer_type_t buft) {
    // Required slots such as get_name are called without a null check. Only slots documented as
    // optional get a default in these wrappers.
    TARN_ASSERT(buft);
    return buft->iface.get_name(buft);
}

tarn_backend_buffer_t tarn_backend_buft_alloc_buffer(tarn_backend_buffer_type_t buft, size_t size) {
    TARN_ASSERT(buft);
    if (size == 0) {
        // A record without memory, so that a zero-size tensor can still be given a buffer.
        return tarn_backend_buffer_init(buft, {}, NULL, 0);
    }
    // Non-zero sizes go to the type's allocator, which returns null after logging when the memory
    // cannot be had.
    return buft->iface.alloc_buffer(buft, size);
}

size_t tarn_backend_buft_get_alignment(tarn_backend_buffer_type_t buft) {
    TARN_ASSERT(buft);
    return buft->iface.get_alignment(buft);
}

size_t tarn_backend_buft_get_max_size(tarn_backend_buffer_type_t buft) {
    TARN_ASSERT(buft);
    // A null slot means no limit, reported as SIZE_MAX.
    if (buft->iface.get_max_size) return buft->iface.get_max_size(buft);
    return SIZE_MAX;
}

size_t tarn_backend_buft_get_alloc_size(tarn_backend_buffer_type_t buft, const struct tarn_tensor *tensor) {
    TARN_ASSERT(buft);
    if (buft->iface.get_alloc_size) {
        size_t size = buft->iface.get_alloc_size(buft, tensor);
        // A backend may pad but never shrink: returning 128 for a 100-byte tensor passes, while
        // returning 96 fails the assert.
        TARN_ASSERT(size >= tarn_nbytes(tensor));
        return size;
    }
    return tarn_nbytes(tensor);
}

bool tarn_backend_buft_is_host(tarn_backend_buffer_type_t buft) {
    TARN_ASSERT(buft);
    if (buft->iface.is_host) return buft->iface.is_host(buft);
    return false;
}

tarn_backend_dev_t tarn_backend_buft_get_device(tarn_backend_buffer_type_t buft) {
    TARN_ASSERT(buft);
    // Null for the built-in CPU buffer types, whose records set no device.
    return buft->device;
}

// ---- buffers ----

tarn_backend_buffer_t tarn_backend_buffer_init(tarn_backend_buffer_type_t buft, struct tarn_backend_buffer_i iface,
                                               void *context, size_t size) {
    // Allocated with new and released only through tarn_backend_buffer_free, which deletes it.
    // Usage starts as ANY for every new buffer.
    tarn_backend_buffer_t buffer = new tarn_backend_buffer{
        /* .iface   = */ iface,
        /* .buft    = */ buft,
        /* .context = */ context,
        /* .size    = */ size,
        /* .usage   = */ TARN_BUFFER_USAGE_ANY,
    };
    return buffer;
}

const char *tarn_backend_buffer_name(tarn_backend_buffer_t buffer) {
    TARN_ASSERT(buffer);
    return tarn_backend_buft_name(tarn_backend_buffer_get_type(buffer));
}

void tarn_backend_buffer_free(tarn_backend_buffer_t buffer) {
    if (buffer == NULL) return;
    // free_buffer releases the memory and context first. The record itself is always deleted here,
    // even when the slot is null, as for buffers over caller memory.
    if (buffer->iface.free_buffer != NULL) buffer->iface.free_buffer(buffer);
    delete buffer;
}

size_t tarn_backend_buffer_get_size(tarn_backend_buffer_t buffer) {
    TARN_ASSERT(buffer);
    return buffer->size;
}

void *tarn_backend_buffer_get_base(tarn_backend_buffer_t buffer) {
    TARN_ASSERT(buffer);
    // Zero-size buffers answer null without calling the slot, since their table may be empty.
    if (buffer->size == 0) return NULL;
    void *base = buffer->iface.get_base(buffer);
    TARN_ASSERT(base != NULL && "backend buffer base cannot be NULL");
    return base;
}

enum tarn_status tarn_backend_buffer_init_tensor(tarn_backend_buffer_t buffer, struct tarn_tensor *tensor) {
    TARN_ASSERT(buffer);
    // Without the slot, binding needs no preparation and counts as success.
    if (buffer->iface.init_tensor) return buffer->iface.init_tensor(buffer, tensor);
    return TARN_STATUS_SUCCESS;
}

void tarn_backend_buffer_clear(tarn_backend_buffer_t buffer, uint8_t value) {
    TARN_ASSERT(buffer);
    // A zero-size buffer has no operations.
    if (buffer->size == 0) return;
    buffer->iface.clear(buffer, value);
}

size_t tarn_backend_buffer_get_alignment(tarn_backend_buffer_t buffer) {
    return tarn_backend_buft_get_alignment(tarn_backend_buffer_get_type(buffer));
}

size_t tarn_backend_buffer_get_max_size(tarn_backend_buffer_t buffer) {
    return tarn_backend_buft_get_max_size(tarn_backend_buffer_get_type(buffer));
}

size_t tarn_backend_buffer_get_alloc_size(tarn_backend_buffer_t buffer, const struct tarn_tensor *tensor) {
    return tarn_backend_buft_get_alloc_size(tarn_backend_buffer_get_type(buffer), tensor);
}

bool tarn_backend_buffer_is_host(tarn_backend_buffer_t buffer) {
    return tarn_backend_buft_is_host(tarn_backend_buffer_get_type(buffer));
}

void tarn_backend_buffer_set_usage(tarn_backend_buffer_t buffer, enum tarn_backend_buffer_usage usage) {
    TARN_ASSERT(buffer);
    // The record's own field is set first. For a multi-buffer, each part is then updated through
    // this same function.
    buffer->usage = usage;
    if (tarn_backend_buffer_is_multi_buffer(buffer)) tarn_backend_multi_buffer_set_usage(buffer, usage);
}

enum tarn_backend_buffer_usage tarn_backend_buffer_get_usage(tarn_backend_buffer_t buffer) {
    TARN_ASSERT(buffer);
    return buffer->usage;
}

tarn_backend_buffer_type_t tarn_backend_buffer_get_type(tarn_backend_buffer_t buffer) {
    TARN_ASSERT(buffer);
    return buffer->buft;
}

void tarn_backend_buffer_reset(tarn_backend_buffer_t buffer) {
    TARN_ASSERT(buffer);
    if (buffer->iface.reset) buffer->iface.reset(buffer);
}

bool tarn_backend_buffer_copy_tensor(const struct tarn_tensor *src, struct tarn_tensor *dst) {
    // A view's storage belongs to its source's buffer, so the destination buffer comes from
    // view_src when there is one. The get, set and memset wrappers use the same rule.
    tarn_backend_buffer_t dst_buf = dst->view_src ? dst->view_src->buffer : dst->buffer;
    // Only the destination's slot is asked. The CPU slot, for example, accepts only host sources.
    if (dst_buf->iface.cpy_tensor) return dst_buf->iface.cpy_tensor(dst_buf, src, dst);
    return false;
}

// ---- multi-buffers ----

struct multi_buffer_context {
    // The multi-buffer's own malloc'd copy of the part pointers. It is released in
    // multi_buffer_free_buffer together with each part.
    tarn_backend_buffer_t *buffers;
    size_t n_buffers;
};

static void multi_buffer_free_buffer(tarn_backend_buffer_t buffer) {
    multi_buffer_context *ctx = (multi_buffer_context *)buffer->context;
    // Parts are freed before the array that lists them. The outer record is deleted afterwards by
    // tarn_backend_buffer_free.
    for (size_t i = 0; i < ctx->n_buffers; i++) tarn_backend_buffer_free(ctx->buffers[i]);
    free(ctx->buffers);
    free(ctx);
}

static void multi_buffer_clear(tarn_backend_buffer_t buffer, uint8_t value) {
    multi_buffer_context *ctx = (multi_buffer_context *)buffer->context;
    // Each part goes through the public wrapper, so zero-size parts are skipped.
    for (size_t i = 0; i < ctx->n_buffers; i++) tarn_backend_buffer_clear(ctx->buffers[i], value);
}

// The parts carry the tensors; the multi-buffer itself has no base or data operations.
static const struct tarn_backend_buffer_i multi_buffer_i = {
    /* .free_buffer   = */ multi_buffer_free_buffer,
    /* .get_base      = */ NULL,
    /* .init_tensor   = */ NULL,
    /* .memset_tensor = */ NULL,
    /* .set_tensor    = */ NULL,
    /* .get_tensor    = */ NULL,
    /* .cpy_tensor    = */ NULL,
    /* .clear         = */ multi_buffer_clear,
    /* .reset         = */ NULL,
};

tarn_backend_buffer_t tarn_backend_multi_buffer_alloc_buffer(tarn_backend_buffer_t *buffers, size_t n_buffers) {
    TARN_ASSERT(n_buffers > 0);
    // A failed malloc is caught by the assert rather than returned as null.
    multi_buffer_context *ctx = (multi_buffer_context *)malloc(sizeof(multi_buffer_context));
    TARN_ASSERT(ctx != NULL);
    ctx->n_buffers = n_buffers;
    ctx->buffers   = (tarn_backend_buffer_t *)malloc(n_buffers * sizeof(tarn_backend_buffer_t));
    TARN_ASSERT(ctx->buffers != NULL);
    size_t total_size = 0;
    // The caller's array is copied, so it need not outlive the call. Sizes add up: parts of 64 MiB
    // and 32 MiB give a 96 MiB multi-buffer.
    for (size_t i = 0; i < n_buffers; i++) {
        ctx->buffers[i] = buffers[i];
        total_size += tarn_backend_buffer_get_size(buffers[i]);
    }
    // The multi-buffer reports the first part's type, so its name, alignment and host flag are
    // those of buffers[0].
    return tarn_backend_buffer_init(buffers[0]->buft, multi_buffer_i, ctx, total_size);
}

bool tarn_backend_buffer_is_multi_buffer(tarn_backend_buffer_t buffer) {
    // multi_buffer_free_buffer appears only in multi_buffer_i, so the slot's identity marks a
    // multi-buffer without a separate flag.
    return buffer->iface.free_buffer == multi_buffer_free_buffer;
}

void tarn_backend_multi_buffer_set_usage(tarn_backend_buffer_t buffer, enum tarn_backend_buffer_usage usage) {
    TARN_ASSERT(tarn_backend_buffer_is_multi_buffer(buffer));
    multi_buffer_context *ctx = (multi_buffer_context *)buffer->context;
    // Parts get the same usage through the public setter, which stops at them because their free
    // slot is not multi_buffer_free_buffer.
    for (size_t i = 0; i < ctx->n_buffers; i++) tarn_backend_buffer_set_usage(ctx->buffers[i], usage);
}

// ---- tensor data ----

void tarn_backend_tensor_set(struct tarn_tensor *tensor, const void *data, size_t offset, size_t size) {
    TARN_ASSERT(tensor);
    // A zero-length write returns before any check, so it is accepted even for a tensor without a
    // buffer or data.
    if (size == 0) return;
    tarn_backend_buffer_t buf = tensor->view_src ? tensor->view_src->buffer : tensor->buffer;
    TARN_ASSERT(buf != NULL && "tensor buffer not set");
    TARN_ASSERT(tensor->data != NULL && "tensor not allocated");
    // offset and size are bytes within the tensor. With a 16-byte tensor, offset 8 and size 8
    // pass, while offset 12 and size 8 fail the assert.
    TARN_ASSERT(offset + size <= tarn_nbytes(tensor) && "tensor write out of bounds");
    buf->iface.set_tensor(buf, tensor, data, offset, size);
}

void tarn_backend_tensor_get(const struct tarn_tensor *tensor, void *data, size_t offset, size_t size) {
    TARN_ASSERT(tensor);
    if (size == 0) return;
    tarn_backend_buffer_t buf = tensor->view_src ? tensor->view_src->buffer : tensor->buffer;
    TARN_ASSERT(buf != NULL && "tensor buffer not set");
    TARN_ASSERT(tensor->data != NULL && "tensor not allocated");
    TARN_ASSERT(offset + size <= tarn_nbytes(tensor) && "tensor read out of bounds");
    buf->iface.get_tensor(buf, tensor, data, offset, size);
}

void tarn_backend_tensor_memset(struct tarn_tensor *tensor, uint8_t value, size_t offset, size_t size) {
    TARN_ASSERT(tensor);
    if (size == 0) return;
    tarn_backend_buffer_t buf = tensor->view_src ? tensor->view_src->buffer : tensor->buffer;
    TARN_ASSERT(buf != NULL && "tensor buffer not set");
    TARN_ASSERT(tensor->data != NULL && "tensor not allocated");
    TARN_ASSERT(offset + size <= tarn_nbytes(tensor) && "tensor write out of bounds");
    // memset_tensor is optional in the table but required here, so a buffer without it fails the
    // assert instead of falling back.
    TARN_ASSERT(buf->iface.memset_tensor != NULL && "memset not implemented by backend buffer");
    buf->iface.memset_tensor(buf, tensor, value, offset, size);
}

void tarn_backend_tensor_set_async(tarn_backend_t backend, struct tarn_tensor *tensor, const void *data, size_t offset,
                                   size_t size) {
    TARN_ASSERT(backend);
    TARN_ASSERT(tensor);
    // Unlike the synchronous wrappers, these checks run even when size is 0.
    TARN_ASSERT(tensor->data != NULL && "tensor not allocated");
    TARN_ASSERT(offset + size <= tarn_nbytes(tensor) && "tensor write out of bounds");
    // Without a queued path, the write happens at once through the buffer. A size of 0 is never
    // passed to the backend's slot.
    if (backend->iface.set_tensor_async == NULL) {
        tarn_backend_tensor_set(tensor, data, offset, size);
    } else if (size > 0) {
        backend->iface.set_tensor_async(backend, tensor, data, offset, size);
    }
}

void tarn_backend_tensor_get_async(tarn_backend_t backend, const struct tarn_tensor *tensor, void *data, size_t offset,
                                   size_t size) {
    TARN_ASSERT(backend);
    TARN_ASSERT(tensor);
    TARN_ASSERT(tensor->data != NULL && "tensor not allocated");
    TARN_ASSERT(offset + size <= tarn_nbytes(tensor) && "tensor read out of bounds");
    if (backend->iface.get_tensor_async == NULL) {
        tarn_backend_tensor_get(tensor, data, offset, size);
    } else if (size > 0) {
        backend->iface.get_tensor_async(backend, tensor, data, offset, size);
    }
}

// Requires equal type, element counts and byte strides in every dimension. A transposed view with
// the same counts but swapped strides is therefore rejected.
static bool same_layout(const struct tarn_tensor *a, const struct tarn_tensor *b) {
    if (a->type != b->type) return false;
    for (int i = 0; i < TARN_MAX_DIMS; i++) {
        if (a->ne[i] != b->ne[i] || a->nb[i] != b->nb[i]) return false;
    }
    return true;
}

void tarn_backend_tensor_copy(struct tarn_tensor *src, struct tarn_tensor *dst) {
    TARN_ASSERT(same_layout(src, dst) && "cannot copy tensors with different layouts");
    if (src == dst) return;
    // The cases are tried in order. A host source is written into dst straight from src->data, and
    // a host destination is filled by reading src. Otherwise the destination buffer's own copy is
    // tried.
    if (tarn_backend_buffer_is_host(src->buffer)) {
        tarn_backend_tensor_set(dst, src->data, 0, tarn_nbytes(src));
    } else if (tarn_backend_buffer_is_host(dst->buffer)) {
        tarn_backend_tensor_get(src, dst->data, 0, tarn_nbytes(src));
    } else if (!tarn_backend_buffer_copy_tensor(src, dst)) {
        // Neither side is host memory and the destination cannot copy directly: go through the host.
        size_t nbytes = tarn_nbytes(src);
        // The staging area is as large as the tensor, so a 4 MiB tensor costs a 4 MiB host
        // allocation for the read and the write.
        std::vector<uint8_t> staging(nbytes);
        tarn_backend_tensor_get(src, staging.data(), 0, nbytes);
        tarn_backend_tensor_set(dst, staging.data(), 0, nbytes);
    }
}

void tarn_backend_tensor_copy_async(tarn_backend_t backend_src, tarn_backend_t backend_dst, struct tarn_tensor *src,
                                    struct tarn_tensor *dst) {
    TARN_ASSERT(same_layout(src, dst) && "cannot copy tensors with different layouts");
    if (src == dst) return;
    // The queued copy is tried first and may decline by returning false.
    if (backend_dst->iface.copy_tensor_async != NULL &&
        backend_dst->iface.copy_tensor_async(backend_src, backend_dst, src, dst)) {
        return;
    }
    // The destination cannot queue the copy: finish everything pending on both sides, then copy.
    tarn_backend_synchronize(backend_src);
    tarn_backend_synchronize(backend_dst);
    tarn_backend_tensor_copy(src, dst);
}

// ---- backends ----

tarn_guid_t tarn_backend_guid(tarn_backend_t backend) {
    TARN_ASSERT(backend);
    return backend->guid;
}

const char *tarn_backend_name(tarn_backend_t backend) {
    // A null backend yields the string "NULL", so log lines can still name it.
    if (backend == NULL) return "NULL";
    return backend->iface.get_name(backend);
}

void tarn_backend_free(tarn_backend_t backend) {
    if (backend == NULL) return;
    // The slot releases the record as well, so nothing is deleted here.
    backend->iface.free(backend);
}

tarn_backend_buffer_type_t tarn_backend_get_default_buffer_type(tarn_backend_t backend) {
    TARN_ASSERT(backend);
    // The default buffer type is the device's preferred one. The alloc, alignment and max-size
    // helpers below all go through it.
    return tarn_backend_dev_buffer_type(backend->device);
}

tarn_backend_buffer_t tarn_backend_alloc_buffer(tarn_backend_t backend, size_t size) {
    return tarn_backend_buft_alloc_buffer(tarn_backend_get_default_buffer_type(backend), size);
}

size_t tarn_backend_get_alignment(tarn_backend_t backend) {
    return tarn_backend_buft_get_alignment(tarn_backend_get_default_buffer_type(backend));
}

size_t tarn_backend_get_max_size(tarn_backend_t backend) {
    return tarn_backend_buft_get_max_size(tarn_backend_get_default_buffer_type(backend));
}

void tarn_backend_synchronize(tarn_backend_t backend) {
    TARN_ASSERT(backend);
    // No slot means the backend never leaves work queued.
    if (backend->iface.synchronize == NULL) return;
    backend->iface.synchronize(backend);
}

tarn_backend_graph_plan_t tarn_backend_graph_plan_create(tarn_backend_t backend, struct tarn_cgraph *cgraph) {
    TARN_ASSERT(backend);
    // The plan calls fail their asserts when the backend has no plan slots.
    TARN_ASSERT(backend->iface.graph_plan_create != NULL);
    return backend->iface.graph_plan_create(backend, cgraph);
}

void tarn_backend_graph_plan_free(tarn_backend_t backend, tarn_backend_graph_plan_t plan) {
    TARN_ASSERT(backend);
    TARN_ASSERT(backend->iface.graph_plan_free != NULL);
    backend->iface.graph_plan_free(backend, plan);
}

enum tarn_status tarn_backend_graph_plan_compute(tarn_backend_t backend, tarn_backend_graph_plan_t plan) {
    TARN_ASSERT(backend);
    TARN_ASSERT(backend->iface.graph_plan_compute != NULL);
    return backend->iface.graph_plan_compute(backend, plan);
}

enum tarn_status tarn_backend_graph_compute(tarn_backend_t backend, struct tarn_cgraph *cgraph) {
    // The error from starting the computation is returned only after synchronizing, so on return
    // the graph's outputs can be read.
    enum tarn_status err = tarn_backend_graph_compute_async(backend, cgraph);
    tarn_backend_synchronize(backend);
    return err;
}

enum tarn_status tarn_backend_graph_compute_async(tarn_backend_t backend, struct tarn_cgraph *cgraph) {
    TARN_ASSERT(backend);
    // May return before the work is done. Results should be read only after
    // tarn_backend_synchronize.
    return backend->iface.graph_compute(backend, cgraph);
}

bool tarn_backend_supports_op(tarn_backend_t backend, const struct tarn_tensor *op) {
    TARN_ASSERT(backend);
    return tarn_backend_dev_supports_op(backend->device, op);
}

bool tarn_backend_supports_buft(tarn_backend_t backend, tarn_backend_buffer_type_t buft) {
    TARN_ASSERT(backend);
    return tarn_backend_dev_supports_buft(backend->device, buft);
}

bool tarn_backend_offload_op(tarn_backend_t backend, const struct tarn_tensor *op) {
    TARN_ASSERT(backend);
    return tarn_backend_dev_offload_op(backend->device, op);
}

tarn_backend_dev_t tarn_backend_get_device(tarn_backend_t backend) {
    TARN_ASSERT(backend);
    return backend->device;
}

// ---- events ----

tarn_backend_event_t tarn_backend_event_new(tarn_backend_dev_t device) {
    TARN_ASSERT(device);
    // Null means the device has no events, so callers must handle a null event.
    if (device->iface.event_new == NULL) return NULL;
    return device->iface.event_new(device);
}

void tarn_backend_event_free(tarn_backend_event_t event) {
    if (event == NULL) return;
    // Freed through the device that created the event. A null event is ignored, which matches what
    // event_new gives on a device without events.
    event->device->iface.event_free(event->device, event);
}

void tarn_backend_event_record(tarn_backend_event_t event, tarn_backend_t backend) {
    TARN_ASSERT(event);
    // The slot is required here. A backend whose device has events must provide it.
    TARN_ASSERT(backend->iface.event_record != NULL);
    backend->iface.event_record(backend, event);
}

void tarn_backend_event_synchronize(tarn_backend_event_t event) {
    TARN_ASSERT(event);
    TARN_ASSERT(event->device->iface.event_synchronize);
    event->device->iface.event_synchronize(event->device, event);
}

void tarn_backend_event_wait(tarn_backend_t backend, tarn_backend_event_t event) {
    TARN_ASSERT(backend);
    TARN_ASSERT(backend->iface.event_wait != NULL);
    backend->iface.event_wait(backend, event);
}

// ---- devices ----

const char *tarn_backend_dev_name(tarn_backend_dev_t device) {
    TARN_ASSERT(device);
    return device->iface.get_name(device);
}

const char *tarn_backend_dev_description(tarn_backend_dev_t device) {
    TARN_ASSERT(device);
    return device->iface.get_description(device);
}

void tarn_backend_dev_memory(tarn_backend_dev_t device, size_t *free, size_t *total) {
    TARN_ASSERT(device);
    device->iface.get_memory(device, free, total);
}

enum tarn_backend_dev_type tarn_backend_dev_type(tarn_backend_dev_t device) {
    TARN_ASSERT(device);
    return device->iface.get_type(device);
}

void tarn_backend_dev_get_props(tarn_backend_dev_t device, struct tarn_backend_dev_props *props) {
    TARN_ASSERT(device);
    // Props are zeroed first, so fields the backend leaves unset read as zero, false or null.
    memset(props, 0, sizeof(*props));
    device->iface.get_props(device, props);
}

tarn_backend_reg_t tarn_backend_dev_backend_reg(tarn_backend_dev_t device) {
    TARN_ASSERT(device);
    return device->reg;
}

tarn_backend_t tarn_backend_dev_init(tarn_backend_dev_t device, const char *params) {
    TARN_ASSERT(device);
    return device->iface.init_backend(device, params);
}

tarn_backend_buffer_type_t tarn_backend_dev_buffer_type(tarn_backend_dev_t device) {
    TARN_ASSERT(device);
    return device->iface.get_buffer_type(device);
}

tarn_backend_buffer_type_t tarn_backend_dev_host_buffer_type(tarn_backend_dev_t device) {
    TARN_ASSERT(device);
    // Null when the device has no pinned host buffer type.
    if (device->iface.host_buffer_type == NULL) return NULL;
    return device->iface.host_buffer_type(device);
}

tarn_backend_buffer_t tarn_backend_dev_buffer_from_host_ptr(tarn_backend_dev_t device, void *ptr, size_t size,
                                                            size_t max_tensor_size) {
    TARN_ASSERT(device);
    // Null when the device cannot wrap caller memory.
    if (device->iface.buffer_from_host_ptr == NULL) return NULL;
    return device->iface.buffer_from_host_ptr(device, ptr, size, max_tensor_size);
}

bool tarn_backend_dev_supports_op(tarn_backend_dev_t device, const struct tarn_tensor *op) {
    TARN_ASSERT(device);
    return device->iface.supports_op(device, op);
}

bool tarn_backend_dev_supports_buft(tarn_backend_dev_t device, tarn_backend_buffer_type_t buft) {
    TARN_ASSERT(device);
    return device->iface.supports_buft(device, buft);
}

bool tarn_backend_dev_offload_op(tarn_backend_dev_t device, const struct tarn_tensor *op) {
    TARN_ASSERT(device);
    // Without the slot, an op whose weights live in host memory is never offloaded.
    if (device->iface.offload_op == NULL) return false;
    return device->iface.offload_op(device, op);
}

// ---- registry entries ----

const char *tarn_backend_reg_name(tarn_backend_reg_t reg) {
    TARN_ASSERT(reg);
    return reg->iface.get_name(reg);
}

size_t tarn_backend_reg_dev_count(tarn_backend_reg_t reg) {
    TARN_ASSERT(reg);
    return reg->iface.get_device_count(reg);
}

tarn_backend_dev_t tarn_backend_reg_dev_get(tarn_backend_reg_t reg, size_t index) {
    TARN_ASSERT(reg);
    return reg->iface.get_device(reg, index);
}

void *tarn_backend_reg_get_proc_address(tarn_backend_reg_t reg, const char *name) {
    TARN_ASSERT(reg);
    // Every name yields null when the entry has no extension slot.
    if (reg->iface.get_proc_address == NULL) return NULL;
    return reg->iface.get_proc_address(reg, name);
}

// ---- tensor placement ----

enum tarn_status tarn_backend_tensor_alloc(tarn_backend_buffer_t buffer, struct tarn_tensor *tensor, void *addr) {
    // Only a tensor that is not yet bound and is not a view can be placed. Views are bound through
    // tarn_backend_view_init instead.
    TARN_ASSERT(tensor->buffer == NULL);
    TARN_ASSERT(tensor->data == NULL);
    TARN_ASSERT(tensor->view_src == NULL);
    // The whole allocation size, padding included, must fit. With a 1024-byte buffer at base B and
    // a 256-byte alloc size, addresses B to B+768 pass and B+800 fails.
    TARN_ASSERT(addr >= tarn_backend_buffer_get_base(buffer));
    TARN_ASSERT((char *)addr + tarn_backend_buffer_get_alloc_size(buffer, tensor) <=
                (char *)tarn_backend_buffer_get_base(buffer) + tarn_backend_buffer_get_size(buffer));
    tensor->buffer = buffer;
    tensor->data   = addr;
    // init_tensor runs after binding, so it sees the final buffer and data pointer.
    return tarn_backend_buffer_init_tensor(buffer, tensor);
}

enum tarn_status tarn_backend_view_init(struct tarn_tensor *tensor) {
    TARN_ASSERT(tensor->buffer == NULL);
    // The source must already be placed, which is why graph_copy_init_tensor initialises view
    // sources first.
    TARN_ASSERT(tensor->view_src != NULL);
    TARN_ASSERT(tensor->view_src->buffer != NULL);
    TARN_ASSERT(tensor->view_src->data != NULL);
    tensor->buffer = tensor->view_src->buffer;
    // A view's data is its source's data plus view_offs: source data at D with view_offs 64 gives
    // D+64.
    tensor->data   = (char *)tensor->view_src->data + tensor->view_offs;
    return tarn_backend_buffer_init_tensor(tensor->buffer, tensor);
}

// ---- CPU buffer type ----

#define TENSOR_ALIGNMENT 32

// Countdown of the injected allocation failure (0: none armed).
static int cpu_alloc_fail_countdown = 0;

void tarn_backend_cpu_buffer_fail_nth(int n) {
    // n counts calls of cpu_buffer_type_alloc_buffer from now on. Zero or a negative value disarms
    // the hook.
    cpu_alloc_fail_countdown = n;
}

static bool cpu_alloc_should_fail(void) {
    if (cpu_alloc_fail_countdown <= 0) return false;
    // With n = 2, the first call drops the countdown to 1 and succeeds, and the second drops it to
    // 0 and fails. It then stays at 0 and nothing else fails.
    return --cpu_alloc_fail_countdown == 0;
}

static void *cpu_buffer_get_base(tarn_backend_buffer_t buffer) {
    // context holds the start of the memory for both owned and caller-provided buffers.
    uintptr_t data = (uintptr_t)buffer->context;
    // The memory comes page-aligned; the rounding keeps the promise for any allocator.
    if (data % TENSOR_ALIGNMENT != 0) data = data + (TENSOR_ALIGNMENT - data % TENSOR_ALIGNMENT);
    // An address of 1000 gives 1000 % 32 = 8, so the base becomes 1024. An already aligned address
    // is returned unchanged.
    return (void *)data;
}

static void cpu_buffer_free_buffer(tarn_backend_buffer_t buffer) {
    // Releases the aligned allocation made in cpu_buffer_type_alloc_buffer. The record is deleted
    // afterwards by tarn_backend_buffer_free.
    tarn_aligned_free(buffer->context, buffer->size);
}

static void cpu_buffer_memset_tensor(tarn_backend_buffer_t buffer, struct tarn_tensor *tensor, uint8_t value,
                                     size_t offset, size_t size) {
    // Host memory is addressed through the tensor's own data pointer. offset and size were already
    // bounds-checked by the public wrapper.
    memset((char *)tensor->data + offset, value, size);
}

static void cpu_buffer_set_tensor(tarn_backend_buffer_t buffer, struct tarn_tensor *tensor, const void *data,
                                  size_t offset, size_t size) {
    memcpy((char *)tensor->data + offset, data, size);
}

static void cpu_buffer_get_tensor(tarn_backend_buffer_t buffer, const struct tarn_tensor *tensor, void *data,
                                  size_t offset, size_t size) {
    memcpy(data, (const char *)tensor->data + offset, size);
}

static bool cpu_buffer_cpy_tensor(tarn_backend_buffer_t buffer, const struct tarn_tensor *src,
                                  struct tarn_tensor *dst) {
    // Only a host source can be copied with memcpy. Otherwise false sends tarn_backend_tensor_copy
    // down its host staging path.
    if (tarn_backend_buffer_is_host(src->buffer)) {
        memcpy(dst->data, src->data, tarn_nbytes(src));
        return true;
    }
    return false;
}

static void cpu_buffer_clear(tarn_backend_buffer_t buffer, uint8_t value) {
    // Fills size bytes from the start of the allocation held in context.
    memset(buffer->context, value, buffer->size);
}

static const struct tarn_backend_buffer_i cpu_buffer_i = {
    /* .free_buffer   = */ cpu_buffer_free_buffer,
    /* .get_base      = */ cpu_buffer_get_base,
    /* .init_tensor   = */ NULL,
    /* .memset_tensor = */ cpu_buffer_memset_tensor,
    /* .set_tensor    = */ cpu_buffer_set_tensor,
    /* .get_tensor    = */ cpu_buffer_get_tensor,
    /* .cpy_tensor    = */ cpu_buffer_cpy_tensor,
    /* .clear         = */ cpu_buffer_clear,
    /* .reset         = */ NULL,
};

// Buffers over caller memory: the same operations, but freeing releases nothing.
static const struct tarn_backend_buffer_i cpu_buffer_from_ptr_i = {
    /* .free_buffer   = */ NULL,
    /* .get_base      = */ cpu_buffer_get_base,
    /* .init_tensor   = */ NULL,
    /* .memset_tensor = */ cpu_buffer_memset_tensor,
    /* .set_tensor    = */ cpu_buffer_set_tensor,
    /* .get_tensor    = */ cpu_buffer_get_tensor,
    /* .cpy_tensor    = */ cpu_buffer_cpy_tensor,
    /* .clear         = */ cpu_buffer_clear,
    /* .reset         = */ NULL,
};

static const char *cpu_buffer_type_get_name(tarn_backend_buffer_type_t buft) {
    return "CPU";
}

static tarn_backend_buffer_t cpu_buffer_type_alloc_buffer(tarn_backend_buffer_type_t buft, size_t size) {
    // An injected failure takes the same path as a refused allocation: one error line and a null
    // result.
    void *data = cpu_alloc_should_fail() ? NULL : tarn_aligned_malloc(size);
    if (data == NULL) {
        TARN_LOG_ERROR("%s: failed to allocate buffer of size %zu\n", "tarn_backend_cpu_buffer_type_alloc_buffer",
                       size);
        return NULL;
    }
    // The raw allocation becomes the context, which get_base rounds up and free_buffer releases.
    return tarn_backend_buffer_init(buft, cpu_buffer_i, data, size);
}

static size_t cpu_buffer_type_get_alignment(tarn_backend_buffer_type_t buft) {
    return TENSOR_ALIGNMENT;
}

static bool cpu_buffer_type_is_host(tarn_backend_buffer_type_t buft) {
    return true;
}

tarn_backend_buffer_type_t tarn_backend_cpu_buffer_type(void) {
    // One static record is shared by every caller. The null get_max_size and get_alloc_size slots
    // give SIZE_MAX and tarn_nbytes, and the null device means no device owns the type.
    static struct tarn_backend_buffer_type cpu_buffer_type = {
        /* .iface = */ {
            /* .get_name       = */ cpu_buffer_type_get_name,
            /* .alloc_buffer   = */ cpu_buffer_type_alloc_buffer,
            /* .get_alignment  = */ cpu_buffer_type_get_alignment,
            /* .get_max_size   = */ NULL,
            /* .get_alloc_size = */ NULL,
            /* .is_host        = */ cpu_buffer_type_is_host,
        },
        /* .device  = */ NULL,
        /* .context = */ NULL,
    };
    return &cpu_buffer_type;
}

static const char *cpu_buffer_from_ptr_type_get_name(tarn_backend_buffer_type_t buft) {
    return "CPU_Mapped";
}

static tarn_backend_buffer_type_t cpu_buffer_from_ptr_type(void) {
    // Differs from the CPU type only in its name, so logs can tell wrapped memory from owned
    // memory. Allocating through it still yields ordinary owned CPU buffers.
    static struct tarn_backend_buffer_type cpu_buffer_type = {
        /* .iface = */ {
            /* .get_name       = */ cpu_buffer_from_ptr_type_get_name,
            /* .alloc_buffer   = */ cpu_buffer_type_alloc_buffer,
            /* .get_alignment  = */ cpu_buffer_type_get_alignment,
            /* .get_max_size   = */ NULL,
            /* .get_alloc_size = */ NULL,
            /* .is_host        = */ cpu_buffer_type_is_host,
        },
        /* .device  = */ NULL,
        /* .context = */ NULL,
    };
    return &cpu_buffer_type;
}

tarn_backend_buffer_t tarn_backend_cpu_buffer_from_ptr(void *ptr, size_t size) {
    // Because of the 32-byte alignment check, cpu_buffer_get_base returns ptr unchanged.
    TARN_ASSERT((uintptr_t)ptr % TENSOR_ALIGNMENT == 0 && "buffer pointer must be aligned");
    // The caller keeps ownership of ptr. The table has no free slot, so freeing the buffer deletes
    // only the record.
    return tarn_backend_buffer_init(cpu_buffer_from_ptr_type(), cpu_buffer_from_ptr_i, ptr, size);
}

// ---- graph copy ----

// Tables indexed by the slots of one hash set over the source graph's tensors.
struct graph_copy_state {
    // Slot ids come from tarn_hash_insert, and copies[id] and initialized[id] use the same id. The
    // set is sized from the source graph's visited set.
    tarn_hash_set hash_set;
    struct tarn_tensor **copies;
    bool *initialized;
    tarn_context *ctx_allocated;
    tarn_context *ctx_unallocated;
};

// Duplicates `src` and, recursively, its sources and view source; tensors with own data go to the allocated context.
static struct tarn_tensor *graph_copy_dup_tensor(graph_copy_state *st, struct tarn_tensor *src) {
    TARN_ASSERT(src != NULL);
    TARN_ASSERT(src->data && "graph must be allocated");
    // Insertion doubles as a visited check: a tensor reached again through another consumer
    // returns its existing copy, so shared sources are duplicated once.
    size_t id = tarn_hash_insert(&st->hash_set, src);
    if (id == TARN_HASHSET_ALREADY_EXISTS) return st->copies[tarn_hash_find(&st->hash_set, src)];

    // Tensors with their own storage go to the context that is later allocated in a backend
    // buffer. Views go to the other context and take storage from their source in
    // graph_copy_init_tensor.
    tarn_context *ctx       = src->view_src == NULL ? st->ctx_allocated : st->ctx_unallocated;
    struct tarn_tensor *dst = tarn_dup_tensor(ctx, src);
    // Strides are copied so the copy matches the original under same_layout, which
    // tarn_backend_tensor_copy asserts.
    for (int i = 0; i < TARN_MAX_DIMS; i++) dst->nb[i] = src->nb[i];
    if (src->view_src != NULL) {
        dst->view_src  = graph_copy_dup_tensor(st, src->view_src);
        dst->view_offs = src->view_offs;
    }
    dst->op = src->op;
    memcpy(dst->op_args, src->op_args, sizeof(dst->op_args));
    tarn_set_name(dst, src->name);
    for (int i = 0; i < TARN_MAX_SRC; i++) {
        if (src->src[i] != NULL) dst->src[i] = graph_copy_dup_tensor(st, src->src[i]);
    }
    // The copy is recorded under its slot only after all of its sources have been duplicated.
    st->copies[id] = dst;
    return dst;
}

// Copies the data of `src` (or points a view copy at its source copy), then does the same for its sources.
static void graph_copy_init_tensor(graph_copy_state *st, struct tarn_tensor *src) {
    size_t id = tarn_hash_find(&st->hash_set, src);
    // Each tensor is initialised once, however many nodes use it.
    if (st->initialized[id]) return;
    st->initialized[id]     = true;
    struct tarn_tensor *dst = st->copies[id];
    if (dst->view_src != NULL) {
        // The view source is initialised first because tarn_backend_view_init requires the
        // source's data to be set.
        graph_copy_init_tensor(st, src->view_src);
        TARN_ASSERT(tarn_backend_view_init(dst) == TARN_STATUS_SUCCESS);
    } else {
        // Non-view tensors get their data copied from the original into the new buffer.
        tarn_backend_tensor_copy(src, dst);
    }
    for (int i = 0; i < TARN_MAX_SRC; i++) {
        if (src->src[i] != NULL) graph_copy_init_tensor(st, src->src[i]);
    }
}

static void graph_copy_state_free(graph_copy_state *st) {
    tarn_hash_set_free(&st->hash_set);
    free(st->copies);
    free(st->initialized);
}

struct tarn_backend_graph_copy tarn_backend_graph_copy(tarn_backend_t backend, struct tarn_cgraph *graph) {
    graph_copy_state st;
    st.hash_set    = tarn_hash_set_new(graph->visited_hash_set.size);
    // Both tables are zero-filled, meaning no copies yet and nothing initialised.
    st.copies      = (struct tarn_tensor **)calloc(st.hash_set.size, sizeof(struct tarn_tensor *));
    st.initialized = (bool *)calloc(st.hash_set.size, sizeof(bool));
    TARN_ASSERT(st.copies != NULL && st.initialized != NULL);
    struct tarn_context_params params = {
        tarn_tensor_overhead() * st.hash_set.size + tarn_graph_overhead_custom(graph->size, false), NULL, true};
    st.ctx_allocated                      = tarn_init(params);
    st.ctx_unallocated                    = tarn_init(params);
    // An all-null result, which callers detect by the null buffer.
    struct tarn_backend_graph_copy failed = {NULL, NULL, NULL, NULL};
    if (st.ctx_allocated == NULL || st.ctx_unallocated == NULL) {
        TARN_LOG_ERROR("%s: failed to allocate context for graph copy\n", "tarn_backend_graph_copy");
        tarn_free(st.ctx_allocated);
        tarn_free(st.ctx_unallocated);
        graph_copy_state_free(&st);
        return failed;
    }
    // Phase one duplicates every node and its sources. The buffer can be allocated only after
    // every tensor with its own storage exists in ctx_allocated.
    for (int i = 0; i < graph->n_nodes; i++) graph_copy_dup_tensor(&st, graph->nodes[i]);
    tarn_backend_buffer_t buffer = tarn_backend_alloc_ctx_tensors(st.ctx_allocated, backend);
    if (buffer == NULL) {
        TARN_LOG_ERROR("%s: failed to allocate buffer for graph copy\n", "tarn_backend_graph_copy");
        tarn_free(st.ctx_allocated);
        tarn_free(st.ctx_unallocated);
        graph_copy_state_free(&st);
        return failed;
    }
    // Phase two copies the data now that the copies have addresses.
    for (int i = 0; i < graph->n_nodes; i++) graph_copy_init_tensor(&st, graph->nodes[i]);
    struct tarn_cgraph *copy = tarn_new_graph_custom(st.ctx_allocated, graph->size, false);
    for (int i = 0; i < graph->n_nodes; i++) {
        // Nodes keep their original order, mapped through the hash set to their copies.
        copy->nodes[i] = st.copies[tarn_hash_find(&st.hash_set, graph->nodes[i])];
    }
    copy->n_nodes = graph->n_nodes;
    // Only the tables are released here. Both contexts and the buffer pass to the caller, who
    // releases them with tarn_backend_graph_copy_free.
    graph_copy_state_free(&st);
    struct tarn_backend_graph_copy result = {buffer, st.ctx_allocated, st.ctx_unallocated, copy};
    return result;
}

void tarn_backend_graph_copy_free(struct tarn_backend_graph_copy copy) {
    tarn_backend_buffer_free(copy.buffer);
    tarn_free(copy.ctx_allocated);
    tarn_free(copy.ctx_unallocated);
}

bool tarn_backend_compare_graph_backend(tarn_backend_t backend1, tarn_backend_t backend2, struct tarn_cgraph *graph,
                                        tarn_backend_eval_callback callback, void *user_data,
                                        struct tarn_tensor *test_node) {
    // Only backend2 works on a copy. backend1 computes the caller's graph in place.
    struct tarn_backend_graph_copy copy = tarn_backend_graph_copy(backend2, graph);
    // Returns false only when the copy cannot be made. Judging the results is left to the
    // callback.
    if (copy.buffer == NULL) return false;
    struct tarn_cgraph *g1 = graph;
    struct tarn_cgraph *g2 = copy.graph;
    TARN_ASSERT(g1->n_nodes == g2->n_nodes);
    if (test_node != NULL) {
        // Whole graphs, then only the requested node is compared.
        tarn_backend_graph_compute(backend1, g1);
        tarn_backend_graph_compute(backend2, g2);
        // Linear search for the node's index, which matches in both graphs because the copy keeps
        // node order.
        int idx = -1;
        for (int i = 0; i < g1->n_nodes && idx == -1; i++) {
            if (g1->nodes[i] == test_node) idx = i;
        }
        TARN_ASSERT(idx != -1);
        callback(idx, g1->nodes[idx], g2->nodes[idx], user_data);
    } else {
        for (int i = 0; i < g1->n_nodes; i++) {
            struct tarn_tensor *t1 = g1->nodes[i];
            struct tarn_tensor *t2 = g2->nodes[i];
            TARN_ASSERT(t1->op == t2->op && same_layout(t1, t2));
            // One-node views run each node separately on both backends, so the callback sees
            // results after every step.
            struct tarn_cgraph g1v = tarn_graph_view(g1, i, i + 1);
            struct tarn_cgraph g2v = tarn_graph_view(g2, i, i + 1);
            tarn_backend_graph_compute(backend1, &g1v);
            tarn_backend_graph_compute(backend2, &g2v);
            // View nodes are computed but not reported, since their data belongs to their source.
            if (tarn_op_is_view(t1->op)) continue;
            // A callback returning false ends the comparison early, and the function still returns
            // true.
            if (!callback(i, t1, t2, user_data)) break;
        }
    }
    tarn_backend_graph_copy_free(copy);
    return true;
}
