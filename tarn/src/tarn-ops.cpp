// tarn-ops.cpp: lazy operation constructors; each records op, op_args and sources without computing.
//
// Divisions, in order: names and symbols; shared helpers; element-wise
// arithmetic; reductions and repetition; unary functions; normalisation and
// soft-max; matrix product and row gathering; copies and layout (dup, cpy,
// cast, cont, reshape, view, permute, transpose, concat); convolution
// helpers; attention; custom operations.
//
// Every precondition is a TARN_ASSERT whose source text is the fatal
// message, so conditions are written exactly as they should read; the few
// whose spacing matters are fenced from the formatter.

#include "tarn-impl.h"

// ---- names and symbols ----

static const char *const op_names[TARN_OP_COUNT] = {
    "NONE",
    "DUP",
    "ADD",
    "ADD_ID",
    "ADD1",
    "ACC",
    "SUB",
    "MUL",
    "DIV",
    "SQR",
    "SQRT",
    "LOG",
    "SIN",
    "COS",
    "SUM",
    "SUM_ROWS",
    "CUMSUM",
    "MEAN",
    "ARGMAX",
    "COUNT_EQUAL",
    "REPEAT",
    "REPEAT_BACK",
    "CONCAT",
    "SILU_BACK",
    "NORM",
    "RMS_NORM",
    "RMS_NORM_BACK",
    "GROUP_NORM",
    "L2_NORM",
    "MUL_MAT",
    "MUL_MAT_ID",
    "OUT_PROD",
    "SCALE",
    "SET",
    "CPY",
    "CONT",
    "RESHAPE",
    "VIEW",
    "PERMUTE",
    "TRANSPOSE",
    "GET_ROWS",
    "GET_ROWS_BACK",
    "SET_ROWS",
    "DIAG",
    "DIAG_MASK_INF",
    "DIAG_MASK_ZERO",
    "SOFT_MAX",
    "SOFT_MAX_BACK",
    "ROPE",
    "ROPE_BACK",
    "CLAMP",
    "CONV_TRANSPOSE_1D",
    "IM2COL",
    "IM2COL_BACK",
    "IM2COL_3D",
    "CONV_2D",
    "CONV_3D",
    "CONV_2D_DW",
    "CONV_TRANSPOSE_2D",
    "POOL_1D",
    "POOL_2D",
    "POOL_2D_BACK",
    "UPSCALE",
    "PAD",
    "PAD_REFLECT_1D",
    "ROLL",
    "ARANGE",
    "TIMESTEP_EMBEDDING",
    "ARGSORT",
    "TOP_K",
    "LEAKY_RELU",
    "TRI",
    "FILL",
    "FLASH_ATTN_EXT",
    "FLASH_ATTN_BACK",
    "SSM_CONV",
    "SSM_SCAN",
    "WIN_PART",
    "WIN_UNPART",
    "GET_REL_POS",
    "ADD_REL_POS",
    "RWKV_WKV6",
    "GATED_LINEAR_ATTN",
    "RWKV_WKV7",
    "SOLVE_TRI",
    "UNARY",
    "MAP_CUSTOM1",
    "MAP_CUSTOM2",
    "MAP_CUSTOM3",
    "CUSTOM",
    "CROSS_ENTROPY_LOSS",
    "CROSS_ENTROPY_LOSS_BACK",
    "OPT_STEP_ADAMW",
    "OPT_STEP_SGD",
    "GLU",
};

// The name, symbol, unary and gated-unit tables are indexed by enum value, so their entries must
// follow the enum order exactly.
static_assert(sizeof(op_names) / sizeof(op_names[0]) == TARN_OP_COUNT, "one name per operation");

// Parallel to op_names: entry i describes operation i.
static const char *const op_symbols[TARN_OP_COUNT] = {
    "none",
    "x",
    "x+y",
    "x[i]+y",
    "x+y",
    "view(x,y)",
    "x-y",
    "x*y",
    "x/y",
    "x^2",
    "√x",
    "log(x)",
    "sin(x)",
    "cos(x)",
    "Σx",
    "Σx_k",
    "cumsum(x)",
    "Σx/n",
    "argmax(x)",
    "count_equal(x)",
    "repeat(x)",
    "repeat_back(x)",
    "concat(x, y)",
    "silu_back(x)",
    "norm(x)",
    "rms_norm(x)",
    "rms_norm_back(x)",
    "group_norm(x)",
    "l2_norm(x)",
    "X*Y",
    "X[i]*Y",
    "X*Y",
    "x*v",
    "y-\\>view(x)",
    "x-\\>y",
    "cont(x)",
    "reshape(x)",
    "view(x)",
    "permute(x)",
    "transpose(x)",
    "get_rows(x)",
    "get_rows_back(x)",
    "set_rows(x)",
    "diag(x)",
    "diag_mask_inf(x)",
    "diag_mask_zero(x)",
    "soft_max(x)",
    "soft_max_back(x)",
    "rope(x)",
    "rope_back(x)",
    "clamp(x)",
    "conv_transpose_1d(x)",
    "im2col(x)",
    "im2col_back(x)",
    "im2col_3d(x)",
    "conv_2d(x)",
    "conv_3d(x)",
    "conv_2d_dw(x)",
    "conv_transpose_2d(x)",
    "pool_1d(x)",
    "pool_2d(x)",
    "pool_2d_back(x)",
    "upscale(x)",
    "pad(x)",
    "pad_reflect_1d(x)",
    "roll(x)",
    "arange(start, stop, step)",
    "timestep_embedding(timesteps, dim, max_period)",
    "argsort(x)",
    "top_k(x)",
    "leaky_relu(x)",
    "tri(x)",
    "fill(x, c)",
    "flash_attn_ext(x)",
    "flash_attn_back(x)",
    "ssm_conv(x)",
    "ssm_scan(x)",
    "win_part(x)",
    "win_unpart(x)",
    "get_rel_pos(x)",
    "add_rel_pos(x)",
    "rwkv_wkv6(k, v, r, tf, td, s)",
    "gated_linear_attn(k, v, q, gate, s)",
    "rwkv_wkv7(r, w, k, v, a, b, s)",
    "A X = B, A triangular, solve X",
    "unary(x)",
    "map_custom(x)",
    "map_custom(x,y)",
    "map_custom(x,y,z)",
    "custom(x)",
    "cross_entropy_loss(x,y)",
    "cross_entropy_loss_back(x,y)",
    "adamw(x)",
    "sgd(x)",
    "glu(x)",
};

static_assert(sizeof(op_symbols) / sizeof(op_symbols[0]) == TARN_OP_COUNT, "one symbol per operation");

