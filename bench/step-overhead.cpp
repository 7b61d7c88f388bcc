// step-overhead.cpp: where the time of a decoding step goes. A step of a small model is bound by
// the bytes it reads (the decoder's weights, the cache rows it attends to); everything else (graph
// construction, scheduling and allocation, input upload, logits read-back) is overhead.
//
// Usage: bench-step-overhead [steps [dims...]] (64 steps; dims demo, tiny by default). Models of
// the 192-wide 4 + 3 layout (the demo model's) and of the 384-wide 4 + 4 layout with F16 and Q8_0
// weights are written by the reference's random-model command into a temporary folder. After one
// encoding of a silent window and a 4-token prompt, each model runs `steps` decoding steps of one
// row (greedy) and of five rows (five beams, each in its own sequence after the shared prompt),
// with 1 and 2 threads. Of 5 runs, each step counts with its best run (the run where that step
// took least time), so that a moment of interference from other processes spoils one step of one
// run, not a whole run.
//
// Per step: the microseconds and share of graph construction, scheduling with allocation,
// computation and the rest of the evaluation (cache bookkeeping, input upload, logits read-back);
// the bytes the step reads and the byte-bound floor, the time memcpy with the same thread count
// takes over a buffer of that size, measured in the same run; the ratio step / floor; and the
// number of decoder graphs built over the steps.
#include "sorvan-impl.h"
#include "threadpool.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const std::string SCRIPT = std::string(SORVAN_SOURCE_DIR) + "/tools/reference/sorvan_ref.py";
constexpr int PROMPT     = 4;
constexpr int REPEATS    = 5;

// One step: its time, the time of its parts, and the cells it attended to.
struct step_sample {
    int64_t total_us = 0;
    sorvan_decode_parts parts;
    uint32_t n_kv = 0;
};

// The parts of the steps, summed.
struct step_times {
    int64_t total_us = 0;
    sorvan_decode_parts parts;
    double mean_n_kv = 0;
};

// Bytes of the decoder's weights one step reads: every layer's tensors but the cross keys' and
// values' projections (the encoding's), the final norm, the token embedding (the logits read
// all its rows) and rows positional embedding rows.
size_t decoder_weight_bytes(const sorvan_model_data &m, int rows) {
    size_t bytes = tarn_nbytes(m.dec_token_embedding) + tarn_nbytes(m.dec_ln_weight) + tarn_nbytes(m.dec_ln_bias) +
                   (size_t)rows * m.dec_pos_embedding->nb[1];
    for (const sorvan_layer_decoder &l : m.decoder_layers) {
        for (const tarn_tensor *t :
             {l.mlp_ln_weight,   l.mlp_ln_bias,    l.mlp_0_weight,   l.mlp_0_bias,      l.mlp_1_weight,
              l.mlp_1_bias,      l.attn_ln_weight, l.attn_ln_bias,   l.attn_q_weight,   l.attn_q_bias,
              l.attn_k_weight,   l.attn_v_weight,  l.attn_v_bias,    l.attn_out_weight, l.attn_out_bias,
              l.cross_ln_weight, l.cross_ln_bias,  l.cross_q_weight, l.cross_q_bias,    l.cross_out_weight,
              l.cross_out_bias}) {
            bytes += tarn_nbytes(t);
        }
    }
    return bytes;
}

// Keys and values of n cells in every layer.
size_t cache_bytes(const sorvan_context &ctx, double n) {
    const sorvan_hyperparams &hp = ctx.model.hparams;
    return (size_t)(n * 2 * hp.n_text_state * hp.n_text_layer * sizeof(tarn_fp16_t));
}

struct copy_job {
    uint8_t *dst;
    const uint8_t *src;
    size_t bytes;
};

void copy_share(tarn_threadpool *pool, int32_t ith, int32_t nth, void *data) {
    const copy_job *job = (const copy_job *)data;
    const size_t share  = (job->bytes / nth + 63) / 64 * 64;
    const size_t begin  = std::min(job->bytes, share * ith);
    const size_t end    = std::min(job->bytes, begin + share);
    memcpy(job->dst + begin, job->src + begin, end - begin);
    tarn_threadpool_barrier(pool);
}

