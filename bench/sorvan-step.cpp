// sorvan-step.cpp: benchmark of one encoder pass (a 30-s window with its cross keys and values)
// and one decoder step (5 sequences after 100 shared prompt tokens) against the PyTorch
// reference model on the same random model file and thread count, and of the engine's peak
// resident memory against the memory it plans for.
//
// Usage: bench-sorvan-step [threads [dims...]] (dims: tiny, base; both by default). Models of the tiny and base
// dimensions with F16 and Q8_0 weights are written by the reference's random-model command into a temporary folder.
// Prints the engine's and the reference's best of three times and their ratio (engine / reference). Each model's engine
// runs in a child process of its own, since peak resident memory only grows within a process; the reference runs in
// another process and is not counted. The child prints the planned memory (weight buffers, the three caches, the four
// schedulers' compute buffers and the host arrays of the state that the runs filled), its peak resident memory over
// it, and the resident memory after loading, state creation, encoding and the prompt.
#include "sorvan-impl.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

const std::string SCRIPT = std::string(SORVAN_SOURCE_DIR) + "/tools/reference/sorvan_ref.py";

template <typename F>
double best_ms(int repeat, const F &run) {
    double best = 1e30;
    for (int i = 0; i < repeat; ++i) {
        const int64_t t0 = tarn_time_us();
        run();
        best = std::min(best, (tarn_time_us() - t0) / 1000.0);
    }
    return best;
}

// The reference's encode and decode-step times, in that order; negative when it failed.
std::pair<double, double> reference_ms(const std::string &model, int threads) {
    const std::string cmd = "/usr/bin/python3 " + SCRIPT + " time --model " + model + " --threads " +
                            std::to_string(threads) + " --batch 5 --context 100 --repeat 3";
    FILE *p    = popen(cmd.c_str(), "r");
    double enc = -1, dec = -1;
    if (p == nullptr) return {enc, dec};
    char key[64];
    double value;
    while (fscanf(p, "%63s %lf", key, &value) == 2) {
        if (std::string(key) == "encode_ms") enc = value;
        if (std::string(key) == "decode_step_ms") dec = value;
    }
    pclose(p);
    return {enc, dec};
}

// One decoder step of 5 sequences, one token each, after a shared 100-token prompt.
bool decode_step(sorvan_context &ctx, sorvan_state &state, int threads) {
    sorvan_batch batch;
    sorvan_batch_init(batch, 5);
    batch.n_tokens = 5;
    for (int s = 0; s < 5; ++s) {
        batch.tokens[s]       = 1000 + s;
        batch.positions[s]    = 100;
        batch.seq_counts[s]   = 1;
        batch.seq_lists[s][0] = s;
        batch.want_logits[s]  = 1;
    }
    const bool ok = sorvan_decode_internal(ctx, state, batch, threads, false, nullptr, nullptr);
    for (int s = 0; s < 5; ++s) sorvan_kv_cache_seq_rm(state.kv_self, s, 100, -1);
    return ok;
}

size_t peak_rss_bytes() {
    rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return (size_t)usage.ru_maxrss * 1024;
}

// Resident memory now, from /proc/self/statm; 0 when it cannot be read.
size_t current_rss_bytes() {
    FILE *f       = fopen("/proc/self/statm", "r");
    long size     = 0;
    long pages    = 0;
    const bool ok = f != nullptr && fscanf(f, "%ld %ld", &size, &pages) == 2;
    if (f) fclose(f);
    return ok ? (size_t)pages * (size_t)sysconf(_SC_PAGESIZE) : 0;
}

template <typename T>
size_t bytes_of(const std::vector<T> &v) {
    return v.size() * sizeof(T);
}

// What the engine plans to hold: weight buffers, the caches, the schedulers' compute buffers
// and the host arrays of the state in the sizes the runs gave them.
struct planned_memory {
    size_t weights = 0, caches = 0, compute = 0, host = 0;

    size_t total() const { return weights + caches + compute + host; }
};

// logits_bytes: the most the logits array held; a smaller batch shrinks its size, not its pages.
planned_memory planned(const sorvan_context &ctx, const sorvan_state &state, size_t logits_bytes) {
    planned_memory m;
    for (const tarn_buffer_ptr &buf : ctx.model.weight_buffers) m.weights += tarn_backend_buffer_get_size(buf.get());
    for (const sorvan_kv_cache *kv : {&state.kv_self, &state.kv_cross, &state.kv_pad}) {
        m.caches += tarn_backend_buffer_get_size(kv->buffer);
    }
    for (const sorvan_sched *s : {&state.conv_sched, &state.encode_sched, &state.cross_sched, &state.decode_sched}) {
        for (int i = 0; i < tarn_backend_sched_get_n_backends(s->scheduler); ++i) {
            m.compute +=
                tarn_backend_sched_get_buffer_size(s->scheduler, tarn_backend_sched_get_backend(s->scheduler, i));
        }
        m.host += bytes_of(s->record_memory);
    }
    const sorvan_batch &b = state.batch;
    m.host += bytes_of(state.mel.data) + bytes_of(state.inp_mel) + bytes_of(state.inp_mask) +
              std::max(logits_bytes, bytes_of(state.logits)) + bytes_of(b.tokens) + bytes_of(b.positions) +
              bytes_of(b.seq_counts) + bytes_of(b.seq_lists) + bytes_of(b.want_logits);
    return m;
}