static const char *const unary_op_names[TARN_UNARY_OP_COUNT] = {
    "ABS",      "SGN",        "NEG",   "STEP",      "TANH",        "ELU",   "RELU",  "SIGMOID",
    "GELU",     "GELU_QUICK", "SILU",  "HARDSWISH", "HARDSIGMOID", "EXP",   "EXPM1", "SOFTPLUS",
    "GELU_ERF", "XIELU",      "FLOOR", "CEIL",      "ROUND",       "TRUNC",
};

static_assert(sizeof(unary_op_names) / sizeof(unary_op_names[0]) == TARN_UNARY_OP_COUNT, "one name per unary op");

static const char *const glu_op_names[TARN_GLU_OP_COUNT] = {
    "REGLU", "GEGLU", "SWIGLU", "SWIGLU_OAI", "GEGLU_ERF", "GEGLU_QUICK",
};

static_assert(sizeof(glu_op_names) / sizeof(glu_op_names[0]) == TARN_GLU_OP_COUNT, "one name per gated unit");

// Out-of-range values, e.g. TARN_OP_COUNT itself, give "UNKNOWN" instead of indexing past the
// table.
const char *tarn_op_name(tarn_op op) {
    return op >= 0 && op < TARN_OP_COUNT ? op_names[op] : "UNKNOWN";
}

const char *tarn_op_symbol(tarn_op op) {
    return op >= 0 && op < TARN_OP_COUNT ? op_symbols[op] : "?";
}

const char *tarn_unary_op_name(tarn_unary_op op) {
    return op >= 0 && op < TARN_UNARY_OP_COUNT ? unary_op_names[op] : "UNKNOWN";
}

const char *tarn_glu_op_name(tarn_glu_op op) {
    return op >= 0 && op < TARN_GLU_OP_COUNT ? glu_op_names[op] : "UNKNOWN";
}

tarn_unary_op tarn_get_unary_op(const tarn_tensor *tensor) {
    TARN_ASSERT(tensor->op == TARN_OP_UNARY);
    // unary_impl stores the code in op_args word 0; this reads it back.
    return (tarn_unary_op)tarn_get_op_args_i32(tensor, 0);
}

tarn_glu_op tarn_get_glu_op(const tarn_tensor *tensor) {
    TARN_ASSERT(tensor->op == TARN_OP_GLU);
    return (tarn_glu_op)tarn_get_op_args_i32(tensor, 0);
}

const char *tarn_op_desc(const tarn_tensor *tensor) {
    // For UNARY and GLU tensors the name of the sub-operation, e.g. "RELU", is more telling than
    // the generic operation name.
    if (tensor->op == TARN_OP_UNARY) return tarn_unary_op_name(tarn_get_unary_op(tensor));
    if (tensor->op == TARN_OP_GLU) return tarn_glu_op_name(tarn_get_glu_op(tensor));
    return tarn_op_name(tensor->op);
}

bool tarn_op_is_view(tarn_op op) {
    // These four operations are built below as views, so their results share storage with src[0].
    return op == TARN_OP_RESHAPE || op == TARN_OP_VIEW || op == TARN_OP_PERMUTE || op == TARN_OP_TRANSPOSE;
}

bool tarn_op_can_inplace(tarn_op op) {
    // Returns true for the operations listed; every other operation gives false.
    switch (op) {
        case TARN_OP_ADD:
        case TARN_OP_ADD_ID:
        case TARN_OP_ADD1:
        case TARN_OP_SUB:
        case TARN_OP_MUL:
        case TARN_OP_DIV:
        case TARN_OP_SQR:
        case TARN_OP_SQRT:
        case TARN_OP_LOG:
        case TARN_OP_SILU_BACK:
        case TARN_OP_RMS_NORM:
        case TARN_OP_RMS_NORM_BACK:
        case TARN_OP_SCALE:
        case TARN_OP_DIAG_MASK_INF:
        case TARN_OP_DIAG_MASK_ZERO:
        case TARN_OP_SOFT_MAX:
        case TARN_OP_SOFT_MAX_BACK:
        case TARN_OP_ROPE:
        case TARN_OP_ROPE_BACK:
        case TARN_OP_FILL:
        case TARN_OP_UNARY:
            return true;
        default:
            return false;
    }
}

// ---- shared helpers ----

// The result of an element-wise operation: a fresh tensor like a, or, in
// place, a view over a's storage so that computing it overwrites a.
static tarn_tensor *result_like(tarn_context *ctx, tarn_tensor *a, bool inplace) {
    // An in-place result shares a's storage, so computing it overwrites a; otherwise a new tensor
    // of a's type and shape is made.
    return inplace ? tarn_view_tensor(ctx, a) : tarn_dup_tensor(ctx, a);
}

static tarn_tensor *unary_source_op(tarn_context *ctx, tarn_tensor *a, tarn_op op, bool inplace) {
    tarn_tensor *result = result_like(ctx, a, inplace);
    result->op          = op;
    result->src[0]      = a;
    return result;
}

// Rows packed, higher dimensions packed; rows themselves may be spaced.
static bool tarn_is_padded_1d(const tarn_tensor *tensor) {
    // The element stride must equal the type size and dims 2 and 3 must be packed over the rows,
    // while nb[1] may leave gaps, e.g. F32 [4,3,2,1] with nb1 = 32 needs nb2 = 96 and nb3 = 192.
    return tensor->nb[0] == tarn_type_size(tensor->type) && tensor->nb[2] == tensor->nb[1] * (size_t)tensor->ne[1] &&
           tensor->nb[3] == tensor->nb[2] * (size_t)tensor->ne[2];
}

// Output length of a convolution; a padded input shorter than the dilated kernel gives 0.
static int64_t conv_output_size(int64_t ins, int64_t ks, int s, int p, int d) {
    const int64_t span = ins + 2 * (int64_t)p - (int64_t)d * (ks - 1) - 1;
    // Computes floor((ins + 2p - d(ks-1) - 1) / s) + 1; e.g. ins 10, ks 3, s 1, p 0, d 1 gives 8,
    // while ins 2 with ks 5 gives a negative span and 0.
    return span < 0 ? 0 : span / s + 1;
}

// ---- element-wise arithmetic ----

// b is broadcast over a by repetition; the result has a's type and shape.
static tarn_tensor *binary_op(tarn_context *ctx, tarn_tensor *a, tarn_tensor *b, tarn_op op, bool inplace) {
    // b must tile evenly into a's shape, e.g. b [4,1] over a [4,3]; the result takes a's type and
    // shape.
    TARN_ASSERT(tarn_can_repeat(b, a));
    tarn_tensor *result = result_like(ctx, a, inplace);
    result->op          = op;
    result->src[0]      = a;
    result->src[1]      = b;
    return result;
}

tarn_tensor *tarn_add(tarn_context *ctx, tarn_tensor *a, tarn_tensor *b) {
    return binary_op(ctx, a, b, TARN_OP_ADD, false);
}

