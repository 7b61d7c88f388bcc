// Packing of Q8_0 right-operand rows into the tile panels (layout in amx.h).
#include <string.h>

#include "block-layout.h"
#include "kernels/amx/amx.h"
#include "kernels/fp16/half.h"

void tarn_cpu_amx_pack_q8_b(const char *const *rows, int n, int64_t b0, int64_t b1, tarn_cpu_amx_q8_b_block *panel) {
    for (int64_t b = b0; b < b1; b++) {
        tarn_cpu_amx_q8_b_block *out = panel + b;
        for (int j = 0; j < TARN_CPU_AMX_NR; j++) {
            if (j >= n) {
                memset(out->q[j], 0, sizeof out->q[j]);
                out->d[j] = 0.0f;
                continue;
            }
            const block_q8_0 *y = (const block_q8_0 *)rows[j] + b;
            memcpy(out->q[j], y->qs, sizeof out->q[j]);
            out->d[j] = tarn_cpu_half_to_f32(y->d);
        }
    }
}
