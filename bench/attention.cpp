// attention.cpp: benchmark of fused attention (FLASH_ATTN_EXT) against the
// un-fused path at the encoder's and the decoder's shapes.
//
// Two peers, on the same number of threads: the engine's own un-fused path
// (MUL_MAT of the binary16 keys by the queries, a scaled soft-max per row
// with the CPU backend's soft-max kernels, MUL_MAT of the transposed binary16
// values by the weights), and the same three steps with OpenBLAS sgemm over
// keys and values widened to f32 outside the timing. Prints times, the
// fused kernel's speed-up over each, and the largest difference between the
// fused and the engine's un-fused results.
#include <cblas.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "compute-params.h"
#include "kernels/kernels.h"
#include "ops-data.h"
#include "ops-mul-mat.h"
#include "tarn.h"
#include "threadpool.h"

namespace {

struct shape {
    const char *name;
    int64_t D, n_q, n_kv, H;
};

struct fused_run {
    tarn_tensor *node;
    std::vector<char> work;
};

void fused_job(tarn_threadpool *pool, int32_t ith, int32_t nth, void *data) {
    fused_run *run = (fused_run *)data;
    tarn_compute_params params{ith, nth, run->work.size(), run->work.data(), pool, false};
    tarn_compute_forward_flash_attn_ext(&params, run->node);
    tarn_threadpool_barrier(pool);
}

// The engine's un-fused path as three nodes run back to back by every
// thread: scores = K . Q, soft-max of each score row, out = V^T . weights.
struct unfused_run {
    tarn_tensor *kq, *kqv;
    float scale;
    std::vector<char> work;
};

void unfused_job(tarn_threadpool *pool, int32_t ith, int32_t nth, void *data) {
    unfused_run *run = (unfused_run *)data;
    tarn_cpu_mul_mat_thread t{ith, nth, run->work.size(), run->work.data(), pool};
    tarn_compute_forward_mul_mat(&t, run->kq);
    tarn_threadpool_barrier(pool);
    const tarn_cpu_kernels *kern = tarn_cpu_kernels_get();
    const int64_t n = run->kq->ne[0], rows = tarn_nrows(run->kq);
    for (int64_t r = ith; r < rows; r += nth) {
        float *row = (float *)((char *)run->kq->data + r * run->kq->nb[1]);
        kern->vec->scale(n, row, row, run->scale);
        const double z = kern->softmax->exp_sum(n, row, row, kern->vec->max(n, row));
        kern->vec->scale(n, row, row, (float)(1.0 / z));
    }
    tarn_threadpool_barrier(pool);
    tarn_compute_forward_mul_mat(&t, run->kqv);
    tarn_threadpool_barrier(pool);
}

// Un-fused attention of all heads: out [D, H, n_q] like the fused result.
void unfused(const shape &s, const float *q, const float *k, const float *v, float scale, std::vector<float> &scores,
             float *out) {
    const tarn_cpu_kernels *kern = tarn_cpu_kernels_get();
    for (int64_t h = 0; h < s.H; h++) {
        const float *qh = q + h * s.n_q * s.D, *kh = k + h * s.n_kv * s.D, *vh = v + h * s.n_kv * s.D;
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, (int)s.n_q, (int)s.n_kv, (int)s.D, scale, qh, (int)s.D, kh,
                    (int)s.D, 0.0f, scores.data(), (int)s.n_kv);
        for (int64_t i = 0; i < s.n_q; i++) {
            float *row      = scores.data() + i * s.n_kv;
            const float max = kern->vec->max(s.n_kv, row);
            const double z  = kern->softmax->exp_sum(s.n_kv, row, row, max);
            kern->vec->scale(s.n_kv, row, row, (float)(1.0 / z));
        }
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, (int)s.n_q, (int)s.D, (int)s.n_kv, 1.0f, scores.data(),
                    (int)s.n_kv, vh, (int)s.D, 0.0f, out + h * s.D, (int)(s.H * s.D));
    }
}

template <typename F>
double best_ms(int reps, F f) {
    double best = 1e30;
    for (int r = 0; r < reps; r++) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        auto t1 = std::chrono::steady_clock::now();
        best    = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return best;
}

