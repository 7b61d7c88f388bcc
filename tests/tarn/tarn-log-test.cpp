// Log sink, fatal path, process services and memory from the operating system.

#include "tarn-impl.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Each sink call adds one (level, text) pair in call order, so tests can check both how many
// messages arrived and their exact text.
struct Captured {
    std::vector<std::pair<tarn_log_level, std::string>> lines;
};

// user_data must be the Captured passed to tarn_log_set. The text is copied into a std::string, so
// the library's buffer need not outlive the call.
void capture(tarn_log_level level, const char *text, void *user_data) {
    static_cast<Captured *>(user_data)->lines.emplace_back(level, text);
}

// Installs a capturing sink for one test and restores the previous one.
struct ScopedSink {
    Captured captured;
    tarn_log_callback previous_callback;
    void *previous_data;
    ScopedSink() {
        // The current sink is read before it is replaced so the destructor can restore it;
        // otherwise later tests would log into this test's destroyed Captured.
        tarn_log_get(&previous_callback, &previous_data);
        tarn_log_set(capture, &captured);
    }
    ~ScopedSink() { tarn_log_set(previous_callback, previous_data); }
};

TEST(Log, LongMessageReachesTheSinkWhole) {
    ScopedSink sink;
    const std::string long_text(300, 'm');
    // Formats to 304 characters, 300 'm' plus "|42\n", and must arrive unshortened. The next two
    // calls sit on either side of the stack/heap boundary.
    tarn_log_internal(TARN_LOG_LEVEL_WARN, "%s|%d\n", long_text.c_str(), 42);
    tarn_log_internal(TARN_LOG_LEVEL_INFO, "%s", std::string(127, 's').c_str()); // largest stack-formatted text
    tarn_log_internal(TARN_LOG_LEVEL_INFO, "%s", std::string(128, 'h').c_str()); // smallest heap-formatted text
    ASSERT_EQ(sink.captured.lines.size(), 3u);
    EXPECT_EQ(sink.captured.lines[0].first, TARN_LOG_LEVEL_WARN);
    EXPECT_EQ(sink.captured.lines[0].second, long_text + "|42\n");
    EXPECT_EQ(sink.captured.lines[1].second, std::string(127, 's'));
    EXPECT_EQ(sink.captured.lines[2].second, std::string(128, 'h'));
}

TEST(Log, NullCallbackRestoresDefault) {
    tarn_log_callback before;
    void *before_data;
    tarn_log_get(&before, &before_data);
    Captured c;
    tarn_log_set(capture, &c);
    // A null callback returns logging to the default sink, which the check below shows is the sink
    // that was set before this test began.
    tarn_log_set(NULL, NULL);
    tarn_log_callback now;
    tarn_log_get(&now, NULL);
    EXPECT_EQ(now, before);
    // The expected stderr shows the default sink drops DEBUG and prints INFO and ERROR text
    // exactly as given, with no prefix.
    testing::internal::CaptureStderr();
    tarn_log_internal(TARN_LOG_LEVEL_DEBUG, "dropped %d\n", 4);
    tarn_log_internal(TARN_LOG_LEVEL_INFO, "to stderr %d\n", 5);
    tarn_log_internal(TARN_LOG_LEVEL_ERROR, "and %d\n", 6);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr 5\nand 6\n");
}

TEST(LogDeath, AssertMessageAndBacktrace) {
    // EXPECT_DEATH runs the statement in a child process, so the environment changes there never
    // reach later tests.
    EXPECT_DEATH(
        {
            unsetenv("TARN_NO_BACKTRACE");
            int value = 3;
            TARN_ASSERT(value == 4);
        },
        "tarn-log-test\\.cpp:[0-9]+: TARN_ASSERT\\(value == 4\\) failed\n"
        "WARNING: Using native backtrace\\. Set TARN_BACKTRACE_LLDB for more info\\.\n");
}

TEST(LogDeath, NoBacktraceWhenSwitchedOff) {
    // The trailing "$" requires the fatal line to be the last output, which shows no backtrace is
    // printed.
    EXPECT_DEATH(
        {
            setenv("TARN_NO_BACKTRACE", "1", 1);
            TARN_FATAL_ERROR();
        },
        "tarn-log-test\\.cpp:[0-9]+: fatal error\n$");
}

// The debugger trace runs in a child process; the fatal line comes first and the process still aborts.
TEST(LogDeath, DebuggerBacktraceStillAborts) {
    EXPECT_DEATH(
        {
            unsetenv("TARN_NO_BACKTRACE");
            setenv("TARN_BACKTRACE_LLDB", "1", 1);
            TARN_ABORT("stop %d", 7);
        },
        "tarn-log-test\\.cpp:[0-9]+: stop 7\n");
}

void print_to_stderr_marked(const char *message) {
    fprintf(stderr, "[hook] %s\n", message);
}

