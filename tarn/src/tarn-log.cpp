// tarn-log.cpp: process services of the tensor library.
//
// Divisions: log sink; fatal path and backtrace; timers and small process
// services; critical section; memory from the operating system.

#include "tarn-impl.h"

#include <errno.h>
#include <execinfo.h>
#include <mutex>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef TARN_COMMIT
// Used when the build does not define TARN_COMMIT, so tarn_commit always has a string to return.
#define TARN_COMMIT "unknown"
#endif

// ---- log sink ----

// Debug lines are dropped: both libraries share this default, and users
// should not see, say, a line per repacked weight on every model load.
static void log_to_stderr(tarn_log_level level, const char *text, void *user_data) {
    (void)user_data;
    // Only this default sink drops debug lines; a callback set with tarn_log_set receives every
    // level.
    if (level == TARN_LOG_LEVEL_DEBUG) return;
    fputs(text, stderr);
    // Flushed on each message so the text is out before a following abort.
    fflush(stderr);
}

// Set once at start-up and then only read, as documented for callers.
static tarn_log_callback g_log_callback = log_to_stderr;
// Passed unchanged to every callback call.
static void *g_log_user_data            = NULL;
// When null, tarn_abort prints the message and a backtrace itself.
static tarn_abort_func g_abort_callback = NULL;

void tarn_log_set(tarn_log_callback callback, void *user_data) {
    // Passing null restores the stderr sink instead of leaving no sink.
    g_log_callback  = callback ? callback : log_to_stderr;
    g_log_user_data = user_data;
}

// Either out pointer may be null to skip that value.
void tarn_log_get(tarn_log_callback *callback, void **user_data) {
    if (callback) *callback = g_log_callback;
    if (user_data) *user_data = g_log_user_data;
}

// Short messages are formatted on the stack; longer ones get a heap buffer of exactly their length.
static void log_valist(tarn_log_level level, const char *format, va_list args) {
    char buffer[128];
    va_list args_copy;
    // The first vsnprintf consumes args, so a copy is kept for the second formatting pass.
    va_copy(args_copy, args);
    int len = vsnprintf(buffer, sizeof(buffer), format, args);
    // vsnprintf returns the length the full message needs; e.g. a 200-character message gives 200,
    // which does not fit the 128 bytes, so a 201-byte buffer is allocated and the message
    // formatted again.
    if (len < (int)sizeof(buffer)) {
        g_log_callback(level, buffer, g_log_user_data);
    } else {
        char *long_buffer = (char *)calloc((size_t)len + 1, 1);
        // If that allocation fails the message is dropped.
        if (long_buffer) {
            vsnprintf(long_buffer, (size_t)len + 1, format, args_copy);
            g_log_callback(level, long_buffer, g_log_user_data);
            free(long_buffer);
        }
    }
    va_end(args_copy);
}

void tarn_log_internal(tarn_log_level level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    log_valist(level, format, args);
    va_end(args);
}

// ---- fatal path and backtrace ----

static void print_native_backtrace(void) {
    void *frames[100];
    // At most 100 frames, written straight to the stderr descriptor.
    int n = backtrace(frames, 100);
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

// Runs a debugger on the parent process in a child; falls back to the native dump.
static void print_debugger_backtrace(void) {
    // The parent's pid is formatted before forking; the child then only passes these strings to
    // the debugger.
    char attach[32];
    snprintf(attach, sizeof(attach), "attach %d", (int)getpid());
    char pid_text[16];
    snprintf(pid_text, sizeof(pid_text), "%d", (int)getpid());
    pid_t child = fork();
    // If fork fails no trace is printed.
    if (child < 0) return;
    if (child > 0) {
        // The parent blocks until the child finishes, so the trace is complete before control
        // returns to the fatal path.
        waitpid(child, NULL, 0);
        return;
    }
    // execlp returns only on failure, so the child tries gdb first, then lldb, and prints the
    // native trace only if neither can start.
    execlp("gdb", "gdb", "--batch", "-ex", "set style enabled on", "-ex", attach, "-ex",
           "bt -frame-info source-and-location", "-ex", "detach", "-ex", "quit", (char *)NULL);
    execlp("lldb", "lldb", "--batch", "-o", "bt", "-o", "quit", "-p", pid_text, (char *)NULL);
    print_native_backtrace();
    // _exit ends the child without running exit handlers or flushing stdio buffers copied from the
    // parent.
    _exit(0);
}

void tarn_print_backtrace(void) {
    // Any value, even empty, disables the trace; only whether the variable is set matters.
    if (getenv("TARN_NO_BACKTRACE")) return;
    if (getenv("TARN_BACKTRACE_LLDB")) {
        print_debugger_backtrace();
        return;
    }
    fputs("WARNING: Using native backtrace. Set TARN_BACKTRACE_LLDB for more info.\n", stderr);
    fputs("WARNING: TARN_BACKTRACE_LLDB may cause native MacOS Terminal.app to crash.\n", stderr);
    fputs("WARNING: Set TARN_NO_BACKTRACE to silence this trace.\n", stderr);
    print_native_backtrace();
}

// Returns the previous callback so a caller can restore it later.
tarn_abort_func tarn_set_abort_callback(tarn_abort_func callback) {
    tarn_abort_func previous = g_abort_callback;
    g_abort_callback         = callback;
    return previous;
}

void tarn_abort(const char *file, int line, const char *fmt, ...) {
    // Flushes stdout first so its pending output appears before the error text.
    fflush(stdout);

    char message[2048];
    int offset = snprintf(message, sizeof(message), "%s:%d: ", file, line);
    // If the location prefix alone fills the buffer, offset becomes 2047 so vsnprintf gets one
    // byte and writes only the terminator.
    if (offset < 0 || offset >= (int)sizeof(message)) offset = (int)sizeof(message) - 1;
    va_list args;
    va_start(args, fmt);
    vsnprintf(message + offset, sizeof(message) - (size_t)offset, fmt, args);
    va_end(args);

    // A callback replaces both the stderr print and the backtrace; abort() follows either way.
    if (g_abort_callback) {
        g_abort_callback(message);
    } else {
        fprintf(stderr, "%s\n", message);
        tarn_print_backtrace();
    }
    abort();
}

// ---- timers and small process services ----

void tarn_time_init(void) {}

int64_t tarn_time_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // CLOCK_MONOTONIC is not moved by changes to the wall clock, so differences between calls are
    // elapsed time.
    return (int64_t)ts.tv_sec * 1000 + (int64_t)ts.tv_nsec / 1000000;
}

