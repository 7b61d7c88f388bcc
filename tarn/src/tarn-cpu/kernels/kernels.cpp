// Fills the record of selected kernels from the processor's features: for
// each family the first listed variant the processor can run, scalar last.
#include "kernels/kernels.h"
#include "kernels/kernels-testing.h"

#include <stddef.h>

// ---- variant lists ----

#define TARN_CPU_VARIANT(level, isa, tile) \
    {level,                                \
     #isa,                                 \
     tile,                                 \
     tarn_cpu_vec_add_f32__##isa,          \
     tarn_cpu_vec_mul_f32__##isa,          \
     tarn_cpu_vec_scale_f32__##isa,        \
     tarn_cpu_vec_affine_f32__##isa,       \
     tarn_cpu_vec_mad_f32__##isa,          \
     tarn_cpu_vec_sum_f32__##isa,          \
     tarn_cpu_vec_mean_sq_f32__##isa,      \
     tarn_cpu_vec_max_f32__##isa},
// Each table follows its family's .inc order, and each initializer fills the family's struct in
// field order. pick relies on the scalar entry being last.
const tarn_cpu_vec_variant tarn_cpu_vec_variants[] = {
#include "vec/vec.inc"
};
#undef TARN_CPU_VARIANT

#define TARN_CPU_VARIANT(level, isa, tile) {level, #isa, tile, tarn_cpu_softmax_exp_sum_f32__##isa},
const tarn_cpu_softmax_variant tarn_cpu_softmax_variants[] = {
#include "softmax/softmax.inc"
};
#undef TARN_CPU_VARIANT

#define TARN_CPU_VARIANT(level, isa, tile) {level, #isa, tile, tarn_cpu_norm_f32__##isa},
const tarn_cpu_norm_variant tarn_cpu_norm_variants[] = {
#include "norm/norm.inc"
};
#undef TARN_CPU_VARIANT

#define TARN_CPU_VARIANT(level, isa, tile) \
    {level, #isa, tile, tarn_cpu_unary_gelu_f32__##isa, tarn_cpu_unary_relu_f32__##isa, tarn_cpu_unary_sqrt_f32__##isa},
const tarn_cpu_unary_variant tarn_cpu_unary_variants[] = {
#include "unary/unary.inc"
};
#undef TARN_CPU_VARIANT

#define TARN_CPU_VARIANT(level, isa, tile) \
    {level, #isa, tile, tarn_cpu_fp16_to_f32__##isa, tarn_cpu_fp16_from_f32__##isa, tarn_cpu_fp16_mad_f32__##isa},
const tarn_cpu_fp16_variant tarn_cpu_fp16_variants[] = {
#include "fp16/fp16.inc"
};
#undef TARN_CPU_VARIANT

#define TARN_CPU_VARIANT(level, isa, tile) \
    {level,                                \
     #isa,                                 \
     tile,                                 \
     tarn_cpu_attn_dot_f16__##isa,         \
     tarn_cpu_attn_dot_f32__##isa,         \
     tarn_cpu_attn_scores__##isa,          \
     tarn_cpu_attn_values__##isa,          \
     tarn_cpu_attn_exp_tile__##isa,        \
     tarn_cpu_attn_keys_f16__##isa,        \
     tarn_cpu_attn_values_f16__##isa,      \
     tarn_cpu_attn_keys_f16_rows__##isa,   \
     tarn_cpu_attn_values_f16_rows__##isa},
const tarn_cpu_attn_variant tarn_cpu_attn_variants[] = {
#include "attn/attn.inc"
};
#undef TARN_CPU_VARIANT

// Works only on true arrays, not on pointers. The count is cast to int to match the n parameter of
// pick.
#define TARN_CPU_COUNT_OF(a) ((int)(sizeof(a) / sizeof((a)[0])))
const int tarn_cpu_vec_n_variants     = TARN_CPU_COUNT_OF(tarn_cpu_vec_variants);
const int tarn_cpu_softmax_n_variants = TARN_CPU_COUNT_OF(tarn_cpu_softmax_variants);
const int tarn_cpu_norm_n_variants    = TARN_CPU_COUNT_OF(tarn_cpu_norm_variants);
const int tarn_cpu_unary_n_variants   = TARN_CPU_COUNT_OF(tarn_cpu_unary_variants);
const int tarn_cpu_fp16_n_variants    = TARN_CPU_COUNT_OF(tarn_cpu_fp16_variants);
const int tarn_cpu_attn_n_variants    = TARN_CPU_COUNT_OF(tarn_cpu_attn_variants);

// ---- selection ----

bool tarn_cpu_isa_supported(const tarn_cpu_features *f, tarn_cpu_isa level) {
    // AVX512 also requires every AVX2-level flag, so a supported level implies that the lower ones
    // are supported. TARN_CPU_ISA_COUNT, and any value not listed, yields false.
    switch (level) {
        case TARN_CPU_ISA_SCALAR:
            return true;
        case TARN_CPU_ISA_AVX2:
            return f->avx2 && f->fma && f->f16c;
        case TARN_CPU_ISA_AVX512:
            return f->avx2 && f->fma && f->f16c && f->avx512f && f->avx512bw && f->avx512dq && f->avx512vl;
        case TARN_CPU_ISA_COUNT:
            break;
    }
    return false;
}

// Index of the first variant of a list that is allowed and supported; the
// scalar entry at the end always qualifies.
template <typename V>
static const V *pick(const V *list, int n, tarn_cpu_isa max_level) {
    // The features are fetched on every call, and select_kernels calls this six times, once per
    // family.
    const tarn_cpu_features *f = tarn_cpu_features_get();
    for (int i = 0; i < n; i++) {
        // With max_level = TARN_CPU_ISA_COUNT every level passes the cap, so only processor
        // support decides. With the cap at AVX2 on an AVX-512 machine, the AVX512 entry is skipped
        // and the first AVX2 entry is taken.
        if (list[i].level <= max_level && tarn_cpu_isa_supported(f, list[i].level)) return &list[i];
    }
    // If nothing qualifies, the last entry is returned. This needs n >= 1 and scalar as the last
    // entry.
    return &list[n - 1];
}

static tarn_cpu_kernels select_kernels(tarn_cpu_isa max_level) {
    // Each family is picked independently. A family with no variant at some level falls to its
    // next lower listed entry, so families can end up at different levels.
    tarn_cpu_kernels k;
    k.vec     = pick(tarn_cpu_vec_variants, tarn_cpu_vec_n_variants, max_level);
    k.softmax = pick(tarn_cpu_softmax_variants, tarn_cpu_softmax_n_variants, max_level);
    k.norm    = pick(tarn_cpu_norm_variants, tarn_cpu_norm_n_variants, max_level);
    k.unary   = pick(tarn_cpu_unary_variants, tarn_cpu_unary_n_variants, max_level);
    k.fp16    = pick(tarn_cpu_fp16_variants, tarn_cpu_fp16_n_variants, max_level);
    k.attn    = pick(tarn_cpu_attn_variants, tarn_cpu_attn_n_variants, max_level);
    return k;
}

static tarn_cpu_kernels *selected(void) {
    // Set up once, on first use, and C++ makes that setup thread-safe. TARN_CPU_ISA_COUNT means no
    // cap.
    static tarn_cpu_kernels kernels = select_kernels(TARN_CPU_ISA_COUNT);
    return &kernels;
}

const tarn_cpu_kernels *tarn_cpu_kernels_get(void) {
    // Returns the address of the same static record that tarn_cpu_kernels_cap_isa overwrites, so
    // callers holding the pointer see a later cap.
    return selected();
}

void tarn_cpu_kernels_cap_isa(tarn_cpu_isa max_level) {
    *selected() = select_kernels(max_level);
}
