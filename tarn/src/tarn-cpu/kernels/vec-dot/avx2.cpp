// AVX2/FMA/F16C dot products. Float rows: four 8-lane accumulators, the
// tail past the last 8 elements with explicit fused multiply-adds (the same
// instruction whichever way the compiler would contract it). Quantized
// rows: the 8-bit products of each block are formed with unsigned-by-signed
// multiply-adds (the sign of the weight moved onto the partner value), summed
// exactly to 32-bit integers, then scaled and accumulated in f32.
#include "kernels/vec-dot/vec-dot.h"

#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
#include <immintrin.h>
#include <math.h>
#include <string.h>

#include "block-layout.h"
#include "kernels/vec-dot/x86-common.h"

// When two result rows are requested, the call goes to tarn_cpu_vec_dot_by_rows with the same
// one-row kernel and returns. The bodies below write only s[0].
#define TWO_ROWS_BY_ONE(one)                                       \
    do {                                                           \
        if (nrc == 2) {                                            \
            tarn_cpu_vec_dot_by_rows(one, n, s, bs, x, bx, y, by); \
            return;                                                \
        }                                                          \
    } while (0)

// ---- float rows ----

void tarn_cpu_vec_dot_f32__avx2(TARN_CPU_VEC_DOT_ARGS) {
    TWO_ROWS_BY_ONE(tarn_cpu_vec_dot_f32__avx2);
    const float *a = (const float *)x, *b = (const float *)y;
    // Four independent accumulators let successive fused multiply-adds overlap. They are combined
    // only after the loops, as (acc0 + acc1) + (acc2 + acc3), an order the column kernels repeat.
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    int i         = 0;
    for (; i + 32 <= n; i += 32) {
        for (int k = 0; k < 4; k++) {
            acc[k] = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8 * k), _mm256_loadu_ps(b + i + 8 * k), acc[k]);
        }
    }
    // Example: n = 45 takes one 32-element step and one 8-element step into acc[0], ending at i =
    // 40, and leaves five elements for the scalar tail.
    for (; i + 8 <= n; i += 8) acc[0] = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc[0]);
    float sum = tarn_x86_hsum_ps(_mm256_add_ps(_mm256_add_ps(acc[0], acc[1]), _mm256_add_ps(acc[2], acc[3])));
    // fmaf gives one rounding per tail element whatever contraction the compiler would choose.
    for (; i < n; i++) sum = fmaf(a[i], b[i], sum);
    s[0] = sum;
}

// Binary16 rows widened to f32; products and sums in f32 (no binary16
// arithmetic on this platform).
void tarn_cpu_vec_dot_f16__avx2(TARN_CPU_VEC_DOT_ARGS) {
    TWO_ROWS_BY_ONE(tarn_cpu_vec_dot_f16__avx2);
    const tarn_fp16_t *a = (const tarn_fp16_t *)x, *b = (const tarn_fp16_t *)y;
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    int i         = 0;
    for (; i + 32 <= n; i += 32) {
        for (int k = 0; k < 4; k++) {
            // Each load widens eight binary16 values (16 bytes) to f32.
            const __m256 va = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)(a + i + 8 * k)));
            const __m256 vb = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)(b + i + 8 * k)));
            acc[k]          = _mm256_fmadd_ps(va, vb, acc[k]);
        }
    }
    for (; i + 8 <= n; i += 8) {
        const __m256 va = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)(a + i)));
        const __m256 vb = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)(b + i)));
        acc[0]          = _mm256_fmadd_ps(va, vb, acc[0]);
    }
    float sum = tarn_x86_hsum_ps(_mm256_add_ps(_mm256_add_ps(acc[0], acc[1]), _mm256_add_ps(acc[2], acc[3])));
    // _cvtsh_ss widens one binary16 value, the scalar counterpart of the vector conversion.
    for (; i < n; i++) sum = fmaf(_cvtsh_ss(a[i]), _cvtsh_ss(b[i]), sum);
    s[0] = sum;
}

static inline __m256 load_bf16(const tarn_bf16_t *p) {
    // A bf16 value is the top 16 bits of an f32, so zero-extending it to 32 bits and shifting left
    // by 16 gives the float exactly.
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(_mm_loadu_si128((const __m128i *)p)), 16));
}

