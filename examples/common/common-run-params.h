// common-run-params.h: the run settings both front ends take from their options in the same way.
#pragma once

#include "common-params.h"
#include "sorvan.h"

// Run settings for the strategy with the options both programs share: threads, offsets, printing,
// language and task, decoding thresholds and candidates, prompt, word threshold and the voice
// activity settings. Texts point into `params`, which must outlive the result; each program then
// sets what only it decides (fallback, token times, length limit, callbacks).
sorvan_full_params common_full_params(const sorvan_params &params, sorvan_sampling_strategy strategy);
