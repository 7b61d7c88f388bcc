// Fused attention against plain soft-max attention in double precision: each
// strategy and its boundaries, masks with fully masked tiles and rows,
// soft-cap, ALiBi, sinks, grouped heads, F16 and F32 keys and values, 1 to 4
// threads, and the precision argument.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <random>
#include <vector>

#include "block-layout.h"
#include "kernels/amx/amx.h"
#include "op-runner.h"
#include "ops-data.h"
#include "tarn.h"

namespace {

enum mask_kind {
    MASK_NONE,
    MASK_CAUSAL, // key c visible to query i when c <= i + n_kv - n_q
    MASK_HOLES,  // keys 64..127 hidden from every row, row 1 fully hidden, 20% random holes, per head
    MASK_BIAS,   // finite values in [-2, 0] plus 10% -inf
};

struct fattn_case {
    const char *name;
    int64_t DK, DV, n_q, n_kv, H, H_kv, B;
    tarn_type k_type, v_type;
    mask_kind mask;
    float scale, max_bias, softcap;
    bool sinks;
    tarn_fattn_strategy strategy; // expected without the reference switch
};

const tarn_type F16 = TARN_TYPE_F16, F32 = TARN_TYPE_F32, BF16 = TARN_TYPE_BF16;
const tarn_type Q8_0 = TARN_TYPE_Q8_0, Q4_0 = TARN_TYPE_Q4_0, Q4_K = TARN_TYPE_Q4_K;

// Values on the binary16 grid, so that converting the query to the key
// type's partner is exact and only the strategies' own arithmetic differs.
float half_grid(float x) {
    return tarn_fp16_to_fp32(tarn_fp32_to_fp16(x));
}

void fill(tarn_tensor *t, std::mt19937 &rng, float lo, float hi) {
    std::uniform_real_distribution<float> u(lo, hi);
    const int64_t n = tarn_nelements(t);
    std::vector<float> x(n);
    for (float &v : x) v = half_grid(u(rng));
    if (tarn_is_quantized(t->type)) {
        tarn_get_type_traits(t->type)->from_f32_row_ref(x.data(), t->data, n);
        return;
    }
    for (int64_t i = 0; i < n; i++) {
        if (t->type == F32) ((float *)t->data)[i] = x[i];
        if (t->type == F16) ((tarn_fp16_t *)t->data)[i] = tarn_fp32_to_fp16(x[i]);
        if (t->type == BF16) ((tarn_bf16_t *)t->data)[i] = tarn_fp32_to_bf16(x[i]);
    }
}

double value_at(const tarn_tensor *t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    const char *p = (const char *)t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
    if (t->type == F16) return tarn_fp16_to_fp32(*(const tarn_fp16_t *)p);
    if (t->type == BF16) return tarn_bf16_to_fp32(*(const tarn_bf16_t *)p);
    return *(const float *)p;
}

void fill_mask(tarn_tensor *m, const fattn_case &c, std::mt19937 &rng) {
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const tarn_fp16_t neg_inf = 0xFC00;
    for (int64_t h = 0; h < m->ne[2]; h++) {
        for (int64_t i = 0; i < m->ne[1]; i++) {
            tarn_fp16_t *row = (tarn_fp16_t *)((char *)m->data + i * m->nb[1] + h * m->nb[2]);
            for (int64_t k = 0; k < c.n_kv; k++) {
                float x     = 0.0f;
                bool hidden = false;
                if (c.mask == MASK_CAUSAL) hidden = k > i + c.n_kv - c.n_q;
                if (c.mask == MASK_HOLES) hidden = (k >= 64 && k < 128) || (i == 1 && c.n_q > 1) || u(rng) < 0.2f;
                if (c.mask == MASK_BIAS) {
                    hidden = u(rng) < 0.1f;
                    x      = -2.0f * u(rng);
                }
                row[k] = hidden ? neg_inf : tarn_fp32_to_fp16(x);
            }
        }
    }
}

struct fattn_problem {
    tarn_context *ctx;
    tarn_tensor *node;
};

fattn_problem make_problem(const fattn_case &c, uint32_t seed) {
    tarn_context_params cp = {256u << 20, NULL, false};
    fattn_problem p;
    p.ctx = tarn_init(cp);
    std::mt19937 rng(seed);
    tarn_tensor *q = tarn_new_tensor_4d(p.ctx, F32, c.DK, c.n_q, c.H, c.B);
    tarn_tensor *k = tarn_new_tensor_4d(p.ctx, c.k_type, c.DK, c.n_kv, c.H_kv, c.B);
    tarn_tensor *v = tarn_new_tensor_4d(p.ctx, c.v_type, c.DV, c.n_kv, c.H_kv, c.B);
    fill(q, rng, -1.0f, 1.0f);
    fill(k, rng, -1.0f, 1.0f);
    fill(v, rng, -1.0f, 1.0f);
    tarn_tensor *mask = NULL;
    if (c.mask != MASK_NONE) {
        // Padded query rows and one mask per head exercise the broadcast.
        mask = tarn_new_tensor_4d(p.ctx, F16, c.n_kv, c.n_q + 3, c.mask == MASK_HOLES ? c.H : 1, 1);
        fill_mask(mask, c, rng);
    }
    p.node = tarn_flash_attn_ext(p.ctx, q, k, v, mask, c.scale, c.max_bias, c.softcap);
    if (c.sinks) {
        tarn_tensor *s = tarn_new_tensor_1d(p.ctx, F32, c.H);
        fill(s, rng, -1.0f, 3.0f);
        p.node->src[4] = s;
    }
    return p;
}

double slope_of(const fattn_case &c, int64_t h) {
    if (c.max_bias <= 0.0f) return 1.0;
    const int64_t h2 = (int64_t)1 << (int64_t)floor(log2((double)c.H));
    const double m0 = pow(2.0, -c.max_bias / (double)h2), m1 = pow(2.0, -c.max_bias / 2.0 / (double)h2);
    return h < h2 ? pow(m0, (double)(h + 1)) : pow(m1, (double)(2 * (h - h2) + 1));
}

// Row (i1, i2, i3) of t in double precision; quantized rows dequantized.
std::vector<double> row_values(const tarn_tensor *t, int64_t i1, int64_t i2, int64_t i3) {
    std::vector<double> out(t->ne[0]);
    if (tarn_is_quantized(t->type)) {
        std::vector<float> f(t->ne[0]);
        const char *row = (const char *)t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
        tarn_get_type_traits(t->type)->to_f32_row(row, f.data(), t->ne[0]);
        std::copy(f.begin(), f.end(), out.begin());
        return out;
    }
    for (int64_t d = 0; d < t->ne[0]; d++) out[d] = value_at(t, d, i1, i2, i3);
    return out;
}

// The query row as quantized keys meet it: converted to their dot partner.
std::vector<double> query_values(const tarn_tensor *q, tarn_type k_type, int64_t i, int64_t h, int64_t b) {
    std::vector<double> row = row_values(q, i, h, b);
    if (!tarn_is_quantized(k_type)) return row;
    const tarn_type partner = tarn_get_type_traits_cpu(k_type)->dot_partner_type;
    std::vector<float> f(row.begin(), row.end());
    std::vector<uint8_t> packed(tarn_row_size(partner, q->ne[0]));
    // The CPU's own conversion: its bytes equal the reference quantizers' (tested with them).
    tarn_get_type_traits_cpu(partner)->from_f32_row(f.data(), packed.data(), q->ne[0]);
    if (partner == TARN_TYPE_Q8_K) { // a partner only, with no conversion back: value = d * q
        const block_q8_K *blocks = (const block_q8_K *)packed.data();
        for (int64_t d = 0; d < q->ne[0]; d++) f[d] = blocks[d / QK_K].d * blocks[d / QK_K].qs[d % QK_K];
    } else {
        tarn_get_type_traits(partner)->to_f32_row(packed.data(), f.data(), q->ne[0]);
    }
    return std::vector<double>(f.begin(), f.end());
}

// Plain attention of one query row: every score, one soft-max, one weighted
// sum; the result layout is [DV, H, n_q, B].
std::vector<double> reference(const fattn_case &c, const tarn_tensor *node) {
    const tarn_tensor *q = node->src[0], *k = node->src[1], *v = node->src[2], *m = node->src[3], *s = node->src[4];
    std::vector<double> out(c.DV * c.H * c.n_q * c.B, 0.0);
    for (int64_t b = 0; b < c.B; b++) {
        for (int64_t h = 0; h < c.H; h++) {
            const int64_t kh = h / (c.H / c.H_kv);
            for (int64_t i = 0; i < c.n_q; i++) {
                const std::vector<double> qv = query_values(q, c.k_type, i, h, b);
                std::vector<double> score(c.n_kv, -INFINITY);
                double mx = s ? value_at(s, h, 0, 0, 0) : -INFINITY;
                for (int64_t j = 0; j < c.n_kv; j++) {
                    const double mv = m ? slope_of(c, h) * value_at(m, j, i, h % m->ne[2], 0) : 0.0;
                    if (mv == -INFINITY) continue;
                    const std::vector<double> kv = row_values(k, j, kh, b);
                    double dot                   = 0.0;
                    for (int64_t d = 0; d < c.DK; d++) dot += qv[d] * kv[d];
                    double x = c.softcap != 0.0f ? c.softcap * tanh(dot * c.scale / c.softcap) : dot * c.scale;
                    score[j] = x + mv;
                    mx       = std::max(mx, score[j]);
                }
                if (mx == -INFINITY) continue;
                double sum = s ? exp(value_at(s, h, 0, 0, 0) - mx) : 0.0;
                double *o  = &out[((b * c.n_q + i) * c.H + h) * c.DV];
                for (int64_t j = 0; j < c.n_kv; j++) {
                    if (score[j] == -INFINITY) continue;
                    const double w = exp(score[j] - mx);
                    sum += w;
                    const std::vector<double> vv = row_values(v, j, kh, b);
                    for (int64_t d = 0; d < c.DV; d++) o[d] += w * vv[d];
                }
                for (int64_t d = 0; d < c.DV; d++) o[d] /= sum;
            }
        }
    }
    return out;
}

// Every strategy sums in f32, whatever the value type; only summation order
// differs from the reference.
const double TOLERANCE = 1e-5;
// On bf16 tiles each score and weighted value is also off by up to
// 1.5 * 2^-14 of its size (the part products left out); a lost part
// product would be off by about 2^-8.
const double TILE_TOLERANCE = 5e-5;

// The tolerance of the tile mode in force.
double tolerance_now() {
    return tarn_cpu_amx_attn_get().scores != nullptr ? TILE_TOLERANCE : TOLERANCE;
}

void expect_close(const std::vector<double> &expected, const tarn_tensor *out, double tol, const char *what) {
    const float *y = (const float *)out->data;
    int n_bad      = 0;
    double worst   = 0.0;
    for (size_t i = 0; i < expected.size(); i++) {
        const double d = fabs(y[i] - expected[i]);
        if (!(d <= tol)) {
            if (n_bad++ < 4)
                ADD_FAILURE() << what << ": element " << i << " expected " << expected[i] << " got " << y[i];
        }
        if (d > worst || d != d) worst = d;
    }
    EXPECT_EQ(n_bad, 0) << what << ": largest difference " << worst;
}

const fattn_case CASES[] = {
    // name                 DK  DV  n_q n_kv  H H_kv B  K    V     mask         scale max_b softcap sinks strategy
    {"decode_512_f16", 64, 64, 1, 512, 2, 2, 1, F16, F16, MASK_NONE, 1.0f, 0.0f, 0.0f, false, TARN_FATTN_SPLIT_KEYS},
    {"decode_511_f16", 64, 64, 1, 511, 2, 2, 1, F16, F16, MASK_NONE, 1.0f, 0.0f, 0.0f, false, TARN_FATTN_PER_ROW},
    {"decode_1500_f32_gqa", 64, 64, 1, 1500, 4, 2, 1, F32, F32, MASK_HOLES, 0.5f, 0.0f, 0.0f, false,
     TARN_FATTN_SPLIT_KEYS},
    {"decode_sinks", 32, 32, 1, 600, 3, 1, 1, F16, F16, MASK_BIAS, 1.0f, 0.0f, 0.0f, true, TARN_FATTN_SPLIT_KEYS},
    {"tiled_64_f16", 64, 64, 64, 100, 2, 2, 1, F16, F16, MASK_NONE, 1.0f, 0.0f, 0.0f, false, TARN_FATTN_TILED},
    {"rows_63_f16", 64, 64, 63, 100, 2, 2, 1, F16, F16, MASK_NONE, 1.0f, 0.0f, 0.0f, false, TARN_FATTN_PER_ROW},
    {"tiled_holes_f16", 64, 64, 130, 200, 3, 1, 2, F16, F16, MASK_HOLES, 1.0f, 0.0f, 0.0f, false, TARN_FATTN_TILED},
    {"tiled_causal_f32", 40, 24, 70, 70, 2, 1, 1, F32, F32, MASK_CAUSAL, 1.0f, 0.0f, 0.0f, false, TARN_FATTN_TILED},
    {"rows_dv_not_by_4", 64, 30, 64, 90, 2, 2, 1, F32, F32, MASK_NONE, 1.0f, 0.0f, 0.0f, false, TARN_FATTN_PER_ROW},
    {"rows_alibi_softcap", 64, 64, 5, 33, 6, 3, 1, F16, F16, MASK_BIAS, 1.0f, 8.0f, 20.0f, false, TARN_FATTN_PER_ROW},
    {"tiled_alibi_softcap", 64, 64, 64, 150, 6, 3, 1, F32, F32, MASK_BIAS, 1.0f, 8.0f, 20.0f, false, TARN_FATTN_TILED},
    {"rows_sinks", 32, 32, 3, 140, 2, 2, 1, F16, F16, MASK_HOLES, 1.0f, 0.0f, 0.0f, true, TARN_FATTN_PER_ROW},
    {"tiled_sinks", 32, 32, 64, 140, 2, 2, 1, F16, F16, MASK_HOLES, 1.0f, 0.0f, 0.0f, true, TARN_FATTN_TILED},
    {"rows_mixed_kv_types", 64, 64, 64, 80, 2, 2, 1, F16, F32, MASK_NONE, 1.0f, 0.0f, 0.0f, false, TARN_FATTN_PER_ROW},
    {"rows_bf16_values", 16, 16, 4, 50, 2, 2, 1, F32, BF16, MASK_CAUSAL, 1.0f, 0.0f, 0.0f, false, TARN_FATTN_PER_ROW},
    // Quantized keys meet the query in their dot partner, one row at a time.
    {"rows_q8_0_keys", 64, 64, 3, 140, 2, 1, 1, Q8_0, F16, MASK_HOLES, 1.0f, 0.0f, 0.0f, false, TARN_FATTN_PER_ROW},
    {"decode_q4_0_keys", 64, 64, 1, 600, 2, 2, 1, Q4_0, F32, MASK_NONE, 0.5f, 0.0f, 0.0f, false, TARN_FATTN_PER_ROW},
    {"rows_q4_K_keys", 256, 32, 70, 40, 2, 2, 1, Q4_K, Q8_0, MASK_CAUSAL, 1.0f, 0.0f, 0.0f, false, TARN_FATTN_PER_ROW},
};

class FlashAttnCase : public ::testing::TestWithParam<fattn_case> {};

// Each case in every tile mode: the f32 tile kernels, the plain loops over
// the bf16 tile operands, and the default (bf16 tiles where granted).
TEST_P(FlashAttnCase, MatchesPlainAttentionOnOneToFourThreads) {
    const fattn_case &c = GetParam();
    fattn_problem p     = make_problem(c, 1234);
    EXPECT_EQ(tarn_fattn_strategy_of(p.node, false), c.strategy);
    const std::vector<double> expected = reference(c, p.node);
    for (tarn_cpu_amx_mode mode : {TARN_CPU_AMX_OFF, TARN_CPU_AMX_REFERENCE, tarn_cpu_amx_default_mode}) {
        tarn_cpu_amx_set_mode(mode);
        for (int nth = 1; nth <= 4; nth++) {
            run_op(tarn_compute_forward_flash_attn_ext, p.node, nth, tarn_flash_attn_ext_work_size(p.node, nth));
            expect_close(expected, p.node, tolerance_now(),
                         ("tile mode " + std::to_string(mode) + ", threads " + std::to_string(nth)).c_str());
        }
    }
    tarn_cpu_amx_set_mode(tarn_cpu_amx_default_mode);
    tarn_free(p.ctx);
}

TEST_P(FlashAttnCase, ReferenceSwitchRunsPerRow) {
    const fattn_case &c = GetParam();
    fattn_problem p     = make_problem(c, 99);
    EXPECT_EQ(tarn_fattn_strategy_of(p.node, true), TARN_FATTN_PER_ROW);
    const std::vector<double> expected = reference(c, p.node);
    run_op(tarn_compute_forward_flash_attn_ext, p.node, 3, tarn_flash_attn_ext_work_size(p.node, 3), true);
    expect_close(expected, p.node, TOLERANCE, "reference switch");
    tarn_free(p.ctx);
}

INSTANTIATE_TEST_SUITE_P(Strategies, FlashAttnCase, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<fattn_case> &info) { return info.param.name; });

