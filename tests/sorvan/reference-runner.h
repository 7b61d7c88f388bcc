// Runs the Python reference model (tools/reference/sorvan_ref.py) for comparisons with the engine:
// random model files of the tiny and base dimensions, encoder outputs, cross keys and logits.
#pragma once

#include "sorvan-impl.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace reference {

inline const std::string SCRIPT = std::string(SORVAN_SOURCE_DIR) + "/tools/reference/sorvan_ref.py";
inline const std::string PYTHON = "/usr/bin/python3";

// Runs a small graph with every kind of operation the model graphs use on a CPU backend; true
// when it computes. Unfinished backends abort on an operation they lack, so this runs in a child.
inline void probe_cpu_graph() {
    tarn_context *ctx = tarn_init({128 * tarn_tensor_overhead() + tarn_graph_overhead(), nullptr, true});
    tarn_tensor *w    = tarn_new_tensor_3d(ctx, TARN_TYPE_F16, 3, 4, 8);
    tarn_tensor *x    = tarn_new_tensor_2d(ctx, TARN_TYPE_F32, 16, 4);
    tarn_tensor *ids  = tarn_new_tensor_1d(ctx, TARN_TYPE_I32, 2);
    tarn_tensor *kv   = tarn_new_tensor_3d(ctx, TARN_TYPE_F16, 8, 4, 2);
    tarn_tensor *conv = tarn_gelu(ctx, tarn_conv_1d_ph(ctx, w, x, 1, 1)); // [16, 8]
    tarn_tensor *q    = tarn_reshape_3d(ctx, tarn_cont(ctx, conv), 8, 2, 8);
    tarn_tensor *fa   = tarn_flash_attn_ext(ctx, tarn_permute(ctx, q, 0, 2, 1, 3), kv, kv, nullptr, 1.0f, 0.0f, 0.0f);
    tarn_tensor *rows = tarn_get_rows(ctx, conv, ids);
    tarn_tensor *cat  = tarn_concat(ctx, tarn_norm(ctx, rows, 1e-5f), rows, 1);
    tarn_tensor *sm =
        tarn_soft_max_ext(ctx, tarn_mul_mat(ctx, tarn_cast(ctx, conv, TARN_TYPE_F16), cat), nullptr, 1.0f, 0.0f);
    tarn_cgraph *gf = tarn_new_graph(ctx);
    tarn_build_forward_expand(gf, fa);
    tarn_build_forward_expand(gf, sm);
    tarn_backend_t cpu        = tarn_backend_init_by_type(TARN_BACKEND_DEVICE_TYPE_CPU, nullptr);
    tarn_backend_buffer_t buf = tarn_backend_alloc_ctx_tensors(ctx, cpu);
    tarn_backend_buffer_clear(buf, 0);
    const int32_t rows_ids[2] = {1, 3};
    tarn_backend_tensor_set(ids, rows_ids, 0, sizeof(rows_ids));
    const bool ok = tarn_backend_graph_compute(cpu, gf) == TARN_STATUS_SUCCESS;
    _exit(ok ? 0 : 1);
}

// Whether the engine can run whole models here: a CPU backend that computes every kind of
// operation of the model graphs, and the reference's interpreter.
inline bool engine_available() {
    static const int available = [] {
        if (tarn_backend_dev_by_type(TARN_BACKEND_DEVICE_TYPE_CPU) == nullptr) return 0;
        if (access(PYTHON.c_str(), X_OK) != 0) return 0;
        const pid_t pid = fork();
        if (pid == 0) probe_cpu_graph();
        int status = 0;
        return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
    }();
    return available != 0;
}

// The process's folder for reference files (models of a few hundred megabytes), removed when the
// process that made it ends; empty when it cannot be made.
struct temp_folder {
    std::string path;
    pid_t owner = getpid(); // forked children leave it to their parent
    temp_folder() {
        char tmpl[] = "/tmp/sorvan-ref-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) path = tmpl;
    }
    ~temp_folder() {
        std::error_code ignored;
        if (!path.empty() && getpid() == owner) std::filesystem::remove_all(path, ignored);
    }
};

