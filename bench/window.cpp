// window.cpp: one whole 30-s window — log-mel, encoder with the cross keys
// and values, a 4-token prompt and 100 single-token steps — on the engine
// against two PyTorch peers (bench/window_peer.py: a float32 loop with a
// key/value cache, and the same under bfloat16 autocast) on the same random
// model, audio, tokens and thread count. Greedy decoding steps one row,
// 5-beam decoding five rows per step.
//
// Usage: bench-window [threads[,threads...] [dims...]]   (default: 1,2 tiny base)
//
// The engine runs F16 and Q8_0 weights of one model; the peers run its
// float weights. Runs are interleaved round by round (engine F16, engine
// Q8_0, PyTorch float32, PyTorch bfloat16) so that load on the machine hits
// all alike; each part's time is its best over the rounds. Printed: times
// per part (mel, encoder + cross K/V, prompt, one step, whole window) and
// ratios engine / peer (below 1 the engine is faster), plus how far the
// float32 peer's logits are from the independent reference.
#include "kernels/amx/amx.h"
#include "sorvan-impl.h"
#include "tarn-backend.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string REFERENCE = std::string(SORVAN_SOURCE_DIR) + "/tools/reference/sorvan_ref.py";
const std::string PEER      = std::string(SORVAN_SOURCE_DIR) + "/bench/window_peer.py";
const sorvan_token PROMPT[] = {50258, 50259, 50359, 50363};
const int N_PROMPT = 4, STEPS = 100, ROUNDS = 3;

struct parts {
    double mel = 1e30, encode = 1e30, prompt = 1e30, step = 1e30, total = 1e30;

    void keep_best(const parts &o) {
        mel    = std::min(mel, o.mel);
        encode = std::min(encode, o.encode);
        prompt = std::min(prompt, o.prompt);
        step   = std::min(step, o.step);
        total  = std::min(total, o.total);
    }
};

double ms_since(int64_t t0_us) {
    return (tarn_time_us() - t0_us) / 1000.0;
}

// The same signal the peer analyses: a chirp with a little noise.
std::vector<float> test_samples() {
    std::vector<float> pcm(30 * SORVAN_SAMPLE_RATE);
    unsigned seed = 1;
    for (size_t i = 0; i < pcm.size(); ++i) {
        const double t = (double)i / SORVAN_SAMPLE_RATE;
        seed           = seed * 1103515245u + 12345u;
        pcm[i]         = (float)(0.3 * std::sin(2 * M_PI * (200 + 20 * t) * t) + 0.01 * ((seed >> 16) / 32768.0 - 1.0));
    }
    return pcm;
}

// ---- the engine ----

// Index of the largest of n logits.
int argmax(const float *logits, int n) {
    return (int)(std::max_element(logits, logits + n) - logits);
}

// One step: row s takes the best token of its logits at position pos.
bool engine_step(sorvan_context &ctx, sorvan_state &state, sorvan_batch &batch, int rows, int pos, int threads) {
    const int n_vocab = ctx.model.hparams.n_vocab;
    batch.n_tokens    = rows;
    for (int s = 0; s < rows; ++s) {
        batch.tokens[s]       = argmax(state.logits.data() + (size_t)(rows > 1 ? s : 0) * n_vocab, n_vocab);
        batch.positions[s]    = pos;
        batch.seq_counts[s]   = 1;
        batch.seq_lists[s][0] = s;
        batch.want_logits[s]  = 1;
    }
    return sorvan_decode_internal(ctx, state, batch, threads, false, nullptr, nullptr);
}