tarn_tensor *tarn_add_inplace(tarn_context *ctx, tarn_tensor *a, tarn_tensor *b) {
    return binary_op(ctx, a, b, TARN_OP_ADD, true);
}

tarn_tensor *tarn_sub(tarn_context *ctx, tarn_tensor *a, tarn_tensor *b) {
    return binary_op(ctx, a, b, TARN_OP_SUB, false);
}

tarn_tensor *tarn_sub_inplace(tarn_context *ctx, tarn_tensor *a, tarn_tensor *b) {
    return binary_op(ctx, a, b, TARN_OP_SUB, true);
}

tarn_tensor *tarn_mul(tarn_context *ctx, tarn_tensor *a, tarn_tensor *b) {
    return binary_op(ctx, a, b, TARN_OP_MUL, false);
}

tarn_tensor *tarn_mul_inplace(tarn_context *ctx, tarn_tensor *a, tarn_tensor *b) {
    return binary_op(ctx, a, b, TARN_OP_MUL, true);
}

tarn_tensor *tarn_div(tarn_context *ctx, tarn_tensor *a, tarn_tensor *b) {
    return binary_op(ctx, a, b, TARN_OP_DIV, false);
}

tarn_tensor *tarn_div_inplace(tarn_context *ctx, tarn_tensor *a, tarn_tensor *b) {
    return binary_op(ctx, a, b, TARN_OP_DIV, true);
}

// op_args: [0] s, [1] bias (floats).
static tarn_tensor *scale_impl(tarn_context *ctx, tarn_tensor *a, float s, float bias, bool inplace) {
    // The row stride may be padded but elements and higher dimensions must be packed.
    TARN_ASSERT(tarn_is_padded_1d(a));
    tarn_tensor *result   = result_like(ctx, a, inplace);
    // Both floats are stored even for the plain scale variants, which pass bias 0.
    const float params[2] = {s, bias};
    tarn_set_op_args(result, params, sizeof(params));
    result->op     = TARN_OP_SCALE;
    result->src[0] = a;
    return result;
}

tarn_tensor *tarn_scale(tarn_context *ctx, tarn_tensor *a, float s) {
    return scale_impl(ctx, a, s, 0.0f, false);
}

tarn_tensor *tarn_scale_inplace(tarn_context *ctx, tarn_tensor *a, float s) {
    return scale_impl(ctx, a, s, 0.0f, true);
}

tarn_tensor *tarn_scale_bias(tarn_context *ctx, tarn_tensor *a, float s, float bias) {
    return scale_impl(ctx, a, s, bias, false);
}

tarn_tensor *tarn_scale_bias_inplace(tarn_context *ctx, tarn_tensor *a, float s, float bias) {
    return scale_impl(ctx, a, s, bias, true);
}

tarn_tensor *tarn_sqr(tarn_context *ctx, tarn_tensor *a) {
    return unary_source_op(ctx, a, TARN_OP_SQR, false);
}

tarn_tensor *tarn_sqr_inplace(tarn_context *ctx, tarn_tensor *a) {
    return unary_source_op(ctx, a, TARN_OP_SQR, true);
}

tarn_tensor *tarn_sqrt(tarn_context *ctx, tarn_tensor *a) {
    return unary_source_op(ctx, a, TARN_OP_SQRT, false);
}

tarn_tensor *tarn_sqrt_inplace(tarn_context *ctx, tarn_tensor *a) {
    return unary_source_op(ctx, a, TARN_OP_SQRT, true);
}

tarn_tensor *tarn_log(tarn_context *ctx, tarn_tensor *a) {
    return unary_source_op(ctx, a, TARN_OP_LOG, false);
}

tarn_tensor *tarn_log_inplace(tarn_context *ctx, tarn_tensor *a) {
    return unary_source_op(ctx, a, TARN_OP_LOG, true);
}

// ---- reductions and repetition ----

tarn_tensor *tarn_mean(tarn_context *ctx, tarn_tensor *a) {
    // Always F32, one value per row: e.g. a [8,4] gives [1,4,1,1].
    tarn_tensor *result = tarn_new_tensor_4d(ctx, TARN_TYPE_F32, 1, a->ne[1], a->ne[2], a->ne[3]);
    result->op          = TARN_OP_MEAN;
    result->src[0]      = a;
    return result;
}

tarn_tensor *tarn_sum_rows(tarn_context *ctx, tarn_tensor *a) {
    // Unlike mean, keeps a's type.
    tarn_tensor *result = tarn_new_tensor_4d(ctx, a->type, 1, a->ne[1], a->ne[2], a->ne[3]);
    result->op          = TARN_OP_SUM_ROWS;
    result->src[0]      = a;
    return result;
}

tarn_tensor *tarn_repeat(tarn_context *ctx, tarn_tensor *a, tarn_tensor *b) {
    // a must tile into b's shape; b supplies only the shape and is not recorded as a source, so
    // building the graph does not visit it.
    TARN_ASSERT(tarn_can_repeat(a, b));
    tarn_tensor *result = tarn_new_tensor(ctx, a->type, TARN_MAX_DIMS, b->ne);
    result->op          = TARN_OP_REPEAT;
    result->src[0]      = a;
    return result;
}

// ---- unary functions ----

// op_args: [0] the unary code.
static tarn_tensor *unary_impl(tarn_context *ctx, tarn_tensor *a, tarn_unary_op op, bool inplace) {
    // The unary functions require rows whose elements are contiguous.
    TARN_ASSERT(tarn_is_contiguous_rows(a));
    tarn_tensor *result = result_like(ctx, a, inplace);
    tarn_set_op_args_i32(result, 0, (int32_t)op);
    result->op     = TARN_OP_UNARY;
    result->src[0] = a;
    return result;
}

tarn_tensor *tarn_unary(tarn_context *ctx, tarn_tensor *a, tarn_unary_op op) {
    return unary_impl(ctx, a, op, false);
}

tarn_tensor *tarn_unary_inplace(tarn_context *ctx, tarn_tensor *a, tarn_unary_op op) {
    return unary_impl(ctx, a, op, true);
}

tarn_tensor *tarn_abs(tarn_context *ctx, tarn_tensor *a) {
    return unary_impl(ctx, a, TARN_UNARY_OP_ABS, false);
}

tarn_tensor *tarn_abs_inplace(tarn_context *ctx, tarn_tensor *a) {
    return unary_impl(ctx, a, TARN_UNARY_OP_ABS, true);
}

tarn_tensor *tarn_sgn(tarn_context *ctx, tarn_tensor *a) {
    return unary_impl(ctx, a, TARN_UNARY_OP_SGN, false);
}

tarn_tensor *tarn_sgn_inplace(tarn_context *ctx, tarn_tensor *a) {
    return unary_impl(ctx, a, TARN_UNARY_OP_SGN, true);
}

tarn_tensor *tarn_neg(tarn_context *ctx, tarn_tensor *a) {
    return unary_impl(ctx, a, TARN_UNARY_OP_NEG, false);
}

