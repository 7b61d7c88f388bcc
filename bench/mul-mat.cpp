// MUL_MAT throughput on the CPU kernels against OpenBLAS sgemm and memcpy,
// measured in the same process with the same thread count.
//
//   bench-mul-mat [threads [encoder|decoder|M K N]]
//
// Encoder shapes (M x K weights by N = 1500 columns) print GFLOP/s and the
// ratio to cblas_sgemm on f32 data of the same shape. Decoder shapes
// (N = 1 to 8) print the rate at which weight bytes are streamed, as a ratio
// to memcpy over a buffer of the same size, and the sgemm ratio. Times are
// the best of several runs: wall time, or with one thread the thread's
// processor time, so that other work on the machine does not skew the ratios.
// The "repack" columns hold Q8_0 and Q4_0 weights in the CPU's repacking
// buffer type (merged 8 rows at a time where the processor has the kernels).
// The "amx" columns run binary16 weights on bf16 tiles and the integer
// types on 8-bit tiles, with the ratio to sgemm and to the same type
// without tiles; "n/a" where the processor or the OS does not grant tiles.
#include <cblas.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kernels/amx/amx.h"
#include "ops-mul-mat.h"
#include "repack.h"
#include "tarn-backend.h"
#include "tarn-cpu.h"
#include "tarn.h"
#include "threadpool.h"

