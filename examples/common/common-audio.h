// common-audio.h: decoding audio files and in-memory audio images to 16 kHz float samples.
//
// WAV, FLAC, MP3 and Ogg Vorbis are decoded with libsndfile and resampled
// with libsoxr. A file name and a byte buffer have separate entry points,
// so bytes received from a client are never taken for a path.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Sample rate of every decoded buffer.
constexpr int COMMON_SAMPLE_RATE = 16000;

// Memory budget of a decoding: at most this many samples of the source (all
// channels) and of the 16 kHz result, about 9 hours of mono 16 kHz audio
// (2 GiB of floats each). Longer input is refused, not allocated.
constexpr size_t COMMON_MAX_SAMPLES = size_t(1) << 29;

// Decode the file `fname`, or all of standard input when `fname` is "-",
// into `pcmf32` (mono, COMMON_SAMPLE_RATE). With `stereo`, `pcmf32` holds
// left + right (the sum, not the mean) and `pcmf32s` becomes exactly two
// buffers, left then right; without it, `pcmf32` is the mean of the
// channels and `pcmf32s` is left alone. Returns false after printing one
// line to standard error (undecodable data, or more than
// COMMON_MAX_SAMPLES samples); the buffers may then hold partial content.
bool read_audio_data(const std::string &fname, std::vector<float> &pcmf32, std::vector<std::vector<float>> &pcmf32s,
                     bool stereo);

// The same for an audio image of `size` bytes held in memory (an upload, or
// bytes read from a pipe). The bytes are only ever decoded, never opened.
bool read_audio_buffer(const void *data, size_t size, std::vector<float> &pcmf32,
                       std::vector<std::vector<float>> &pcmf32s, bool stereo);
