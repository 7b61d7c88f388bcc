// What every kernel call of a graph run receives: the thread's index, the
// run's thread count, the shared scratch and the pool.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tarn-cpu.h"

// The scratch (wdata, wsize bytes) is shared by all threads of a node; each
// kernel partitions it, usually by ith. pool gives the chunk counter and the
// barrier of the run.
struct tarn_compute_params {
    int32_t ith; // this thread's index, 0 <= ith < nth
    int32_t nth; // threads taking part in the run
    size_t wsize;
    void *wdata;
    tarn_threadpool *pool;
    bool use_ref; // attention runs its per-row reference strategy
};
