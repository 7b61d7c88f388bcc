// mel-test.cpp: the log-mel spectrogram against plain formulas and the Python reference model.
#include "sorvan-mel.h"
#include "shipped-models.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

const std::string REFERENCE = std::string(SORVAN_SOURCE_DIR) + "/tools/reference/sorvan_ref.py";
const std::string PYTHON    = "/usr/bin/python3";
constexpr int N_BINS        = SORVAN_N_FFT / 2 + 1;

bool exists(const std::string &path) {
    return access(path.c_str(), R_OK) == 0;
}

// A triangular bank of n_filters filters evenly spaced on the mel scale from 0 to 8 kHz.
std::vector<float> triangular_bank(int n_filters) {
    auto to_mel      = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
    auto to_hz       = [](double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); };
    const double top = to_mel(SORVAN_SAMPLE_RATE / 2.0);
    std::vector<double> edges(n_filters + 2);
    for (int i = 0; i < n_filters + 2; i++) edges[i] = to_hz(top * i / (n_filters + 1));
    std::vector<float> bank(static_cast<size_t>(n_filters) * N_BINS, 0.0f);
    for (int m = 0; m < n_filters; m++) {
        for (int k = 0; k < N_BINS; k++) {
            const double hz                           = k * double(SORVAN_SAMPLE_RATE) / SORVAN_N_FFT;
            const double rise                         = (hz - edges[m]) / (edges[m + 1] - edges[m]);
            const double fall                         = (edges[m + 2] - hz) / (edges[m + 2] - edges[m + 1]);
            bank[static_cast<size_t>(m) * N_BINS + k] = static_cast<float>(std::max(0.0, std::min(rise, fall)) * 0.01);
        }
    }
    return bank;
}

sorvan_mel_filter_bank view(const std::vector<float> &bank, int n_bins = N_BINS) {
    return {static_cast<int32_t>(bank.size() / n_bins), n_bins, bank.data()};
}

sorvan_mel compute(const std::vector<float> &samples, int n_threads, const std::vector<float> &bank) {
    sorvan_mel mel;
    EXPECT_TRUE(sorvan_mel_compute(samples.data(), static_cast<int>(samples.size()), n_threads, view(bank), mel));
    return mel;
}

std::vector<float> sine_sweep(int n, float f0, float f1) {
    std::vector<float> x(n);
    double phase = 0.0;
    for (int i = 0; i < n; i++) {
        const double f = f0 + (f1 - f0) * i / std::max(1, n - 1);
        phase += 2.0 * M_PI * f / SORVAN_SAMPLE_RATE;
        x[i] = static_cast<float>(0.5 * std::sin(phase));
    }
    return x;
}

std::vector<float> noise(int n, float amplitude, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, amplitude);
    std::vector<float> x(n);
    for (float &v : x) v = dist(rng);
    return x;
}

// ---- the transform ----

// The transform of a frame matches a plain double DFT on every bin: noise,
// a constant and a lone sample at the end of the frame.
TEST(MelFft, MatchesDoubleDft) {
    const int n = SORVAN_N_FFT;
    std::vector<float> impulse(n, 0.0f);
    impulse[n - 1]                     = 1.0f;
    const std::vector<float> signals[] = {noise(n, 1.0f, 7 + n), std::vector<float>(n, 0.5f), impulse};
    for (const std::vector<float> &x : signals) {
        SCOPED_TRACE(x[0]);
        std::vector<float> out(2 * N_BINS, 0.0f);
        sorvan_mel_fft(x.data(), out.data());
        double worst = 0.0;
        for (int k = 0; k < N_BINS; k++) {
            std::complex<double> sum = 0.0;
            for (int j = 0; j < n; j++) sum += double(x[j]) * std::polar(1.0, -2.0 * M_PI * j * k / n);
            worst = std::max(worst, std::abs(sum - std::complex<double>(out[2 * k], out[2 * k + 1])));
        }
        // Single-precision sums of n unit-variance terms: error ~ 1e-7 × sqrt(n) × log n.
        EXPECT_LT(worst, 2e-5 * std::sqrt(double(n))) << "largest deviation " << worst;
    }
}

// ---- frame counts and fixed values ----

