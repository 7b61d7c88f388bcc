// Tile shapes shared by the tile kernels (compiled with the tile
// instructions only). Each kernel family keeps its shapes for the whole
// thread and loads them again only after another family loaded its own.
#pragma once

#include <stdint.h>
#include <string.h>

// The tile configuration record of palette 1.
struct tarn_cpu_amx_tile_config {
    uint8_t palette;
    uint8_t start_row;
    uint8_t reserved[14];
    uint16_t colsb[16];
    uint8_t rows[16];
};
static_assert(sizeof(tarn_cpu_amx_tile_config) == 64, "the tile configuration is one 64-byte record");

enum tarn_cpu_amx_shapes { TARN_CPU_AMX_SHAPES_NONE, TARN_CPU_AMX_SHAPES_INT8, TARN_CPU_AMX_SHAPES_BF16 };

// The shapes last loaded on this thread.
extern thread_local int tarn_cpu_amx_loaded_shapes;

// Loads the shapes `id` (rows and bytes per row of each tile) unless they are loaded.
static inline void tarn_cpu_amx_load_shapes(int id, const uint8_t rows[8], const uint16_t colsb[8]) {
    if (tarn_cpu_amx_loaded_shapes == id) return;
    alignas(64) tarn_cpu_amx_tile_config cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.palette = 1;
    for (int t = 0; t < 8; t++) {
        cfg.rows[t]  = rows[t];
        cfg.colsb[t] = colsb[t];
    }
    // GCC 12's _tile_loadconfig names only the record's first 8 bytes as
    // read, which lets the compiler drop the stores of the shapes; here the
    // whole record is the operand.
    __asm__ volatile("ldtilecfg %0" : : "m"(cfg));
    tarn_cpu_amx_loaded_shapes = id;
}

// The bf16 kernels' shapes: every tile 16 rows of 64 bytes (16 f32 sums, 32
// bf16 values, or 16 pairs of bf16 values).
static inline void tarn_cpu_amx_load_bf16_shapes(void) {
    static const uint8_t rows[8]   = {16, 16, 16, 16, 16, 16, 16, 16};
    static const uint16_t colsb[8] = {64, 64, 64, 64, 64, 64, 64, 64};
    tarn_cpu_amx_load_shapes(TARN_CPU_AMX_SHAPES_BF16, rows, colsb);
}
