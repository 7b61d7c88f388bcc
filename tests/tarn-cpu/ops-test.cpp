// SCALE, NORM, SOFT_MAX, MEAN and the unary operations on the CPU against
// double-precision formulas; 1 to 4 threads give identical bytes; once per
// instruction-set level.
#include <cfloat>

#include "tarn-cpu/graph-test-util.h"

namespace {

// Tests the CPU forward passes of scaling, normalization, soft-max, row mean and the unary
// operations against formulas evaluated in double precision, or in f32 narrowed once for exact
// checks. Each test builds a small graph in a fresh context, fills the inputs with seeded random
// values, and evaluates the output node through `run_all_threads`. That helper evaluates the node
// on 1 to 4 threads and requires byte-identical results before any value is checked. The `Ops`
// suite is instantiated once per instruction-set level by `INSTANTIATE_ISA_LEVELS`. A separate
// death test checks that an unsupported unary type pair aborts with a named message.
class Ops : public IsaLevel {};

// Runs out on 1..4 threads and returns the 1-thread bytes; every other
// thread count must write the same.
std::vector<uint8_t> run_all_threads(tarn_context *ctx, tarn_tensor *out) {
    std::vector<uint8_t> first;
    for (int nth = 1; nth <= 4; nth++) {
        // Every run starts from the same 0x7f fill, so an element that some thread count leaves
        // unwritten shows up as a byte difference, not as a value left over from the previous run.
        memset(out->data, 0x7f, tarn_nbytes(out));
        EXPECT_EQ(compute(ctx, out, nth), TARN_STATUS_SUCCESS);
        // The 1-thread bytes become the baseline, so the comparison below is trivially true on the
        // first pass and meaningful from 2 threads on.
        if (nth == 1) first = bytes_of(out);
        EXPECT_EQ(bytes_of(out), first) << "result depends on the thread count (" << nth << " threads)";
    }
    return first;
}

TEST_P(Ops, ScaleWithAndWithoutBias) {
    auto ctx       = new_context();
    tarn_tensor *a = tarn_new_tensor_3d(ctx.get(), TARN_TYPE_F32, 37, 5, 3);
    fill(a, 11);
    for (float bias : {0.0f, -0.75f}) {
        tarn_tensor *out = tarn_scale_bias(ctx.get(), a, 1.5f, bias);
        run_all_threads(ctx.get(), out);
        for (int64_t i = 0; i < tarn_nelements(a); i++) {
            const float x = ((float *)a->data)[i];
            // Equality is exact: without a bias the kernel must produce the single-rounded
            // product, and with a bias it must match a fused multiply-add rather than a multiply
            // followed by an add.
            ASSERT_EQ(((float *)out->data)[i], bias == 0.0f ? x * 1.5f : fmaf(x, 1.5f, bias)) << i;
        }
    }
}

TEST_P(Ops, ScaleInPlaceMultipliesTheSourceItself) {
    auto ctx       = new_context();
    tarn_tensor *a = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, 33, 4);
    fill(a, 12);
    // 132 = 33 × 4 elements, copied before the in-place scale overwrites them.
    std::vector<float> before((float *)a->data, (float *)a->data + 132);
    tarn_tensor *out = tarn_scale_inplace(ctx.get(), a, -2.0f);
    // An in-place node shares the source's buffer, so the later check reads the result through `a`
    // itself.
    ASSERT_EQ(out->data, a->data);
    ASSERT_EQ(compute(ctx.get(), out, 3), TARN_STATUS_SUCCESS);
    for (int i = 0; i < 132; i++) ASSERT_EQ(((float *)a->data)[i], before[i] * -2.0f);
}

TEST_P(Ops, NormMatchesTheFormula) {
    auto ctx       = new_context();
    tarn_tensor *a = tarn_new_tensor_3d(ctx.get(), TARN_TYPE_F32, 385, 7, 3);
    // The range [-1, 3) gives each row a nonzero mean, so the subtraction of the mean is actually
    // tested.
    fill(a, 13, -1.0f, 3.0f);
    const float eps  = 1e-5f;
    tarn_tensor *out = tarn_norm(ctx.get(), a, eps);
    run_all_threads(ctx.get(), out);
    for (int64_t i2 = 0; i2 < 3; i2++) {
        for (int64_t i1 = 0; i1 < 7; i1++) {
            double mean = 0, var = 0;
            for (int64_t i0 = 0; i0 < 385; i0++) mean += get(a, i0, i1, i2);
            mean /= 385;
            // The variance is the population variance (divided by 385, not 384), taken in a second
            // pass around the exact mean.
            for (int64_t i0 = 0; i0 < 385; i0++) var += (get(a, i0, i1, i2) - mean) * (get(a, i0, i1, i2) - mean);
            var /= 385;
            for (int64_t i0 = 0; i0 < 385; i0++) {
                // single-precision sums over 385 elements of an O(1) row
                ASSERT_NEAR(get(out, i0, i1, i2), (get(a, i0, i1, i2) - mean) / std::sqrt(var + eps), 2e-5);
            }
        }
    }
}

