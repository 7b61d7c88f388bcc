// common-vad-params.cpp: the voice activity settings the front ends take from their options.
#include "common-vad-params.h"

// vad_model_path points into params.vad_model, so params must outlive wparams and keep that string
// unchanged.
void common_apply_vad_params(const sorvan_params &params, sorvan_full_params &wparams) {
    wparams.vad                                = params.vad;
    wparams.vad_model_path                     = params.vad_model.c_str();
    wparams.vad_params.threshold               = params.vad_threshold;
    wparams.vad_params.min_speech_duration_ms  = params.vad_min_speech_duration_ms;
    wparams.vad_params.min_silence_duration_ms = params.vad_min_silence_duration_ms;
    wparams.vad_params.max_speech_duration_s   = params.vad_max_speech_duration_s;
    wparams.vad_params.speech_pad_ms           = params.vad_speech_pad_ms;
    wparams.vad_params.samples_overlap         = params.vad_samples_overlap;
}
