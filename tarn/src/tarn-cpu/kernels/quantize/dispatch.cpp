// Variant list and run-time choice of the partner-type quantizers, and the
// from_f32_row entries of the CPU type table.
#include "kernels/quantize/quantize.h"
#include "tarn-quants.h"

// Turns one quantize.inc entry into a table row, pasting the isa name onto the three kernel names;
// the trailing comma lets the included lines form one initializer list.
#define TARN_CPU_VARIANT(level, isa, tile) \
    {level,                                \
     #isa,                                 \
     tile,                                 \
     tarn_cpu_quantize_row_q8_0__##isa,    \
     tarn_cpu_quantize_row_q8_1__##isa,    \
     tarn_cpu_quantize_row_q8_K__##isa},
// Row order is the order of quantize.inc, which select_variant scans from the front, so the first
// entry the processor supports is taken.
const tarn_cpu_quantize_variant tarn_cpu_quantize_variants[] = {
#include "kernels/quantize/quantize.inc"
};
#undef TARN_CPU_VARIANT
// Element count taken from the array itself, so it follows whatever quantize.inc lists.
const int tarn_cpu_quantize_n_variants = sizeof(tarn_cpu_quantize_variants) / sizeof(tarn_cpu_quantize_variants[0]);

// The first variant this processor can run; scalar is last and always can.
static const tarn_cpu_quantize_variant *select_variant(void) {
    const tarn_cpu_features *features = tarn_cpu_features_get();
    int i                             = 0;
    while (!tarn_cpu_isa_supported(features, tarn_cpu_quantize_variants[i].level)) ++i;
    return &tarn_cpu_quantize_variants[i];
}

const tarn_cpu_quantize_variant *tarn_cpu_quantize_get(void) {
    // A function-local static is initialised once, and thread-safely under C++11, so the feature
    // probe and scan run on the first call only and later calls return the cached pointer.
    static const tarn_cpu_quantize_variant *selected = select_variant();
    return selected;
}

// Row converters take (x, y, k) while kernels take (n, y, x), so the arguments are reordered and k
// becomes n.
void quantize_row_q8_0(const float *x, void *y, int64_t k) {
    tarn_cpu_quantize_get()->q8_0(k, y, x);
}
void quantize_row_q8_1(const float *x, void *y, int64_t k) {
    tarn_cpu_quantize_get()->q8_1(k, y, x);
}
void quantize_row_q8_K(const float *x, void *y, int64_t k) {
    tarn_cpu_quantize_get()->q8_K(k, y, x);
}

// Weight types have no per-instruction-set variant and go straight to their reference quantizers.
void quantize_row_q4_0(const float *x, void *y, int64_t k) {
    quantize_row_q4_0_ref(x, y, k);
}
void quantize_row_q4_1(const float *x, void *y, int64_t k) {
    quantize_row_q4_1_ref(x, y, k);
}
void quantize_row_q5_0(const float *x, void *y, int64_t k) {
    quantize_row_q5_0_ref(x, y, k);
}
void quantize_row_q5_1(const float *x, void *y, int64_t k) {
    quantize_row_q5_1_ref(x, y, k);
}
void quantize_row_q2_K(const float *x, void *y, int64_t k) {
    quantize_row_q2_K_ref(x, y, k);
}
void quantize_row_q3_K(const float *x, void *y, int64_t k) {
    quantize_row_q3_K_ref(x, y, k);
}
void quantize_row_q4_K(const float *x, void *y, int64_t k) {
    quantize_row_q4_K_ref(x, y, k);
}
void quantize_row_q5_K(const float *x, void *y, int64_t k) {
    quantize_row_q5_K_ref(x, y, k);
}
void quantize_row_q6_K(const float *x, void *y, int64_t k) {
    quantize_row_q6_K_ref(x, y, k);
}