void bench(const shape &s, int n_threads, tarn_threadpool *pool) {
    tarn_context_params cp = {512u << 20, NULL, false};
    tarn_context *ctx      = tarn_init(cp);
    tarn_tensor *q         = tarn_new_tensor_4d(ctx, TARN_TYPE_F32, s.D, s.n_q, s.H, 1);
    tarn_tensor *k         = tarn_new_tensor_4d(ctx, TARN_TYPE_F16, s.D, s.n_kv, s.H, 1);
    tarn_tensor *v         = tarn_new_tensor_4d(ctx, TARN_TYPE_F16, s.D, s.n_kv, s.H, 1);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> kf(tarn_nelements(k)), vf(tarn_nelements(v));
    for (int64_t i = 0; i < tarn_nelements(q); i++) ((float *)q->data)[i] = u(rng);
    for (float &x : kf) x = tarn_fp16_to_fp32(tarn_fp32_to_fp16(u(rng)));
    for (float &x : vf) x = tarn_fp16_to_fp32(tarn_fp32_to_fp16(u(rng)));
    tarn_fp32_to_fp16_row(kf.data(), (tarn_fp16_t *)k->data, (int64_t)kf.size());
    tarn_fp32_to_fp16_row(vf.data(), (tarn_fp16_t *)v->data, (int64_t)vf.size());
    const float scale = 1.0f / sqrtf((float)s.D);

    fused_run run{tarn_flash_attn_ext(ctx, q, k, v, NULL, scale, 0.0f, 0.0f), {}};
    run.work.resize(tarn_flash_attn_ext_work_size(run.node, n_threads) + 64 * n_threads);
    const int reps  = s.n_q > 8 ? 5 : 200;
    const double tf = best_ms(reps, [&] { tarn_threadpool_run(pool, n_threads, fused_job, &run); });

    // Values stored transposed, [n_kv, D, H], as the un-fused path wants them.
    tarn_tensor *vt = tarn_new_tensor_4d(ctx, TARN_TYPE_F16, s.n_kv, s.D, s.H, 1);
    for (int64_t h = 0; h < s.H; h++)
        for (int64_t c = 0; c < s.n_kv; c++)
            for (int64_t d = 0; d < s.D; d++)
                ((tarn_fp16_t *)vt->data)[(h * s.D + d) * s.n_kv + c] =
                    tarn_fp32_to_fp16(vf[(h * s.n_kv + c) * s.D + d]);
    unfused_run un{tarn_mul_mat(ctx, k, q), NULL, scale, {}};
    un.kqv = tarn_mul_mat(ctx, vt, un.kq);
    un.work.resize(std::max(tarn_cpu_mul_mat_work_size(un.kq), tarn_cpu_mul_mat_work_size(un.kqv)) + 64 * n_threads);
    const double te = best_ms(reps, [&] { tarn_threadpool_run(pool, n_threads, unfused_job, &un); });

    std::vector<float> scores(s.n_q * s.n_kv), out(s.D * s.H * s.n_q);
    openblas_set_num_threads(n_threads);
    const double tb =
        best_ms(reps, [&] { unfused(s, (const float *)q->data, kf.data(), vf.data(), scale, scores, out.data()); });

    // Fused: [D, H, n_q]; engine un-fused: [D, n_q, H].
    double worst = 0.0;
    for (int64_t h = 0; h < s.H; h++)
        for (int64_t i = 0; i < s.n_q; i++)
            for (int64_t d = 0; d < s.D; d++) {
                const float f = ((float *)run.node->data)[(i * s.H + h) * s.D + d];
                const float e = ((float *)un.kqv->data)[(h * s.n_q + i) * s.D + d];
                worst         = std::max(worst, (double)fabsf(f - e));
            }
    printf(
        "%-26s threads %d  fused %8.3f ms  un-fused engine %8.3f ms (%5.2fx)  un-fused OpenBLAS f32 %8.3f ms "
        "(%5.2fx)  max diff %.2e\n",
        s.name, n_threads, tf, te, te / tf, tb, tb / tf, worst);
    tarn_free(ctx);
}

} // namespace

int main() {
    const shape shapes[] = {
        {"encoder 384 (6 x 64)", 64, 1500, 1500, 6},
        {"encoder 512 (8 x 64)", 64, 1500, 1500, 8},
        {"decoder step 1 x 1500", 64, 1, 1500, 8},
        {"decoder 5-beam step 5 x 1500", 64, 5, 1500, 8},
        {"decoder prompt 64 x 1500", 64, 64, 1500, 8},
    };
    for (int n_threads : {1, 2}) {
        tarn_threadpool_params p = tarn_threadpool_params_default(n_threads);
        tarn_threadpool *pool    = tarn_threadpool_new(&p);
        for (const shape &s : shapes) bench(s, n_threads, pool);
        tarn_threadpool_free(pool);
    }
    return 0;
}
