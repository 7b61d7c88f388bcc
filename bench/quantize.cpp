// Benchmark of the block conversions: the partner-type quantizer variants
// on activation-sized rows (ratio to scalar and to a memcpy of the input),
// and the dequantizers and reference quantizers of the weight types.
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <random>
#include <vector>

#include "block-layout.h"
#include "kernels/quantize/quantize.h"
#include "tarn-quants.h"
#include "tarn.h"

// Best of several repetitions, in seconds per call.
template <typename F>
static double best_time(F &&fn, int reps) {
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s < best) best = s;
    }
    return best;
}

int main() {
    // One encoder activation of the largest model: 1500 positions x 1280 channels.
    const int64_t n = 1500 * 1280;
    std::vector<float> x(n), y(n);
    std::mt19937 rng(1);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    for (auto &v : x) v = dist(rng);
    std::vector<uint8_t> q(n / QK_K * sizeof(block_q8_K) + 64);
    const double in_gb  = n * sizeof(float) / 1e9;
    const double t_copy = best_time([&] { memcpy(y.data(), x.data(), n * sizeof(float)); }, 20);
    printf("memcpy of the %.1f MB input: %.3f ms (%.1f GB/s)\n\n", in_gb * 1e3, t_copy * 1e3, in_gb / t_copy);

    struct Partner {
        const char *name;
        void (*tarn_cpu_quantize_variant::*kernel)(int64_t, void *, const float *);
    };
    const Partner partners[] = {{"q8_0", &tarn_cpu_quantize_variant::q8_0},
                                {"q8_1", &tarn_cpu_quantize_variant::q8_1},
                                {"q8_K", &tarn_cpu_quantize_variant::q8_K}};
    printf("%-6s %-8s %10s %10s %12s %14s\n", "type", "variant", "ms", "GB/s in", "x scalar", "x memcpy time");
    for (const Partner &p : partners) {
        // Every variant is timed first, so the ratios use the scalar time of the same pass.
        std::vector<double> t(tarn_cpu_quantize_n_variants, 0.0);
        for (int i = 0; i < tarn_cpu_quantize_n_variants; ++i) {
            const tarn_cpu_quantize_variant &v = tarn_cpu_quantize_variants[i];
            if (tarn_cpu_isa_supported(tarn_cpu_features_get(), v.level)) {
                t[i] = best_time([&] { (v.*p.kernel)(n, q.data(), x.data()); }, 10);
            }
        }
        const double t_scalar = t[tarn_cpu_quantize_n_variants - 1];
        for (int i = 0; i < tarn_cpu_quantize_n_variants; ++i) {
            const char *isa = tarn_cpu_quantize_variants[i].isa;
            if (t[i] == 0.0) {
                printf("%-6s %-8s skipped (not supported)\n", p.name, isa);
                continue;
            }
            printf("%-6s %-8s %10.3f %10.2f %12.2f %14.2f\n", p.name, isa, t[i] * 1e3, in_gb / t[i], t_scalar / t[i],
                   t[i] / t_copy);
        }
    }

    // Weight types: one 1280 x 1280 matrix converted both ways.
    const int64_t nw          = 1280 * 1280;
    const tarn_type weights[] = {TARN_TYPE_Q4_0, TARN_TYPE_Q4_1, TARN_TYPE_Q5_0, TARN_TYPE_Q5_1, TARN_TYPE_Q8_0,
                                 TARN_TYPE_Q2_K, TARN_TYPE_Q3_K, TARN_TYPE_Q4_K, TARN_TYPE_Q5_K, TARN_TYPE_Q6_K};
    std::vector<uint8_t> w(tarn_row_size(TARN_TYPE_Q8_0, nw));
    const double w_gb    = nw * sizeof(float) / 1e9;
    const double t_wcopy = best_time([&] { memcpy(y.data(), x.data(), nw * sizeof(float)); }, 20);
    printf("\n%-6s %14s %16s %14s %16s\n", "type", "to f32 ms", "to f32 x memcpy", "ref from ms", "ref from GB/s");
    for (tarn_type t : weights) {
        const tarn_type_info *tt = tarn_get_type_traits(t);
        const double t_from      = best_time([&] { tt->from_f32_row_ref(x.data(), w.data(), nw); }, 2);
        const double t_to        = best_time([&] { tt->to_f32_row(w.data(), y.data(), nw); }, 10);
        printf("%-6s %14.3f %16.2f %14.1f %16.3f\n", tarn_type_name(t), t_to * 1e3, t_to / t_wcopy, t_from * 1e3,
               w_gb / t_from);
    }
    return 0;
}
