// sorvan-mel.cpp: log-mel spectrogram of a whole recording, on several threads.
//
// Frames go through the pipeline in batches of N_LANES, one frame per lane of
// vector-typed values, so that each step works on all frames of a batch at
// once. Each frame of 400 samples is windowed and packed as 200
// complex points (even samples real, odd imaginary); a 200-point Stockham
// transform (radices 5, 5, 4, 2) and one split step give the 201 bins of the
// 400-point real transform. Their power is weighted by the model's filter
// bank (single-precision products summed in double) and taken to log10.
// A final pass clamps everything to 8 decades below the global maximum and
// rescales. The results are bit-identical for every thread count: batches
// are fixed ranges of frames, and every lane of a batch runs the same
// instructions, so a frame's values depend neither on the thread that owns
// it nor on its place in the batch.
#include "sorvan-mel.h"
#include "sorvan-log.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

namespace {

constexpr float MEL_FLOOR_LOG  = -10.0f; // log10 of the smallest energy kept
constexpr double DYNAMIC_RANGE = 8.0;    // decades kept below the maximum

constexpr int N_LANES   = 8;                    // frames transformed together
constexpr int N_POINTS  = SORVAN_N_FFT / 2;     // complex points of the packed frame
constexpr int N_BINS    = SORVAN_N_FFT / 2 + 1; // bins of the real transform
constexpr int RADICES[] = {5, 5, 4, 2};         // their product is N_POINTS
constexpr int N_STAGES  = sizeof RADICES / sizeof RADICES[0];

// One value per lane. Arithmetic on these types applies the same instruction
// to every lane (a loop over lanes would leave the compiler free to fuse
// multiply-adds differently in some of them), so lanes give bit-identical
// results; without vector hardware the compiler splits them into scalars.
// Functions take and give them by reference: by value, their calling
// convention would depend on the vector extensions enabled.
typedef float lane_floats __attribute__((vector_size(N_LANES * sizeof(float))));
typedef double lane_doubles __attribute__((vector_size(N_LANES * sizeof(double))));
typedef int64_t lane_ints __attribute__((vector_size(N_LANES * sizeof(int64_t))));
typedef int32_t lane_masks __attribute__((vector_size(N_LANES * sizeof(int32_t)))); // compares of lane_floats

// One complex value per lane for each point or bin, re and im apart.
struct lane_buffer {
    lane_floats re[N_BINS];
    lane_floats im[N_BINS];
};

struct twiddle {
    float re;
    float im;
};

// exp(-2πi × k / n), computed in double and rounded once.
twiddle unit_root(int k, int n) {
    const double a = -2.0 * M_PI * k / n;
    return {static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))};
}

// Window and twiddle factors, built once. Stage s of the transform works on
// sub-transforms of length n_s (200 for the first) and multiplies output t of
// butterfly q by exp(-2πi × q t / n_s): stage_twiddles[s][q × (radix - 1) + t - 1].
struct mel_tables {
    float window[SORVAN_N_FFT];
    twiddle stage_twiddles[N_STAGES][N_POINTS];
    twiddle split_twiddles[N_POINTS / 2 + 1]; // exp(-2πi × k / 400), k = 0 … 100

    mel_tables() {
        for (int i = 0; i < SORVAN_N_FFT; i++) {
            const float c = static_cast<float>(std::cos(static_cast<float>(2.0 * M_PI * i / SORVAN_N_FFT)));
            window[i]     = static_cast<float>(0.5 * (1.0 - static_cast<double>(c)));
        }
        int n = N_POINTS;
        for (int s = 0; s < N_STAGES; s++) {
            const int p = RADICES[s], m = n / p;
            for (int q = 0; q < m; q++) {
                for (int t = 1; t < p; t++) stage_twiddles[s][q * (p - 1) + t - 1] = unit_root(q * t, n);
            }
            n = m;
        }
        for (int k = 0; k <= N_POINTS / 2; k++) split_twiddles[k] = unit_root(k, SORVAN_N_FFT);
    }
};

// Built on first use; initialisation of a function-local static is thread-safe.
const mel_tables &tables() {
    static const mel_tables t;
    return t;
}

