// tarn-types.cpp: element-type table, half/bfloat16 conversions and the model-file type mapping.
//
// The scalar conversions here are the reference; the row forms hand whole
// groups of eight to the vector routines of tarn-convert-x86.cpp (which
// produce identical bits) and finish the tail here. Quantized row
// converters live in tarn-quants.cpp and are only referenced by the table.

#include "tarn-impl.h"
#include "tarn-quants.h"

// ---- scalar conversions ----

static inline float bits_to_f32(uint32_t w) {
    float f;
    memcpy(&f, &w, sizeof(f));
    return f;
}

static inline uint32_t f32_to_bits(float f) {
    uint32_t w;
    memcpy(&w, &f, sizeof(w));
    return w;
}

// Exact widening. Normal values: shift exponent and mantissa into place and
// rescale by 2^-112 (which also maps infinity and NaN through). Subnormals:
// place the mantissa under the exponent of 0.5 and subtract 0.5.
float tarn_fp16_to_fp32(tarn_fp16_t h) {
    // Placing the half in the upper 16 bits puts its sign at bit 31, and doubling drops that sign
    // so the 5-bit exponent sits at bits 27 to 31 of two_w and the 10-bit mantissa right below it.
    const uint32_t w     = (uint32_t)h << 16;
    const uint32_t sign  = w & 0x80000000u;
    const uint32_t two_w = w + w;

    const uint32_t exp_offset = 0xE0u << 23;
    // Worked case for 1.0 (0x3C00): two_w is 0x78000000, shifted right by 4 it is 0x07800000,
    // adding the offset gives 0x77800000, which is 2^112, and the 2^-112 scale yields exactly 1.0.
    const float normalized    = bits_to_f32((two_w >> 4) + exp_offset) * 0x1.0p-112f;

    const uint32_t magic_mask = 126u << 23;
    // two_w >> 17 leaves the 10 mantissa bits m in the low bits; ORing in the exponent of 0.5
    // gives 0.5 + m * 2^-24, so subtracting 0.5 leaves m * 2^-24, the exact half subnormal value,
    // and 0.0 when m is zero.
    const float denormalized  = bits_to_f32((two_w >> 17) | magic_mask) - 0.5f;

    const uint32_t denormalized_cutoff = 1u << 27;
    // two_w is below 2^27 only when the half's exponent field is zero, meaning zero or subnormal,
    // so those take the subtraction path; the sign is ORed back afterwards, so negative zero stays
    // negative zero.
    const uint32_t result = sign | (two_w < denormalized_cutoff ? f32_to_bits(denormalized) : f32_to_bits(normalized));
    return bits_to_f32(result);
}

// Round-to-nearest-even narrowing without branches on the value: scaling
// |x| by 2^112 then 2^-110 saturates overflow to infinity; adding a bias of
// the input's own exponent (at least 2.0) makes the float adder round the
// mantissa to 10 bits, subnormals included.
tarn_fp16_t tarn_fp32_to_fp16(float f) {
    // Inputs with magnitude of 2^16 or more overflow to infinity in the first multiply and stay
    // infinite after the second, which later yields the half infinity 0x7C00; NaN inputs are
    // handled separately at the end.
    float base = (__builtin_fabsf(f) * 0x1.0p+112f) * 0x1.0p-110f;

    const uint32_t w      = f32_to_bits(f);
    const uint32_t shl1_w = w + w;
    const uint32_t sign   = w & 0x80000000u;
    uint32_t bias         = shl1_w & 0xFF000000u;
    // shl1_w holds the float exponent in its top byte; clamping it to 0x71 makes every input below
    // the smallest half normal share one bias, so the adder rounds them on the fixed grid of half
    // subnormals.
    bias                  = bias < 0x71000000u ? 0x71000000u : bias;

    // Worked case for 1.0: bias becomes 0x7F000000, so the added constant is 0x47000000 (32768),
    // base is 4.0, and the sum 32772 has bits 0x47000400, from which exp is 0x3800 and mant 0x400.
    base                 = bits_to_f32((bias >> 1) + 0x07800000u) + base;
    const uint32_t bits  = f32_to_bits(base);
    const uint32_t exp   = (bits >> 13) & 0x00007C00u;
    // mant keeps 12 bits, not 10, so the leading bits of the rounded sum add into the exponent
    // field: in the 1.0 case 0x3800 + 0x400 gives 0x3C00, and a rounding carry moves the exponent
    // up.
    const uint32_t mant  = bits & 0x00000FFFu;
    const uint32_t value = exp + mant;
    // shl1_w exceeds 0xFF000000 only for NaN (all exponent bits set, nonzero mantissa); those map
    // to 0x7E00 with the input's sign, while infinities fall through to 0x7C00.
    return (tarn_fp16_t)((sign >> 16) | (shl1_w > 0xFF000000u ? 0x7E00u : value));
}

