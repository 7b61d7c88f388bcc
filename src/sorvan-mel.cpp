// sorvan-mel.cpp: log-mel spectrogram of a whole recording, on several threads.
//
// Each frame of 400 samples is windowed, transformed by a mixed-radix FFT
// (radix 2 down to 25 points, then a direct transform), turned into power,
// weighted by the model's filter bank and taken to log10. A final pass
// clamps everything to 8 decades below the global maximum and rescales.
// The results are bit-identical for every thread count: each frame is
// computed the same way whichever thread owns it.
#include "sorvan-mel.h"
#include "sorvan-log.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <thread>

namespace {

constexpr float MEL_FLOOR_LOG  = -10.0f; // log10 of the smallest energy kept
constexpr double DYNAMIC_RANGE = 8.0;    // decades kept below the maximum

// Length of the direct transform at the bottom of the recursion for 400 points.
constexpr int N_DIRECT = 25;

// Sine, cosine and periodic Hann window over one period of 400 points, and
// the same sine and cosine entries laid out as the 25-point transform reads
// them (row j, column k: entry (j × k × 16) mod 400), so that its loop over k
// runs on contiguous memory and vectorises.
struct mel_tables {
    float sine[SORVAN_N_FFT];
    float cosine[SORVAN_N_FFT];
    float window[SORVAN_N_FFT];
    float direct_cos[N_DIRECT][N_DIRECT];
    float direct_sin[N_DIRECT][N_DIRECT];

    mel_tables() {
        for (int i = 0; i < SORVAN_N_FFT; i++) {
            const float theta = static_cast<float>(2.0 * M_PI * i / SORVAN_N_FFT);
            sine[i]           = std::sin(theta);
            cosine[i]         = std::cos(theta);
            window[i]         = static_cast<float>(0.5 * (1.0 - static_cast<double>(cosine[i])));
        }
        const int step = SORVAN_N_FFT / N_DIRECT;
        for (int j = 0; j < N_DIRECT; j++) {
            for (int k = 0; k < N_DIRECT; k++) {
                direct_cos[j][k] = cosine[(j * k * step) % SORVAN_N_FFT];
                direct_sin[j][k] = sine[(j * k * step) % SORVAN_N_FFT];
            }
        }
    }
};

// Built on first use; initialisation of a function-local static is thread-safe.
const mel_tables &tables() {
    static const mel_tables t;
    return t;
}

// The 25-point direct transform. Every output k still sums its terms in order
// of j, so the result equals the generic loop below bit for bit.
void dft_25(const float *x, float *out) {
    const mel_tables &t = tables();
    float re[N_DIRECT]  = {};
    float im[N_DIRECT]  = {};
    for (int j = 0; j < N_DIRECT; j++) {
        for (int k = 0; k < N_DIRECT; k++) {
            re[k] += x[j] * t.direct_cos[j][k];
            im[k] -= x[j] * t.direct_sin[j][k];
        }
    }
    for (int k = 0; k < N_DIRECT; k++) {
        out[2 * k]     = re[k];
        out[2 * k + 1] = im[k];
    }
}

// Direct transform of an odd length n (25 at the bottom of the recursion).
// Table indices advance by k × (400 / n) and wrap, so one 400-entry table serves.
void dft(const float *x, int n, float *out) {
    if (n == N_DIRECT) {
        dft_25(x, out);
        return;
    }
    const mel_tables &t = tables();
    const int step      = SORVAN_N_FFT / n;
    for (int k = 0; k < n; k++) {
        float re = 0.0f;
        float im = 0.0f;
        int idx  = 0;
        for (int j = 0; j < n; j++) {
            re += x[j] * t.cosine[idx];
            im -= x[j] * t.sine[idx];
            // k × step < 400, so one subtraction reduces the index modulo 400.
            idx += k * step;
            if (idx >= SORVAN_N_FFT) idx -= SORVAN_N_FFT;
        }
        out[2 * k]     = re;
        out[2 * k + 1] = im;
    }
}

// The analysed signal, without copying the input: 200 reflected samples
// (input samples 200 … 1, zero where the input is shorter), the input, then
// zeros. Only its first n_samples + 200 positions can be non-zero.
struct padded_signal {
    float head[SORVAN_MEL_HEAD_PAD];
    const float *samples;
    int n_samples;

