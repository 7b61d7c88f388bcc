// Single-element accessors: conversions into and out of every supported
// element type (truncation, saturation, half and bfloat16 rounding), flat and
// indexed access to contiguous, permuted, transposed and strided tensors
// against the test's own index arithmetic, whole-tensor fills, and the fatal
// paths (unsupported types, bad indices, missing or non-host data).
#include <gtest/gtest.h>

#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "tarn-alloc.h"
#include "tarn-backend.h"
#include "tarn-cpu.h"
#include "tarn.h"

namespace {

// Owns one context for a test's scope and frees it on destruction. With no_alloc true, new tensors
// get no data: the tests then either place them in a backend buffer or expect the data checks to
// abort.
struct ctx_holder {
    tarn_context *ctx;
    explicit ctx_holder(bool no_alloc = false) {
        tarn_context_params p = {1u << 20, NULL, no_alloc};
        ctx                   = tarn_init(p);
    }
    ~ctx_holder() { tarn_free(ctx); }
};

// These are the six element types the accessors support. ViewsMatchIndependentIndexing runs every
// view over each of them.
const tarn_type k_types[] = {TARN_TYPE_I8, TARN_TYPE_I16, TARN_TYPE_I32, TARN_TYPE_F16, TARN_TYPE_BF16, TARN_TYPE_F32};

// Binary16 decoded from its fields, independently of the library's widening.
double decode_half(uint16_t h) {
    // Worked example: 0xC180 has the sign bit set, exponent 16 and mantissa 384. That gives
    // ldexp(1408, -9) = 2.75, returned as -2.75. Subnormals are mantissa * 2^-24 with no implicit
    // bit.
    const int exponent = (h >> 10) & 0x1F;
    const int mantissa = h & 0x3FF;
    double v;
    if (exponent == 0) {
        v = ldexp(mantissa, -24);
    } else if (exponent == 31) {
        v = mantissa ? NAN : INFINITY;
    } else {
        v = ldexp(mantissa + 1024, exponent - 25);
    }
    return (h & 0x8000) ? -v : v;
}

double decode_bf16(uint16_t h) {
    // A bf16 holds the top 16 bits of an f32. Shifting it into the high half and reinterpreting it
    // gives its value exactly. memcpy does the reinterpretation without type-punning through a
    // pointer.
    const uint32_t bits = (uint32_t)h << 16;
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

// The value an element's bytes hold, read by the test itself.
double stored_value(tarn_type type, const char *p) {
    // Any type outside the five named cases is read as f32. Callers pass only the types in
    // k_types.
    switch (type) {
        case TARN_TYPE_I8:
            return *(const int8_t *)p;
        case TARN_TYPE_I16:
            return *(const int16_t *)p;
        case TARN_TYPE_I32:
            return *(const int32_t *)p;
        case TARN_TYPE_F16:
            return decode_half(*(const uint16_t *)p);
        case TARN_TYPE_BF16:
            return decode_bf16(*(const uint16_t *)p);
        default:
            return *(const float *)p;
    }
}

// Writes a small integer (exact in every type) without the accessors.
void store_small_int(tarn_type type, char *p, int v) {
    // Callers pass values from -20 to 27 (base_value). Each of these is exact even in i8 and bf16,
    // so the stored bytes never depend on rounding.
    switch (type) {
        case TARN_TYPE_I8:
            *(int8_t *)p = (int8_t)v;
            break;
        case TARN_TYPE_I16:
            *(int16_t *)p = (int16_t)v;
            break;
        case TARN_TYPE_I32:
            *(int32_t *)p = v;
            break;
        case TARN_TYPE_F16:
            *(tarn_fp16_t *)p = tarn_fp32_to_fp16((float)v);
            break;
        case TARN_TYPE_BF16:
            *(tarn_bf16_t *)p = tarn_fp32_to_bf16((float)v);
            break;
        default:
            *(float *)p = (float)v;
            break;
    }
}

// NaN never equals itself, so plain == would fail the rows whose stored value is NaN.
bool same_value(double a, double b) {
    return (isnan(a) && isnan(b)) || a == b;
}

// ---- conversions ----

struct conversion_case {
    const char *name;
    tarn_type type;
    bool from_int;   // stored with the i32 setters, else the f32 setters
    float f_in;      // input of the f32 setters
    int32_t i_in;    // input of the i32 setters
    double stored;   // value the element holds afterwards
    int32_t get_i32; // what the i32 getters return
};

// Rows pin the rounding cases. 2^24+1 needs 25 significant bits but f32 has 24, so it ties between
// 16777216 and 16777218 and goes to the even one. bf16 has 8 significant bits, so 259 ties between
// 258 and 260 and goes to 260, whose last bit is 0. Infinity read through the i32 getters gives
// INT32_MAX, NaN gives 0.
const conversion_case k_conversions[] = {
    {"f32 keeps 1.5", TARN_TYPE_F32, false, 1.5f, 0, 1.5, 1},
    {"f32 nan reads as 0", TARN_TYPE_F32, false, NAN, 0, NAN, 0},
    {"f32 -inf reads as INT32_MIN", TARN_TYPE_F32, false, -INFINITY, 0, -INFINITY, INT32_MIN},
    {"f32 from 2^24+1 rounds to even", TARN_TYPE_F32, true, 0, 16777217, 16777216.0, 16777216},
    {"i32 truncates 1.5", TARN_TYPE_I32, false, 1.5f, 0, 1, 1},
    {"i32 truncates -2.75 toward zero", TARN_TYPE_I32, false, -2.75f, 0, -2, -2},
    {"i32 stores nan as 0", TARN_TYPE_I32, false, NAN, 0, 0, 0},
    {"i32 saturates 3e9", TARN_TYPE_I32, false, 3e9f, 0, INT32_MAX, INT32_MAX},
    {"i32 saturates -3e9", TARN_TYPE_I32, false, -3e9f, 0, INT32_MIN, INT32_MIN},
    {"i32 saturates +inf", TARN_TYPE_I32, false, INFINITY, 0, INT32_MAX, INT32_MAX},
    {"i32 keeps INT32_MIN", TARN_TYPE_I32, true, 0, INT32_MIN, INT32_MIN, INT32_MIN},
    {"i32 keeps 2^24+1", TARN_TYPE_I32, true, 0, 16777217, 16777217, 16777217},
    {"i8 truncates 127.9", TARN_TYPE_I8, false, 127.9f, 0, 127, 127},
    {"i8 truncates -3.7", TARN_TYPE_I8, false, -3.7f, 0, -3, -3},
    {"i8 saturates 200.0", TARN_TYPE_I8, false, 200.0f, 0, 127, 127},
    {"i8 saturates -1000.5", TARN_TYPE_I8, false, -1000.5f, 0, -128, -128},
    {"i8 saturates int 300", TARN_TYPE_I8, true, 0, 300, 127, 127},
    {"i8 saturates int -129", TARN_TYPE_I8, true, 0, -129, -128, -128},
    {"i8 keeps -128", TARN_TYPE_I8, true, 0, -128, -128, -128},
    {"i16 saturates int 40000", TARN_TYPE_I16, true, 0, 40000, 32767, 32767},
    {"i16 saturates int -40000", TARN_TYPE_I16, true, 0, -40000, -32768, -32768},
    {"i16 keeps 12345", TARN_TYPE_I16, true, 0, 12345, 12345, 12345},
    {"i16 truncates -123.9", TARN_TYPE_I16, false, -123.9f, 0, -123, -123},
    {"f16 keeps -2.75", TARN_TYPE_F16, false, -2.75f, 0, -2.75, -2},
    {"f16 tie 1+2^-11 rounds to 1", TARN_TYPE_F16, false, 1.0f + 0x1p-11f, 0, 1.0, 1},
    {"f16 tie 1+3*2^-11 rounds up to even", TARN_TYPE_F16, false, 1.0f + 3 * 0x1p-11f, 0, 1.0 + 0x1p-9, 1},
    {"f16 overflows 70000 to inf", TARN_TYPE_F16, false, 70000.0f, 0, INFINITY, INT32_MAX},
    {"f16 keeps subnormal 2^-24", TARN_TYPE_F16, false, 0x1p-24f, 0, 0x1p-24, 0},
    {"f16 int 2049 rounds to 2048", TARN_TYPE_F16, true, 0, 2049, 2048, 2048},
    {"f16 keeps int 65504", TARN_TYPE_F16, true, 0, 65504, 65504, 65504},
    {"f16 int 65520 rounds to inf", TARN_TYPE_F16, true, 0, 65520, INFINITY, INT32_MAX},
    {"bf16 tie 1.00390625 rounds to 1", TARN_TYPE_BF16, false, 1.00390625f, 0, 1.0, 1},
    {"bf16 tie 1.01171875 rounds up to even", TARN_TYPE_BF16, false, 1.01171875f, 0, 1.015625, 1},
    {"bf16 keeps -2.75", TARN_TYPE_BF16, false, -2.75f, 0, -2.75, -2},
    {"bf16 int 257 rounds to 256", TARN_TYPE_BF16, true, 0, 257, 256, 256},
    {"bf16 int 259 rounds to 260", TARN_TYPE_BF16, true, 0, 259, 260, 260},
};

// The row's from_int flag picks exactly one setter family, so each row tests a single input path.
void set_1d(const conversion_case &c, const tarn_tensor *t, int i) {
    if (c.from_int) {
        tarn_set_i32_1d(t, i, c.i_in);
    } else {
        tarn_set_f32_1d(t, i, c.f_in);
    }
}

// Only the first two indices vary, because the conversion tensor is 2-D.
void set_nd(const conversion_case &c, const tarn_tensor *t, int i0, int i1) {
    if (c.from_int) {
        tarn_set_i32_nd(t, i0, i1, 0, 0, c.i_in);
    } else {
        tarn_set_f32_nd(t, i0, i1, 0, 0, c.f_in);
    }
}

void expect_reads(const conversion_case &c, const tarn_tensor *t, int i0, int i1) {
    // The byte address comes from the strides, independent of the accessors. For the contiguous 3
    // x 2 tensor, flat = i0 + 3 * i1, so (1, 1) is flat 4, matching set_1d's index.
    const char *p = (const char *)t->data + i0 * t->nb[0] + i1 * t->nb[1];
    EXPECT_TRUE(same_value(stored_value(c.type, p), c.stored)) << stored_value(c.type, p);
    const int flat = i0 + i1 * (int)t->ne[0];
    // The expected value is rounded to float first, because the f32 getters return a float. For
    // example, INT32_MAX compares as 2^31.
    EXPECT_TRUE(same_value(tarn_get_f32_1d(t, flat), (float)c.stored)) << tarn_get_f32_1d(t, flat);
    EXPECT_TRUE(same_value(tarn_get_f32_nd(t, i0, i1, 0, 0), (float)c.stored));
    EXPECT_EQ(tarn_get_i32_1d(t, flat), c.get_i32);
    EXPECT_EQ(tarn_get_i32_nd(t, i0, i1, 0, 0), c.get_i32);
}

// Every element except (i0, i1) still holds the sentinel bytes.
void expect_others_untouched(const tarn_tensor *t, int i0, int i1) {
    // Each sentinel element is size bytes of 0x5A. The check proves a setter wrote only its own
    // element's bytes.
    const size_t size = tarn_type_size(t->type);
    const std::vector<char> sentinel(size, 0x5A);
    for (int j1 = 0; j1 < t->ne[1]; j1++) {
        for (int j0 = 0; j0 < t->ne[0]; j0++) {
            if (j0 == i0 && j1 == i1) continue;
            const char *p = (const char *)t->data + j0 * t->nb[0] + j1 * t->nb[1];
            EXPECT_EQ(memcmp(p, sentinel.data(), size), 0) << "element " << j0 << "," << j1;
        }
    }
}

// Each row is written three ways on a fresh 3 x 2 tensor: the flat setter, the indexed setter and
// the whole-tensor fill. The fill is checked on all six elements.
TEST(Accessors, ConversionsThroughFlatIndexedAndFillForms) {
    for (const conversion_case &c : k_conversions) {
        SCOPED_TRACE(c.name);
        ctx_holder h;
        tarn_tensor *t = tarn_new_tensor_2d(h.ctx, c.type, 3, 2);

        // The sentinel is reset before each form, so bytes left by an earlier form cannot mask or
        // fake the next result.
        memset(t->data, 0x5A, tarn_nbytes(t));
        set_1d(c, t, 4); // (1, 1)
        expect_reads(c, t, 1, 1);
        expect_others_untouched(t, 1, 1);

        memset(t->data, 0x5A, tarn_nbytes(t));
        set_nd(c, t, 2, 0);
        expect_reads(c, t, 2, 0);
        expect_others_untouched(t, 2, 0);

        memset(t->data, 0x5A, tarn_nbytes(t));
        // Both fill setters return the tensor they filled.
        tarn_tensor *r = c.from_int ? tarn_set_i32(t, c.i_in) : tarn_set_f32(t, c.f_in);
        EXPECT_EQ(r, t);
        for (int i1 = 0; i1 < 2; i1++) {
            for (int i0 = 0; i0 < 3; i0++) expect_reads(c, t, i0, i1);
        }
    }
}

// Scalar constructors give one-element, one-dimensional tensors. Reading -2.5f through the i32
// getter truncates it toward zero to -2.
TEST(Accessors, NewScalarsHoldTheirValue) {
    ctx_holder h;
    tarn_tensor *ti = tarn_new_i32(h.ctx, -123456789);
    ASSERT_NE(ti, nullptr);
    EXPECT_EQ(ti->type, TARN_TYPE_I32);
    EXPECT_EQ(tarn_nelements(ti), 1);
    EXPECT_EQ(tarn_n_dims(ti), 1);
    EXPECT_EQ(*(const int32_t *)ti->data, -123456789);
    EXPECT_EQ(tarn_get_i32_1d(ti, 0), -123456789);

    tarn_tensor *tf = tarn_new_f32(h.ctx, -2.5f);
    ASSERT_NE(tf, nullptr);
    EXPECT_EQ(tf->type, TARN_TYPE_F32);
    EXPECT_EQ(tarn_nelements(tf), 1);
    EXPECT_EQ(*(const float *)tf->data, -2.5f);
    EXPECT_EQ(tarn_get_f32_nd(tf, 0, 0, 0, 0), -2.5f);
    EXPECT_EQ(tarn_get_i32_1d(tf, 0), -2);
}

TEST(Accessors, HostBackendBufferTensor) {
    // The no_alloc context leaves the tensor without data until the CPU buffer type allocates it.
    // This shows the accessors work on host backend memory.
    ctx_holder h(true);
    tarn_tensor *t          = tarn_new_tensor_1d(h.ctx, TARN_TYPE_F16, 8);
    tarn_backend_buffer_t b = tarn_backend_alloc_ctx_tensors_from_buft(h.ctx, tarn_backend_cpu_buffer_type());
    ASSERT_NE(b, nullptr);
    tarn_set_f32(t, 0.5f);
    // An i32 written into an f16 element is checked through the getter and also by decoding the
    // raw half, so a matching pair of bugs cannot pass.
    tarn_set_i32_1d(t, 7, -3);
    EXPECT_EQ(tarn_get_f32_1d(t, 0), 0.5f);
    EXPECT_EQ(tarn_get_f32_1d(t, 7), -3.0f);
    EXPECT_EQ(decode_half(((const uint16_t *)t->data)[7]), -3.0);
    // The buffer is freed here, before the holder frees the context at scope end.
    tarn_backend_buffer_free(b);
}

// ---- non-contiguous tensors ----

// A view of the base [4, 3, 2, 2] tensor and, for each of its coordinates,
// the flat index of the base element it shows, computed from the view's
// definition rather than from its strides.
struct view_case {
    // base_flat maps view coordinates to the base element's flat index, derived from how the view
    // was built rather than from its nb strides.
    const char *name;
    std::function<tarn_tensor *(tarn_context *, tarn_tensor *)> make;
    std::function<int64_t(const int64_t j[4])> base_flat;
};

// Flat index in the contiguous [4, 3, 2, 2] base. For example, (1, 2, 1, 0) maps to 1 + 4 * (2 + 3
// * 1) = 21.
int64_t flat4(int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return i0 + 4 * (i1 + 3 * (i2 + 2 * i3));
}

// Transpose: the reshaped base is 12 x 4, so view (j0, j1) is base (j1, j0), which is j1 + 12 *
// j0. Inner columns: the offset of nb[0] skips column 0, and the row and plane strides are kept,
// so 4 planes of 12 cover both outer dimensions. Odd rows: the offset is one row and the stride is
// two rows, giving 6 of the 12 rows.
const view_case k_views[] = {
    {"contiguous", [](tarn_context *, tarn_tensor *b) { return b; },
     [](const int64_t j[4]) { return flat4(j[0], j[1], j[2], j[3]); }},
    // Base dimension k moves to axis_k: base index k is view index axis_k.
    {"permute 1,2,0,3", [](tarn_context *ctx, tarn_tensor *b) { return tarn_permute(ctx, b, 1, 2, 0, 3); },
     [](const int64_t j[4]) { return flat4(j[1], j[2], j[0], j[3]); }},
    {"transpose of 12 x 4",
     [](tarn_context *ctx, tarn_tensor *b) { return tarn_transpose(ctx, tarn_reshape_2d(ctx, b, 12, 4)); },
     [](const int64_t j[4]) { return j[1] + 12 * j[0]; }},
    // Columns 1 and 2 of every row, as 2 x 3 x 4 (planes of 12 elements).
    {"inner columns",
     [](tarn_context *ctx, tarn_tensor *b) { return tarn_view_3d(ctx, b, 2, 3, 4, b->nb[1], b->nb[2], b->nb[0]); },
     [](const int64_t j[4]) { return (j[0] + 1) + 4 * j[1] + 12 * j[2]; }},
    // Rows 1, 3, ..., 11, first three columns.
    {"odd rows", [](tarn_context *ctx, tarn_tensor *b) { return tarn_view_2d(ctx, b, 3, 6, 2 * b->nb[1], b->nb[1]); },
     [](const int64_t j[4]) { return j[0] + 4 * (2 * j[1] + 1); }},
    // The inner columns with their dimensions rotated: view index k is
    // inner-columns index (j2, j0, j1).
    {"permuted inner columns",
     [](tarn_context *ctx, tarn_tensor *b) {
         // Dimension k of the inner-columns view moves to axis k of (2, 0, 1). Inner j0 becomes
         // view j2, inner j1 becomes view j0, and inner j2 becomes view j1, which yields the
         // mapping below.
         return tarn_permute(ctx, tarn_view_3d(ctx, b, 2, 3, 4, b->nb[1], b->nb[2], b->nb[0]), 2, 0, 1, 3);
     },
     [](const int64_t j[4]) { return (j[2] + 1) + 4 * j[0] + 12 * j[1]; }},
};

// This is 4 * 3 * 2 * 2, the element count of the base tensor.
const int k_base_n = 48;

// Each base element gets a distinct value from -20 to 27, negatives included. Later writes reach
// at most ±107 (60 + 47), still exact in i8 and bf16.
int base_value(int64_t flat) {
    return (int)flat - 20;
}

// The base is written by contiguous flat offset, bypassing the accessors, so every read through
// the view tests them.
void fill_base(tarn_tensor *base) {
    const size_t size = tarn_type_size(base->type);
    for (int64_t f = 0; f < k_base_n; f++) store_small_int(base->type, (char *)base->data + f * size, base_value(f));
}

double base_at(const tarn_tensor *base, int64_t flat) {
    // The base is a fresh 4-D tensor, so flat * element size addresses it.
    return stored_value(base->type, (const char *)base->data + flat * tarn_type_size(base->type));
}

// Calls visit(flat index in the view, view coordinates) in flat order.
void for_each_element(const tarn_tensor *v, const std::function<void(int, const int64_t j[4])> &visit) {
    // j[0] runs innermost, so i follows the flat order over the view's shape, the order the 1d
    // accessors index by.
    int i = 0;
    int64_t j[4];
    for (j[3] = 0; j[3] < v->ne[3]; j[3]++) {
        for (j[2] = 0; j[2] < v->ne[2]; j[2]++) {
            for (j[1] = 0; j[1] < v->ne[1]; j[1]++) {
                for (j[0] = 0; j[0] < v->ne[0]; j[0]++) visit(i++, j);
            }
        }
    }
}

// Every base element outside the view still holds its original value.
void expect_outside_untouched(const tarn_tensor *base, const std::vector<bool> &in_view) {
    // Uses the in_view marks from the read pass. Any base element no view coordinate maps to must
    // keep base_value.
    for (int64_t f = 0; f < k_base_n; f++) {
        if (!in_view[f]) {
            EXPECT_EQ(base_at(base, f), base_value(f)) << "base element " << f;
        }
    }
}

TEST(Accessors, ViewsMatchIndependentIndexing) {
    for (tarn_type type : k_types) {
        for (const view_case &vc : k_views) {
            SCOPED_TRACE(std::string(tarn_type_name(type)) + " " + vc.name);
            ctx_holder h;
            tarn_tensor *base = tarn_new_tensor_4d(h.ctx, type, 4, 3, 2, 2);
            // The view shares the base's data. Values written into the base after the view is made
            // are therefore read through it.
            tarn_tensor *v    = vc.make(h.ctx, base);
            fill_base(base);

            // This records which base elements the view reaches, for the untouched checks after
            // each round of writes.
            std::vector<bool> in_view(k_base_n, false);
            for_each_element(v, [&](int i, const int64_t j[4]) {
                const int64_t f = vc.base_flat(j);
                in_view[f]      = true;
                EXPECT_EQ(tarn_get_f32_1d(v, i), base_value(f)) << "flat " << i;
                EXPECT_EQ(tarn_get_i32_1d(v, i), base_value(f)) << "flat " << i;
                EXPECT_EQ(tarn_get_f32_nd(v, j[0], j[1], j[2], j[3]), base_value(f)) << "flat " << i;
                EXPECT_EQ(tarn_get_i32_nd(v, j[0], j[1], j[2], j[3]), base_value(f)) << "flat " << i;
            });

            // Four setters run per element with alternating signs and forms, each checked on the
            // base directly. A write landing on the wrong element shows up here or in
            // expect_outside_untouched.
            for_each_element(v, [&](int i, const int64_t j[4]) {
                tarn_set_i32_1d(v, i, 60 + i);
                EXPECT_EQ(base_at(base, vc.base_flat(j)), 60 + i) << "flat " << i;
                tarn_set_f32_nd(v, j[0], j[1], j[2], j[3], -60.0f - i);
                EXPECT_EQ(base_at(base, vc.base_flat(j)), -60 - i) << "flat " << i;
                tarn_set_f32_1d(v, i, 30.0f + i);
                EXPECT_EQ(base_at(base, vc.base_flat(j)), 30 + i) << "flat " << i;
                tarn_set_i32_nd(v, j[0], j[1], j[2], j[3], -30 - i);
                EXPECT_EQ(base_at(base, vc.base_flat(j)), -30 - i) << "flat " << i;
            });
            expect_outside_untouched(base, in_view);

            // Refilling restores known values outside the view before each whole-view fill.
            fill_base(base);
            tarn_set_f32(v, -7.0f);
            for_each_element(v, [&](int i, const int64_t j[4]) { EXPECT_EQ(base_at(base, vc.base_flat(j)), -7) << i; });
            expect_outside_untouched(base, in_view);

            fill_base(base);
            tarn_set_i32(v, 99);
            for_each_element(v, [&](int i, const int64_t j[4]) { EXPECT_EQ(base_at(base, vc.base_flat(j)), 99) << i; });
            expect_outside_untouched(base, in_view);
        }
    }
}

// ---- fatal paths ----

TEST(AccessorsDeathTest, UnsupportedTypesNameTheCallAndType) {
    ctx_holder h;
    tarn_tensor *q4 = tarn_new_tensor_1d(h.ctx, TARN_TYPE_Q4_0, 64);
    tarn_tensor *q8 = tarn_new_tensor_1d(h.ctx, TARN_TYPE_Q8_0, 32);
    tarn_tensor *i6 = tarn_new_tensor_1d(h.ctx, TARN_TYPE_I64, 4);
    // Each message must name both the calling accessor and the type's name.
    EXPECT_DEATH(tarn_get_f32_1d(q4, 0), "tarn_get_f32_1d: element access to type q4_0 is not supported");
    EXPECT_DEATH(tarn_set_i32(q8, 1), "tarn_set_i32: element access to type q8_0 is not supported");
    EXPECT_DEATH(tarn_set_f32_nd(q4, 0, 0, 0, 0, 1.0f), "tarn_set_f32_nd: element access to type q4_0");
    EXPECT_DEATH(tarn_get_i32_nd(i6, 1, 0, 0, 0), "tarn_get_i32_nd: element access to type i64 is not supported");
}

TEST(AccessorsDeathTest, IndicesOutsideTheShape) {
    ctx_holder h;
    tarn_tensor *t = tarn_new_tensor_2d(h.ctx, TARN_TYPE_F32, 3, 2);
    // EXPECT_DEATH takes a regular expression, hence the escaped parentheses and brackets. Index 6
    // is one past the last of 3 * 2 elements. For the 2-D tensor, i1 = 2 equals ne[1], and i2 = 1
    // is out of range because the test expects ne[2] to be 1.
    EXPECT_DEATH(tarn_get_f32_1d(t, 6), "i >= 0 && i < tarn_nelements\\(t\\)");
    EXPECT_DEATH(tarn_set_i32_1d(t, -1, 0), "i >= 0 && i < tarn_nelements\\(t\\)");
    EXPECT_DEATH(tarn_get_i32_nd(t, 0, 2, 0, 0), "i1 < t->ne\\[1\\]");
    EXPECT_DEATH(tarn_set_f32_nd(t, 3, 0, 0, 0, 0.0f), "i0 < t->ne\\[0\\]");
    EXPECT_DEATH(tarn_get_f32_nd(t, 0, 0, 1, 0), "i2 < t->ne\\[2\\]");
}

TEST(AccessorsDeathTest, TensorsWithoutHostData) {
    // In a no_alloc context, tensors have no data, and the scalar constructors abort rather than
    // create one.
    ctx_holder h(true);
    tarn_tensor *no_data = tarn_new_tensor_1d(h.ctx, TARN_TYPE_F32, 4);
    EXPECT_DEATH(tarn_get_f32_1d(no_data, 0), "t->data != NULL");
    EXPECT_DEATH(tarn_new_f32(h.ctx, 1.0f), "!tarn_get_no_alloc\\(ctx\\)");
    EXPECT_DEATH(tarn_new_i32(h.ctx, 1), "!tarn_get_no_alloc\\(ctx\\)");

    // A separate context places only this tensor in the repack buffer, leaving no_data above
    // without data. A buffer that is not host memory must abort the accessors.
    ctx_holder r(true);
    tarn_tensor *repacked   = tarn_new_tensor_1d(r.ctx, TARN_TYPE_F32, 4);
    tarn_backend_buffer_t b = tarn_backend_alloc_ctx_tensors_from_buft(r.ctx, tarn_backend_cpu_repack_buffer_type());
    ASSERT_NE(b, nullptr);
    EXPECT_DEATH(tarn_set_f32(repacked, 1.0f), "tarn_backend_buffer_is_host");
    tarn_backend_buffer_free(b);
}

} // namespace
