// Data movement on the CPU: row gathering for every weight type, copies with
// conversion (exact where exact, rounding as the converters define), strided
// sources and destinations, reflection padding, concatenation and the
// custom-operation call, on 1 to 4 threads.
#include <gtest/gtest.h>

#include <limits.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <vector>

#include "op-runner.h"
#include "ops-data.h"
#include "tarn.h"

namespace {

// Owns one tarn context for the span of a test block, 64u << 20 bytes (67,108,864) by default;
// tarn_free runs when the holder leaves scope, so each loop pass in the tests below starts from a
// fresh context.
struct ctx_holder {
    tarn_context *ctx;
    explicit ctx_holder(size_t size = 64u << 20) {
        tarn_context_params p = {size, NULL, false};
        ctx                   = tarn_init(p);
    }
    ~ctx_holder() { tarn_free(ctx); }
};

// Deterministic for a given seed, so a failing case reproduces; values are uniform in [lo, hi).
std::vector<float> random_floats(int64_t n, uint32_t seed, float lo = -4.0f, float hi = 4.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(lo, hi);
    std::vector<float> x(n);
    for (float &v : x) v = u(rng);
    return x;
}

// Fills a tensor of any type from f32 values: converted for F16/BF16/I32,
// quantized row by row with the reference quantizer.
void fill_from(tarn_tensor *t, const std::vector<float> &x) {
    // Precondition: x holds at least nrows * ne[0] values. F16 and BF16 have no branch of their
    // own here and go through from_f32_row_ref with the quantized types.
    const tarn_type_info *info = tarn_get_type_traits(t->type);
    const int64_t n0           = t->ne[0];
    for (int64_t r = 0; r < tarn_nrows(t); r++) {
        // Rows are reached through nb[1] while x is read at r * n0, so x stays packed whatever
        // byte size a row has.
        char *row = (char *)t->data + r * t->nb[1];
        if (t->type == TARN_TYPE_F32) {
            memcpy(row, &x[r * n0], n0 * sizeof(float));
        } else if (t->type == TARN_TYPE_I32) {
            // The cast truncates toward zero; the callers' ranges, at most ±300, fit in int32.
            for (int64_t i = 0; i < n0; i++) ((int32_t *)row)[i] = (int32_t)x[r * n0 + i];
        } else {
            info->from_f32_row_ref(&x[r * n0], row, n0);
        }
    }
}

// Reads one element through the byte strides, so views and transposed tensors are read correctly.
// Only F16, BF16 and I32 are decoded; every other type is read as f32, and callers decode
// quantized rows with to_f32_row instead.
float element_f32(const tarn_tensor *t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    const char *p = (const char *)t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
    switch (t->type) {
        case TARN_TYPE_F16:
            return tarn_fp16_to_fp32(*(const tarn_fp16_t *)p);
        case TARN_TYPE_BF16:
            return tarn_bf16_to_fp32(*(const tarn_bf16_t *)p);
        case TARN_TYPE_I32:
            return (float)*(const int32_t *)p;
        default:
            return *(const float *)p;
    }
}

// ---- GET_ROWS ----

bool gatherable(tarn_type type) {
    // F32 and I32 are gathered as raw values; any other type needs a positive block size and both
    // row converters, which the test below uses to build and check its table.
    const tarn_type_info *info = tarn_get_type_traits(type);
    if (type == TARN_TYPE_F32 || type == TARN_TYPE_I32) return true;
    return info->blck_size > 0 && info->to_f32_row != NULL && info->from_f32_row_ref != NULL;
}

// Table [256, 5, 2, 3] of every type with a converter, indices I32 [4, 2, 3]:
// each result row equals the dequantized table row it names, in its own
// table matrix.
TEST(GetRows, EveryWeightTypeMatchesItsDequantizedRow) {
    // Records each type actually run, so the coverage check at the end can tell a skipped type
    // from a passing one.
    std::vector<tarn_type> tested;
    for (int t = 0; t < TARN_TYPE_COUNT; t++) {
        const tarn_type type = (tarn_type)t;
        if (!gatherable(type)) continue;
        tested.push_back(type);
        for (int nth : {1, 3}) {
            ctx_holder h;
            // Each of the 2 x 3 table matrices has 5 rows of 256 values; index row (i11, i12) of b
            // selects rows only within table matrix (i11, i12).
            tarn_tensor *a = tarn_new_tensor_4d(h.ctx, type, 256, 5, 2, 3);
            tarn_tensor *b = tarn_new_tensor_3d(h.ctx, TARN_TYPE_I32, 4, 2, 3);
            fill_from(a, random_floats(tarn_nelements(a), 11 + t));
            std::mt19937 rng(t);
            // rng() % 5 keeps every index in [0, 5), inside the 5 table rows.
            for (int64_t i = 0; i < tarn_nelements(b); i++) ((int32_t *)b->data)[i] = (int32_t)(rng() % 5);
            tarn_tensor *out = tarn_get_rows(h.ctx, a, b);
            run_op(tarn_compute_forward_get_rows, out, nth, 0);
            std::vector<float> row(256);
            int n_bad = 0;
            for (int64_t i12 = 0; i12 < 3; i12++) {
                for (int64_t i11 = 0; i11 < 2; i11++) {
                    for (int64_t i10 = 0; i10 < 4; i10++) {
                        // b is packed [4, 2, 3], so its flat offset is (i12 * 2 + i11) * 4 + i10;
                        // for example i12 = 1, i11 = 0, i10 = 2 gives (2 + 0) * 4 + 2 = 10.
                        const int32_t r = ((int32_t *)b->data)[(i12 * 2 + i11) * 4 + i10];
                        // Byte address of row r in table matrix (i11, i12); it is used only for
                        // the types decoded with to_f32_row.
                        const char *src = (const char *)a->data + r * a->nb[1] + i11 * a->nb[2] + i12 * a->nb[3];
                        // Raw types are compared element by element through element_f32; the
                        // remaining types are compared with a whole dequantized row.
                        if (type == TARN_TYPE_F32 || type == TARN_TYPE_I32) {
                            for (int i = 0; i < 256; i++) row[i] = element_f32(a, i, r, i11, i12);
                        } else {
                            tarn_get_type_traits(type)->to_f32_row(src, row.data(), 256);
                        }
                        // Exact comparison: the gathered row must equal to_f32_row's output bit
                        // for bit, and each mismatch adds 1.
                        for (int i = 0; i < 256; i++) n_bad += element_f32(out, i, i10, i11, i12) != row[i];
                    }
                }
            }
            EXPECT_EQ(n_bad, 0) << tarn_type_name(type) << " on " << nth << " threads";
        }
    }
    // The weight types of the speech models must be among those covered.
    for (tarn_type type :
         {TARN_TYPE_F16, TARN_TYPE_BF16, TARN_TYPE_Q4_0, TARN_TYPE_Q4_1, TARN_TYPE_Q5_0, TARN_TYPE_Q5_1, TARN_TYPE_Q8_0,
          TARN_TYPE_Q2_K, TARN_TYPE_Q3_K, TARN_TYPE_Q4_K, TARN_TYPE_Q5_K, TARN_TYPE_Q6_K}) {
        // If a converter disappears from a type's traits, gatherable skips that type and the test
        // would pass silently; this check turns that into a failure.
        EXPECT_NE(std::find(tested.begin(), tested.end(), type), tested.end()) << tarn_type_name(type);
    }
}

// The table has 5 rows, so index 4 is the last valid one and 5 equals ne01, which the assertion
// must reject.
TEST(GetRows, IndexEqualToRowCountIsFatal) {
    ctx_holder h;
    tarn_tensor *a = tarn_new_tensor_2d(h.ctx, TARN_TYPE_F32, 8, 5);
    tarn_tensor *b = tarn_new_tensor_1d(h.ctx, TARN_TYPE_I32, 2);
    fill_from(a, random_floats(40, 1));
    ((int32_t *)b->data)[0] = 4;
    ((int32_t *)b->data)[1] = 5;
    tarn_tensor *out        = tarn_get_rows(h.ctx, a, b);
    // EXPECT_DEATH matches the text as a regular expression against the dying process's error
    // output.
    EXPECT_DEATH(run_op(tarn_compute_forward_get_rows, out, 1, 0), "i01 >= 0 && i01 < ne01");
}

// ---- copies ----

// Expected value of one converted element, from the library's scalar converters.
float converted(float x, tarn_type to) {
    // The expected value is the round trip through the library's own scalar converters, so the
    // check is exact for F16 and BF16 rounding. I32 truncates toward zero, and F32 passes through
    // unchanged.
    switch (to) {
        case TARN_TYPE_F16:
            return tarn_fp16_to_fp32(tarn_fp32_to_fp16(x));
        case TARN_TYPE_BF16:
            return tarn_bf16_to_fp32(tarn_fp32_to_bf16(x));
        case TARN_TYPE_I32:
            return (float)(int32_t)x;
        default:
            return x;
    }
}

struct convert_case {
    tarn_type from, to;
};

class CopyConvert : public ::testing::TestWithParam<convert_case> {};

// Contiguous copies, a transposed source, a strided destination view and
// a flat destination view at an offset (a matrix stored into a cache), each
// checked element by element against the scalar converters.
TEST_P(CopyConvert, ContiguousAndStridedMatchScalarConverters) {
    const convert_case c = GetParam();
    // Layout 0 is contiguous, 1 has a transposed source, 2 writes every other row of a larger
    // tensor, and 3 writes a flat view that starts 5 elements into a cache.
    for (int layout = 0; layout < 4; layout++) {
        for (int nth = 1; nth <= 4; nth++) {
            ctx_holder h;
            // 37 is prime, so splitting its rows by any power-of-two width always leaves a tail.
            tarn_tensor *a = tarn_new_tensor_3d(h.ctx, c.from, 37, 6, 3);
            fill_from(a, random_floats(tarn_nelements(a), 3 + layout, -300.0f, 300.0f));
            // The transpose swaps the first two dimensions, giving a non-contiguous source of
            // shape [6, 37, 3]; it still has 666 elements.
            tarn_tensor *src = layout == 1 ? tarn_transpose(h.ctx, a) : a;
            tarn_tensor *dst;
            if (layout == 2) {
                // Every other row of a larger destination.
                tarn_tensor *big = tarn_new_tensor_2d(h.ctx, c.to, 37, 36);
                memset(big->data, 0, tarn_nbytes(big));
                // dst is 37 x 18 = 666 elements, with a row stride of two big rows: dst rows land
                // on big rows 0, 2, ..., 34, and the odd rows keep their zeros.
                dst = tarn_view_2d(h.ctx, big, 37, 18, big->nb[1] * 2, 0);
            } else if (layout == 3) {
                tarn_tensor *cache = tarn_new_tensor_1d(h.ctx, c.to, tarn_nelements(src) + 5);
                // The view begins 5 * type_size bytes in, so the first 5 cache elements are left
                // untouched.
                dst                = tarn_view_1d(h.ctx, cache, tarn_nelements(src), 5 * tarn_type_size(c.to));
            } else {
                dst = tarn_new_tensor_3d(h.ctx, c.to, src->ne[0], src->ne[1], src->ne[2]);
            }
            tarn_tensor *node = tarn_cpy(h.ctx, src, dst);
            run_op(tarn_compute_forward_dup, node, nth, 4 * 64 * nth);
            int n_bad    = 0;
            // The copy keeps flat element order whatever the destination shape; flat counts source
            // elements in row-major order, and d0, d1, d2 unflatten it in dst's shape. For layout
            // 2, flat 40 gives d0 = 3 and d1 = 1, which is big row 2.
            int64_t flat = 0;
            for (int64_t i2 = 0; i2 < src->ne[2]; i2++) {
                for (int64_t i1 = 0; i1 < src->ne[1]; i1++) {
                    for (int64_t i0 = 0; i0 < src->ne[0]; i0++, flat++) {
                        const float want = converted(element_f32(src, i0, i1, i2, 0), c.to);
                        const int64_t d0 = flat % dst->ne[0], d1 = (flat / dst->ne[0]) % dst->ne[1],
                                      d2 = flat / (dst->ne[0] * dst->ne[1]);
                        const float got  = element_f32(dst, d0, d1, d2, 0);
                        // !(got == want) also counts NaN results; every mismatch is counted, but
                        // only the first three are printed.
                        if (!(got == want) && n_bad++ < 3) {
                            ADD_FAILURE()
                                << "layout " << layout << " element " << flat << ": " << got << " vs " << want;
                        }
                    }
                }
            }
            EXPECT_EQ(n_bad, 0) << tarn_type_name(c.from) << " -> " << tarn_type_name(c.to) << ", layout " << layout
                                << ", " << nth << " threads";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, CopyConvert,
    ::testing::Values(convert_case{TARN_TYPE_F32, TARN_TYPE_F32}, convert_case{TARN_TYPE_F32, TARN_TYPE_F16},
                      convert_case{TARN_TYPE_F32, TARN_TYPE_BF16}, convert_case{TARN_TYPE_F32, TARN_TYPE_I32},
                      convert_case{TARN_TYPE_F16, TARN_TYPE_F32}, convert_case{TARN_TYPE_F16, TARN_TYPE_BF16},
                      convert_case{TARN_TYPE_BF16, TARN_TYPE_F32}, convert_case{TARN_TYPE_BF16, TARN_TYPE_F16},
                      convert_case{TARN_TYPE_I32, TARN_TYPE_F32}, convert_case{TARN_TYPE_F16, TARN_TYPE_F16}),
    [](const ::testing::TestParamInfo<convert_case> &info) {
        // Builds readable test names by joining the two type names with "_to_".
        return std::string(tarn_type_name(info.param.from)) + "_to_" + tarn_type_name(info.param.to);
    });

// F32 to I32 truncates toward zero; NaN and values beyond the range do not
// reach an undefined cast.
TEST(Copy, F32ToI32TruncatesAndSaturates) {
    ctx_holder h;
    const float x[6]      = {-1.7f, 2.9f, -0.5f, NAN, 3e9f, -3e9f};
    // NaN maps to 0, and 3e9 and -3e9, beyond the int32 range, saturate to 2147483647 and
    // -2147483648.
    const int32_t want[6] = {-1, 2, 0, 0, INT32_MAX, INT32_MIN};
    tarn_tensor *a        = tarn_new_tensor_1d(h.ctx, TARN_TYPE_F32, 6);
    memcpy(a->data, x, sizeof x);
    tarn_tensor *node = tarn_cast(h.ctx, a, TARN_TYPE_I32);
    run_op(tarn_compute_forward_dup, node, 2, 0);
    for (int i = 0; i < 6; i++) EXPECT_EQ(((int32_t *)node->data)[i], want[i]) << "element " << i;
}

// Quantizing with the CPU quantizers matches the reference quantizer byte
// for byte, from F32 and from F16 (widened first).
TEST(Copy, QuantizingMatchesReferenceQuantizer) {
    for (tarn_type to : {TARN_TYPE_Q8_0, TARN_TYPE_Q4_0, TARN_TYPE_Q5_1, TARN_TYPE_Q4_K, TARN_TYPE_Q6_K}) {
        for (tarn_type from : {TARN_TYPE_F32, TARN_TYPE_F16}) {
            ctx_holder h;
            tarn_tensor *a             = tarn_new_tensor_2d(h.ctx, from, 512, 5);
            const std::vector<float> x = random_floats(512 * 5, 21);
            // For F16 the source is already rounded by fill_from, so the expected bytes are built
            // from the widened tensor values rather than from x.
            fill_from(a, x);
            tarn_tensor *node = tarn_cast(h.ctx, a, to);
            run_op(tarn_compute_forward_dup, node, 3, 4 * 512 * 3);
            std::vector<float> widened(512 * 5);
            // widened is indexed row-major: i = 1030 reads column 6 of row 2.
            for (int64_t i = 0; i < 512 * 5; i++) widened[i] = element_f32(a, i % 512, i / 512, 0, 0);
            std::vector<char> want(tarn_nbytes(node));
            // The 2560 values are quantized as one long row. Because 512 is a multiple of 32 and
            // of 256, the row boundaries fall on block boundaries, and memcmp relies on node's
            // rows being packed back to back.
            tarn_get_type_traits(to)->from_f32_row_ref(widened.data(), want.data(), 512 * 5);
            EXPECT_EQ(0, memcmp(want.data(), node->data, want.size()))
                << tarn_type_name(from) << " -> " << tarn_type_name(to);
        }
    }
}

// Dequantizing into a strided F32 destination (rows a multiple of the
// block) and into a contiguous one of another shape.
TEST(Copy, DequantizingIntoStridedAndReshapedDestinations) {
    for (tarn_type from : {TARN_TYPE_Q8_0, TARN_TYPE_Q5_0, TARN_TYPE_Q3_K}) {
        for (int nth = 1; nth <= 4; nth++) {
            ctx_holder h;
            tarn_tensor *a = tarn_new_tensor_2d(h.ctx, from, 256, 6);
            fill_from(a, random_floats(256 * 6, 8));
            std::vector<float> want(256 * 6);
            // a is contiguous, so all 1536 values are decoded as one row to form the expected
            // sequence.
            tarn_get_type_traits(from)->to_f32_row(a->data, want.data(), 256 * 6);

            tarn_tensor *big     = tarn_new_tensor_2d(h.ctx, TARN_TYPE_F32, 300, 6);
            // Destination rows keep 256 of big's 300 floats per row; the remaining 44 of each row
            // are not written.
            tarn_tensor *strided = tarn_view_2d(h.ctx, big, 256, 6, big->nb[1], 0);
            run_op(tarn_compute_forward_dup, tarn_cpy(h.ctx, a, strided), nth, 0);
            // A different shape with the same 1536 elements; since the copy keeps flat order,
            // element i must equal want[i].
            tarn_tensor *reshaped = tarn_new_tensor_2d(h.ctx, TARN_TYPE_F32, 96, 16);
            run_op(tarn_compute_forward_dup, tarn_cpy(h.ctx, a, reshaped), nth, 0);
            int n_bad = 0;
            for (int64_t i = 0; i < 256 * 6; i++) {
                n_bad += element_f32(strided, i % 256, i / 256, 0, 0) != want[i];
                n_bad += ((float *)reshaped->data)[i] != want[i];
            }
            EXPECT_EQ(n_bad, 0) << tarn_type_name(from) << " on " << nth << " threads";
        }
    }
}

// Same-type copy of quantized rows from a strided view: whole blocks move.
TEST(Copy, QuantizedRowsFromStridedView) {
    ctx_holder h;
    tarn_tensor *a = tarn_new_tensor_2d(h.ctx, TARN_TYPE_Q4_1, 64, 8);
    fill_from(a, random_floats(64 * 8, 4));
    // A view of 4 rows that starts at row 1 and steps two rows at a time, so it selects rows 1, 3,
    // 5 and 7.
    tarn_tensor *odd  = tarn_view_2d(h.ctx, a, 64, 4, a->nb[1] * 2, a->nb[1]);
    tarn_tensor *node = tarn_cont(h.ctx, odd);
    run_op(tarn_compute_forward_dup, node, 3, 0);
    for (int r = 0; r < 4; r++) {
        // Output row r must equal source row 2r + 1 byte for byte; for example r = 3 maps to row
        // 7.
        EXPECT_EQ(0, memcmp((char *)node->data + r * node->nb[1], (char *)a->data + (2 * r + 1) * a->nb[1], a->nb[1]));
    }
}

TEST(Copy, UnsupportedPairsAreFatal) {
    ctx_holder h;
    tarn_tensor *f16 = tarn_new_tensor_1d(h.ctx, TARN_TYPE_F16, 32);
    tarn_tensor *i32 = tarn_new_tensor_1d(h.ctx, TARN_TYPE_I32, 32);
    // Each death test expects its own message text, as the text each failing pair produces.
    EXPECT_DEATH(run_op(tarn_compute_forward_dup, tarn_cast(h.ctx, i32, TARN_TYPE_F16), 1, 0), "not implemented");
    EXPECT_DEATH(run_op(tarn_compute_forward_dup, tarn_cast(h.ctx, f16, TARN_TYPE_I32), 1, 0), "fatal error");
    // Casting a transposed, non-contiguous F16 source into a quantized type is one of the refused
    // cases.
    tarn_tensor *square = tarn_new_tensor_2d(h.ctx, TARN_TYPE_F16, 32, 32);
    EXPECT_DEATH(
        run_op(tarn_compute_forward_dup, tarn_cast(h.ctx, tarn_transpose(h.ctx, square), TARN_TYPE_Q8_0), 1, 0),
        "not implemented");
}

// ---- reflection padding ----

TEST(PadReflect, MirrorsWithoutRepeatingTheEdge) {
    ctx_holder h;
    tarn_tensor *a = tarn_new_tensor_2d(h.ctx, TARN_TYPE_F32, 4, 3);
    // The values 1 to 12 fill 3 rows of 4, so row 1 holds 5 6 7 8.
    for (int i = 0; i < 12; i++) ((float *)a->data)[i] = (float)(i + 1);
    struct {
        int p0, p1;
        std::vector<float> row1; // second row, whose values are 5 6 7 8
    } cases[] = {
        {2, 1, {7, 6, 5, 6, 7, 8, 7}},
        {0, 3, {5, 6, 7, 8, 7, 6, 5}},
        {3, 0, {8, 7, 6, 5, 6, 7, 8}},
        {0, 0, {5, 6, 7, 8}},
    };
    for (const auto &c : cases) {
        // The output width is 4 + p0 + p1. Padding mirrors from the element next to the edge: with
        // p0 = 2 the left side holds 7 6 before 5, not 6 5.
        tarn_tensor *node = tarn_pad_reflect_1d(h.ctx, a, c.p0, c.p1);
        run_op(tarn_compute_forward_pad_reflect_1d, node, 2, 0);
        const float *row = (const float *)((char *)node->data + node->nb[1]);
        EXPECT_EQ(std::vector<float>(row, row + node->ne[0]), c.row1) << "p0 " << c.p0 << " p1 " << c.p1;
        const float *row0 = (const float *)node->data;
        // Row 0 begins with 1, so this checks that the unpadded data starts at offset p0 in every
        // case.
        EXPECT_EQ(row0[c.p0], 1.0f);
    }
}

// ---- concatenation ----

// Along every dimension, for 4-, 2- and 1-byte types, with a transposed
// second operand: each element comes from the operand that holds it.
TEST(Concat, EveryDimensionAndElementSize) {
    // Element sizes of 4, 2 and 1 bytes; the check compares bytes, so it holds for any type.
    for (tarn_type type : {TARN_TYPE_F32, TARN_TYPE_F16, TARN_TYPE_I8}) {
        for (int dim = 0; dim < 4; dim++) {
            ctx_holder h;
            int64_t ne_a[4] = {3, 4, 2, 2}, ne_b[4] = {3, 4, 2, 2};
            // The operands differ only along the concatenated dimension: 5 against 3, 4, 2 or 2.
            ne_b[dim]       = 5;
            tarn_tensor *a  = tarn_new_tensor(h.ctx, type, 4, ne_a);
            // bt is stored with its first two dimensions swapped; transposing it gives b the shape
            // ne_b with non-contiguous strides.
            tarn_tensor *bt = tarn_new_tensor_4d(h.ctx, type, ne_b[1], ne_b[0], ne_b[2], ne_b[3]);
            tarn_tensor *b  = tarn_transpose(h.ctx, bt);
            const size_t es = tarn_type_size(type);
            // The two byte patterns (i * 7 + 1 and i * 13 + 200, both wrapping mod 256) make a
            // value taken from the wrong source likely to show.
            for (size_t i = 0; i < tarn_nbytes(a); i++) ((uint8_t *)a->data)[i] = (uint8_t)(i * 7 + 1);
            for (size_t i = 0; i < tarn_nbytes(bt); i++) ((uint8_t *)bt->data)[i] = (uint8_t)(i * 13 + 200);
            tarn_tensor *node = tarn_concat(h.ctx, a, b, dim);
            run_op(tarn_compute_forward_concat, node, 3, 0);
            int n_bad = 0;
            for (int64_t i3 = 0; i3 < node->ne[3]; i3++)
                for (int64_t i2 = 0; i2 < node->ne[2]; i2++)
                    for (int64_t i1 = 0; i1 < node->ne[1]; i1++)
                        for (int64_t i0 = 0; i0 < node->ne[0]; i0++) {
                            int64_t i[4]         = {i0, i1, i2, i3};
                            // Indices below a->ne[dim] come from a; the rest come from b, shifted
                            // back by a->ne[dim]. Along dimension 0 the result has 3 + 5 = 8
                            // columns, and column 4 reads b's column 1.
                            const tarn_tensor *s = i[dim] < a->ne[dim] ? a : b;
                            if (s == b) i[dim] -= a->ne[dim];
                            const char *want = (const char *)s->data + i[0] * s->nb[0] + i[1] * s->nb[1] +
                                               i[2] * s->nb[2] + i[3] * s->nb[3];
                            const char *got = (const char *)node->data + i0 * node->nb[0] + i1 * node->nb[1] +
                                              i2 * node->nb[2] + i3 * node->nb[3];
                            n_bad += memcmp(want, got, es) != 0;
                        }
            EXPECT_EQ(n_bad, 0) << tarn_type_name(type) << " along " << dim;
        }
    }
}

// ---- custom operation ----

struct custom_record {
    // Atomics, because custom_double runs at the same time on every worker thread.
    std::atomic<int> calls{0};
    std::atomic<int> thread_mask{0};
};

// Thread ith handles elements ith, ith + nth, and so on: with 3 threads and 10 elements, thread 0
// takes 0, 3, 6 and 9.
void custom_double(tarn_tensor *dst, const tarn_tensor *a, int ith, int nth, void *userdata) {
    custom_record *rec = (custom_record *)userdata;
    rec->calls++;
    // Sets bit ith, so the final mask shows which thread indices ran.
    rec->thread_mask |= 1 << ith;
    for (int64_t i = ith; i < tarn_nelements(dst); i += nth) ((float *)dst->data)[i] = 2.0f * ((float *)a->data)[i];
}

TEST(MapCustom1, EveryThreadCallsTheFunctionWithItsIndex) {
    ctx_holder h;
    tarn_tensor *a = tarn_new_tensor_1d(h.ctx, TARN_TYPE_F32, 10);
    for (int i = 0; i < 10; i++) ((float *)a->data)[i] = (float)i;
    custom_record rec;
    tarn_tensor *node = tarn_map_custom1(h.ctx, a, custom_double, TARN_N_TASKS_MAX, &rec);
    run_op(tarn_compute_forward_map_custom1, node, 3, 0);
    // Three calls together with mask 7 (bits 0, 1 and 2) mean that each of threads 0 to 2 ran
    // exactly once.
    EXPECT_EQ(rec.calls.load(), 3);
    EXPECT_EQ(rec.thread_mask.load(), 7);
    // Exact: doubling is exact for these small integers, so any missed or repeated element shows
    // up here.
    for (int i = 0; i < 10; i++) EXPECT_EQ(((float *)node->data)[i], 2.0f * i);
}

} // namespace
