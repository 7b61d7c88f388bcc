// Single-element reads and writes of host tensors, converting among I8, I16,
// I32, F16, BF16 and F32. Not used by graphs: a tool's or a test's way in.
#include <stdint.h>
#include <string.h>

#include "tarn-backend.h"
#include "tarn-cpu.h"

// ---- checks and addressing ----

static bool is_accessible_type(tarn_type type) {
    // The six types that load_f32, load_i32, store_f32 and store_i32 all handle; check_accessible
    // aborts on any other type, so the public entry points never reach the conversions' fatal
    // default branches.
    switch (type) {
        case TARN_TYPE_I8:
        case TARN_TYPE_I16:
        case TARN_TYPE_I32:
        case TARN_TYPE_F16:
        case TARN_TYPE_BF16:
        case TARN_TYPE_F32:
            return true;
        default:
            return false;
    }
}

// func names the public entry point in the fatal message.
static void check_accessible(const tarn_tensor *t, const char *func) {
    // The pointer is asserted before t->type is read for the type check below.
    TARN_ASSERT(t != NULL);
    if (!is_accessible_type(t->type)) {
        TARN_ABORT("%s: element access to type %s is not supported", func, tarn_type_name(t->type));
    }
    // Elements are read and written through t->data in this process, so the tensor needs storage
    // and, when it lives in a buffer, a host buffer.
    TARN_ASSERT(t->data != NULL);
    TARN_ASSERT(t->buffer == NULL || tarn_backend_buffer_is_host(t->buffer));
}

static char *element_nd(const tarn_tensor *t, int i0, int i1, int i2, int i3) {
    // Each coordinate is checked against its own extent, so a coordinate past the end fails even
    // when the byte offset would still fall inside the data.
    TARN_ASSERT(i0 >= 0 && i0 < t->ne[0] && i1 >= 0 && i1 < t->ne[1]);
    TARN_ASSERT(i2 >= 0 && i2 < t->ne[2] && i3 >= 0 && i3 < t->ne[3]);
    // Byte strides make views and permuted tensors work; for a contiguous 4x3 F32 tensor, element
    // (1, 2) lies at 1*4 + 2*16 = 36 bytes.
    return (char *)t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// Flat index to coordinates, so strided and permuted tensors are walked in
// the same order as contiguous ones.
static char *element_1d(const tarn_tensor *t, int i) {
    // The flat index is bounded by the element count, then split into coordinates and checked
    // again by element_nd.
    TARN_ASSERT(i >= 0 && i < tarn_nelements(t));
    int64_t i0, i1, i2, i3;
    tarn_unravel_index(t, i, &i0, &i1, &i2, &i3);
    return element_nd(t, (int)i0, (int)i1, (int)i2, (int)i3);
}

// ---- conversions ----

// Truncates toward zero into [lo, hi]; NaN gives 0. The bounds are tested
// in float first because an out-of-range cast is undefined.
static int32_t float_to_int(float x, int32_t lo, int32_t hi) {
    // Only NaN compares unequal to itself.
    if (x != x) return 0;
    // The comparisons are done in float: (float)INT32_MAX rounds up to 2147483648, so 3e9 returns
    // INT32_MAX here instead of reaching a cast that cannot represent it.
    if (x <= (float)lo) return lo;
    if (x >= (float)hi) return hi;
    // The cast truncates toward zero: -2.7 gives -2 and 2.7 gives 2.
    return (int32_t)x;
}

static int32_t clamp_int(int32_t v, int32_t lo, int32_t hi) {
    // For example, 300 clamped to the I8 range gives 127, and -300 gives -128.
    return v < lo ? lo : v > hi ? hi : v;
}

// I8 and I16 values convert exactly; I32 values above 2^24 in magnitude round to the nearest
// float.
static float load_f32(tarn_type type, const char *p) {
    switch (type) {
        case TARN_TYPE_I8:
            return (float)*(const int8_t *)p;
        case TARN_TYPE_I16:
            return (float)*(const int16_t *)p;
        case TARN_TYPE_I32:
            return (float)*(const int32_t *)p;
        case TARN_TYPE_F16:
            return tarn_fp16_to_fp32(*(const tarn_fp16_t *)p);
        case TARN_TYPE_BF16:
            return tarn_bf16_to_fp32(*(const tarn_bf16_t *)p);
        case TARN_TYPE_F32:
            return *(const float *)p;
        default:
            TARN_FATAL_ERROR();
    }
}

// Integer types are read without going through float, so an I32 such as 16777217 comes back exact;
// float types truncate and saturate, so F16 -3.5 gives -3.
static int32_t load_i32(tarn_type type, const char *p) {
    switch (type) {
        case TARN_TYPE_I8:
            return *(const int8_t *)p;
        case TARN_TYPE_I16:
            return *(const int16_t *)p;
        case TARN_TYPE_I32:
            return *(const int32_t *)p;
        default:
            return float_to_int(load_f32(type, p), INT32_MIN, INT32_MAX);
    }
}

// Integer destinations saturate to their own range: 200.7 stored as I8 gives 127 and -1.9 gives
// -1; F16 and BF16 round with the library's conversions.
static void store_f32(tarn_type type, char *p, float x) {
    switch (type) {
        case TARN_TYPE_I8:
            *(int8_t *)p = (int8_t)float_to_int(x, INT8_MIN, INT8_MAX);
            break;
        case TARN_TYPE_I16:
            *(int16_t *)p = (int16_t)float_to_int(x, INT16_MIN, INT16_MAX);
            break;
        case TARN_TYPE_I32:
            *(int32_t *)p = float_to_int(x, INT32_MIN, INT32_MAX);
            break;
        case TARN_TYPE_F16:
            *(tarn_fp16_t *)p = tarn_fp32_to_fp16(x);
            break;
        case TARN_TYPE_BF16:
            *(tarn_bf16_t *)p = tarn_fp32_to_bf16(x);
            break;
        case TARN_TYPE_F32:
            *(float *)p = x;
            break;
        default:
            TARN_FATAL_ERROR();
    }
}

// Integer destinations clamp without going through float; float destinations take (float)v, so I32
// 16777217 stored as F32 becomes 16777216.
static void store_i32(tarn_type type, char *p, int32_t v) {
    switch (type) {
        case TARN_TYPE_I8:
            *(int8_t *)p = (int8_t)clamp_int(v, INT8_MIN, INT8_MAX);
            break;
        case TARN_TYPE_I16:
            *(int16_t *)p = (int16_t)clamp_int(v, INT16_MIN, INT16_MAX);
            break;
        case TARN_TYPE_I32:
            *(int32_t *)p = v;
            break;
        default:
            store_f32(type, p, (float)v);
            break;
    }
}

// ---- whole tensors ----

// Copies the one stored element in elem (already converted) to every
// element, walking rows so that views with any strides are covered.
static void fill(tarn_tensor *t, const char *elem) {
    const size_t size = tarn_type_size(t->type);
    for (int64_t i3 = 0; i3 < t->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < t->ne[2]; i2++) {
            for (int64_t i1 = 0; i1 < t->ne[1]; i1++) {
                char *row = (char *)t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
                // Each element is copied at its own nb[0] offset, so strided rows are filled too.
                for (int64_t i0 = 0; i0 < t->ne[0]; i0++) memcpy(row + i0 * t->nb[0], elem, size);
            }
        }
    }
}