inline std::string temp_dir() {
    static temp_folder folder;
    return folder.path;
}

inline bool run(const std::string &args) {
    const std::string cmd = PYTHON + " " + SCRIPT + " " + args + " > /dev/null";
    return std::system(cmd.c_str()) == 0;
}

// A random model file of the dimensions ("tiny", "base") and weight type, made once per process.
inline std::string model(const std::string &dims, const std::string &ftype) {
    static std::map<std::string, std::string> made;
    const std::string key = dims + "-" + ftype;
    if (made.count(key)) return made[key];
    if (temp_dir().empty()) return "";
    const std::string path = temp_dir() + "/" + key + ".bin";
    if (!run("random-model --out " + path + " --dims " + dims + " --ftype " + ftype + " --seed 3")) return "";
    return made[key] = path;
}

inline std::vector<float> read_floats(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out(bytes.size() / sizeof(float));
    memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

inline void write_floats(const std::string &path, const std::vector<float> &x) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(x.data()), x.size() * sizeof(float));
}

// A speech-like test signal: a sine sweep with noise bursts, n samples.
inline std::vector<float> test_signal(int n) {
    std::vector<float> x(n);
    double phase    = 0.0;
    uint32_t random = 12345;
    for (int i = 0; i < n; ++i) {
        phase += 2.0 * M_PI * (150.0 + 3000.0 * i / n) / SORVAN_SAMPLE_RATE;
        random             = random * 1664525u + 1013904223u;
        const double noise = ((random >> 8) / double(1 << 24) - 0.5) * ((i / 4000) % 2 ? 0.3 : 0.02);
        x[i]               = (float)(0.4 * std::sin(phase) * std::sin(M_PI * i / 8000.0) + noise);
    }
    return x;
}

// Largest |a - b| over the largest |b|.
inline double relative_max_error(const std::vector<float> &a, const std::vector<float> &b) {
    double err = 0.0, scale = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        err   = std::max(err, (double)std::fabs(a[i] - b[i]));
        scale = std::max(scale, (double)std::fabs(b[i]));
    }
    return err / std::max(scale, 1e-30);
}

// Kullback-Leibler divergence of softmax(engine) from softmax(reference), in nats.
inline double kl_divergence(const float *ref, const float *eng, int n) {
    double mr = -INFINITY, me = -INFINITY;
    for (int i = 0; i < n; ++i) mr = std::max(mr, (double)ref[i]), me = std::max(me, (double)eng[i]);
    double zr = 0.0, ze = 0.0;
    for (int i = 0; i < n; ++i) zr += std::exp(ref[i] - mr), ze += std::exp(eng[i] - me);
    double kl = 0.0;
    for (int i = 0; i < n; ++i) {
        const double lp = ref[i] - mr - std::log(zr), lq = eng[i] - me - std::log(ze);
        kl += std::exp(lp) * (lp - lq);
    }
    return kl;
}

inline int argmax(const float *x, int n) {
    return (int)(std::max_element(x, x + n) - x);
}

} // namespace reference

namespace reference {

// The engine on a model file, with its default state, CPU only.
struct engine {
    sorvan_context *ctx = nullptr;

    engine(const std::string &path, bool flash) {
        sorvan_context_params params = sorvan_context_default_params();
        params.use_gpu               = false;
        params.flash_attn            = flash;
        ctx                          = sorvan_init_from_file_with_params(path.c_str(), params);
    }
    ~engine() { sorvan_free(ctx); }
    engine(const engine &) = delete;

    sorvan_state &state() { return *ctx->state; }

    // The state's spectrogram written for the reference (band-major); returns its frame count.
    int write_mel(const std::string &path) {
        write_floats(path, state().mel.data);
        return state().mel.n_len_padded;
    }
};

} // namespace reference
