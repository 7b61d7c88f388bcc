// common-audio.cpp: audio decoding (libsndfile) and resampling to 16 kHz (libsoxr).
#include "common-audio.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// ---- byte buffers as libsndfile virtual files ----

struct memory_file {
    const unsigned char *data;
    sf_count_t size;
    sf_count_t pos;
};

sf_count_t memory_get_filelen(void *user_data) {
    return static_cast<memory_file *>(user_data)->size;
}

sf_count_t memory_seek(sf_count_t offset, int whence, void *user_data) {
    auto *file      = static_cast<memory_file *>(user_data);
    sf_count_t base = 0;
    switch (whence) {
        case SEEK_SET:
            base = 0;
            break;
        case SEEK_CUR:
            base = file->pos;
            break;
        case SEEK_END:
            base = file->size;
            break;
        default:
            return -1;
    }
    const sf_count_t target = base + offset;
    if (target < 0 || target > file->size) return -1;
    file->pos = target;
    return file->pos;
}

sf_count_t memory_read(void *ptr, sf_count_t count, void *user_data) {
    auto *file            = static_cast<memory_file *>(user_data);
    const sf_count_t left = file->size - file->pos;
    const sf_count_t n    = count < left ? count : left;
    if (n <= 0) return 0;
    memcpy(ptr, file->data + file->pos, static_cast<size_t>(n));
    file->pos += n;
    return n;
}

sf_count_t memory_write(const void *ptr, sf_count_t count, void *user_data) {
    return 0;
}

sf_count_t memory_tell(void *user_data) {
    return static_cast<memory_file *>(user_data)->pos;
}

SF_VIRTUAL_IO memory_io = {memory_get_filelen, memory_seek, memory_read, memory_write, memory_tell};

struct sndfile_closer {
    void operator()(SNDFILE *file) const { sf_close(file); }
};
using sndfile_ptr = std::unique_ptr<SNDFILE, sndfile_closer>;

// An open decoder with the virtual file it reads from (which must outlive it).
struct decoder {
    memory_file source = {};
    SF_INFO info       = {};
    sndfile_ptr file;
};

// Opens a decoder on bytes in memory; on failure `file` stays null and
// sf_strerror(nullptr) describes why.
void open_memory(decoder &dec, const void *data, size_t size) {
    dec.source = {static_cast<const unsigned char *>(data), static_cast<sf_count_t>(size), 0};
    dec.info   = {};
    dec.file.reset(sf_open_virtual(&memory_io, SFM_READ, &dec.info, &dec.source));
}

// ---- channel conversion and resampling ----

// Source frames in COMMON_SAMPLE_RATE frames, rounded up so the last partial
// frame of the source is kept.
size_t frames_after_resampling(sf_count_t frames, int rate) {
    const uint64_t in = static_cast<uint64_t>(frames);
    return static_cast<size_t>((in * COMMON_SAMPLE_RATE + static_cast<uint64_t>(rate) - 1) / rate);
}

// Channel `c` of interleaved data, or the mean of all channels when `c` is -1.
std::vector<float> take_channel(const std::vector<float> &interleaved, int channels, int c) {
    const size_t frames = interleaved.size() / channels;
    std::vector<float> out(frames);
    for (size_t i = 0; i < frames; ++i) {
        const float *frame = &interleaved[i * channels];
        if (c >= 0) {
            out[i] = frame[c];
        } else {
            float sum = 0.0f;
            for (int k = 0; k < channels; ++k) sum += frame[k];
            out[i] = sum / channels;
        }
    }
    return out;
}

// Resamples one channel to exactly `n` frames at COMMON_SAMPLE_RATE; frames
// the resampler does not deliver stay zero. Returns the resampler's error
// text, or null on success.
const char *resample(const std::vector<float> &in, int rate, size_t n, std::vector<float> &out) {
    out.assign(n, 0.0f);
    if (rate == COMMON_SAMPLE_RATE) {
        std::copy_n(in.begin(), std::min(n, in.size()), out.begin()); // empty buffers have no data pointer
        return nullptr;
    }
    const soxr_io_spec_t io           = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    size_t done_in = 0, done_out = 0;
    return soxr_oneshot(rate, COMMON_SAMPLE_RATE, 1, in.data(), in.size(), &done_in, out.data(), n, &done_out, &io,
                        &quality, nullptr);
}

