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