void tarn_cpu_vec_dot_bf16__avx2(TARN_CPU_VEC_DOT_ARGS) {
    TWO_ROWS_BY_ONE(tarn_cpu_vec_dot_bf16__avx2);
    const tarn_bf16_t *a = (const tarn_bf16_t *)x, *b = (const tarn_bf16_t *)y;
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    int i         = 0;
    for (; i + 32 <= n; i += 32) {
        for (int k = 0; k < 4; k++)
            acc[k] = _mm256_fmadd_ps(load_bf16(a + i + 8 * k), load_bf16(b + i + 8 * k), acc[k]);
    }
    for (; i + 8 <= n; i += 8) acc[0] = _mm256_fmadd_ps(load_bf16(a + i), load_bf16(b + i), acc[0]);
    float sum = tarn_x86_hsum_ps(_mm256_add_ps(_mm256_add_ps(acc[0], acc[1]), _mm256_add_ps(acc[2], acc[3])));
    // The tail widens each value with tarn_x86_bf16_to_f32 and adds a separately rounded product.
    for (; i < n; i++) sum += tarn_x86_bf16_to_f32(a[i]) * tarn_x86_bf16_to_f32(b[i]);
    s[0] = sum;
}

// ---- 32-element blocks ----

// 8 lanes of 32-bit sums of the products of unsigned bytes ux and signed
// bytes sy (each lane: four adjacent products; exact for |ux| <= 128, |sy| <= 127).
static inline __m256i dot_us8(__m256i ux, __m256i sy) {
    // maddubs adds adjacent pairs of byte products into 16-bit lanes with saturation. Under the
    // stated bounds a pair is at most 2 × 128 × 127 = 32512, below 32767, so nothing saturates.
    // madd with ones then adds pairs of those into 32 bits.
    return _mm256_madd_epi16(_mm256_maddubs_epi16(ux, sy), _mm256_set1_epi16(1));
}

// Same for two signed byte vectors.
static inline __m256i dot_ss8(__m256i sx, __m256i sy) {
    // The left operand becomes |sx|, and sy takes sx's sign (zero where sx is zero). Each product
    // |sx| × sign(sx) sy therefore equals sx sy while the left side stays unsigned.
    return dot_us8(_mm256_sign_epi8(sx, sx), _mm256_sign_epi8(sy, sx));
}

void tarn_cpu_vec_dot_q4_0_q8_0__avx2(TARN_CPU_VEC_DOT_ARGS) {
    TWO_ROWS_BY_ONE(tarn_cpu_vec_dot_q4_0_q8_0__avx2);
    const block_q4_0 *a = (const block_q4_0 *)x;
    const block_q8_0 *b = (const block_q8_0 *)y;
    __m256 acc          = _mm256_setzero_ps();
    // Only whole blocks are read: n / QK4_0 rounds down, so elements past the last full block
    // contribute nothing.
    for (int i = 0; i < n / QK4_0; i++) {
        // Nibbles 0..15 less 8 give the signed values -8..7 that dot_ss8 takes.
        const __m256i qx = _mm256_sub_epi8(tarn_x86_unpack_nibbles(a[i].qs), _mm256_set1_epi8(8));
        const __m256i qy = _mm256_loadu_si256((const __m256i *)b[i].qs);
        // One f32 scale per block, the product of both binary16 scales, multiplies the exact
        // integer block sum.
        const __m256 d   = _mm256_set1_ps(_cvtsh_ss(a[i].d) * _cvtsh_ss(b[i].d));
        acc              = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot_ss8(qx, qy)), d, acc);
    }
    s[0] = tarn_x86_hsum_ps(acc);
}

void tarn_cpu_vec_dot_q4_1_q8_1__avx2(TARN_CPU_VEC_DOT_ARGS) {
    TWO_ROWS_BY_ONE(tarn_cpu_vec_dot_q4_1_q8_1__avx2);
    const block_q4_1 *a = (const block_q4_1 *)x;
    const block_q8_1 *b = (const block_q8_1 *)y;
    __m256 acc          = _mm256_setzero_ps();
    float mins          = 0.0f;
    for (int i = 0; i < n / QK4_1; i++) {
        // Q4_1 nibbles stay unsigned 0..15, so dot_us8 takes them directly without the sign trick.
        const __m256i qx = tarn_x86_unpack_nibbles(a[i].qs);
        const __m256i qy = _mm256_loadu_si256((const __m256i *)b[i].qs);
        const __m256 d   = _mm256_set1_ps(_cvtsh_ss(a[i].d) * _cvtsh_ss(b[i].d));
        acc              = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot_us8(qx, qy)), d, acc);
        // The offset term, a's m times b's s, is summed apart in scalar f32 and added once after
        // the loop.
        mins += _cvtsh_ss(a[i].m) * _cvtsh_ss(b[i].s);
    }
    s[0] = tarn_x86_hsum_ps(acc) + mins;
}

