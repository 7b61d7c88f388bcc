// libFuzzer target: the voice activity model loader must reject or load damaged model files
// without crashing, reading out of bounds or leaking. Raw bytes rarely get past the header, so
// the input is a list of damages to a valid model image: 5-byte records (little-endian offset,
// XOR mask), and a remainder of 1-4 bytes, when present, cuts the image at that offset.
#include "sorvan.h"
#include "sorvan/vad-model.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

std::vector<uint8_t> g_image; // a valid model with random weights

void discard_log(tarn_log_level, const char *, void *) {}

struct memory_source {
    const std::vector<uint8_t> *bytes;
    size_t offset;
};

size_t read_bytes(void *source, void *destination, size_t n) {
    auto *s          = static_cast<memory_source *>(source);
    const size_t got = std::min(n, s->bytes->size() - s->offset);
    memcpy(destination, s->bytes->data() + s->offset, got);
    s->offset += got;
    return got;
}

bool at_end(void *source) {
    auto *s = static_cast<memory_source *>(source);
    return s->offset >= s->bytes->size();
}

void release(void *) {}

uint32_t little_endian(const uint8_t *p, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= (uint32_t)p[i] << (8 * i);
    return v;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    sorvan_log_set(discard_log, nullptr);
    g_image = vad_model_make(3).serialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<uint8_t> image = g_image;
    size_t i                   = 0;
    for (; i + 5 <= size; i += 5) image[little_endian(data + i, 4) % image.size()] ^= data[i + 4];
    if (i < size) image.resize(little_endian(data + i, size - i) % (image.size() + 1));

    memory_source source             = {&image, 0};
    sorvan_model_loader loader       = {&source, read_bytes, at_end, release};
    sorvan_vad_context_params params = sorvan_vad_default_context_params();
    params.n_threads                 = 1;
    sorvan_vad_context *vctx         = sorvan_vad_init_with_params(&loader, params);
    sorvan_vad_free(vctx);
    return 0;
}