// In-place DFT of p complex values (forward sign), p in {2, 4, 5}.
template <int P>
inline void butterfly(lane_floats *re, lane_floats *im) {
    using T = lane_floats;
    if constexpr (P == 2) {
        const T r0 = re[0], i0 = im[0];
        re[0] = r0 + re[1], im[0] = i0 + im[1];
        re[1] = r0 - re[1], im[1] = i0 - im[1];
    } else if constexpr (P == 4) {
        const T sr = re[0] + re[2], si = im[0] + im[2], dr = re[0] - re[2], di = im[0] - im[2];
        const T tr = re[1] + re[3], ti = im[1] + im[3], ur = re[1] - re[3], ui = im[1] - im[3];
        re[0] = sr + tr, im[0] = si + ti;
        re[2] = sr - tr, im[2] = si - ti;
        re[1] = dr + ui, im[1] = di - ur; // d - i u
        re[3] = dr - ui, im[3] = di + ur; // d + i u
    } else {
        static_assert(P == 5, "radix 2, 4 or 5");
        constexpr float C1 = 0.309016994374947424f;  // cos(2π/5)
        constexpr float C2 = -0.809016994374947424f; // cos(4π/5)
        constexpr float S1 = 0.951056516295153572f;  // sin(2π/5)
        constexpr float S2 = 0.587785252292473129f;  // sin(4π/5)
        const T t1r = re[1] + re[4], t1i = im[1] + im[4], t3r = re[1] - re[4], t3i = im[1] - im[4];
        const T t2r = re[2] + re[3], t2i = im[2] + im[3], t4r = re[2] - re[3], t4i = im[2] - im[3];
        const T r1r = re[0] + C1 * t1r + C2 * t2r, r1i = im[0] + C1 * t1i + C2 * t2i;
        const T r2r = re[0] + C2 * t1r + C1 * t2r, r2i = im[0] + C2 * t1i + C1 * t2i;
        const T v1r = S1 * t3r + S2 * t4r, v1i = S1 * t3i + S2 * t4i;
        const T v2r = S2 * t3r - S1 * t4r, v2i = S2 * t3i - S1 * t4i;
        re[0] += t1r + t2r, im[0] += t1i + t2i;
        re[1] = r1r + v1i, im[1] = r1i - v1r; // r1 - i v1
        re[4] = r1r - v1i, im[4] = r1i + v1r; // r1 + i v1
        re[2] = r2r + v2i, im[2] = r2i - v2r; // r2 - i v2
        re[3] = r2r - v2i, im[3] = r2i + v2r; // r2 + i v2
    }
}

// One Stockham stage on sub-transforms of length n at stride s: butterfly q
// (of n / P) at offset k takes points k + s (q + r n / P), r < P, and writes
// its twiddled outputs to k + s (P q + t). The last stage leaves the
// transform in natural order.
template <int P>
void fft_stage(const lane_buffer &x, lane_buffer &y, int n, int s, const twiddle *tw) {
    const int m = n / P;
    for (int q = 0; q < m; q++) {
        const twiddle *w = tw + q * (P - 1);
        for (int k = 0; k < s; k++) {
            lane_floats re[P], im[P];
            for (int r = 0; r < P; r++) re[r] = x.re[k + s * (q + r * m)], im[r] = x.im[k + s * (q + r * m)];
            butterfly<P>(re, im);
            y.re[k + s * P * q] = re[0];
            y.im[k + s * P * q] = im[0];
            for (int t = 1; t < P; t++) {
                y.re[k + s * (P * q + t)] = re[t] * w[t - 1].re - im[t] * w[t - 1].im;
                y.im[k + s * (P * q + t)] = re[t] * w[t - 1].im + im[t] * w[t - 1].re;
            }
        }
    }
}

// The 200-point transform of the packed frames in a; the result ends in a,
// b is scratch.
void fft_points(lane_buffer &a, lane_buffer &b) {
    const mel_tables &t = tables();
    lane_buffer *x = &a, *y = &b;
    int n = N_POINTS, s = 1;
    for (int st = 0; st < N_STAGES; st++) {
        const twiddle *tw = t.stage_twiddles[st];
        switch (RADICES[st]) {
            case 2:
                fft_stage<2>(*x, *y, n, s, tw);
                break;
            case 4:
                fft_stage<4>(*x, *y, n, s, tw);
                break;
            default:
                fft_stage<5>(*x, *y, n, s, tw);
                break;
        }
        n /= RADICES[st];
        s *= RADICES[st];
        std::swap(x, y);
    }
    if (x != &a) a = *x;
}

