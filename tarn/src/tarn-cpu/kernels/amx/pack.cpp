// Packing of Q8_0 right-operand rows into the tile panels (layout in amx.h).
#include <math.h>
#include <string.h>

#include "block-layout.h"
#include "cpu-features.h"
#include "kernels/amx/amx.h"
#include "kernels/fp16/half.h"

// Copies blocks [b0, b1) of up to NR Q8_0 rows into panel[b]. Each row is read as an array of
// block_q8_0 and its block b lands in column j of the panel block. The panel is indexed by the
// absolute block number, so it must cover block b1 - 1 even when b0 > 0.
void tarn_cpu_amx_pack_q8_b(const char *const *rows, int n, int64_t b0, int64_t b1, tarn_cpu_amx_q8_b_block *panel) {
    for (int64_t b = b0; b < b1; b++) {
        tarn_cpu_amx_q8_b_block *out = panel + b;
        for (int j = 0; j < TARN_CPU_AMX_NR; j++) {
            // Columns j >= n get zero quants and a zero scale, so the tile product adds exactly
            // zero for them.
            if (j >= n) {
                memset(out->q[j], 0, sizeof out->q[j]);
                out->d[j] = 0.0f;
                continue;
            }
            const block_q8_0 *y = (const block_q8_0 *)rows[j] + b;
            memcpy(out->q[j], y->qs, sizeof out->q[j]);
            // The binary16 scale is widened to f32 here, once per block, instead of in the product
            // loop.
            out->d[j] = tarn_cpu_half_to_f32(y->d);
        }
    }
}

// The bf16 halves of a binary16 value: hi keeps the first 8 significant
// bits (the top half of the f32 bits), lo = v - hi, exact in bf16; an
// infinity or NaN is all hi, so that products keep it as the f32 kernels do.
static void split_half(uint16_t h, uint16_t *hi, uint16_t *lo) {
    // hi comes from truncation, not rounding: it is v with the low 16 bits of its f32 pattern
    // cleared. Binary16 has 11 significant bits, so the 3 bits left in rest fit in bf16 and hi +
    // lo == v. Example: v = 1 + 2^-10 has f32 bits 0x3F802000, so hi = 0x3F80 (1.0) and rest =
    // 2^-10.
    const float v       = tarn_cpu_half_to_f32(h);
    const uint32_t bits = tarn_cpu_half_f32_to_bits(v);
    const float rest    = isfinite(v) ? v - tarn_cpu_half_bits_to_f32(bits & 0xFFFF0000u) : 0.0f;
    *hi                 = (uint16_t)(bits >> 16);
    *lo                 = (uint16_t)(tarn_cpu_half_f32_to_bits(rest) >> 16);
}

// src must hold exactly TARN_CPU_AMX_BF16_K binary16 values, and hi and lo that many entries each.
void tarn_cpu_amx_split_bf16__scalar(const void *src, uint16_t *hi, uint16_t *lo) {
    const uint16_t *v = (const uint16_t *)src;
    for (int i = 0; i < TARN_CPU_AMX_BF16_K; i++) split_half(v[i], &hi[i], &lo[i]);
}

void tarn_cpu_amx_split_f32_bf16__scalar(const void *src, uint16_t *hi, uint16_t *lo) {
    const float *v = (const float *)src;
    // Each f32 is first rounded to binary16, so the halves carry only binary16 precision, not the
    // full f32 value.
    for (int i = 0; i < TARN_CPU_AMX_BF16_K; i++) split_half(tarn_cpu_half_from_f32(v[i]), &hi[i], &lo[i]);
}

// The split of a row type, vector where this processor and build have it.
static tarn_cpu_amx_split_fn splitter(tarn_type type) {
    // Being static, this is settled on the first call for the whole process. It needs both the
    // AVX-512 split's address to be non-null and the processor to report avx512f.
    static const bool vector = tarn_cpu_amx_split_bf16__avx512 != NULL && tarn_cpu_features_get()->avx512f;
    // Every type other than F32 is read as binary16.
    if (type == TARN_TYPE_F32) {
        return vector ? tarn_cpu_amx_split_f32_bf16__avx512 : tarn_cpu_amx_split_f32_bf16__scalar;
    }
    return vector ? tarn_cpu_amx_split_bf16__avx512 : tarn_cpu_amx_split_bf16__scalar;
}