    float at(int pos) const {
        if (pos < SORVAN_MEL_HEAD_PAD) return head[pos];
        pos -= SORVAN_MEL_HEAD_PAD;
        return pos < n_samples ? samples[pos] : 0.0f;
    }
};

padded_signal pad_signal(const float *samples, int n_samples) {
    padded_signal signal{{}, samples, n_samples};
    for (int p = 0; p < SORVAN_MEL_HEAD_PAD; p++) {
        const int src  = SORVAN_MEL_HEAD_PAD - p;
        signal.head[p] = src < n_samples ? samples[src] : 0.0f;
    }
    return signal;
}

// Window one frame into in[0 … 399]: samples past the meaningful end m are zero.
void window_frame(const padded_signal &signal, int m, int frame, float *in) {
    const mel_tables &t = tables();
    const int offset    = frame * SORVAN_HOP_LENGTH;
    const int k         = std::min(SORVAN_N_FFT, m - offset);
    if (offset >= SORVAN_MEL_HEAD_PAD) {
        // Past the head, the frame lies in the input (k never reaches past m).
        const float *x = signal.samples + (offset - SORVAN_MEL_HEAD_PAD);
        for (int j = 0; j < k; j++) in[j] = t.window[j] * x[j];
    } else {
        for (int j = 0; j < k; j++) in[j] = t.window[j] * signal.at(offset + j);
    }
    if (k < SORVAN_N_FFT) std::fill(in + k, in + 2 * SORVAN_N_FFT, 0.0f);
}

// The bins [begin, end) of one filter outside of which every weight is zero;
// begin is a multiple of 4 so that the groups of four stay where they are.
struct band_span {
    int begin;
    int end;
};

// Spans of every filter of the bank. Skipping zero weights leaves every sum
// bit for bit as it is: a group of zero products adds +0, which changes no
// partial sum (for finite power).
std::vector<band_span> filter_spans(const sorvan_mel_filter_bank &filters) {
    std::vector<band_span> spans(filters.n_filters, band_span{0, 0});
    for (int b = 0; b < filters.n_filters; b++) {
        const float *f = filters.data + static_cast<size_t>(b) * filters.n_bins;
        int first = filters.n_bins, last = -1;
        for (int j = 0; j < filters.n_bins; j++) {
            if (f[j] != 0.0f) first = std::min(first, j), last = j;
        }
        if (last >= 0) spans[b] = {first / 4 * 4, last + 1};
    }
    return spans;
}

// Log10 energy of one band: power (n_bins) weighted by the filter, summed in
// double precision over groups of four single-precision products (bins below
// the last multiple of 4 that is at least n_bins - 3), then bin by bin.
float band_log_energy(const float *power, const float *filter, int n_bins, band_span span) {
    const int tail = n_bins > 3 ? n_bins / 4 * 4 : 0;
    double sum     = 0.0;
    int j          = span.begin;
    for (; j < std::min(tail, span.end); j += 4) {
        sum += power[j] * filter[j] + power[j + 1] * filter[j + 1] + power[j + 2] * filter[j + 2] +
               power[j + 3] * filter[j + 3];
    }
    for (j = std::max(j, tail); j < span.end; j++) sum += power[j] * filter[j];
    return static_cast<float>(std::log10(std::max(sum, 1e-10)));
}

// What every worker shares, read-only except for its own frames of mel.
struct mel_job {
    padded_signal signal;
    int m; // positions of the signal that can be non-zero (input + head padding)
    int n_threads;
    const sorvan_mel_filter_bank *filters;
    std::vector<band_span> spans; // one per filter
    sorvan_mel *mel;
};

// Worker ith: frames ith, ith + n_threads, … of the spectrogram. Frames at or
// past the end of the meaningful samples hold only padding and get the floor.
void mel_worker(int ith, const mel_job &job) {
    std::vector<float> in(2 * SORVAN_N_FFT, 0.0f);
    std::vector<float> out(8 * SORVAN_N_FFT, 0.0f);
    sorvan_mel &mel                       = *job.mel;
    const sorvan_mel_filter_bank &filters = *job.filters;
    const int end                         = std::min(mel.n_len_padded, job.m / SORVAN_HOP_LENGTH + 1);

    int i = ith;
    for (; i < end; i += job.n_threads) {
        window_frame(job.signal, job.m, i, in.data());
        sorvan_mel_fft(in.data(), SORVAN_N_FFT, out.data());
        // Power in place: bin j reads 2j and 2j + 1, never below j.
        for (int j = 0; j < filters.n_bins; j++) {
            out[j] = std::fma(out[2 * j], out[2 * j], out[2 * j + 1] * out[2 * j + 1]);
        }
        for (int b = 0; b < mel.n_bands; b++) {
            const float *filter = filters.data + static_cast<size_t>(b) * filters.n_bins;
            mel.data[static_cast<size_t>(b) * mel.n_len_padded + i] =
                band_log_energy(out.data(), filter, filters.n_bins, job.spans[b]);
        }
    }
    for (; i < mel.n_len_padded; i += job.n_threads) {
        for (int b = 0; b < mel.n_bands; b++) mel.data[static_cast<size_t>(b) * mel.n_len_padded + i] = MEL_FLOOR_LOG;
    }
}

// Clamp to DYNAMIC_RANGE decades below the maximum and map to about [-1, 1].
void scale_mel(sorvan_mel &mel) {
    double mmax = -1e20;
    for (float v : mel.data) mmax = std::max(mmax, static_cast<double>(v));
    const double floor = mmax - DYNAMIC_RANGE;
    for (float &v : mel.data) v = static_cast<float>((std::max(static_cast<double>(v), floor) + 4.0) / 4.0);
}

bool check_inputs(const char *func, int n_samples, const sorvan_mel_filter_bank &filters) {
    // The padded length and every frame offset must fit in an int.
    if (n_samples < 0 || n_samples > INT_MAX - SORVAN_MEL_TAIL_PAD - 2 * SORVAN_MEL_HEAD_PAD) {
        SORVAN_LOG_ERROR("%s: failed to compute spectrogram: invalid sample count %d\n", func, n_samples);
        return false;
    }
    if (filters.n_filters < 0 || filters.n_bins < 0 || filters.n_bins > SORVAN_N_FFT / 2 + 1 ||
        (filters.n_filters > 0 && filters.n_bins > 0 && filters.data == nullptr)) {
        SORVAN_LOG_ERROR("%s: failed to compute spectrogram: filter bank of %d x %d does not fit %d-point frames\n",
                         func, filters.n_filters, filters.n_bins, SORVAN_N_FFT);
        return false;
    }
    return true;
}

} // namespace

