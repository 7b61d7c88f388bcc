// AVX-512 dot products. Float rows run sixteen lanes wide (bfloat16 pairs
// through the bfloat16 dot-product instruction where present); the 32-element
// quantized blocks use the 8-bit dot-product instruction (VNNI) where present,
// two blocks per step. The K-quant super-blocks run the AVX2 kernels, whose
// 16-bit scale products have no wider equivalent that pays.
#include "kernels/vec-dot/vec-dot.h"

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512DQ__) && defined(__AVX512VL__) && \
    defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
#include <immintrin.h>
#include <string.h>

#include "block-layout.h"
#include "kernels/vec-dot/x86-common.h"

// The compiler's 512-bit intrinsics start from "undefined" registers, which
// its uninitialised-use analysis flags in every caller.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#define TWO_ROWS_BY_ONE(one)                                       \
    do {                                                           \
        if (nrc == 2) {                                            \
            tarn_cpu_vec_dot_by_rows(one, n, s, bs, x, bx, y, by); \
            return;                                                \
        }                                                          \
    } while (0)

// ---- float rows ----

void tarn_cpu_vec_dot_f32__avx512(TARN_CPU_VEC_DOT_ARGS) {
    // With two right rows the macro hands the call to tarn_cpu_vec_dot_by_rows, passing this same
    // kernel, and returns. Past this point the kernel writes only s[0].
    TWO_ROWS_BY_ONE(tarn_cpu_vec_dot_f32__avx512);
    const float *a = (const float *)x, *b = (const float *)y;
    // Four independent accumulators let the four fused multiply-adds of one step run without
    // waiting on each other's results. The final sum therefore adds in a different order than a
    // plain left-to-right loop.
    __m512 acc[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
    int i         = 0;
    // The main loop consumes 64 floats per step as four unaligned 16-lane loads from each row.
    for (; i + 64 <= n; i += 64) {
        for (int k = 0; k < 4; k++) {
            acc[k] = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16 * k), _mm512_loadu_ps(b + i + 16 * k), acc[k]);
        }
    }
    // After the 64-wide loop, fewer than 64 elements remain. Whole groups of 16 go into acc[0].
    for (; i + 16 <= n; i += 16) acc[0] = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc[0]);
    if (i < n) {
        // Here n - i lies in 1..15, so the shift cannot overflow. For example, 5 left over gives
        // (1 << 5) - 1 = 0x1F, which loads lanes 0-4 and zeroes the rest. Zeroed lanes add 0 * 0
        // to the sum, and masked-off lanes do not read memory past the row end.
        const __mmask16 m = (__mmask16)((1u << (n - i)) - 1);
        // The tail uses acc[1] rather than acc[0]. The columns kernel below does the same, so its
        // results follow this kernel's order step for step.
        acc[1]            = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i), acc[1]);
    }
    // The four accumulators are combined pairwise and then reduced across lanes.
    s[0] = _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(acc[0], acc[1]), _mm512_add_ps(acc[2], acc[3])));
}

// Binary16 rows widened to f32; products and sums in f32.
void tarn_cpu_vec_dot_f16__avx512(TARN_CPU_VEC_DOT_ARGS) {
    // Same structure as the f32 kernel. Each 16-lane step reads 32 bytes of binary16 values and
    // widens them exactly to f32 before the multiply-add.
    TWO_ROWS_BY_ONE(tarn_cpu_vec_dot_f16__avx512);
    const tarn_fp16_t *a = (const tarn_fp16_t *)x, *b = (const tarn_fp16_t *)y;
    __m512 acc[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
    int i         = 0;
    for (; i + 64 <= n; i += 64) {
        for (int k = 0; k < 4; k++) {
            // a + i + 16 * k is in tarn_fp16_t elements, so each k step advances 32 bytes.
            const __m512 va = _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i *)(a + i + 16 * k)));
            const __m512 vb = _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i *)(b + i + 16 * k)));
            acc[k]          = _mm512_fmadd_ps(va, vb, acc[k]);
        }
    }
    for (; i + 16 <= n; i += 16) {
        const __m512 va = _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i *)(a + i)));
        const __m512 vb = _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i *)(b + i)));
        acc[0]          = _mm512_fmadd_ps(va, vb, acc[0]);
    }
    if (i < n) {
        // Same mask as the f32 tail: n - i is 1..15 here, giving one bit per remaining element.
        const __mmask16 m = (__mmask16)((1u << (n - i)) - 1);
        // A masked 16-bit load reads only the remaining halves and zeroes the other lanes. Zero
        // widens to 0.0f, so those lanes contribute nothing.
        const __m512 va   = _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, a + i));
        const __m512 vb   = _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, b + i));
        acc[1]            = _mm512_fmadd_ps(va, vb, acc[1]);
    }
    s[0] = _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(acc[0], acc[1]), _mm512_add_ps(acc[2], acc[3])));
}

