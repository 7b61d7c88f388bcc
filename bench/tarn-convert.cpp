// Half and bfloat16 row conversions: vector rows against the scalar reference and against memcpy of the same bytes.
//
// Rows of 4096 values (an encoder row of the largest model is 1280, the
// vocabulary row 51865) repeated over a 4 MiB working set.

#include "tarn.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace {

// The f32 buffers hold 4096 × 256 = 1,048,576 values (4 MiB); the 16-bit buffers of the same count
// take 2 MiB.
constexpr int64_t kRow  = 4096;
constexpr int64_t kRows = 256;
constexpr int kReps     = 20;

// Best of kReps passes, in nanoseconds per element.
double time_ns_per_element(const std::function<void()> &pass) {
    double best = 1e30;
    for (int r = 0; r < kReps; r++) {
        const auto t0 = std::chrono::steady_clock::now();
        pass();
        const auto t1 = std::chrono::steady_clock::now();
        best          = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count());
    }
    return best / (double)(kRow * kRows);
}

// A scalar/row figure above 1 means the row routine beats the scalar one, and a row/memcpy figure
// near 1 means the conversion runs about as fast as the copy.
void report(const char *what, double row_ns, double scalar_ns, double memcpy_ns) {
    printf(
        "%-16s row %6.3f ns/elem  scalar %6.3f ns/elem  memcpy %6.3f ns/elem  scalar/row %5.2fx  row/memcpy %5.2fx\n",
        what, row_ns, scalar_ns, memcpy_ns, scalar_ns / row_ns, row_ns / memcpy_ns);
}

} // namespace

int main() {
    std::mt19937 rng(7);
    std::normal_distribution<float> dist(0.0f, 3.0f);
    std::vector<float> f32(kRow * kRows), f32_out(kRow * kRows);
    for (float &v : f32) v = dist(rng);
    std::vector<uint16_t> h16(kRow * kRows), h16_out(kRow * kRows);
    // h16 is filled once before any timing, so the passes that read 16-bit input convert real
    // encoded values.
    tarn_fp32_to_fp16_row(f32.data(), h16.data(), (int64_t)f32.size());

    // Each pass stores one output element into these volatiles, which keeps the converted results
    // observable after the loop.
    volatile uint16_t sink16 = 0;
    volatile float sink32    = 0;

    // This copy moves 4 bytes per element and is the baseline for all four reports, including
    // those that write only 2 bytes per element.
    const double memcpy_f32 = time_ns_per_element([&] {
        for (int64_t r = 0; r < kRows; r++) memcpy(&f32_out[r * kRow], &f32[r * kRow], kRow * sizeof(float));
        sink32 = f32_out[0];
    });

    const double to_f16_row    = time_ns_per_element([&] {
        for (int64_t r = 0; r < kRows; r++) tarn_fp32_to_fp16_row(&f32[r * kRow], &h16_out[r * kRow], kRow);
        sink16 = h16_out[1];
    });
    // The scalar pass calls the one-value conversion across the whole buffer in a single loop
    // instead of row by row.
    const double to_f16_scalar = time_ns_per_element([&] {
        for (int64_t i = 0; i < kRow * kRows; i++) h16_out[i] = tarn_fp32_to_fp16(f32[i]);
        sink16 = h16_out[2];
    });
    report("f32 -> f16", to_f16_row, to_f16_scalar, memcpy_f32);

    const double from_f16_row    = time_ns_per_element([&] {
        for (int64_t r = 0; r < kRows; r++) tarn_fp16_to_fp32_row(&h16[r * kRow], &f32_out[r * kRow], kRow);
        sink32 = f32_out[3];
    });
    const double from_f16_scalar = time_ns_per_element([&] {
        for (int64_t i = 0; i < kRow * kRows; i++) f32_out[i] = tarn_fp16_to_fp32(h16[i]);
        sink32 = f32_out[4];
    });
    report("f16 -> f32", from_f16_row, from_f16_scalar, memcpy_f32);

    const double to_bf16_row    = time_ns_per_element([&] {
        for (int64_t r = 0; r < kRows; r++) tarn_fp32_to_bf16_row(&f32[r * kRow], &h16_out[r * kRow], kRow);
        sink16 = h16_out[5];
    });
    // The bf16 scalar timing uses the reference row routine row by row instead of a one-value
    // conversion call.
    const double to_bf16_scalar = time_ns_per_element([&] {
        for (int64_t r = 0; r < kRows; r++) tarn_fp32_to_bf16_row_ref(&f32[r * kRow], &h16_out[r * kRow], kRow);
        sink16 = h16_out[6];
    });
    report("f32 -> bf16", to_bf16_row, to_bf16_scalar, memcpy_f32);

    const double from_bf16_row    = time_ns_per_element([&] {
        for (int64_t r = 0; r < kRows; r++) tarn_bf16_to_fp32_row(&h16[r * kRow], &f32_out[r * kRow], kRow);
        sink32 = f32_out[7];
    });
    const double from_bf16_scalar = time_ns_per_element([&] {
        for (int64_t i = 0; i < kRow * kRows; i++) f32_out[i] = tarn_bf16_to_fp32(h16[i]);
        sink32 = f32_out[8];
    });
    report("bf16 -> f32", from_bf16_row, from_bf16_scalar, memcpy_f32);
    (void)sink16;
    (void)sink32;
    return 0;
}
