// Operation constructors: shapes, strides, types, op_args, sources and names, and every fatal precondition.

#include "tarn-impl.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

// Reinterprets a float's bits as an int32 via memcpy, so no aliasing rules are broken. The tables
// below compare float parameters in op_args as these bit patterns; for example 3.0f is checked as
// f32_word(3.0f), not as the integer 3.
int32_t f32_word(float f) {
    int32_t w;
    memcpy(&w, &f, sizeof(w));
    return w;
}

// Operands shared by the cases; built fresh in each context.
struct Operands {
    tarn_context *ctx;
    tarn_tensor *x;     // F32 [8, 4, 3, 2] "x"
    tarn_tensor *r;     // F32 [8, 1, 3, 1] "r": repeats over x
    tarn_tensor *x2;    // F32 [8, 7, 3, 2] "x2": right operand of w
    tarn_tensor *w;     // F16 [8, 5] "w"
    tarn_tensor *idx;   // I32 [6, 3, 2] "idx": rows of x
    tarn_tensor *itab;  // I32 [8, 4, 3, 2] "itab"
    tarn_tensor *mask;  // F16 [8, 6] "mask": soft-max mask over x
    tarn_tensor *dst;   // F16 [8, 4, 3, 2] "dst"
    tarn_tensor *anon;  // F16 [96], unnamed
    tarn_tensor *x3;    // F32 [8, 4, 5, 2] "x3": concat partner of x along 2
    tarn_tensor *kern;  // F16 [3, 4, 6] "kern": K = 3, IC = 4, OC = 6
    tarn_tensor *in;    // F32 [10, 4, 1] "in": L = 10, IC = 4
    tarn_tensor *kern2; // F16 [3, 3, 2, 4] "kern2"
    tarn_tensor *in2;   // F32 [9, 7, 2, 1] "in2"
    tarn_tensor *q;     // F32 [16, 5, 4, 1] "q"
    tarn_tensor *k;     // F16 [16, 7, 4, 1] "k"
    tarn_tensor *v;     // F16 [16, 7, 4, 1] "v"
    tarn_tensor *fmask; // F16 [7, 8] "fmask"
};

// Returns the tensor that tarn_set_name returns, so a constructor call can be wrapped and named in
// one expression.
tarn_tensor *named(tarn_tensor *t, const char *name) {
    return tarn_set_name(t, name);
}

// Every operand is allocated in ctx, so the fixture's tarn_free releases them all. anon is the
// only unnamed operand; its empty name makes tarn_cpy fall back to naming the result after the
// source.
Operands make_operands(tarn_context *ctx) {
    Operands o;
    o.ctx   = ctx;
    o.x     = named(tarn_new_tensor_4d(ctx, TARN_TYPE_F32, 8, 4, 3, 2), "x");
    o.r     = named(tarn_new_tensor_4d(ctx, TARN_TYPE_F32, 8, 1, 3, 1), "r");
    o.x2    = named(tarn_new_tensor_4d(ctx, TARN_TYPE_F32, 8, 7, 3, 2), "x2");
    o.w     = named(tarn_new_tensor_2d(ctx, TARN_TYPE_F16, 8, 5), "w");
    o.idx   = named(tarn_new_tensor_3d(ctx, TARN_TYPE_I32, 6, 3, 2), "idx");
    o.itab  = named(tarn_new_tensor_4d(ctx, TARN_TYPE_I32, 8, 4, 3, 2), "itab");
    o.mask  = named(tarn_new_tensor_2d(ctx, TARN_TYPE_F16, 8, 6), "mask");
    o.dst   = named(tarn_new_tensor_4d(ctx, TARN_TYPE_F16, 8, 4, 3, 2), "dst");
    o.anon  = tarn_new_tensor_1d(ctx, TARN_TYPE_F16, 192);
    o.x3    = named(tarn_new_tensor_4d(ctx, TARN_TYPE_F32, 8, 4, 5, 2), "x3");
    o.kern  = named(tarn_new_tensor_3d(ctx, TARN_TYPE_F16, 3, 4, 6), "kern");
    o.in    = named(tarn_new_tensor_3d(ctx, TARN_TYPE_F32, 10, 4, 1), "in");
    o.kern2 = named(tarn_new_tensor_4d(ctx, TARN_TYPE_F16, 3, 3, 2, 4), "kern2");
    o.in2   = named(tarn_new_tensor_4d(ctx, TARN_TYPE_F32, 9, 7, 2, 1), "in2");
    o.q     = named(tarn_new_tensor_4d(ctx, TARN_TYPE_F32, 16, 5, 4, 1), "q");
    o.k     = named(tarn_new_tensor_4d(ctx, TARN_TYPE_F16, 16, 7, 4, 1), "k");
    o.v     = named(tarn_new_tensor_4d(ctx, TARN_TYPE_F16, 16, 7, 4, 1), "v");
    o.fmask = named(tarn_new_tensor_2d(ctx, TARN_TYPE_F16, 7, 8), "fmask");
    return o;
}

class Ops : public ::testing::Test {
  protected:
    void SetUp() override {
        // 1 << 20 gives each test a 1,048,576-byte context, enough for every operand plus the
        // tensors a single case builds.
        tarn_context_params params = {1 << 20, NULL, true};
        ctx                        = tarn_init(params);
        o                          = make_operands(ctx);
    }
    // Freeing the context releases every tensor the test created, so no case frees tensors one by
    // one.
    void TearDown() override { tarn_free(ctx); }
    tarn_context *ctx;
    Operands o;
};

// No-op with the tarn_custom1_op signature; the tests only compare its address after it is stored
// in op_args.
void custom_fn(tarn_tensor *, const tarn_tensor *, int, int, void *) {}

// Only this variable's address is used, as a user-data pointer that is distinct and easy to
// recognise.
int user_data_marker;

// An explicit stride row in the table never begins with 0, so a 0 in nb[0] can safely mean
// "compute packed strides instead".
constexpr size_t kFresh = 0; // stride column: fresh packed strides expected

// One constructor case: build creates the tensor, and the other fields give what the test expects
// of it. A null srcs skips the source check; it is used where the constructor is fed an
// intermediate tensor that the case cannot name.
struct OpCase {
    const char *what;
    std::function<tarn_tensor *(const Operands &)> build;
    tarn_op op;
    tarn_type type;
    std::array<int64_t, 4> ne;
    std::array<size_t, 4> nb;  // kFresh in nb[0]: packed strides of (type, ne)
    std::vector<int32_t> args; // leading op_args words; the rest must be zero
    std::function<std::vector<tarn_tensor *>(const Operands &)> srcs;
    const char *name;                                        // expected name
    std::function<tarn_tensor *(const Operands &)> view_src; // null: not a view
    size_t view_offs;
};

