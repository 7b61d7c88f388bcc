// The custom-operation call (MAP_CUSTOM1): every thread of the run calls the
// stored function with its index.
#include "ops-data.h"
#include "tarn-impl.h"

void tarn_compute_forward_map_custom1(const tarn_compute_params *params, tarn_tensor *dst) {
    tarn_map_custom1_op_params p;
    memcpy(&p, dst->op_args, sizeof(p));
    p.fun(dst, dst->src[0], params->ith, params->nth, p.userdata);
}