// Rows whose keys are all masked give zeros, not NaN; with a sink they
// still give zeros (the sink brings no value row).
TEST(FlashAttn, FullyMaskedRowsGiveZeros) {
    for (bool sinks : {false, true}) {
        for (int64_t n_q : {3, 64}) {
            fattn_case c    = {"masked", 32,  32,         n_q,  140,  2,    2,     1,
                               F16,      F16, MASK_HOLES, 1.0f, 0.0f, 0.0f, sinks, TARN_FATTN_PER_ROW};
            fattn_problem p = make_problem(c, 5);
            run_op(tarn_compute_forward_flash_attn_ext, p.node, 2, tarn_flash_attn_ext_work_size(p.node, 2));
            const float *y = (const float *)p.node->data;
            for (int64_t h = 0; h < c.H; h++) {
                for (int64_t d = 0; d < c.DV; d++) EXPECT_EQ(y[(1 * c.H + h) * c.DV + d], 0.0f) << "n_q " << n_q;
            }
            tarn_free(p.ctx);
        }
    }
}

// A scaled product of 60 under soft-cap 30 scores 30 tanh(2): with a second
// key at 58 and values 1 and 0, the output is the logistic of the difference.
TEST(FlashAttn, SoftCapExample) {
    tarn_context_params cp = {1u << 20, NULL, false};
    tarn_context *ctx      = tarn_init(cp);
    tarn_tensor *q         = tarn_new_tensor_4d(ctx, F32, 4, 1, 1, 1);
    tarn_tensor *k         = tarn_new_tensor_4d(ctx, F16, 4, 2, 1, 1);
    tarn_tensor *v         = tarn_new_tensor_4d(ctx, F16, 4, 2, 1, 1);
    const float qv[4] = {2, 0, 0, 0}, kv[8] = {30, 0, 0, 0, 29, 0, 0, 0}, vv[8] = {1, 1, 1, 1, 0, 0, 0, 0};
    memcpy(q->data, qv, sizeof qv);
    tarn_fp32_to_fp16_row(kv, (tarn_fp16_t *)k->data, 8);
    tarn_fp32_to_fp16_row(vv, (tarn_fp16_t *)v->data, 8);
    tarn_tensor *out = tarn_flash_attn_ext(ctx, q, k, v, NULL, 1.0f, 0.0f, 30.0f);
    run_op(tarn_compute_forward_flash_attn_ext, out, 1, tarn_flash_attn_ext_work_size(out, 1));
    const double expected = 1.0 / (1.0 + exp(30.0 * tanh(58.0 / 30.0) - 30.0 * tanh(2.0)));
    EXPECT_NEAR(((const float *)out->data)[0], expected, 2e-3);
    EXPECT_GT(fabs(expected - 1.0 / (1.0 + exp(-2.0))), 0.1) << "the example must tell capped from uncapped scores";
    tarn_free(ctx);
}