void sorvan_mel_fft(float *x, int n, float *out) {
    if (n == 1) {
        out[0] = x[0];
        out[1] = 0.0f;
        return;
    }
    if (n % 2 == 1) {
        dft(x, n, out);
        return;
    }
    // Halves are staged after the input and transformed after the output;
    // the even result stays intact while the odd half recurses beyond it.
    const int h     = n / 2;
    float *half     = x + n;
    float *even_out = out + 2 * n;
    float *odd_out  = even_out + n;
    for (int i = 0; i < h; i++) half[i] = x[2 * i];
    sorvan_mel_fft(half, h, even_out);
    for (int i = 0; i < h; i++) half[i] = x[2 * i + 1];
    sorvan_mel_fft(half, h, odd_out);

    const mel_tables &t = tables();
    const int step      = SORVAN_N_FFT / n;
    for (int k = 0; k < h; k++) {
        const float c    = t.cosine[k * step];
        const float s    = t.sine[k * step];
        const float re_e = even_out[2 * k];
        const float im_e = even_out[2 * k + 1];
        const float re_o = odd_out[2 * k];
        const float im_o = odd_out[2 * k + 1];

        out[2 * k]           = re_e + c * re_o + s * im_o;
        out[2 * k + 1]       = im_e + c * im_o - s * re_o;
        out[2 * (k + h)]     = re_e - c * re_o - s * im_o;
        out[2 * (k + h) + 1] = im_e - c * im_o + s * re_o;
    }
}

bool sorvan_mel_compute(const float *samples, int n_samples, int n_threads, const sorvan_mel_filter_bank &filters,
                        sorvan_mel &mel) {
    if (!check_inputs(__func__, n_samples, filters)) return false;

    mel.n_bands      = filters.n_filters;
    mel.n_len_padded = (n_samples + SORVAN_MEL_TAIL_PAD) / SORVAN_HOP_LENGTH;
    mel.n_len        = 1 + (n_samples - SORVAN_MEL_HEAD_PAD) / SORVAN_HOP_LENGTH;
    mel.data.assign(static_cast<size_t>(mel.n_bands) * mel.n_len_padded, 0.0f);

    // More threads than frames would only start idle workers.
    n_threads = std::max(1, std::min(n_threads, static_cast<int>(mel.n_len_padded)));
    const mel_job job{pad_signal(samples, n_samples),
                      n_samples + SORVAN_MEL_HEAD_PAD,
                      n_threads,
                      &filters,
                      filter_spans(filters),
                      &mel};
    std::vector<std::thread> workers;
    workers.reserve(n_threads - 1);
    try {
        for (int ith = 1; ith < n_threads; ith++) workers.emplace_back(mel_worker, ith, std::cref(job));
    } catch (...) {
        // Workers already running still write into mel: wait for them first.
        for (std::thread &w : workers) w.join();
        throw;
    }
    mel_worker(0, job);
    for (std::thread &w : workers) w.join();

    scale_mel(mel);
    return true;
}
