// sorvan-step.cpp: benchmark of one encoder pass (a 30-s window with its cross keys and values)
// and one decoder step (5 sequences after 100 shared prompt tokens) against the PyTorch
// reference model on the same random model file and thread count.
//
// Usage: bench-sorvan-step [threads]. Models of the tiny and base dimensions with F16 and Q8_0
// weights are written by the reference's random-model command into a temporary folder. Prints
// the engine's and the reference's best of three times, their ratio (engine / reference) and the
// engine process's peak resident memory after each model.
#include "sorvan-impl.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <string>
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

void bench_model(const std::string &dir, const char *dims, const char *ftype, int threads) {
    const std::string path = dir + "/" + dims + "-" + ftype + ".bin";
    const std::string make = "/usr/bin/python3 " + SCRIPT + " random-model --out " + path + " --dims " + dims +
                             " --ftype " + ftype + " > /dev/null";
    if (std::system(make.c_str()) != 0) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        return;
    }
    sorvan_context_params params = sorvan_context_default_params();
    params.use_gpu               = false;
    params.flash_attn            = false;
    sorvan_context *ctx          = sorvan_init_from_file_with_params(path.c_str(), params);
    if (ctx == nullptr) return;
    sorvan_state &state = *ctx->state;

    std::vector<float> silence(30 * SORVAN_SAMPLE_RATE, 0.0f);
    sorvan_pcm_to_mel_with_state(ctx, &state, silence.data(), (int)silence.size(), threads);
    const double enc_ms = best_ms(3, [&] { sorvan_encode_internal(*ctx, state, 0, threads, nullptr, nullptr); });

    std::vector<sorvan_token> prompt(100);
    for (int i = 0; i < 100; ++i) prompt[i] = i;
    sorvan_decode_with_state(ctx, &state, prompt.data(), 100, 0, threads);
    for (sorvan_kv_cell &cell : state.kv_self.cells) {
        if (cell.position >= 0) cell.sequences.insert({1, 2, 3, 4});
    }
    const double dec_ms = best_ms(3, [&] { decode_step(*ctx, state, threads); });
    sorvan_free(ctx);

    rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    const auto [ref_enc, ref_dec] = reference_ms(path, threads);
    printf(
        "%-5s %-5s encode %9.1f ms  reference %9.1f ms  ratio %5.2f | decode step %7.2f ms  reference %7.2f ms  "
        "ratio %5.2f | peak RSS so far %7.1f MB\n",
        dims, ftype, enc_ms, ref_enc, enc_ms / ref_enc, dec_ms, ref_dec, dec_ms / ref_dec, usage.ru_maxrss / 1e3);
    fflush(stdout);
    unlink(path.c_str());
}

void quiet(tarn_log_level level, const char *text, void *) {
    if (level >= TARN_LOG_LEVEL_WARN) fputs(text, stderr);
}

} // namespace

int main(int argc, char **argv) {
    const int threads = argc > 1 ? std::max(1, atoi(argv[1])) : 2;
    sorvan_log_set(quiet, nullptr);
    char tmpl[]           = "/tmp/sorvan-bench-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    printf("threads %d; times are the best of 3; ratio = engine / reference\n", threads);
    for (const char *dims : {"tiny", "base"}) {
        for (const char *ftype : {"f16", "q8_0"}) bench_model(dir, dims, ftype, threads);
    }
    rmdir(dir.c_str());
    return 0;
}