// A bfloat16 is the top 16 bits of an f32. Zero-extending each value to 32 bits and shifting it
// left by 16 reproduces the f32 exactly; for example 0x3F80 becomes 0x3F800000, which is 1.0f.
static inline __m512 load_bf16(const tarn_bf16_t *p) {
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm256_loadu_si256((const __m256i *)p)), 16));
}

// The bfloat16 pair instruction forms each product exactly and adds in f32
// with round to nearest even (inputs below the normal range count as zero).
void tarn_cpu_vec_dot_bf16__avx512(TARN_CPU_VEC_DOT_ARGS) {
    TWO_ROWS_BY_ONE(tarn_cpu_vec_dot_bf16__avx512);
    const tarn_bf16_t *a = (const tarn_bf16_t *)x, *b = (const tarn_bf16_t *)y;
    // Two accumulators here, because the paired instruction does two products per lane per step.
    __m512 acc[2] = {_mm512_setzero_ps(), _mm512_setzero_ps()};
    int i         = 0;
#if defined(__AVX512BF16__)
    // Each paired step covers 32 bfloat16 values per row, so two of them make up the 64-element
    // stride. Without this instruction set the loop is compiled out, and every whole group of 16
    // goes through the widening loop below.
    for (; i + 64 <= n; i += 64) {
        for (int k = 0; k < 2; k++) {
            const __m512bh va = (__m512bh)_mm512_loadu_si512(a + i + 32 * k);
            const __m512bh vb = (__m512bh)_mm512_loadu_si512(b + i + 32 * k);
            // Each f32 lane receives the sum of its pair's two products.
            acc[k]            = _mm512_dpbf16_ps(acc[k], va, vb);
        }
    }
#endif
    // When the paired loop ran, at most 48 elements remain for this loop. Otherwise it covers all
    // whole groups of 16.
    for (; i + 16 <= n; i += 16) acc[0] = _mm512_fmadd_ps(load_bf16(a + i), load_bf16(b + i), acc[0]);
    float sum = _mm512_reduce_add_ps(_mm512_add_ps(acc[0], acc[1]));
    // Fewer than 16 elements are left, and they are added one at a time after the vector
    // reduction. So the vector part and the scalar tail are summed in that order.
    for (; i < n; i++) sum += tarn_x86_bf16_to_f32(a[i]) * tarn_x86_bf16_to_f32(b[i]);
    s[0] = sum;
}

// ---- 32-element blocks ----

// 8 lanes of 32-bit sums of unsigned-by-signed byte products (four per lane).
static inline __m256i dot_us8(__m256i ux, __m256i sy) {
#if defined(__AVX512VNNI__)
    // The VNNI instruction multiplies unsigned bytes of ux by signed bytes of sy and adds each
    // group of four products straight into a 32-bit lane.
    return _mm256_dpbusd_epi32(_mm256_setzero_si256(), ux, sy);
#else
    // Without VNNI, the first step makes 16-bit sums of adjacent byte products. Multiplying those
    // by 1 with madd then adds neighbouring pairs into the same four-product 32-bit lanes.
    return _mm256_madd_epi16(_mm256_maddubs_epi16(ux, sy), _mm256_set1_epi16(1));
#endif
}