// Bins 0 … 200 of the 400-point real transform into out, from the transform
// Z of the packed points in z. With E and O the transforms of the even and
// odd samples, Z[k] = E[k] + i O[k], so E[k] = (Z[k] + conj Z[200 - k]) / 2,
// O[k] = (Z[k] - conj Z[200 - k]) / 2i, and bin k is E[k] + w^k O[k],
// bin 200 - k the conjugate of E[k] - w^k O[k] (w = exp(-2πi / 400)).
void split_bins(const lane_buffer &z, lane_buffer &out) {
    const mel_tables &t = tables();
    out.re[0]           = z.re[0] + z.im[0];
    out.im[0]           = lane_floats{};
    out.re[N_POINTS]    = z.re[0] - z.im[0];
    out.im[N_POINTS]    = lane_floats{};
    for (int k = 1; k <= N_POINTS / 2; k++) {
        const twiddle w      = t.split_twiddles[k];
        const int j          = N_POINTS - k;
        const lane_floats er = 0.5f * (z.re[k] + z.re[j]), ei = 0.5f * (z.im[k] - z.im[j]);
        const lane_floats or_ = 0.5f * (z.im[k] + z.im[j]), oi = -0.5f * (z.re[k] - z.re[j]);
        const lane_floats pr = w.re * or_ - w.im * oi, pi = w.re * oi + w.im * or_; // w^k O[k]
        out.re[k] = er + pr, out.im[k] = ei + pi;
        out.re[j] = er - pr, out.im[j] = pi - ei;
    }
}

