// common-audio-test.cpp: decoding the audio fixtures (four formats, mono and stereo,
// several rates) from files, memory and standard input, and the failure messages.
#include "common-audio.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const std::string k_audio = std::string(SORVAN_TEST_DATA_DIR) + "/audio/";

std::vector<unsigned char> file_bytes(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Amplitude of the component at `freq` Hz of 16 kHz samples: a Hann-windowed
// projection onto a complex exponential, in double precision. Skips `skip`
// samples at each end, where codec delay, padding and resampler edges live.
double tone_amplitude(const std::vector<float> &x, double freq, size_t skip) {
    const size_t n = x.size() - 2 * skip;
    double c = 0.0, s = 0.0, weight = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double w     = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n - 1));
        const double phase = 2.0 * M_PI * freq * static_cast<double>(i) / COMMON_SAMPLE_RATE;
        c += w * x[skip + i] * std::cos(phase);
        s += w * x[skip + i] * std::sin(phase);
        weight += w;
    }
    return 2.0 * std::sqrt(c * c + s * s) / weight;
}

// Expects a clean tone: `amp` at `freq` within 3 %, and little energy four
// frequency bins of the analysed span to either side or at `absent` Hz.
void expect_tone(const std::vector<float> &x, double freq, double amp, double absent, size_t skip) {
    const double bin = static_cast<double>(COMMON_SAMPLE_RATE) / static_cast<double>(x.size() - 2 * skip);
    EXPECT_NEAR(tone_amplitude(x, freq, skip), amp, 0.03 * amp) << "at " << freq << " Hz";
    EXPECT_LT(tone_amplitude(x, freq - 4 * bin, skip), 0.02 * amp);
    EXPECT_LT(tone_amplitude(x, freq + 4 * bin, skip), 0.02 * amp);
    EXPECT_LT(tone_amplitude(x, absent, skip), 0.02 * amp) << "at " << absent << " Hz";
}

// The 16-bit samples of a canonical PCM WAV file, read without libsndfile.
std::vector<float> wav_pcm16(const std::string &path) {
    const std::vector<unsigned char> bytes = file_bytes(path);
    std::vector<float> out;
    for (size_t pos = 12; pos + 8 <= bytes.size();) {
        const uint32_t size = bytes[pos + 4] | bytes[pos + 5] << 8 | bytes[pos + 6] << 16 | bytes[pos + 7] << 24;
        if (memcmp(&bytes[pos], "data", 4) == 0) {
            for (size_t i = pos + 8; i + 1 < pos + 8 + size && i + 1 < bytes.size(); i += 2) {
                out.push_back(static_cast<int16_t>(bytes[i] | bytes[i + 1] << 8) / 32768.0f);
            }
            break;
        }
        pos += 8 + size;
    }
    return out;
}

struct decoded {
    bool ok = false;
    std::vector<float> mono;
    std::vector<std::vector<float>> channels;
};

decoded decode_file(const std::string &name, bool stereo) {
    decoded d;
    d.ok = read_audio_data(k_audio + name, d.mono, d.channels, stereo);
    return d;
}

// ---- files, one per format ----

TEST(ReadAudio, MonoWavAt16kIsTheSamplesThemselves) {
    const decoded d = decode_file("tone-440-mono-16k.wav", false);
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(d.mono.size(), 16000u);
    EXPECT_TRUE(d.channels.empty());
    const std::vector<float> pcm = wav_pcm16(k_audio + "tone-440-mono-16k.wav");
    ASSERT_EQ(pcm.size(), 16000u);
    EXPECT_EQ(d.mono, pcm);
    expect_tone(d.mono, 440, 0.5, 1000, 0);
}

struct format_case {
    const char *file;
    size_t min_len, max_len; // decoded length at 16 kHz
    size_t skip;             // samples left out of the tone analysis at each end
    double left_freq, left_amp, right_freq, right_amp;
};