float tarn_bf16_to_fp32(tarn_bf16_t h) {
    // bfloat16 is the upper half of a float, so widening is an exact shift.
    return bits_to_f32((uint32_t)h << 16);
}

tarn_bf16_t tarn_fp32_to_bf16(float f) {
    const uint32_t w = f32_to_bits(f);
    // Plain truncation could clear every mantissa bit of a NaN, for example 0x7F800001 would
    // become infinity 0x7F80; setting 0x40 keeps the result a NaN.
    if ((w & 0x7FFFFFFFu) > 0x7F800000u) return (tarn_bf16_t)((w >> 16) | 0x40u);
    // Adds 0x7FFF plus the lowest kept bit to round to nearest even: 0x3F808000 stays 0x3F80,
    // 0x3F818000 rounds up to 0x3F82, and 0x7F7FFFFF carries into infinity 0x7F80.
    return (tarn_bf16_t)((w + 0x7FFFu + ((w >> 16) & 1u)) >> 16);
}

// ---- row conversions ----

void tarn_fp16_to_fp32_row(const tarn_fp16_t *x, float *y, int64_t n) {
    // The vector routine returns how many leading elements it converted; the scalar loop resumes
    // at that index, so n of zero or a short row is handled entirely here.
    for (int64_t i = tarn_fp16_to_fp32_row_x86(x, y, n); i < n; i++) y[i] = tarn_fp16_to_fp32(x[i]);
}

void tarn_fp32_to_fp16_row(const float *x, tarn_fp16_t *y, int64_t n) {
    for (int64_t i = tarn_fp32_to_fp16_row_x86(x, y, n); i < n; i++) y[i] = tarn_fp32_to_fp16(x[i]);
}

void tarn_bf16_to_fp32_row(const tarn_bf16_t *x, float *y, int64_t n) {
    for (int64_t i = tarn_bf16_to_fp32_row_x86(x, y, n); i < n; i++) y[i] = tarn_bf16_to_fp32(x[i]);
}

void tarn_fp32_to_bf16_row(const float *x, tarn_bf16_t *y, int64_t n) {
    for (int64_t i = tarn_fp32_to_bf16_row_x86(x, y, n); i < n; i++) y[i] = tarn_fp32_to_bf16(x[i]);
}

// Pure scalar form of the bf16 row conversion, with no vector stage.
void tarn_fp32_to_bf16_row_ref(const float *x, tarn_bf16_t *y, int64_t n) {
    for (int64_t i = 0; i < n; i++) y[i] = tarn_fp32_to_bf16(x[i]);
}

// Adapters with the untyped signatures the table entries need; the F16 and BF16 entries point to
// these.
static void fp16_to_f32_row(const void *x, float *y, int64_t k) {
    tarn_fp16_to_fp32_row((const tarn_fp16_t *)x, y, k);
}

// Converts element by element with the scalar routine and never calls the vector row form.
static void f32_to_fp16_row(const float *x, void *y, int64_t k) {
    for (int64_t i = 0; i < k; i++) ((tarn_fp16_t *)y)[i] = tarn_fp32_to_fp16(x[i]);
}

static void bf16_to_f32_row(const void *x, float *y, int64_t k) {
    tarn_bf16_to_fp32_row((const tarn_bf16_t *)x, y, k);
}

static void f32_to_bf16_row(const float *x, void *y, int64_t k) {
    tarn_fp32_to_bf16_row_ref(x, (tarn_bf16_t *)y, k);
}

// ---- element-type table ----

#define REMOVED_TYPE(text) \
    { text, 0, 0, 0, false, NULL, NULL }