std::vector<OpCase> op_cases() {
    using T   = tarn_tensor *;
    using O   = const Operands &;
    // An empty std::function; the test reads it as "no view source expected", and view_offs must
    // then be 0.
    auto none = std::function<T(O)>();
    return {
        {"add",
         [](O o) { return tarn_add(o.ctx, o.x, o.r); },
         TARN_OP_ADD,
         TARN_TYPE_F32,
         {8, 4, 3, 2},
         {kFresh},
         {},
         [](O o) {
             // Only x and r are expected; every other src slot up to TARN_MAX_SRC must be null.
             return std::vector<T>{o.x, o.r};
         },
         "",
         none,
         0},
        {"add in place",
         [](O o) { return tarn_add_inplace(o.ctx, o.x, o.r); },
         TARN_OP_ADD,
         TARN_TYPE_F32,
         {8, 4, 3, 2},
         {kFresh},
         {},
         [](O o) {
             // The in-place form keeps both sources but returns a view of x at offset 0, named
             // after x.
             return std::vector<T>{o.x, o.r};
         },
         "x (view)",
         [](O o) { return o.x; },
         0},
        {"sub",
         [](O o) { return tarn_sub(o.ctx, o.x, o.r); },
         TARN_OP_SUB,
         TARN_TYPE_F32,
         {8, 4, 3, 2},
         {kFresh},
         {},
         [](O o) {
             // Same shape rule as add: r [8,1,3,1] repeats over x [8,4,3,2], and the result takes
             // x's shape.
             return std::vector<T>{o.x, o.r};
         },
         "",
         none,
         0},
        {"mul",
         [](O o) { return tarn_mul(o.ctx, o.x, o.r); },
         TARN_OP_MUL,
         TARN_TYPE_F32,
         {8, 4, 3, 2},
         {kFresh},
         {},
         [](O o) {
             // Broadcast multiply; the result is a new packed tensor, not a view.
             return std::vector<T>{o.x, o.r};
         },
         "",
         none,
         0},
        {"mul in place",
         [](O o) { return tarn_mul_inplace(o.ctx, o.x, o.r); },
         TARN_OP_MUL,
         TARN_TYPE_F32,
         {8, 4, 3, 2},
         {kFresh},
         {},
         [](O o) {
             // Like add in place: the result aliases x, so view_src is x and the name gains "
             // (view)".
             return std::vector<T>{o.x, o.r};
         },
         "x (view)",
         [](O o) { return o.x; },
         0},
        {"div",
         [](O o) { return tarn_div(o.ctx, o.x, o.r); },
         TARN_OP_DIV,
         TARN_TYPE_F32,
         {8, 4, 3, 2},
         {kFresh},
         {},
         [](O o) {
             // Division follows the same broadcast rule; r's size-1 dims 1 and 3 divide x's 4 and
             // 2.
             return std::vector<T>{o.x, o.r};
         },
         "",
         none,
         0},
        {"scale",
         [](O o) { return tarn_scale(o.ctx, o.x, 3.0f); },
         TARN_OP_SCALE,
         TARN_TYPE_F32,
         {8, 4, 3, 2},
         {kFresh},
         {f32_word(3.0f), 0},
         [](O o) { return std::vector<T>{o.x}; },
         "",
         none,
         0},
        {"scale_bias in place",
         [](O o) { return tarn_scale_bias_inplace(o.ctx, o.x, 2.0f, 0.5f); },
         TARN_OP_SCALE,
         TARN_TYPE_F32,
         {8, 4, 3, 2},
         {kFresh},
         {f32_word(2.0f), f32_word(0.5f)},
         [](O o) { return std::vector<T>{o.x}; },
         "x (view)",
         [](O o) { return o.x; },
         0},
        {"sqrt",
         [](O o) { return tarn_sqrt(o.ctx, o.x); },
         TARN_OP_SQRT,
         TARN_TYPE_F32,
         {8, 4, 3, 2},
         {kFresh},
         {},
         [](O o) { return std::vector<T>{o.x}; },
         "",
         none,
         0},
        {"sqr",
         [](O o) { return tarn_sqr(o.ctx, o.w); },
         TARN_OP_SQR,
         TARN_TYPE_F16,
         {8, 5, 1, 1},
         {kFresh},
         {},
         [](O o) { return std::vector<T>{o.w}; },
         "",
         none,
         0},
        {"mean",
         [](O o) { return tarn_mean(o.ctx, o.w); },
         TARN_OP_MEAN,
         TARN_TYPE_F32,
         {1, 5, 1, 1},
         {kFresh},
         {},
         [](O o) { return std::vector<T>{o.w}; },
         "",
         none,
         0},
        {"sum_rows",
         [](O o) { return tarn_sum_rows(o.ctx, o.x); },
         TARN_OP_SUM_ROWS,
         TARN_TYPE_F32,
         {1, 4, 3, 2},
         {kFresh},
         {},
         [](O o) { return std::vector<T>{o.x}; },
         "",
         none,
         0},
        {"repeat",
         [](O o) { return tarn_repeat(o.ctx, o.r, o.x); },
         TARN_OP_REPEAT,
         TARN_TYPE_F32,
         {8, 4, 3, 2},
         {kFresh},
         {},
         [](O o) { return std::vector<T>{o.r}; },
         "",
         none,
         0},
        {"gelu",
         [](O o) { return tarn_gelu(o.ctx, o.x); },
         TARN_OP_UNARY,
         TARN_TYPE_F32,
         {8, 4, 3, 2},
         {kFresh},
         {TARN_UNARY_OP_GELU},
         [](O o) { return std::vector<T>{o.x}; },
         "",
         none,
         0},
        {"tanh in place",
         [](O o) { return tarn_tanh_inplace(o.ctx, o.x); },
         TARN_OP_UNARY,
         TARN_TYPE_F32,
         {8, 4, 3, 2},
         {kFresh},
         {TARN_UNARY_OP_TANH},
         [](O o) { return std::vector<T>{o.x}; },
         "x (view)",
         [](O o) { return o.x; },
         0},
        {"unary trunc",
         [](O o) { return tarn_unary(o.ctx, o.w, TARN_UNARY_OP_TRUNC); },
         TARN_OP_UNARY,
         TARN_TYPE_F16,
         {8, 5, 1, 1},
         {kFresh},
         {21},
         [](O o) { return std::vector<T>{o.w}; },
         "",
         none,
         0},
        {"norm",
         [](O o) { return tarn_norm(o.ctx, o.x, 1e-5f); },
         TARN_OP_NORM,
         TARN_TYPE_F32,
         {8, 4, 3, 2},
         {kFresh},
         {f32_word(1e-5f)},
         [](O o) { return std::vector<T>{o.x}; },
         "",
         none,
         0},
        {"rms_norm",
         [](O o) { return tarn_rms_norm(o.ctx, o.x, 1e-6f); },
         TARN_OP_RMS_NORM,
         TARN_TYPE_F32,
         {8, 4, 3, 2},
         {kFresh},
         {f32_word(1e-6f)},
         [](O o) { return std::vector<T>{o.x}; },
         "",
         none,
         0},
        {"soft_max",
         [](O o) { return tarn_soft_max(o.ctx, o.x); },
         TARN_OP_SOFT_MAX,
         TARN_TYPE_F32,
         {8, 4, 3, 2},
         {kFresh},
         {f32_word(1.0f), 0},
         [](O o) { return std::vector<T>{o.x}; },
         "",
         none,
         0},
        {"soft_max_ext with mask",
         [](O o) { return tarn_soft_max_ext(o.ctx, o.x, o.mask, 0.125f, 0.0f); },
         TARN_OP_SOFT_MAX,
         TARN_TYPE_F32,
         {8, 4, 3, 2},
         {kFresh},
         {f32_word(0.125f), 0},
         [](O o) {
             // The mask is recorded as the second source; the scale 0.125 lands in word 0, and
             // max_bias 0 leaves word 1 zero.
             return std::vector<T>{o.x, o.mask};
         },
         "",
         none,
         0},
        {"soft_max_ext in place, alibi",
         [](O o) { return tarn_soft_max_ext_inplace(o.ctx, o.x, o.mask, 1.0f, 8.0f); },
         TARN_OP_SOFT_MAX,
         TARN_TYPE_F32,
         {8, 4, 3, 2},
         {kFresh},
         {f32_word(1.0f), f32_word(8.0f)},
         [](O o) {
             // A max_bias of 8.0 is stored in word 1. The result is a view of x, yet the mask is
             // still recorded as a source.
             return std::vector<T>{o.x, o.mask};
         },
         "x (view)",
         [](O o) { return o.x; },
         0},
        {"mul_mat",
         [](O o) { return tarn_mul_mat(o.ctx, o.w, o.x2); },
         TARN_OP_MUL_MAT,
         TARN_TYPE_F32,
         {5, 7, 3, 2},
         {kFresh},
         {},
         [](O o) {
             // Worked shape: w [8,5] times x2 [8,7,3,2] share ne0 = 8. The result is [w.ne1,
             // x2.ne1, x2.ne2, x2.ne3] = [5,7,3,2], and it is F32 although w is F16.
             return std::vector<T>{o.w, o.x2};
         },
         "",
         none,
         0},
        {"get_rows",
         [](O o) { return tarn_get_rows(o.ctx, o.x, o.idx); },
         TARN_OP_GET_ROWS,
         TARN_TYPE_F32,
         {8, 6, 3, 2},
         {kFresh},
         {},
         [](O o) {
             // x [8,4,3,2] and idx [6,3,2] give [8,6,3,2]: the row length comes from x, the row
             // count from idx.ne0, and the outer dims from idx.
             return std::vector<T>{o.x, o.idx};
         },
         "",
         none,
         0},
        {"get_rows of f16 rows gives f32",
         [](O o) { return tarn_get_rows(o.ctx, o.w, tarn_reshape_1d(o.ctx, o.idx, 36)); },
         TARN_OP_GET_ROWS,
         TARN_TYPE_F32,
         {8, 36, 1, 1},
         {kFresh},
         {},
         nullptr,
         "",
         none,
         0},
        {"get_rows of i32 table gives i32",
         [](O o) { return tarn_get_rows(o.ctx, o.itab, o.idx); },
         TARN_OP_GET_ROWS,
         TARN_TYPE_I32,
         {8, 6, 3, 2},
         {kFresh},
         {},
         [](O o) {
             // For an I32 table, the gathered rows keep type I32 instead of becoming F32.
             return std::vector<T>{o.itab, o.idx};
         },
         "",
         none,
         0},
        {"dup",
         [](O o) { return tarn_dup(o.ctx, o.x); },
         TARN_OP_DUP,
         TARN_TYPE_F32,
         {8, 4, 3, 2},
         {kFresh},
         {},
         [](O o) { return std::vector<T>{o.x}; },
         "",
         none,
         0},
        {"cpy into named",
         [](O o) { return tarn_cpy(o.ctx, o.x, o.dst); },
         TARN_OP_CPY,
         TARN_TYPE_F16,
         {8, 4, 3, 2},
         {kFresh},
         {},
         [](O o) {
             // tarn_cpy returns a view of its destination, so the result has dst's type, F16, and
             // is named "dst (copy of x)".
             return std::vector<T>{o.x, o.dst};
         },
         "dst (copy of x)",
         [](O o) { return o.dst; },
         0},
        {"cpy into unnamed",
         [](O o) { return tarn_cpy(o.ctx, o.x, o.anon); },
         TARN_OP_CPY,
         TARN_TYPE_F16,
         {192, 1, 1, 1},
         {kFresh},
         {},
         [](O o) {
             // When the destination has no name, the result is named "x (copy)" and takes anon's
             // shape, 192 elements, equal to x's 8*4*3*2.
             return std::vector<T>{o.x, o.anon};
         },
         "x (copy)",
         [](O o) { return o.anon; },
         0},
        {"cont",
         [](O o) { return tarn_cont(o.ctx, tarn_transpose(o.ctx, o.x)); },
         TARN_OP_CONT,
         TARN_TYPE_F32,
         {4, 8, 3, 2},
         {kFresh},
         {},
         nullptr,
         "x (transposed) (cont)",
         none,
         0},
        {"cont_2d",
         [](O o) { return tarn_cont_2d(o.ctx, o.x, 32, 6); },
         TARN_OP_CONT,
         TARN_TYPE_F32,
         {32, 6, 1, 1},
         {kFresh},
         {},
         [](O o) { return std::vector<T>{o.x}; },
         "x (cont)",
         none,
         0},
        {"cont_1d",
         [](O o) { return tarn_cont_1d(o.ctx, o.w, 40); },
         TARN_OP_CONT,
         TARN_TYPE_F16,
         {40, 1, 1, 1},
         {kFresh},
         {},
         [](O o) { return std::vector<T>{o.w}; },
         "w (cont)",
         none,
         0},
        {"reshape_1d",
         [](O o) { return tarn_reshape_1d(o.ctx, o.x, 192); },
         TARN_OP_RESHAPE,
         TARN_TYPE_F32,
         {192, 1, 1, 1},
         {kFresh},
         {},
         [](O o) { return std::vector<T>{o.x}; },
         "x (reshaped)",
         [](O o) { return o.x; },
         0},
        {"reshape_2d",
         [](O o) { return tarn_reshape_2d(o.ctx, o.x, 32, 6); },
         TARN_OP_RESHAPE,
         TARN_TYPE_F32,
         {32, 6, 1, 1},
         {4, 128, 768, 768},
         {},
         [](O o) { return std::vector<T>{o.x}; },
         "x (reshaped)",
         [](O o) { return o.x; },
         0},
        {"reshape_3d",
         [](O o) { return tarn_reshape_3d(o.ctx, o.x, 8, 12, 2); },
         TARN_OP_RESHAPE,
         TARN_TYPE_F32,
         {8, 12, 2, 1},
         {kFresh},
         {},
         [](O o) { return std::vector<T>{o.x}; },
         "x (reshaped)",
         [](O o) { return o.x; },
         0},
        {"reshape_4d",
         [](O o) { return tarn_reshape_4d(o.ctx, o.x, 2, 4, 4, 6); },
         TARN_OP_RESHAPE,
         TARN_TYPE_F32,
         {2, 4, 4, 6},
         {kFresh},
         {},
         [](O o) { return std::vector<T>{o.x}; },
         "x (reshaped)",
         [](O o) { return o.x; },
         0},
        {"view_1d",
         [](O o) { return tarn_view_1d(o.ctx, o.x, 10, 8); },
         TARN_OP_VIEW,
         TARN_TYPE_F32,
         {10, 1, 1, 1},
         {4, 40, 40, 40},
         {8, 0},
         [](O o) { return std::vector<T>{o.x}; },
         "x (view)",
         [](O o) { return o.x; },
         8},
        {"view_2d",
         [](O o) { return tarn_view_2d(o.ctx, o.x, 5, 4, 32, 12); },
         TARN_OP_VIEW,
         TARN_TYPE_F32,
         {5, 4, 1, 1},
         {4, 32, 128, 128},
         {12, 0},
         [](O o) { return std::vector<T>{o.x}; },
         "x (view)",
         [](O o) { return o.x; },
         12},
        {"view_3d",
         [](O o) { return tarn_view_3d(o.ctx, o.x, 4, 2, 3, 32, 128, 16); },
         TARN_OP_VIEW,
         TARN_TYPE_F32,
         {4, 2, 3, 1},
         {4, 32, 128, 384},
         {16, 0},
         [](O o) { return std::vector<T>{o.x}; },
         "x (view)",
         [](O o) { return o.x; },
         16},
        {"view_4d",
         [](O o) { return tarn_view_4d(o.ctx, o.x, 8, 2, 3, 2, 64, 128, 384, 0); },
         TARN_OP_VIEW,
         TARN_TYPE_F32,
         {8, 2, 3, 2},
         {4, 64, 128, 384},
         {0, 0},
         [](O o) { return std::vector<T>{o.x}; },
         "x (view)",
         [](O o) { return o.x; },
         0},
        {"view of a view refers to the base",
         [](O o) { return tarn_view_1d(o.ctx, tarn_view_1d(o.ctx, o.x, 100, 40), 10, 8); },
         TARN_OP_VIEW,
         TARN_TYPE_F32,
         {10, 1, 1, 1},
         {4, 40, 40, 40},
         {8, 0},
         nullptr,
         "x (view) (view)",
         [](O o) { return o.x; },
         48},
        {"permute 0 2 1 3",
         [](O o) { return tarn_permute(o.ctx, o.x, 0, 2, 1, 3); },
         TARN_OP_PERMUTE,
         TARN_TYPE_F32,
         {8, 3, 4, 2},
         {4, 128, 32, 384},
         {0, 2, 1, 3},
         [](O o) { return std::vector<T>{o.x}; },
         "x (permuted)",
         [](O o) { return o.x; },
         0},
        {"permute 1 2 0 3",
         [](O o) { return tarn_permute(o.ctx, o.x, 1, 2, 0, 3); },
         TARN_OP_PERMUTE,
         TARN_TYPE_F32,
         {3, 8, 4, 2},
         {128, 4, 32, 384},
         {1, 2, 0, 3},
         [](O o) { return std::vector<T>{o.x}; },
         "x (permuted)",
         [](O o) { return o.x; },
         0},
        {"transpose",
         [](O o) { return tarn_transpose(o.ctx, o.x); },
         TARN_OP_TRANSPOSE,
         TARN_TYPE_F32,
         {4, 8, 3, 2},
         {32, 4, 128, 384},
         {},
         [](O o) { return std::vector<T>{o.x}; },
         "x (transposed)",
         [](O o) { return o.x; },
         0},
        {"concat",
         [](O o) { return tarn_concat(o.ctx, o.x, o.x3, 2); },
         TARN_OP_CONCAT,
         TARN_TYPE_F32,
         {8, 4, 8, 2},
         {kFresh},
         {2},
         [](O o) {
             return std::vector<T>{o.x, o.x3};
         },
         "",
         none,
         0},
        {"im2col 1-D",
         [](O o) { return tarn_im2col(o.ctx, o.kern, o.in, 1, 0, 1, 0, 1, 0, false, TARN_TYPE_F16); },
         TARN_OP_IM2COL,
         TARN_TYPE_F16,
         {12, 10, 1, 1},
         {kFresh},
         {1, 0, 1, 0, 1, 0, 0},
         [](O o) {
             return std::vector<T>{o.kern, o.in};
         },
         "",
         none,
         0},
        {"im2col 1-D strided, dilated",
         [](O o) { return tarn_im2col(o.ctx, o.kern, o.in, 2, 0, 0, 0, 2, 0, false, TARN_TYPE_F32); },
         TARN_OP_IM2COL,
         TARN_TYPE_F32,
         {12, 3, 1, 1},
         {kFresh},
         {2, 0, 0, 0, 2, 0, 0},
         [](O o) {
             return std::vector<T>{o.kern, o.in};
         },
         "",
         none,
         0},
        {"im2col 2-D",
         [](O o) { return tarn_im2col(o.ctx, o.kern2, o.in2, 2, 2, 1, 1, 1, 1, true, TARN_TYPE_F16); },
         TARN_OP_IM2COL,
         TARN_TYPE_F16,
         {18, 5, 4, 1},
         {kFresh},
         {2, 2, 1, 1, 1, 1, 1},
         [](O o) {
             return std::vector<T>{o.kern2, o.in2};
         },
         "",
         none,
         0},
        {"pad_reflect_1d",
         [](O o) { return tarn_pad_reflect_1d(o.ctx, o.x, 2, 3); },
         TARN_OP_PAD_REFLECT_1D,
         TARN_TYPE_F32,
         {13, 4, 3, 2},
         {kFresh},
         {2, 3},
         [](O o) { return std::vector<T>{o.x}; },
         "",
         none,
         0},
        {"flash_attn_ext",
         [](O o) { return tarn_flash_attn_ext(o.ctx, o.q, o.k, o.v, o.fmask, 0.25f, 0.0f, 0.0f); },
         TARN_OP_FLASH_ATTN_EXT,
         TARN_TYPE_F32,
         {16, 4, 5, 1},
         {kFresh},
         {f32_word(0.25f), 0, 0, 0},
         [](O o) {
             return std::vector<T>{o.q, o.k, o.v, o.fmask};
         },
         "",
         none,
         0},
        {"flash_attn_ext without mask",
         [](O o) { return tarn_flash_attn_ext(o.ctx, o.q, o.k, o.v, NULL, 1.0f, 0.0f, 30.0f); },
         TARN_OP_FLASH_ATTN_EXT,
         TARN_TYPE_F32,
         {16, 4, 5, 1},
         {kFresh},
         {f32_word(1.0f), 0, f32_word(30.0f), 0},
         [](O o) {
             return std::vector<T>{o.q, o.k, o.v};
         },
         "",
         none,
         0},
    };
}

