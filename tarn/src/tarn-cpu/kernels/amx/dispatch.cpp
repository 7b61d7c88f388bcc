// Run-time choice of the tile-panel products.
#include "cpu-features.h"
#include "kernels/amx/amx.h"

// Tiles stay opt-in until they have been measured faster than the vector
// integer kernels on a processor that has them.
static tarn_cpu_amx_mode current_mode = TARN_CPU_AMX_OFF;

bool tarn_cpu_amx_available(void) {
    static const bool granted =
        tarn_cpu_amx_q8_panel__tiles != NULL && tarn_cpu_features_get()->amx_int8 && tarn_cpu_request_tile_data();
    return granted;
}

tarn_cpu_amx_q8_panel_fn tarn_cpu_amx_get(void) {
    switch (current_mode) {
        case TARN_CPU_AMX_TILES:
            return tarn_cpu_amx_available() ? tarn_cpu_amx_q8_panel__tiles : NULL;
        case TARN_CPU_AMX_REFERENCE:
            return tarn_cpu_amx_q8_panel__reference;
        default:
            return NULL;
    }
}

void tarn_cpu_amx_set_mode(tarn_cpu_amx_mode mode) {
    current_mode = mode;
}