// Quantized converters come from tarn-quants.cpp; the IQ, TQ and MXFP4 types have none.
static const tarn_type_info type_traits[TARN_TYPE_COUNT] = {
    /* F32          */ {"f32", 1, 0, 4, false, NULL, NULL},
    /* F16          */ {"f16", 1, 0, 2, false, fp16_to_f32_row, f32_to_fp16_row},
    /* Q4_0         */ {"q4_0", 32, 0, 18, true, dequantize_row_q4_0, quantize_row_q4_0_ref},
    /* Q4_1         */ {"q4_1", 32, 0, 20, true, dequantize_row_q4_1, quantize_row_q4_1_ref},
    /* 4            */ REMOVED_TYPE("DEPRECATED"),
    /* 5            */ REMOVED_TYPE("DEPRECATED"),
    /* Q5_0         */ {"q5_0", 32, 0, 22, true, dequantize_row_q5_0, quantize_row_q5_0_ref},
    /* Q5_1         */ {"q5_1", 32, 0, 24, true, dequantize_row_q5_1, quantize_row_q5_1_ref},
    /* Q8_0         */ {"q8_0", 32, 0, 34, true, dequantize_row_q8_0, quantize_row_q8_0_ref},
    /* Q8_1         */ {"q8_1", 32, 0, 36, true, NULL, quantize_row_q8_1_ref},
    /* Q2_K         */ {"q2_K", 256, 0, 84, true, dequantize_row_q2_K, quantize_row_q2_K_ref},
    /* Q3_K         */ {"q3_K", 256, 0, 110, true, dequantize_row_q3_K, quantize_row_q3_K_ref},
    /* Q4_K         */ {"q4_K", 256, 0, 144, true, dequantize_row_q4_K, quantize_row_q4_K_ref},
    /* Q5_K         */ {"q5_K", 256, 0, 176, true, dequantize_row_q5_K, quantize_row_q5_K_ref},
    /* Q6_K         */ {"q6_K", 256, 0, 210, true, dequantize_row_q6_K, quantize_row_q6_K_ref},
    /* Q8_K         */ {"q8_K", 256, 0, 292, true, NULL, NULL},
    /* IQ2_XXS      */ {"iq2_xxs", 256, 0, 66, true, NULL, NULL},
    /* IQ2_XS       */ {"iq2_xs", 256, 0, 74, true, NULL, NULL},
    /* IQ3_XXS      */ {"iq3_xxs", 256, 0, 98, true, NULL, NULL},
    /* IQ1_S        */ {"iq1_s", 256, 0, 50, true, NULL, NULL},
    /* IQ4_NL       */ {"iq4_nl", 32, 0, 18, true, NULL, NULL},
    /* IQ3_S        */ {"iq3_s", 256, 0, 110, true, NULL, NULL},
    /* IQ2_S        */ {"iq2_s", 256, 0, 82, true, NULL, NULL},
    /* IQ4_XS       */ {"iq4_xs", 256, 0, 136, true, NULL, NULL},
    /* I8           */ {"i8", 1, 0, 1, false, NULL, NULL},
    /* I16          */ {"i16", 1, 0, 2, false, NULL, NULL},
    /* I32          */ {"i32", 1, 0, 4, false, NULL, NULL},
    /* I64          */ {"i64", 1, 0, 8, false, NULL, NULL},
    /* F64          */ {"f64", 1, 0, 8, false, NULL, NULL},
    /* IQ1_M        */ {"iq1_m", 256, 0, 56, true, NULL, NULL},
    /* BF16         */ {"bf16", 1, 0, 2, false, bf16_to_f32_row, f32_to_bf16_row},
    /* Q4_0_4_4     */ REMOVED_TYPE("TYPE_Q4_0_4_4 REMOVED, use Q4_0 with runtime repacking"),
    /* Q4_0_4_8     */ REMOVED_TYPE("TYPE_Q4_0_4_8 REMOVED, use Q4_0 with runtime repacking"),
    /* Q4_0_8_8     */ REMOVED_TYPE("TYPE_Q4_0_8_8 REMOVED, use Q4_0 with runtime repacking"),
    /* TQ1_0        */ {"tq1_0", 256, 0, 54, true, NULL, NULL},
    /* TQ2_0        */ {"tq2_0", 256, 0, 66, true, NULL, NULL},
    /* IQ4_NL_4_4   */ REMOVED_TYPE("TYPE_IQ4_NL_4_4 REMOVED, use IQ4_NL with runtime repacking"),
    /* IQ4_NL_4_8   */ REMOVED_TYPE("TYPE_IQ4_NL_4_8 REMOVED, use IQ4_NL with runtime repacking"),
    /* IQ4_NL_8_8   */ REMOVED_TYPE("TYPE_IQ4_NL_8_8 REMOVED, use IQ4_NL with runtime repacking"),
    /* MXFP4        */ {"mxfp4", 32, 0, 17, true, NULL, NULL},
};

static_assert(sizeof(type_traits) / sizeof(type_traits[0]) == TARN_TYPE_COUNT, "one entry per element type");

static const tarn_type_info *traits_of(tarn_type type) {
    // Out-of-range types stop here instead of reading past the table; removed slots are in range
    // and return their zero-sized entry.
    TARN_ASSERT(type >= 0 && type < TARN_TYPE_COUNT);
    return &type_traits[type];
}

const tarn_type_info *tarn_get_type_traits(tarn_type type) {
    return traits_of(type);
}

int64_t tarn_blck_size(tarn_type type) {
    return traits_of(type)->blck_size;
}

