// Double-precision references for the dot-product and matrix-product tests:
// rows encoded with the reference converters, and the values that weight and
// partner rows stand for.
#pragma once

#include <cmath>
#include <cstring>
#include <vector>

#include "block-layout.h"
#include "tarn-quants.h"
#include "tarn.h"

// f32 rows in the given type, quantized with the reference converters.
inline std::vector<uint8_t> encode(tarn_type type, const std::vector<float> &x) {
    std::vector<uint8_t> out(tarn_row_size(type, (int64_t)x.size()));
    if (type == TARN_TYPE_F32) {
        memcpy(out.data(), x.data(), out.size());
    } else if (type == TARN_TYPE_Q8_K) {
        quantize_row_q8_K_ref(x.data(), out.data(), (int64_t)x.size()); // a partner only: not in the type table
    } else {
        tarn_get_type_traits(type)->from_f32_row_ref(x.data(), out.data(), (int64_t)x.size());
    }
    return out;
}

// The values a row of the given type stands for, in double precision.
// Partner blocks are read directly (their scale times each integer).
inline std::vector<double> decode(tarn_type type, const uint8_t *row, int n) {
    std::vector<double> v(n);
    if (type == TARN_TYPE_F32) {
        for (int i = 0; i < n; i++) v[i] = ((const float *)row)[i];
    } else if (type == TARN_TYPE_Q8_1) {
        const block_q8_1 *b = (const block_q8_1 *)row;
        for (int i = 0; i < n; i++) v[i] = (double)tarn_fp16_to_fp32(b[i / 32].d) * b[i / 32].qs[i % 32];
    } else if (type == TARN_TYPE_Q8_K) {
        const block_q8_K *b = (const block_q8_K *)row;
        for (int i = 0; i < n; i++) v[i] = (double)b[i / 256].d * b[i / 256].qs[i % 256];
    } else {
        std::vector<float> f(n);
        tarn_get_type_traits(type)->to_f32_row(row, f.data(), n);
        for (int i = 0; i < n; i++) v[i] = f[i];
    }
    return v;
}

// Sum of x.y over the decoded values, and the sum of |x_i y_i| for the
// tolerance. Q4_1 and Q5_1 take their min term from the partner's stored
// s = d * sum(q), rounded to binary16, exactly as the format defines it.
struct reference {
    double value;
    double magnitude;
};

// a and b: x and y decoded.
inline reference reference_dot_decoded(tarn_type type, tarn_type partner, const uint8_t *x,
                                       const std::vector<double> &a, const uint8_t *y, const std::vector<double> &b,
                                       int n) {
    reference r = {0.0, 0.0};
    for (int i = 0; i < n; i++) r.value += a[i] * b[i], r.magnitude += std::fabs(a[i] * b[i]);
    if (partner == TARN_TYPE_Q8_1) {
        const block_q8_1 *yb = (const block_q8_1 *)y;
        for (int blk = 0; blk < n / 32; blk++) {
            const tarn_fp16_t m_half =
                type == TARN_TYPE_Q4_1 ? ((const block_q4_1 *)x)[blk].m : ((const block_q5_1 *)x)[blk].m;
            const double m = tarn_fp16_to_fp32(m_half);
            double exact_s = 0.0;
            for (int j = 0; j < 32; j++) exact_s += b[32 * blk + j];
            r.value += m * ((double)tarn_fp16_to_fp32(yb[blk].s) - exact_s);
            r.magnitude += std::fabs(m * tarn_fp16_to_fp32(yb[blk].s));
        }
    }
    return r;
}

inline reference reference_dot(tarn_type type, tarn_type partner, const uint8_t *x, const uint8_t *y, int n) {
    return reference_dot_decoded(type, partner, x, decode(type, x, n), y, decode(partner, y, n), n);
}
