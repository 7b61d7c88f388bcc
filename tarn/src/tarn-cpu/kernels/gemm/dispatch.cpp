// Variant list and run-time choice of the blocked products.
#include "kernels/gemm/gemm.h"

// Each entry of gemm.inc becomes one initializer, in the field order of tarn_cpu_gemm_variant: the
// level, the isa name as a string, the tile, then the five kernels whose names end in that isa
// suffix.
#define TARN_CPU_VARIANT(level, isa, tile) \
    {level,                                \
     #isa,                                 \
     tile,                                 \
     tarn_cpu_gemm_f32_4x4__##isa,         \
     tarn_cpu_gemm_pack_f32__##isa,        \
     tarn_cpu_gemm_f32_panel__##isa,       \
     tarn_cpu_gemm_q8_panel__##isa,        \
     tarn_cpu_gemm_pack_q8_a__##isa},
// The entries keep gemm.inc's order, and select_variant takes the first supported one, so this
// order sets which variant wins.
const tarn_cpu_gemm_variant tarn_cpu_gemm_variants[] = {
#include "kernels/gemm/gemm.inc"
};
#undef TARN_CPU_VARIANT
const int tarn_cpu_gemm_n_variants = sizeof(tarn_cpu_gemm_variants) / sizeof(tarn_cpu_gemm_variants[0]);

static const tarn_cpu_gemm_variant *select_variant(void) {
    const tarn_cpu_features *features = tarn_cpu_features_get();
    for (int i = 0; i < tarn_cpu_gemm_n_variants; ++i) {
        if (tarn_cpu_isa_supported(features, tarn_cpu_gemm_variants[i].level)) return &tarn_cpu_gemm_variants[i];
    }
    // The scalar entry is last and always supported.
    return &tarn_cpu_gemm_variants[tarn_cpu_gemm_n_variants - 1];
}

const tarn_cpu_gemm_variant *tarn_cpu_gemm_get(void) {
    // A function-local static is set up once, on the first call, and C++ makes that setup
    // thread-safe. Later calls return the same pointer, and the ISA cap in kernels.cpp does not
    // change it.
    static const tarn_cpu_gemm_variant *selected = select_variant();
    return selected;
}