tarn_tensor *tarn_set_i32(tarn_tensor *tensor, int32_t value) {
    check_accessible(tensor, __func__);
    // Four bytes covers the widest accessible type; the store writes and fill copies only the
    // tensor's type size.
    char elem[sizeof(int32_t)];
    // The value is converted once, so every element receives identical bits.
    store_i32(tensor->type, elem, value);
    fill(tensor, elem);
    return tensor;
}

tarn_tensor *tarn_set_f32(tarn_tensor *tensor, float value) {
    check_accessible(tensor, __func__);
    char elem[sizeof(float)];
    store_f32(tensor->type, elem, value);
    fill(tensor, elem);
    return tensor;
}

tarn_tensor *tarn_new_i32(tarn_context *ctx, int32_t value) {
    // The tensor is written at once, so the context has to allocate data.
    TARN_ASSERT(!tarn_get_no_alloc(ctx));
    return tarn_set_i32(tarn_new_tensor_1d(ctx, TARN_TYPE_I32, 1), value);
}

tarn_tensor *tarn_new_f32(tarn_context *ctx, float value) {
    TARN_ASSERT(!tarn_get_no_alloc(ctx));
    return tarn_set_f32(tarn_new_tensor_1d(ctx, TARN_TYPE_F32, 1), value);
}

// ---- single elements ----

int32_t tarn_get_i32_1d(const tarn_tensor *tensor, int i) {
    // The flat index follows tarn_unravel_index order, so a permuted view is walked in the same
    // order as a contiguous one.
    check_accessible(tensor, __func__);
    return load_i32(tensor->type, element_1d(tensor, i));
}

void tarn_set_i32_1d(const tarn_tensor *tensor, int i, int32_t value) {
    check_accessible(tensor, __func__);
    store_i32(tensor->type, element_1d(tensor, i), value);
}

float tarn_get_f32_1d(const tarn_tensor *tensor, int i) {
    check_accessible(tensor, __func__);
    return load_f32(tensor->type, element_1d(tensor, i));
}

void tarn_set_f32_1d(const tarn_tensor *tensor, int i, float value) {
    check_accessible(tensor, __func__);
    store_f32(tensor->type, element_1d(tensor, i), value);
}

// The coordinates address the element through byte strides, with each one checked against its
// extent.
int32_t tarn_get_i32_nd(const tarn_tensor *tensor, int i0, int i1, int i2, int i3) {
    check_accessible(tensor, __func__);
    return load_i32(tensor->type, element_nd(tensor, i0, i1, i2, i3));
}

void tarn_set_i32_nd(const tarn_tensor *tensor, int i0, int i1, int i2, int i3, int32_t value) {
    check_accessible(tensor, __func__);
    store_i32(tensor->type, element_nd(tensor, i0, i1, i2, i3), value);
}

float tarn_get_f32_nd(const tarn_tensor *tensor, int i0, int i1, int i2, int i3) {
    check_accessible(tensor, __func__);
    return load_f32(tensor->type, element_nd(tensor, i0, i1, i2, i3));
}

void tarn_set_f32_nd(const tarn_tensor *tensor, int i0, int i1, int i2, int i3, float value) {
    check_accessible(tensor, __func__);
    store_f32(tensor->type, element_nd(tensor, i0, i1, i2, i3), value);
}