// The halves of values [32g, 32g + 32) of a row of k values of `size`
// bytes each, zero past k.
static void split_group(tarn_cpu_amx_split_fn split, const void *row, size_t size, int64_t k, int64_t g, uint16_t *hi,
                        uint16_t *lo) {
    const int64_t i0 = g * TARN_CPU_AMX_BF16_K;
    // A full group is split straight from the row.
    if (i0 + TARN_CPU_AMX_BF16_K <= k) {
        split((const char *)row + i0 * size, hi, lo);
        return;
    }
    // The partial last group is copied into a zeroed buffer, so the split reads a whole group
    // without running past the row and values past k split to zero halves. The buffer is sized for
    // floats, the widest element. Example: k = 40, g = 1 gives i0 = 32, copies 8 values and leaves
    // 24 zeros.
    alignas(64) char tail[TARN_CPU_AMX_BF16_K * sizeof(float)] = {0};
    memcpy(tail, (const char *)row + i0 * size, (size_t)(k - i0) * size);
    split(tail, hi, lo);
}

// Whole groups are split directly into hi and lo. Only the tail goes through local buffers, and
// only n - i0 values are copied back, so hi and lo need exactly n entries. Example: n = 70 splits
// groups 0 and 1 in place and copies 6 tail values.
void tarn_cpu_amx_split_half_row(const uint16_t *row, int64_t n, uint16_t *hi, uint16_t *lo) {
    const tarn_cpu_amx_split_fn split = splitter(TARN_TYPE_F16);
    int64_t g                         = 0;
    for (; (g + 1) * TARN_CPU_AMX_BF16_K <= n; g++) {
        split(row + g * TARN_CPU_AMX_BF16_K, hi + g * TARN_CPU_AMX_BF16_K, lo + g * TARN_CPU_AMX_BF16_K);
    }
    const int64_t i0 = g * TARN_CPU_AMX_BF16_K;
    if (i0 == n) return;
    uint16_t h[TARN_CPU_AMX_BF16_K], l[TARN_CPU_AMX_BF16_K];
    split_group(split, row, sizeof *row, n, g, h, l);
    memcpy(hi + i0, h, (size_t)(n - i0) * sizeof *h);
    memcpy(lo + i0, l, (size_t)(n - i0) * sizeof *l);
}

void tarn_cpu_amx_pack_bf16_a(const uint16_t *const *rows, int n, int64_t k, tarn_cpu_amx_bf16_a_group *panel) {
    const tarn_cpu_amx_split_fn split = splitter(TARN_TYPE_F16);
    // ng is the number of groups rounded up, e.g. k = 40 gives 2; the panel must hold ng groups.
    const int64_t ng                  = (k + TARN_CPU_AMX_BF16_K - 1) / TARN_CPU_AMX_BF16_K;
    // Zeroing the panel first leaves rows n and up zero in every group.
    memset(panel, 0, (size_t)ng * sizeof *panel);
    for (int64_t g = 0; g < ng; g++) {
        for (int r = 0; r < n; r++) {
            // Viewing the halves as uint32 makes element p the pair of values 2p and 2p+1, which
            // is the unit stored per tile row.
            uint32_t hi[TARN_CPU_AMX_BF16_K / 2], lo[TARN_CPU_AMX_BF16_K / 2]; // as value pairs
            split_group(split, rows[r], sizeof(uint16_t), k, g, (uint16_t *)hi, (uint16_t *)lo);
            // Rows go 16 per half: row 20 lands in half 1, tile row 4.
            const int h = r / 16, rr = r % 16;
            for (int p = 0; p < TARN_CPU_AMX_BF16_K / 2; p++) {
                memcpy(panel[g].hi[h][p][rr], &hi[p], sizeof hi[p]);
                memcpy(panel[g].lo[h][p][rr], &lo[p], sizeof lo[p]);
            }
        }
    }
}

void tarn_cpu_amx_pack_bf16_b(tarn_type type, const void *const *rows, int n, int64_t k, int64_t g0, int64_t g1,
                              tarn_cpu_amx_bf16_b_group *panel) {
    const tarn_cpu_amx_split_fn split = splitter(type);
    // F32 rows use 4-byte elements and every other type 2-byte binary16.
    const size_t size                 = type == TARN_TYPE_F32 ? sizeof(float) : sizeof(uint16_t);
    for (int64_t g = g0; g < g1; g++) {
        tarn_cpu_amx_bf16_b_group *out = panel + g;
        for (int j = 0; j < n; j++) split_group(split, rows[j], size, k, g, out->hi[j], out->lo[j]);
        // Rows n up to NR - 1 of each group's hi and lo are zeroed as one contiguous span.
        const size_t pad = (size_t)(TARN_CPU_AMX_NR - n) * sizeof out->hi[0];
        memset(out->hi[n], 0, pad);
        memset(out->lo[n], 0, pad);
    }
}