TEST_P(Ops, NormOfAConstantRowIsZero) {
    auto ctx       = new_context();
    tarn_tensor *a = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, 64, 3);
    for (int i = 0; i < 192; i++) ((float *)a->data)[i] = -6.5f;
    tarn_tensor *out = tarn_norm(ctx.get(), a, 1e-5f);
    run_all_threads(ctx.get(), out);
    // Every element equals the mean, so x − mean is exactly 0 and 0 / sqrt(0 + eps) is exactly 0;
    // any rounding in the mean would break the equality.
    for (int i = 0; i < 192; i++) ASSERT_EQ(((float *)out->data)[i], 0.0f);
}

// Soft-max reference: w = x scale + slope mask; exp(w - max) / sum.
void check_soft_max(const tarn_tensor *x, const tarn_tensor *mask, const tarn_tensor *out, float scale,
                    const std::vector<double> &slopes) {
    for (int64_t i3 = 0; i3 < x->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < x->ne[2]; i2++)
            for (int64_t i1 = 0; i1 < x->ne[1]; i1++) {
                std::vector<double> w(x->ne[0]);
                double max = -INFINITY, sum = 0;
                for (int64_t i0 = 0; i0 < x->ne[0]; i0++) {
                    w[i0] = get(x, i0, i1, i2, i3) * scale;
                    // The slope is chosen per head `i2`, and the mask is broadcast over batches by
                    // taking `i2` and `i3` modulo its own sizes.
                    if (mask) w[i0] += slopes[i2] * get(mask, i0, i1, i2 % mask->ne[2], i3 % mask->ne[3]);
                    max = std::max(max, w[i0]);
                }
                // Subtracting the row maximum keeps every exponent ≤ 0. For example, w = {3, 1}
                // becomes exp(0) = 1 and exp(−2) ≈ 0.135, with sum ≈ 1.135.
                for (double &v : w) sum += v = std::exp(v - max);
                for (int64_t i0 = 0; i0 < x->ne[0]; i0++) {
                    const double want = w[i0] / sum;
                    // the fast exponential and f32 sums: a few ulp of each probability
                    ASSERT_NEAR(get(out, i0, i1, i2, i3), want, 2e-6 * want + 1e-9)
                        << "(" << i0 << "," << i1 << "," << i2 << "," << i3 << ")";
                    const bool masked =
                        std::isinf(get(x, i0, i1, i2, i3)) || (mask && std::isinf(get(mask, i0, i1, i2 % mask->ne[2])));
                    if (masked) {
                        ASSERT_EQ(get(out, i0, i1, i2, i3), 0.0) << "masked position must be exactly 0";
                    }
                }
            }
}

TEST_P(Ops, SoftMaxWithMaskAndScale) {
    for (tarn_type mask_type : {TARN_TYPE_F32, TARN_TYPE_F16}) {
        SCOPED_TRACE(tarn_type_name(mask_type));
        auto ctx          = new_context();
        tarn_tensor *x    = tarn_new_tensor_3d(ctx.get(), TARN_TYPE_F32, 67, 5, 2);
        // The mask has 8 rows while `x` has 5; the reference reads only mask rows 0 to 4.
        tarn_tensor *mask = tarn_new_tensor_2d(ctx.get(), mask_type, 67, 8);
        fill(x, 14, -4.0f, 4.0f), fill(mask, 15, -1.0f, 1.0f);
        for (int64_t i1 = 0; i1 < 8; i1++)
            for (int64_t i0 = i1 + 1; i0 < 67; i0 += 3) set(mask, -INFINITY, i0, i1); // causal-like holes
        tarn_tensor *out = tarn_soft_max_ext(ctx.get(), x, mask, 0.125f, 0.0f);
        run_all_threads(ctx.get(), out);
        // With max_bias 0 each of the two heads gets slope 1, so the mask is added unscaled.
        check_soft_max(x, mask, out, 0.125f, {1.0, 1.0});
    }
}

