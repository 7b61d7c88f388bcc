// ADD and MUL on the CPU: broadcasting in every dimension, strided operands,
// the float type combinations, a quantized first operand, and the fatal
// cases; 1 to 4 threads give identical bytes; once per instruction-set level.
#include "tarn-cpu/graph-test-util.h"
#include "tarn-quants.h"

namespace {

class BinaryOps : public IsaLevel {};

// Runs out on 1..4 threads, checks every run against want(i0, i1, i2, i3)
// exactly, and that all runs wrote the same bytes.
template <typename F>
void check_all_threads(tarn_context *ctx, tarn_tensor *out, F want) {
    std::vector<uint8_t> first;
    for (int nth = 1; nth <= 4; nth++) {
        SCOPED_TRACE("threads = " + std::to_string(nth));
        memset(out->data, 0x7f, tarn_nbytes(out));
        ASSERT_EQ(compute(ctx, out, nth), TARN_STATUS_SUCCESS);
        int bad = 0;
        for (int64_t i3 = 0; i3 < out->ne[3]; i3++)
            for (int64_t i2 = 0; i2 < out->ne[2]; i2++)
                for (int64_t i1 = 0; i1 < out->ne[1]; i1++)
                    for (int64_t i0 = 0; i0 < out->ne[0]; i0++) {
                        double got = get(out, i0, i1, i2, i3), exp = want(i0, i1, i2, i3);
                        if (got != exp && bad++ < 3) {
                            ADD_FAILURE() << "at (" << i0 << "," << i1 << "," << i2 << "," << i3 << ") got " << got
                                          << " want " << exp;
                        }
                    }
        EXPECT_EQ(bad, 0);
        if (nth == 1) first = bytes_of(out);
        EXPECT_EQ(bytes_of(out), first) << "result depends on the thread count";
    }
}

// Broadcasting repeats src1 whole: element (i0..i3) of src0 meets element
// (i0 mod ne10, ..., i3 mod ne13).
TEST_P(BinaryOps, BroadcastInEveryDimension) {
    auto ctx                  = new_context();
    const int64_t shapes[][4] = {{12, 3, 2, 2}, {12, 1, 1, 1}, {1, 3, 1, 1}, {4, 3, 2, 2},
                                 {1, 1, 2, 1},  {12, 3, 1, 2}, {6, 1, 2, 1}, {1, 1, 1, 1}};
    for (bool is_add : {true, false}) {
        for (auto &s : shapes) {
            SCOPED_TRACE(std::string(is_add ? "add" : "mul") + " src1 " + std::to_string(s[0]) + "x" +
                         std::to_string(s[1]) + "x" + std::to_string(s[2]) + "x" + std::to_string(s[3]));
            tarn_tensor *a = tarn_new_tensor_4d(ctx.get(), TARN_TYPE_F32, 12, 3, 2, 2);
            tarn_tensor *b = tarn_new_tensor_4d(ctx.get(), TARN_TYPE_F32, s[0], s[1], s[2], s[3]);
            fill(a, 1), fill(b, 2);
            tarn_tensor *out = is_add ? tarn_add(ctx.get(), a, b) : tarn_mul(ctx.get(), a, b);
            check_all_threads(ctx.get(), out, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                float x = (float)get(a, i0, i1, i2, i3);
                float y = (float)get(b, i0 % s[0], i1 % s[1], i2 % s[2], i3 % s[3]);
                return (double)(is_add ? x + y : x * y);
            });
        }
    }
}