static inline __m256i dot_ss8(__m256i sx, __m256i sy) {
    // This makes x unsigned and moves its sign onto y, so each product keeps the value x * y. For
    // example, x = -3 and y = 5 become 3 and -5, giving -15. Where x is 0, sign_epi8 zeroes y as
    // well, and the product stays 0.
    return dot_us8(_mm256_sign_epi8(sx, sx), _mm256_sign_epi8(sy, sx));
}

// Sum over nb blocks of block(i, acc), which adds block i's scaled sum to acc:
// even and odd blocks go to two accumulators so consecutive fused
// multiply-adds do not wait on each other.
template <typename Block>
static inline float sum_blocks(int nb, Block block) {
    // Each block call returns its updated accumulator. Block i and block i + 1 therefore feed
    // separate chains.
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    int i = 0;
    for (; i + 2 <= nb; i += 2) {
        acc0 = block(i, acc0);
        acc1 = block(i + 1, acc1);
    }
    // An odd last block joins acc0, the same chain as the other even-indexed blocks.
    if (i < nb) acc0 = block(i, acc0);
    // The two chains are added lane-wise before one horizontal reduction.
    return tarn_x86_hsum_ps(_mm256_add_ps(acc0, acc1));
}

// Each lane holds a sum of four byte products, at most 4 * 128 * 128 in size. That is well under
// 2^24, so converting it to float is exact, and the block scale is then applied with one
// multiply-add.
static inline __m256 add_scaled(__m256i sumi, float d, __m256 acc) {
    return _mm256_fmadd_ps(_mm256_cvtepi32_ps(sumi), _mm256_set1_ps(d), acc);
}

#if defined(__AVX512VNNI__)
// Two 32-element blocks side by side: block i in the low 256 bits.
static inline __m512i join_blocks(__m256i lo, __m256i hi) {
    // The upper half of the cast is unspecified until the insert fills it with hi.
    return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
}

// Exact sums of the products of signed bytes x and y (|y| <= 127), four per
// lane: lanes 0-7 belong to the low block, 8-15 to the high one.
static inline __m512i dot_pair(__m512i x, __m512i y) {
    // The byte mask holds the sign bit of each x byte. y is negated exactly where x is negative,
    // and the next line multiplies by |x|. For example, x = -128 gives abs_epi8 byte 0x80, which
    // the unsigned operand reads as 128.
    const __m512i sy = _mm512_mask_sub_epi8(y, _mm512_movepi8_mask(x), _mm512_setzero_si512(), y);
    return _mm512_dpbusd_epi32(_mm512_setzero_si512(), _mm512_abs_epi8(x), sy);
}

// Sum over nb blocks of d_x * d_y * (integer block sum), two blocks per
// step; values(i) gives the 32 signed weight values of block i, scale(i)
// the product d_x * d_y. An odd last block takes the 256-bit form.
template <typename Values, typename Scale>
static inline float sum_block_pairs(int nb, const block_q8_0 *b, Values values, Scale scale) {
    // A single 512-bit accumulator serves all pairs. Its lanes 0-7 and 8-15 carry the two blocks
    // of each step.
    __m512 acc = _mm512_setzero_ps();
    int i      = 0;
    for (; i + 2 <= nb; i += 2) {
        const __m512i x = join_blocks(values(i), values(i + 1));
        const __m512i y =
            join_blocks(_mm256_loadu_si256((const __m256i *)b[i].qs), _mm256_loadu_si256((const __m256i *)b[i + 1].qs));
        // Lanes 0-7 get block i's scale and lanes 8-15 get block i + 1's, matching the lane split
        // of dot_pair.
        const __m512 d = _mm512_insertf32x8(_mm512_set1_ps(scale(i)), _mm256_set1_ps(scale(i + 1)), 1);
        acc            = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot_pair(x, y)), d, acc);
    }
    // The pairs are reduced first. The odd block, if any, is added to that sum afterwards.
    float sum = _mm512_reduce_add_ps(acc);
    if (i < nb) {
        // The odd last block takes the 256-bit sign-trick dot and a plain multiply, since there is
        // no accumulator to add into.
        const __m256i sumi = dot_ss8(values(i), _mm256_loadu_si256((const __m256i *)b[i].qs));
        sum += tarn_x86_hsum_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(sumi), _mm256_set1_ps(scale(i))));
    }
    return sum;
}