// Stereo sources carry 440 Hz at 0.5 on the left and 1000 Hz at 0.25 on the
// right; the MP3 is mono 440 Hz (both "channels" are the same tone).
const format_case k_formats[] = {
    {"tones-440-1000-stereo-44k.flac", 8000, 8000, 160, 440, 0.5, 1000, 0.25},
    {"tones-440-1000-stereo-48k.ogg", 8000, 8000, 160, 440, 0.5, 1000, 0.25},
    // MP3 adds encoder delay and pads the last frame (1152 samples at 22.05 kHz ~ 836 at 16 kHz).
    // The encoded tone peaks at 0.475, as sox's own decoder also reads it.
    {"tone-440-mono-22k.mp3", 16000, 16000 + 2 * 836, 2000, 440, 0.475, 440, 0.475},
};

TEST(ReadAudio, StereoKeepsBothChannelsAndSumsThem) {
    for (const format_case &c : k_formats) {
        SCOPED_TRACE(c.file);
        const decoded d = decode_file(c.file, true);
        ASSERT_TRUE(d.ok);
        EXPECT_GE(d.mono.size(), c.min_len);
        EXPECT_LE(d.mono.size(), c.max_len);
        ASSERT_EQ(d.channels.size(), 2u);
        ASSERT_EQ(d.channels[0].size(), d.mono.size());
        ASSERT_EQ(d.channels[1].size(), d.mono.size());
        for (size_t i = 0; i < d.mono.size(); ++i) {
            ASSERT_EQ(d.mono[i], d.channels[0][i] + d.channels[1][i]) << "sample " << i;
        }
        if (c.left_freq != c.right_freq) {
            expect_tone(d.channels[0], c.left_freq, c.left_amp, c.right_freq, c.skip);
            expect_tone(d.channels[1], c.right_freq, c.right_amp, c.left_freq, c.skip);
        } else {
            expect_tone(d.channels[0], c.left_freq, c.left_amp, 1000, c.skip);
            EXPECT_EQ(d.channels[0], d.channels[1]); // a mono source feeds both channels
        }
    }
}

TEST(ReadAudio, MonoOutputIsTheMeanOfTheChannels) {
    for (const format_case &c : k_formats) {
        SCOPED_TRACE(c.file);
        decoded d;
        d.channels = {{1.0f}}; // left alone without stereo
        d.ok       = read_audio_data(k_audio + c.file, d.mono, d.channels, false);
        ASSERT_TRUE(d.ok);
        EXPECT_GE(d.mono.size(), c.min_len);
        EXPECT_LE(d.mono.size(), c.max_len);
        EXPECT_EQ(d.channels, (std::vector<std::vector<float>>{{1.0f}}));
        if (c.left_freq != c.right_freq) {
            EXPECT_NEAR(tone_amplitude(d.mono, c.left_freq, c.skip), c.left_amp / 2, 0.03 * c.left_amp / 2);
            EXPECT_NEAR(tone_amplitude(d.mono, c.right_freq, c.skip), c.right_amp / 2, 0.03 * c.right_amp / 2);
        } else {
            expect_tone(d.mono, c.left_freq, c.left_amp, 1000, c.skip);
        }
    }
}

TEST(ReadAudio, EqualStereoChannelsGiveTwiceTheValue) {
    const decoded d = decode_file("tone-440-equal-stereo-8k.wav", true);
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(d.mono.size(), 4000u); // 2000 frames at 8 kHz
    ASSERT_EQ(d.channels.size(), 2u);
    EXPECT_EQ(d.channels[0], d.channels[1]);
    for (size_t i = 0; i < d.mono.size(); ++i) ASSERT_EQ(d.mono[i], 2.0f * d.channels[0][i]);
    expect_tone(d.channels[0], 440, 0.25, 1000, 160);
    expect_tone(d.mono, 440, 0.5, 1000, 160);

    decoded m;
    m.ok = read_audio_data(k_audio + "tone-440-equal-stereo-8k.wav", m.mono, m.channels, false);
    ASSERT_TRUE(m.ok);
    ASSERT_EQ(m.mono.size(), 4000u);
    for (size_t i = 0; i < m.mono.size(); ++i) ASSERT_FLOAT_EQ(m.mono[i], d.channels[0][i]);
}

