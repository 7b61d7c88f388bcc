/*
 * tarn.h: core interface of the tarn tensor library.
 *
 * Tensors, memory contexts, element types with their half/bfloat16
 * conversions, lazy operation constructors, computation graphs and the
 * process-wide services (logging, the fatal-error path, timers).
 * Compiles as C11 and as C++.
 *
 * Divisions, in order: constants and enumerations; records; process
 * services; element types and conversions; contexts; tensors; sizes and
 * predicates; operations; graphs; quantization entry points.
 *
 * Ownership: a tarn_context owns every tensor record (and, unless no_alloc
 * is set, the tensor data) carved from it; tarn_free releases them at once.
 * Views never own storage. Broken preconditions are fatal (TARN_ASSERT).
 */
#ifndef TARN_H
#define TARN_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

/* Declarations between these marks are the public interface: the shared library
 * exports them and hides everything else it is built from. */
#if defined(__GNUC__)
#define TARN_API_BEGIN _Pragma("GCC visibility push(default)")
#define TARN_API_END _Pragma("GCC visibility pop")
#else
#define TARN_API_BEGIN
#define TARN_API_END
#endif

#ifdef __cplusplus
extern "C" {
#endif
TARN_API_BEGIN

/* ---- constants and enumerations ---- */

#define TARN_MAX_DIMS 4
#define TARN_MAX_SRC 10
#define TARN_MAX_NAME 64     /* bytes of a tensor name, terminating zero included */
#define TARN_MAX_OP_ARGS 64  /* bytes of a tensor's operation arguments */
#define TARN_MEM_ALIGN 16    /* alignment of pools, objects and sizes taken from a pool */
#define TARN_OBJECT_SIZE 32  /* header in front of every object of a pool */
#define TARN_TENSOR_SIZE 336 /* pool room of one tensor record */
#define TARN_DEFAULT_GRAPH_SIZE 2048
#define TARN_N_TASKS_MAX (-1) /* custom operations: use every thread */

#if defined(__GNUC__)
#define TARN_NORETURN __attribute__((noreturn))
#define TARN_PRINTF(fmt_index, args_index) __attribute__((format(printf, fmt_index, args_index)))
#else
#define TARN_NORETURN
#define TARN_PRINTF(fmt_index, args_index)
#endif

/* Element types. Codes are stored in model files; removed codes keep their slot. */
typedef enum tarn_type {
    TARN_TYPE_F32          = 0,
    TARN_TYPE_F16          = 1,
    TARN_TYPE_Q4_0         = 2,
    TARN_TYPE_Q4_1         = 3,
    TARN_TYPE_DEPRECATED_4 = 4,
    TARN_TYPE_DEPRECATED_5 = 5,
    TARN_TYPE_Q5_0         = 6,
    TARN_TYPE_Q5_1         = 7,
    TARN_TYPE_Q8_0         = 8,
    TARN_TYPE_Q8_1         = 9,
    TARN_TYPE_Q2_K         = 10,
    TARN_TYPE_Q3_K         = 11,
    TARN_TYPE_Q4_K         = 12,
    TARN_TYPE_Q5_K         = 13,
    TARN_TYPE_Q6_K         = 14,
    TARN_TYPE_Q8_K         = 15,
    TARN_TYPE_IQ2_XXS      = 16,
    TARN_TYPE_IQ2_XS       = 17,
    TARN_TYPE_IQ3_XXS      = 18,
    TARN_TYPE_IQ1_S        = 19,
    TARN_TYPE_IQ4_NL       = 20,
    TARN_TYPE_IQ3_S        = 21,
    TARN_TYPE_IQ2_S        = 22,
    TARN_TYPE_IQ4_XS       = 23,
    TARN_TYPE_I8           = 24,
    TARN_TYPE_I16          = 25,
    TARN_TYPE_I32          = 26,
    TARN_TYPE_I64          = 27,
    TARN_TYPE_F64          = 28,
    TARN_TYPE_IQ1_M        = 29,
    TARN_TYPE_BF16         = 30,
    TARN_TYPE_Q4_0_4_4     = 31, /* removed: Q4_0 is repacked at run time */
    TARN_TYPE_Q4_0_4_8     = 32, /* removed */
    TARN_TYPE_Q4_0_8_8     = 33, /* removed */
    TARN_TYPE_TQ1_0        = 34,
    TARN_TYPE_TQ2_0        = 35,
    TARN_TYPE_IQ4_NL_4_4   = 36, /* removed: IQ4_NL is repacked at run time */
    TARN_TYPE_IQ4_NL_4_8   = 37, /* removed */
    TARN_TYPE_IQ4_NL_8_8   = 38, /* removed */
    TARN_TYPE_MXFP4        = 39,
    TARN_TYPE_COUNT        = 40
} tarn_type;

/* Whole-file weight-type codes of model headers (see tarn_ftype_to_tarn_type). */
typedef enum tarn_ftype {
    TARN_FTYPE_UNKNOWN        = -1,
    TARN_FTYPE_ALL_F32        = 0,
    TARN_FTYPE_MOSTLY_F16     = 1,
    TARN_FTYPE_MOSTLY_Q4_0    = 2,
    TARN_FTYPE_MOSTLY_Q4_1    = 3,
    TARN_FTYPE_MOSTLY_Q8_0    = 7,
    TARN_FTYPE_MOSTLY_Q5_0    = 8,
    TARN_FTYPE_MOSTLY_Q5_1    = 9,
    TARN_FTYPE_MOSTLY_Q2_K    = 10,
    TARN_FTYPE_MOSTLY_Q3_K    = 11,
    TARN_FTYPE_MOSTLY_Q4_K    = 12,
    TARN_FTYPE_MOSTLY_Q5_K    = 13,
    TARN_FTYPE_MOSTLY_Q6_K    = 14,
    TARN_FTYPE_MOSTLY_IQ2_XXS = 15,
    TARN_FTYPE_MOSTLY_IQ2_XS  = 16,
    TARN_FTYPE_MOSTLY_IQ3_XXS = 17,
    TARN_FTYPE_MOSTLY_IQ1_S   = 18,
    TARN_FTYPE_MOSTLY_IQ4_NL  = 19,
    TARN_FTYPE_MOSTLY_IQ3_S   = 20,
    TARN_FTYPE_MOSTLY_IQ2_S   = 21,
    TARN_FTYPE_MOSTLY_IQ4_XS  = 22,
    TARN_FTYPE_MOSTLY_IQ1_M   = 23,
    TARN_FTYPE_MOSTLY_BF16    = 24,
    TARN_FTYPE_MOSTLY_MXFP4   = 25
} tarn_ftype;

typedef enum tarn_status {
    TARN_STATUS_ALLOC_FAILED = -2,
    TARN_STATUS_FAILED       = -1,
    TARN_STATUS_SUCCESS      = 0,
    TARN_STATUS_ABORTED      = 1
} tarn_status;

typedef enum tarn_log_level {
    TARN_LOG_LEVEL_NONE  = 0,
    TARN_LOG_LEVEL_DEBUG = 1,
    TARN_LOG_LEVEL_INFO  = 2,
    TARN_LOG_LEVEL_WARN  = 3,
    TARN_LOG_LEVEL_ERROR = 4,
    TARN_LOG_LEVEL_CONT  = 5 /* continuation of the previous message */
} tarn_log_level;

/* Precision codes of tarn_mul_mat_set_prec and tarn_flash_attn_ext_set_prec. */
typedef enum tarn_prec { TARN_PREC_DEFAULT = 0, TARN_PREC_F32 = 10 } tarn_prec;

/* Flag bits of tarn_tensor.flags. */
typedef enum tarn_tensor_flag {
    TARN_TENSOR_FLAG_INPUT   = 1,
    TARN_TENSOR_FLAG_OUTPUT  = 2,
    TARN_TENSOR_FLAG_PARAM   = 4,
    TARN_TENSOR_FLAG_LOSS    = 8,
    TARN_TENSOR_FLAG_COMPUTE = 16 /* computed in the graph last built over it */
} tarn_tensor_flag;

/* Operations, in code order (0 to 94). */
typedef enum tarn_op {
    TARN_OP_NONE = 0,
    TARN_OP_DUP,
    TARN_OP_ADD,
    TARN_OP_ADD_ID,
    TARN_OP_ADD1,
    TARN_OP_ACC,
    TARN_OP_SUB,
    TARN_OP_MUL,
    TARN_OP_DIV,
    TARN_OP_SQR,
    TARN_OP_SQRT,
    TARN_OP_LOG,
    TARN_OP_SIN,
    TARN_OP_COS,
    TARN_OP_SUM,
    TARN_OP_SUM_ROWS,
    TARN_OP_CUMSUM,
    TARN_OP_MEAN,
    TARN_OP_ARGMAX,
    TARN_OP_COUNT_EQUAL,
    TARN_OP_REPEAT,
    TARN_OP_REPEAT_BACK,
    TARN_OP_CONCAT,
    TARN_OP_SILU_BACK,
    TARN_OP_NORM,
    TARN_OP_RMS_NORM,
    TARN_OP_RMS_NORM_BACK,
    TARN_OP_GROUP_NORM,
    TARN_OP_L2_NORM,
    TARN_OP_MUL_MAT,
    TARN_OP_MUL_MAT_ID,
    TARN_OP_OUT_PROD,
    TARN_OP_SCALE,
    TARN_OP_SET,
    TARN_OP_CPY,
    TARN_OP_CONT,
    TARN_OP_RESHAPE,
    TARN_OP_VIEW,
    TARN_OP_PERMUTE,
    TARN_OP_TRANSPOSE,
    TARN_OP_GET_ROWS,
    TARN_OP_GET_ROWS_BACK,
    TARN_OP_SET_ROWS,
    TARN_OP_DIAG,
    TARN_OP_DIAG_MASK_INF,
    TARN_OP_DIAG_MASK_ZERO,
    TARN_OP_SOFT_MAX,
    TARN_OP_SOFT_MAX_BACK,
    TARN_OP_ROPE,
    TARN_OP_ROPE_BACK,
    TARN_OP_CLAMP,
    TARN_OP_CONV_TRANSPOSE_1D,
    TARN_OP_IM2COL,
    TARN_OP_IM2COL_BACK,
    TARN_OP_IM2COL_3D,
    TARN_OP_CONV_2D,
    TARN_OP_CONV_3D,
    TARN_OP_CONV_2D_DW,
    TARN_OP_CONV_TRANSPOSE_2D,
    TARN_OP_POOL_1D,
    TARN_OP_POOL_2D,
    TARN_OP_POOL_2D_BACK,
    TARN_OP_UPSCALE,
    TARN_OP_PAD,
    TARN_OP_PAD_REFLECT_1D,
    TARN_OP_ROLL,
    TARN_OP_ARANGE,
    TARN_OP_TIMESTEP_EMBEDDING,
    TARN_OP_ARGSORT,
    TARN_OP_TOP_K,
    TARN_OP_LEAKY_RELU,
    TARN_OP_TRI,
    TARN_OP_FILL,
    TARN_OP_FLASH_ATTN_EXT,
    TARN_OP_FLASH_ATTN_BACK,
    TARN_OP_SSM_CONV,
    TARN_OP_SSM_SCAN,
    TARN_OP_WIN_PART,
    TARN_OP_WIN_UNPART,
    TARN_OP_GET_REL_POS,
    TARN_OP_ADD_REL_POS,
    TARN_OP_RWKV_WKV6,
    TARN_OP_GATED_LINEAR_ATTN,
    TARN_OP_RWKV_WKV7,
    TARN_OP_SOLVE_TRI,
    TARN_OP_UNARY,
    TARN_OP_MAP_CUSTOM1,
    TARN_OP_MAP_CUSTOM2,
    TARN_OP_MAP_CUSTOM3,
    TARN_OP_CUSTOM,
    TARN_OP_CROSS_ENTROPY_LOSS,
    TARN_OP_CROSS_ENTROPY_LOSS_BACK,
    TARN_OP_OPT_STEP_ADAMW,
    TARN_OP_OPT_STEP_SGD,
    TARN_OP_GLU,
    TARN_OP_COUNT
} tarn_op;

/* Element-wise functions of a UNARY node (op_args[0]). */
typedef enum tarn_unary_op {
    TARN_UNARY_OP_ABS = 0,
    TARN_UNARY_OP_SGN,
    TARN_UNARY_OP_NEG,
    TARN_UNARY_OP_STEP,
    TARN_UNARY_OP_TANH,
    TARN_UNARY_OP_ELU,
    TARN_UNARY_OP_RELU,
    TARN_UNARY_OP_SIGMOID,
    TARN_UNARY_OP_GELU,
    TARN_UNARY_OP_GELU_QUICK,
    TARN_UNARY_OP_SILU,
    TARN_UNARY_OP_HARDSWISH,
    TARN_UNARY_OP_HARDSIGMOID,
    TARN_UNARY_OP_EXP,
    TARN_UNARY_OP_EXPM1,
    TARN_UNARY_OP_SOFTPLUS,
    TARN_UNARY_OP_GELU_ERF,
    TARN_UNARY_OP_XIELU,
    TARN_UNARY_OP_FLOOR,
    TARN_UNARY_OP_CEIL,
    TARN_UNARY_OP_ROUND,
    TARN_UNARY_OP_TRUNC,
    TARN_UNARY_OP_COUNT
} tarn_unary_op;

/* Gated linear units of a GLU node (op_args[0]). */
typedef enum tarn_glu_op {
    TARN_GLU_OP_REGLU = 0,
    TARN_GLU_OP_GEGLU,
    TARN_GLU_OP_SWIGLU,
    TARN_GLU_OP_SWIGLU_OAI,
    TARN_GLU_OP_GEGLU_ERF,
    TARN_GLU_OP_GEGLU_QUICK,
    TARN_GLU_OP_COUNT
} tarn_glu_op;

/* ---- records ---- */

typedef uint16_t tarn_fp16_t; /* IEEE 754 binary16 bit pattern */
typedef uint16_t tarn_bf16_t; /* bfloat16 bit pattern: upper half of a binary32 */

typedef uint8_t tarn_guid[16];
typedef tarn_guid *tarn_guid_t;

struct tarn_backend_buffer; /* defined in tarn-backend.h */
typedef struct tarn_context tarn_context;
typedef struct tarn_cgraph tarn_cgraph;

/*
 * One tensor: shape, byte strides, producing operation and data pointer.
 * Element (i0,i1,i2,i3) of a non-quantized tensor lies at
 * data + i0*nb[0] + i1*nb[1] + i2*nb[2] + i3*nb[3]. A view shares the storage
 * of view_src, which is never itself a view; data is null until storage exists.
 */
typedef struct tarn_tensor {
    tarn_type type;
    struct tarn_backend_buffer *buffer;                  /* holder of the data; null for data inside a context */
    int64_t ne[TARN_MAX_DIMS];                           /* elements per dimension; trailing ones are 1 */
    size_t nb[TARN_MAX_DIMS];                            /* stride in bytes per dimension */
    tarn_op op;                                          /* producing operation; TARN_OP_NONE for read-only data */
    int32_t op_args[TARN_MAX_OP_ARGS / sizeof(int32_t)]; /* per-operation parameters */
    int32_t flags;                                       /* tarn_tensor_flag bits */
    struct tarn_tensor *src[TARN_MAX_SRC];               /* operands */
    struct tarn_tensor *view_src;                        /* base tensor of a view */
    size_t view_offs;                                    /* byte offset of a view inside view_src */
    void *data;
    char name[TARN_MAX_NAME];
    void *backend_extra; /* a backend's per-tensor data */
    char padding[8];     /* pads the record to TARN_TENSOR_SIZE */
} tarn_tensor;

typedef struct tarn_context_params {
    size_t mem_size;  /* pool bytes; 0 is taken as 16 */
    void *mem_buffer; /* caller's pool, or null to let the context allocate one */
    bool no_alloc;    /* tensors get a record but no data */
} tarn_context_params;

/* Row converters of the element-type table; k counts elements. */
typedef void (*tarn_to_float_fn)(const void *x, float *y, int64_t k);
typedef void (*tarn_from_float_fn)(const float *x, void *y, int64_t k);

/* Traits of one element type. */
typedef struct tarn_type_info {
    const char *type_name;
    int64_t blck_size;            /* elements per block; 0 for removed codes */
    int64_t blck_size_interleave; /* 0 for every type */
    size_t type_size;             /* bytes per block */
    bool is_quantized;
    tarn_to_float_fn to_f32_row;         /* null when the type has no converter */
    tarn_from_float_fn from_f32_row_ref; /* reference (scalar) conversion from f32 */
} tarn_type_info;

/* Log sink: the text carries its own line end. */
typedef void (*tarn_log_callback)(tarn_log_level level, const char *text, void *user_data);
/* Receives the fatal message instead of standard error. */
typedef void (*tarn_abort_func)(const char *error_message);
/* Polled between graph nodes; returning true abandons the computation. */
typedef bool (*tarn_abort_callback)(void *data);
/* Custom operation: each thread ith of nth calls it once per evaluation. */
typedef void (*tarn_custom1_op)(tarn_tensor *dst, const tarn_tensor *a, int ith, int nth, void *userdata);

/* ---- process services ---- */

/* Fatal path: prints "file:line: message" (to the abort hook or standard error with a backtrace), then aborts. */
TARN_NORETURN void tarn_abort(const char *file, int line, const char *fmt, ...) TARN_PRINTF(3, 4);

#define TARN_ABORT(...) tarn_abort(__FILE__, __LINE__, __VA_ARGS__)
#define TARN_FATAL_ERROR() tarn_abort(__FILE__, __LINE__, "fatal error")
#define TARN_ASSERT(x)                                                          \
    do {                                                                        \
        if (!(x)) tarn_abort(__FILE__, __LINE__, "TARN_ASSERT(%s) failed", #x); \
    } while (0)

void tarn_print_backtrace(void);
/* Installs the fatal-message hook (null: standard error); returns the previous one. */
tarn_abort_func tarn_set_abort_callback(tarn_abort_func callback);

/* Process-wide log sink; a null callback restores the default (standard error). */
void tarn_log_set(tarn_log_callback callback, void *user_data);
void tarn_log_get(tarn_log_callback *callback, void **user_data);

void tarn_time_init(void);
int64_t tarn_time_ms(void); /* monotonic clock */
int64_t tarn_time_us(void);
int64_t tarn_cycles(void); /* processor time of the process */
int64_t tarn_cycles_per_ms(void);

FILE *tarn_fopen(const char *path, const char *mode);
const char *tarn_version(void);
const char *tarn_commit(void);
bool tarn_guid_matches(tarn_guid_t guid_a, tarn_guid_t guid_b);
const char *tarn_status_to_string(tarn_status status);

/* One process-wide mutex. */
void tarn_critical_section_start(void);
void tarn_critical_section_end(void);

/* Page-aligned, zero-filled memory from the operating system; null on failure (logged). */
void *tarn_aligned_malloc(size_t size);
void tarn_aligned_free(void *ptr, size_t size);

/* ---- element types and conversions ---- */

float tarn_fp16_to_fp32(tarn_fp16_t h);
tarn_fp16_t tarn_fp32_to_fp16(float f);
float tarn_bf16_to_fp32(tarn_bf16_t h);
tarn_bf16_t tarn_fp32_to_bf16(float f);
void tarn_fp16_to_fp32_row(const tarn_fp16_t *x, float *y, int64_t n);
void tarn_fp32_to_fp16_row(const float *x, tarn_fp16_t *y, int64_t n);
void tarn_bf16_to_fp32_row(const tarn_bf16_t *x, float *y, int64_t n);
void tarn_fp32_to_bf16_row(const float *x, tarn_bf16_t *y, int64_t n);
void tarn_fp32_to_bf16_row_ref(const float *x, tarn_bf16_t *y, int64_t n);

int64_t tarn_blck_size(tarn_type type);
size_t tarn_type_size(tarn_type type); /* bytes per block */
const char *tarn_type_name(tarn_type type);
bool tarn_is_quantized(tarn_type type);
size_t tarn_row_size(tarn_type type, int64_t ne); /* bytes of ne elements */
const tarn_type_info *tarn_get_type_traits(tarn_type type);
/* Element type of a model file's weight-type code; unknown codes are fatal. */
tarn_type tarn_ftype_to_tarn_type(tarn_ftype ftype);

/* ---- contexts ---- */

/* Creates a context with its pool; never returns null (failures are fatal). Pair: tarn_free. */
tarn_context *tarn_init(tarn_context_params params);
/* Releases the context and, if it owns it, its pool. Null is ignored. */
void tarn_free(tarn_context *ctx);
/* Forgets every object; the pool is reused from its start. Null is ignored. */
void tarn_reset(tarn_context *ctx);
size_t tarn_used_mem(const tarn_context *ctx);
bool tarn_get_no_alloc(tarn_context *ctx);
void tarn_set_no_alloc(tarn_context *ctx, bool no_alloc);
void *tarn_get_mem_buffer(const tarn_context *ctx);
size_t tarn_get_mem_size(const tarn_context *ctx);
size_t tarn_get_max_tensor_size(const tarn_context *ctx);
/* Pool bytes one tensor record costs besides its data (368). */
size_t tarn_tensor_overhead(void);
/* Carves a work buffer of nbytes from the pool. */
void *tarn_new_buffer(tarn_context *ctx, size_t nbytes);
void tarn_print_objects(const tarn_context *ctx);

/* Tensors in creation order; null at the end. */
tarn_tensor *tarn_get_first_tensor(const tarn_context *ctx);
tarn_tensor *tarn_get_next_tensor(const tarn_context *ctx, tarn_tensor *tensor);
/* First tensor in creation order with exactly this name, or null. */
tarn_tensor *tarn_get_tensor(tarn_context *ctx, const char *name);

/* ---- tensors ---- */

tarn_tensor *tarn_new_tensor(tarn_context *ctx, tarn_type type, int n_dims, const int64_t *ne);
tarn_tensor *tarn_new_tensor_1d(tarn_context *ctx, tarn_type type, int64_t ne0);
tarn_tensor *tarn_new_tensor_2d(tarn_context *ctx, tarn_type type, int64_t ne0, int64_t ne1);
tarn_tensor *tarn_new_tensor_3d(tarn_context *ctx, tarn_type type, int64_t ne0, int64_t ne1, int64_t ne2);
tarn_tensor *tarn_new_tensor_4d(tarn_context *ctx, tarn_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);
/* New tensor with a's type and shape; no data is copied. */
tarn_tensor *tarn_dup_tensor(tarn_context *ctx, const tarn_tensor *src);
/* Tensor sharing src's storage at offset 0 with src's shape and strides, named "<name> (view)". */
tarn_tensor *tarn_view_tensor(tarn_context *ctx, tarn_tensor *src);

void *tarn_get_data(const tarn_tensor *tensor);
float *tarn_get_data_f32(const tarn_tensor *tensor);
const char *tarn_get_name(const tarn_tensor *tensor);
/* Keeps at most 63 characters; returns tensor. */
tarn_tensor *tarn_set_name(tarn_tensor *tensor, const char *name);
tarn_tensor *tarn_format_name(tarn_tensor *tensor, const char *fmt, ...) TARN_PRINTF(2, 3);

tarn_tensor *tarn_set_input(tarn_tensor *tensor);
tarn_tensor *tarn_set_output(tarn_tensor *tensor);
tarn_tensor *tarn_set_param(tarn_tensor *tensor);
tarn_tensor *tarn_set_loss(tarn_tensor *tensor);

/* Splits a flat element index into coordinates; any output may be null. */
void tarn_unravel_index(const tarn_tensor *tensor, int64_t i, int64_t *i0, int64_t *i1, int64_t *i2, int64_t *i3);

/* ---- sizes and predicates ---- */

int64_t tarn_nelements(const tarn_tensor *tensor);
int64_t tarn_nrows(const tarn_tensor *tensor);
/* Span from the first to one past the last byte; 0 when any extent is 0 or less. */
size_t tarn_nbytes(const tarn_tensor *tensor);
size_t tarn_nbytes_pad(const tarn_tensor *tensor);
size_t tarn_element_size(const tarn_tensor *tensor);
int tarn_n_dims(const tarn_tensor *tensor);

bool tarn_is_empty(const tarn_tensor *tensor);
bool tarn_is_scalar(const tarn_tensor *tensor);
bool tarn_is_vector(const tarn_tensor *tensor);
bool tarn_is_matrix(const tarn_tensor *tensor);
bool tarn_is_3d(const tarn_tensor *tensor);
bool tarn_is_transposed(const tarn_tensor *tensor);
bool tarn_is_permuted(const tarn_tensor *tensor);
bool tarn_is_view(const tarn_tensor *tensor);
bool tarn_is_contiguous(const tarn_tensor *tensor);
bool tarn_is_contiguous_0(const tarn_tensor *tensor);
bool tarn_is_contiguous_1(const tarn_tensor *tensor);
bool tarn_is_contiguous_2(const tarn_tensor *tensor);
bool tarn_is_contiguously_allocated(const tarn_tensor *tensor);
bool tarn_is_contiguous_channels(const tarn_tensor *tensor);
bool tarn_is_contiguous_rows(const tarn_tensor *tensor);
bool tarn_are_same_shape(const tarn_tensor *t0, const tarn_tensor *t1);
bool tarn_are_same_stride(const tarn_tensor *t0, const tarn_tensor *t1);
/* True when t1 can be built by repeating t0. */
bool tarn_can_repeat(const tarn_tensor *t0, const tarn_tensor *t1);
/* True when t0 x t1 is a valid matrix product (same ne0, t1 broadcasts over t0 in dims 2 and 3). */
bool tarn_can_mul_mat(const tarn_tensor *t0, const tarn_tensor *t1);

/* ---- operations ---- */

const char *tarn_op_name(tarn_op op);
const char *tarn_op_symbol(tarn_op op);
const char *tarn_unary_op_name(tarn_unary_op op);
const char *tarn_glu_op_name(tarn_glu_op op);
/* Unary name for UNARY, gated-unit name for GLU, operation name otherwise. */
const char *tarn_op_desc(const tarn_tensor *tensor);
tarn_unary_op tarn_get_unary_op(const tarn_tensor *tensor);
tarn_glu_op tarn_get_glu_op(const tarn_tensor *tensor);
/* True when the operation's result may overwrite its first operand. */
bool tarn_op_can_inplace(tarn_op op);
/* True for RESHAPE, VIEW, PERMUTE and TRANSPOSE: the result aliases its source's
   data, so computing it moves nothing. NONE (a leaf) is not a view. */
bool tarn_op_is_view(tarn_op op);

tarn_tensor *tarn_dup(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_dup_inplace(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_add(tarn_context *ctx, tarn_tensor *a, tarn_tensor *b);
tarn_tensor *tarn_add_inplace(tarn_context *ctx, tarn_tensor *a, tarn_tensor *b);
tarn_tensor *tarn_sub(tarn_context *ctx, tarn_tensor *a, tarn_tensor *b);
tarn_tensor *tarn_sub_inplace(tarn_context *ctx, tarn_tensor *a, tarn_tensor *b);
tarn_tensor *tarn_mul(tarn_context *ctx, tarn_tensor *a, tarn_tensor *b);
tarn_tensor *tarn_mul_inplace(tarn_context *ctx, tarn_tensor *a, tarn_tensor *b);
tarn_tensor *tarn_div(tarn_context *ctx, tarn_tensor *a, tarn_tensor *b);
tarn_tensor *tarn_div_inplace(tarn_context *ctx, tarn_tensor *a, tarn_tensor *b);
tarn_tensor *tarn_scale(tarn_context *ctx, tarn_tensor *a, float s);
tarn_tensor *tarn_scale_inplace(tarn_context *ctx, tarn_tensor *a, float s);
tarn_tensor *tarn_scale_bias(tarn_context *ctx, tarn_tensor *a, float s, float bias);
tarn_tensor *tarn_scale_bias_inplace(tarn_context *ctx, tarn_tensor *a, float s, float bias);
tarn_tensor *tarn_sqr(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_sqr_inplace(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_sqrt(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_sqrt_inplace(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_log(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_log_inplace(tarn_context *ctx, tarn_tensor *a);
/* Mean of each row: F32 [1, ne1, ne2, ne3]. */
tarn_tensor *tarn_mean(tarn_context *ctx, tarn_tensor *a);
/* Sum of each row: a's type, [1, ne1, ne2, ne3]. */
tarn_tensor *tarn_sum_rows(tarn_context *ctx, tarn_tensor *a);
/* a repeated to b's shape. */
tarn_tensor *tarn_repeat(tarn_context *ctx, tarn_tensor *a, tarn_tensor *b);

tarn_tensor *tarn_unary(tarn_context *ctx, tarn_tensor *a, tarn_unary_op op);
tarn_tensor *tarn_unary_inplace(tarn_context *ctx, tarn_tensor *a, tarn_unary_op op);
tarn_tensor *tarn_abs(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_abs_inplace(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_sgn(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_sgn_inplace(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_neg(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_neg_inplace(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_step(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_step_inplace(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_tanh(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_tanh_inplace(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_elu(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_elu_inplace(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_relu(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_relu_inplace(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_sigmoid(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_sigmoid_inplace(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_gelu(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_gelu_inplace(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_gelu_quick(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_gelu_quick_inplace(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_silu(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_silu_inplace(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_hardswish(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_hardswish_inplace(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_hardsigmoid(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_hardsigmoid_inplace(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_exp(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_exp_inplace(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_expm1(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_expm1_inplace(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_softplus(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_softplus_inplace(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_gelu_erf(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_gelu_erf_inplace(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_floor(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_floor_inplace(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_ceil(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_ceil_inplace(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_round(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_round_inplace(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_trunc(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_trunc_inplace(tarn_context *ctx, tarn_tensor *a);

/* Layer normalisation over rows (no gain or bias). */
tarn_tensor *tarn_norm(tarn_context *ctx, tarn_tensor *a, float eps);
tarn_tensor *tarn_norm_inplace(tarn_context *ctx, tarn_tensor *a, float eps);
tarn_tensor *tarn_rms_norm(tarn_context *ctx, tarn_tensor *a, float eps);
tarn_tensor *tarn_rms_norm_inplace(tarn_context *ctx, tarn_tensor *a, float eps);

tarn_tensor *tarn_soft_max(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_soft_max_inplace(tarn_context *ctx, tarn_tensor *a);
/* softmax(a*scale + mask*slope) per row; mask may be null (then max_bias must be 0). */
tarn_tensor *tarn_soft_max_ext(tarn_context *ctx, tarn_tensor *a, tarn_tensor *mask, float scale, float max_bias);
tarn_tensor *tarn_soft_max_ext_inplace(tarn_context *ctx, tarn_tensor *a, tarn_tensor *mask, float scale,
                                       float max_bias);

/* a [K, M, ...] x b [K, N, ...] -> F32 [M, N, b.ne2, b.ne3]. */
tarn_tensor *tarn_mul_mat(tarn_context *ctx, tarn_tensor *a, tarn_tensor *b);
void tarn_mul_mat_set_prec(tarn_tensor *a, tarn_prec prec);

/* Rows of a picked by the I32 indices in b: [a.ne0, b.ne0, b.ne1, b.ne2]. */
tarn_tensor *tarn_get_rows(tarn_context *ctx, tarn_tensor *a, tarn_tensor *b);

/* Copies a into b (a view of b is returned). */
tarn_tensor *tarn_cpy(tarn_context *ctx, tarn_tensor *a, tarn_tensor *b);
/* a converted to type. */
tarn_tensor *tarn_cast(tarn_context *ctx, tarn_tensor *a, tarn_type type);
/* Contiguous copy of a, with its shape or a given one of the same element count. */
tarn_tensor *tarn_cont(tarn_context *ctx, tarn_tensor *a);
tarn_tensor *tarn_cont_1d(tarn_context *ctx, tarn_tensor *a, int64_t ne0);
tarn_tensor *tarn_cont_2d(tarn_context *ctx, tarn_tensor *a, int64_t ne0, int64_t ne1);
tarn_tensor *tarn_cont_3d(tarn_context *ctx, tarn_tensor *a, int64_t ne0, int64_t ne1, int64_t ne2);
tarn_tensor *tarn_cont_4d(tarn_context *ctx, tarn_tensor *a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);

tarn_tensor *tarn_reshape_1d(tarn_context *ctx, tarn_tensor *a, int64_t ne0);
tarn_tensor *tarn_reshape_2d(tarn_context *ctx, tarn_tensor *a, int64_t ne0, int64_t ne1);
tarn_tensor *tarn_reshape_3d(tarn_context *ctx, tarn_tensor *a, int64_t ne0, int64_t ne1, int64_t ne2);
tarn_tensor *tarn_reshape_4d(tarn_context *ctx, tarn_tensor *a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);

/* Views at a byte offset with explicit strides. */
tarn_tensor *tarn_view_1d(tarn_context *ctx, tarn_tensor *a, int64_t ne0, size_t offset);
tarn_tensor *tarn_view_2d(tarn_context *ctx, tarn_tensor *a, int64_t ne0, int64_t ne1, size_t nb1, size_t offset);
tarn_tensor *tarn_view_3d(tarn_context *ctx, tarn_tensor *a, int64_t ne0, int64_t ne1, int64_t ne2, size_t nb1,
                          size_t nb2, size_t offset);
tarn_tensor *tarn_view_4d(tarn_context *ctx, tarn_tensor *a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                          size_t nb1, size_t nb2, size_t nb3, size_t offset);

/* View with dimension i of a moved to position axis_i. */
tarn_tensor *tarn_permute(tarn_context *ctx, tarn_tensor *a, int axis0, int axis1, int axis2, int axis3);
tarn_tensor *tarn_transpose(tarn_context *ctx, tarn_tensor *a);

/* a and b joined along dim. */
tarn_tensor *tarn_concat(tarn_context *ctx, tarn_tensor *a, tarn_tensor *b, int dim);

/* Unfolds input b into the columns that kernel a multiplies. */
tarn_tensor *tarn_im2col(tarn_context *ctx, tarn_tensor *a, tarn_tensor *b, int s0, int s1, int p0, int p1, int d0,
                         int d1, bool is_2D, tarn_type dst_type);
/* 1-D convolution of b [L, IC, N] with kernel a [K, IC, OC] -> F32 [OW, OC, N]. */
tarn_tensor *tarn_conv_1d(tarn_context *ctx, tarn_tensor *a, tarn_tensor *b, int s0, int p0, int d0);
/* tarn_conv_1d with half padding (a.ne0 / 2). */
tarn_tensor *tarn_conv_1d_ph(tarn_context *ctx, tarn_tensor *a, tarn_tensor *b, int s, int d);

/* Pads each row by reflection: p0 before, p1 after. */
tarn_tensor *tarn_pad_reflect_1d(tarn_context *ctx, tarn_tensor *a, int p0, int p1);

/* Fused attention: q [D, n_q, H, B], k [D, n_kv, H_kv, B], v [Dv, n_kv, H_kv, B] -> F32 [Dv, H, n_q, B]. */
tarn_tensor *tarn_flash_attn_ext(tarn_context *ctx, tarn_tensor *q, tarn_tensor *k, tarn_tensor *v, tarn_tensor *mask,
                                 float scale, float max_bias, float logit_softcap);
void tarn_flash_attn_ext_set_prec(tarn_tensor *a, tarn_prec prec);
tarn_prec tarn_flash_attn_ext_get_prec(const tarn_tensor *a);

/* Custom element-wise operation computed by fun on every thread. */
tarn_tensor *tarn_map_custom1(tarn_context *ctx, tarn_tensor *a, tarn_custom1_op fun, int n_tasks, void *userdata);
tarn_tensor *tarn_map_custom1_inplace(tarn_context *ctx, tarn_tensor *a, tarn_custom1_op fun, int n_tasks,
                                      void *userdata);

/* ---- graphs ---- */

/* Graph of capacity TARN_DEFAULT_GRAPH_SIZE without gradients, carved from ctx. */
tarn_cgraph *tarn_new_graph(tarn_context *ctx);
tarn_cgraph *tarn_new_graph_custom(tarn_context *ctx, size_t size, bool grads);
/* Pool bytes of such a graph (object header included). */
size_t tarn_graph_overhead(void);
size_t tarn_graph_overhead_custom(size_t size, bool grads);

/* Adds tensor and everything it depends on, operands before consumers. */
void tarn_build_forward_expand(tarn_cgraph *cgraph, tarn_tensor *tensor);
/* Adds all tensors but marks only the dependencies of tensors[idx] for computation; returns tensors[idx]. */
tarn_tensor *tarn_build_forward_select(tarn_cgraph *cgraph, tarn_tensor **tensors, int n_tensors, int idx);

/* Node i; negative i counts from the end. */
tarn_tensor *tarn_graph_node(tarn_cgraph *cgraph, int i);
tarn_tensor **tarn_graph_nodes(tarn_cgraph *cgraph);
int tarn_graph_n_nodes(const tarn_cgraph *cgraph);
int tarn_graph_n_leafs(const tarn_cgraph *cgraph);
tarn_tensor *tarn_graph_leaf(tarn_cgraph *cgraph, int i);
int tarn_graph_size(const tarn_cgraph *cgraph);
/* First leaf, then first node, with this name; null if none. */
tarn_tensor *tarn_graph_get_tensor(const tarn_cgraph *cgraph, const char *name);
/* Appends a node without visiting its operands. */
void tarn_graph_add_node(tarn_cgraph *cgraph, tarn_tensor *tensor);
void tarn_graph_clear(tarn_cgraph *cgraph);
void tarn_graph_cpy(tarn_cgraph *src, tarn_cgraph *dst);
tarn_cgraph *tarn_graph_dup(tarn_context *ctx, tarn_cgraph *cgraph, bool force_grads);

/* Smallest prime-table size not below n. */
size_t tarn_hash_size(size_t min_sz);

/* ---- quantization entry points ---- */

/* Converts nrows rows of n_per_row values from element start of src into dst; returns bytes written. */
size_t tarn_quantize_chunk(tarn_type type, const float *src, void *dst, int64_t start, int64_t nrows, int64_t n_per_row,
                           const float *imatrix);
bool tarn_quantize_requires_imatrix(tarn_type type);
void tarn_quantize_init(tarn_type type);
void tarn_quantize_free(void);
/* Checks rows for NaN/infinite values and block scales; false after printing the first fault. */
bool tarn_validate_row_data(tarn_type type, const void *data, size_t nbytes);

TARN_API_END
#ifdef __cplusplus
}
#endif

#endif /* TARN_H */