// Best time of memcpy over `bytes` bytes with `threads` threads, in microseconds.
double memcpy_us(size_t bytes, int threads) {
    std::vector<uint8_t> src(bytes, 1), dst(bytes, 2);
    tarn_threadpool_params params = tarn_threadpool_params_default(threads);
    tarn_threadpool *pool         = tarn_threadpool_new(&params);
    copy_job job                  = {dst.data(), src.data(), bytes};
    double best                   = 1e30;
    for (int i = 0; i < 20; ++i) {
        const int64_t t0 = tarn_time_us();
        tarn_threadpool_run(pool, threads, copy_share, &job);
        best = std::min(best, (double)(tarn_time_us() - t0));
    }
    tarn_threadpool_free(pool);
    return best;
}

// One run: the prompt in sequence 0, shared with rows - 1 more sequences, then `steps` steps of
// one row per sequence.
bool run_steps(sorvan_context &ctx, sorvan_state &state, int rows, int threads, std::vector<step_sample> &out) {
    sorvan_kv_cache_clear(state.kv_self);
    sorvan_batch &batch = state.batch;
    std::vector<sorvan_token> prompt(PROMPT);
    for (int i = 0; i < PROMPT; ++i) prompt[i] = 50 + i;
    sorvan_fill_prompt_batch(batch, prompt);
    if (!sorvan_decode_internal(ctx, state, batch, threads, false, nullptr, nullptr)) return false;
    for (int s = 1; s < rows; ++s) sorvan_kv_cache_seq_cp(state.kv_self, 0, s);

    for (size_t step = 0; step < out.size(); ++step) {
        batch.n_tokens = rows;
        for (int s = 0; s < rows; ++s) {
            batch.tokens[s]       = 100 + (step * 7 + s * 13) % 200;
            batch.positions[s]    = PROMPT + step;
            batch.seq_counts[s]   = 1;
            batch.seq_lists[s][0] = s;
            batch.want_logits[s]  = 1;
        }
        state.decode_parts = sorvan_decode_parts{};
        const int64_t t0   = tarn_time_us();
        if (!sorvan_decode_internal(ctx, state, batch, threads, false, nullptr, nullptr)) return false;
        out[step] = {tarn_time_us() - t0, state.decode_parts, state.kv_self.active_len};
    }
    return true;
}

// Sums each step's best sample over the runs.
step_times best_steps(const std::vector<std::vector<step_sample>> &runs) {
    step_times t;
    const size_t steps = runs[0].size();
    for (size_t step = 0; step < steps; ++step) {
        const step_sample *best = &runs[0][step];
        for (const std::vector<step_sample> &run : runs) {
            if (run[step].total_us < best->total_us) best = &run[step];
        }
        t.total_us += best->total_us;
        t.parts.build_us += best->parts.build_us;
        t.parts.alloc_us += best->parts.alloc_us;
        t.parts.compute_us += best->parts.compute_us;
        t.parts.n_graphs += best->parts.n_graphs;
        t.mean_n_kv += best->n_kv;
    }
    t.mean_n_kv /= steps;
    return t;
}

void report(const char *layout, const char *ftype, int rows, int threads, int steps, const step_times &t, size_t bytes,
            double floor_us) {
    const double step  = (double)t.total_us / steps;
    const double build = (double)t.parts.build_us / steps;
    const double alloc = (double)t.parts.alloc_us / steps;
    const double comp  = (double)t.parts.compute_us / steps;
    const double rest  = step - build - alloc - comp;
    auto share         = [&](double us) { return 100.0 * us / step; };
    printf(
        "%-9s %-5s %4d %3d | %7.1f %5.1f%% | %7.1f %5.1f%% | %8.1f %5.1f%% | %7.1f %5.1f%% | %8.1f | %6.1f | %7.2f | "
        "%8.1f | %5.2f | %6d\n",
        layout, ftype, rows, threads, build, share(build), alloc, share(alloc), comp, share(comp), rest, share(rest),
        step, t.mean_n_kv, bytes / 1e6, floor_us, step / floor_us, t.parts.n_graphs);
    fflush(stdout);
}