void tarn_cpu_vec_dot_q5_0_q8_0__avx2(TARN_CPU_VEC_DOT_ARGS) {
    TWO_ROWS_BY_ONE(tarn_cpu_vec_dot_q5_0_q8_0__avx2);
    const block_q5_0 *a = (const block_q5_0 *)x;
    const block_q8_0 *b = (const block_q8_0 *)y;
    __m256 acc          = _mm256_setzero_ps();
    for (int i = 0; i < n / QK5_0; i++) {
        // q5 - 16 is the nibble with 0xF0 or-ed in wherever the fifth bit is clear.
        const __m256i high = _mm256_andnot_si256(tarn_x86_bits_to_bytes(a[i].qh), _mm256_set1_epi8((char)0xF0));
        // Example: nibble 3 with the fifth bit clear becomes 0xF3, which is -13 = 3 - 16. With the
        // bit set it stays 3, which is 19 - 16.
        const __m256i qx   = _mm256_or_si256(tarn_x86_unpack_nibbles(a[i].qs), high);
        const __m256i qy   = _mm256_loadu_si256((const __m256i *)b[i].qs);
        const __m256 d     = _mm256_set1_ps(_cvtsh_ss(a[i].d) * _cvtsh_ss(b[i].d));
        acc                = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot_ss8(qx, qy)), d, acc);
    }
    s[0] = tarn_x86_hsum_ps(acc);
}

void tarn_cpu_vec_dot_q5_1_q8_1__avx2(TARN_CPU_VEC_DOT_ARGS) {
    TWO_ROWS_BY_ONE(tarn_cpu_vec_dot_q5_1_q8_1__avx2);
    const block_q5_1 *a = (const block_q5_1 *)x;
    const block_q8_1 *b = (const block_q8_1 *)y;
    __m256 acc          = _mm256_setzero_ps();
    float mins          = 0.0f;
    for (int i = 0; i < n / QK5_1; i++) {
        // Here the fifth bit is or-ed in as 0x10, giving unsigned values 0..31 for dot_us8.
        const __m256i high = _mm256_and_si256(tarn_x86_bits_to_bytes(a[i].qh), _mm256_set1_epi8(0x10));
        const __m256i qx   = _mm256_or_si256(tarn_x86_unpack_nibbles(a[i].qs), high);
        const __m256i qy   = _mm256_loadu_si256((const __m256i *)b[i].qs);
        const __m256 d     = _mm256_set1_ps(_cvtsh_ss(a[i].d) * _cvtsh_ss(b[i].d));
        acc                = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot_us8(qx, qy)), d, acc);
        mins += _cvtsh_ss(a[i].m) * _cvtsh_ss(b[i].s);
    }
    s[0] = tarn_x86_hsum_ps(acc) + mins;
}

void tarn_cpu_vec_dot_q8_0_q8_0__avx2(TARN_CPU_VEC_DOT_ARGS) {
    TWO_ROWS_BY_ONE(tarn_cpu_vec_dot_q8_0_q8_0__avx2);
    const block_q8_0 *a = (const block_q8_0 *)x;
    const block_q8_0 *b = (const block_q8_0 *)y;
    __m256 acc          = _mm256_setzero_ps();
    for (int i = 0; i < n / QK8_0; i++) {
        // Both rows are signed bytes, so dot_ss8 moves a's sign onto b's values.
        const __m256i qx = _mm256_loadu_si256((const __m256i *)a[i].qs);
        const __m256i qy = _mm256_loadu_si256((const __m256i *)b[i].qs);
        const __m256 d   = _mm256_set1_ps(_cvtsh_ss(a[i].d) * _cvtsh_ss(b[i].d));
        acc              = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot_ss8(qx, qy)), d, acc);
    }
    s[0] = tarn_x86_hsum_ps(acc);
}

