// Packing of right-operand rows into the panels of the packed products.
#include "kernels/gemm/pack.h"

#include <string.h>

#include "block-layout.h"
#include "kernels/fp16/half.h"

void tarn_cpu_gemm_pack_q8_b(const char *const *rows, int n, int64_t b0, int64_t b1, tarn_cpu_gemm_q8_b_block *panel) {
    // Groups of four bytes move as words; xor with 0x80 in every byte adds 128.
    const uint32_t bias = 0x80808080u;
    for (int64_t b = b0; b < b1; b++) {
        tarn_cpu_gemm_q8_b_block *out = panel + b;
        for (int j = 0; j < TARN_CPU_GEMM_NR_Q8; j++) {
            uint32_t w[8] = {0, 0, 0, 0, 0, 0, 0, 0};
            out->d[j]     = 0.0f;
            if (j < n) {
                const block_q8_0 *y = (const block_q8_0 *)rows[j] + b;
                memcpy(w, y->qs, sizeof w);
                out->d[j] = tarn_cpu_half_to_f32(y->d);
            }
            for (int g = 0; g < 8; g++) {
                const uint32_t v = w[g] ^ bias;
                memcpy(out->q[g][j], &v, sizeof v);
            }
        }
    }
}