// The engine's part of one model, run in a child process: times, then memory.
void bench_engine(const std::string &path, const char *dims, const char *ftype, int threads, double ref_enc,
                  double ref_dec) {
    const size_t rss_start       = peak_rss_bytes();
    sorvan_context_params params = sorvan_context_default_params(); // fused attention, as users run it
    params.use_gpu               = false;
    // Resident memory after each stage, to see where it goes: loading, state creation, encoding,
    // the prompt.
    size_t resident[4]  = {};
    sorvan_context *ctx = sorvan_init_from_file_with_params_no_state(path.c_str(), params);
    if (ctx == nullptr) return;
    resident[0] = current_rss_bytes();
    ctx->state  = sorvan_init_state(ctx);
    if (ctx->state == nullptr) return;
    resident[1]         = current_rss_bytes();
    sorvan_state &state = *ctx->state;

    std::vector<float> silence(30 * SORVAN_SAMPLE_RATE, 0.0f);
    sorvan_pcm_to_mel_with_state(ctx, &state, silence.data(), (int)silence.size(), threads);
    const double enc_ms = best_ms(3, [&] { sorvan_encode_internal(*ctx, state, 0, threads, nullptr, nullptr); });
    resident[2]         = current_rss_bytes();

    std::vector<sorvan_token> prompt(100);
    for (int i = 0; i < 100; ++i) prompt[i] = i;
    sorvan_decode_with_state(ctx, &state, prompt.data(), 100, 0, threads);
    resident[3]                = current_rss_bytes();
    const size_t prompt_logits = bytes_of(state.logits);
    for (sorvan_kv_cell &cell : state.kv_self.cells) {
        if (cell.position >= 0) cell.sequences.insert({1, 2, 3, 4});
    }
    const double dec_ms = best_ms(3, [&] { decode_step(*ctx, state, threads); });

    const planned_memory m = planned(*ctx, state, prompt_logits);
    const size_t rss       = peak_rss_bytes();
    sorvan_free(ctx);
    printf(
        "%-5s %-5s encode %9.1f ms  reference %9.1f ms  ratio %5.2f | decode step %7.2f ms  reference %7.2f ms  "
        "ratio %5.2f\n",
        dims, ftype, enc_ms, ref_enc, enc_ms / ref_enc, dec_ms, ref_dec, dec_ms / ref_dec);
    printf(
        "%-5s %-5s memory: weights %7.1f MB + caches %5.1f MB + compute %6.1f MB + state arrays %5.1f MB = "
        "%7.1f MB planned | peak RSS %7.1f MB (%5.1f MB before loading) | ratio %4.2f\n",
        dims, ftype, m.weights / 1e6, m.caches / 1e6, m.compute / 1e6, m.host / 1e6, m.total() / 1e6, rss / 1e6,
        rss_start / 1e6, (double)rss / m.total());
    printf("%-5s %-5s resident after loading %7.1f MB, state %7.1f MB, encoding %7.1f MB, 100-token prompt %7.1f MB\n",
           dims, ftype, resident[0] / 1e6, resident[1] / 1e6, resident[2] / 1e6, resident[3] / 1e6);
    fflush(stdout);
}

void bench_model(const std::string &dir, const char *dims, const char *ftype, int threads) {
    const std::string path = dir + "/" + dims + "-" + ftype + ".bin";
    const std::string make = "/usr/bin/python3 " + SCRIPT + " random-model --out " + path + " --dims " + dims +
                             " --ftype " + ftype + " > /dev/null";
    if (std::system(make.c_str()) != 0) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        return;
    }
    const auto [ref_enc, ref_dec] = reference_ms(path, threads);
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        bench_engine(path, dims, ftype, threads, ref_enc, ref_dec);
        _exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        fprintf(stderr, "the engine's process for %s failed\n", path.c_str());
    }
    unlink(path.c_str());
}

void quiet(tarn_log_level level, const char *text, void *) {
    if (level >= TARN_LOG_LEVEL_WARN) fputs(text, stderr);
}

} // namespace

int main(int argc, char **argv) {
    const int threads                  = argc > 1 ? std::max(1, atoi(argv[1])) : 2;
    std::vector<std::string> dims_list = {"tiny", "base"};
    if (argc > 2) dims_list.assign(argv + 2, argv + argc);
    sorvan_log_set(quiet, nullptr);
    char tmpl[]           = "/tmp/sorvan-bench-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    printf("threads %d; times are the best of 3; ratio = engine / reference; memory ratio = peak RSS / planned\n",
           threads);
    for (const std::string &dims : dims_list) {
        for (const char *ftype : {"f16", "q8_0"}) bench_model(dir, dims.c_str(), ftype, threads);
    }
    rmdir(dir.c_str());
    return 0;
}