// Precision 10 runs the same arithmetic as 0; anything else is fatal.
TEST(FlashAttn, PrecisionArgument) {
    const fattn_case c = CASES[4];
    fattn_problem p    = make_problem(c, 7);
    run_op(tarn_compute_forward_flash_attn_ext, p.node, 2, tarn_flash_attn_ext_work_size(p.node, 2));
    std::vector<float> plain((float *)p.node->data, (float *)p.node->data + tarn_nelements(p.node));
    tarn_flash_attn_ext_set_prec(p.node, TARN_PREC_F32);
    run_op(tarn_compute_forward_flash_attn_ext, p.node, 2, tarn_flash_attn_ext_work_size(p.node, 2));
    EXPECT_EQ(0, memcmp(plain.data(), p.node->data, plain.size() * sizeof(float)));
    tarn_flash_attn_ext_set_prec(p.node, (tarn_prec)2);
    EXPECT_DEATH(run_op(tarn_compute_forward_flash_attn_ext, p.node, 1, tarn_flash_attn_ext_work_size(p.node, 1)),
                 "fatal error");
    tarn_free(p.ctx);
}

// Keys need a dot product whose partner the query converts to.
TEST(FlashAttn, KeysWithoutADotProductAreRefused) {
    fattn_case c    = CASES[1];
    c.k_type        = TARN_TYPE_I32;
    c.DK            = 64;
    c.v_type        = F16;
    fattn_problem p = make_problem(c, 7);
    EXPECT_DEATH(run_op(tarn_compute_forward_flash_attn_ext, p.node, 1, tarn_flash_attn_ext_work_size(p.node, 1)),
                 "fattn: unsupported K-type");
    tarn_free(p.ctx);
}