int64_t tarn_time_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + (int64_t)ts.tv_nsec / 1000;
}

int64_t tarn_cycles(void) {
    // clock() measures processor time used by the process; tarn_cycles_per_ms gives its ticks per
    // millisecond, e.g. 1000 when CLOCKS_PER_SEC is 1000000.
    return (int64_t)clock();
}

int64_t tarn_cycles_per_ms(void) {
    return CLOCKS_PER_SEC / 1000;
}

FILE *tarn_fopen(const char *path, const char *mode) {
    return fopen(path, mode);
}

const char *tarn_version(void) {
    return "0.9.7";
}

const char *tarn_commit(void) {
    return TARN_COMMIT;
}

bool tarn_guid_matches(tarn_guid_t guid_a, tarn_guid_t guid_b) {
    // Compares all sizeof(tarn_guid) bytes.
    return memcmp(guid_a, guid_b, sizeof(tarn_guid)) == 0;
}

const char *tarn_status_to_string(tarn_status status) {
    switch (status) {
        case TARN_STATUS_ALLOC_FAILED:
            return "TARN status: error (failed to allocate memory)";
        case TARN_STATUS_FAILED:
            return "TARN status: error (operation failed)";
        case TARN_STATUS_SUCCESS:
            return "TARN status: success";
        case TARN_STATUS_ABORTED:
            return "TARN status: warning (operation aborted)";
    }
    // Values outside the listed enumerators fall through to this string.
    return "TARN status: unknown";
}

// ---- critical section ----

static std::mutex g_critical_section;

void tarn_critical_section_start(void) {
    // One process-wide mutex; each start needs a matching end from the same thread, and nesting on
    // one thread would deadlock.
    g_critical_section.lock();
}

void tarn_critical_section_end(void) {
    g_critical_section.unlock();
}

// ---- memory from the operating system ----

static double mib(size_t size) {
    return (double)size / (1024.0 * 1024.0);
}

static size_t page_round(size_t size) {
    // Rounds up to whole pages, e.g. 5000 bytes with 4096-byte pages gives 8192.
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    return (size + page - 1) / page * page;
}

void *tarn_aligned_malloc(size_t size) {
    // Zero bytes give null with a warning rather than a mapping.
    if (size == 0) {
        TARN_LOG_WARN("Behavior may be unexpected when allocating 0 bytes for tarn_aligned_malloc!\n");
        return NULL;
    }
    // Anonymous private mappings are page-aligned and zero-filled.
    void *ptr = mmap(NULL, page_round(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (ptr == MAP_FAILED) {
        // A failed mmap returns null after logging, unlike tarn_malloc, where failure is fatal.
        const char *reason = errno == EINVAL   ? "invalid alignment value"
                             : errno == ENOMEM ? "insufficient memory"
                                               : "unknown allocation error";
        TARN_LOG_ERROR("%s: %s (attempted to allocate %6.2f MB)\n", "tarn_aligned_malloc", reason, mib(size));
        return NULL;
    }
    return ptr;
}

void tarn_aligned_free(void *ptr, size_t size) {
    // munmap needs the length, so the caller must pass the size it allocated; it is rounded the
    // same way.
    if (ptr) munmap(ptr, page_round(size));
}

void *tarn_malloc(size_t size) {
    if (size == 0) {
        TARN_LOG_WARN("Behavior may be unexpected when allocating 0 bytes for tarn_malloc!\n");
        return NULL;
    }
    void *ptr = malloc(size);
    if (!ptr) {
        TARN_LOG_ERROR("%s: failed to allocate %6.2f MB\n", "tarn_malloc", mib(size));
        // A failed allocation is fatal here; callers of tarn_malloc never see null for a nonzero
        // size.
        TARN_FATAL_ERROR();
    }
    return ptr;
}

void *tarn_calloc(size_t num, size_t size) {
    if (num == 0 || size == 0) {
        TARN_LOG_WARN("Behavior may be unexpected when allocating 0 bytes for tarn_calloc!\n");
        return NULL;
    }
    void *ptr = calloc(num, size);
    if (!ptr) {
        // num*size feeds only the logged size; calloc itself receives the two factors separately.
        TARN_LOG_ERROR("%s: failed to allocate %6.2f MB\n", "tarn_calloc", mib(num * size));
        TARN_FATAL_ERROR();
    }
    return ptr;
}

void tarn_free_mem(void *ptr) {
    free(ptr);
}
