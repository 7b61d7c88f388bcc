// The system-information text lists the absent accelerators, then each backend that reports
// features, with the processor's features as the CPU backend detects them.
#include "sorvan.h"
#include "tarn-backend.h"
#include "tarn-cpu.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SystemInfo, AcceleratorsThenTheCpuFeatures) {
    tarn_backend_load_all();
    const std::string text = sorvan_print_system_info();
    EXPECT_EQ(text.rfind("SORVAN : COREML = 0 | OPENVINO = 0 | CPU : ", 0), 0u) << text;
    const struct {
        const char *entry;
        bool present;
    } features[] = {{"AVX2 = 1 | ", tarn_cpu_has_avx2() != 0},
                    {"F16C = 1 | ", tarn_cpu_has_f16c() != 0},
                    {"AVX512 = 1 | ", tarn_cpu_has_avx512() != 0},
                    {"AVX512_VNNI = 1 | ", tarn_cpu_has_avx512_vnni() != 0},
                    {"NEON = 1 | ", tarn_cpu_has_neon() != 0}};
    for (const auto &f : features) EXPECT_EQ(text.find(f.entry) != std::string::npos, f.present) << f.entry;
    const std::string tail = "ACCELERATE = 1 | REPACK = 1 | ";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    EXPECT_EQ(std::string(sorvan_print_system_info()), text) << "rebuilt the same on every call";
}

} // namespace
