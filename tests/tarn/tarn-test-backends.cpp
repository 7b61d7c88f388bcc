// tarn-test-backends.cpp: plain C++ test backends, a counting buffer type and log capture for the tarn tests.

#include "tarn-test-backends.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>

// ---- reference kernels ----

static float *elem(const tarn_tensor *t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    // Returns the address of element (i0, i1, i2, i3) by adding each index times that dimension's
    // byte stride nb to data. Because it uses strides and not a dense index, it also reads views
    // and permuted tensors correctly. It always treats the element as a float.
    return (float *)((char *)t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

template <typename F>
static void for_each_index(const tarn_tensor *t, F f) {
    // Visits every index of t with i0 innermost and i3 outermost. For a contiguous tensor this is
    // memory order. The CONT copy relies on this order matching on both sides.
    for (int64_t i3 = 0; i3 < t->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < t->ne[2]; i2++)
            for (int64_t i1 = 0; i1 < t->ne[1]; i1++)
                for (int64_t i0 = 0; i0 < t->ne[0]; i0++) f(i0, i1, i2, i3);
}

// Handles ADD, SUB and MUL element by element over dst's shape. Any op that is not ADD or SUB
// falls through to multiply.
static void compute_binary(tarn_tensor *dst) {
    const tarn_tensor *a = dst->src[0];
    const tarn_tensor *b = dst->src[1];
    for_each_index(dst, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        float x                    = *elem(a, i0, i1, i2, i3);
        // Broadcasts b by taking each index modulo b's size. For example, with b->ne[1] == 1 every
        // i1 reads b's row 0, so a single row is added to all rows of a.
        float y                    = *elem(b, i0 % b->ne[0], i1 % b->ne[1], i2 % b->ne[2], i3 % b->ne[3]);
        float r                    = dst->op == TARN_OP_ADD ? x + y : dst->op == TARN_OP_SUB ? x - y : x * y;
        *elem(dst, i0, i1, i2, i3) = r;
    });
}

// Handles SCALE as x * s + bias and SQRT as sqrtf(x). Any other op routed here would copy x
// unchanged.
static void compute_unary(tarn_tensor *dst) {
    const tarn_tensor *a = dst->src[0];
    // Op args 0 and 1 are read for every op, but only SCALE uses them.
    float s              = tarn_get_op_args_f32(dst, 0);
    float bias           = tarn_get_op_args_f32(dst, 1);
    for_each_index(dst, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        float x                    = *elem(a, i0, i1, i2, i3);
        float r                    = dst->op == TARN_OP_SCALE ? x * s + bias : dst->op == TARN_OP_SQRT ? sqrtf(x) : x;
        *elem(dst, i0, i1, i2, i3) = r;
    });
}

// CONT copies in row-major element order, whatever the source layout.
static void compute_cont(tarn_tensor *dst) {
    // Gathers a into a flat list in i0-fastest order, then writes it into dst in the same order.
    // Shapes may differ as long as the element counts match; a 2x3 source fills a 3x2 destination
    // in the same sequence.
    const tarn_tensor *a = dst->src[0];
    std::vector<float> flat;
    for_each_index(a,
                   [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) { flat.push_back(*elem(a, i0, i1, i2, i3)); });
    // k walks flat in step with dst's visit order.
    size_t k = 0;
    for_each_index(dst,
                   [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) { *elem(dst, i0, i1, i2, i3) = flat[k++]; });
}

// Joins a and b along dimension dim. Each dst index below a's size on that dimension reads a; the
// rest read b at an index shifted back by a's size.
static void compute_concat(tarn_tensor *dst) {
    const tarn_tensor *a = dst->src[0];
    const tarn_tensor *b = dst->src[1];
    // dim indexes idx below, so it must be 0..3.
    int dim              = tarn_get_op_args_i32(dst, 0);
    for_each_index(dst, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        int64_t idx[4]         = {i0, i1, i2, i3};
        const tarn_tensor *src = a;
        // With a->ne[dim] == 3, dst index 4 on dim becomes index 1 of b, while index 2 stays in a.
        if (idx[dim] >= a->ne[dim]) {
            idx[dim] -= a->ne[dim];
            src = b;
        }
        *elem(dst, i0, i1, i2, i3) = *elem(src, idx[0], idx[1], idx[2], idx[3]);
    });
}

