// Quantized block records: the byte layout of every block type the speech
// models use, shared by the reference converters and the CPU kernels.
//
// These layouts are a file format: model files store weights in exactly these
// bytes. Every multi-byte field is little-endian, halves are IEEE binary16
// patterns, and records are packed with no padding (checked below). Only the
// element types with conversions in this library have a record; the IQ and TQ
// types keep just their sizes in the type table.
#pragma once

#include <math.h>
#include <stdint.h>

#include "tarn.h"

#define QK4_0 32
#define QK4_1 32
#define QK5_0 32
#define QK5_1 32
#define QK8_0 32
#define QK8_1 32
#define QK_K 256
#define K_SCALE_SIZE 12
#define QK_MXFP4 32

// y = (q - 8) * d
typedef struct {
    tarn_fp16_t d;
    uint8_t qs[QK4_0 / 2]; // element j in the low nibble of qs[j], element j+16 in its high nibble
} block_q4_0;

// y = q * d + m
typedef struct {
    tarn_fp16_t d;
    tarn_fp16_t m;         // block minimum
    uint8_t qs[QK4_1 / 2]; // as block_q4_0
} block_q4_1;

// y = (q - 16) * d, q of five bits
typedef struct {
    tarn_fp16_t d;
    uint8_t qh[4];         // little-endian 32-bit word: bit j is the fifth bit of element j
    uint8_t qs[QK5_0 / 2]; // low four bits, as block_q4_0
} block_q5_0;

// y = q * d + m, q of five bits
typedef struct {
    tarn_fp16_t d;
    tarn_fp16_t m;
    uint8_t qh[4];
    uint8_t qs[QK5_1 / 2];
} block_q5_1;

// y = q * d
typedef struct {
    tarn_fp16_t d;
    int8_t qs[QK8_0];
} block_q8_0;

// Right-hand operand of the Q4_1/Q5_1 dot products only.
typedef struct {
    tarn_fp16_t d;
    tarn_fp16_t s; // d * sum of qs
    int8_t qs[QK8_1];
} block_q8_1;

// 16 sub-blocks of 16; y = d * sc * q - dmin * m, q of two bits
typedef struct {
    uint8_t scales[QK_K / 16]; // low nibble scale, high nibble min, per sub-block
    uint8_t qs[QK_K / 4];      // two bits per element in four planes, 128 elements per 32 bytes
    tarn_fp16_t d;             // super-block scale of the scales
    tarn_fp16_t dmin;          // super-block scale of the mins
} block_q2_K;

// 16 sub-blocks of 16; y = d * (s - 32) * q, q in -4..3
typedef struct {
    uint8_t hmask[QK_K / 8];      // third bit of element e: bit e/32 of hmask[e % 32]
    uint8_t qs[QK_K / 4];         // low two bits, planes as block_q2_K
    uint8_t scales[K_SCALE_SIZE]; // sixteen 6-bit scales stored offset by 32
    tarn_fp16_t d;
} block_q3_K;

// 8 sub-blocks of 32; y = d * sc * q - dmin * m
typedef struct {
    tarn_fp16_t d;
    tarn_fp16_t dmin;
    uint8_t scales[K_SCALE_SIZE]; // eight 6-bit scales and eight 6-bit mins
    uint8_t qs[QK_K / 2];         // qs[32k + l]: element 64k + l low, 64k + 32 + l high
} block_q4_K;

// 8 sub-blocks of 32; as block_q4_K with a fifth bit
typedef struct {
    tarn_fp16_t d;
    tarn_fp16_t dmin;
    uint8_t scales[K_SCALE_SIZE]; // as block_q4_K
    uint8_t qh[QK_K / 8];         // fifth bits: bit 2k of qh[l] for 64k + l, bit 2k+1 for 64k + 32 + l
    uint8_t qs[QK_K / 2];         // low four bits, as block_q4_K
} block_q5_K;

// 16 sub-blocks of 16; y = d * scale * (q - 32), q of six bits
typedef struct {
    uint8_t ql[QK_K / 2];     // low four bits
    uint8_t qh[QK_K / 4];     // upper two bits
    int8_t scales[QK_K / 16]; // signed 8-bit sub-block scales
    tarn_fp16_t d;
} block_q6_K;

// Right-hand operand of the K-quant dot products only.
typedef struct {
    float d;
    int8_t qs[QK_K];
    int16_t bsums[QK_K / 16]; // sum of qs over each group of 16
} block_q8_K;

// Shared power-of-two exponent and 32 four-bit values; only the exponent
// byte is interpreted here (validation rejects the reserved 0xFF).
typedef struct {
    uint8_t e;
    uint8_t qs[QK_MXFP4 / 2];
} block_mxfp4;

// 1/d for a block scale d, or 0 when d is 0 or so small that 1/d
// overflows: such a block stores all-zero levels instead of levels from
// infinite products (its half-precision scale is 0 anyway).
static inline float tarn_block_inverse_scale(float d) {
    const float id = d ? 1.0f / d : 0.0f;
    return isfinite(id) ? id : 0.0f;
}

#ifdef __cplusplus
#define TARN_BLOCK_SIZE_CHECK(block, bytes) static_assert(sizeof(block) == (bytes), #block " is not packed")
#else
#define TARN_BLOCK_SIZE_CHECK(block, bytes) _Static_assert(sizeof(block) == (bytes), #block " is not packed")
#endif

TARN_BLOCK_SIZE_CHECK(block_q4_0, 18);
TARN_BLOCK_SIZE_CHECK(block_q4_1, 20);
TARN_BLOCK_SIZE_CHECK(block_q5_0, 22);
TARN_BLOCK_SIZE_CHECK(block_q5_1, 24);
TARN_BLOCK_SIZE_CHECK(block_q8_0, 34);
TARN_BLOCK_SIZE_CHECK(block_q8_1, 36);
TARN_BLOCK_SIZE_CHECK(block_q2_K, 84);
TARN_BLOCK_SIZE_CHECK(block_q3_K, 110);
TARN_BLOCK_SIZE_CHECK(block_q4_K, 144);
TARN_BLOCK_SIZE_CHECK(block_q5_K, 176);
TARN_BLOCK_SIZE_CHECK(block_q6_K, 210);
TARN_BLOCK_SIZE_CHECK(block_q8_K, 292);
TARN_BLOCK_SIZE_CHECK(block_mxfp4, 17);