// Packed strides of a fresh tensor of this type and shape.
std::array<size_t, 4> packed_strides(tarn_type type, const std::array<int64_t, 4> &ne) {
    // Example for F32 [8,4,3,2]: nb0 = 4, nb1 = 4*8 = 32, nb2 = 32*4 = 128, nb3 = 128*3 = 384.
    // Dividing ne0 by the block size lets block types use their block size in nb1.
    std::array<size_t, 4> nb;
    nb[0] = tarn_type_size(type);
    nb[1] = nb[0] * (size_t)(ne[0] / tarn_blck_size(type));
    nb[2] = nb[1] * (size_t)ne[1];
    nb[3] = nb[2] * (size_t)ne[2];
    return nb;
}

// Each case below runs inside one fixture context, so cases share the operands but never each
// other's results.
TEST_F(Ops, ShapesTypesArgsSourcesAndNames) {
    for (const OpCase &c : op_cases()) {
        // SCOPED_TRACE labels every failure with the case's what text, because all cases run in
        // this single loop.
        SCOPED_TRACE(c.what);
        tarn_tensor *t = c.build(o);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->op, c.op) << tarn_op_name(t->op);
        EXPECT_EQ(t->type, c.type) << tarn_type_name(t->type);
        // A kFresh row means "packed strides of the expected type and shape"; any other row is
        // used as written. Views and permutes need explicit rows because their strides follow the
        // source.
        const std::array<size_t, 4> nb = c.nb[0] == kFresh ? packed_strides(c.type, c.ne) : c.nb;
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(t->ne[i], c.ne[i]) << "ne[" << i << "]";
            EXPECT_EQ(t->nb[i], nb[i]) << "nb[" << i << "]";
        }
        // All 16 op_args words are checked: the leading ones against c.args and the rest against
        // zero, so a stray write to an unused word fails the test.
        for (size_t i = 0; i < 16; i++) {
            const int32_t expected = i < c.args.size() ? c.args[i] : 0;
            EXPECT_EQ(t->op_args[i], expected) << "op_args[" << i << "]";
        }
        // A case with null srcs skips this check.
        if (c.srcs) {
            const std::vector<tarn_tensor *> srcs = c.srcs(o);
            // Slots past the expected list must be null up to TARN_MAX_SRC.
            for (size_t i = 0; i < TARN_MAX_SRC; i++) {
                EXPECT_EQ(t->src[i], i < srcs.size() ? srcs[i] : nullptr) << "src[" << i << "]";
            }
        }
        EXPECT_STREQ(t->name, c.name);
        EXPECT_EQ(t->view_src, c.view_src ? c.view_src(o) : nullptr);
        EXPECT_EQ(t->view_offs, c.view_offs);
        // None of these constructors may set any flag bit.
        EXPECT_EQ(t->flags, 0);
    }
}

