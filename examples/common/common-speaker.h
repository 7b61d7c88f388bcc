// common-speaker.h: which stereo channel carries the speaker of a time span.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Compares the summed absolute samples of the two channels (16 kHz) over
// [t0, t1) (centiseconds): "0" when channel 0 is louder by more than 10 %,
// "1" when channel 1 is, else "?" (also for an empty span). Unless
// `id_only`, the label is wrapped as "(speaker X)".
std::string estimate_diarization_speaker(const std::vector<std::vector<float>> &pcmf32s, int64_t t0, int64_t t1,
                                         bool id_only = false);