void bench_model(const std::string &path, const char *layout, const char *ftype, int steps) {
    sorvan_context_params params = sorvan_context_default_params(); // fused attention, as users run it
    params.use_gpu               = false;
    sorvan_context *ctx          = sorvan_init_from_file_with_params(path.c_str(), params);
    if (ctx == nullptr) {
        fprintf(stderr, "cannot load %s\n", path.c_str());
        return;
    }
    sorvan_state &state = *ctx->state;
    std::vector<float> silence(30 * SORVAN_SAMPLE_RATE, 0.0f);
    if (sorvan_pcm_to_mel_with_state(ctx, &state, silence.data(), (int)silence.size(), 2) != 0 ||
        !sorvan_encode_internal(*ctx, state, 0, 2, nullptr, nullptr)) {
        fprintf(stderr, "cannot encode with %s\n", path.c_str());
        sorvan_free(ctx);
        return;
    }
    const size_t cross = cache_bytes(*ctx, sorvan_state_n_audio_ctx(*ctx, state));
    for (int rows : {1, 5}) {
        // Five decoders get the cache a beam search sizes for them.
        if (rows > 1 && !sorvan_kv_self_init(*ctx, state, rows)) break;
        for (int threads : {1, 2}) {
            std::vector<std::vector<step_sample>> runs(REPEATS, std::vector<step_sample>(steps));
            for (std::vector<step_sample> &run : runs) {
                if (!run_steps(*ctx, state, rows, threads, run)) {
                    fprintf(stderr, "decoding failed with %s\n", path.c_str());
                    sorvan_free(ctx);
                    return;
                }
            }
            const step_times best = best_steps(runs);
            const size_t bytes    = decoder_weight_bytes(ctx->model, rows) + cache_bytes(*ctx, best.mean_n_kv) + cross;
            report(layout, ftype, rows, threads, steps, best, bytes, memcpy_us(bytes, threads));
        }
    }
    sorvan_free(ctx);
}

void quiet(tarn_log_level level, const char *text, void *) {
    if (level >= TARN_LOG_LEVEL_WARN) fputs(text, stderr);
}

} // namespace

int main(int argc, char **argv) {
    const int steps                    = argc > 1 ? std::max(1, atoi(argv[1])) : 64;
    std::vector<std::string> dims_list = {"demo", "tiny"};
    if (argc > 2) dims_list.assign(argv + 2, argv + argc);
    sorvan_log_set(quiet, nullptr);
    char tmpl[]           = "/tmp/sorvan-bench-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    printf(
        "%d steps after a %d-token prompt; each step its best of %d runs; per step: microseconds and share of the "
        "step;\n"
        "n_kv: mean cells attended; MB: bytes read per step; floor: memcpy of that many bytes, same threads\n",
        steps, PROMPT, REPEATS);
    printf("%-9s %-5s %4s %3s | %14s | %14s | %15s | %14s | %8s | %6s | %7s | %8s | %5s | %6s\n", "layout", "type",
           "rows", "thr", "build", "alloc", "compute", "rest", "step us", "n_kv", "MB", "floor us", "ratio", "graphs");
    for (const std::string &dims : dims_list) {
        const char *layout = dims == "demo" ? "192w 4+3" : dims == "tiny" ? "384w 4+4" : dims.c_str();
        for (const char *ftype : {"f16", "q8_0"}) {
            const std::string path = dir + "/" + dims + "-" + ftype + ".bin";
            const std::string make = "/usr/bin/python3 " + SCRIPT + " random-model --out " + path + " --dims " + dims +
                                     " --ftype " + ftype + " > /dev/null";
            if (std::system(make.c_str()) != 0) {
                fprintf(stderr, "cannot write %s\n", path.c_str());
                continue;
            }
            bench_model(path, layout, ftype, steps);
            unlink(path.c_str());
        }
    }
    rmdir(dir.c_str());
    return 0;
}