TEST_P(Ops, SoftMaxWithoutMaskAndMinusInfinityInputs) {
    auto ctx       = new_context();
    tarn_tensor *x = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F32, 1500, 3);
    fill(x, 16, -30.0f, 30.0f);
    // Every seventh element of row 1 is −inf and must come out exactly 0, while the ±30 range
    // spreads the probabilities over many orders of magnitude.
    for (int64_t i0 = 0; i0 < 1500; i0 += 7) set(x, -INFINITY, i0, 1);
    tarn_tensor *out = tarn_soft_max(ctx.get(), x);
    run_all_threads(ctx.get(), out);
    check_soft_max(x, nullptr, out, 1.0f, {1.0});
}

// 12 heads with max_bias 8: H2 = 8, slopes 2^-1 ... 2^-8 for heads 0-7 and
// 2^-0.5, 2^-1.5, 2^-2.5, 2^-3.5 for heads 8-11.
TEST_P(Ops, SoftMaxAlibiSlopes) {
    auto ctx          = new_context();
    tarn_tensor *x    = tarn_new_tensor_3d(ctx.get(), TARN_TYPE_F32, 19, 2, 12);
    tarn_tensor *mask = tarn_new_tensor_2d(ctx.get(), TARN_TYPE_F16, 19, 2);
    fill(x, 17), fill(mask, 18, -2.0f, 2.0f);
    tarn_tensor *out = tarn_soft_max_ext(ctx.get(), x, mask, 1.0f, 8.0f);
    run_all_threads(ctx.get(), out);
    std::vector<double> slopes;
    // Heads 0 to 7 get 2^-(h+1): head 0 gets 0.5 and head 7 gets 2^-8.
    for (int h = 0; h < 8; h++) slopes.push_back(std::pow(2.0, -(h + 1)));
    // Heads 8 to 11 take the odd half-powers 2^-0.5 to 2^-3.5.
    for (double e : {0.5, 1.5, 2.5, 3.5}) slopes.push_back(std::pow(2.0, -e));
    check_soft_max(x, mask, out, 1.0f, slopes);
}

TEST_P(Ops, MeanOfEveryRow) {
    auto ctx       = new_context();
    tarn_tensor *a = tarn_new_tensor_3d(ctx.get(), TARN_TYPE_F32, 101, 4, 2);
    fill(a, 19);
    tarn_tensor *out = tarn_mean(ctx.get(), a);
    ASSERT_EQ(out->ne[0], 1);
    run_all_threads(ctx.get(), out);
    for (int64_t i2 = 0; i2 < 2; i2++)
        for (int64_t i1 = 0; i1 < 4; i1++) {
            double sum = 0, abs = 0;
            for (int64_t i0 = 0; i0 < 101; i0++) sum += get(a, i0, i1, i2), abs += std::fabs(get(a, i0, i1, i2));
            // The bound simplifies to FLT_EPSILON × the sum of magnitudes; for example, a row with
            // Σ|x| = 50 allows about 6e-6.
            EXPECT_NEAR(get(out, 0, i1, i2), sum / 101, 101 * FLT_EPSILON * abs / 101);
        }
}

// The GELU examples: 10.5 stays 10.5, -12 gives 0, 1.0 gives the binary16
// value nearest 0.8412; other inputs carry binary16 precision.
TEST_P(Ops, GeluF32AndF16) {
    auto ctx       = new_context();
    tarn_tensor *x = tarn_new_tensor_1d(ctx.get(), TARN_TYPE_F32, 203);
    fill(x, 20, -9.0f, 9.0f);
    ((float *)x->data)[0] = 10.5f, ((float *)x->data)[1] = -12.0f, ((float *)x->data)[2] = 1.0f;
    tarn_tensor *out = tarn_gelu(ctx.get(), x);
    run_all_threads(ctx.get(), out);
    // Large positive inputs pass through unchanged and large negative ones give exactly 0.
    EXPECT_EQ(((float *)out->data)[0], 10.5f);
    EXPECT_EQ(((float *)out->data)[1], 0.0f);
    // The f32 result for 1.0 carries binary16 precision, so it must equal 0.8412 rounded to
    // binary16.
    EXPECT_EQ(((float *)out->data)[2], (float)(_Float16)0.8412f);

    tarn_tensor *h = tarn_new_tensor_1d(ctx.get(), TARN_TYPE_F16, 203);
    // Each f32 input is rounded to binary16 on the way in.
    for (int i = 0; i < 203; i++) set(h, get(x, i), i);
    tarn_tensor *out_h = tarn_gelu(ctx.get(), h);
    run_all_threads(ctx.get(), out_h);
    for (int i = 3; i < 203; i++) {
        const double v = get(x, i), want = 0.5 * v * (1 + std::tanh(0.7978845608 * v * (1 + 0.044715 * v * v)));
        // The tolerance allows a relative error of 2^-11 on both the input (with a 1.2 factor) and
        // the output, plus a tiny absolute floor near zero.
        EXPECT_NEAR(get(out, i), want, 1.2 * std::ldexp(std::fabs(v), -11) + std::ldexp(std::fabs(want), -11) + 1e-7);
        // binary16 input: the table entry itself
        EXPECT_EQ(((tarn_fp16_t *)out_h->data)[i], tarn_cpu_table_gelu_f16[((tarn_fp16_t *)h->data)[i]]);
    }
}