// dst[m, n] = sum_k a[k, m] * b[k, n], accumulated in double.
static void compute_mul_mat(tarn_tensor *dst) {
    const tarn_tensor *a = dst->src[0];
    const tarn_tensor *b = dst->src[1];
    // m and n are dst's first two indices. Each output element gets its own dot product over k,
    // which runs along a->ne[0]; a and b must share that length.
    for_each_index(dst, [&](int64_t m, int64_t n, int64_t i2, int64_t i3) {
        double sum = 0.0;
        for (int64_t k = 0; k < a->ne[0]; k++) {
            // a's upper two indices are taken modulo its sizes, so one a can be broadcast across
            // several batches of b; b is indexed directly.
            sum += (double)*elem(a, k, m, i2 % a->ne[2], i3 % a->ne[3]) * *elem(b, k, n, i2, i3);
        }
        *elem(dst, m, n, i2, i3) = (float)sum;
    });
}

// NONE marks leaf tensors, and view ops only reinterpret memory, so neither needs computing and
// every device accepts them.
static bool is_view_or_none(tarn_op op) {
    return op == TARN_OP_NONE || tarn_op_is_view(op);
}

// Dispatches one node to its reference kernel. Any op outside the handled set aborts with its
// name, so an unexpected op fails loudly instead of leaving dst unwritten.
static void compute_node(tarn_tensor *node) {
    switch (node->op) {
        case TARN_OP_ADD:
        case TARN_OP_SUB:
        case TARN_OP_MUL:
            compute_binary(node);
            break;
        case TARN_OP_SCALE:
        case TARN_OP_SQRT:
            compute_unary(node);
            break;
        case TARN_OP_CONT:
            compute_cont(node);
            break;
        case TARN_OP_CONCAT:
            compute_concat(node);
            break;
        case TARN_OP_MUL_MAT:
            compute_mul_mat(node);
            break;
        default:
            TARN_ABORT("test backend: unsupported operation %s", tarn_op_name(node->op));
    }
}

// Exactly the ops compute_node handles. It is both the CPU backend's run list and its supports_op
// answer.
static const std::set<tarn_op> cpu_ops = {TARN_OP_ADD,  TARN_OP_SUB,  TARN_OP_MUL,    TARN_OP_SCALE,
                                          TARN_OP_SQRT, TARN_OP_CONT, TARN_OP_CONCAT, TARN_OP_MUL_MAT};

// ---- backends ----

struct test_backend_context {
    // Ops this backend may run; graph_compute asserts every computed node is in this set.
    std::set<tarn_op> ops;
    // Counters shared by every backend of the same device kind; they are not owned here.
    test_backend_stats *stats;
    // Read by dev_offload_op through device_ops, not by the backend itself.
    bool offload;
};

// One identifier shared by every backend this file creates.
static tarn_guid test_guid = {0x74, 0x65, 0x73, 0x74, 0x2d, 0x62, 0x61, 0x63,
                              0x6b, 0x65, 0x6e, 0x64, 0x00, 0x00, 0x00, 0x01};

static const char *backend_get_name(tarn_backend_t backend) {
    return tarn_backend_dev_name(backend->device);
}

static void backend_free(tarn_backend_t backend) {
    // Both objects come from new in make_backend, so both are released with delete. The context
    // goes first because it is reached through the backend.
    delete (test_backend_context *)backend->context;
    delete backend;
}

// Computes nodes in graph order, so sources placed earlier in the graph are ready. It counts one
// graph call, and one node for each node actually computed.
static tarn_status backend_graph_compute(tarn_backend_t backend, tarn_cgraph *cgraph) {
    auto *ctx = (test_backend_context *)backend->context;
    ctx->stats->graph_computes++;
    for (int i = 0; i < cgraph->n_nodes; i++) {
        tarn_tensor *node = cgraph->nodes[i];
        // Views and leaves are skipped and not counted in nodes_computed.
        if (is_view_or_none(node->op)) continue;
        // Catches scheduling that sends a node to a backend whose op set lacks it.
        TARN_ASSERT(ctx->ops.count(node->op) && "operation reached a backend that cannot run it");
        compute_node(node);
        ctx->stats->nodes_computed++;
    }
    return TARN_STATUS_SUCCESS;
}

// Events of the accelerator: the test backends finish every call at once, so they only count.
static void backend_event_record(tarn_backend_t backend, tarn_backend_event_t event) {
    ((test_backend_context *)backend->context)->stats->events_recorded++;
}

// Counted in the same events_waited counter as acc_event_synchronize.
static void backend_event_wait(tarn_backend_t backend, tarn_backend_event_t event) {
    ((test_backend_context *)backend->context)->stats->events_waited++;
}

