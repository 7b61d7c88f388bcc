// The tile-panel product in plain loops: per block the integer sum of each
// row and column, scaled and added in f32, as the tile kernel does.
#include "kernels/amx/amx.h"

void tarn_cpu_amx_q8_panel__reference(int64_t nb, const tarn_cpu_gemm_q8_a_block *a, const tarn_cpu_amx_q8_b_block *b,
                                      float *c, size_t ldc, int mr, int nr, int accumulate) {
    for (int j = 0; j < nr; j++) {
        float *col = (float *)((char *)c + j * ldc);
        for (int r = 0; r < mr; r++) {
            float sum = 0.0f;
            for (int64_t blk = 0; blk < nb; blk++) {
                int32_t sumi = 0;
                for (int i = 0; i < 32; i++) sumi += a[blk].q[i / 4][r][i % 4] * b[blk].q[j][i];
                sum += (float)sumi * (a[blk].d[r] * b[blk].d[j]);
            }
            col[r] = accumulate ? col[r] + sum : sum;
        }
    }
}

// The four bf16 products per value (exact in f32) added in f32.
void tarn_cpu_amx_bf16_panel__reference(int64_t ng, const tarn_cpu_amx_bf16_a_group *a,
                                        const tarn_cpu_amx_bf16_b_group *b, float *c, size_t ldc, int mr, int nr,
                                        int accumulate) {
    for (int j = 0; j < nr; j++) {
        float *col = (float *)((char *)c + j * ldc);
        for (int r = 0; r < mr; r++) {
            const int h = r / 16, rr = r % 16;
            float sum = accumulate ? col[r] : 0.0f;
            for (int64_t g = 0; g < ng; g++) {
                for (int i = 0; i < TARN_CPU_AMX_BF16_K; i++) {
                    const float xh = tarn_cpu_amx_bf16_to_f32(b[g].hi[j][i]),
                                xl = tarn_cpu_amx_bf16_to_f32(b[g].lo[j][i]);
                    const float wh = tarn_cpu_amx_bf16_to_f32(a[g].hi[h][i / 2][rr][i % 2]);
                    const float wl = tarn_cpu_amx_bf16_to_f32(a[g].lo[h][i / 2][rr][i % 2]);
                    sum += xh * wh;
                    sum += xl * wh;
                    sum += xh * wl;
                    sum += xl * wl;
                }
            }
            col[r] = sum;
        }
    }
}