void tarn_cpu_vec_dot_q4_0_q8_0__avx512(TARN_CPU_VEC_DOT_ARGS) {
    TWO_ROWS_BY_ONE(tarn_cpu_vec_dot_q4_0_q8_0__avx512);
    const block_q4_0 *a = (const block_q4_0 *)x;
    const block_q8_0 *b = (const block_q8_0 *)y;
    // Only whole blocks are counted, because n / QK4_0 truncates. Each nibble 0..15 minus 8
    // becomes a signed value -8..7, which dot_pair then handles as signed bytes.
    s[0]                = sum_block_pairs(
                       n / QK4_0, b, [&](int i) { return _mm256_sub_epi8(tarn_x86_unpack_nibbles(a[i].qs), _mm256_set1_epi8(8)); },
                       [&](int i) { return _cvtsh_ss(a[i].d) * _cvtsh_ss(b[i].d); });
}
#else
void tarn_cpu_vec_dot_q4_0_q8_0__avx512(TARN_CPU_VEC_DOT_ARGS) {
    TWO_ROWS_BY_ONE(tarn_cpu_vec_dot_q4_0_q8_0__avx512);
    const block_q4_0 *a = (const block_q4_0 *)x;
    const block_q8_0 *b = (const block_q8_0 *)y;
    // The same values and scale as the VNNI form, summed one block at a time through the two-chain
    // loop.
    s[0] = sum_blocks(n / QK4_0, [&](int i, __m256 acc) {
        const __m256i qx = _mm256_sub_epi8(tarn_x86_unpack_nibbles(a[i].qs), _mm256_set1_epi8(8));
        const __m256i qy = _mm256_loadu_si256((const __m256i *)b[i].qs);
        return add_scaled(dot_ss8(qx, qy), _cvtsh_ss(a[i].d) * _cvtsh_ss(b[i].d), acc);
    });
}

#endif

void tarn_cpu_vec_dot_q4_1_q8_1__avx512(TARN_CPU_VEC_DOT_ARGS) {
    TWO_ROWS_BY_ONE(tarn_cpu_vec_dot_q4_1_q8_1__avx512);
    const block_q4_1 *a = (const block_q4_1 *)x;
    const block_q8_1 *b = (const block_q8_1 *)y;
    float mins          = 0.0f;
    // Each block's offset m enters only through a[i].m * b[i].s, gathered in mins. This is why the
    // integer part multiplies the unsigned nibbles 0..15 directly with dot_us8 and needs no sign
    // trick.
    const float sum     = sum_blocks(n / QK4_1, [&](int i, __m256 acc) {
        const __m256i qy = _mm256_loadu_si256((const __m256i *)b[i].qs);
        // mins is captured by reference. sum_blocks calls blocks in index order, so the block
        // terms are added in order i = 0, 1, 2, and so on.
        mins += _cvtsh_ss(a[i].m) * _cvtsh_ss(b[i].s);
        return add_scaled(dot_us8(tarn_x86_unpack_nibbles(a[i].qs), qy), _cvtsh_ss(a[i].d) * _cvtsh_ss(b[i].d), acc);
    });
    // The per-block offset terms are added once, after the scaled integer sums have been reduced.
    s[0]                = sum + mins;
}

void tarn_cpu_vec_dot_q5_0_q8_0__avx512(TARN_CPU_VEC_DOT_ARGS) {
    TWO_ROWS_BY_ONE(tarn_cpu_vec_dot_q5_0_q8_0__avx512);
    const block_q5_0 *a = (const block_q5_0 *)x;
    const block_q8_0 *b = (const block_q8_0 *)y;
    s[0]                = sum_blocks(n / QK5_0, [&](int i, __m256 acc) {
        // q5 - 16 is the nibble with 0xF0 or-ed in wherever the fifth bit is clear.
        const __m256i high = _mm256_andnot_si256(tarn_x86_bits_to_bytes(a[i].qh), _mm256_set1_epi8((char)0xF0));
        // For example, nibble 5 with the fifth bit clear gives byte 0xF5, which is -11 as a signed
        // byte, or 5 - 16. With the bit set, the byte stays 5, which is 21 - 16.
        const __m256i qx   = _mm256_or_si256(tarn_x86_unpack_nibbles(a[i].qs), high);
        const __m256i qy   = _mm256_loadu_si256((const __m256i *)b[i].qs);
        return add_scaled(dot_ss8(qx, qy), _cvtsh_ss(a[i].d) * _cvtsh_ss(b[i].d), acc);
    });
}

