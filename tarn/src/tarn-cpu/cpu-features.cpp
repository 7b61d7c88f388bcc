// Runtime query of the processor's instruction sets (x86-64 CPUID and XGETBV).
//
// Other architectures report no features here; their kernels are chosen at
// build time.
#include "cpu-features.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <stdint.h>
#endif
#if defined(__linux__) && defined(__x86_64__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

#if defined(__x86_64__) || defined(__i386__)

static bool bit(uint32_t word, int n) {
    return (word >> n) & 1u;
}

// Extended control register 0: which register states the OS saves.
static uint64_t read_xcr0(void) {
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return ((uint64_t)hi << 32) | lo;
}

static tarn_cpu_features query_features(void) {
    tarn_cpu_features f = {};
    uint32_t eax, ebx, ecx, edx;
    uint32_t max_leaf = __get_cpuid_max(0, nullptr);
    if (max_leaf < 1 || !__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;

    f.sse3  = bit(ecx, 0);
    f.ssse3 = bit(ecx, 9);
    // AVX state must be enabled by the OS (XCR0 bits 1 and 2) before any
    // 256-bit instruction is safe, whatever CPUID says.
    bool os_saves_xmm_ymm = false, os_saves_zmm = false, os_saves_tiles = false;
    if (bit(ecx, 27)) {
        uint64_t xcr0    = read_xcr0();
        os_saves_xmm_ymm = (xcr0 & 0x6) == 0x6;
        os_saves_zmm     = os_saves_xmm_ymm && (xcr0 & 0xe0) == 0xe0;
        os_saves_tiles   = (xcr0 & 0x60000) == 0x60000;
    }
    f.avx  = bit(ecx, 28) && os_saves_xmm_ymm;
    f.fma  = bit(ecx, 12) && f.avx;
    f.f16c = bit(ecx, 29) && f.avx;
    if (max_leaf < 7) return f;

    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    uint32_t leaf7_max_sub = eax;
    f.avx2                 = bit(ebx, 5) && f.avx;
    f.bmi2                 = bit(ebx, 8);
    f.avx512f              = bit(ebx, 16) && os_saves_zmm;
    f.avx512dq             = bit(ebx, 17) && f.avx512f;
    f.avx512bw             = bit(ebx, 30) && f.avx512f;
    f.avx512vl             = bit(ebx, 31) && f.avx512f;
    f.avx512_vbmi          = bit(ecx, 1) && f.avx512f;
    f.avx512_vnni          = bit(ecx, 11) && f.avx512f;
    f.avx512_fp16          = bit(edx, 23) && f.avx512f;
    f.amx_int8             = bit(edx, 25) && bit(edx, 24) && os_saves_tiles;
    f.amx_bf16             = bit(edx, 22) && bit(edx, 24) && os_saves_tiles;
    if (leaf7_max_sub >= 1) {
        __cpuid_count(7, 1, eax, ebx, ecx, edx);
        f.avx_vnni    = bit(eax, 4) && f.avx;
        f.avx512_bf16 = bit(eax, 5) && f.avx512f;
    }
    return f;
}

#else

static tarn_cpu_features query_features(void) {
    return tarn_cpu_features{};
}

#endif

const tarn_cpu_features *tarn_cpu_features_get(void) {
    // A function-local static is initialised exactly once, even under
    // concurrent first calls.
    static const tarn_cpu_features features = query_features();
    return &features;
}

bool tarn_cpu_request_tile_data(void) {
#if defined(__linux__) && defined(__x86_64__)
    // arch_prctl(ARCH_REQ_XCOMP_PERM, XFEATURE_XTILEDATA); the constants are
    // spelled out because older C library headers lack them.
    const int arch_req_xcomp_perm = 0x1023, xfeature_xtiledata = 18;
    return syscall(SYS_arch_prctl, arch_req_xcomp_perm, xfeature_xtiledata) == 0;
#else
    return false;
#endif
}