// Only get_name, free, graph_compute and the two event hooks are provided; every other slot is
// NULL.
static const tarn_backend_i test_backend_i = {
    /* .get_name           = */ backend_get_name,
    /* .free               = */ backend_free,
    /* .set_tensor_async   = */ NULL,
    /* .get_tensor_async   = */ NULL,
    /* .copy_tensor_async  = */ NULL,
    /* .synchronize        = */ NULL,
    /* .graph_plan_create  = */ NULL,
    /* .graph_plan_free    = */ NULL,
    /* .graph_plan_renew   = */ NULL,
    /* .graph_plan_compute = */ NULL,
    /* .graph_compute      = */ backend_graph_compute,
    /* .event_record       = */ backend_event_record,
    /* .event_wait         = */ backend_event_wait,
    /* .graph_optimize     = */ NULL,
};

// ---- accelerator buffer type (not host memory) ----

static test_backend_stats acc_stats;
// Shared accelerator counters. Tests read them to see how many copies and events crossed the
// accelerator boundary.
test_backend_stats &test_acc_stats(void) {
    return acc_stats;
}

// The context is the block from aligned_alloc in acc_buft_alloc, so free matches it.
static void acc_buffer_free(tarn_backend_buffer_t buffer) {
    free(buffer->context);
}
static void *acc_buffer_get_base(tarn_backend_buffer_t buffer) {
    return buffer->context;
}

// tensor->data is already an address inside this buffer, so offset is relative to the tensor.
// Unlike set and get, memset is not counted.
static void acc_buffer_memset(tarn_backend_buffer_t, tarn_tensor *tensor, uint8_t value, size_t offset, size_t size) {
    memset((char *)tensor->data + offset, value, size);
}

// Counts each host-to-buffer write so tests can check how many uploads happened.
static void acc_buffer_set(tarn_backend_buffer_t, tarn_tensor *tensor, const void *data, size_t offset, size_t size) {
    acc_stats.set_calls++;
    memcpy((char *)tensor->data + offset, data, size);
}

static void acc_buffer_get(tarn_backend_buffer_t, const tarn_tensor *tensor, void *data, size_t offset, size_t size) {
    acc_stats.get_calls++;
    memcpy(data, (const char *)tensor->data + offset, size);
}

// Clears the whole requested size, not the rounded-up allocation.
static void acc_buffer_clear(tarn_backend_buffer_t buffer, uint8_t value) {
    memset(buffer->context, value, buffer->size);
}

// Provides free, get_base, memset, set, get and clear; init_tensor, cpy_tensor and reset stay
// NULL.
static const tarn_backend_buffer_i acc_buffer_i = {
    /* .free_buffer   = */ acc_buffer_free,
    /* .get_base      = */ acc_buffer_get_base,
    /* .init_tensor   = */ NULL,
    /* .memset_tensor = */ acc_buffer_memset,
    /* .set_tensor    = */ acc_buffer_set,
    /* .get_tensor    = */ acc_buffer_get,
    /* .cpy_tensor    = */ NULL,
    /* .clear         = */ acc_buffer_clear,
    /* .reset         = */ NULL,
};

static const char *acc_buft_name(tarn_backend_buffer_type_t) {
    return "TestAccBuf";
}

static tarn_backend_buffer_t acc_buft_alloc(tarn_backend_buffer_type_t buft, size_t size) {
    // Rounds the size up to a multiple of 64, as aligned_alloc requires; for example, 100 bytes
    // becomes 128. The buffer still records the unrounded size.
    void *data = aligned_alloc(64, (size + 63) / 64 * 64);
    if (data == NULL) return NULL;
    // The raw block becomes the buffer context, which get_base and free read back.
    return tarn_backend_buffer_init(buft, acc_buffer_i, data, size);
}

static size_t acc_buft_alignment(tarn_backend_buffer_type_t) {
    return 64;
}

// device stays NULL until link_regs points it at the accelerator device.
static tarn_backend_buffer_type acc_buft = {
    /* .iface = */ {
        /* .get_name       = */ acc_buft_name,
        /* .alloc_buffer   = */ acc_buft_alloc,
        /* .get_alignment  = */ acc_buft_alignment,
        /* .get_max_size   = */ NULL,
        /* .get_alloc_size = */ NULL,
        /* .is_host        = */ NULL,
    },
    /* .device  = */ NULL,
    /* .context = */ NULL,
};

// Returns the single static accelerator buffer type; every call yields the same pointer.
tarn_backend_buffer_type_t test_acc_buffer_type(void) {
    return &acc_buft;
}