bool engine_window(sorvan_context *ctx, const std::vector<float> &pcm, int rows, int threads, parts &t) {
    sorvan_state &state = *ctx->state;
    int64_t t0          = tarn_time_us();
    if (sorvan_pcm_to_mel_with_state(ctx, &state, pcm.data(), (int)pcm.size(), threads) != 0) return false;
    t.mel = ms_since(t0);
    t0    = tarn_time_us();
    if (!sorvan_encode_internal(*ctx, state, 0, threads, nullptr, nullptr)) return false;
    t.encode = ms_since(t0);
    t0       = tarn_time_us();
    sorvan_kv_cache_clear(state.kv_self);
    if (sorvan_decode_with_state(ctx, &state, PROMPT, N_PROMPT, 0, threads) != 0) return false;
    for (int s = 1; s < rows; ++s) sorvan_kv_cache_seq_cp(state.kv_self, 0, s);
    t.prompt = ms_since(t0);
    sorvan_batch batch;
    sorvan_batch_init(batch, rows);
    t0 = tarn_time_us();
    for (int i = 0; i < STEPS; ++i) {
        if (!engine_step(*ctx, state, batch, rows, N_PROMPT + i, threads)) return false;
    }
    t.step  = ms_since(t0) / STEPS;
    t.total = t.mel + t.encode + t.prompt + t.step * STEPS;
    return true;
}

// ---- the peer process ----

struct peer {
    pid_t pid = -1;
    FILE *to = nullptr, *from = nullptr;

    bool start(const std::string &model) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return false;
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execl("/usr/bin/python3", "python3", PEER.c_str(), "--model", model.c_str(), (char *)nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to   = fdopen(in[1], "w");
        from = fdopen(out[0], "r");
        return pid > 0 && answer().rfind("ready", 0) == 0;
    }

    std::string ask(const std::string &line) {
        fprintf(to, "%s\n", line.c_str());
        fflush(to);
        return answer();
    }

    std::string answer() {
        char buf[512];
        return fgets(buf, sizeof buf, from) ? std::string(buf) : std::string();
    }

    bool window(const char *precision, int rows, parts &t) {
        std::istringstream in(
            ask(std::string("run ") + precision + " " + std::to_string(rows) + " " + std::to_string(STEPS)));
        std::string key;
        double value;
        int seen = 0;
        while (in >> key >> value) {
            double *slot = key == "mel"      ? &t.mel
                           : key == "encode" ? &t.encode
                           : key == "prompt" ? &t.prompt
                           : key == "step"   ? &t.step
                           : key == "total"  ? &t.total
                                             : nullptr;
            if (slot != nullptr) *slot = value, ++seen;
        }
        return seen == 5;
    }

