// Private interface of the thread pool: running one job on several threads,
// the barrier, and the stop mark that aborted graphs use.
//
// A job is a function every participating thread calls once with its index;
// the graph executor's node loop is the job of a graph run.
#pragma once

#include "tarn-cpu.h"

// Bytes of a cache line: counters written by different threads, and the
// threads' scratch slices, are kept this far apart.
#define TARN_CPU_CACHE_LINE 64

// Called by each thread of a run: ith in [0, nth).
typedef void (*tarn_threadpool_job)(tarn_threadpool *pool, int32_t ith, int32_t nth, void *data);

// Runs job on n_threads threads (1 <= n_threads <= the pool's count), the
// calling thread as thread 0, and returns the run's status: 0 (success) or
// 1 (aborted through tarn_threadpool_stop_at). Resets the chunk counter and
// the stop mark first, and wakes a paused pool. Returns once thread 0's call
// returns; the job must end with a barrier so that all threads are done.
int32_t tarn_threadpool_run(tarn_threadpool *pool, int32_t n_threads, tarn_threadpool_job job, void *data);

// Waits until every thread of the current run has arrived. Writes before the
// barrier are visible to all threads after it. No-op for a one-thread run.
void tarn_threadpool_barrier(tarn_threadpool *pool);

// Number of threads the pool was created with.
int32_t tarn_threadpool_max_threads(const tarn_threadpool *pool);

// Thread 0 only: marks the run aborted; every thread stops before step
// index `at` (the job reads the mark after a barrier).
void tarn_threadpool_stop_at(tarn_threadpool *pool, int32_t at);

// The step at which all threads stop, or -1 when the run is not aborted.
int32_t tarn_threadpool_stop_index(const tarn_threadpool *pool);
