// Test-only hook of the kernel record: caps the instruction-set level so one
// machine can run the whole op suite once per level.
#pragma once

#include "kernels/kernels.h"

// Refills the selected-kernel record with the best variants whose level is
// at most max_level; TARN_CPU_ISA_COUNT restores the normal choice. Not
// thread-safe: call only while no graph runs.
void tarn_cpu_kernels_cap_isa(tarn_cpu_isa max_level);
