// Reference converters between f32 rows and the quantized block types:
// dequantizers (the to_f32_row entries of the type table) and the scalar
// reference quantizers (the from_f32_row_ref entries).
//
// Every function takes (source, destination, element count) and converts
// k / block-size whole blocks: the count is meant to be a multiple of the
// block size, and a partial trailing block is left untouched. Sources and
// destinations point at packed blocks (block-layout.h) or f32 rows. All are
// pure functions of their inputs and may run on any thread.
//
// The K-quant quantizers search sub-block scales and are meant for offline
// conversion; the 32-element ones and Q8_K are cheap. Not provided: any
// conversion of the IQ, TQ and MXFP4 types.
#pragma once

#include <stdint.h>

#include "tarn.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- f32 from blocks ----
void dequantize_row_q4_0(const void *x, float *y, int64_t k);
void dequantize_row_q4_1(const void *x, float *y, int64_t k);
void dequantize_row_q5_0(const void *x, float *y, int64_t k);
void dequantize_row_q5_1(const void *x, float *y, int64_t k);
void dequantize_row_q8_0(const void *x, float *y, int64_t k);
void dequantize_row_q2_K(const void *x, float *y, int64_t k);
void dequantize_row_q3_K(const void *x, float *y, int64_t k);
void dequantize_row_q4_K(const void *x, float *y, int64_t k);
void dequantize_row_q5_K(const void *x, float *y, int64_t k);
void dequantize_row_q6_K(const void *x, float *y, int64_t k);
void dequantize_row_q8_K(const void *x, float *y, int64_t k);

// ---- blocks from f32 (reference forms) ----
void quantize_row_q4_0_ref(const float *x, void *y, int64_t k);
void quantize_row_q4_1_ref(const float *x, void *y, int64_t k);
void quantize_row_q5_0_ref(const float *x, void *y, int64_t k);
void quantize_row_q5_1_ref(const float *x, void *y, int64_t k);
void quantize_row_q8_0_ref(const float *x, void *y, int64_t k); // halves round away from zero
void quantize_row_q8_1_ref(const float *x, void *y, int64_t k);
void quantize_row_q2_K_ref(const float *x, void *y, int64_t k);
void quantize_row_q3_K_ref(const float *x, void *y, int64_t k);
void quantize_row_q4_K_ref(const float *x, void *y, int64_t k);
void quantize_row_q5_K_ref(const float *x, void *y, int64_t k);
void quantize_row_q6_K_ref(const float *x, void *y, int64_t k);
void quantize_row_q8_K_ref(const float *x, void *y, int64_t k);

#ifdef __cplusplus
}
#endif
