// Processor feature bits of the running machine, queried once.
//
// The record says what the processor can execute right now: an instruction
// set counts as present only when the processor reports it and the operating
// system saves its registers on context switches. It does not say what the
// build compiled in; the kernel list does that.
#pragma once

#include <stdbool.h>

struct tarn_cpu_features {
    bool sse3;
    bool ssse3;
    bool avx; // includes the OS saving the 256-bit registers
    bool avx_vnni;
    bool avx2;
    bool f16c;
    bool fma;
    bool bmi2;
    bool avx512f; // includes the OS saving the opmask and 512-bit registers
    bool avx512bw;
    bool avx512dq;
    bool avx512vl;
    bool avx512_vbmi;
    bool avx512_vnni;
    bool avx512_bf16;
    bool avx512_fp16;
    bool amx_int8; // includes the OS saving the tile registers
    bool amx_bf16; // likewise
};

// Returns the features of this processor. Queried on the first call; later
// calls return the same record. Thread-safe.
const tarn_cpu_features *tarn_cpu_features_get(void);

// Asks the OS for permission to use the tile data registers (Linux grants
// it per process); true when granted. Call once per process.
bool tarn_cpu_request_tile_data(void);