tarn_tensor *tarn_neg_inplace(tarn_context *ctx, tarn_tensor *a) {
    return unary_impl(ctx, a, TARN_UNARY_OP_NEG, true);
}

tarn_tensor *tarn_step(tarn_context *ctx, tarn_tensor *a) {
    return unary_impl(ctx, a, TARN_UNARY_OP_STEP, false);
}

tarn_tensor *tarn_step_inplace(tarn_context *ctx, tarn_tensor *a) {
    return unary_impl(ctx, a, TARN_UNARY_OP_STEP, true);
}

tarn_tensor *tarn_tanh(tarn_context *ctx, tarn_tensor *a) {
    return unary_impl(ctx, a, TARN_UNARY_OP_TANH, false);
}

tarn_tensor *tarn_tanh_inplace(tarn_context *ctx, tarn_tensor *a) {
    return unary_impl(ctx, a, TARN_UNARY_OP_TANH, true);
}

tarn_tensor *tarn_elu(tarn_context *ctx, tarn_tensor *a) {
    return unary_impl(ctx, a, TARN_UNARY_OP_ELU, false);
}

tarn_tensor *tarn_elu_inplace(tarn_context *ctx, tarn_tensor *a) {
    return unary_impl(ctx, a, TARN_UNARY_OP_ELU, true);
}

tarn_tensor *tarn_relu(tarn_context *ctx, tarn_tensor *a) {
    return unary_impl(ctx, a, TARN_UNARY_OP_RELU, false);
}

tarn_tensor *tarn_relu_inplace(tarn_context *ctx, tarn_tensor *a) {
    return unary_impl(ctx, a, TARN_UNARY_OP_RELU, true);
}

tarn_tensor *tarn_sigmoid(tarn_context *ctx, tarn_tensor *a) {
    return unary_impl(ctx, a, TARN_UNARY_OP_SIGMOID, false);
}

tarn_tensor *tarn_sigmoid_inplace(tarn_context *ctx, tarn_tensor *a) {
    return unary_impl(ctx, a, TARN_UNARY_OP_SIGMOID, true);
}

tarn_tensor *tarn_gelu(tarn_context *ctx, tarn_tensor *a) {
    return unary_impl(ctx, a, TARN_UNARY_OP_GELU, false);
}

tarn_tensor *tarn_gelu_inplace(tarn_context *ctx, tarn_tensor *a) {
    return unary_impl(ctx, a, TARN_UNARY_OP_GELU, true);
}

tarn_tensor *tarn_gelu_quick(tarn_context *ctx, tarn_tensor *a) {
    return unary_impl(ctx, a, TARN_UNARY_OP_GELU_QUICK, false);
}

tarn_tensor *tarn_gelu_quick_inplace(tarn_context *ctx, tarn_tensor *a) {
    return unary_impl(ctx, a, TARN_UNARY_OP_GELU_QUICK, true);
}

tarn_tensor *tarn_silu(tarn_context *ctx, tarn_tensor *a) {
    return unary_impl(ctx, a, TARN_UNARY_OP_SILU, false);
}

tarn_tensor *tarn_silu_inplace(tarn_context *ctx, tarn_tensor *a) {
    return unary_impl(ctx, a, TARN_UNARY_OP_SILU, true);
}

tarn_tensor *tarn_hardswish(tarn_context *ctx, tarn_tensor *a) {
    return unary_impl(ctx, a, TARN_UNARY_OP_HARDSWISH, false);
}

tarn_tensor *tarn_hardswish_inplace(tarn_context *ctx, tarn_tensor *a) {
    return unary_impl(ctx, a, TARN_UNARY_OP_HARDSWISH, true);
}

tarn_tensor *tarn_hardsigmoid(tarn_context *ctx, tarn_tensor *a) {
    return unary_impl(ctx, a, TARN_UNARY_OP_HARDSIGMOID, false);
}

tarn_tensor *tarn_hardsigmoid_inplace(tarn_context *ctx, tarn_tensor *a) {
    return unary_impl(ctx, a, TARN_UNARY_OP_HARDSIGMOID, true);
}

tarn_tensor *tarn_exp(tarn_context *ctx, tarn_tensor *a) {
    return unary_impl(ctx, a, TARN_UNARY_OP_EXP, false);
}

tarn_tensor *tarn_exp_inplace(tarn_context *ctx, tarn_tensor *a) {
    return unary_impl(ctx, a, TARN_UNARY_OP_EXP, true);
}

tarn_tensor *tarn_expm1(tarn_context *ctx, tarn_tensor *a) {
    return unary_impl(ctx, a, TARN_UNARY_OP_EXPM1, false);
}

tarn_tensor *tarn_expm1_inplace(tarn_context *ctx, tarn_tensor *a) {
    return unary_impl(ctx, a, TARN_UNARY_OP_EXPM1, true);
}

tarn_tensor *tarn_softplus(tarn_context *ctx, tarn_tensor *a) {
    return unary_impl(ctx, a, TARN_UNARY_OP_SOFTPLUS, false);
}

tarn_tensor *tarn_softplus_inplace(tarn_context *ctx, tarn_tensor *a) {
    return unary_impl(ctx, a, TARN_UNARY_OP_SOFTPLUS, true);
}

tarn_tensor *tarn_gelu_erf(tarn_context *ctx, tarn_tensor *a) {
    return unary_impl(ctx, a, TARN_UNARY_OP_GELU_ERF, false);
}

tarn_tensor *tarn_gelu_erf_inplace(tarn_context *ctx, tarn_tensor *a) {
    return unary_impl(ctx, a, TARN_UNARY_OP_GELU_ERF, true);
}

tarn_tensor *tarn_floor(tarn_context *ctx, tarn_tensor *a) {
    return unary_impl(ctx, a, TARN_UNARY_OP_FLOOR, false);
}

tarn_tensor *tarn_floor_inplace(tarn_context *ctx, tarn_tensor *a) {
    return unary_impl(ctx, a, TARN_UNARY_OP_FLOOR, true);
}

tarn_tensor *tarn_ceil(tarn_context *ctx, tarn_tensor *a) {
    return unary_impl(ctx, a, TARN_UNARY_OP_CEIL, false);
}

tarn_tensor *tarn_ceil_inplace(tarn_context *ctx, tarn_tensor *a) {
    return unary_impl(ctx, a, TARN_UNARY_OP_CEIL, true);
}

tarn_tensor *tarn_round(tarn_context *ctx, tarn_tensor *a) {
    return unary_impl(ctx, a, TARN_UNARY_OP_ROUND, false);
}

tarn_tensor *tarn_round_inplace(tarn_context *ctx, tarn_tensor *a) {
    return unary_impl(ctx, a, TARN_UNARY_OP_ROUND, true);
}