TEST_F(Ops, CastIsItsOwnDestination) {
    // Casting is a copy whose destination is the result itself. src[1] points back at t, there is
    // no view source, and the name falls back to "x (copy)".
    tarn_tensor *t = tarn_cast(ctx, o.x, TARN_TYPE_F16);
    EXPECT_EQ(t->op, TARN_OP_CPY);
    EXPECT_EQ(t->type, TARN_TYPE_F16);
    EXPECT_TRUE(tarn_are_same_shape(t, o.x));
    EXPECT_EQ(t->src[0], o.x);
    EXPECT_EQ(t->src[1], t);
    EXPECT_EQ(t->view_src, nullptr);
    EXPECT_STREQ(t->name, "x (copy)");
}

// The unfolded matrix takes the kernel's type for F16 kernels (an F16 dot
// product) and is F32 otherwise (the F16 unfolding needs an F16 kernel).
TEST_F(Ops, ConvolutionIsIm2colTimesKernel) {
    // The same convolution is built with an F16 kernel and with an F32 kernel of identical shape,
    // [3,4,6].
    tarn_tensor *kern32 = tarn_new_tensor_3d(ctx, TARN_TYPE_F32, 3, 4, 6);
    for (tarn_tensor *kern : {o.kern, kern32}) {
        SCOPED_TRACE(tarn_type_name(kern->type));
        // Worked shape, stride 1 and dilation 1, padding 3/2 = 1: OW = (10 + 2*1 - (3-1) - 1)/1 +
        // 1 = 10. im2col is [IC*K, OW] = [12,10] and the kernel is reshaped to [12,6]. mul_mat of
        // the two gives [10,6], which is reshaped to [OW, OC, N] = [10,6,1].
        tarn_tensor *t = tarn_conv_1d_ph(ctx, kern, o.in, 1, 1);
        EXPECT_EQ(t->op, TARN_OP_RESHAPE);
        EXPECT_EQ(t->type, TARN_TYPE_F32);
        EXPECT_EQ(t->ne[0], 10); // OW
        EXPECT_EQ(t->ne[1], 6);  // OC
        EXPECT_EQ(t->ne[2], 1);  // N
        EXPECT_EQ(t->ne[3], 1);
        // result = reshape_3d(mul_mat(reshape_2d(im2col), reshape_2d(kernel)))
        tarn_tensor *product = t->src[0];
        ASSERT_EQ(product->op, TARN_OP_MUL_MAT);
        // The final reshape aliases the product, so its view_src is the mul_mat tensor itself.
        EXPECT_EQ(t->view_src, product);
        tarn_tensor *left  = product->src[0];
        tarn_tensor *right = product->src[1];
        ASSERT_EQ(left->op, TARN_OP_RESHAPE);
        ASSERT_EQ(right->op, TARN_OP_RESHAPE);
        EXPECT_EQ(right->src[0], kern);
        EXPECT_EQ(right->type, kern->type);
        EXPECT_EQ(right->ne[0], 12);
        EXPECT_EQ(right->ne[1], 6);
        tarn_tensor *im = left->src[0];
        ASSERT_EQ(im->op, TARN_OP_IM2COL);
        EXPECT_EQ(im->type, kern->type);
        EXPECT_EQ(im->src[0], kern);
        EXPECT_EQ(im->op_args[2], 1); // half padding: 3 / 2
        EXPECT_EQ(left->ne[0], 12);
        EXPECT_EQ(left->ne[1], 10);
    }
}