// The documented small cases: [4, 3] + [4, 1] adds the same vector to each
// row; [4, 3] + [1, 3] adds one value per row.
TEST_P(BinaryOps, VectorPerRowAndValuePerRow) {
    auto ctx       = new_context();
    tarn_tensor *a = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, 4, 3);
    for (int i = 0; i < 12; i++) ((float *)a->data)[i] = (float)(10 * (i / 4));
    tarn_tensor *v = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, 4, 1);
    tarn_tensor *c = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, 1, 3);
    for (int i = 0; i < 4; i++) ((float *)v->data)[i] = (float)i;
    for (int i = 0; i < 3; i++) ((float *)c->data)[i] = 0.5f * (float)(i + 1);
    tarn_tensor *av = tarn_add(ctx.get(), a, v);
    ASSERT_EQ(compute(ctx.get(), av, 2), TARN_STATUS_SUCCESS);
    const float want_av[12] = {0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23};
    for (int i = 0; i < 12; i++) EXPECT_EQ(((float *)av->data)[i], want_av[i]) << i;
    tarn_tensor *ac = tarn_add(ctx.get(), a, c);
    ASSERT_EQ(compute(ctx.get(), ac, 3), TARN_STATUS_SUCCESS);
    const float want_ac[12] = {0.5f, 0.5f, 0.5f, 0.5f, 11, 11, 11, 11, 21.5f, 21.5f, 21.5f, 21.5f};
    for (int i = 0; i < 12; i++) EXPECT_EQ(((float *)ac->data)[i], want_ac[i]) << i;
}

// A strided src1 (a transposed view) and src0 rows further apart than their
// length (a view into a wider tensor).
TEST_P(BinaryOps, StridedOperands) {
    auto ctx            = new_context();
    tarn_tensor *wide   = tarn_new_tensor_3d(ctx.get(), TARN_TYPE_F32, 17, 3, 2);
    tarn_tensor *a      = tarn_view_3d(ctx.get(), wide, 12, 3, 2, wide->nb[1], wide->nb[2], sizeof(float));
    tarn_tensor *base_b = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, 3, 12);
    tarn_tensor *b      = tarn_transpose(ctx.get(), base_b); // [12, 3], element stride 12 bytes
    fill(wide, 3), fill(base_b, 4);
    ASSERT_NE(b->nb[0], sizeof(float));
    for (bool is_add : {true, false}) {
        tarn_tensor *out = is_add ? tarn_add(ctx.get(), a, b) : tarn_mul(ctx.get(), a, b);
        check_all_threads(ctx.get(), out, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
            float x = (float)get(a, i0, i1, i2, i3), y = (float)get(b, i0, i1);
            return (double)(is_add ? x + y : x * y);
        });
    }
}

// Every float combination: operands widened to f32, the f32 result narrowed
// once to the destination type.
TEST_P(BinaryOps, FloatTypeCombinations) {
    const tarn_type F32 = TARN_TYPE_F32, F16 = TARN_TYPE_F16, BF16 = TARN_TYPE_BF16;
    const tarn_type combos[][3] = {{F32, F32, F32},    {F16, F16, F16},   {F16, F32, F16}, {F16, F32, F32},
                                   {BF16, BF16, BF16}, {BF16, F32, BF16}, {BF16, F32, F32}};
    for (auto &c : combos) {
        for (bool is_add : {true, false}) {
            SCOPED_TRACE(std::string(is_add ? "add " : "mul ") + tarn_type_name(c[0]) + " " + tarn_type_name(c[1]) +
                         " -> " + tarn_type_name(c[2]));
            auto ctx         = new_context();
            tarn_tensor *a   = tarn_new_tensor_3d(ctx.get(), c[0], 19, 4, 3);
            tarn_tensor *b   = tarn_new_tensor_3d(ctx.get(), c[1], 19, 4, 1);
            tarn_tensor *out = tarn_new_tensor_3d(ctx.get(), c[2], 19, 4, 3);
            fill(a, 5, -300.0f, 300.0f), fill(b, 6, -300.0f, 300.0f);
            out->op            = is_add ? TARN_OP_ADD : TARN_OP_MUL;
            out->src[0]        = a;
            out->src[1]        = b;
            tarn_tensor *probe = tarn_new_tensor_1d(ctx.get(), c[2], 1);
            check_all_threads(ctx.get(), out, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                float x = (float)get(a, i0, i1, i2), y = (float)get(b, i0, i1);
                set(probe, is_add ? x + y : x * y, 0); // narrowing of the f32 result
                return get(probe, 0);
            });
        }
    }
}