void tarn_cpu_vec_dot_q5_1_q8_1__avx512(TARN_CPU_VEC_DOT_ARGS) {
    TWO_ROWS_BY_ONE(tarn_cpu_vec_dot_q5_1_q8_1__avx512);
    const block_q5_1 *a = (const block_q5_1 *)x;
    const block_q8_1 *b = (const block_q8_1 *)y;
    float mins          = 0.0f;
    const float sum     = sum_blocks(n / QK5_1, [&](int i, __m256 acc) {
        // Here the fifth bit adds 0x10 where it is set, giving unsigned values 0..31. The offset
        // is then carried by mins, as in the q4_1 kernel.
        const __m256i high = _mm256_and_si256(tarn_x86_bits_to_bytes(a[i].qh), _mm256_set1_epi8(0x10));
        const __m256i qx   = _mm256_or_si256(tarn_x86_unpack_nibbles(a[i].qs), high);
        const __m256i qy   = _mm256_loadu_si256((const __m256i *)b[i].qs);
        mins += _cvtsh_ss(a[i].m) * _cvtsh_ss(b[i].s);
        return add_scaled(dot_us8(qx, qy), _cvtsh_ss(a[i].d) * _cvtsh_ss(b[i].d), acc);
    });
    s[0]                = sum + mins;
}

#if defined(__AVX512VNNI__)
void tarn_cpu_vec_dot_q8_0_q8_0__avx512(TARN_CPU_VEC_DOT_ARGS) {
    TWO_ROWS_BY_ONE(tarn_cpu_vec_dot_q8_0_q8_0__avx512);
    const block_q8_0 *a = (const block_q8_0 *)x;
    const block_q8_0 *b = (const block_q8_0 *)y;
    // Both sides are already signed bytes, so the block values are loaded as they are.
    s[0]                = sum_block_pairs(
                       n / QK8_0, b, [&](int i) { return _mm256_loadu_si256((const __m256i *)a[i].qs); },
                       [&](int i) { return _cvtsh_ss(a[i].d) * _cvtsh_ss(b[i].d); });
}
#else
void tarn_cpu_vec_dot_q8_0_q8_0__avx512(TARN_CPU_VEC_DOT_ARGS) {
    TWO_ROWS_BY_ONE(tarn_cpu_vec_dot_q8_0_q8_0__avx512);
    const block_q8_0 *a = (const block_q8_0 *)x;
    const block_q8_0 *b = (const block_q8_0 *)y;
    s[0] = sum_blocks(n / QK8_0, [&](int i, __m256 acc) {
        const __m256i qx = _mm256_loadu_si256((const __m256i *)a[i].qs);
        const __m256i qy = _mm256_loadu_si256((const __m256i *)b[i].qs);
        return add_scaled(dot_ss8(qx, qy), _cvtsh_ss(a[i].d) * _cvtsh_ss(b[i].d), acc);
    });
}

#endif

// ---- several right rows ----
// Each column repeats its one-row kernel's steps exactly; the weight side
// (values, sign mask, magnitudes) is formed once per block for all columns.