TEST_F(Ops, PrecisionSetters) {
    // Matrix product precision is stored in op_args word 0. The test checks the raw enum value
    // written there.
    tarn_tensor *mm = tarn_mul_mat(ctx, o.w, o.x2);
    tarn_mul_mat_set_prec(mm, TARN_PREC_F32);
    EXPECT_EQ(mm->op_args[0], 10);
    tarn_tensor *fa = tarn_flash_attn_ext(ctx, o.q, o.k, o.v, o.fmask, 1.0f, 0.0f, 0.0f);
    // A fresh flash-attention node reports default precision until the setter writes word 3, the
    // slot after scale, max_bias and softcap.
    EXPECT_EQ(tarn_flash_attn_ext_get_prec(fa), TARN_PREC_DEFAULT);
    tarn_flash_attn_ext_set_prec(fa, TARN_PREC_F32);
    EXPECT_EQ(tarn_flash_attn_ext_get_prec(fa), TARN_PREC_F32);
    EXPECT_EQ(fa->op_args[3], 10);
}

TEST_F(Ops, CustomOperationArgsLayout) {
    for (bool inplace : {false, true}) {
        // TARN_N_TASKS_MAX is stored as -1 in word 2. The in-place form also makes the result a
        // view of x.
        tarn_tensor *t = inplace ? tarn_map_custom1_inplace(ctx, o.x, custom_fn, TARN_N_TASKS_MAX, &user_data_marker)
                                 : tarn_map_custom1(ctx, o.x, custom_fn, 3, &user_data_marker);
        EXPECT_EQ(t->op, TARN_OP_MAP_CUSTOM1);
        EXPECT_EQ(t->src[0], o.x);
        EXPECT_EQ(t->view_src, inplace ? o.x : nullptr);
        tarn_custom1_op fun;
        void *userdata;
        // The callback pointer's bytes start at word 0 and the user-data pointer's at word 4, with
        // n_tasks between them in word 2. memcpy reads them back without pointer casts.
        memcpy(&fun, &t->op_args[0], sizeof(fun));
        memcpy(&userdata, &t->op_args[4], sizeof(userdata));
        EXPECT_EQ(fun, custom_fn);
        EXPECT_EQ(t->op_args[2], inplace ? -1 : 3);
        EXPECT_EQ(userdata, (void *)&user_data_marker);
    }
}