// ---- devices and registry entries ----

struct test_device_context {
    const char *name;
    enum tarn_backend_dev_type type;
};

static const char *dev_get_name(tarn_backend_dev_t dev) {
    return ((test_device_context *)dev->context)->name;
}
static const char *dev_get_description(tarn_backend_dev_t dev) {
    return "test device";
}

// Both the free and total memory sizes are reported as 0.
static void dev_get_memory(tarn_backend_dev_t, size_t *free, size_t *total) {
    *free  = 0;
    *total = 0;
}

static enum tarn_backend_dev_type dev_get_type(tarn_backend_dev_t dev) {
    return ((test_device_context *)dev->context)->type;
}

// Builds the props from the individual getters so both paths report the same values.
static void dev_get_props(tarn_backend_dev_t dev, tarn_backend_dev_props *props) {
    props->name        = dev_get_name(dev);
    props->description = dev_get_description(dev);
    props->type        = dev_get_type(dev);
    dev_get_memory(dev, &props->memory_free, &props->memory_total);
}

static test_backend_stats cpu_stats;

static tarn_backend_t make_backend(tarn_backend_dev_t dev, const std::set<tarn_op> &ops, test_backend_stats *stats,
                                   bool offload) {
    // Copies ops into the new context, so later changes to device_ops do not affect an existing
    // backend.
    auto *ctx = new test_backend_context{ops, stats, offload};
    return new tarn_backend{&test_guid, test_backend_i, dev, ctx};
}

// Always uses the fixed CPU op set and the CPU counters.
static tarn_backend_t cpu_dev_init(tarn_backend_dev_t dev, const char *) {
    return make_backend(dev, cpu_ops, &cpu_stats, false);
}

// The operation set lives in the backend; a device answers for the backends made by the test functions.
static std::map<tarn_backend_dev_t, test_backend_context> device_ops;

// emplace inserts only when dev has no entry yet. An entry set by test_acc_backend_new is kept;
// otherwise the device gets MUL and MUL_MAT without offload. The GPU device uses this same init
// with its own key.
static tarn_backend_t acc_dev_init(tarn_backend_dev_t dev, const char *) {
    device_ops.emplace(dev, test_backend_context{{TARN_OP_MUL, TARN_OP_MUL_MAT}, &acc_stats, false});
    const test_backend_context &ctx = device_ops[dev];
    return make_backend(dev, ctx.ops, &acc_stats, ctx.offload);
}

static tarn_backend_buffer_type_t cpu_dev_buft(tarn_backend_dev_t) {
    return tarn_backend_cpu_buffer_type();
}
static tarn_backend_buffer_type_t acc_dev_buft(tarn_backend_dev_t) {
    return &acc_buft;
}

// View and NONE nodes always pass. Otherwise the answer comes from the device_ops entry, which
// operator[] creates empty if missing; a device with no entry then supports only those node kinds.
static bool dev_supports_op(tarn_backend_dev_t dev, const tarn_tensor *op) {
    if (is_view_or_none(op->op)) return true;
    const test_backend_context &ctx = device_ops[dev];
    return ctx.ops.count(op->op) != 0;
}

// The CPU device accepts any host buffer type, including the counting type below.
static bool cpu_dev_supports_buft(tarn_backend_dev_t, tarn_backend_buffer_type_t buft) {
    return tarn_backend_buft_is_host(buft);
}

// The accelerator and GPU devices accept only the single accelerator buffer type.
static bool acc_dev_supports_buft(tarn_backend_dev_t, tarn_backend_buffer_type_t buft) {
    return buft == &acc_buft;
}

// Asks to take an op only when the entry's offload flag is set and the op is in its set.
static bool dev_offload_op(tarn_backend_dev_t dev, const tarn_tensor *op) {
    const test_backend_context &ctx = device_ops[dev];
    return ctx.offload && ctx.ops.count(op->op) != 0;
}

// events_live goes up here and down in acc_event_free, so a nonzero value after a test means
// events were not freed.
static tarn_backend_event_t acc_event_new(tarn_backend_dev_t dev) {
    test_acc_stats().events_live++;
    return new tarn_backend_event{dev, NULL};
}

static void acc_event_free(tarn_backend_dev_t, tarn_backend_event_t event) {
    test_acc_stats().events_live--;
    delete event;
}

static void acc_event_synchronize(tarn_backend_dev_t, tarn_backend_event_t) {
    test_acc_stats().events_waited++;
}