// tanh, ReLU, sigmoid and sqrt over every accepted type pair, against the
// formula in f32 narrowed once.
TEST_P(Ops, UnaryTemplateOverTypePairs) {
    const tarn_type F32 = TARN_TYPE_F32, F16 = TARN_TYPE_F16, BF16 = TARN_TYPE_BF16;
    // f32 → f16 is deliberately absent: that pair is rejected, as the death test below checks.
    const tarn_type pairs[][2] = {{F32, F32}, {F16, F16}, {BF16, BF16}, {BF16, F32}, {F16, F32}};
    struct {
        const char *name;
        tarn_op op;
        tarn_unary_op unary;
        float (*f)(float);
    } funcs[] = {
        {"tanh", TARN_OP_UNARY, TARN_UNARY_OP_TANH, [](float v) { return tanhf(v); }},
        {"relu", TARN_OP_UNARY, TARN_UNARY_OP_RELU, [](float v) { return v > 0 ? v : 0.0f; }},
        {"sigmoid", TARN_OP_UNARY, TARN_UNARY_OP_SIGMOID, [](float v) { return 1.0f / (1.0f + expf(-v)); }},
        {"sqrt", TARN_OP_SQRT, TARN_UNARY_OP_COUNT, [](float v) { return sqrtf(v); }},
    };
    for (auto &p : pairs) {
        for (auto &fn : funcs) {
            SCOPED_TRACE(std::string(fn.name) + " " + tarn_type_name(p[0]) + " -> " + tarn_type_name(p[1]));
            auto ctx         = new_context();
            tarn_tensor *x   = tarn_new_tensor_2d(ctx.get(), p[0], 45, 6);
            tarn_tensor *out = tarn_new_tensor_2d(ctx.get(), p[1], 45, 6);
            // sqrt inputs are drawn from [0, 5) so that no NaN is expected.
            fill(x, 21, fn.op == TARN_OP_SQRT ? 0.0f : -5.0f, 5.0f);
            out->op     = fn.op;
            out->src[0] = x;
            // For SQRT the unary argument is TARN_UNARY_OP_COUNT, a value outside the real unary
            // operations.
            tarn_set_op_args_i32(out, 0, fn.unary);
            run_all_threads(ctx.get(), out);
            tarn_tensor *probe = tarn_new_tensor_1d(ctx.get(), p[1], 1);
            for (int64_t i1 = 0; i1 < 6; i1++)
                for (int64_t i0 = 0; i0 < 45; i0++) {
                    set(probe, fn.f((float)get(x, i0, i1)), 0);
                    ASSERT_EQ(get(out, i0, i1), get(probe, 0)) << "x = " << get(x, i0, i1);
                }
        }
    }
}

TEST_P(Ops, ReluOfNegativeZeroAndNaNIsPositiveZero) {
    auto ctx       = new_context();
    tarn_tensor *x = tarn_new_tensor_1d(ctx.get(), TARN_TYPE_F32, 21);
    fill(x, 22);
    ((float *)x->data)[0] = -0.0f, ((float *)x->data)[1] = NAN, ((float *)x->data)[20] = -NAN;
    tarn_tensor *out = tarn_relu(ctx.get(), x);
    run_all_threads(ctx.get(), out);
    for (int i : {0, 1, 20}) {
        EXPECT_EQ(((float *)out->data)[i], 0.0f);
        EXPECT_FALSE(std::signbit(((float *)out->data)[i]));
    }
}

INSTANTIATE_ISA_LEVELS(Ops);

TEST(OpsDeathTest, UnaryWithF32InputAndF16OutputIsFatal) {
    auto ctx         = new_context();
    tarn_tensor *x   = tarn_new_tensor_1d(ctx.get(), TARN_TYPE_F32, 8);
    tarn_tensor *out = tarn_new_tensor_1d(ctx.get(), TARN_TYPE_F16, 8);
    out->op          = TARN_OP_UNARY;
    out->src[0]      = x;
    tarn_set_op_args_i32(out, 0, TARN_UNARY_OP_TANH);
    // The death message names the destination type first, then the source type.
    EXPECT_DEATH(compute(ctx.get(), out, 1), "unary_op: unsupported types: dst: f16, src0: f32");
}

} // namespace