// ---- several right rows ----

// Sum over the blocks of x against NC partner rows, each column as the
// one-row kernels above: values(i) gives block i's 32 signed weight values
// and dx(i) its scale; the weight side of the sign trick is formed once.
template <int NC, typename Values, typename Scale>
static inline void cols_blocks(int nb, float *s, size_t bs, const char *y, size_t by, const float *yd, Values values,
                               Scale dx) {
    // b[c] points to column c's blocks, each column by bytes after the previous one; acc[c] is
    // that column's f32 accumulator.
    const block_q8_0 *b[NC];
    __m256 acc[NC];
    for (int c = 0; c < NC; c++) {
        b[c]   = (const block_q8_0 *)(y + c * by);
        acc[c] = _mm256_setzero_ps();
    }
    for (int i = 0; i < nb; i++) {
        // The weight values, their absolute values ax and their scale are formed once per block
        // and reused by all NC columns. Only the partner load, the sign transfer and the
        // multiply-add repeat.
        const __m256i qx = values(i);
        const __m256i ax = _mm256_sign_epi8(qx, qx);
        const float d    = dx(i);
        for (int c = 0; c < NC; c++) {
            const __m256i sy = _mm256_sign_epi8(_mm256_loadu_si256((const __m256i *)b[c][i].qs), qx);
            // yd holds the partner scales already in f32, nb per column, so column c's block i is
            // yd[c * nb + i].
            const __m256 dd  = _mm256_set1_ps(d * yd[c * nb + i]);
            acc[c]           = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot_us8(ax, sy)), dd, acc[c]);
        }
    }
    // Column c's result goes to s[c * bs].
    for (int c = 0; c < NC; c++) s[c * bs] = tarn_x86_hsum_ps(acc[c]);
}

template <typename Values, typename Scale>
static inline void cols_dot(int n, float *s, size_t bs, const void *y, size_t by, const float *yd, int nc,
                            Values values, Scale dx) {
    // tarn_x86_column_groups<4> runs the lambda over groups of the nc columns. Each call gets its
    // first column c and a compile-time count k, which becomes NC. s, y and yd are advanced to
    // that first column, and the block count is n / 32.
    tarn_x86_column_groups<4>(nc, [&](int c, auto k) {
        cols_blocks<decltype(k)::value>(n / 32, s + c * bs, bs, (const char *)y + c * by, by, yd + c * (n / 32), values,
                                        dx);
    });
}

void tarn_cpu_vec_dot_q4_0_q8_0_cols__avx2(TARN_CPU_VEC_DOT_COLS_ARGS) {
    const block_q4_0 *a = (const block_q4_0 *)x;
    // The lambdas give the same block values and scales as tarn_cpu_vec_dot_q4_0_q8_0__avx2, so
    // each column forms the same integer block sums as that kernel.
    cols_dot(
        n, s, bs, y, by, yd, nc,
        [&](int i) { return _mm256_sub_epi8(tarn_x86_unpack_nibbles(a[i].qs), _mm256_set1_epi8(8)); },
        [&](int i) { return _cvtsh_ss(a[i].d); });
}

void tarn_cpu_vec_dot_q5_0_q8_0_cols__avx2(TARN_CPU_VEC_DOT_COLS_ARGS) {
    const block_q5_0 *a = (const block_q5_0 *)x;
    cols_dot(
        n, s, bs, y, by, yd, nc,
        [&](int i) {
            // Same q5 - 16 construction as the one-row Q5_0 kernel.
            const __m256i high = _mm256_andnot_si256(tarn_x86_bits_to_bytes(a[i].qh), _mm256_set1_epi8((char)0xF0));
            return _mm256_or_si256(tarn_x86_unpack_nibbles(a[i].qs), high);
        },
        [&](int i) { return _cvtsh_ss(a[i].d); });
}

void tarn_cpu_vec_dot_q8_0_q8_0_cols__avx2(TARN_CPU_VEC_DOT_COLS_ARGS) {
    const block_q8_0 *a = (const block_q8_0 *)x;
    cols_dot(
        n, s, bs, y, by, yd, nc, [&](int i) { return _mm256_loadu_si256((const __m256i *)a[i].qs); },
        [&](int i) { return _cvtsh_ss(a[i].d); });
}

