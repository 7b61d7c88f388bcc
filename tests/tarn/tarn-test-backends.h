// tarn-test-backends.h: small backends written in plain C++ for the scheduler, allocator and registry tests.
//
// "TestCPU" is a CPU-type device over the host buffer type that computes a
// handful of float operations. "TestAcc" is an accelerator with its own
// buffer type that the CPU cannot read (so every crossing is a copy) and that
// runs only the operations it is given. A counting buffer type wraps the host
// type to observe allocations. Log capture collects the library's messages.
#pragma once

#include "tarn-backend-impl.h"
#include "tarn-impl.h"

#include <set>
#include <string>
#include <vector>

// Counts of what a backend's buffers and graphs saw.
struct test_backend_stats {
    int graph_computes  = 0;
    int nodes_computed  = 0;
    int set_calls       = 0; // host -> device tensor writes (copies into the device)
    int get_calls       = 0; // device -> host tensor reads (copies out of the device)
    int events_live     = 0; // events created and not yet freed
    int events_recorded = 0;
    int events_waited   = 0; // waits by a backend or by the host
};

// A CPU-type backend computing ADD, MUL, SUB, SCALE, SQRT, CONT, CONCAT and MUL_MAT on F32.
tarn_backend_t test_cpu_backend_new(void);

// An accelerator backend running only `ops` (view operations always), with its own non-host buffer type.
// `offload` makes it ask for every supported operation whose weights sit in host memory.
tarn_backend_t test_acc_backend_new(const std::set<tarn_op> &ops, bool offload = false);
tarn_backend_buffer_type_t test_acc_buffer_type(void);
test_backend_stats &test_acc_stats(void);

// Registry entries of the two test backends (one device each), and one of a GPU-type device.
tarn_backend_reg_t test_cpu_reg(void);
tarn_backend_reg_t test_acc_reg(void);
tarn_backend_reg_t test_gpu_reg(void);

// Host buffer type that counts its allocations; `max_size` 0 means unlimited.
tarn_backend_buffer_type_t test_counting_buffer_type(size_t max_size);
int test_counting_allocations(tarn_backend_buffer_type_t buft);

// Collects every log line at or above a level while alive; restores the previous sink afterwards.
struct log_capture {
    std::vector<std::pair<tarn_log_level, std::string>> lines;
    tarn_log_callback prev_callback = nullptr;
    void *prev_data                 = nullptr;
    log_capture();
    ~log_capture();
    int count(tarn_log_level level) const;
    bool contains(const std::string &text) const;
    std::string all() const;
};

// Fills an F32 tensor (any buffer) from a vector and reads it back.
void test_set_f32(tarn_tensor *t, const std::vector<float> &values);
std::vector<float> test_get_f32(const tarn_tensor *t);