// As sum_blocks, for NC columns.
template <int NC, typename Values, typename Scale>
static inline void sum_blocks_cols(int nb, float *s, size_t bs, const char *y, size_t by, const float *yd,
                                   Values values, Scale dx) {
    // Column c starts c * by bytes after y. Its block scales come from yd[c * nb + i] rather than
    // from the blocks themselves.
    const block_q8_0 *b[NC];
    __m256 acc0[NC], acc1[NC];
    for (int c = 0; c < NC; c++) {
        b[c]    = (const block_q8_0 *)(y + c * by);
        acc0[c] = acc1[c] = _mm256_setzero_ps();
    }
    auto block = [&](int i, __m256 *acc) {
        const __m256i qx = values(i);
        // |x| is computed once per block. Each column only needs x's sign moved onto its own
        // bytes.
        const __m256i ax = _mm256_sign_epi8(qx, qx);
        const float d    = dx(i);
        for (int c = 0; c < NC; c++) {
            const __m256i sy = _mm256_sign_epi8(_mm256_loadu_si256((const __m256i *)b[c][i].qs), qx);
            // The scale product is formed per column from the shared dx(i) and that column's entry
            // in yd.
            acc[c]           = add_scaled(dot_us8(ax, sy), d * yd[c * nb + i], acc[c]);
        }
    };
    int i = 0;
    for (; i + 2 <= nb; i += 2) {
        block(i, acc0);
        block(i + 1, acc1);
    }
    if (i < nb) block(i, acc0);
    // Results are written bs floats apart, one per column.
    for (int c = 0; c < NC; c++) s[c * bs] = tarn_x86_hsum_ps(_mm256_add_ps(acc0[c], acc1[c]));
}

#if defined(__AVX512VNNI__)
// As sum_block_pairs, for NC columns.
template <int NC, typename Values, typename Scale>
static inline void sum_block_pairs_cols(int nb, float *s, size_t bs, const char *y, size_t by, const float *yd,
                                        Values values, Scale dx) {
    const block_q8_0 *b[NC];
    __m512 acc[NC];
    for (int c = 0; c < NC; c++) {
        b[c]   = (const block_q8_0 *)(y + c * by);
        acc[c] = _mm512_setzero_ps();
    }
    int i = 0;
    for (; i + 2 <= nb; i += 2) {
        const __m512i x          = join_blocks(values(i), values(i + 1));
        // The sign mask and magnitudes of both weight blocks are computed once and reused by every
        // column.
        const __mmask64 negative = _mm512_movepi8_mask(x);
        const __m512i ax         = _mm512_abs_epi8(x);
        const __m512 dxv         = _mm512_insertf32x8(_mm512_set1_ps(dx(i)), _mm256_set1_ps(dx(i + 1)), 1);
        for (int c = 0; c < NC; c++) {
            const __m512i yv = join_blocks(_mm256_loadu_si256((const __m256i *)b[c][i].qs),
                                           _mm256_loadu_si256((const __m256i *)b[c][i + 1].qs));
            const __m512i sy = _mm512_mask_sub_epi8(yv, negative, _mm512_setzero_si512(), yv);
            const float *dy  = yd + c * nb + i;
            // The per-lane scale pairs the weight scales of blocks i and i + 1 with this column's
            // two yd entries.
            const __m512 d   = _mm512_mul_ps(dxv, _mm512_insertf32x8(_mm512_set1_ps(dy[0]), _mm256_set1_ps(dy[1]), 1));
            acc[c] =
                _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_dpbusd_epi32(_mm512_setzero_si512(), ax, sy)), d, acc[c]);
        }
    }
    for (int c = 0; c < NC; c++) {
        float sum = _mm512_reduce_add_ps(acc[c]);
        if (i < nb) {
            // The odd last block is recomputed for each column with the 256-bit sign-trick dot.
            const __m256i sumi = dot_ss8(values(i), _mm256_loadu_si256((const __m256i *)b[c][i].qs));
            sum += tarn_x86_hsum_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(sumi), _mm256_set1_ps(dx(i) * yd[c * nb + i])));
        }
        s[c * bs] = sum;
    }
}

// With VNNI the q4_0 and q8_0 column kernels take the two-blocks-per-step path; otherwise they
// take the one-block path.
#define SUM_PAIRS_OR_BLOCKS sum_block_pairs_cols
#else
#define SUM_PAIRS_OR_BLOCKS sum_blocks_cols
#endif