TEST(MelCompute, FrameCounts) {
    struct Case {
        int n_samples, n_len_padded, n_len;
    };
    const Case cases[]            = {{480000, 6000, 2999}, {16000, 3100, 99}, {0, 3000, 0},   {1, 3000, 0},
                                     {100, 3000, 1},       {200, 3001, 1},    {201, 3001, 1}, {360, 3002, 2}};
    const std::vector<float> bank = triangular_bank(80);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n_samples);
        const sorvan_mel mel = compute(sine_sweep(c.n_samples, 200, 4000), 2, bank);
        EXPECT_EQ(mel.n_len_padded, c.n_len_padded);
        EXPECT_EQ(mel.n_len, c.n_len);
        EXPECT_EQ(mel.n_bands, 80);
        EXPECT_EQ(mel.data.size(), size_t(80) * c.n_len_padded);
    }
}

// Silence floors every energy, so every value is (-10 + 4) / 4.
TEST(MelCompute, SilenceIsFlat) {
    const std::vector<float> bank = triangular_bank(80);
    for (int n : {0, 150, 16000}) {
        const sorvan_mel mel = compute(std::vector<float>(n, 0.0f), 3, bank);
        for (float v : mel.data) ASSERT_EQ(v, -1.5f) << "n_samples " << n;
    }
}

// Every frame is computed the same way by whichever thread owns it.
TEST(MelCompute, ThreadCountsGiveIdenticalResults) {
    const std::vector<float> bank = triangular_bank(80);
    std::vector<float> x          = sine_sweep(48000, 50, 7000);
    const std::vector<float> n    = noise(48000, 0.05f, 3);
    for (size_t i = 0; i < x.size(); i++) x[i] += n[i];
    const sorvan_mel one = compute(x, 1, bank);
    for (int threads : {2, 3, 4, 8}) {
        SCOPED_TRACE(threads);
        const sorvan_mel many = compute(x, threads, bank);
        ASSERT_EQ(many.data.size(), one.data.size());
        EXPECT_EQ(0, std::memcmp(many.data.data(), one.data.data(), one.data.size() * sizeof(float)));
    }
}

// Frames are transformed several at a time; a frame's values must not depend
// on which of them it is. Dropping the first h hops of the input shifts every
// frame past the reflected head down by h, into another place of its batch,
// and must leave its values bit for bit as they were. The loud burst in the
// middle keeps the global maximum, hence the scaling, the same.
TEST(MelCompute, FramesDoNotDependOnTheirPlace) {
    const std::vector<float> bank = triangular_bank(80);
    std::vector<float> x          = noise(16037, 0.05f, 17);
    const std::vector<float> tone = sine_sweep(3000, 900, 1100);
    for (size_t i = 0; i < tone.size(); i++) x[7000 + i] += tone[i];
    const sorvan_mel whole = compute(x, 2, bank);
    for (int hops : {1, 3, 7, 12}) {
        SCOPED_TRACE(hops);
        const std::vector<float> rest(x.begin() + hops * SORVAN_HOP_LENGTH, x.end());
        const sorvan_mel cut = compute(rest, 2, bank);
        ASSERT_EQ(cut.n_len_padded, whole.n_len_padded - hops);
        // Frame 2 is the first to lie wholly past the 200 reflected samples.
        for (int b = 0; b < 80; b++) {
            const float *want = &whole.data[size_t(b) * whole.n_len_padded + hops + 2];
            const float *got  = &cut.data[size_t(b) * cut.n_len_padded + 2];
            ASSERT_EQ(0, std::memcmp(want, got, (cut.n_len_padded - 2) * sizeof(float))) << "band " << b;
        }
    }
}

