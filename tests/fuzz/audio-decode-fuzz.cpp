// libFuzzer target: audio decoding from memory (the server's upload path) must decode or refuse
// arbitrary bytes without crashing, reading out of bounds, leaking or allocating past its budget.
// The first byte chooses mono or stereo output; the rest is the audio image.
#include "common-audio.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const bool stereo = data[0] & 1;
    std::vector<float> mono;
    std::vector<std::vector<float>> channels;
    if (read_audio_buffer(data + 1, size - 1, mono, channels, stereo) && stereo) {
        // Stereo output is exactly two channel buffers as long as the mono sum.
        if (channels.size() != 2 || channels[0].size() != mono.size() || channels[1].size() != mono.size()) {
            __builtin_trap();
        }
    }
    return 0;
}