void tarn_cpu_vec_dot_q4_0_q8_0_cols__avx512(TARN_CPU_VEC_DOT_COLS_ARGS) {
    const block_q4_0 *a = (const block_q4_0 *)x;
    auto values         = [&](int i) { return _mm256_sub_epi8(tarn_x86_unpack_nibbles(a[i].qs), _mm256_set1_epi8(8)); };
    auto dx             = [&](int i) { return _cvtsh_ss(a[i].d); };
    // tarn_x86_column_groups passes each group's first column c and a count k whose value is the
    // NC template argument.
    tarn_x86_column_groups<8>(nc, [&](int c, auto k) {
        // Each column has n / 32 scales in yd, so this group's scales begin c * (n / 32) floats
        // in.
        SUM_PAIRS_OR_BLOCKS<decltype(k)::value>(n / QK4_0, s + c * bs, bs, (const char *)y + c * by, by,
                                                yd + c * (n / 32), values, dx);
    });
}

void tarn_cpu_vec_dot_q8_0_q8_0_cols__avx512(TARN_CPU_VEC_DOT_COLS_ARGS) {
    const block_q8_0 *a = (const block_q8_0 *)x;
    auto values         = [&](int i) { return _mm256_loadu_si256((const __m256i *)a[i].qs); };
    auto dx             = [&](int i) { return _cvtsh_ss(a[i].d); };
    tarn_x86_column_groups<8>(nc, [&](int c, auto k) {
        SUM_PAIRS_OR_BLOCKS<decltype(k)::value>(n / QK8_0, s + c * bs, bs, (const char *)y + c * by, by,
                                                yd + c * (n / 32), values, dx);
    });
}

#undef SUM_PAIRS_OR_BLOCKS

void tarn_cpu_vec_dot_q5_0_q8_0_cols__avx512(TARN_CPU_VEC_DOT_COLS_ARGS) {
    const block_q5_0 *a = (const block_q5_0 *)x;
    auto values         = [&](int i) {
        const __m256i high = _mm256_andnot_si256(tarn_x86_bits_to_bytes(a[i].qh), _mm256_set1_epi8((char)0xF0));
        return _mm256_or_si256(tarn_x86_unpack_nibbles(a[i].qs), high);
    };
    auto dx = [&](int i) { return _cvtsh_ss(a[i].d); };
    tarn_x86_column_groups<8>(nc, [&](int c, auto k) {
        // q5_0 always uses the one-block path, even when VNNI is present.
        sum_blocks_cols<decltype(k)::value>(n / QK5_0, s + c * bs, bs, (const char *)y + c * by, by, yd + c * (n / 32),
                                            values, dx);
    });
}

// ---- float rows against several right rows ----
// Each column keeps the one-row kernel's four accumulators and order; the
// weight vector is loaded (and widened) once for every column, and the
// columns are read as f32 (binary16 partner rows widened by the caller, the
// same values the one-row kernel widens).

static inline __m512 load16(const float *p) {
    // load16 is overloaded on element type, so float_cols serves f32 and binary16 weight rows with
    // the same code.
    return _mm512_loadu_ps(p);
}
static inline __m512 load16(const tarn_fp16_t *p) {
    return _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i *)p));
}
static inline __m512 load16_masked(const float *p, __mmask16 m) {
    return _mm512_maskz_loadu_ps(m, p);
}
static inline __m512 load16_masked(const tarn_fp16_t *p, __mmask16 m) {
    // Masked-off halves are zeroed, so they widen to 0.0f.
    return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, p));
}

