// Forward functions of the convolution, attention and data-movement ops, and
// the scratch each needs. Called by every thread of a run with its params.
#pragma once

#include "compute-params.h"
#include "tarn.h"

void tarn_compute_forward_im2col(const tarn_compute_params *params, tarn_tensor *dst);
void tarn_compute_forward_flash_attn_ext(const tarn_compute_params *params, tarn_tensor *dst);
void tarn_compute_forward_get_rows(const tarn_compute_params *params, tarn_tensor *dst);
void tarn_compute_forward_dup(const tarn_compute_params *params, tarn_tensor *dst);
void tarn_compute_forward_pad_reflect_1d(const tarn_compute_params *params, tarn_tensor *dst);
void tarn_compute_forward_concat(const tarn_compute_params *params, tarn_tensor *dst);
void tarn_compute_forward_map_custom1(const tarn_compute_params *params, tarn_tensor *dst);

// Execution strategies of FLASH_ATTN_EXT.
enum tarn_fattn_strategy {
    TARN_FATTN_SPLIT_KEYS = 1, // one query over more than 511 keys: threads split the keys
    TARN_FATTN_TILED      = 2, // 64 or more query rows: 64 x 64 tiles
    TARN_FATTN_PER_ROW    = 3, // everything else, and the reference switch
};

// The strategy a FLASH_ATTN_EXT node runs with; every thread decides alike.
tarn_fattn_strategy tarn_fattn_strategy_of(const tarn_tensor *node, bool use_ref);

// Scratch bytes of a FLASH_ATTN_EXT node run by n_tasks threads: the larger
// of the tiled and the split-key needs.
size_t tarn_flash_attn_ext_work_size(const tarn_tensor *node, int n_tasks);
