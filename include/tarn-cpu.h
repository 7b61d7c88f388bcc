/*
 * tarn-cpu.h: the CPU backend of the tensor library: thread pools, compute
 * plans and graph execution on the calling thread plus workers, processor
 * feature queries, and the CPU backend object.
 *
 * A graph runs on n threads: the calling thread is thread 0, the others are
 * the workers of a thread pool that sleep between graphs. Every thread walks
 * the node list in lockstep, a barrier between consecutive nodes.
 */
#ifndef TARN_CPU_H
#define TARN_CPU_H

#include "tarn.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TARN_MAX_N_THREADS 512       /* processor slots of a placement mask */
#define TARN_DEFAULT_N_THREADS 4     /* threads of a plan without pool or count */
#define TARN_DEFAULT_POLL_LEVEL 50u  /* idle spinning of workers, 0 to 100 */

/* Scheduling priority of the threads of a pool. */
enum tarn_sched_priority {
    TARN_SCHED_PRIO_LOW      = -1,
    TARN_SCHED_PRIO_NORMAL   = 0,
    TARN_SCHED_PRIO_MEDIUM   = 1,
    TARN_SCHED_PRIO_HIGH     = 2,
    TARN_SCHED_PRIO_REALTIME = 3
};

/* Parameters of a thread pool. Processor masks are recorded but not applied
 * on this platform. */
typedef struct tarn_threadpool_params {
    bool cpu_mask[TARN_MAX_N_THREADS]; /* processors the threads may use; all false: no placement */
    int32_t n_threads;                 /* threads, the caller's included */
    int32_t priority;                  /* enum tarn_sched_priority */
    uint32_t poll_level;               /* 0 to 100: idle workers spin poll_level x 131072 rounds, then sleep */
    bool strict_cpu_placement;         /* one processor of the mask per thread instead of the whole mask */
    bool start_paused;                 /* create the workers asleep */
} tarn_threadpool_params;

typedef struct tarn_threadpool tarn_threadpool;

/* Fills params for n_threads threads: empty mask, normal priority, poll level
 * 50, no strict placement, not paused. */
void tarn_threadpool_params_init(tarn_threadpool_params *params, int n_threads);

/* Returns parameters filled as by tarn_threadpool_params_init. */
tarn_threadpool_params tarn_threadpool_params_default(int n_threads);

/* True when two parameter records ask for the same pool: thread count,
 * priority, poll level, placement and mask (start_paused is ignored). */
bool tarn_threadpool_params_match(const tarn_threadpool_params *a, const tarn_threadpool_params *b);

/* Thread pool constructor and destructor. tarn_threadpool_new starts
 * n_threads - 1 workers (the caller is thread 0 of every run); a thread that
 * cannot be started is fatal. tarn_threadpool_free stops and joins the
 * workers and releases the pool; NULL is ignored. A pool runs one graph at a
 * time. */
tarn_threadpool *tarn_threadpool_new(const tarn_threadpool_params *params);
void tarn_threadpool_free(tarn_threadpool *pool);

/* Puts the workers to sleep until resumed or the next run; resume wakes
 * them. Both are no-ops when already in that state. */
void tarn_threadpool_pause(tarn_threadpool *pool);
void tarn_threadpool_resume(tarn_threadpool *pool);

/* The pool's shared work counter for kernels that balance work dynamically:
 * set stores value, add returns the previous value (atomic fetch-and-add).
 * The counter is reset to 0 at the start of every run. */
void tarn_threadpool_chunk_set(tarn_threadpool *pool, int value);
int tarn_threadpool_chunk_add(tarn_threadpool *pool, int value);

#ifdef __cplusplus
}
#endif

#endif /* TARN_CPU_H */