// A mask with fewer rows than queries would be read past its end.
TEST(FlashAttn, ShortMaskIsFatal) {
    fattn_case c    = CASES[5];
    c.mask          = MASK_CAUSAL;
    fattn_problem p = make_problem(c, 3);
    tarn_tensor *m  = p.node->src[3];
    m->ne[1]        = c.n_q - 1;
    EXPECT_DEATH(run_op(tarn_compute_forward_flash_attn_ext, p.node, 1, tarn_flash_attn_ext_work_size(p.node, 1)),
                 "mask->ne\\[1\\] >= a->n_q");
    tarn_free(p.ctx);
}

// The planner's figure covers both scratch forms; on bf16 tiles (here their
// plain loops) also each thread's tile operands: the head's 512 keys and
// values in two parts, the query and weight pairs in two, and the
// transposed accumulator.
TEST(FlashAttn, WorkSizeCoversTiledAndSplitForms) {
    const fattn_case c  = CASES[0];
    fattn_problem p     = make_problem(c, 1);
    const size_t row    = 64 + 2 * 64 + 16; // accumulator, value row and query of one row
    const size_t tiled  = 4 * 4 * ((64 + 64) * 128 + 8192);
    const size_t decode = std::max(4 * (2 * 4 * (64 + 2) + 4 * row), 4 * 4 * 8 * row); // split keys, row groups
    const size_t on_amx = 4 * 4 * ((2 * 512 * 64 * 2 + 2 * 64 * 64 * 2) / 2 + 64 * 64 + 16);
    tarn_cpu_amx_set_mode(TARN_CPU_AMX_OFF);
    EXPECT_EQ(tarn_flash_attn_ext_work_size(p.node, 4), std::max(tiled, decode));
    tarn_cpu_amx_set_mode(TARN_CPU_AMX_REFERENCE);
    EXPECT_EQ(tarn_flash_attn_ext_work_size(p.node, 4), std::max(tiled + on_amx, decode));
    tarn_cpu_amx_set_mode(tarn_cpu_amx_default_mode);
    tarn_free(p.ctx);
}