// ---- float rows against several right rows ----
// Each column keeps the one-row kernel's four accumulators, order and
// scalar tail; the weight vector is loaded (and widened) once for every
// column, and the columns are read as f32 (binary16 partner rows widened by
// the caller, the same values the one-row kernel widens).

static inline __m256 load8(const float *p) {
    // The load8 and widen overloads let one float_cols body read f32 or binary16 weights: load8
    // reads eight values and widen converts one tail value.
    return _mm256_loadu_ps(p);
}
static inline __m256 load8(const tarn_fp16_t *p) {
    return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)p));
}
static inline float widen(float v) {
    return v;
}
static inline float widen(tarn_fp16_t v) {
    return _cvtsh_ss(v);
}

template <int NC, typename T>
static inline void float_cols(int n, float *s, size_t bs, const T *a, const float *const *yc) {
    // One set of four accumulators per column, in the one-row kernel's layout and combining order.
    __m256 acc[NC][4];
    for (int c = 0; c < NC; c++) {
        for (int k = 0; k < 4; k++) acc[c][k] = _mm256_setzero_ps();
    }
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        for (int k = 0; k < 4; k++) {
            // The weight vector is loaded, and for binary16 widened, once per step and used by
            // every column.
            const __m256 va = load8(a + i + 8 * k);
            for (int c = 0; c < NC; c++) acc[c][k] = _mm256_fmadd_ps(va, _mm256_loadu_ps(yc[c] + i + 8 * k), acc[c][k]);
        }
    }
    for (; i + 8 <= n; i += 8) {
        const __m256 va = load8(a + i);
        for (int c = 0; c < NC; c++) acc[c][0] = _mm256_fmadd_ps(va, _mm256_loadu_ps(yc[c] + i), acc[c][0]);
    }
    for (int c = 0; c < NC; c++) {
        float sum =
            tarn_x86_hsum_ps(_mm256_add_ps(_mm256_add_ps(acc[c][0], acc[c][1]), _mm256_add_ps(acc[c][2], acc[c][3])));
        // Every column's tail starts at the same i and uses fmaf, as in the one-row kernel.
        for (int j = i; j < n; j++) sum = fmaf(widen(a[j]), yc[c][j], sum);
        s[c * bs] = sum;
    }
}

// Pairs of columns keep their eight accumulators in the sixteen registers.
template <typename T>
static inline void float_cols_dot(int n, float *s, size_t bs, const T *a, const float *const *yc, int nc) {
    int c = 0;
    // Example: nc = 5 sends columns 0-1 and 2-3 through float_cols<2> and column 4 through
    // float_cols<1>.
    for (; c + 2 <= nc; c += 2) float_cols<2>(n, s + c * bs, bs, a, yc + c);
    if (c < nc) float_cols<1>(n, s + c * bs, bs, a, yc + c);
}

void tarn_cpu_vec_dot_f32_cols__avx2(TARN_CPU_VEC_DOT_COLS_ARGS) {
    (void)yd;
    // yc has room for TARN_CPU_VEC_DOT_MAX_COLS pointers, so nc must not exceed that count.
    const float *yc[TARN_CPU_VEC_DOT_MAX_COLS];
    // Column c starts c * by bytes after y; yd is not read.
    for (int c = 0; c < nc; c++) yc[c] = (const float *)((const char *)y + c * by);
    float_cols_dot(n, s, bs, (const float *)x, yc, nc);
}

void tarn_cpu_vec_dot_f16_cols__avx2(TARN_CPU_VEC_DOT_COLS_ARGS) {
    (void)y;
    (void)by;
    const float *yc[TARN_CPU_VEC_DOT_MAX_COLS];
    // The columns are read from yd as consecutive f32 rows of n floats each; y and by are not
    // read.
    for (int c = 0; c < nc; c++) yc[c] = yd + (size_t)c * n;
    float_cols_dot(n, s, bs, (const tarn_fp16_t *)x, yc, nc);
}

// ---- 256-element super-blocks ----

// Sixteen 16-bit scales, one per group of 16 elements: for a 32-element
// step over groups g and g + 1, lanes 0..7 hold scale g and lanes 8..15 scale g + 1.
static inline __m256i group_scales(int lo, int hi) {
    // In scaled_dot, 16-bit lane j holds the pair sum of bytes 2j and 2j+1. Lanes 0..7 therefore
    // cover the first 16 elements (group g) and lanes 8..15 the next 16 (group g + 1).
    return _mm256_setr_m128i(_mm_set1_epi16((short)lo), _mm_set1_epi16((short)hi));
}