TEST(OpNames, CodesNamesAndSymbols) {
    // These fixed codes pin the enum numbering; reordering tarn_op, tarn_unary_op or tarn_glu_op
    // breaks these checks.
    EXPECT_EQ(TARN_OP_COUNT, 95);
    EXPECT_EQ(TARN_OP_MUL_MAT, 29);
    EXPECT_EQ(TARN_OP_SOFT_MAX, 46);
    EXPECT_EQ(TARN_OP_FLASH_ATTN_EXT, 73);
    EXPECT_EQ(TARN_OP_UNARY, 85);
    EXPECT_EQ(TARN_OP_GLU, 94);
    EXPECT_EQ(TARN_UNARY_OP_COUNT, 22);
    EXPECT_EQ(TARN_GLU_OP_COUNT, 6);
    const struct {
        tarn_op op;
        const char *name, *symbol;
    } cases[] = {
        {TARN_OP_NONE, "NONE", "none"},
        {TARN_OP_DUP, "DUP", "x"},
        {TARN_OP_ADD, "ADD", "x+y"},
        {TARN_OP_MUL, "MUL", "x*y"},
        {TARN_OP_SQRT, "SQRT", "√x"},
        {TARN_OP_MEAN, "MEAN", "Σx/n"},
        {TARN_OP_MUL_MAT, "MUL_MAT", "X*Y"},
        {TARN_OP_SCALE, "SCALE", "x*v"},
        {TARN_OP_CPY, "CPY", "x-\\>y"},
        {TARN_OP_CONT, "CONT", "cont(x)"},
        {TARN_OP_RESHAPE, "RESHAPE", "reshape(x)"},
        {TARN_OP_VIEW, "VIEW", "view(x)"},
        {TARN_OP_PERMUTE, "PERMUTE", "permute(x)"},
        {TARN_OP_TRANSPOSE, "TRANSPOSE", "transpose(x)"},
        {TARN_OP_GET_ROWS, "GET_ROWS", "get_rows(x)"},
        {TARN_OP_NORM, "NORM", "norm(x)"},
        {TARN_OP_SOFT_MAX, "SOFT_MAX", "soft_max(x)"},
        {TARN_OP_IM2COL, "IM2COL", "im2col(x)"},
        {TARN_OP_PAD_REFLECT_1D, "PAD_REFLECT_1D", "pad_reflect_1d(x)"},
        {TARN_OP_CONCAT, "CONCAT", "concat(x, y)"},
        {TARN_OP_FLASH_ATTN_EXT, "FLASH_ATTN_EXT", "flash_attn_ext(x)"},
        {TARN_OP_UNARY, "UNARY", "unary(x)"},
        {TARN_OP_MAP_CUSTOM1, "MAP_CUSTOM1", "map_custom(x)"},
        {TARN_OP_CROSS_ENTROPY_LOSS_BACK, "CROSS_ENTROPY_LOSS_BACK", nullptr},
        {TARN_OP_SOLVE_TRI, "SOLVE_TRI", nullptr},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(tarn_op_name(c.op), c.name);
        // A null symbol means the name is checked but the symbol is not.
        if (c.symbol) {
            EXPECT_STREQ(tarn_op_symbol(c.op), c.symbol);
        }
    }
    std::set<std::string> names;
    // Every op code below TARN_OP_COUNT must have a non-empty symbol. Collecting names in a set
    // and finding 95 of them proves that no two ops share a name.
    for (int op = 0; op < TARN_OP_COUNT; op++) {
        names.insert(tarn_op_name((tarn_op)op));
        EXPECT_GT(strlen(tarn_op_symbol((tarn_op)op)), 0u);
    }
    EXPECT_EQ(names.size(), 95u);
    EXPECT_STREQ(tarn_unary_op_name(TARN_UNARY_OP_GELU_QUICK), "GELU_QUICK");
    EXPECT_STREQ(tarn_unary_op_name(TARN_UNARY_OP_TRUNC), "TRUNC");
    EXPECT_STREQ(tarn_glu_op_name(TARN_GLU_OP_GEGLU_QUICK), "GEGLU_QUICK");
}

TEST_F(Ops, DescriptionsAndInPlaceCapability) {
    // For a unary node the description is the unary op's name, not "UNARY"; other ops use their op
    // name.
    EXPECT_STREQ(tarn_op_desc(tarn_gelu_erf(ctx, o.x)), "GELU_ERF");
    EXPECT_STREQ(tarn_op_desc(tarn_add(ctx, o.x, o.r)), "ADD");
    EXPECT_EQ(tarn_get_unary_op(tarn_silu(ctx, o.x)), TARN_UNARY_OP_SILU);

    // 21 ops, and the loop below requires that exactly these report in-place support; adding or
    // removing one breaks the test until the list is updated.
    const tarn_op inplace_ops[] = {
        TARN_OP_ADD,      TARN_OP_ADD_ID,        TARN_OP_ADD1,  TARN_OP_SUB,           TARN_OP_MUL,
        TARN_OP_DIV,      TARN_OP_SQR,           TARN_OP_SQRT,  TARN_OP_LOG,           TARN_OP_SILU_BACK,
        TARN_OP_RMS_NORM, TARN_OP_RMS_NORM_BACK, TARN_OP_SCALE, TARN_OP_DIAG_MASK_INF, TARN_OP_DIAG_MASK_ZERO,
        TARN_OP_SOFT_MAX, TARN_OP_SOFT_MAX_BACK, TARN_OP_ROPE,  TARN_OP_ROPE_BACK,     TARN_OP_FILL,
        TARN_OP_UNARY};
    std::set<int> expected;
    for (tarn_op op : inplace_ops) expected.insert(op);
    for (int op = 0; op < TARN_OP_COUNT; op++) {
        EXPECT_EQ(tarn_op_can_inplace((tarn_op)op), expected.count(op) == 1) << tarn_op_name((tarn_op)op);
    }
}

// The view predicate names exactly the ops whose constructors alias their
// source; a leaf (NONE) and a copy (CONT) are not views.
TEST_F(Ops, ViewOperations) {
    // Only these four ops count as views. The loop checks every code up to TARN_OP_COUNT against
    // this set.
    const std::set<int> views = {TARN_OP_RESHAPE, TARN_OP_VIEW, TARN_OP_PERMUTE, TARN_OP_TRANSPOSE};
    for (int op = 0; op < TARN_OP_COUNT; op++) {
        EXPECT_EQ(tarn_op_is_view((tarn_op)op), views.count(op) == 1) << tarn_op_name((tarn_op)op);
    }
    // One tensor per view op, each built from x; both the op-level and tensor-level predicates
    // must agree.
    const tarn_tensor *aliases[] = {tarn_reshape_2d(ctx, o.x, 32, 6), tarn_view_1d(ctx, o.x, 16, 0),
                                    tarn_permute(ctx, o.x, 1, 0, 2, 3), tarn_transpose(ctx, o.x)};
    for (const tarn_tensor *t : aliases) {
        EXPECT_TRUE(tarn_op_is_view(t->op)) << tarn_op_name(t->op);
        EXPECT_TRUE(tarn_is_view(t)) << tarn_op_name(t->op);
    }
    EXPECT_FALSE(tarn_op_is_view(o.x->op));
    // CONT of a transposed view produces a new packed tensor, so it is not a view even though its
    // input is one.
    EXPECT_FALSE(tarn_op_is_view(tarn_cont(ctx, tarn_transpose(ctx, o.x))->op));
}

// ---- fatal preconditions ----

std::string regex_escape(const std::string &text) {
    // Puts a backslash before each regex metacharacter so a condition is matched literally; for
    // example a->ne[0] becomes a->ne\[0\]. '-' and '>' are left as they are.
    std::string out;
    for (char c : text) {
        if (strchr("\\^$.|?*+()[]{}", c)) out += '\\';
        out += c;
    }
    return out;
}

// condition is the exact text expected inside TARN_ASSERT(...) when statement runs.
struct DeathCase {
    const char *condition;
    std::function<void(const Operands &)> statement;
};

