// Run-time choice of the tile-panel products.
#include "cpu-features.h"
#include "kernels/amx/amx.h"
#include "kernels/amx/tiles.h"

const tarn_cpu_amx_mode tarn_cpu_amx_default_mode = TARN_CPU_AMX_BF16;
static tarn_cpu_amx_mode current_mode             = tarn_cpu_amx_default_mode;

thread_local int tarn_cpu_amx_loaded_shapes = 0;

bool tarn_cpu_amx_bf16_available(void) {
    // Initialised once, on the first call, with thread-safe C++ static initialisation. Because of
    // the short-circuit order, tile data is requested only when the build has the kernel and the
    // processor reports bf16 tiles. A refusal is cached for the process too.
    static const bool granted =
        tarn_cpu_amx_bf16_panel__tiles != NULL && tarn_cpu_features_get()->amx_bf16 && tarn_cpu_request_tile_data();
    return granted;
}

tarn_cpu_amx_bf16_panel_fn tarn_cpu_amx_bf16_get(void) {
    switch (current_mode) {
        case TARN_CPU_AMX_BF16:
        case TARN_CPU_AMX_TILES:
            // Both modes use bf16 tiles when they are granted. Otherwise the function returns
            // null, and binary16 products fall back to the f32 panels.
            return tarn_cpu_amx_bf16_available() ? tarn_cpu_amx_bf16_panel__tiles : NULL;
        case TARN_CPU_AMX_REFERENCE:
            return tarn_cpu_amx_bf16_panel__reference;
        default:
            return NULL;
    }
}

struct tarn_cpu_amx_attn tarn_cpu_amx_attn_get(void) {
    const tarn_cpu_amx_bf16_panel_fn bf16 = tarn_cpu_amx_bf16_get();
    // The reference mode pairs the attention with its plain-loop forms, so tests can run on
    // processors without tiles.
    if (bf16 == tarn_cpu_amx_bf16_panel__reference) {
        return {tarn_cpu_amx_attn_scores__reference, tarn_cpu_amx_attn_values__reference};
    }
    // The attention tile kernels need both a bf16 grant and a build that includes them.
    if (bf16 != NULL && tarn_cpu_amx_attn_scores__tiles != NULL) {
        return {tarn_cpu_amx_attn_scores__tiles, tarn_cpu_amx_attn_values__tiles};
    }
    return {NULL, NULL};
}

bool tarn_cpu_amx_available(void) {
    static const bool granted =
        tarn_cpu_amx_q8_panel__tiles != NULL && tarn_cpu_features_get()->amx_int8 && tarn_cpu_request_tile_data();
    return granted;
}

tarn_cpu_amx_q8_panel_fn tarn_cpu_amx_get(void) {
    switch (current_mode) {
        case TARN_CPU_AMX_TILES:
            // Only TILES mode uses the 8-bit tiles. The BF16 default takes the default branch
            // here, so integer products keep the vector kernels.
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