tarn_tensor *tarn_trunc(tarn_context *ctx, tarn_tensor *a) {
    return unary_impl(ctx, a, TARN_UNARY_OP_TRUNC, false);
}

tarn_tensor *tarn_trunc_inplace(tarn_context *ctx, tarn_tensor *a) {
    return unary_impl(ctx, a, TARN_UNARY_OP_TRUNC, true);
}

// ---- normalisation and soft-max ----

// op_args: [0] eps (float).
static tarn_tensor *norm_impl(tarn_context *ctx, tarn_tensor *a, float eps, tarn_op op, bool inplace) {
    // Unlike the unary functions, no layout check is made here.
    tarn_tensor *result = result_like(ctx, a, inplace);
    tarn_set_op_args(result, &eps, sizeof(eps));
    result->op     = op;
    result->src[0] = a;
    return result;
}

tarn_tensor *tarn_norm(tarn_context *ctx, tarn_tensor *a, float eps) {
    return norm_impl(ctx, a, eps, TARN_OP_NORM, false);
}

tarn_tensor *tarn_norm_inplace(tarn_context *ctx, tarn_tensor *a, float eps) {
    return norm_impl(ctx, a, eps, TARN_OP_NORM, true);
}

tarn_tensor *tarn_rms_norm(tarn_context *ctx, tarn_tensor *a, float eps) {
    return norm_impl(ctx, a, eps, TARN_OP_RMS_NORM, false);
}

tarn_tensor *tarn_rms_norm_inplace(tarn_context *ctx, tarn_tensor *a, float eps) {
    return norm_impl(ctx, a, eps, TARN_OP_RMS_NORM, true);
}

// op_args: [0] scale, [1] max_bias (floats). The mask is broadcast over dims 2 and 3.
static tarn_tensor *soft_max_impl(tarn_context *ctx, tarn_tensor *a, tarn_tensor *mask, float scale, float max_bias,
                                  bool inplace) {
    // The mask must be F16 or F32, as wide as a's rows, at least as tall, and its dims 2 and 3
    // must divide a's; e.g. a [32,7,8,1] with mask [32,16,1,1] passes.
    TARN_ASSERT(tarn_is_contiguous(a));
    if (mask) {
        TARN_ASSERT(mask->type == TARN_TYPE_F16 || mask->type == TARN_TYPE_F32);
        TARN_ASSERT(tarn_is_contiguous(mask));
        TARN_ASSERT(mask->ne[0] == a->ne[0]);
        TARN_ASSERT(mask->ne[1] >= a->ne[1]);
        // clang-format off
        TARN_ASSERT(a->ne[2]%mask->ne[2] == 0);
        TARN_ASSERT(a->ne[3]%mask->ne[3] == 0);
        // clang-format on
    }
    // A positive max_bias is accepted only with a mask.
    if (max_bias > 0.0f) TARN_ASSERT(mask);

    tarn_tensor *result   = result_like(ctx, a, inplace);
    const float params[2] = {scale, max_bias};
    tarn_set_op_args(result, params, sizeof(params));
    result->op     = TARN_OP_SOFT_MAX;
    result->src[0] = a;
    // Null when no mask was given.
    result->src[1] = mask;
    return result;
}

tarn_tensor *tarn_soft_max(tarn_context *ctx, tarn_tensor *a) {
    // No mask, scale 1 and max_bias 0.
    return soft_max_impl(ctx, a, NULL, 1.0f, 0.0f, false);
}

tarn_tensor *tarn_soft_max_inplace(tarn_context *ctx, tarn_tensor *a) {
    return soft_max_impl(ctx, a, NULL, 1.0f, 0.0f, true);
}

tarn_tensor *tarn_soft_max_ext(tarn_context *ctx, tarn_tensor *a, tarn_tensor *mask, float scale, float max_bias) {
    return soft_max_impl(ctx, a, mask, scale, max_bias, false);
}

tarn_tensor *tarn_soft_max_ext_inplace(tarn_context *ctx, tarn_tensor *a, tarn_tensor *mask, float scale,
                                       float max_bias) {
    return soft_max_impl(ctx, a, mask, scale, max_bias, true);
}

// ---- matrix product and row gathering ----

// a [K, M, A2, A3] x b [K, N, B2, B3] -> F32 [M, N, B2, B3]; a broadcasts over b in dims 2 and 3.
tarn_tensor *tarn_mul_mat(tarn_context *ctx, tarn_tensor *a, tarn_tensor *b) {
    // The shared dim 0 must match and a must not be transposed; e.g. a [64,10] times b [64,3]
    // gives F32 [10,3].
    TARN_ASSERT(tarn_can_mul_mat(a, b));
    TARN_ASSERT(!tarn_is_transposed(a));
    tarn_tensor *result = tarn_new_tensor_4d(ctx, TARN_TYPE_F32, a->ne[1], b->ne[1], b->ne[2], b->ne[3]);
    result->op          = TARN_OP_MUL_MAT;
    result->src[0]      = a;
    result->src[1]      = b;
    return result;
}

// op_args: [0] precision.
void tarn_mul_mat_set_prec(tarn_tensor *a, tarn_prec prec) {
    TARN_ASSERT(a->op == TARN_OP_MUL_MAT);
    // Stored in word 0, which mul_mat itself leaves unset.
    tarn_set_op_args_i32(a, 0, (int32_t)prec);
}

// a [E, R, A2, A3] indexed by b [n, B1, B2] (I32) -> [E, n, B1, B2].
tarn_tensor *tarn_get_rows(tarn_context *ctx, tarn_tensor *a, tarn_tensor *b) {
    // b's dims 1 and 2 must match a's dims 2 and 3; e.g. a [16,100,2,1] with b [5,2,1,1] gives
    // [16,5,2,1].
    TARN_ASSERT(a->ne[2] == b->ne[1]);
    TARN_ASSERT(a->ne[3] == b->ne[2]);
    TARN_ASSERT(b->ne[3] == 1);
    TARN_ASSERT(b->type == TARN_TYPE_I32);
    // Only I32 sources keep their type; every other source type gives F32 rows.
    const tarn_type type = a->type == TARN_TYPE_I32 ? TARN_TYPE_I32 : TARN_TYPE_F32;
    tarn_tensor *result  = tarn_new_tensor_4d(ctx, type, a->ne[0], b->ne[0], b->ne[1], b->ne[2]);
    result->op           = TARN_OP_GET_ROWS;
    result->src[0]       = a;
    result->src[1]       = b;
    return result;
}

// ---- copies and layout ----

tarn_tensor *tarn_dup(tarn_context *ctx, tarn_tensor *a) {
    return unary_source_op(ctx, a, TARN_OP_DUP, false);
}

tarn_tensor *tarn_dup_inplace(tarn_context *ctx, tarn_tensor *a) {
    return unary_source_op(ctx, a, TARN_OP_DUP, true);
}