    ~peer() {
        if (to) fclose(to);
        if (from) fclose(from);
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
};

// ---- report ----

void print_parts(const char *name, const parts &t) {
    printf("  %-14s %8.1f %9.1f %8.1f %8.2f %9.1f\n", name, t.mel, t.encode, t.prompt, t.step, t.total);
}

void print_ratio(const char *name, const parts &a, const parts &b) {
    printf("  %-14s %8.2f %9.2f %8.2f %8.2f %9.2f\n", name, a.mel / b.mel, a.encode / b.encode, a.prompt / b.prompt,
           a.step / b.step, a.total / b.total);
}

struct engine_model {
    const char *ftype;
    sorvan_context *ctx;
};

void bench_case(std::vector<engine_model> &engines, peer &torch_peer, const std::vector<float> &pcm, int threads,
                int rows) {
    std::vector<parts> best(engines.size());
    parts f32, bf16;
    for (int r = 0; r < ROUNDS; ++r) {
        for (size_t e = 0; e < engines.size(); ++e) {
            parts t;
            if (!engine_window(engines[e].ctx, pcm, rows, threads, t)) {
                fprintf(stderr, "engine %s: the window failed\n", engines[e].ftype);
                return;
            }
            best[e].keep_best(t);
        }
        parts t32, t16;
        if (!torch_peer.window("f32", rows, t32) || !torch_peer.window("bf16", rows, t16)) {
            fprintf(stderr, "the PyTorch peer failed\n");
            return;
        }
        f32.keep_best(t32);
        bf16.keep_best(t16);
    }
    printf("%d thread%s, %s: best of %d, times in ms (step: one step of %d row%s)\n", threads, threads > 1 ? "s" : "",
           rows > 1 ? "5-beam" : "greedy", ROUNDS, rows, rows > 1 ? "s" : "");
    printf("  %-14s %8s %9s %8s %8s %9s\n", "", "mel", "encoder", "prompt", "step", "window");
    for (size_t e = 0; e < engines.size(); ++e)
        print_parts((std::string("engine ") + engines[e].ftype).c_str(), best[e]);
    print_parts("torch f32", f32);
    print_parts("torch bf16", bf16);
    printf("  ratio engine / peer (below 1: the engine is faster)\n");
    for (size_t e = 0; e < engines.size(); ++e) {
        print_ratio((std::string(engines[e].ftype) + " / f32").c_str(), best[e], f32);
        print_ratio((std::string(engines[e].ftype) + " / bf16").c_str(), best[e], bf16);
    }
    fflush(stdout);
}

bool write_model(const std::string &path, const char *dims, const char *ftype) {
    const std::string cmd = "/usr/bin/python3 " + REFERENCE + " random-model --out " + path + " --dims " + dims +
                            " --ftype " + ftype + " > /dev/null";
    return std::system(cmd.c_str()) == 0;
}

void bench_dims(const std::string &dir, const char *dims, const std::vector<int> &thread_counts) {
    std::vector<engine_model> engines;
    for (const char *ftype : {"f16", "q8_0"}) {
        const std::string path = dir + "/" + dims + "-" + ftype + ".bin";
        if (!write_model(path, dims, ftype)) {
            fprintf(stderr, "cannot write %s\n", path.c_str());
            return;
        }
        sorvan_context_params params = sorvan_context_default_params(); // fused attention, as users run it
        params.use_gpu               = false;
        sorvan_context *ctx          = sorvan_init_from_file_with_params(path.c_str(), params);
        if (ctx == nullptr) return;
        engines.push_back({ftype, ctx});
    }
    peer torch_peer;
    if (!torch_peer.start(dir + "/" + dims + "-f16.bin")) {
        fprintf(stderr, "cannot start %s\n", PEER.c_str());
        return;
    }
    const sorvan_hyperparams &hp = engines[0].ctx->model.hparams;
    std::string check            = torch_peer.ask("check");
    check                        = check.substr(0, check.find('\n'));
    printf(
        "\n== %s: %d wide, %d encoder + %d decoder layers; PyTorch float32 peer: %s (relative to the "
        "reference's logits)\n",
        dims, hp.n_audio_state, hp.n_audio_layer, hp.n_text_layer, check.c_str());
    const std::vector<float> pcm = test_samples();
    for (int threads : thread_counts) {
        torch_peer.ask("threads " + std::to_string(threads));
        for (int rows : {1, 5}) bench_case(engines, torch_peer, pcm, threads, rows);
    }
    for (engine_model &e : engines) sorvan_free(e.ctx);
    for (const char *ftype : {"f16", "q8_0"}) unlink((dir + "/" + dims + "-" + ftype + ".bin").c_str());
}

void quiet(tarn_log_level level, const char *text, void *) {
    if (level >= TARN_LOG_LEVEL_WARN) fputs(text, stderr);
}

std::vector<int> parse_threads(const char *text) {
    std::vector<int> counts;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) counts.push_back(std::max(1, atoi(item.c_str())));
    return counts;
}

} // namespace

int main(int argc, char **argv) {
    const std::vector<int> thread_counts = parse_threads(argc > 1 ? argv[1] : "1,2");
    std::vector<std::string> dims_list   = {"tiny", "base"};
    if (argc > 2) dims_list.assign(argv + 2, argv + argc);
    sorvan_log_set(quiet, nullptr);
    tarn_backend_dev_t blas = tarn_backend_dev_by_name("BLAS");
    printf("BLAS device: %s\n", blas ? tarn_backend_dev_description(blas) : "none");
    // Where the CPU has matrix tiles, binary16 products and the attention run on them.
    printf("CPU bf16 tiles: %s\n", tarn_cpu_amx_bf16_get() != nullptr ? "in use" : "not in use");
    char tmpl[]           = "/tmp/sorvan-window-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    for (const std::string &dims : dims_list) bench_dims(dir, dims.c_str(), thread_counts);
    rmdir(dir.c_str());
    return 0;
}