// Builds one device table. The CPU variant has no events and uses host memory; the other variant
// uses the accelerator init, buffer type and events.
static tarn_backend_device_i make_device_i(bool is_cpu) {
    tarn_backend_device_i iface = {
        /* .get_name             = */ dev_get_name,
        /* .get_description      = */ dev_get_description,
        /* .get_memory           = */ dev_get_memory,
        /* .get_type             = */ dev_get_type,
        /* .get_props            = */ dev_get_props,
        /* .init_backend         = */ is_cpu ? cpu_dev_init : acc_dev_init,
        /* .get_buffer_type      = */ is_cpu ? cpu_dev_buft : acc_dev_buft,
        /* .host_buffer_type     = */ NULL,
        /* .buffer_from_host_ptr = */ NULL,
        /* .supports_op          = */ dev_supports_op,
        /* .supports_buft        = */ is_cpu ? cpu_dev_supports_buft : acc_dev_supports_buft,
        /* .offload_op           = */ dev_offload_op,
        /* .event_new            = */ is_cpu ? NULL : acc_event_new,
        /* .event_free           = */ is_cpu ? NULL : acc_event_free,
        /* .event_synchronize    = */ is_cpu ? NULL : acc_event_synchronize,
    };
    return iface;
}

// Each registry's context is its single device, set by link_regs.
static const char *reg_get_name(tarn_backend_reg_t reg) {
    return tarn_backend_dev_name((tarn_backend_dev_t)reg->context);
}
static size_t reg_get_device_count(tarn_backend_reg_t) {
    return 1;
}

// Each registry has exactly one device, so index 0 is the only valid value.
static tarn_backend_dev_t reg_get_device(tarn_backend_reg_t reg, size_t index) {
    TARN_ASSERT(index == 0);
    return (tarn_backend_dev_t)reg->context;
}

static const tarn_backend_reg_i test_reg_i = {
    /* .get_name         = */ reg_get_name,
    /* .get_device_count = */ reg_get_device_count,
    /* .get_device       = */ reg_get_device,
    /* .get_proc_address = */ NULL,
};

static test_device_context cpu_dev_ctx = {"TestCPU", TARN_BACKEND_DEVICE_TYPE_CPU};
static test_device_context acc_dev_ctx = {"TestAcc", TARN_BACKEND_DEVICE_TYPE_ACCELERATOR};
static test_device_context gpu_dev_ctx = {"TestGPU", TARN_BACKEND_DEVICE_TYPE_GPU};

// Contexts start NULL and are filled in by link_regs.
static tarn_backend_reg cpu_reg    = {TARN_BACKEND_API_VERSION, test_reg_i, NULL};
static tarn_backend_reg acc_reg    = {TARN_BACKEND_API_VERSION, test_reg_i, NULL};
static tarn_backend_reg gpu_reg    = {TARN_BACKEND_API_VERSION, test_reg_i, NULL};
static tarn_backend_device cpu_dev = {make_device_i(true), &cpu_reg, &cpu_dev_ctx};
static tarn_backend_device acc_dev = {make_device_i(false), &acc_reg, &acc_dev_ctx};
// The GPU test device shares the accelerator's operations and memory; only its type differs.
static tarn_backend_device gpu_dev = {make_device_i(false), &gpu_reg, &gpu_dev_ctx};

// Wires each registry to its device and the accelerator buffer type to its device. Every public
// entry calls it first, and repeat calls set the same values.
static void link_regs(void) {
    cpu_reg.context = &cpu_dev;
    acc_reg.context = &acc_dev;
    gpu_reg.context = &gpu_dev;
    acc_buft.device = &acc_dev;
}

tarn_backend_reg_t test_cpu_reg(void) {
    link_regs();
    return &cpu_reg;
}

tarn_backend_reg_t test_acc_reg(void) {
    link_regs();
    return &acc_reg;
}

tarn_backend_reg_t test_gpu_reg(void) {
    link_regs();
    return &gpu_reg;
}

// Records the CPU op set in device_ops so supports_op and offload_op answer for this device, then
// creates the backend through the normal device init.
tarn_backend_t test_cpu_backend_new(void) {
    link_regs();
    device_ops[&cpu_dev] = {cpu_ops, &cpu_stats, false};
    return tarn_backend_dev_init(&cpu_dev, NULL);
}

