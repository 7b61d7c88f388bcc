// Variant list and run-time choice of the repacked-weight kernels, and the
// right rows' block records they share.
#include "kernels/fp16/half.h"
#include "kernels/repack/repack.h"
#include "tarn.h"

#define Q8_0_KERNEL_1(isa) tarn_cpu_repack_gemm_q8_0_8x8__##isa
#define Q8_0_KERNEL_0(isa) nullptr
#define TARN_CPU_VARIANT(level, isa, max_cols, q8) \
    {level, #isa, max_cols, tarn_cpu_repack_gemm_q4_0_8x8__##isa, Q8_0_KERNEL_##q8(isa)},
const tarn_cpu_repack_variant tarn_cpu_repack_variants[] = {
#include "kernels/repack/repack.inc"
};
#undef TARN_CPU_VARIANT
const int tarn_cpu_repack_n_variants = sizeof(tarn_cpu_repack_variants) / sizeof(tarn_cpu_repack_variants[0]);

// The first variant this processor can run; scalar is last and always can.
static const tarn_cpu_repack_variant *select_variant(void) {
    const tarn_cpu_features *features = tarn_cpu_features_get();
    int i                             = 0;
    while (!tarn_cpu_isa_supported(features, tarn_cpu_repack_variants[i].level)) ++i;
    return &tarn_cpu_repack_variants[i];
}

const tarn_cpu_repack_variant *tarn_cpu_repack_get(void) {
    static const tarn_cpu_repack_variant *selected = select_variant();
    return selected;
}

void tarn_cpu_repack_yblocks(tarn_type wtype, const block_q8_0 *y, int64_t nb, tarn_cpu_repack_yblock *out) {
    TARN_ASSERT(wtype == TARN_TYPE_Q4_0 || wtype == TARN_TYPE_Q8_0);
    const int32_t half_offset = wtype == TARN_TYPE_Q4_0 ? 4 : 64;
    for (int64_t b = 0; b < nb; b++) {
        int32_t sum = 0;
        for (int j = 0; j < QK8_0; j++) sum += y[b].qs[j];
        out[b] = {tarn_cpu_half_to_f32(y[b].d), -half_offset * sum};
    }
}