// Bins of the windowed frames already packed into a (lane l: even samples
// in re[0 … 199][l], odd in im); b receives the bins, a is overwritten.
void transform(lane_buffer &a, lane_buffer &b) {
    fft_points(a, b);
    split_bins(a, b);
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

// Window one frame into in[0 … 399]: samples past the meaningful end m are
// zero, and so is all of a frame that starts past it.
void window_frame(const padded_signal &signal, int m, int frame, float *in) {
    const mel_tables &t = tables();
    const int offset    = frame * SORVAN_HOP_LENGTH;
    const int k         = std::max(0, std::min(SORVAN_N_FFT, m - offset));
    if (offset >= SORVAN_MEL_HEAD_PAD) {
        // Past the head, the frame lies in the input (k never reaches past m).
        const float *x = signal.samples + (offset - SORVAN_MEL_HEAD_PAD);
        for (int j = 0; j < k; j++) in[j] = t.window[j] * x[j];
    } else {
        for (int j = 0; j < k; j++) in[j] = t.window[j] * signal.at(offset + j);
    }
    std::fill(in + k, in + SORVAN_N_FFT, 0.0f);
}

// Rows r[l] become columns: afterwards lane l of r[j] holds what lane j of
// r[l] held (8 × 8 floats, three rounds of pairwise shuffles).
void transpose_8x8(lane_floats *r) {
    static_assert(N_LANES == 8, "the transpose is written for 8 lanes");
    lane_floats t[8], u[8];
    for (int i = 0; i < 8; i += 2) {
        t[i]     = __builtin_shufflevector(r[i], r[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        t[i + 1] = __builtin_shufflevector(r[i], r[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    for (int i = 0; i < 8; i += 4) {
        u[i]     = __builtin_shufflevector(t[i], t[i + 2], 0, 1, 8, 9, 4, 5, 12, 13);
        u[i + 1] = __builtin_shufflevector(t[i], t[i + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        u[i + 2] = __builtin_shufflevector(t[i + 1], t[i + 3], 0, 1, 8, 9, 4, 5, 12, 13);
        u[i + 3] = __builtin_shufflevector(t[i + 1], t[i + 3], 2, 3, 10, 11, 6, 7, 14, 15);
    }
    for (int i = 0; i < 4; i++) {
        r[i]     = __builtin_shufflevector(u[i], u[i + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        r[i + 4] = __builtin_shufflevector(u[i], u[i + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
}

// Pack N_LANES frames of 400 real samples into a as 200 complex points per
// lane: lane l of point j takes samples 2j (re) and 2j + 1 (im) of frame l.
void pack_frames(const float (*frames)[SORVAN_N_FFT], lane_buffer &a) {
    for (int base = 0; base < SORVAN_N_FFT; base += N_LANES) {
        lane_floats r[N_LANES];
        for (int l = 0; l < N_LANES; l++) std::memcpy(&r[l], frames[l] + base, sizeof r[l]);
        transpose_8x8(r);
        for (int j = 0; j < N_LANES; j += 2) {
            a.re[(base + j) / 2] = r[j];
            a.im[(base + j) / 2] = r[j + 1];
        }
    }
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

// log10 of every lane of x > 0 to far better than single precision:
// x = 2^e r with r in [√½, √2), and ln r = 2 atanh(s) with s = (r - 1) / (r + 1),
// |s| < 0.172, summed to s^13 (the next term is below 1e-12). Only for
// finite x; the caller takes infinity and NaN as they are.
void log10_positive(const lane_doubles &x, lane_doubles &out) {
    lane_ints bits;
    std::memcpy(&bits, &x, sizeof bits);
    lane_ints e = (bits >> 52) - 1023;
    bits        = (bits & 0x000fffffffffffffll) | 0x3ff0000000000000ll;
    lane_doubles r;
    std::memcpy(&r, &bits, sizeof r);
    const lane_ints high = r > (lane_doubles{} + M_SQRT2); // -1 where r is to be halved
    r *= 1.0 + 0.5 * __builtin_convertvector(high, lane_doubles);
    e -= high;
    const lane_doubles s  = (r - 1.0) / (r + 1.0);
    const lane_doubles s2 = s * s;
    const lane_doubles series =
        1.0 + s2 * (1.0 / 3 + s2 * (1.0 / 5 + s2 * (1.0 / 7 + s2 * (1.0 / 9 + s2 * (1.0 / 11 + s2 * (1.0 / 13))))));
    out = (__builtin_convertvector(e, lane_doubles) * M_LN2 + 2.0 * s * series) * (1.0 / M_LN10);
}

// into takes the lanes of from where mask is -1 and keeps its own where it
// is 0: bits only, exact. Mask is the integer lane type as wide as Value.
template <typename Mask, typename Value>
void take_where(const Mask &mask, const Value &from, Value &into) {
    static_assert(sizeof(Mask) == sizeof(Value), "one mask lane per value lane");
    Mask a, b;
    std::memcpy(&a, &from, sizeof a);
    std::memcpy(&b, &into, sizeof b);
    const Mask bits = (mask & a) | (~mask & b);
    std::memcpy(&into, &bits, sizeof into);
}

// Log10 energies of one band for every lane: power (bins × lanes) weighted by
// the filter, summed in double precision over groups of four single-precision
// products (bins below the last multiple of 4 that is at least n_bins - 3),
// then bin by bin, and floored at 1e-10. Infinity and NaN stay as they are.
void band_log_energies(const lane_buffer &power, const float *filter, int n_bins, band_span span, lane_floats &out) {
    const lane_floats *p = power.re;
    const int tail       = n_bins > 3 ? n_bins / 4 * 4 : 0;
    lane_doubles sum     = {};
    int j                = span.begin;
    for (; j < std::min(tail, span.end); j += 4) {
        const lane_floats group =
            p[j] * filter[j] + p[j + 1] * filter[j + 1] + p[j + 2] * filter[j + 2] + p[j + 3] * filter[j + 3];
        sum += __builtin_convertvector(group, lane_doubles);
    }
    for (j = std::max(j, tail); j < span.end; j++) sum += __builtin_convertvector(p[j] * filter[j], lane_doubles);
    const lane_doubles none = {};
    const lane_ints finite  = sum < none + HUGE_VAL;
    lane_doubles x          = none + 1.0;
    take_where(finite, sum, x);
    take_where(sum < none + 1e-10, none + 1e-10, x);
    lane_doubles lg;
    log10_positive(x, lg);
    take_where(~finite, sum, lg);
    out = __builtin_convertvector(lg, lane_floats);
}

// What every worker shares, read-only except for its own frames of mel and
// its own entry of maxima.
struct mel_job {
    padded_signal signal;
    int m;   // positions of the signal that can be non-zero (input + head padding)
    int end; // frames below end hold signal; the others only padding
    int n_threads;
    const sorvan_mel_filter_bank *filters;
    std::vector<band_span> spans; // one per filter
    sorvan_mel *mel;
    float *maxima; // one per worker: the largest value it wrote
};

// Log-mel of the frames first … first + N_LANES - 1 (those below end) into
// mel, and the largest value of each lane into batch_max (NaN never wins).
void mel_batch(const mel_job &job, int first, lane_buffer &a, lane_buffer &b, lane_floats &batch_max) {
    sorvan_mel &mel                       = *job.mel;
    const sorvan_mel_filter_bank &filters = *job.filters;
    float frames[N_LANES][SORVAN_N_FFT];
    for (int l = 0; l < N_LANES; l++) {
        // A lane past the end gets m = 0, hence a frame of zeros.
        window_frame(job.signal, first + l < job.end ? job.m : 0, first + l, frames[l]);
    }
    pack_frames(frames, a);
    transform(a, b);
    // Power in place of the real parts.
    for (int j = 0; j < filters.n_bins; j++) b.re[j] = b.re[j] * b.re[j] + b.im[j] * b.im[j];
    const int n_valid = std::min(N_LANES, job.end - first);
    lane_masks lane;
    for (int l = 0; l < N_LANES; l++) lane[l] = l;
    const lane_masks valid = lane < lane_masks{} + n_valid;
    lane_floats lane_max   = lane_floats{} - 1e20f;
    for (int band = 0; band < mel.n_bands; band++) {
        const float *filter = filters.data + static_cast<size_t>(band) * filters.n_bins;
        lane_floats energy;
        band_log_energies(b, filter, filters.n_bins, job.spans[band], energy);
        take_where(valid & (lane_max < energy), energy, lane_max);
        std::memcpy(&mel.data[static_cast<size_t>(band) * mel.n_len_padded + first], &energy, n_valid * sizeof(float));
    }
    batch_max = lane_max;
}

// Worker ith: batches ith, ith + n_threads, … of N_LANES frames below end.
void mel_worker(int ith, const mel_job &job) {
    auto buffers         = std::make_unique<lane_buffer[]>(2);
    lane_floats lane_max = lane_floats{} - 1e20f;
    for (int first = ith * N_LANES; first < job.end; first += job.n_threads * N_LANES) {
        lane_floats batch_max;
        mel_batch(job, first, buffers[0], buffers[1], batch_max);
        take_where(lane_max < batch_max, batch_max, lane_max);
    }
    float m = lane_max[0];
    for (int l = 1; l < N_LANES; l++) m = std::max(m, lane_max[l]);
    job.maxima[ith] = m;
}

// Frames past end hold only padding: they get the floor. Then everything is
// clamped to DYNAMIC_RANGE decades below the maximum mmax and mapped to about [-1, 1].
void scale_mel(sorvan_mel &mel, int end, float mmax) {
    const double floor = static_cast<double>(mmax) - DYNAMIC_RANGE;
    auto scaled        = [floor](float v) {
        return static_cast<float>((std::max(static_cast<double>(v), floor) + 4.0) / 4.0);
    };
    const float padding = scaled(MEL_FLOOR_LOG);
    for (int band = 0; band < mel.n_bands; band++) {
        float *row = &mel.data[static_cast<size_t>(band) * mel.n_len_padded];
        for (int t = 0; t < end; t++) row[t] = scaled(row[t]);
        std::fill(row + end, row + mel.n_len_padded, padding);
    }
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

void sorvan_mel_fft(const float *frame, float *out) {
    auto buffers   = std::make_unique<lane_buffer[]>(2);
    lane_buffer &a = buffers[0], &b = buffers[1];
    float frames[N_LANES][SORVAN_N_FFT] = {};
    std::copy(frame, frame + SORVAN_N_FFT, frames[0]);
    pack_frames(frames, a);
    transform(a, b);
    for (int k = 0; k < N_BINS; k++) {
        out[2 * k]     = b.re[k][0];
        out[2 * k + 1] = b.im[k][0];
    }
}

bool sorvan_mel_compute(const float *samples, int n_samples, int n_threads, const sorvan_mel_filter_bank &filters,
                        sorvan_mel &mel) {
    if (!check_inputs(__func__, n_samples, filters)) return false;

    mel.n_bands      = filters.n_filters;
    mel.n_len_padded = (n_samples + SORVAN_MEL_TAIL_PAD) / SORVAN_HOP_LENGTH;
    mel.n_len        = 1 + (n_samples - SORVAN_MEL_HEAD_PAD) / SORVAN_HOP_LENGTH;
    // Every value is written below.
    mel.data.resize(static_cast<size_t>(mel.n_bands) * mel.n_len_padded);

    const int m   = n_samples + SORVAN_MEL_HEAD_PAD;
    const int end = std::min(mel.n_len_padded, m / SORVAN_HOP_LENGTH + 1);
    // More threads than batches would only start idle workers.
    n_threads = std::max(1, std::min(n_threads, (end + N_LANES - 1) / N_LANES));
    std::vector<float> maxima(n_threads);
    const mel_job job{pad_signal(samples, n_samples), m,    end,          n_threads, &filters,
                      filter_spans(filters),          &mel, maxima.data()};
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

    // The padding frames hold the floor; NaN never wins, as in std::max.
    float mmax = end < mel.n_len_padded ? MEL_FLOOR_LOG : -1e20f;
    for (float v : maxima) mmax = std::max(mmax, v);
    scale_mel(mel, end, mmax);
    return true;
}