// The result is a view of b: computing it writes a's elements into b's storage.
tarn_tensor *tarn_cpy(tarn_context *ctx, tarn_tensor *a, tarn_tensor *b) {
    // Only element counts must match; shapes may differ.
    TARN_ASSERT(tarn_nelements(a) == tarn_nelements(b));
    tarn_tensor *result = tarn_view_tensor(ctx, b);
    if (b->name[0] != '\0') {
        // e.g. copying k into a tensor named cache gives "cache (copy of k)".
        tarn_format_name(result, "%s (copy of %s)", b->name, a->name);
    } else {
        tarn_format_name(result, "%s (copy)", a->name);
    }
    result->op     = TARN_OP_CPY;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// A copy into a new tensor of `type`; the result is its own destination (slot 1).
tarn_tensor *tarn_cast(tarn_context *ctx, tarn_tensor *a, tarn_type type) {
    tarn_tensor *result = tarn_new_tensor(ctx, type, TARN_MAX_DIMS, a->ne);
    tarn_format_name(result, "%s (copy)", a->name);
    result->op     = TARN_OP_CPY;
    result->src[0] = a;
    // The result is its own destination, so the CPY writes a's elements, converted to `type`, into
    // the result's storage.
    result->src[1] = result;
    return result;
}

tarn_tensor *tarn_cont_4d(tarn_context *ctx, tarn_tensor *a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    // clang-format off
    TARN_ASSERT(tarn_nelements(a) == (ne0*ne1*ne2*ne3));
    // clang-format on
    tarn_tensor *result = tarn_new_tensor_4d(ctx, a->type, ne0, ne1, ne2, ne3);
    tarn_format_name(result, "%s (cont)", a->name);
    result->op     = TARN_OP_CONT;
    result->src[0] = a;
    return result;
}

tarn_tensor *tarn_cont(tarn_context *ctx, tarn_tensor *a) {
    return tarn_cont_4d(ctx, a, a->ne[0], a->ne[1], a->ne[2], a->ne[3]);
}

tarn_tensor *tarn_cont_1d(tarn_context *ctx, tarn_tensor *a, int64_t ne0) {
    return tarn_cont_4d(ctx, a, ne0, 1, 1, 1);
}

tarn_tensor *tarn_cont_2d(tarn_context *ctx, tarn_tensor *a, int64_t ne0, int64_t ne1) {
    return tarn_cont_4d(ctx, a, ne0, ne1, 1, 1);
}

tarn_tensor *tarn_cont_3d(tarn_context *ctx, tarn_tensor *a, int64_t ne0, int64_t ne1, int64_t ne2) {
    return tarn_cont_4d(ctx, a, ne0, ne1, ne2, 1);
}

// A view of a with new extents and fresh packed strides.
static tarn_tensor *reshape_impl(tarn_context *ctx, tarn_tensor *a, int n_dims, const int64_t *ne) {
    // The view starts at offset 0 of a and gets packed strides from the new extents.
    tarn_tensor *result = tarn_new_tensor_impl(ctx, a->type, n_dims, ne, a, 0);
    tarn_format_name(result, "%s (reshaped)", a->name);
    result->op     = TARN_OP_RESHAPE;
    result->src[0] = a;
    return result;
}

tarn_tensor *tarn_reshape_1d(tarn_context *ctx, tarn_tensor *a, int64_t ne0) {
    // Packed strides on a strided source would read the wrong bytes, so each reshape requires a
    // contiguous a.
    TARN_ASSERT(tarn_is_contiguous(a));
    TARN_ASSERT(tarn_nelements(a) == ne0);
    const int64_t ne[1] = {ne0};
    return reshape_impl(ctx, a, 1, ne);
}

tarn_tensor *tarn_reshape_2d(tarn_context *ctx, tarn_tensor *a, int64_t ne0, int64_t ne1) {
    TARN_ASSERT(tarn_is_contiguous(a));
    // clang-format off
    TARN_ASSERT(tarn_nelements(a) == ne0*ne1);
    // clang-format on
    const int64_t ne[2] = {ne0, ne1};
    return reshape_impl(ctx, a, 2, ne);
}

tarn_tensor *tarn_reshape_3d(tarn_context *ctx, tarn_tensor *a, int64_t ne0, int64_t ne1, int64_t ne2) {
    TARN_ASSERT(tarn_is_contiguous(a));
    // clang-format off
    TARN_ASSERT(tarn_nelements(a) == ne0*ne1*ne2);
    // clang-format on
    const int64_t ne[3] = {ne0, ne1, ne2};
    return reshape_impl(ctx, a, 3, ne);
}

tarn_tensor *tarn_reshape_4d(tarn_context *ctx, tarn_tensor *a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    TARN_ASSERT(tarn_is_contiguous(a));
    // clang-format off
    TARN_ASSERT(tarn_nelements(a) == ne0*ne1*ne2*ne3);
    // clang-format on
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    return reshape_impl(ctx, a, 4, ne);
}

// op_args: [0..1] offset (64-bit). The caller sets nb[1..3] afterwards and
// then checks the view's real span with view_check_span.
static tarn_tensor *view_impl(tarn_context *ctx, tarn_tensor *a, int n_dims, const int64_t *ne, size_t offset) {
    tarn_tensor *result = tarn_new_tensor_impl(ctx, a->type, n_dims, ne, a, offset);
    tarn_format_name(result, "%s (view)", a->name);
    // The 64-bit offset fills op_args words 0 and 1.
    tarn_set_op_args(result, &offset, sizeof(offset));
    result->op     = TARN_OP_VIEW;
    result->src[0] = a;
    return result;
}

// The creation-time bound counts packed bytes only; with explicit strides a
// view could still reach past its base, so its real span is checked too.
static void view_check_span(const tarn_tensor *view) {
    // An empty view reaches no bytes, so its bound is not checked.
    if (tarn_nelements(view) == 0) return;
    TARN_ASSERT(view->view_offs + tarn_nbytes(view) <= tarn_nbytes(view->view_src));
}

tarn_tensor *tarn_view_1d(tarn_context *ctx, tarn_tensor *a, int64_t ne0, size_t offset) {
    tarn_tensor *result = view_impl(ctx, a, 1, &ne0, offset);
    view_check_span(result);
    return result;
}

tarn_tensor *tarn_view_2d(tarn_context *ctx, tarn_tensor *a, int64_t ne0, int64_t ne1, size_t nb1, size_t offset) {
    const int64_t ne[2] = {ne0, ne1};
    tarn_tensor *result = view_impl(ctx, a, 2, ne, offset);
    // Dims 2 and 3 are treated as size 1, e.g. ne1 = 5 with nb1 = 256 gives nb2 = nb3 = 1280.
    result->nb[1]       = nb1;
    result->nb[2]       = result->nb[1] * (size_t)ne1;
    result->nb[3]       = result->nb[2];
    view_check_span(result);
    return result;
}

tarn_tensor *tarn_view_3d(tarn_context *ctx, tarn_tensor *a, int64_t ne0, int64_t ne1, int64_t ne2, size_t nb1,
                          size_t nb2, size_t offset) {
    const int64_t ne[3] = {ne0, ne1, ne2};
    tarn_tensor *result = view_impl(ctx, a, 3, ne, offset);
    result->nb[1]       = nb1;
    result->nb[2]       = nb2;
    // Dim 3 is size 1, so its stride is set just past the last plane.
    result->nb[3]       = result->nb[2] * (size_t)ne2;
    view_check_span(result);
    return result;
}

tarn_tensor *tarn_view_4d(tarn_context *ctx, tarn_tensor *a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                          size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    tarn_tensor *result = view_impl(ctx, a, 4, ne, offset);
    result->nb[1]       = nb1;
    result->nb[2]       = nb2;
    result->nb[3]       = nb3;
    view_check_span(result);
    return result;
}

// Dimension i of a becomes dimension axis_i of the result. op_args: [0..3] the axes.
tarn_tensor *tarn_permute(tarn_context *ctx, tarn_tensor *a, int axis0, int axis1, int axis2, int axis3) {
    // The ten checks together require the four axes to be a permutation of 0 to 3.
    TARN_ASSERT(axis0 >= 0 && axis0 < TARN_MAX_DIMS);
    TARN_ASSERT(axis1 >= 0 && axis1 < TARN_MAX_DIMS);
    TARN_ASSERT(axis2 >= 0 && axis2 < TARN_MAX_DIMS);
    TARN_ASSERT(axis3 >= 0 && axis3 < TARN_MAX_DIMS);
    TARN_ASSERT(axis0 != axis1);
    TARN_ASSERT(axis0 != axis2);
    TARN_ASSERT(axis0 != axis3);
    TARN_ASSERT(axis1 != axis2);
    TARN_ASSERT(axis1 != axis3);
    TARN_ASSERT(axis2 != axis3);

    tarn_tensor *result = tarn_view_tensor(ctx, a);
    tarn_format_name(result, "%s (permuted)", a->name);

    const int axes[TARN_MAX_DIMS] = {axis0, axis1, axis2, axis3};
    for (int i = 0; i < TARN_MAX_DIMS; i++) {
        // e.g. axes (1,0,2,3) on a [4,3] with nb [4,16] gives ne [3,4] and nb [16,4], the same as
        // tarn_transpose.
        result->ne[axes[i]] = a->ne[i];
        result->nb[axes[i]] = a->nb[i];
    }
    result->op     = TARN_OP_PERMUTE;
    result->src[0] = a;
    tarn_set_op_args(result, axes, sizeof(axes));
    return result;
}

tarn_tensor *tarn_transpose(tarn_context *ctx, tarn_tensor *a) {
    tarn_tensor *result = tarn_view_tensor(ctx, a);
    tarn_format_name(result, "%s (transposed)", a->name);
    // Only extents and strides of dims 0 and 1 are swapped; no data moves.
    result->ne[0]  = a->ne[1];
    result->ne[1]  = a->ne[0];
    result->nb[0]  = a->nb[1];
    result->nb[1]  = a->nb[0];
    result->op     = TARN_OP_TRANSPOSE;
    result->src[0] = a;
    return result;
}

// op_args: [0] dim.
tarn_tensor *tarn_concat(tarn_context *ctx, tarn_tensor *a, tarn_tensor *b, int dim) {
    TARN_ASSERT(dim >= 0 && dim < TARN_MAX_DIMS);
    TARN_ASSERT(a->type == b->type);
    int64_t ne[TARN_MAX_DIMS];
    // All dims except `dim` must match, e.g. a [4,3] and b [4,5] joined on dim 1 give [4,8].
    for (int d = 0; d < TARN_MAX_DIMS; d++) {
        if (d == dim) {
            ne[d] = a->ne[d] + b->ne[d];
            continue;
        }
        TARN_ASSERT(a->ne[d] == b->ne[d]);
        ne[d] = a->ne[d];
    }
    tarn_tensor *result = tarn_new_tensor(ctx, a->type, TARN_MAX_DIMS, ne);
    tarn_set_op_args_i32(result, 0, dim);
    result->op     = TARN_OP_CONCAT;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// ---- convolution helpers ----

// Kernel a, input b. 1-D: a [K, IC, OC], b [L, IC, N] -> [IC*K, OW, N].
// 2-D: a [KW, KH, IC, OC], b [W, H, IC, N] -> [IC*KH*KW, OW, OH, N].
// op_args: [0] s0, [1] s1, [2] p0, [3] p1, [4] d0, [5] d1, [6] is_2D.
tarn_tensor *tarn_im2col(tarn_context *ctx, tarn_tensor *a, tarn_tensor *b, int s0, int s1, int p0, int p1, int d0,
                         int d1, bool is_2D, tarn_type dst_type) {
    // The 2-D form needs matching channel counts; the 1-D form also needs an input of at most
    // three dims.
    if (is_2D) {
        TARN_ASSERT(a->ne[2] == b->ne[2]);
    } else {
        TARN_ASSERT(b->ne[1] == a->ne[1]);
        TARN_ASSERT(b->ne[3] == 1);
    }
    // Height is only computed for the 2-D form; 0 otherwise.
    const int64_t OH = is_2D ? conv_output_size(b->ne[1], a->ne[1], s1, p1, d1) : 0;
    const int64_t OW = conv_output_size(b->ne[0], a->ne[0], s0, p0, d0);
    TARN_ASSERT((!is_2D || OH > 0) && "b too small compared to a");
    TARN_ASSERT((OW > 0) && "b too small compared to a");

    // e.g. 1-D kernel [3,2,OC] over input [10,2,1] with s 1, p 0, d 1 gives OW 8 and a result of
    // [6,8,1,1].
    const int64_t ne[4] = {
        is_2D ? a->ne[2] * a->ne[1] * a->ne[0] : a->ne[1] * a->ne[0],
        OW,
        is_2D ? OH : b->ne[2],
        is_2D ? b->ne[3] : 1,
    };
    tarn_tensor *result     = tarn_new_tensor(ctx, dst_type, 4, ne);
    // Seven 32-bit words; is_2D is stored as 0 or 1.
    const int32_t params[7] = {s0, s1, p0, p1, d0, d1, is_2D ? 1 : 0};
    tarn_set_op_args(result, params, sizeof(params));
    result->op     = TARN_OP_IM2COL;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// Kernel a [K, IC, OC], input b [L, IC, N] -> F32 [OW, OC, N], as an im2col
// matrix times the kernel rows. The matrix is F16 for an F16 kernel (an F16
// dot product); any other kernel gets an F32 matrix, since the F16 unfolding
// takes F16 kernels only and an F32 kernel asks for f32 arithmetic anyway.
tarn_tensor *tarn_conv_1d(tarn_context *ctx, tarn_tensor *a, tarn_tensor *b, int s0, int p0, int d0) {
    const tarn_type im_type = a->type == TARN_TYPE_F16 ? TARN_TYPE_F16 : TARN_TYPE_F32;
    tarn_tensor *im         = tarn_im2col(ctx, a, b, s0, 0, p0, 0, d0, 0, false, im_type);
    // The unfolded input [IC*K, OW, N] is flattened to [IC*K, OW*N] and the kernel to [K*IC, OC],
    // so both share dim 0; e.g. K 3, IC 2, L 10, N 1, OC 4 gives a product of [8,4] and an output
    // of [8,4,1].
    tarn_tensor *r          = tarn_mul_mat(ctx, tarn_reshape_2d(ctx, im, im->ne[0], im->ne[2] * im->ne[1]),
                                           tarn_reshape_2d(ctx, a, a->ne[0] * a->ne[1], a->ne[2]));
    return tarn_reshape_3d(ctx, r, im->ne[1], a->ne[2], im->ne[2]);
}

tarn_tensor *tarn_conv_1d_ph(tarn_context *ctx, tarn_tensor *a, tarn_tensor *b, int s, int d) {
    // Padding of half the kernel keeps the length for stride 1 and dilation 1, e.g. K 3 gives p 1
    // and an input of 10 gives 10 outputs.
    return tarn_conv_1d(ctx, a, b, s, (int)(a->ne[0] / 2), d);
}

// op_args: [0] p0, [1] p1.
tarn_tensor *tarn_pad_reflect_1d(tarn_context *ctx, tarn_tensor *a, int p0, int p1) {
    // Each pad must be shorter than the row, since the reflection mirrors elements of that row;
    // e.g. a 5-wide row with p0 2 and p1 1 becomes 8 wide.
    TARN_ASSERT(p0 >= 0);
    TARN_ASSERT(p1 >= 0);
    TARN_ASSERT(p0 < a->ne[0]);
    TARN_ASSERT(p1 < a->ne[0]);
    TARN_ASSERT(tarn_is_contiguous(a));
    TARN_ASSERT(a->type == TARN_TYPE_F32);
    tarn_tensor *result     = tarn_new_tensor_4d(ctx, TARN_TYPE_F32, a->ne[0] + p0 + p1, a->ne[1], a->ne[2], a->ne[3]);
    const int32_t params[2] = {p0, p1};
    tarn_set_op_args(result, params, sizeof(params));
    result->op     = TARN_OP_PAD_REFLECT_1D;
    result->src[0] = a;
    return result;
}

// ---- attention ----

// q [D, n_q, H, B], k [D, n_kv, H_kv, B], v [Dv, n_kv, H_kv, B], mask [n_kv, n_q_pad, M2, M3]
// -> F32 [Dv, H, n_q, B]. op_args: [0] scale, [1] max_bias, [2] logit_softcap (floats), [3] precision.
tarn_tensor *tarn_flash_attn_ext(tarn_context *ctx, tarn_tensor *q, tarn_tensor *k, tarn_tensor *v, tarn_tensor *mask,
                                 float scale, float max_bias, float logit_softcap) {
    // k and q must agree in head size and broadcast over each other in the sense of mul_mat, and
    // all three share the batch dim 3.
    TARN_ASSERT(tarn_can_mul_mat(k, q));
    TARN_ASSERT(q->ne[3] == k->ne[3]);
    TARN_ASSERT(q->ne[3] == v->ne[3]);
    if (mask) {
        TARN_ASSERT(tarn_is_contiguous(mask));
        TARN_ASSERT(q->ne[2] % mask->ne[2] == 0);
        TARN_ASSERT(q->ne[3] % mask->ne[3] == 0);
    }
    if (max_bias > 0.0f) TARN_ASSERT(mask);

    // Dims 1 and 2 are swapped relative to q, e.g. q [128,7,32,1] with v rows of 128 gives
    // [128,32,7,1].
    tarn_tensor *result   = tarn_new_tensor_4d(ctx, TARN_TYPE_F32, v->ne[0], q->ne[2], q->ne[1], q->ne[3]);
    const float params[3] = {scale, max_bias, logit_softcap};
    // Three floats fill words 0 to 2; word 3 is left for tarn_flash_attn_ext_set_prec.
    tarn_set_op_args(result, params, sizeof(params));
    result->op     = TARN_OP_FLASH_ATTN_EXT;
    result->src[0] = q;
    result->src[1] = k;
    result->src[2] = v;
    // Null when no mask was given.
    result->src[3] = mask;
    return result;
}

void tarn_flash_attn_ext_set_prec(tarn_tensor *a, tarn_prec prec) {
    TARN_ASSERT(a->op == TARN_OP_FLASH_ATTN_EXT);
    tarn_set_op_args_i32(a, 3, (int32_t)prec);
}

tarn_prec tarn_flash_attn_ext_get_prec(const tarn_tensor *a) {
    TARN_ASSERT(a->op == TARN_OP_FLASH_ATTN_EXT);
    return (tarn_prec)tarn_get_op_args_i32(a, 3);
}

// ---- custom operations ----

static tarn_tensor *map_custom1_impl(tarn_context *ctx, tarn_tensor *a, tarn_custom1_op fun, int n_tasks,
                                     void *userdata, bool inplace) {
    // n_tasks must be positive or TARN_N_TASKS_MAX.
    TARN_ASSERT(n_tasks == TARN_N_TASKS_MAX || n_tasks > 0);
    tarn_tensor *result = result_like(ctx, a, inplace);
    tarn_map_custom1_op_params params;
    // Zeroing first fills the padding word between n_tasks and userdata, so every copied op_args
    // byte is defined.
    memset(&params, 0, sizeof(params));
    params.fun      = fun;
    params.n_tasks  = n_tasks;
    params.userdata = userdata;
    // The whole struct is copied, and tarn_set_op_args asserts that it fits in TARN_MAX_OP_ARGS.
    tarn_set_op_args(result, &params, sizeof(params));
    result->op     = TARN_OP_MAP_CUSTOM1;
    result->src[0] = a;
    return result;
}

tarn_tensor *tarn_map_custom1(tarn_context *ctx, tarn_tensor *a, tarn_custom1_op fun, int n_tasks, void *userdata) {
    return map_custom1_impl(ctx, a, fun, n_tasks, userdata, false);
}

tarn_tensor *tarn_map_custom1_inplace(tarn_context *ctx, tarn_tensor *a, tarn_custom1_op fun, int n_tasks,
                                      void *userdata) {
    return map_custom1_impl(ctx, a, fun, n_tasks, userdata, true);
}