// The sum of an F16 and an F32 element is rounded to binary16 once.
TEST_P(BinaryOps, HalfPlusFloatRoundsToHalf) {
    auto ctx                = new_context();
    tarn_tensor *a          = tarn_new_tensor_1d(ctx.get(), TARN_TYPE_F16, 1);
    tarn_tensor *b          = tarn_new_tensor_1d(ctx.get(), TARN_TYPE_F32, 1);
    *(tarn_fp16_t *)a->data = tarn_fp32_to_fp16(1.0f);
    *(float *)b->data       = 0.0003f; // below half a binary16 step above 1
    tarn_tensor *out        = tarn_add(ctx.get(), a, b);
    ASSERT_EQ(out->type, TARN_TYPE_F16);
    ASSERT_EQ(compute(ctx.get(), out, 1), TARN_STATUS_SUCCESS);
    EXPECT_EQ(*(tarn_fp16_t *)out->data, 0x3C00);
    *(float *)b->data = 0.0007f; // above half a step: rounds up to 1 + 2^-10
    ASSERT_EQ(compute(ctx.get(), out, 1), TARN_STATUS_SUCCESS);
    EXPECT_EQ(*(tarn_fp16_t *)out->data, 0x3C01);
}

// Quantized src0: each row dequantized, src1 added in f32, the sum
// quantized again; the bytes equal that formula built from the reference
// converters.
TEST_P(BinaryOps, QuantizedFirstOperand) {
    auto ctx        = new_context();
    const int64_t n = 96, rows = 5;
    tarn_tensor *a = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_Q8_0, n, rows);
    tarn_tensor *b = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, n, rows);
    auto values    = std::vector<float>(n * rows);
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
    for (auto &v : values) v = dist(gen);
    quantize_row_q8_0_ref(values.data(), a->data, n * rows);
    fill(b, 8);
    tarn_tensor *out = tarn_add(ctx.get(), a, b);
    ASSERT_EQ(out->type, TARN_TYPE_Q8_0);

    std::vector<uint8_t> want(tarn_nbytes(out));
    std::vector<float> row(n);
    for (int64_t r = 0; r < rows; r++) {
        dequantize_row_q8_0((const char *)a->data + r * a->nb[1], row.data(), n);
        for (int64_t i = 0; i < n; i++) row[i] += ((const float *)b->data)[r * n + i];
        quantize_row_q8_0_ref(row.data(), want.data() + r * out->nb[1], n);
    }
    for (int nth = 1; nth <= 4; nth++) {
        memset(out->data, 0, tarn_nbytes(out));
        ASSERT_EQ(compute(ctx.get(), out, nth), TARN_STATUS_SUCCESS);
        EXPECT_EQ(bytes_of(out), want) << "threads = " << nth;
    }
}

INSTANTIATE_ISA_LEVELS(BinaryOps);

TEST(BinaryOpsDeathTest, UnsupportedTypesAreFatal) {
    auto ctx         = new_context();
    tarn_tensor *a   = tarn_new_tensor_1d(ctx.get(), TARN_TYPE_F32, 8);
    tarn_tensor *b   = tarn_new_tensor_1d(ctx.get(), TARN_TYPE_F16, 8);
    tarn_tensor *out = tarn_new_tensor_1d(ctx.get(), TARN_TYPE_F32, 8);
    out->op          = TARN_OP_ADD;
    out->src[0] = a, out->src[1] = b;
    EXPECT_DEATH(compute(ctx.get(), out, 1), "binary_op: unsupported types: dst: f32, src0: f32, src1: f16");
    out->op = TARN_OP_MUL;
    EXPECT_DEATH(compute(ctx.get(), out, 1), "binary_op: unsupported types");
}

// A second operand whose extents do not divide the first's cannot repeat.
TEST(BinaryOpsDeathTest, NonDividingBroadcastIsFatal) {
    auto ctx         = new_context();
    tarn_tensor *a   = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, 12, 3);
    tarn_tensor *b   = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, 5, 3);
    tarn_tensor *out = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, 12, 3);
    out->op          = TARN_OP_ADD;
    out->src[0] = a, out->src[1] = b;
    EXPECT_DEATH(compute(ctx.get(), out, 2), "tarn_can_repeat\\(src1, src0\\)");
}

} // namespace
