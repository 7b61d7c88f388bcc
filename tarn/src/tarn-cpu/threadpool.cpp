// Thread pool of the CPU backend: workers that poll, then sleep, between
// runs; the generation counter that starts a run; the barrier; the shared
// chunk counter; priorities and processor masks.
//
// Processor masks are recorded per worker but not applied: this platform
// offers no placement of threads.
#include "threadpool.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
static inline void cpu_relax(void) {
    _mm_pause();
}
#else
static inline void cpu_relax(void) {}
#endif

#define TARN_POLL_ROUNDS_PER_LEVEL 131072
// Busy waits give the processor away after this many rounds: with more
// threads than cores, the thread being waited for may need this very core,
// and pure spinning would hold it until the scheduler's time slice ends.
#define TARN_SPIN_ROUNDS_BEFORE_YIELD 256

// One round of a barrier wait: a pause while the wait is young, then a yield.
static inline void barrier_round(uint64_t round) {
    if (round < TARN_SPIN_ROUNDS_BEFORE_YIELD) {
        cpu_relax();
    } else {
        sched_yield();
    }
}

// One round of the poll between runs: mostly pauses, so the poll period stays
// short in time, with a yield now and then for threads that need the core.
static inline void poll_round(uint64_t round) {
    if (round % TARN_SPIN_ROUNDS_BEFORE_YIELD == TARN_SPIN_ROUNDS_BEFORE_YIELD - 1) {
        sched_yield();
    } else {
        cpu_relax();
    }
}
// Results a joined worker may report.
#define TARN_EXIT_SUCCESS 0
#define TARN_EXIT_ABORTED 1

// One per thread of the pool; index 0 stands for the calling thread and has
// no thread of its own. Only the worker itself touches last_generation and
// pending.
struct alignas(TARN_CPU_CACHE_LINE) tarn_threadpool_worker {
    pthread_t thread;
    int32_t last_generation; // value of graph_generation last seen
    bool pending;            // this worker takes part in the run of last_generation
    bool cpu_mask[TARN_MAX_N_THREADS];
    tarn_threadpool *pool;
    int32_t ith;
};

// Counters that different threads hammer sit on their own cache lines. The
// lock and condition only serve sleeping and waking; a run itself is
// lock-free.
struct tarn_threadpool {
    pthread_mutex_t lock;
    pthread_cond_t wake_cond;
    tarn_threadpool_job job; // work of the current run, published by graph_generation
    void *job_data;

    // (run counter << 16) | threads taking part in the run
    alignas(TARN_CPU_CACHE_LINE) std::atomic<int32_t> graph_generation;
    alignas(TARN_CPU_CACHE_LINE) std::atomic<int32_t> barrier_count;
    alignas(TARN_CPU_CACHE_LINE) std::atomic<int32_t> barrier_passed;
    alignas(TARN_CPU_CACHE_LINE) std::atomic<int32_t> chunk_counter;
    alignas(TARN_CPU_CACHE_LINE) std::atomic<bool> stopping;
    std::atomic<bool> paused;
    std::atomic<int32_t> abort_at; // step at which every thread stops; -1 when not aborting

    tarn_threadpool_worker *workers; // max_threads entries
    int32_t max_threads;
    uint32_t poll_level;
    int32_t priority;
    int32_t status; // of the current run; written by thread 0 only
};

static int32_t generation_threads(int32_t generation) {
    return generation & 0xffff;
}

// ---- parameters ----

void tarn_threadpool_params_init(tarn_threadpool_params *params, int n_threads) {
    memset(params, 0, sizeof(*params));
    params->n_threads  = n_threads;
    params->priority   = TARN_SCHED_PRIO_NORMAL;
    params->poll_level = TARN_DEFAULT_POLL_LEVEL;
}

tarn_threadpool_params tarn_threadpool_params_default(int n_threads) {
    tarn_threadpool_params params;
    tarn_threadpool_params_init(&params, n_threads);
    return params;
}

bool tarn_threadpool_params_match(const tarn_threadpool_params *a, const tarn_threadpool_params *b) {
    return a->n_threads == b->n_threads && a->priority == b->priority && a->poll_level == b->poll_level &&
           a->strict_cpu_placement == b->strict_cpu_placement &&
           memcmp(a->cpu_mask, b->cpu_mask, sizeof(a->cpu_mask)) == 0;
}

// ---- priorities and placement ----