std::vector<DeathCase> death_cases() {
    using O = const Operands &;
    // These helpers make throwaway tensors with a chosen bad shape or type. They run inside the
    // death test's child process, so they never use up the parent's context.
    auto t2 = [](O o, tarn_type type, int64_t ne0, int64_t ne1) { return tarn_new_tensor_2d(o.ctx, type, ne0, ne1); };
    auto t4 = [](O o, tarn_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
        return tarn_new_tensor_4d(o.ctx, type, ne0, ne1, ne2, ne3);
    };
    // 1-D im2col with dilation 1, with only the stride and padding varying between cases.
    auto im2col_1d = [](O o, tarn_tensor *a, tarn_tensor *b, int s0, int p0) {
        tarn_im2col(o.ctx, a, b, s0, 0, p0, 0, 1, 0, false, TARN_TYPE_F16);
    };
    // Worked causes, in order: w [8,5] cannot repeat over x because 4 % 5 != 0, and x cannot
    // repeat into the smaller r. Later, x has 192 elements, so cpy into w (40), cont_2d 8*8 = 64,
    // cont_4d 288, reshape_3d 160 and reshape_4d 96 all mismatch. A view_1d of 10 floats at byte
    // 760 ends at 800, beyond x's 768 bytes. Padding 8 is not below ne0 = 8.
    return {
        {"tarn_can_repeat(b, a)", [](O o) { tarn_add(o.ctx, o.x, o.w); }},
        {"tarn_can_repeat(b, a)", [](O o) { tarn_mul_inplace(o.ctx, o.r, o.x); }},
        {"tarn_is_padded_1d(a)", [](O o) { tarn_scale(o.ctx, tarn_transpose(o.ctx, o.x), 2.0f); }},
        {"tarn_is_padded_1d(a)",
         [](O o) { tarn_scale_bias(o.ctx, tarn_view_3d(o.ctx, o.x, 8, 2, 2, 32, 96, 0), 1, 1); }},
        {"tarn_is_contiguous_rows(a)", [](O o) { tarn_gelu(o.ctx, tarn_transpose(o.ctx, o.x)); }},
        {"tarn_is_contiguous(a)", [](O o) { tarn_soft_max(o.ctx, tarn_transpose(o.ctx, o.x)); }},
        {"mask->type == TARN_TYPE_F16 || mask->type == TARN_TYPE_F32",
         [=](O o) { tarn_soft_max_ext(o.ctx, o.x, t2(o, TARN_TYPE_I32, 8, 6), 1, 0); }},
        {"tarn_is_contiguous(mask)",
         [](O o) { tarn_soft_max_ext(o.ctx, o.x, tarn_view_2d(o.ctx, o.mask, 8, 3, 32, 0), 1, 0); }},
        {"mask->ne[0] == a->ne[0]", [=](O o) { tarn_soft_max_ext(o.ctx, o.x, t2(o, TARN_TYPE_F32, 9, 6), 1, 0); }},
        {"mask->ne[1] >= a->ne[1]", [=](O o) { tarn_soft_max_ext(o.ctx, o.x, t2(o, TARN_TYPE_F32, 8, 3), 1, 0); }},
        {"a->ne[2]%mask->ne[2] == 0",
         [=](O o) { tarn_soft_max_ext(o.ctx, o.x, t4(o, TARN_TYPE_F16, 8, 4, 2, 1), 1, 0); }},
        {"a->ne[3]%mask->ne[3] == 0",
         [=](O o) { tarn_soft_max_ext(o.ctx, o.x, t4(o, TARN_TYPE_F16, 8, 4, 1, 3), 1, 0); }},
        {"mask", [](O o) { tarn_soft_max_ext(o.ctx, o.x, NULL, 1.0f, 0.5f); }},
        {"tarn_can_mul_mat(a, b)", [](O o) { tarn_mul_mat(o.ctx, o.w, o.idx); }},
        {"tarn_can_mul_mat(a, b)", [=](O o) { tarn_mul_mat(o.ctx, o.x, t4(o, TARN_TYPE_F32, 8, 2, 2, 2)); }},
        {"!tarn_is_transposed(a)",
         [=](O o) { tarn_mul_mat(o.ctx, tarn_transpose(o.ctx, o.w), t2(o, TARN_TYPE_F32, 5, 3)); }},
        {"a->op == TARN_OP_MUL_MAT", [](O o) { tarn_mul_mat_set_prec(o.x, TARN_PREC_F32); }},
        {"a->ne[2] == b->ne[1]", [=](O o) { tarn_get_rows(o.ctx, o.x, t2(o, TARN_TYPE_I32, 6, 2)); }},
        {"a->ne[3] == b->ne[2]", [=](O o) { tarn_get_rows(o.ctx, o.x, t4(o, TARN_TYPE_I32, 6, 3, 1, 1)); }},
        {"b->ne[3] == 1", [=](O o) { tarn_get_rows(o.ctx, o.x, t4(o, TARN_TYPE_I32, 6, 3, 2, 2)); }},
        {"b->type == TARN_TYPE_I32", [=](O o) { tarn_get_rows(o.ctx, o.x, t4(o, TARN_TYPE_F32, 6, 3, 2, 1)); }},
        {"tarn_nelements(a) == tarn_nelements(b)", [](O o) { tarn_cpy(o.ctx, o.x, o.w); }},
        {"tarn_nelements(a) == (ne0*ne1*ne2*ne3)", [](O o) { tarn_cont_2d(o.ctx, o.x, 8, 8); }},
        {"tarn_nelements(a) == (ne0*ne1*ne2*ne3)", [](O o) { tarn_cont_4d(o.ctx, o.x, 8, 4, 3, 3); }},
        {"tarn_is_contiguous(a)", [](O o) { tarn_reshape_2d(o.ctx, tarn_transpose(o.ctx, o.x), 32, 6); }},
        {"tarn_nelements(a) == ne0", [](O o) { tarn_reshape_1d(o.ctx, o.x, 191); }},
        {"tarn_nelements(a) == ne0*ne1", [](O o) { tarn_reshape_2d(o.ctx, o.x, 32, 5); }},
        {"tarn_nelements(a) == ne0*ne1*ne2", [](O o) { tarn_reshape_3d(o.ctx, o.x, 8, 4, 5); }},
        {"tarn_nelements(a) == ne0*ne1*ne2*ne3", [](O o) { tarn_reshape_4d(o.ctx, o.x, 8, 4, 3, 1); }},
        {"view_src == NULL || data_size == 0 || data_size + view_offs <= tarn_nbytes(view_src)",
         [](O o) { tarn_view_1d(o.ctx, o.x, 10, 4 * 190); }},
        {"view->view_offs + tarn_nbytes(view) <= tarn_nbytes(view->view_src)",
         [](O o) { tarn_view_2d(o.ctx, o.w, 2, 5, 32, 8); }},
        {"axis0 >= 0 && axis0 < TARN_MAX_DIMS", [](O o) { tarn_permute(o.ctx, o.x, -1, 1, 2, 3); }},
        {"axis1 >= 0 && axis1 < TARN_MAX_DIMS", [](O o) { tarn_permute(o.ctx, o.x, 0, 4, 2, 3); }},
        {"axis2 >= 0 && axis2 < TARN_MAX_DIMS", [](O o) { tarn_permute(o.ctx, o.x, 0, 1, 7, 3); }},
        {"axis3 >= 0 && axis3 < TARN_MAX_DIMS", [](O o) { tarn_permute(o.ctx, o.x, 0, 1, 2, 4); }},
        {"axis0 != axis1", [](O o) { tarn_permute(o.ctx, o.x, 0, 0, 1, 2); }},
        {"axis0 != axis2", [](O o) { tarn_permute(o.ctx, o.x, 0, 1, 0, 2); }},
        {"axis0 != axis3", [](O o) { tarn_permute(o.ctx, o.x, 0, 1, 2, 0); }},
        {"axis1 != axis2", [](O o) { tarn_permute(o.ctx, o.x, 0, 1, 1, 2); }},
        {"axis1 != axis3", [](O o) { tarn_permute(o.ctx, o.x, 0, 1, 2, 1); }},
        {"axis2 != axis3", [](O o) { tarn_permute(o.ctx, o.x, 0, 1, 2, 2); }},
        {"dim >= 0 && dim < TARN_MAX_DIMS", [](O o) { tarn_concat(o.ctx, o.x, o.x, 4); }},
        {"a->type == b->type", [](O o) { tarn_concat(o.ctx, o.x, o.dst, 0); }},
        {"a->ne[d] == b->ne[d]", [](O o) { tarn_concat(o.ctx, o.x, o.x3, 1); }},
        {"b->ne[1] == a->ne[1]", [=](O o) { im2col_1d(o, o.kern, o.in2, 1, 0); }},
        {"b->ne[3] == 1", [=](O o) { im2col_1d(o, o.kern, t4(o, TARN_TYPE_F32, 10, 4, 1, 2), 1, 0); }},
        {"a->ne[2] == b->ne[2]", [](O o) { tarn_im2col(o.ctx, o.kern2, o.x, 1, 1, 0, 0, 1, 1, true, TARN_TYPE_F16); }},
        {"(OW > 0) && \"b too small compared to a\"",
         [=](O o) { im2col_1d(o, o.kern, t4(o, TARN_TYPE_F32, 2, 4, 1, 1), 1, 0); }},
        {"(OW > 0) && \"b too small compared to a\"",
         [=](O o) { im2col_1d(o, o.kern, t4(o, TARN_TYPE_F32, 2, 4, 1, 1), 2, 0); }},
        {"(!is_2D || OH > 0) && \"b too small compared to a\"",
         [=](O o) {
             tarn_im2col(o.ctx, o.kern2, t4(o, TARN_TYPE_F32, 9, 1, 2, 1), 1, 1, 0, 0, 1, 1, true, TARN_TYPE_F16);
         }},
        {"p0 >= 0", [](O o) { tarn_pad_reflect_1d(o.ctx, o.x, -1, 0); }},
        {"p1 >= 0", [](O o) { tarn_pad_reflect_1d(o.ctx, o.x, 0, -1); }},
        {"p0 < a->ne[0]", [](O o) { tarn_pad_reflect_1d(o.ctx, o.x, 8, 0); }},
        {"p1 < a->ne[0]", [](O o) { tarn_pad_reflect_1d(o.ctx, o.x, 0, 8); }},
        {"tarn_is_contiguous(a)", [](O o) { tarn_pad_reflect_1d(o.ctx, tarn_transpose(o.ctx, o.x), 1, 1); }},
        {"a->type == TARN_TYPE_F32", [](O o) { tarn_pad_reflect_1d(o.ctx, o.dst, 1, 1); }},
        {"tarn_can_mul_mat(k, q)", [](O o) { tarn_flash_attn_ext(o.ctx, o.q, o.x, o.v, NULL, 1, 0, 0); }},
        {"q->ne[3] == k->ne[3]",
         [=](O o) { tarn_flash_attn_ext(o.ctx, t4(o, TARN_TYPE_F32, 16, 5, 4, 2), o.k, o.v, NULL, 1, 0, 0); }},
        {"q->ne[3] == v->ne[3]",
         [=](O o) {
             tarn_flash_attn_ext(o.ctx, t4(o, TARN_TYPE_F32, 16, 5, 4, 2), t4(o, TARN_TYPE_F16, 16, 7, 4, 2), o.v, NULL,
                                 1, 0, 0);
         }},
        {"tarn_is_contiguous(mask)",
         [](O o) { tarn_flash_attn_ext(o.ctx, o.q, o.k, o.v, tarn_transpose(o.ctx, o.fmask), 1, 0, 0); }},
        {"q->ne[2] % mask->ne[2] == 0",
         [=](O o) { tarn_flash_attn_ext(o.ctx, o.q, o.k, o.v, t4(o, TARN_TYPE_F16, 7, 8, 3, 1), 1, 0, 0); }},
        {"q->ne[3] % mask->ne[3] == 0",
         [=](O o) { tarn_flash_attn_ext(o.ctx, o.q, o.k, o.v, t4(o, TARN_TYPE_F16, 7, 8, 1, 2), 1, 0, 0); }},
        {"mask", [](O o) { tarn_flash_attn_ext(o.ctx, o.q, o.k, o.v, NULL, 1.0f, 2.0f, 0.0f); }},
        {"a->op == TARN_OP_FLASH_ATTN_EXT", [](O o) { tarn_flash_attn_ext_set_prec(o.x, TARN_PREC_F32); }},
        {"n_tasks == TARN_N_TASKS_MAX || n_tasks > 0", [](O o) { tarn_map_custom1(o.ctx, o.x, custom_fn, 0, NULL); }},
        {"tensor->op == TARN_OP_UNARY", [](O o) { tarn_get_unary_op(o.x); }},
        {"tensor->op == TARN_OP_GLU", [](O o) { tarn_get_glu_op(o.x); }},
    };
}