// Lets a test choose the accelerator's ops and offload flag. The device_ops entry is overwritten
// so the device's answers match the backend; the backend is built directly, not through
// acc_dev_init.
tarn_backend_t test_acc_backend_new(const std::set<tarn_op> &ops, bool offload) {
    link_regs();
    device_ops[&acc_dev] = {ops, &acc_stats, offload};
    return make_backend(&acc_dev, ops, &acc_stats, offload);
}

// ---- counting host buffer type ----

struct counting_buft_context {
    // Zero means no limit; see counting_max_size.
    size_t max_size;
    int allocations;
};

static const char *counting_name(tarn_backend_buffer_type_t) {
    return "Counting";
}

// Counts the request before allocating, so a failed allocation is counted too. Memory comes from
// the CPU buffer type, and the buffer is then relabelled so it reports this type.
static tarn_backend_buffer_t counting_alloc(tarn_backend_buffer_type_t buft, size_t size) {
    ((counting_buft_context *)buft->context)->allocations++;
    tarn_backend_buffer_t buffer = tarn_backend_buft_alloc_buffer(tarn_backend_cpu_buffer_type(), size);
    if (buffer != NULL) buffer->buft = buft;
    return buffer;
}

static size_t counting_alignment(tarn_backend_buffer_type_t) {
    return 32;
}

// For example, max_size 0 yields SIZE_MAX, and 4096 yields 4096.
static size_t counting_max_size(tarn_backend_buffer_type_t buft) {
    size_t max_size = ((counting_buft_context *)buft->context)->max_size;
    return max_size ? max_size : SIZE_MAX;
}

static bool counting_is_host(tarn_backend_buffer_type_t) {
    return true;
}

tarn_backend_buffer_type_t test_counting_buffer_type(size_t max_size) {
    // Kept for the life of the process: buffers point at their type.
    auto *ctx  = new counting_buft_context{max_size, 0};
    auto *buft = new tarn_backend_buffer_type{
        {counting_name, counting_alloc, counting_alignment, counting_max_size, NULL, counting_is_host}, NULL, ctx};
    // Static owners release the types and contexts only at process exit; each call adds a new
    // pair.
    static std::vector<std::unique_ptr<tarn_backend_buffer_type>> keep;
    static std::vector<std::unique_ptr<counting_buft_context>> keep_ctx;
    keep.emplace_back(buft);
    keep_ctx.emplace_back(ctx);
    return buft;
}

// Reads the counter of the context behind buft, so buft must come from test_counting_buffer_type.
int test_counting_allocations(tarn_backend_buffer_type_t buft) {
    return ((counting_buft_context *)buft->context)->allocations;
}

// ---- log capture ----

static void capture_callback(tarn_log_level level, const char *text, void *user_data) {
    // A CONT message continues the previous line and is appended to it. With no earlier line, it
    // is stored as its own entry.
    auto *capture = (log_capture *)user_data;
    if (level == TARN_LOG_LEVEL_CONT && !capture->lines.empty()) {
        capture->lines.back().second += text;
        return;
    }
    capture->lines.emplace_back(level, text);
}

// Saves the current logger and installs this capture. Captures therefore nest: each restores its
// predecessor when destroyed, so they must be destroyed in reverse order.
log_capture::log_capture() {
    tarn_log_get(&prev_callback, &prev_data);
    tarn_log_set(capture_callback, this);
}

log_capture::~log_capture() {
    tarn_log_set(prev_callback, prev_data);
}

// Counts stored lines at level; CONT pieces merged into an earlier line count under that line's
// level.
int log_capture::count(tarn_log_level level) const {
    int n = 0;
    for (const auto &line : lines) n += line.first == level;
    return n;
}

// Searches the joined text, so a match may span two stored lines.
bool log_capture::contains(const std::string &text) const {
    return all().find(text) != std::string::npos;
}

// Joins lines with no separator; any newline must already be in the logged text.
std::string log_capture::all() const {
    std::string text;
    for (const auto &line : lines) text += line.second;
    return text;
}

// ---- tensor data ----

void test_set_f32(tarn_tensor *t, const std::vector<float> &values) {
    // The value count must exactly match the tensor's size in floats.
    TARN_ASSERT(values.size() * sizeof(float) == tarn_nbytes(t));
    tarn_backend_tensor_set(t, values.data(), 0, tarn_nbytes(t));
}

std::vector<float> test_get_f32(const tarn_tensor *t) {
    // Sizes the result from the tensor's byte count, one float per four bytes.
    std::vector<float> values(tarn_nbytes(t) / sizeof(float));
    tarn_backend_tensor_get(t, values.data(), 0, tarn_nbytes(t));
    return values;
}