// Applies a pool priority to the calling thread. Failure (commonly missing
// privileges for real-time scheduling) only warns.
static void set_priority(int32_t priority) {
    if (priority == TARN_SCHED_PRIO_NORMAL) return;
    int policy = SCHED_OTHER;
    struct sched_param p;
    memset(&p, 0, sizeof(p));
    switch (priority) {
        case TARN_SCHED_PRIO_MEDIUM:
            policy = SCHED_FIFO, p.sched_priority = 40;
            break;
        case TARN_SCHED_PRIO_HIGH:
            policy = SCHED_FIFO, p.sched_priority = 80;
            break;
        case TARN_SCHED_PRIO_REALTIME:
            policy = SCHED_FIFO, p.sched_priority = 90;
            break;
        default:
            break;
    }
    int err = pthread_setschedparam(pthread_self(), policy, &p);
    if (err != 0) fprintf(stderr, "warn: failed to set thread priority %d : %s (%d)\n", priority, strerror(err), err);
}

// Gives a thread its processor mask. With strict placement each thread takes
// the next processor of the mask after the one handed out before (round
// robin over all slots); otherwise every thread gets the whole mask.
static void assign_cpu_mask(const tarn_threadpool_params *params, bool *mask, int32_t *next_slot) {
    if (!params->strict_cpu_placement) {
        memcpy(mask, params->cpu_mask, TARN_MAX_N_THREADS);
        return;
    }
    memset(mask, 0, TARN_MAX_N_THREADS);
    for (int32_t k = 0; k < TARN_MAX_N_THREADS; k++) {
        int32_t slot = (*next_slot + k) % TARN_MAX_N_THREADS;
        if (params->cpu_mask[slot]) {
            mask[slot] = true;
            *next_slot = (slot + 1) % TARN_MAX_N_THREADS;
            return;
        }
    }
}

// ---- workers ----

// Notes a new generation; the worker has work when its index is below the
// run's thread count.
static bool saw_new_generation(tarn_threadpool_worker *w) {
    int32_t generation = w->pool->graph_generation.load();
    if (generation == w->last_generation) return false;
    w->last_generation = generation;
    w->pending         = w->ith < generation_threads(generation);
    return true;
}

// Spins for the poll period so that back-to-back runs start without a
// wake-up, then sleeps until a new generation, a pause or the end.
static void wait_for_work(tarn_threadpool_worker *w) {
    tarn_threadpool *pool = w->pool;
    uint64_t rounds       = (uint64_t)pool->poll_level * TARN_POLL_ROUNDS_PER_LEVEL;
    for (uint64_t r = 0; r < rounds; r++) {
        if (pool->stopping.load() || pool->paused.load()) return;
        if (saw_new_generation(w)) return;
        poll_round(r);
    }
    pthread_mutex_lock(&pool->lock);
    while (!saw_new_generation(w) && !pool->stopping.load() && !pool->paused.load()) {
        pthread_cond_wait(&pool->wake_cond, &pool->lock);
    }
    pthread_mutex_unlock(&pool->lock);
}

static void *worker_main(void *arg) {
    tarn_threadpool_worker *w = (tarn_threadpool_worker *)arg;
    tarn_threadpool *pool     = w->pool;
    set_priority(pool->priority);
    for (;;) {
        if (pool->paused.load()) {
            pthread_mutex_lock(&pool->lock);
            while (pool->paused.load() && !pool->stopping.load()) pthread_cond_wait(&pool->wake_cond, &pool->lock);
            pthread_mutex_unlock(&pool->lock);
        }
        if (pool->stopping.load()) break;
        wait_for_work(w);
        if (w->pending) {
            w->pending = false;
            pool->job(pool, w->ith, generation_threads(w->last_generation), pool->job_data);
        }
    }
    return nullptr;
}

// ---- lifetime ----

tarn_threadpool *tarn_threadpool_new(const tarn_threadpool_params *params) {
    TARN_ASSERT(params->n_threads >= 1 && params->n_threads <= TARN_MAX_N_THREADS);
    void *mem = tarn_aligned_malloc(sizeof(tarn_threadpool));
    TARN_ASSERT(mem != NULL);
    tarn_threadpool *pool = new (mem) tarn_threadpool();
    pool->graph_generation.store(0);
    pool->barrier_count.store(0);
    pool->barrier_passed.store(0);
    pool->chunk_counter.store(0);
    pool->stopping.store(false);
    pool->paused.store(params->start_paused);
    pool->abort_at.store(-1);
    pool->max_threads = params->n_threads;
    pool->poll_level  = params->poll_level > 100 ? 100 : params->poll_level;
    pool->priority    = params->priority;
    pool->status      = TARN_STATUS_SUCCESS;
    pthread_mutex_init(&pool->lock, NULL);
    pthread_cond_init(&pool->wake_cond, NULL);

    size_t workers_size = sizeof(tarn_threadpool_worker) * (size_t)params->n_threads;
    void *wmem          = tarn_aligned_malloc(workers_size);
    TARN_ASSERT(wmem != NULL);
    pool->workers = (tarn_threadpool_worker *)wmem;
    for (int32_t j = 0; j < params->n_threads; j++) new (&pool->workers[j]) tarn_threadpool_worker();

    int32_t next_slot = 0;
    for (int32_t j = 1; j < params->n_threads; j++) {
        tarn_threadpool_worker *w = &pool->workers[j];
        w->pool                   = pool;
        w->ith                    = j;
        assign_cpu_mask(params, w->cpu_mask, &next_slot);
        int rc = pthread_create(&w->thread, NULL, worker_main, w);
        TARN_ASSERT(rc == 0);
    }
    pool->workers[0].pool = pool;
    pool->workers[0].ith  = 0;
    assign_cpu_mask(params, pool->workers[0].cpu_mask, &next_slot);
    if (!params->start_paused) set_priority(pool->priority);
    return pool;
}

