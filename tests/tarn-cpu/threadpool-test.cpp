// Thread pool: runs of many small jobs back to back with changing thread
// counts, the barrier's ordering, the shared chunk counter, aborting at a
// step, pausing and resuming, and parameter records.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "threadpool.h"

namespace {

tarn_threadpool *new_pool(int n_threads, uint32_t poll_level, bool paused = false) {
    tarn_threadpool_params p = tarn_threadpool_params_default(n_threads);
    p.poll_level             = poll_level;
    p.start_paused           = paused;
    return tarn_threadpool_new(&p);
}

// A job of several steps separated by barriers, like the node loop: in step
// s every thread writes its own slot, and after the barrier thread 0 checks
// that it sees every slot of that step.
struct steps_job {
    int n_steps;
    std::vector<int> slots; // one per thread, rewritten every step
    std::atomic<int> calls{0};
    int errors = 0; // written by thread 0 only
};

void run_steps(tarn_threadpool *pool, int32_t ith, int32_t nth, void *data) {
    steps_job *job = (steps_job *)data;
    job->calls.fetch_add(1);
    // The caller may reuse the job's memory as soon as the last barrier is
    // passed, so nothing of it is read after that.
    const int n_steps = job->n_steps;
    int *slots        = job->slots.data();
    for (int s = 0; s < n_steps; s++) {
        slots[ith] = s * 1000 + ith;
        tarn_threadpool_barrier(pool);
        if (ith == 0) {
            for (int t = 0; t < nth; t++) job->errors += slots[t] != s * 1000 + t;
        }
        tarn_threadpool_barrier(pool);
    }
}

TEST(ThreadPool, ManySmallRunsWithChangingThreadCounts) {
    for (uint32_t poll : {0u, 1u}) {
        tarn_threadpool *pool = new_pool(3, poll);
        for (int run = 0; run < 40; run++) {
            int nth = 1 + (run * 5) % 3; // 1, 3, 2, 1, ...: grows and shrinks
            steps_job job;
            job.n_steps = 1 + run % 4;
            job.slots.assign(3, -1);
            ASSERT_EQ(tarn_threadpool_run(pool, nth, run_steps, &job), 0);
            EXPECT_EQ(job.calls.load(), nth) << "run " << run;
            EXPECT_EQ(job.errors, 0) << "run " << run;
            for (int t = nth; t < 3; t++) EXPECT_EQ(job.slots[t], -1) << "thread " << t << " joined a smaller run";
        }
        tarn_threadpool_free(pool);
    }
}

// Workers that have gone to sleep (poll level 0) must wake for every run.
TEST(ThreadPool, SleepingWorkersWakeForEachRun) {
    tarn_threadpool *pool = new_pool(3, 0);
    for (int run = 0; run < 20; run++) {
        steps_job job;
        job.n_steps = 2;
        job.slots.assign(3, -1);
        ASSERT_EQ(tarn_threadpool_run(pool, 3, run_steps, &job), 0);
        EXPECT_EQ(job.calls.load(), 3);
        EXPECT_EQ(job.errors, 0);
    }
    tarn_threadpool_free(pool);
}

// Every chunk is handed to exactly one thread, whatever the interleaving.
struct chunk_job {
    int n_chunks;
    std::vector<std::atomic<int>> taken;
    explicit chunk_job(int n) : n_chunks(n), taken(n) {}
};

void run_chunks(tarn_threadpool *pool, int32_t ith, int32_t nth, void *data) {
    chunk_job *job = (chunk_job *)data;
    for (int c = tarn_threadpool_chunk_add(pool, 1); c < job->n_chunks; c = tarn_threadpool_chunk_add(pool, 1)) {
        job->taken[c].fetch_add(1);
    }
    tarn_threadpool_barrier(pool);
}

TEST(ThreadPool, ChunkCounterHandsOutEachChunkOnce) {
    tarn_threadpool *pool = new_pool(4, 1);
    for (int run = 0; run < 20; run++) {
        chunk_job job(257);
        ASSERT_EQ(tarn_threadpool_run(pool, 1 + run % 4, run_chunks, &job), 0);
        for (int c = 0; c < job.n_chunks; c++) ASSERT_EQ(job.taken[c].load(), 1) << "run " << run << " chunk " << c;
    }
    tarn_threadpool_chunk_set(pool, 40);
    EXPECT_EQ(tarn_threadpool_chunk_add(pool, 2), 40);
    EXPECT_EQ(tarn_threadpool_chunk_add(pool, 0), 42);
    tarn_threadpool_free(pool);
}

// The node loop's abort protocol: thread 0 marks the stop step, every thread
// reads it after the barrier and stops at the same step.
struct abort_job {
    int n_steps;
    int abort_after;
    std::vector<int> last_step; // per thread
};

void run_until_aborted(tarn_threadpool *pool, int32_t ith, int32_t nth, void *data) {
    abort_job *job    = (abort_job *)data;
    const int n_steps = job->n_steps;
    for (int s = 0; s < n_steps && s != tarn_threadpool_stop_index(pool); s++) {
        job->last_step[ith] = s;
        if (ith == 0 && s == job->abort_after) tarn_threadpool_stop_at(pool, s + 1);
        if (s + 1 < n_steps) tarn_threadpool_barrier(pool);
    }
    tarn_threadpool_barrier(pool);
}

TEST(ThreadPool, AbortStopsEveryThreadAtTheSameStep) {
    tarn_threadpool *pool = new_pool(4, 1);
    for (int nth = 1; nth <= 4; nth++) {
        abort_job job{10, 3, std::vector<int>(4, -1)};
        EXPECT_EQ(tarn_threadpool_run(pool, nth, run_until_aborted, &job), TARN_STATUS_ABORTED);
        for (int t = 0; t < nth; t++) EXPECT_EQ(job.last_step[t], 3) << "thread " << t << " of " << nth;

        // The next run starts clean.
        abort_job full{10, -1, std::vector<int>(4, -1)};
        EXPECT_EQ(tarn_threadpool_run(pool, nth, run_until_aborted, &full), TARN_STATUS_SUCCESS);
        for (int t = 0; t < nth; t++) EXPECT_EQ(full.last_step[t], 9);
    }
    tarn_threadpool_free(pool);
}

TEST(ThreadPool, PausedPoolRunsAndPauseResumeAreIdempotent) {
    tarn_threadpool *pool = new_pool(3, 0, /*paused=*/true);
    steps_job job;
    job.n_steps = 3;
    job.slots.assign(3, -1);
    EXPECT_EQ(tarn_threadpool_run(pool, 3, run_steps, &job), 0);
    EXPECT_EQ(job.calls.load(), 3);
    EXPECT_EQ(job.errors, 0);

    tarn_threadpool_pause(pool);
    tarn_threadpool_pause(pool);
    tarn_threadpool_resume(pool);
    tarn_threadpool_resume(pool);
    tarn_threadpool_pause(pool);
    steps_job again;
    again.n_steps = 1;
    again.slots.assign(3, -1);
    EXPECT_EQ(tarn_threadpool_run(pool, 2, run_steps, &again), 0);
    EXPECT_EQ(again.calls.load(), 2);
    tarn_threadpool_free(pool);
}

TEST(ThreadPool, FreeStopsIdleSpinningAndPausedWorkers) {
    tarn_threadpool_free(nullptr);
    tarn_threadpool_free(new_pool(4, 0));
    tarn_threadpool_free(new_pool(4, 100));
    tarn_threadpool_free(new_pool(4, 100, /*paused=*/true));
    tarn_threadpool_free(new_pool(1, 50));
}

TEST(ThreadPool, ParamsDefaultsAndMatch) {
    tarn_threadpool_params a = tarn_threadpool_params_default(6);
    EXPECT_EQ(a.n_threads, 6);
    EXPECT_EQ(a.priority, TARN_SCHED_PRIO_NORMAL);
    EXPECT_EQ(a.poll_level, 50u);
    EXPECT_FALSE(a.strict_cpu_placement);
    EXPECT_FALSE(a.start_paused);
    for (bool bit : a.cpu_mask) ASSERT_FALSE(bit);

    tarn_threadpool_params b;
    tarn_threadpool_params_init(&b, 6);
    EXPECT_TRUE(tarn_threadpool_params_match(&a, &b));
    b.start_paused = true;
    EXPECT_TRUE(tarn_threadpool_params_match(&a, &b)) << "start_paused is not compared";
    struct {
        const char *what;
        void (*change)(tarn_threadpool_params *);
    } changes[] = {
        {"n_threads", [](tarn_threadpool_params *p) { p->n_threads = 5; }},
        {"priority", [](tarn_threadpool_params *p) { p->priority = TARN_SCHED_PRIO_HIGH; }},
        {"poll_level", [](tarn_threadpool_params *p) { p->poll_level = 0; }},
        {"strict placement", [](tarn_threadpool_params *p) { p->strict_cpu_placement = true; }},
        {"mask", [](tarn_threadpool_params *p) { p->cpu_mask[511] = true; }},
    };
    for (auto &c : changes) {
        tarn_threadpool_params d = a;
        c.change(&d);
        EXPECT_FALSE(tarn_threadpool_params_match(&a, &d)) << c.what;
    }
}

// Priorities, masks and strict placement are accepted; a priority the
// process may not take only warns.
TEST(ThreadPool, PrioritiesAndMasksAreAccepted) {
    for (int prio : {TARN_SCHED_PRIO_LOW, TARN_SCHED_PRIO_NORMAL}) {
        tarn_threadpool_params p = tarn_threadpool_params_default(3);
        p.poll_level             = 0;
        p.priority               = prio;
        p.strict_cpu_placement   = true;
        p.cpu_mask[1] = p.cpu_mask[3] = true;
        tarn_threadpool *pool         = tarn_threadpool_new(&p);
        steps_job job;
        job.n_steps = 1;
        job.slots.assign(3, -1);
        EXPECT_EQ(tarn_threadpool_run(pool, 3, run_steps, &job), 0);
        EXPECT_EQ(job.errors, 0);
        tarn_threadpool_free(pool);
    }
}

TEST(ThreadPoolDeathTest, RunWithMoreThreadsThanThePoolIsFatal) {
    tarn_threadpool *pool = new_pool(2, 0);
    steps_job job;
    job.n_steps = 1;
    job.slots.assign(3, -1);
    EXPECT_DEATH(tarn_threadpool_run(pool, 3, run_steps, &job), "n_threads <= pool->max_threads");
    tarn_threadpool_free(pool);
}

} // namespace