// Short inputs reflect only the samples that exist: here the input is exactly
// as long as the data vector, so reading past it is caught by AddressSanitizer,
// and a signal of one sample at index 0 is never reflected (index 0 is skipped).
TEST(MelCompute, ShortInputsStayWithinTheInput) {
    const std::vector<float> bank = triangular_bank(80);
    const sorvan_mel lone_first   = compute({1.0f}, 1, bank);
    for (float v : lone_first.data) ASSERT_TRUE(std::isfinite(v));

    // A single sample at index 5 appears twice: at 205 and reflected at 195.
    std::vector<float> x(6, 0.0f);
    x[5]                 = 1.0f;
    const sorvan_mel mel = compute(x, 1, bank);
    std::vector<float> mirrored(206, 0.0f);
    mirrored[195] = 1.0f;
    mirrored[205] = 1.0f;
    // Same energies as a zero-padded signal holding both impulses, shifted by
    // the 200 head samples: compare frame 0 against a direct computation.
    std::vector<float> in(SORVAN_N_FFT, 0.0f), out(2 * N_BINS, 0.0f);
    for (int j = 0; j < SORVAN_N_FFT; j++) {
        const float w = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * M_PI * j / SORVAN_N_FFT)));
        in[j]         = j < 206 ? w * mirrored[j] : 0.0f;
    }
    sorvan_mel_fft(in.data(), out.data());
    double mmax = -1e20;
    std::vector<double> band(80);
    for (int b = 0; b < 80; b++) {
        double sum = 0.0;
        for (int k = 0; k < N_BINS; k++) {
            sum += (double(out[2 * k]) * out[2 * k] + double(out[2 * k + 1]) * out[2 * k + 1]) * bank[b * N_BINS + k];
        }
        band[b] = std::log10(std::max(sum, 1e-10));
        mmax    = std::max(mmax, band[b]);
    }
    for (int b = 0; b < 80; b++) {
        const double want = (std::max(band[b], mmax - 8.0) + 4.0) / 4.0;
        EXPECT_NEAR(mel.data[size_t(b) * mel.n_len_padded], want, 1e-5) << "band " << b;
    }
}

// The whole spectrogram equals the formula evaluated plainly:
// windowed frame, transform, fused power, every weight of every filter summed
// in groups of four, floor frames, then scaling. The bank has weights at the
// first and last bins and filters that end inside and outside the groups.
TEST(MelCompute, MatchesPlainFormula) {
    std::vector<float> bank = triangular_bank(80);
    auto row                = [&](int b) { return bank.begin() + b * N_BINS; };
    std::fill(row(0), row(1), 1.0f);
    std::fill(row(1), row(2), 0.0f), row(1)[200] = 0.5f;
    std::fill(row(2), row(3), 0.0f), row(2)[0]   = 2.0f;
    std::fill(row(3), row(4), 0.0f), std::fill(row(3) + 195, row(3) + 199, 0.25f);

    const int n_samples        = 1000;
    const std::vector<float> x = noise(n_samples, 0.2f, 21);
    const sorvan_mel mel       = compute(x, 3, bank);

    std::vector<float> padded(n_samples + 480400, 0.0f);
    for (int p = 0; p < 200; p++) padded[p] = x[200 - p];
    std::copy(x.begin(), x.end(), padded.begin() + 200);
    float window[SORVAN_N_FFT];
    for (int j = 0; j < SORVAN_N_FFT; j++) {
        const float c = std::cos(static_cast<float>(2.0 * M_PI * j / SORVAN_N_FFT));
        window[j]     = static_cast<float>(0.5 * (1.0 - static_cast<double>(c)));
    }
    const int m = n_samples + 200, n_frames = (n_samples + 480000) / 160, end = m / 160 + 1;
    std::vector<float> want(size_t(80) * n_frames, -10.0f);
    for (int i = 0; i < end; i++) {
        std::vector<float> in(SORVAN_N_FFT, 0.0f), out(2 * N_BINS, 0.0f);
        for (int j = 0; j < std::min(400, m - 160 * i); j++) in[j] = window[j] * padded[160 * i + j];
        sorvan_mel_fft(in.data(), out.data());
        for (int j = 0; j < N_BINS; j++) out[j] = std::fma(out[2 * j], out[2 * j], out[2 * j + 1] * out[2 * j + 1]);
        for (int b = 0; b < 80; b++) {
            const float *f = &bank[b * N_BINS];
            double sum     = 0.0;
            int j          = 0;
            for (; j < N_BINS - 3; j += 4) {
                sum += out[j] * f[j] + out[j + 1] * f[j + 1] + out[j + 2] * f[j + 2] + out[j + 3] * f[j + 3];
            }
            for (; j < N_BINS; j++) sum += out[j] * f[j];
            want[size_t(b) * n_frames + i] = static_cast<float>(std::log10(std::max(sum, 1e-10)));
        }
    }
    double mmax = -1e20;
    for (float v : want) mmax = std::max(mmax, double(v));
    for (float &v : want) v = static_cast<float>((std::max(double(v), mmax - 8.0) + 4.0) / 4.0);

    // Within a few units in the last place: the compiler may fuse the
    // multiply-adds of the library and of this test differently.
    ASSERT_EQ(mel.data.size(), want.size());
    double worst = 0.0;
    for (size_t i = 0; i < want.size(); i++) worst = std::max(worst, std::fabs(double(mel.data[i]) - want[i]));
    EXPECT_LE(worst, 4e-7) << "first values " << mel.data[0] << " / " << want[0];
}