namespace {

struct run_data {
    std::vector<tarn_tensor *> *nodes;
    std::vector<uint8_t> *work;
};

// Products with repacked weights run their own kernel, as in a graph run.
void mul_mat_job(tarn_threadpool *pool, int32_t ith, int32_t nth, void *data) {
    run_data *run = (run_data *)data;
    for (tarn_tensor *node : *run->nodes) {
        const tarn_compute_params cparams = {ith, nth, run->work->size(), run->work->data(), pool, false};
        if (!tarn_cpu_repack_compute_forward(&cparams, node)) {
            const tarn_cpu_mul_mat_thread params = {ith, nth, run->work->size(), run->work->data(), pool};
            tarn_compute_forward_mul_mat(&params, node);
        }
        tarn_threadpool_barrier(pool);
    }
}

// Clock of the measurements: wall time, or with one thread the calling
// thread's processor time, which a busy machine does not inflate (neither
// peer runs other threads then).
bool use_thread_clock = false;

double now_seconds() {
    if (!use_thread_clock) return tarn_time_us() * 1e-6;
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Best time in seconds of fn over runs lasting at least min_total seconds.
template <typename F>
double best_time(F fn, double min_total = 0.3) {
    double best = 1e30, total = 0.0;
    int runs = 0;
    while (total < min_total || runs < 3) {
        const double t0 = now_seconds();
        fn();
        const double t = now_seconds() - t0;
        best           = std::min(best, t);
        total += t;
        runs++;
    }
    return best;
}

void fill_f32(float *x, size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (size_t i = 0; i < n; i++) x[i] = dist(gen);
}

// Weight tensor of the given type from random values.
tarn_tensor *new_weights(tarn_context *ctx, tarn_type type, int64_t k, int64_t m, unsigned seed) {
    tarn_tensor *w = tarn_new_tensor_2d(ctx, type, k, m);
    std::vector<float> v((size_t)(k * m));
    fill_f32(v.data(), v.size(), seed);
    tarn_quantize_chunk(type, v.data(), w->data, 0, m, k, NULL);
    return w;
}

double sgemm_time(int64_t m, int64_t k, int64_t n) {
    std::vector<float> a((size_t)(n * k)), b((size_t)(m * k)), c((size_t)(n * m));
    fill_f32(a.data(), a.size(), 1);
    fill_f32(b.data(), b.size(), 2);
    return best_time([&] {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, (int)n, (int)m, (int)k, 1.0f, a.data(), (int)k, b.data(),
                    (int)k, 0.0f, c.data(), (int)m);
    });
}

double run_nodes(tarn_threadpool *pool, int n_threads, std::vector<tarn_tensor *> &nodes) {
    size_t wsize = 0;
    for (tarn_tensor *node : nodes) {
        size_t need;
        if (!tarn_cpu_repack_work_size(node, &need)) need = tarn_cpu_mul_mat_work_size(node);
        wsize = std::max(wsize, need);
    }
    std::vector<uint8_t> work(wsize + 64 * n_threads);
    run_data data = {&nodes, &work};
    return best_time([&] { tarn_threadpool_run(pool, n_threads, mul_mat_job, &data); });
}

const tarn_type kTypes[]       = {TARN_TYPE_F32, TARN_TYPE_F16, TARN_TYPE_Q8_0, TARN_TYPE_Q5_0, TARN_TYPE_Q4_0};
const tarn_type kTileTypes[]   = {TARN_TYPE_F16, TARN_TYPE_Q8_0, TARN_TYPE_Q5_0, TARN_TYPE_Q4_0};
const tarn_type kRepackTypes[] = {TARN_TYPE_Q8_0, TARN_TYPE_Q4_0};

std::string repack_label(tarn_type t) {
    return std::string(tarn_type_name(t)) + " repack";
}

// GFLOP/s of one product of weights of the given type by n random columns.
double product_gflops(tarn_threadpool *pool, int n_threads, tarn_type t, int64_t m, int64_t k, int64_t n) {
    tarn_context *ctx = tarn_init({(size_t)(m * k * 4 + n * k * 4 + n * m * 4) + (1 << 20), NULL, false});
    tarn_tensor *w    = new_weights(ctx, t, k, m, 3);
    tarn_tensor *x    = tarn_new_tensor_2d(ctx, TARN_TYPE_F32, k, n);
    fill_f32((float *)x->data, (size_t)(n * k), 4);
    std::vector<tarn_tensor *> nodes = {tarn_mul_mat(ctx, w, x)};
    const double g                   = 2.0 * m * k * n / run_nodes(pool, n_threads, nodes) * 1e-9;
    tarn_free(ctx);
    return g;
}

// Copies of plain weights w in one buffer of the repacking type,
// written through the buffer so that they are merged; meta holds the
// tensor records. Returns the buffer (the caller frees it).
tarn_backend_buffer_t repacked_copies(tarn_context *meta, const tarn_tensor *w, int copies,
                                      std::vector<tarn_tensor *> &out) {
    const size_t wbytes          = tarn_nbytes(w);
    tarn_backend_buffer_type_t t = tarn_backend_cpu_repack_buffer_type();
    const size_t align           = tarn_backend_buft_get_alignment(t);
    const size_t stride          = (wbytes + align - 1) / align * align;
    tarn_backend_buffer_t buffer = tarn_backend_buft_alloc_buffer(t, stride * copies);
    char *base                   = (char *)tarn_backend_buffer_get_base(buffer);
    for (int c = 0; c < copies; c++) {
        tarn_tensor *wc = tarn_new_tensor_2d(meta, w->type, w->ne[0], w->ne[1]);
        tarn_backend_tensor_alloc(buffer, wc, base + c * stride);
        tarn_backend_tensor_set(wc, w->data, 0, wbytes);
        out.push_back(wc);
    }
    return buffer;
}

// The repacked column's label when the weights kept the plain layout.
const char *layout_note(const tarn_tensor *w) {
    return w->backend_extra == NULL ? " (plain)" : "";
}

void encoder_shapes(tarn_threadpool *pool, int n_threads, std::vector<std::array<int64_t, 3>> shapes) {
    printf("encoder shapes: GFLOP/s and ratio to sgemm (f32)\n");
    printf("%-18s %10s", "M x K x N", "sgemm");
    for (tarn_type t : kTypes) printf(" %16s", tarn_type_name(t));
    for (tarn_type t : kRepackTypes) printf(" %16s", repack_label(t).c_str());
    for (tarn_type t : kTileTypes) printf(" %22s", (std::string(tarn_type_name(t)) + " amx").c_str());
    printf("\n");
    for (const auto &s : shapes) {
        const int64_t m = s[0], k = s[1], n = s[2];
        const double flop = 2.0 * m * k * n;
        const double ref  = flop / sgemm_time(m, k, n) * 1e-9;
        printf("%5lld x %4lld x %4lld %10.1f", (long long)m, (long long)k, (long long)n, ref);
        std::map<tarn_type, double> without_tiles;
        for (tarn_type t : kTypes) {
            const double g   = product_gflops(pool, n_threads, t, m, k, n);
            without_tiles[t] = g;
            printf(" %8.1f (%4.2fx)", g, g / ref);
        }
        for (tarn_type t : kRepackTypes) {
            tarn_context *ctx  = tarn_init({(size_t)(m * k * 4 + n * k * 4 + n * m * 4) + (1 << 20), NULL, false});
            tarn_context *meta = tarn_init({4 * tarn_tensor_overhead(), NULL, true});
            tarn_tensor *w     = new_weights(ctx, t, k, m, 3);
            tarn_tensor *x     = tarn_new_tensor_2d(ctx, TARN_TYPE_F32, k, n);
            fill_f32((float *)x->data, (size_t)(n * k), 4);
            std::vector<tarn_tensor *> ws;
            tarn_backend_buffer_t buffer     = repacked_copies(meta, w, 1, ws);
            std::vector<tarn_tensor *> nodes = {tarn_mul_mat(ctx, ws[0], x)};
            const double g                   = flop / run_nodes(pool, n_threads, nodes) * 1e-9;
            printf(" %8.1f (%4.2fx)%s", g, g / ref, layout_note(ws[0]));
            tarn_backend_buffer_free(buffer);
            tarn_free(meta);
            tarn_free(ctx);
        }
        for (tarn_type t : kTileTypes) {
            if (!(t == TARN_TYPE_F16 ? tarn_cpu_amx_bf16_available() : tarn_cpu_amx_available())) {
                printf(" %22s", "n/a");
                continue;
            }
            tarn_cpu_amx_set_mode(TARN_CPU_AMX_TILES);
            const double g = product_gflops(pool, n_threads, t, m, k, n);
            tarn_cpu_amx_set_mode(TARN_CPU_AMX_OFF);
            printf(" %8.1f (%4.2fx %4.2fx)", g, g / ref, g / without_tiles[t]);
        }
        printf("\n");
        fflush(stdout);
    }
}

// Weight bytes per second over enough copies of the weights to fill about
// set_bytes, against memcpy over the same number of bytes measured just
// before (so both see the same cache level and the same machine load).
void decoder_shapes(tarn_threadpool *pool, int n_threads) {
    const size_t set_bytes = 64u << 20;
    std::vector<uint8_t> src(set_bytes, 1), dst(set_bytes);
    printf("\ndecoder shapes: weight GB/s, its ratio to memcpy of as many bytes, and the sgemm ratio\n");
    const int64_t shapes[][2] = {{1536, 384}, {384, 1536}, {51865, 384}};
    printf("%-18s", "M x K x N");
    for (tarn_type t : kTypes) printf(" %22s", tarn_type_name(t));
    for (tarn_type t : kRepackTypes) printf(" %22s", repack_label(t).c_str());
    printf("\n");
    const int n_plain = (int)(sizeof kTypes / sizeof kTypes[0]);
    for (const auto &s : shapes) {
        for (int64_t n = 1; n <= 8; n++) {
            const int64_t m = s[0], k = s[1];
            const double sgemm_rate = 2.0 * m * k * n / sgemm_time(m, k, n);
            printf("%5lld x %4lld x %4lld", (long long)m, (long long)k, (long long)n);
            for (int col = 0; col < n_plain + (int)(sizeof kRepackTypes / sizeof kRepackTypes[0]); col++) {
                const bool repacked   = col >= n_plain;
                const tarn_type t     = repacked ? kRepackTypes[col - n_plain] : kTypes[col];
                const size_t wbytes   = tarn_row_size(t, k) * m;
                const int copies      = (int)std::max<size_t>(1, set_bytes / wbytes);
                const size_t total    = wbytes * copies;
                const size_t per_copy = 2 * wbytes + (size_t)(n * m * 4) + 2 * tarn_tensor_overhead();
                tarn_context *ctx     = tarn_init({copies * per_copy + (size_t)(n * k * 4) + (4 << 20), NULL, false});
                tarn_tensor *x        = tarn_new_tensor_2d(ctx, TARN_TYPE_F32, k, n);
                fill_f32((float *)x->data, (size_t)(n * k), 4);
                std::vector<tarn_tensor *> nodes;
                tarn_tensor *w               = new_weights(ctx, t, k, m, 3);
                tarn_context *meta           = tarn_init({(size_t)copies * tarn_tensor_overhead(), NULL, true});
                tarn_backend_buffer_t buffer = NULL;
                std::vector<tarn_tensor *> ws;
                if (repacked) {
                    buffer = repacked_copies(meta, w, copies, ws);
                } else {
                    for (int c = 0; c < copies; c++) {
                        tarn_tensor *wc = tarn_new_tensor_2d(ctx, t, k, m);
                        memcpy(wc->data, w->data, wbytes);
                        ws.push_back(wc);
                    }
                }
                for (tarn_tensor *wc : ws) nodes.push_back(tarn_mul_mat(ctx, wc, x));
                if (src.size() < total) { // a single copy of the largest weights exceeds set_bytes
                    src.resize(total, 1);
                    dst.resize(total);
                }
                const double memcpy_rate = total / best_time([&] { memcpy(dst.data(), src.data(), total); });
                const double t_all       = run_nodes(pool, n_threads, nodes);
                const double rate        = (double)total / t_all;
                const double flops       = 2.0 * m * k * n * copies / t_all;
                printf(" %5.1f GB/s %4.2fx %4.2fx%s", rate * 1e-9, rate / memcpy_rate, flops / sgemm_rate,
                       repacked ? layout_note(ws[0]) : "");
                tarn_backend_buffer_free(buffer);
                tarn_free(meta);
                tarn_free(ctx);
            }
            printf("\n");
            fflush(stdout);
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    const int n_threads = argc > 1 ? atoi(argv[1]) : 2;
    if (n_threads < 1 || n_threads > TARN_MAX_N_THREADS || (argc != 5 && argc > 3)) {
        fprintf(stderr, "usage: bench-mul-mat [threads [encoder|decoder|M K N]]\n");
        return 2;
    }
    use_thread_clock = n_threads == 1;
    // The plain columns run without tiles; the "amx" columns turn them on.
    tarn_cpu_amx_set_mode(TARN_CPU_AMX_OFF);
    openblas_set_num_threads(n_threads);
    tarn_threadpool_params params = tarn_threadpool_params_default(n_threads);
    tarn_threadpool *pool         = tarn_threadpool_new(&params);
    printf("threads: %d (%s)\n\n", n_threads, use_thread_clock ? "thread processor time" : "wall time");
    const char *only = argc > 2 ? argv[2] : "";
    if (argc > 4) { // one shape, M x K x N
        encoder_shapes(pool, n_threads, {{atoll(argv[2]), atoll(argv[3]), atoll(argv[4])}});
    } else {
        if (strcmp(only, "decoder") != 0) {
            encoder_shapes(pool, n_threads,
                           {{1536, 384, 1500}, {384, 384, 1500}, {384, 1536, 1500}, {512, 2048, 1500}});
        }
        if (strcmp(only, "encoder") != 0) decoder_shapes(pool, n_threads);
    }
    tarn_threadpool_free(pool);
    return 0;
}
