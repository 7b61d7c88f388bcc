// common-speaker.cpp: which stereo channel carries the speaker of a time span.
#include "common-speaker.h"

#include "common-audio.h"
#include "common-timestamp.h"

#include <cmath>

std::string estimate_diarization_speaker(const std::vector<std::vector<float>> &pcmf32s, int64_t t0, int64_t t1,
                                         bool id_only) {
    // The sample range comes from channel 0 alone, and channel 1 is read over the same indices, so
    // it must hold at least as many samples.
    const int n_samples = static_cast<int>(pcmf32s[0].size());
    // Both ends are clamped to the last sample, which is therefore never summed. t1 ≤ t0 gives an
    // empty loop and "?".
    const int is0       = timestamp_to_sample(t0, n_samples, COMMON_SAMPLE_RATE);
    const int is1       = timestamp_to_sample(t1, n_samples, COMMON_SAMPLE_RATE);

    double energy0 = 0.0, energy1 = 0.0;
    for (int j = is0; j < is1; ++j) {
        energy0 += std::fabs(pcmf32s[0][j]);
        energy1 += std::fabs(pcmf32s[1][j]);
    }

    std::string speaker = "?";
    // With energy1 = 10, energy0 = 11.5 gives "0", but 10.5 gives "?".
    if (energy0 > 1.1 * energy1) {
        speaker = "0";
    } else if (energy1 > 1.1 * energy0) {
        speaker = "1";
    }
    return id_only ? speaker : "(speaker " + speaker + ")";
}