// Reads every frame of an open decoder, block by block until the data ends.
// The length a header claims is never used to size a buffer: a crafted
// header can claim billions of frames in a file of a few kilobytes. False
// after the message when the data does not decode or would exceed
// COMMON_MAX_SAMPLES.
bool read_frames(decoder &dec, std::vector<float> &interleaved) {
    const int channels      = dec.info.channels;
    const sf_count_t frames = std::max(1, (1 << 16) / channels);
    std::vector<float> block(static_cast<size_t>(frames) * channels);
    for (sf_count_t got; (got = sf_readf_float(dec.file.get(), block.data(), frames)) > 0;) {
        const size_t n = static_cast<size_t>(got) * channels;
        if (interleaved.size() + n > COMMON_MAX_SAMPLES) {
            fprintf(stderr, "error: failed to read the frames of the audio data (more than %zu samples)\n",
                    COMMON_MAX_SAMPLES);
            return false;
        }
        interleaved.insert(interleaved.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (sf_error(dec.file.get()) != SF_ERR_NO_ERROR) {
        fprintf(stderr, "error: failed to read the frames of the audio data (%s)\n", sf_strerror(dec.file.get()));
        return false;
    }
    return true;
}

// Reads every frame of an open decoder and turns it into the output buffers.
bool decode(decoder &dec, std::vector<float> &pcmf32, std::vector<std::vector<float>> &pcmf32s, bool stereo) {
    const SF_INFO &info = dec.info;
    if (info.samplerate <= 0 || info.channels <= 0) {
        fprintf(stderr, "error: failed to retrieve the length of the audio data (%s)\n", "no sample rate or channels");
        return false;
    }

    std::vector<float> interleaved;
    if (!read_frames(dec, interleaved)) return false;
    // A low source rate multiplies the length: 1 Hz becomes 16000 samples per frame.
    const size_t n =
        frames_after_resampling(static_cast<sf_count_t>(interleaved.size() / info.channels), info.samplerate);
    if (n > COMMON_MAX_SAMPLES) {
        fprintf(stderr, "error: failed to read the frames of the audio data (more than %zu samples at %d Hz)\n",
                COMMON_MAX_SAMPLES, COMMON_SAMPLE_RATE);
        return false;
    }

    const char *error = nullptr;
    if (stereo) {
        const int right = info.channels > 1 ? 1 : 0; // a mono source feeds both channels
        std::vector<float> left_out, right_out;
        error = resample(take_channel(interleaved, info.channels, 0), info.samplerate, n, left_out);
        if (!error) error = resample(take_channel(interleaved, info.channels, right), info.samplerate, n, right_out);
        if (!error) {
            pcmf32.resize(n);
            for (size_t i = 0; i < n; ++i) pcmf32[i] = left_out[i] + right_out[i];
            pcmf32s = {std::move(left_out), std::move(right_out)};
        }
    } else {
        error = resample(take_channel(interleaved, info.channels, -1), info.samplerate, n, pcmf32);
    }
    if (error) {
        fprintf(stderr, "error: failed to read the frames of the audio data (%s)\n", error);
        return false;
    }
    return true;
}

std::vector<unsigned char> read_all_stdin() {
    std::vector<unsigned char> bytes;
    unsigned char chunk[1024];
    size_t got = 0;
    while ((got = fread(chunk, 1, sizeof(chunk), stdin)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
    return bytes;
}

} // namespace

bool read_audio_data(const std::string &fname, std::vector<float> &pcmf32, std::vector<std::vector<float>> &pcmf32s,
                     bool stereo) {
    decoder dec;
    std::vector<unsigned char> bytes;
    if (fname == "-") {
        bytes = read_all_stdin();
        open_memory(dec, bytes.data(), bytes.size());
        if (!dec.file) {
            fprintf(stderr, "Error: failed to open audio data from stdin (%s)\n", sf_strerror(nullptr));
            return false;
        }
        fprintf(stderr, "%s: read %zu bytes from stdin\n", __func__, bytes.size());
    } else {
        dec.file.reset(sf_open(fname.c_str(), SFM_READ, &dec.info));
        if (!dec.file) {
            fprintf(stderr, "error: failed to read audio data as wav (%s)\n", sf_strerror(nullptr));
            return false;
        }
    }
    return decode(dec, pcmf32, pcmf32s, stereo);
}

bool read_audio_buffer(const void *data, size_t size, std::vector<float> &pcmf32,
                       std::vector<std::vector<float>> &pcmf32s, bool stereo) {
    decoder dec;
    open_memory(dec, data, size);
    if (!dec.file) {
        fprintf(stderr, "error: failed to read audio data as wav (%s)\n", sf_strerror(nullptr));
        return false;
    }
    return decode(dec, pcmf32, pcmf32s, stereo);
}