template <int NC, typename T>
static inline void float_cols(int n, float *s, size_t bs, const T *a, const float *const *yc) {
    // Each column keeps four accumulators, like the one-row float kernels. This makes each
    // column's add order match those kernels.
    __m512 acc[NC][4];
    for (int c = 0; c < NC; c++) {
        for (int k = 0; k < 4; k++) acc[c][k] = _mm512_setzero_ps();
    }
    int i = 0;
    for (; i + 64 <= n; i += 64) {
        for (int k = 0; k < 4; k++) {
            // The weight vector is loaded or widened once and then multiplied into every column.
            const __m512 va = load16(a + i + 16 * k);
            for (int c = 0; c < NC; c++)
                acc[c][k] = _mm512_fmadd_ps(va, _mm512_loadu_ps(yc[c] + i + 16 * k), acc[c][k]);
        }
    }
    for (; i + 16 <= n; i += 16) {
        const __m512 va = load16(a + i);
        for (int c = 0; c < NC; c++) acc[c][0] = _mm512_fmadd_ps(va, _mm512_loadu_ps(yc[c] + i), acc[c][0]);
    }
    if (i < n) {
        const __mmask16 m = (__mmask16)((1u << (n - i)) - 1);
        const __m512 va   = load16_masked(a + i, m);
        // The tail goes into acc[c][1], as in the one-row kernels, with the same mask built from n
        // - i.
        for (int c = 0; c < NC; c++) acc[c][1] = _mm512_fmadd_ps(va, _mm512_maskz_loadu_ps(m, yc[c] + i), acc[c][1]);
    }
    for (int c = 0; c < NC; c++) {
        // The same pairwise combination as the one-row kernels, done per column.
        s[c * bs] = _mm512_reduce_add_ps(
            _mm512_add_ps(_mm512_add_ps(acc[c][0], acc[c][1]), _mm512_add_ps(acc[c][2], acc[c][3])));
    }
}

// Groups of four columns keep their sixteen accumulators in registers.
template <typename T>
static inline void float_cols_dot(int n, float *s, size_t bs, const T *a, const float *const *yc, int nc) {
    // The groups' results land at s + c * bs, and their column pointers start at yc + c.
    tarn_x86_column_groups<4>(nc, [&](int c, auto k) { float_cols<decltype(k)::value>(n, s + c * bs, bs, a, yc + c); });
}

void tarn_cpu_vec_dot_f32_cols__avx512(TARN_CPU_VEC_DOT_COLS_ARGS) {
    (void)yd;
    // This array has room for TARN_CPU_VEC_DOT_MAX_COLS pointers, so nc must not exceed that.
    const float *yc[TARN_CPU_VEC_DOT_MAX_COLS];
    // Column c's f32 row starts c * by bytes after y.
    for (int c = 0; c < nc; c++) yc[c] = (const float *)((const char *)y + c * by);
    float_cols_dot(n, s, bs, (const float *)x, yc, nc);
}

void tarn_cpu_vec_dot_f16_cols__avx512(TARN_CPU_VEC_DOT_COLS_ARGS) {
    (void)y;
    (void)by;
    const float *yc[TARN_CPU_VEC_DOT_MAX_COLS];
    // Here the columns are read from yd, n f32 values per column placed back to back, and y is not
    // read.
    for (int c = 0; c < nc; c++) yc[c] = yd + (size_t)c * n;
    float_cols_dot(n, s, bs, (const tarn_fp16_t *)x, yc, nc);
}

// ---- 256-element super-blocks ----

void tarn_cpu_vec_dot_q2_K_q8_K__avx512(TARN_CPU_VEC_DOT_ARGS) {
    // nrc is passed through unchanged, so the two-row case is handled inside the AVX2 kernel
    // rather than by TWO_ROWS_BY_ONE.
    tarn_cpu_vec_dot_q2_K_q8_K__avx2(n, s, bs, x, bx, y, by, nrc);
}
void tarn_cpu_vec_dot_q3_K_q8_K__avx512(TARN_CPU_VEC_DOT_ARGS) {
    tarn_cpu_vec_dot_q3_K_q8_K__avx2(n, s, bs, x, bx, y, by, nrc);
}
void tarn_cpu_vec_dot_q4_K_q8_K__avx512(TARN_CPU_VEC_DOT_ARGS) {
    tarn_cpu_vec_dot_q4_K_q8_K__avx2(n, s, bs, x, bx, y, by, nrc);
}
void tarn_cpu_vec_dot_q5_K_q8_K__avx512(TARN_CPU_VEC_DOT_ARGS) {
    tarn_cpu_vec_dot_q5_K_q8_K__avx2(n, s, bs, x, bx, y, by, nrc);
}
void tarn_cpu_vec_dot_q6_K_q8_K__avx512(TARN_CPU_VEC_DOT_ARGS) {
    tarn_cpu_vec_dot_q6_K_q8_K__avx2(n, s, bs, x, bx, y, by, nrc);
}

#endif