// The file part of the pattern matches any tarn-*.cpp, since the failing assertion lives in
// library source and not in this test file.
TEST_F(Ops, PreconditionsFailWithTheirConditionText) {
    for (const DeathCase &c : death_cases()) {
        SCOPED_TRACE(c.condition);
        const std::string pattern =
            "tarn[-a-z]*\\.cpp:[0-9]+: TARN_ASSERT\\(" + regex_escape(c.condition) + "\\) failed";
        // Each statement runs in its own child process, so a case that dies leaves the fixture's
        // context untouched for the next case.
        EXPECT_DEATH(c.statement(o), pattern);
    }
}

// Accepted edge cases next to the fatal ones above.
TEST_F(Ops, AcceptedEdgeCases) {
    // A null mask is accepted when max_bias is 0; the death cases show the same call failing with
    // max_bias 0.5.
    EXPECT_NE(tarn_soft_max_ext(ctx, o.x, NULL, 1.0f, 0.0f), nullptr);
    // 7 is the largest padding allowed on each side for ne0 = 8, since the rule is p < ne0.
    EXPECT_NE(tarn_pad_reflect_1d(ctx, o.x, 7, 7), nullptr);
    // TARN_N_TASKS_MAX is accepted even though n_tasks == 0 is fatal, and the user-data pointer
    // may be null.
    EXPECT_NE(tarn_map_custom1(ctx, o.x, custom_fn, TARN_N_TASKS_MAX, NULL), nullptr);
    // A kernel exactly as wide as the padded input gives one column.
    tarn_tensor *im = tarn_im2col(ctx, o.kern, tarn_new_tensor_3d(ctx, TARN_TYPE_F32, 1, 4, 1), 1, 0, 1, 0, 1, 0, false,
                                  TARN_TYPE_F16);
    // Width 1 plus padding 1 on each side gives 3, exactly the kernel width, so OW = 1.
    EXPECT_EQ(im->ne[1], 1);
}

// Element view semantics on real data: a [10, 4] matrix viewed as its second half of each row.
TEST(OpsData, View2dCoversTheSecondHalfOfEachRow) {
    // A 65,536-byte context is enough for the 40-float matrix and its view.
    tarn_context_params params = {1 << 16, NULL, false};
    tarn_context *ctx          = tarn_init(params);
    tarn_tensor *a             = tarn_new_tensor_2d(ctx, TARN_TYPE_F32, 10, 4);
    // Element (i0, i1) of a [10,4] matrix holds i1*10 + i0, so each value records its own
    // position.
    for (int i = 0; i < 40; i++) tarn_get_data_f32(a)[i] = (float)i;
    // ne 5x4 with nb1 = 40 bytes, one full row of 10 floats, and an offset of 20 bytes, 5 floats.
    // Each view row is the last five elements of a source row.
    tarn_tensor *v = tarn_view_2d(ctx, a, 5, 4, 40, 20);
    for (int64_t i1 = 0; i1 < 4; i1++) {
        for (int64_t i0 = 0; i0 < 5; i0++) {
            // The address is computed from the view's own data pointer and strides, so the test
            // also checks that data already includes the 20-byte offset.
            const float *e = (const float *)((const char *)v->data + i0 * v->nb[0] + i1 * v->nb[1]);
            // Example: i1 = 2, i0 = 3 reads source element 2*10 + 5 + 3 = 28.
            EXPECT_EQ(*e, (float)(i1 * 10 + 5 + i0));
        }
    }
    tarn_free(ctx);
}

} // namespace