TEST(ReadAudio, MonoSourceWithStereoDuplicatesIt) {
    const decoded d = decode_file("tone-440-mono-16k.wav", true);
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(d.channels.size(), 2u);
    EXPECT_EQ(d.channels[0], d.channels[1]);
    ASSERT_EQ(d.mono.size(), 16000u);
    for (size_t i = 0; i < d.mono.size(); ++i) ASSERT_EQ(d.mono[i], 2.0f * d.channels[0][i]);
}

// ---- memory buffers ----

TEST(ReadAudioBuffer, DecodesLikeTheFile) {
    for (const char *name : {"tone-440-mono-16k.wav", "tones-440-1000-stereo-44k.flac", "tone-440-mono-22k.mp3",
                             "tones-440-1000-stereo-48k.ogg"}) {
        SCOPED_TRACE(name);
        const std::vector<unsigned char> bytes = file_bytes(k_audio + name);
        ASSERT_FALSE(bytes.empty());
        decoded from_memory;
        from_memory.ok = read_audio_buffer(bytes.data(), bytes.size(), from_memory.mono, from_memory.channels, true);
        const decoded from_file = decode_file(name, true);
        ASSERT_TRUE(from_memory.ok);
        EXPECT_EQ(from_memory.mono, from_file.mono);
        EXPECT_EQ(from_memory.channels, from_file.channels);
    }
}

TEST(ReadAudioBuffer, RejectsBytesThatAreNotAudio) {
    const struct {
        const char *what;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"text", file_bytes(k_audio + "not-audio.wav")},
        {"empty", {}},
        {"a truncated header",
         [] {
             std::vector<unsigned char> b = file_bytes(k_audio + "tone-440-mono-16k.wav");
             b.resize(20);
             return b;
         }()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> mono;
        std::vector<std::vector<float>> channels;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(read_audio_buffer(c.bytes.data(), c.bytes.size(), mono, channels, false));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("error: failed to read audio data as wav (", 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    }
}

TEST(ReadAudioBuffer, TruncatedDataKeepsWhatIsThere) {
    // A WAV whose data chunk is cut short decodes to the samples present.
    std::vector<unsigned char> bytes = file_bytes(k_audio + "tone-440-mono-16k.wav");
    bytes.resize(44 + 2 * 1000);
    std::vector<float> mono;
    std::vector<std::vector<float>> channels;
    ASSERT_TRUE(read_audio_buffer(bytes.data(), bytes.size(), mono, channels, false));
    ASSERT_GE(mono.size(), 1000u);
    const decoded whole = decode_file("tone-440-mono-16k.wav", false);
    for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(mono[i], whole.mono[i]);
}

// Headers claim lengths the data does not hold: buffers follow the data decoded, never the claim.
TEST(ReadAudioBuffer, FlacHeaderClaimingFarMoreSamplesDecodesTheDataThere) {
    std::vector<unsigned char> bytes = file_bytes(k_audio + "tones-440-1000-stereo-44k.flac");
    ASSERT_EQ(memcmp(bytes.data(), "fLaC", 4), 0);
    ASSERT_EQ(bytes[4] & 0x7F, 0); // the first block is the stream information
    // Its 36-bit total sample count spans the low nibble of byte 21 and bytes 22-25: 2^36 - 1.
    bytes[21] |= 0x0F;
    for (size_t i = 22; i <= 25; ++i) bytes[i] = 0xFF;
    const decoded whole = decode_file("tones-440-1000-stereo-44k.flac", true);
    std::vector<float> mono;
    std::vector<std::vector<float>> channels;
    ASSERT_TRUE(read_audio_buffer(bytes.data(), bytes.size(), mono, channels, true));
    EXPECT_EQ(mono.size(), whole.mono.size());
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[1].size(), whole.mono.size());
}

// A 16-bit mono WAV image of `frames` zero samples that says it was recorded at `rate` Hz.
std::vector<unsigned char> silent_wav(uint32_t rate, uint32_t frames) {
    std::vector<unsigned char> b;
    auto text = [&](const char *s) { b.insert(b.end(), s, s + 4); };
    auto u32  = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back((unsigned char)(v >> (8 * i)));
    };
    auto u16 = [&](uint16_t v) {
        b.push_back((unsigned char)v);
        b.push_back((unsigned char)(v >> 8));
    };
    text("RIFF");
    u32(36 + 2 * frames);
    text("WAVE");
    text("fmt ");
    u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
    text("data");
    u32(2 * frames);
    b.resize(b.size() + 2 * frames, 0);
    return b;
}