size_t tarn_type_size(tarn_type type) {
    return traits_of(type)->type_size;
}

const char *tarn_type_name(tarn_type type) {
    // Unlike the other accessors, this one does not assert: out-of-range types return "NONE", and
    // removed slots return their removal message as the name.
    return type >= 0 && type < TARN_TYPE_COUNT ? type_traits[type].type_name : "NONE";
}

bool tarn_is_quantized(tarn_type type) {
    return traits_of(type)->is_quantized;
}

size_t tarn_row_size(tarn_type type, int64_t ne) {
    const tarn_type_info *traits = traits_of(type);
    // Removed slots have a block size of zero, so their row size is reported as 0 rather than
    // dividing by zero.
    if (traits->blck_size == 0) return 0;
    // Bytes per block times the number of blocks, computed as a multiply before the division, so
    // Q4_0 with 64 elements gives 18 * 64 / 32 = 36; integer division rounds down when ne is not a
    // multiple of the block size, so 40 elements give 22.
    return traits->type_size * (size_t)ne / (size_t)traits->blck_size;
}

// ---- model-file type codes ----

tarn_type tarn_ftype_to_tarn_type(tarn_ftype ftype) {
    // TARN_TYPE_COUNT marks "no mapping yet"; each case replaces it with the one weight type for
    // that file code.
    tarn_type wtype = TARN_TYPE_COUNT;
    switch (ftype) {
        case TARN_FTYPE_ALL_F32:
            wtype = TARN_TYPE_F32;
            break;
        case TARN_FTYPE_MOSTLY_F16:
            wtype = TARN_TYPE_F16;
            break;
        case TARN_FTYPE_MOSTLY_Q4_0:
            wtype = TARN_TYPE_Q4_0;
            break;
        case TARN_FTYPE_MOSTLY_Q4_1:
            wtype = TARN_TYPE_Q4_1;
            break;
        case TARN_FTYPE_MOSTLY_Q8_0:
            wtype = TARN_TYPE_Q8_0;
            break;
        case TARN_FTYPE_MOSTLY_Q5_0:
            wtype = TARN_TYPE_Q5_0;
            break;
        case TARN_FTYPE_MOSTLY_Q5_1:
            wtype = TARN_TYPE_Q5_1;
            break;
        case TARN_FTYPE_MOSTLY_Q2_K:
            wtype = TARN_TYPE_Q2_K;
            break;
        case TARN_FTYPE_MOSTLY_Q3_K:
            wtype = TARN_TYPE_Q3_K;
            break;
        case TARN_FTYPE_MOSTLY_Q4_K:
            wtype = TARN_TYPE_Q4_K;
            break;
        case TARN_FTYPE_MOSTLY_Q5_K:
            wtype = TARN_TYPE_Q5_K;
            break;
        case TARN_FTYPE_MOSTLY_Q6_K:
            wtype = TARN_TYPE_Q6_K;
            break;
        case TARN_FTYPE_MOSTLY_IQ2_XXS:
            wtype = TARN_TYPE_IQ2_XXS;
            break;
        case TARN_FTYPE_MOSTLY_IQ2_XS:
            wtype = TARN_TYPE_IQ2_XS;
            break;
        case TARN_FTYPE_MOSTLY_IQ3_XXS:
            wtype = TARN_TYPE_IQ3_XXS;
            break;
        case TARN_FTYPE_MOSTLY_IQ1_S:
            wtype = TARN_TYPE_IQ1_S;
            break;
        case TARN_FTYPE_MOSTLY_IQ4_NL:
            wtype = TARN_TYPE_IQ4_NL;
            break;
        case TARN_FTYPE_MOSTLY_IQ3_S:
            wtype = TARN_TYPE_IQ3_S;
            break;
        case TARN_FTYPE_MOSTLY_IQ2_S:
            wtype = TARN_TYPE_IQ2_S;
            break;
        case TARN_FTYPE_MOSTLY_IQ4_XS:
            wtype = TARN_TYPE_IQ4_XS;
            break;
        case TARN_FTYPE_MOSTLY_IQ1_M:
            wtype = TARN_TYPE_IQ1_M;
            break;
        case TARN_FTYPE_MOSTLY_BF16:
            wtype = TARN_TYPE_BF16;
            break;
        case TARN_FTYPE_MOSTLY_MXFP4:
            wtype = TARN_TYPE_MXFP4;
            break;
        default:
            break;
    }
    // Any file code without a case, including unknown values, trips this assertion; table types
    // with no case here, such as Q8_1, Q8_K, TQ1_0 and the integer types, are never returned.
    TARN_ASSERT(wtype != TARN_TYPE_COUNT);
    return wtype;
}