// The hook gets the 11-character "file.c:12: " prefix followed by only 2036 of the 5000 'z's, 2047
// characters in all.
TEST(LogDeath, AbortHookReceivesTruncatedMessage) {
    EXPECT_DEATH(
        {
            tarn_set_abort_callback(print_to_stderr_marked);
            tarn_abort("file.c", 12, "%s", std::string(5000, 'z').c_str());
        },
        "\\[hook\\] file\\.c:12: z{2036}\n");
}

// The death test above set its hook only in its child process, so here the previous hook is still
// null. The second call puts null back for later tests.
TEST(Log, AbortCallbackSetterReturnsPrevious) {
    EXPECT_EQ(tarn_set_abort_callback(print_to_stderr_marked), nullptr);
    EXPECT_EQ(tarn_set_abort_callback(NULL), print_to_stderr_marked);
}

TEST(Services, StatusTextsAndVersion) {
    EXPECT_STREQ(tarn_status_to_string(TARN_STATUS_ALLOC_FAILED), "TARN status: error (failed to allocate memory)");
    EXPECT_STREQ(tarn_status_to_string(TARN_STATUS_FAILED), "TARN status: error (operation failed)");
    EXPECT_STREQ(tarn_status_to_string(TARN_STATUS_SUCCESS), "TARN status: success");
    EXPECT_STREQ(tarn_status_to_string(TARN_STATUS_ABORTED), "TARN status: warning (operation aborted)");
    // A code outside the known statuses, here 7, maps to the unknown text.
    EXPECT_STREQ(tarn_status_to_string((tarn_status)7), "TARN status: unknown");
    EXPECT_STREQ(tarn_version(), "0.9.7");
    EXPECT_GT(strlen(tarn_commit()), 0u);
}

TEST(Services, ClocksAndGuids) {
    tarn_time_init();
    const int64_t us0 = tarn_time_us();
    const int64_t us1 = tarn_time_us();
    EXPECT_LE(us0, us1);
    // The +1 allows for one millisecond of rounding between the two clocks.
    EXPECT_LE(tarn_time_ms(), tarn_time_us() / 1000 + 1);
    EXPECT_EQ(tarn_cycles_per_ms(), (int64_t)(CLOCKS_PER_SEC / 1000));
    tarn_guid a = {1, 2, 3}, b = {1, 2, 3}, c = {1, 2, 4};
    EXPECT_TRUE(tarn_guid_matches(&a, &b));
    EXPECT_FALSE(tarn_guid_matches(&a, &c));
}

TEST(Memory, AlignedMallocIsPageAlignedAndZeroed) {
    ScopedSink sink;
    // A zero-byte request returns null and reports exactly one warning through the sink.
    EXPECT_EQ(tarn_aligned_malloc(0), nullptr);
    ASSERT_EQ(sink.captured.lines.size(), 1u);
    EXPECT_EQ(sink.captured.lines[0].second,
              "Behavior may be unexpected when allocating 0 bytes for tarn_aligned_malloc!\n");

    unsigned char *p = (unsigned char *)tarn_aligned_malloc(10000);
    ASSERT_NE(p, nullptr);
    // 10000 bytes span three 4096-byte pages. The block must start on a page boundary and be
    // zeroed, and tarn_aligned_free receives the same size that was requested.
    EXPECT_EQ((uintptr_t)p % 4096, 0u);
    for (int i = 0; i < 10000; i++) ASSERT_EQ(p[i], 0);
    p[9999] = 1;
    tarn_aligned_free(p, 10000);
}

TEST(Memory, CheckedMallocOfZeroWarns) {
    ScopedSink sink;
    EXPECT_EQ(tarn_malloc(0), nullptr);
    // tarn_calloc(0, 4) asks for no elements, so it is also a zero-byte request, and each
    // allocator logs a warning that names itself.
    EXPECT_EQ(tarn_calloc(0, 4), nullptr);
    ASSERT_EQ(sink.captured.lines.size(), 2u);
    EXPECT_EQ(sink.captured.lines[0].second, "Behavior may be unexpected when allocating 0 bytes for tarn_malloc!\n");
    EXPECT_EQ(sink.captured.lines[1].second, "Behavior may be unexpected when allocating 0 bytes for tarn_calloc!\n");
}

TEST(Services, CriticalSectionExcludesOtherThreads) {
    // counter is a plain long, so the total reaches 200000 (2 threads x 100000) only if the
    // critical section stops the two threads' read-add-write steps from overlapping.
    long counter    = 0;
    auto increments = [&counter] {
        for (int i = 0; i < 100000; i++) {
            tarn_critical_section_start();
            counter = counter + 1;
            tarn_critical_section_end();
        }
    };
    std::thread other(increments);
    increments();
    other.join();
    EXPECT_EQ(counter, 200000);
}

} // namespace
