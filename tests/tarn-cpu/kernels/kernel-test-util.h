// Shared helpers of the kernel tests: edge sizes around a tile, fixed-seed
// inputs, variant parameters that skip instruction sets this processor lacks.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kernels/kernels.h"

// Sizes 1, tile - 1, tile, tile + 1, several tiles plus a remainder, and a
// large odd size.
inline std::vector<int64_t> edge_sizes(int tile) {
    std::vector<int64_t> s = {1, tile - 1, tile, tile + 1, 3 * tile + 5, 4 * tile + 3, 1001, 12345};
    s.erase(std::remove_if(s.begin(), s.end(), [](int64_t n) { return n < 1; }), s.end());
    std::sort(s.begin(), s.end());
    s.erase(std::unique(s.begin(), s.end()), s.end());
    return s;
}

inline std::vector<float> random_floats(size_t n, float lo, float hi, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (auto &x : v) x = dist(gen);
    return v;
}

// Skips the current test when the processor cannot run variant level.
#define SKIP_UNLESS_SUPPORTED(level)                                           \
    do {                                                                       \
        if (!tarn_cpu_isa_supported(tarn_cpu_features_get(), (level)))         \
            GTEST_SKIP() << "instruction set not available on this processor"; \
    } while (0)

// Prints the first mismatching values and the largest error on failure.
struct max_error_report {
    double worst     = 0.0;
    int64_t worst_at = -1;
    int failures     = 0;
    std::string first;

    void check(int64_t i, double got, double want, double tol) {
        double err = std::fabs(got - want);
        if (!(err <= tol) && !(std::isnan(got) && std::isnan(want)) && !(got == want)) {
            if (failures < 4) {
                char line[128];
                snprintf(line, sizeof line, "  [%lld] got %.9g want %.9g\n", (long long)i, got, want);
                first += line;
            }
            failures++;
        }
        if (err > worst) worst = err, worst_at = i;
    }
    ::testing::AssertionResult result() const {
        if (failures == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << failures << " mismatches, largest error " << worst << " at " << worst_at << ":\n"
               << first;
    }
};

// Gtest parameter name for a variant list index.
template <typename V>
std::string variant_name(const V *list, int i) {
    return list[i].isa;
}