TEST(MelCompute, RejectsBadInputs) {
    const std::vector<float> bank = triangular_bank(80);
    sorvan_mel mel;
    mel.n_len       = 42;
    const float one = 1.0f;
    EXPECT_FALSE(sorvan_mel_compute(&one, -1, 1, view(bank), mel));
    EXPECT_FALSE(sorvan_mel_compute(&one, INT_MAX - 1000, 1, view(bank), mel)); // rejected before any read
    std::vector<float> wide(80 * (N_BINS + 1), 0.0f);
    EXPECT_FALSE(sorvan_mel_compute(&one, 1, 1, view(wide, N_BINS + 1), mel));
    const sorvan_mel_filter_bank negative = {-1, N_BINS, bank.data()};
    EXPECT_FALSE(sorvan_mel_compute(&one, 1, 1, negative, mel));
    EXPECT_EQ(mel.n_len, 42);
    EXPECT_TRUE(mel.data.empty());
}

// ---- against the Python reference model ----

class TempDir {
  public:
    TempDir() {
        char name[] = "/tmp/sorvan-mel-XXXXXX";
        path_       = mkdtemp(name) ? name : "";
    }
    ~TempDir() {
        if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
    }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

void write_floats(const std::string &path, const std::vector<float> &x) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(x.data()), std::streamsize(x.size() * sizeof(float)));
}

std::vector<float> read_floats(const std::string &path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    std::vector<float> x(f ? size_t(f.tellg()) / sizeof(float) : 0);
    f.seekg(0);
    f.read(reinterpret_cast<char *>(x.data()), std::streamsize(x.size() * sizeof(float)));
    return x;
}

template <typename T>
void put(std::ofstream &f, T v) {
    f.write(reinterpret_cast<const char *>(&v), sizeof v);
}

// A model file that ends after its (empty) vocabulary: enough to carry a filter bank.
void write_bank_model(const std::string &path, const std::vector<float> &bank) {
    std::ofstream f(path, std::ios::binary);
    put<uint32_t>(f, 0x7461726e);
    for (int32_t v : {51865, 1500, 384, 6, 4, 448, 384, 6, 4, 80, 1}) put(f, v);
    put<int32_t>(f, static_cast<int32_t>(bank.size() / N_BINS));
    put<int32_t>(f, N_BINS);
    f.write(reinterpret_cast<const char *>(bank.data()), std::streamsize(bank.size() * sizeof(float)));
    put<int32_t>(f, 0);
}

// The filter bank stored in a model file: header, then n_filters, n_bins, data.
std::vector<float> read_bank(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    int32_t header[14];
    f.read(reinterpret_cast<char *>(header), sizeof header);
    std::vector<float> bank(size_t(header[12]) * header[13]);
    f.read(reinterpret_cast<char *>(bank.data()), std::streamsize(bank.size() * sizeof(float)));
    return header[13] == N_BINS ? bank : std::vector<float>();
}