// 8 lanes of 32-bit sums: 16-bit pair products of unsigned values q and
// partner bytes y, weighted by the group scales of the two halves.
static inline __m256i scaled_dot(__m256i q, __m256i qy, __m256i scales) {
    // madd multiplies each 16-bit pair sum by its group scale and adds neighbouring lanes into
    // eight 32-bit sums.
    return _mm256_madd_epi16(_mm256_maddubs_epi16(q, qy), scales);
}

// Sum of the products of sixteen 16-bit scales with the sixteen bsums.
static inline int scaled_bsums(const int16_t *scales, const int16_t *bsums) {
    // Reads sixteen int16 values from each pointer; madd forms eight 32-bit pair sums and
    // tarn_x86_hsum_epi32 adds them.
    const __m256i p =
        _mm256_madd_epi16(_mm256_loadu_si256((const __m256i *)scales), _mm256_loadu_si256((const __m256i *)bsums));
    return tarn_x86_hsum_epi32(p);
}

void tarn_cpu_vec_dot_q2_K_q8_K__avx2(TARN_CPU_VEC_DOT_ARGS) {
    TWO_ROWS_BY_ONE(tarn_cpu_vec_dot_q2_K_q8_K__avx2);
    const block_q2_K *a = (const block_q2_K *)x;
    const block_q8_K *b = (const block_q8_K *)y;
    const __m256i m3    = _mm256_set1_epi8(3);
    float sum           = 0.0f;
    for (int i = 0; i < n / QK_K; i++) {
        int16_t mins[16];
        // The low nibble of each scale byte is used as the group's scale, and the high nibble goes
        // into mins.
        for (int g = 0; g < 16; g++) mins[g] = a[i].scales[g] >> 4;
        __m256i acc = _mm256_setzero_si256();
        for (int h = 0; h < 2; h++) {
            // Each 32-byte chunk of qs holds four 2-bit values per byte, and pass p takes bits 2p
            // and 2p+1.
            const __m256i bits = _mm256_loadu_si256((const __m256i *)(a[i].qs + 32 * h));
            for (int p = 0; p < 4; p++) {
                const int g      = 8 * h + 2 * p;
                // The 16-bit shift pulls bits of the neighbouring byte only into positions above
                // bit 1, and m3 clears those.
                const __m256i q  = _mm256_and_si256(_mm256_srli_epi16(bits, 2 * p), m3);
                // Example: h = 1, p = 3 gives g = 14, reading partner bytes 224..255, the last two
                // groups of the super-block.
                const __m256i qy = _mm256_loadu_si256((const __m256i *)(b[i].qs + 16 * g));
                const __m256i sc = group_scales(a[i].scales[g] & 0xF, a[i].scales[g + 1] & 0xF);
                acc              = _mm256_add_epi32(acc, scaled_dot(q, qy, sc));
            }
        }
        const int sumi = tarn_x86_hsum_epi32(acc);
        const int summ = scaled_bsums(mins, b[i].bsums);
        // The super-block adds d_b (d_a sumi - dmin summ), where summ is the mins weighted by the
        // partner's group sums.
        sum += b[i].d * _cvtsh_ss(a[i].d) * (float)sumi - b[i].d * _cvtsh_ss(a[i].dmin) * (float)summ;
    }
    s[0] = sum;
}

