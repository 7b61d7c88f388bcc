// mel.cpp: benchmark of the log-mel spectrogram of 30 s of audio against a BLAS-based peer.
//
// The peer computes the same spectrogram as two single-precision matrix
// products with OpenBLAS (windowed frames × DFT matrix, power × filter bank),
// on the same number of threads. Prints times, their ratio and the largest
// difference between the two results as a sanity check.
#include "sorvan-mel.h"

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

namespace {

// A real transform of SORVAN_N_FFT samples has N_FFT / 2 + 1 one-sided bins; for 400 samples that
// is 201.
constexpr int N_BINS    = SORVAN_N_FFT / 2 + 1;
constexpr int N_FILTERS = 80;

// A chirp whose frequency rises from 50 Hz at the start toward 7050 Hz at the end, plus Gaussian
// noise with standard deviation 0.05. The phase is accumulated per sample so the sweep stays
// continuous. Seed 1 makes every run identical.
std::vector<float> test_signal(int n) {
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> x(n);
    double phase = 0.0;
    for (int i = 0; i < n; i++) {
        phase += 2.0 * M_PI * (50.0 + 7000.0 * i / n) / SORVAN_SAMPLE_RATE;
        x[i] = static_cast<float>(0.4 * std::sin(phase)) + noise(rng);
    }
    return x;
}

// The filters are evenly spaced in bins. Filter m rises from bin 2.5m to a peak at 2.5m + 2.5 and
// falls to zero at 2.5m + 5. For m = 0, bins 0 to 5 get 0, 0.4, 0.8, 0.8, 0.4 and 0.
std::vector<float> triangular_bank() {
    std::vector<float> bank(N_FILTERS * N_BINS, 0.0f);
    for (int m = 0; m < N_FILTERS; m++) {
        const double lo = 2.5 * m, mid = lo + 2.5, hi = mid + 2.5;
        for (int k = 0; k < N_BINS; k++) {
            bank[m * N_BINS + k] =
                static_cast<float>(std::max(0.0, std::min((k - lo) / (mid - lo), (hi - k) / (hi - mid))));
        }
    }
    return bank;
}

// Log-mel by matrix products: same padding, window, floor and scaling.
void blas_mel(const std::vector<float> &x, const std::vector<float> &bank, const std::vector<float> &dft,
              std::vector<float> &frames, std::vector<float> &spectrum, std::vector<float> &mel) {
    const int n_samples = static_cast<int>(x.size());
    // The division floors, so a partial last hop makes no frame.
    const int n_frames  = (n_samples + SORVAN_MEL_TAIL_PAD) / SORVAN_HOP_LENGTH;
    std::vector<float> padded(n_samples + SORVAN_MEL_TAIL_PAD + 2 * SORVAN_MEL_HEAD_PAD, 0.0f);
    // The head is mirrored around x[0] without repeating it: p = 0 takes x[HEAD_PAD] and p =
    // HEAD_PAD - 1 takes x[1]. The tail stays zero, and x must hold more than HEAD_PAD samples.
    for (int p = 0; p < SORVAN_MEL_HEAD_PAD; p++) padded[p] = x[SORVAN_MEL_HEAD_PAD - p];
    std::copy(x.begin(), x.end(), padded.begin() + SORVAN_MEL_HEAD_PAD);
    // A periodic Hann window (it divides by N_FFT, not N_FFT - 1), built once on the first call.
    static const std::vector<float> window = [] {
        std::vector<float> w(SORVAN_N_FFT);
        for (int j = 0; j < SORVAN_N_FFT; j++)
            w[j] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * j / SORVAN_N_FFT));
        return w;
    }();
    frames.resize(size_t(n_frames) * SORVAN_N_FFT);
    for (int i = 0; i < n_frames; i++) {
        for (int j = 0; j < SORVAN_N_FFT; j++) {
            frames[size_t(i) * SORVAN_N_FFT + j] = window[j] * padded[size_t(i) * SORVAN_HOP_LENGTH + j];
        }
    }
    spectrum.resize(size_t(n_frames) * 2 * N_BINS);
    // Multiplying frames (n_frames × 400) by the DFT matrix (400 × 402) gives each frame's bins as
    // interleaved real and imaginary pairs.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n_frames, 2 * N_BINS, SORVAN_N_FFT, 1.0f, frames.data(),
                SORVAN_N_FFT, dft.data(), 2 * N_BINS, 0.0f, spectrum.data(), 2 * N_BINS);
    // Compacts the buffer in place: entry i reads entries 2i and 2i + 1, which are never behind
    // the write position, so no unread value is overwritten. Each frame ends up with N_BINS powers
    // at the front.
    for (size_t i = 0; i < size_t(n_frames) * N_BINS; i++) {
        spectrum[i] = spectrum[2 * i] * spectrum[2 * i] + spectrum[2 * i + 1] * spectrum[2 * i + 1];
    }
    mel.resize(size_t(N_FILTERS) * n_frames);
    // Multiplying the bank (80 × 201) by the transposed power rows gives mel as 80 rows of
    // n_frames values.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, N_FILTERS, n_frames, N_BINS, 1.0f, bank.data(), N_BINS,
                spectrum.data(), N_BINS, 0.0f, mel.data(), n_frames);
    // Takes log10 with a floor of 1e-10 while tracking the maximum. Then every value is clamped to
    // at most 8 below that maximum, shifted by 4 and divided by 4. With a maximum of 2, the floor
    // is -6 and maps to -0.5, and 2 maps to 1.5.
    float mmax = -1e20f;
    for (float &v : mel) mmax = std::max(mmax, v = std::log10(std::max(v, 1e-10f)));
    for (float &v : mel) v = (std::max(v, mmax - 8.0f) + 4.0f) / 4.0f;
}