// A header with no whole frame after it decodes to nothing, at the output rate as at any other.
TEST(ReadAudioBuffer, WavWithoutFramesDecodesToNothing) {
    for (const uint32_t rate : {16000u, 44100u}) {
        SCOPED_TRACE(rate);
        const std::vector<unsigned char> bytes = silent_wav(rate, 0);
        std::vector<float> mono                = {1.0f};
        std::vector<std::vector<float>> channels;
        ASSERT_TRUE(read_audio_buffer(bytes.data(), bytes.size(), mono, channels, true));
        EXPECT_TRUE(mono.empty());
        ASSERT_EQ(channels.size(), 2u);
        EXPECT_TRUE(channels[0].empty());
    }
}

// At 1 Hz each frame becomes 16000 samples: 40000 frames (80 kB) would need 640 million.
TEST(ReadAudioBuffer, LengthAfterResamplingBeyondTheBudgetIsRefused) {
    const std::vector<unsigned char> bytes = silent_wav(1, 40000);
    std::vector<float> mono;
    std::vector<std::vector<float>> channels;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(read_audio_buffer(bytes.data(), bytes.size(), mono, channels, false));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "error: failed to read the frames of the audio data (more than 536870912 samples at 16000 Hz)\n");
    EXPECT_LT(mono.capacity(), 1000000u) << "nothing of that size was allocated";

    const std::vector<unsigned char> small = silent_wav(1, 3); // 48000 samples is fine
    ASSERT_TRUE(read_audio_buffer(small.data(), small.size(), mono, channels, false));
    EXPECT_EQ(mono.size(), 48000u);
}

// ---- files that fail ----

TEST(ReadAudio, FailuresPrintOneLine) {
    for (const std::string &name : {k_audio + "not-audio.wav", k_audio + "missing.wav", k_audio}) {
        SCOPED_TRACE(name);
        std::vector<float> mono;
        std::vector<std::vector<float>> channels;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(read_audio_data(name, mono, channels, true));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("error: failed to read audio data as wav (", 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    }
}

TEST(ReadAudio, FileNameIsNeverDecodedAsBytes) {
    // The bytes of a valid WAV given as a name are a (missing) path, nothing more.
    const std::vector<unsigned char> bytes = file_bytes(k_audio + "tone-440-equal-stereo-8k.wav");
    const std::string name(bytes.begin(), bytes.end());
    std::vector<float> mono;
    std::vector<std::vector<float>> channels;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(read_audio_data(name, mono, channels, false));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("error: failed to read audio data as wav (", 0), 0u) << err;
    EXPECT_TRUE(mono.empty());
}

// ---- standard input ----

// Runs read_audio_data("-") with standard input taken from `path`.
decoded decode_stdin_from(const std::string &path, std::string &err) {
    fflush(stdin);
    const int saved = dup(STDIN_FILENO);
    const int fd    = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    dup2(fd, STDIN_FILENO);
    close(fd);
    clearerr(stdin);

    decoded d;
    testing::internal::CaptureStderr();
    d.ok = read_audio_data("-", d.mono, d.channels, false);
    err  = testing::internal::GetCapturedStderr();

    dup2(saved, STDIN_FILENO);
    close(saved);
    clearerr(stdin);
    return d;
}

TEST(ReadAudioStdin, DecodesAllOfStandardInput) {
    const std::string path = k_audio + "tones-440-1000-stereo-44k.flac";
    std::string err;
    const decoded d = decode_stdin_from(path, err);
    ASSERT_TRUE(d.ok) << err;
    EXPECT_EQ(err, "read_audio_data: read " + std::to_string(file_bytes(path).size()) + " bytes from stdin\n");
    EXPECT_EQ(d.mono, decode_file("tones-440-1000-stereo-44k.flac", false).mono);
}

TEST(ReadAudioStdin, EmptyInputFails) {
    std::string err;
    const decoded d = decode_stdin_from("/dev/null", err);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(err.rfind("Error: failed to open audio data from stdin (", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

} // namespace