// The value is q + 4h - 4 (h the high bit): the -4 is folded into the
// partner's group sums, so the 8-bit products stay unsigned by signed.
void tarn_cpu_vec_dot_q3_K_q8_K__avx2(TARN_CPU_VEC_DOT_ARGS) {
    TWO_ROWS_BY_ONE(tarn_cpu_vec_dot_q3_K_q8_K__avx2);
    const block_q3_K *a = (const block_q3_K *)x;
    const block_q8_K *b = (const block_q8_K *)y;
    const __m256i m3    = _mm256_set1_epi8(3);
    const __m256i one   = _mm256_set1_epi8(1);
    float sum           = 0.0f;
    for (int i = 0; i < n / QK_K; i++) {
        int16_t sc[16];
        // tarn_x86_q3_K_scales writes the sixteen group scales into sc.
        tarn_x86_q3_K_scales(a[i].scales, sc);
        const __m256i hmask = _mm256_loadu_si256((const __m256i *)a[i].hmask);
        __m256i acc         = _mm256_setzero_si256();
        for (int h = 0; h < 2; h++) {
            const __m256i bits = _mm256_loadu_si256((const __m256i *)(a[i].qs + 32 * h));
            for (int p = 0; p < 4; p++) {
                const int g       = 8 * h + 2 * p;
                const __m256i low = _mm256_and_si256(_mm256_srli_epi16(bits, 2 * p), m3);
                // Element j's high bit in pass (h, p) is bit 4h + p of hmask byte j. It becomes
                // bit 2 of q, so q runs 0..7.
                const __m256i hb  = _mm256_and_si256(_mm256_srli_epi16(hmask, 4 * h + p), one);
                const __m256i q   = _mm256_or_si256(low, _mm256_slli_epi16(hb, 2));
                const __m256i qy  = _mm256_loadu_si256((const __m256i *)(b[i].qs + 16 * g));
                acc               = _mm256_add_epi32(acc, scaled_dot(q, qy, group_scales(sc[g], sc[g + 1])));
            }
        }
        // Subtracting 4 times the scaled partner group sums removes the offset: sc q y - 4 sc
        // bsums.
        const int sumi = tarn_x86_hsum_epi32(acc) - 4 * scaled_bsums(sc, b[i].bsums);
        sum += b[i].d * _cvtsh_ss(a[i].d) * (float)sumi;
    }
    s[0] = sum;
}

// Shared body of Q4_K and Q5_K (qh null for Q4_K).
static inline float dot_k4_block(const uint8_t *qs, const uint8_t *qh, const uint8_t *scales, float d, float dmin,
                                 const block_q8_K *b) {
    uint8_t sc[8];
    int16_t mins[16];
    // tarn_x86_k4_scales fills the eight sub-block scales sc and the mins array that scaled_bsums
    // pairs with the sixteen bsums.
    tarn_x86_k4_scales(scales, sc, mins);
    const __m256i m4 = _mm256_set1_epi8(0xF);
    // For Q4_K, hv is zero and is never merged into the values.
    const __m256i hv = qh ? _mm256_loadu_si256((const __m256i *)qh) : _mm256_setzero_si256();
    __m256i acc      = _mm256_setzero_si256();
    for (int k = 0; k < 4; k++) {
        const __m256i bits = _mm256_loadu_si256((const __m256i *)(qs + 32 * k));
        // In chunk k of qs, the low nibbles are elements 64k..64k+31 with scale sc[2k], and the
        // high nibbles are elements 64k+32..64k+63 with scale sc[2k+1].
        __m256i lo         = _mm256_and_si256(bits, m4);
        __m256i hi         = _mm256_and_si256(_mm256_srli_epi16(bits, 4), m4);
        if (qh) {
            // Q5_K takes its fifth bits from bit 2k of each qh byte for the low half and bit 2k+1
            // for the high half, giving values 0..31.
            const __m256i b0 = _mm256_and_si256(_mm256_srli_epi16(hv, 2 * k), _mm256_set1_epi8(1));
            const __m256i b1 = _mm256_and_si256(_mm256_srli_epi16(hv, 2 * k + 1), _mm256_set1_epi8(1));
            lo               = _mm256_or_si256(lo, _mm256_slli_epi16(b0, 4));
            hi               = _mm256_or_si256(hi, _mm256_slli_epi16(b1, 4));
        }
        const __m256i y0 = _mm256_loadu_si256((const __m256i *)(b->qs + 64 * k));
        const __m256i y1 = _mm256_loadu_si256((const __m256i *)(b->qs + 64 * k + 32));
        acc              = _mm256_add_epi32(acc, scaled_dot(lo, y0, _mm256_set1_epi16(sc[2 * k])));
        acc              = _mm256_add_epi32(acc, scaled_dot(hi, y1, _mm256_set1_epi16(sc[2 * k + 1])));
    }
    const int sumi = tarn_x86_hsum_epi32(acc);
    const int summ = scaled_bsums(mins, b->bsums);
    // The scaled sums minus dmin times the min sums, both multiplied by the partner's scale, as in
    // Q2_K.
    return b->d * d * (float)sumi - b->d * dmin * (float)summ;
}