// The speech decoder's attention layouts: queries a permuted view of the
// projected rows, keys and values F16 views of one layer of a cache (the
// heads of a cell side by side), and for self-attention a causal F16 mask
// shared by all heads. Cross-attention runs several rows over 750 keys
// unmasked on the per-row form, one row on the split-key form.
struct decoder_layout {
    const char *name;
    int64_t n_q, n_kv;
    bool causal;
    float scale;
};

const decoder_layout DECODER_LAYOUTS[] = {
    {"self_prompt", 5, 5, true, 1.0f},       {"self_steps", 3, 9, true, 1.0f},      {"self_tiled", 70, 79, true, 1.0f},
    {"cross_prompt", 5, 750, false, 0.125f}, {"cross_step", 1, 750, false, 0.125f},
};

class FlashAttnDecoderLayout : public ::testing::TestWithParam<decoder_layout> {};

TEST_P(FlashAttnDecoderLayout, MatchesPlainAttention) {
    const decoder_layout &l = GetParam();
    const int64_t head_dim = 64, n_head = 6, n_state = head_dim * n_head, n_ctx = 800;
    tarn_context_params cp = {64u << 20, NULL, false};
    tarn_context *ctx      = tarn_init(cp);
    std::mt19937 rng(42);
    tarn_tensor *rows    = tarn_new_tensor_2d(ctx, F32, n_state, l.n_q);
    tarn_tensor *cache_k = tarn_new_tensor_1d(ctx, F16, 2 * n_state * n_ctx);
    tarn_tensor *cache_v = tarn_new_tensor_1d(ctx, F16, 2 * n_state * n_ctx);
    fill(rows, rng, -1.0f, 1.0f);
    fill(cache_k, rng, -1.0f, 1.0f);
    fill(cache_v, rng, -1.0f, 1.0f);
    const size_t es = sizeof(tarn_fp16_t), layer_at = n_state * n_ctx * es;
    tarn_tensor *q = tarn_permute(ctx, tarn_reshape_3d(ctx, rows, head_dim, n_head, l.n_q), 0, 2, 1, 3);
    tarn_tensor *k = tarn_view_3d(ctx, cache_k, head_dim, l.n_kv, n_head, n_state * es, head_dim * es, layer_at);
    tarn_tensor *v = tarn_view_3d(ctx, cache_v, head_dim, l.n_kv, n_head, n_state * es, head_dim * es, layer_at);
    tarn_tensor *m = NULL;
    if (l.causal) {
        m = tarn_new_tensor_3d(ctx, F16, l.n_kv, l.n_q, 1);
        for (int64_t i = 0; i < l.n_q; i++) {
            for (int64_t c = 0; c < l.n_kv; c++) {
                ((tarn_fp16_t *)m->data)[i * l.n_kv + c] = c > i + l.n_kv - l.n_q ? 0xFC00 : tarn_fp32_to_fp16(0.0f);
            }
        }
    }
    tarn_tensor *node                  = tarn_flash_attn_ext(ctx, q, k, v, m, l.scale, 0.0f, 0.0f);
    const fattn_case c                 = {l.name,
                                          head_dim,
                                          head_dim,
                                          l.n_q,
                                          l.n_kv,
                                          n_head,
                                          n_head,
                                          1,
                                          F16,
                                          F16,
                          l.causal ? MASK_CAUSAL : MASK_NONE,
                                          l.scale,
                                          0.0f,
                                          0.0f,
                                          false,
                                          TARN_FATTN_PER_ROW};
    const std::vector<double> expected = reference(c, node);
    for (int nth : {1, 2}) {
        run_op(tarn_compute_forward_flash_attn_ext, node, nth, tarn_flash_attn_ext_work_size(node, nth));
        expect_close(expected, node, tolerance_now(), ("threads " + std::to_string(nth)).c_str());
    }
    tarn_free(ctx);
}

INSTANTIATE_TEST_SUITE_P(Decoder, FlashAttnDecoderLayout, ::testing::ValuesIn(DECODER_LAYOUTS),
                         [](const ::testing::TestParamInfo<decoder_layout> &info) { return info.param.name; });

} // namespace
