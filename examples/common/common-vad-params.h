// common-vad-params.h: the voice activity settings the front ends take from their options.
#pragma once

#include "common-params.h"
#include "sorvan.h"

// Copies --vad, the VAD model path and the VAD thresholds into the run
// settings; the model path points into `params`, which must outlive them.
void common_apply_vad_params(const sorvan_params &params, sorvan_full_params &wparams);