void tarn_cpu_vec_dot_q4_K_q8_K__avx2(TARN_CPU_VEC_DOT_ARGS) {
    TWO_ROWS_BY_ONE(tarn_cpu_vec_dot_q4_K_q8_K__avx2);
    const block_q4_K *a = (const block_q4_K *)x;
    const block_q8_K *b = (const block_q8_K *)y;
    float sum           = 0.0f;
    for (int i = 0; i < n / QK_K; i++) {
        // Passing NULL for qh selects the Q4_K path of dot_k4_block.
        sum += dot_k4_block(a[i].qs, NULL, a[i].scales, _cvtsh_ss(a[i].d), _cvtsh_ss(a[i].dmin), &b[i]);
    }
    s[0] = sum;
}

void tarn_cpu_vec_dot_q5_K_q8_K__avx2(TARN_CPU_VEC_DOT_ARGS) {
    TWO_ROWS_BY_ONE(tarn_cpu_vec_dot_q5_K_q8_K__avx2);
    const block_q5_K *a = (const block_q5_K *)x;
    const block_q8_K *b = (const block_q8_K *)y;
    float sum           = 0.0f;
    for (int i = 0; i < n / QK_K; i++) {
        sum += dot_k4_block(a[i].qs, a[i].qh, a[i].scales, _cvtsh_ss(a[i].d), _cvtsh_ss(a[i].dmin), &b[i]);
    }
    s[0] = sum;
}

// The -32 offset is folded into the partner's group sums.
void tarn_cpu_vec_dot_q6_K_q8_K__avx2(TARN_CPU_VEC_DOT_ARGS) {
    TWO_ROWS_BY_ONE(tarn_cpu_vec_dot_q6_K_q8_K__avx2);
    const block_q6_K *a = (const block_q6_K *)x;
    const block_q8_K *b = (const block_q8_K *)y;
    const __m256i m4    = _mm256_set1_epi8(0xF);
    const __m256i m3    = _mm256_set1_epi8(3);
    float sum           = 0.0f;
    for (int i = 0; i < n / QK_K; i++) {
        int16_t sc[16];
        // The scales are copied to int16 so that group_scales and scaled_bsums can read them.
        for (int g = 0; g < 16; g++) sc[g] = a[i].scales[g];
        __m256i acc = _mm256_setzero_si256();
        for (int h = 0; h < 2; h++) {
            const __m256i ql0 = _mm256_loadu_si256((const __m256i *)(a[i].ql + 64 * h));
            const __m256i ql1 = _mm256_loadu_si256((const __m256i *)(a[i].ql + 64 * h + 32));
            const __m256i qh  = _mm256_loadu_si256((const __m256i *)(a[i].qh + 32 * h));
            for (int p = 0; p < 4; p++) {
                // Within half h, passes 0 and 2 read ql0 (the first 32 ql bytes of the half) and
                // passes 1 and 3 read ql1. Passes 0 and 1 take the low nibbles, passes 2 and 3 the
                // high nibbles.
                const __m256i ql  = (p & 1) ? ql1 : ql0;
                const __m256i low = p < 2 ? _mm256_and_si256(ql, m4) : _mm256_and_si256(_mm256_srli_epi16(ql, 4), m4);
                const __m256i hi  = _mm256_and_si256(_mm256_srli_epi16(qh, 2 * p), m3);
                // The two high bits from qh bits 2p and 2p+1 make q run 0..63. A pair sum then
                // stays within 2 × 63 × 128 = 16128.
                const __m256i q   = _mm256_or_si256(low, _mm256_slli_epi16(hi, 4));
                const int g       = 8 * h + 2 * p;
                const __m256i qy  = _mm256_loadu_si256((const __m256i *)(b[i].qs + 16 * g));
                acc               = _mm256_add_epi32(acc, scaled_dot(q, qy, group_scales(sc[g], sc[g + 1])));
            }
        }
        // Subtracting 32 times the scaled group sums turns sc q y into sc (q - 32) y.
        const int sumi = tarn_x86_hsum_epi32(acc) - 32 * scaled_bsums(sc, b[i].bsums);
        sum += b[i].d * _cvtsh_ss(a[i].d) * (float)sumi;
    }
    s[0] = sum;
}

#endif