void tarn_threadpool_free(tarn_threadpool *pool) {
    if (!pool) return;
    pthread_mutex_lock(&pool->lock);
    pool->stopping.store(true);
    pool->paused.store(false);
    pthread_cond_broadcast(&pool->wake_cond);
    pthread_mutex_unlock(&pool->lock);
    for (int32_t j = 1; j < pool->max_threads; j++) {
        int rc = pthread_join(pool->workers[j].thread, NULL);
        TARN_ASSERT(rc == TARN_EXIT_SUCCESS || rc == TARN_EXIT_ABORTED);
    }
    pthread_cond_destroy(&pool->wake_cond);
    pthread_mutex_destroy(&pool->lock);
    tarn_aligned_free(pool->workers, sizeof(tarn_threadpool_worker) * (size_t)pool->max_threads);
    pool->~tarn_threadpool();
    tarn_aligned_free(pool, sizeof(tarn_threadpool));
}

void tarn_threadpool_pause(tarn_threadpool *pool) {
    pthread_mutex_lock(&pool->lock);
    if (!pool->paused.load()) {
        pool->paused.store(true);
        pthread_cond_broadcast(&pool->wake_cond);
    }
    pthread_mutex_unlock(&pool->lock);
}

void tarn_threadpool_resume(tarn_threadpool *pool) {
    pthread_mutex_lock(&pool->lock);
    if (pool->paused.load()) {
        pool->paused.store(false);
        pthread_cond_broadcast(&pool->wake_cond);
    }
    pthread_mutex_unlock(&pool->lock);
}

// ---- runs ----

int32_t tarn_threadpool_run(tarn_threadpool *pool, int32_t n_threads, tarn_threadpool_job job, void *data) {
    TARN_ASSERT(n_threads >= 1 && n_threads <= pool->max_threads);
    pool->job      = job;
    pool->job_data = data;
    pool->chunk_counter.store(0);
    pool->abort_at.store(-1);
    pool->status = TARN_STATUS_SUCCESS;

    // The new generation publishes job and data to the workers.
    pthread_mutex_lock(&pool->lock);
    uint32_t run = ((uint32_t)pool->graph_generation.load() >> 16) + 1;
    pool->graph_generation.store((int32_t)((run << 16) | (uint32_t)n_threads));
    if (pool->paused.load()) {
        set_priority(pool->priority);
        pool->paused.store(false);
    }
    pthread_cond_broadcast(&pool->wake_cond);
    pthread_mutex_unlock(&pool->lock);

    job(pool, 0, n_threads, data);
    return pool->status;
}

void tarn_threadpool_barrier(tarn_threadpool *pool) {
    int32_t n_threads = generation_threads(pool->graph_generation.load(std::memory_order_relaxed));
    if (n_threads == 1) return;
    int32_t passed = pool->barrier_passed.load();
    if (pool->barrier_count.fetch_add(1) + 1 == n_threads) {
        pool->barrier_count.store(0);
        pool->barrier_passed.fetch_add(1);
    } else {
        for (uint64_t r = 0; pool->barrier_passed.load() == passed; r++) barrier_round(r);
    }
    // The sequentially consistent counters already order the threads; the
    // full fence also covers weaker stores a kernel may have made (streaming
    // stores). ThreadSanitizer does not model fences and needs none here.
#if !defined(__SANITIZE_THREAD__)
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

int32_t tarn_threadpool_max_threads(const tarn_threadpool *pool) {
    return pool->max_threads;
}

void tarn_threadpool_stop_at(tarn_threadpool *pool, int32_t at) {
    pool->abort_at.store(at);
    pool->status = TARN_STATUS_ABORTED;
}

int32_t tarn_threadpool_stop_index(const tarn_threadpool *pool) {
    return pool->abort_at.load();
}

void tarn_threadpool_chunk_set(tarn_threadpool *pool, int value) {
    pool->chunk_counter.store(value);
}

int tarn_threadpool_chunk_add(tarn_threadpool *pool, int value) {
    return pool->chunk_counter.fetch_add(value);
}