// Real and imaginary DFT rows interleaved per bin: (400, 2 × 201).
std::vector<float> dft_matrix() {
    std::vector<float> m(size_t(SORVAN_N_FFT) * 2 * N_BINS);
    for (int j = 0; j < SORVAN_N_FFT; j++) {
        for (int k = 0; k < N_BINS; k++) {
            // Reducing j·k modulo N_FFT keeps the angle below 2π without changing its cosine or
            // sine.
            const double a                        = 2.0 * M_PI * ((j * k) % SORVAN_N_FFT) / SORVAN_N_FFT;
            m[size_t(j) * 2 * N_BINS + 2 * k]     = static_cast<float>(std::cos(a));
            // The sine is negated, which gives the e^(-ia) kernel of the forward transform.
            m[size_t(j) * 2 * N_BINS + 2 * k + 1] = static_cast<float>(-std::sin(a));
        }
    }
    return m;
}

// Best of five runs, in milliseconds.
double best_ms(const std::function<void()> &run) {
    double best = 1e30;
    for (int r = 0; r < 5; r++) {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        const auto t1 = std::chrono::steady_clock::now();
        best          = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return best;
}

} // namespace

int main() {
    const std::vector<float> x           = test_signal(30 * SORVAN_SAMPLE_RATE);
    const std::vector<float> bank        = triangular_bank();
    const std::vector<float> dft         = dft_matrix();
    // filters points into bank, so bank must outlive it.
    const sorvan_mel_filter_bank filters = {N_FILTERS, N_BINS, bank.data()};
    std::vector<float> frames, spectrum, peer;
    sorvan_mel mel;

    // Uses the same frame-count formula as blas_mel.
    std::printf("log-mel of 30 s (%d frames, %d bands); peer: OpenBLAS DFT and filter products\n",
                (int(x.size()) + SORVAN_MEL_TAIL_PAD) / SORVAN_HOP_LENGTH, N_FILTERS);
    for (int threads : {1, 2}) {
        // Each pass gives OpenBLAS the same thread count as the engine.
        openblas_set_num_threads(threads);
        const double engine = best_ms([&] { sorvan_mel_compute(x.data(), int(x.size()), threads, filters, mel); });
        const double blas   = best_ms([&] { blas_mel(x, bank, dft, frames, spectrum, peer); });
        double worst        = 0.0;
        // Values are compared by index, so both results must have the same filter-major layout and
        // at least mel.data.size() entries.
        for (size_t i = 0; i < mel.data.size(); i++) worst = std::max(worst, double(std::fabs(mel.data[i] - peer[i])));
        std::printf("threads %d: engine %8.2f ms, peer %8.2f ms, engine/peer %.2f (max difference %.2e)\n", threads,
                    engine, blas, engine / blas, worst);
    }
    return 0;
}
