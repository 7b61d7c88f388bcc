// Scalar binary16 <-> binary32 conversions for the scalar kernels and tails.
//
// Round to nearest even without branches on the value: overflow gives
// infinity, tiny values give subnormals or signed zero, every NaN gives
// 0x7E00 with the input's sign. Widening is exact.
#pragma once

#include <stdint.h>
#include <string.h>

static inline float tarn_cpu_half_bits_to_f32(uint32_t u) {
    float f;
    memcpy(&f, &u, sizeof f);
    return f;
}

static inline uint32_t tarn_cpu_half_f32_to_bits(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof u);
    return u;
}

static inline float tarn_cpu_half_to_f32(uint16_t h) {
    const uint32_t w     = (uint32_t)h << 16;
    const uint32_t sign  = w & 0x80000000u;
    const uint32_t two_w = w + w;
    // Normal values: shift exponent and mantissa into place, rebias by 2^-112.
    const float normalized = tarn_cpu_half_bits_to_f32((two_w >> 4) + (0xE0u << 23)) * 0x1.0p-112f;
    // Subnormals: the mantissa placed under the exponent of 0.5, minus 0.5.
    const float denormalized = tarn_cpu_half_bits_to_f32((two_w >> 17) | (126u << 23)) - 0.5f;
    const uint32_t bits =
        two_w < (1u << 27) ? tarn_cpu_half_f32_to_bits(denormalized) : tarn_cpu_half_f32_to_bits(normalized);
    return tarn_cpu_half_bits_to_f32(sign | bits);
}

static inline uint16_t tarn_cpu_half_from_f32(float f) {
    // Scaling up by 2^112 sends values too large for binary16 to infinity;
    // scaling back down by 2^-110 lines the rest up for rounding by the add.
    float base            = (__builtin_fabsf(f) * 0x1.0p+112f) * 0x1.0p-110f;
    const uint32_t w      = tarn_cpu_half_f32_to_bits(f);
    const uint32_t shl1_w = w + w;
    const uint32_t sign   = w & 0x80000000u;
    uint32_t bias         = shl1_w & 0xFF000000u;
    if (bias < 0x71000000u) bias = 0x71000000u;
    base                    = tarn_cpu_half_bits_to_f32((bias >> 1) + 0x07800000u) + base;
    const uint32_t bits     = tarn_cpu_half_f32_to_bits(base);
    const uint32_t exp_bits = (bits >> 13) & 0x00007C00u;
    const uint32_t mantissa = bits & 0x00000FFFu;
    const uint32_t nonsign  = exp_bits + mantissa;
    return (uint16_t)((sign >> 16) | (shl1_w > 0xFF000000u ? 0x7E00u : nonsign));
}
