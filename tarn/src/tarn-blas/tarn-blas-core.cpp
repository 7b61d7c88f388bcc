// tarn-blas-core.cpp: whether the BLAS library is worth its products on this
// machine. A library that picked kernels narrower than the processor's (a
// generic core chosen for an unrecognised processor, or one forced by
// OPENBLAS_CORETYPE) runs several times slower than the CPU backend's own
// vector kernels; the device then leaves matrix products to the CPU backend.

#include <cblas.h>

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>

#include "tarn-blas/tarn-blas-impl.h"
#include "tarn-cpu.h"

// Widest vector kernels of each x86-64 core the library may select.
struct core_width {
    const char *name;
    enum tarn_blas_simd simd;
};

static const core_width core_widths[] = {
    {"SapphireRapids", TARN_BLAS_SIMD_AVX512},
    {"Cooperlake", TARN_BLAS_SIMD_AVX512},
    {"SkylakeX", TARN_BLAS_SIMD_AVX512},
    {"Haswell", TARN_BLAS_SIMD_AVX2},
    {"Zen", TARN_BLAS_SIMD_AVX2},
    {"Excavator", TARN_BLAS_SIMD_AVX2},
    {"Steamroller", TARN_BLAS_SIMD_AVX},
    {"Piledriver", TARN_BLAS_SIMD_AVX},
    {"Bulldozer", TARN_BLAS_SIMD_AVX},
    {"Sandybridge", TARN_BLAS_SIMD_AVX},
    {"Nehalem", TARN_BLAS_SIMD_SSE},
    {"Dunnington", TARN_BLAS_SIMD_SSE},
    {"Penryn", TARN_BLAS_SIMD_SSE},
    {"Core2", TARN_BLAS_SIMD_SSE},
    {"Prescott", TARN_BLAS_SIMD_SSE},
    {"Atom", TARN_BLAS_SIMD_SSE},
    {"Nano", TARN_BLAS_SIMD_SSE},
    {"Bobcat", TARN_BLAS_SIMD_SSE},
    {"Barcelona", TARN_BLAS_SIMD_SSE},
    {"Opteron_SSE3", TARN_BLAS_SIMD_SSE},
    {"Opteron", TARN_BLAS_SIMD_SSE},
    {"Athlon", TARN_BLAS_SIMD_SSE},
    {"Northwood", TARN_BLAS_SIMD_SSE},
    {"Coppermine", TARN_BLAS_SIMD_SSE},
    {"Katmai", TARN_BLAS_SIMD_SSE},
    {"Banias", TARN_BLAS_SIMD_SSE},
};

enum tarn_blas_simd tarn_blas_core_simd(const char *core_name) {
    if (core_name == NULL) return TARN_BLAS_SIMD_UNKNOWN;
    for (const core_width &c : core_widths) {
        if (strcasecmp(core_name, c.name) == 0) return c.simd;
    }
    return TARN_BLAS_SIMD_UNKNOWN;
}

enum tarn_blas_simd tarn_blas_cpu_simd(void) {
    if (tarn_cpu_has_avx512()) return TARN_BLAS_SIMD_AVX512;
    if (tarn_cpu_has_avx2() && tarn_cpu_has_fma()) return TARN_BLAS_SIMD_AVX2;
    if (tarn_cpu_has_avx()) return TARN_BLAS_SIMD_AVX;
    return TARN_BLAS_SIMD_SSE;
}

// Only a core known to be narrower than the processor is a fallback: an
// unknown name (another library, a newer core) keeps the products on BLAS.
bool tarn_blas_core_is_fallback(const char *core_name, enum tarn_blas_simd cpu) {
    const enum tarn_blas_simd core = tarn_blas_core_simd(core_name);
    return core != TARN_BLAS_SIMD_UNKNOWN && core < cpu;
}

// -1 until decided, then 0 or 1; tests may set it either way.
static std::atomic<int> takes_products{-1};

bool tarn_blas_takes_products(void) {
    int v = takes_products.load();
    if (v < 0) {
        v = tarn_blas_core_is_fallback(openblas_get_corename(), tarn_blas_cpu_simd()) ? 0 : 1;
        takes_products.store(v);
    }
    return v == 1;
}

void tarn_blas_set_takes_products(bool take) {
    takes_products.store(take ? 1 : 0);
}

const char *tarn_blas_description(void) {
    static const std::string text = [] {
        char buf[160];
        const char *core = openblas_get_corename();
        snprintf(
            buf, sizeof buf, "OpenBLAS %s kernels%s", core ? core : "(unknown)",
            tarn_blas_core_is_fallback(core, tarn_blas_cpu_simd()) ? " (fallback core: products left to the CPU)" : "");
        return std::string(buf);
    }();
    return text.c_str();
}
