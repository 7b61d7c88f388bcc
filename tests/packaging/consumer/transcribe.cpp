// transcribe.cpp: a C++ program built outside the tree against the installed library.
// The same job as transcribe.c, through a model without a default state and an explicit
// run state, as a program that runs several transcriptions at once would hold them.
//   transcribe MODEL WAV THREADS
#include <sorvan.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

uint32_t le(const char *p, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | (unsigned char)p[i];
    return v;
}

// Samples of a 16-bit PCM mono WAV at 16 kHz; empty when the file is anything else.
std::vector<float> read_wav(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples;
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return samples;
    bool format_ok = false;
    for (size_t pos = 12; pos + 8 <= bytes.size();) {
        const char *chunk = bytes.data() + pos;
        const size_t size = le(chunk + 4, 4);
        if (pos + 8 + size > bytes.size()) break;
        if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
            format_ok = le(chunk + 8, 2) == 1 && le(chunk + 10, 2) == 1 && le(chunk + 12, 4) == SORVAN_SAMPLE_RATE &&
                        le(chunk + 22, 2) == 16;
        } else if (std::memcmp(chunk, "data", 4) == 0 && format_ok) {
            for (size_t i = 0; i + 1 < size; i += 2) samples.push_back((int16_t)le(chunk + 8 + i, 2) / 32768.0f);
            break;
        }
        pos += 8 + size + (size & 1);
    }
    return samples;
}

struct context_free {
    void operator()(sorvan_context *ctx) const { sorvan_free(ctx); }
};
struct state_free {
    void operator()(sorvan_state *state) const { sorvan_free_state(state); }
};

} // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::cerr << "usage: " << argv[0] << " MODEL WAV THREADS\n";
        return 2;
    }
    const std::vector<float> samples = read_wav(argv[2]);
    if (samples.empty()) {
        std::cerr << argv[2] << " is not a 16-bit mono WAV at " << SORVAN_SAMPLE_RATE << " Hz\n";
        return 1;
    }
    sorvan_context_params cparams = sorvan_context_default_params();
    cparams.use_gpu               = false;
    std::unique_ptr<sorvan_context, context_free> ctx(sorvan_init_from_file_with_params_no_state(argv[1], cparams));
    if (!ctx) return 1;
    std::unique_ptr<sorvan_state, state_free> state(sorvan_init_state(ctx.get()));
    if (!state) return 1;

    sorvan_full_params params = sorvan_full_default_params(SORVAN_SAMPLING_GREEDY);
    params.n_threads          = std::stoi(argv[3]);
    params.print_progress     = false;
    if (sorvan_full_with_state(ctx.get(), state.get(), params, samples.data(), (int)samples.size()) != 0) return 1;
    for (int i = 0; i < sorvan_full_n_segments_from_state(state.get()); ++i) {
        std::cout << sorvan_full_get_segment_t0_from_state(state.get(), i) << ' '
                  << sorvan_full_get_segment_t1_from_state(state.get(), i) << ' '
                  << sorvan_full_get_segment_text_from_state(state.get(), i) << '\n';
    }
    return 0;
}