// The shipped spoken sample (16 kHz mono 16-bit WAV) as floats; empty if absent.
std::vector<float> spoken_sample() {
    std::ifstream f(std::string(SORVAN_SOURCE_DIR) + "/samples/speech-en.wav", std::ios::binary);
    std::vector<char> wav((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t pos = 12;
    while (pos + 8 <= wav.size()) {
        uint32_t size = 0;
        std::memcpy(&size, &wav[pos + 4], 4);
        if (std::string(&wav[pos], 4) == "data") {
            std::vector<float> x(std::min<size_t>(size, wav.size() - pos - 8) / 2);
            for (size_t i = 0; i < x.size(); i++) {
                int16_t v = 0;
                std::memcpy(&v, &wav[pos + 8 + 2 * i], 2);
                x[i] = v / 32768.0f;
            }
            return x;
        }
        pos += 8 + size + (size & 1);
    }
    return {};
}

struct Signal {
    std::string name;
    std::vector<float> samples;
};

// Signals around the padding edges, the spoken sample with noise, and a
// 30-second mix of speech, noise and a sweep.
std::vector<Signal> reference_signals(const std::vector<float> &speech) {
    std::vector<float> noisy      = speech;
    const std::vector<float> hiss = noise(int(noisy.size()), 0.01f, 11);
    for (size_t i = 0; i < noisy.size(); i++) noisy[i] += hiss[i];

    std::vector<float> long_mix         = sine_sweep(480000, 30, 7900);
    const std::vector<float> long_noise = noise(480000, 0.02f, 5);
    for (size_t i = 0; i < long_mix.size(); i++) {
        long_mix[i] = 0.3f * long_mix[i] + long_noise[i] + noisy[i % noisy.size()];
    }
    std::vector<Signal> signals;
    for (int n : {100, 200, 201}) {
        signals.push_back({"sweep-" + std::to_string(n), sine_sweep(n, 300, 6000)});
        // Half a second in, where the voice is already speaking.
        signals.push_back({"speech-" + std::to_string(n), {noisy.begin() + 8000, noisy.begin() + 8000 + n}});
    }
    signals.push_back({"sweep-40000", sine_sweep(40000, 20, 8000)});
    signals.push_back({"speech", noisy});
    signals.push_back({"mix-480000", long_mix});
    return signals;
}

void compare_with_reference(const std::string &model, const std::vector<float> &bank,
                            const std::vector<Signal> &signals, const TempDir &dir) {
    std::string cmd = PYTHON + " '" + REFERENCE + "' mel --model '" + model + "'";
    for (const Signal &s : signals) {
        write_floats(dir.path() + "/" + s.name + ".in", s.samples);
        cmd += " --audio '" + dir.path() + "/" + s.name + ".in' --out '" + dir.path() + "/" + s.name + ".ref'";
    }
    ASSERT_EQ(std::system((cmd + " > /dev/null").c_str()), 0) << cmd;

    for (const Signal &s : signals) {
        const std::vector<float> want = read_floats(dir.path() + "/" + s.name + ".ref");
        for (int threads : {1, 4}) {
            SCOPED_TRACE(s.name + ", threads " + std::to_string(threads));
            const sorvan_mel mel = compute(s.samples, threads, bank);
            ASSERT_EQ(mel.data.size(), want.size());
            double worst = 0.0;
            size_t at    = 0;
            for (size_t i = 0; i < want.size(); i++) {
                const double d = std::fabs(double(mel.data[i]) - want[i]);
                if (d > worst) worst = d, at = i;
            }
            EXPECT_LE(worst, 1e-4) << "largest difference " << worst << " at band " << at / mel.n_len_padded
                                   << ", frame " << at % mel.n_len_padded << ": engine " << mel.data[at]
                                   << ", reference " << want[at] << "; first values " << mel.data[0] << " / "
                                   << want[0];
        }
    }
}

class MelReference : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!exists(PYTHON)) GTEST_SKIP() << PYTHON << " not found";
        speech_ = spoken_sample();
        ASSERT_GT(speech_.size(), 16000u) << "samples/speech-en.wav missing or unreadable";
    }
    TempDir dir_;
    std::vector<float> speech_;
};

TEST_F(MelReference, TriangularBank) {
    const std::vector<float> bank = triangular_bank(80);
    const std::string model       = dir_.path() + "/bank.bin";
    write_bank_model(model, bank);
    compare_with_reference(model, bank, reference_signals(speech_), dir_);
}

TEST_F(MelReference, TrainedModelBank) {
    const std::string &demo       = shipped::DEMO_MODEL;
    const std::vector<float> bank = read_bank(demo);
    ASSERT_EQ(bank.size(), size_t(80) * N_BINS);
    compare_with_reference(demo, bank, reference_signals(speech_), dir_);
}

} // namespace
