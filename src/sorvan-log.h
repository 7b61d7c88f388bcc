// sorvan-log.h: the speech library's internal logging and assertion helpers.
//
// Every library message goes through sorvan_log_internal, which formats it
// and hands it to the process-wide sink installed with sorvan_log_set,
// the same sink the tensor library reports through.
#pragma once

#include "sorvan.h"

#include <cstdio>
#include <cstdlib>

#ifdef __GNUC__
#define SORVAN_ATTRIBUTE_FORMAT(...) __attribute__((format(printf, __VA_ARGS__)))
#else
#define SORVAN_ATTRIBUTE_FORMAT(...)
#endif

// Format a message (printf rules) and pass it to the log sink at the given level.
void sorvan_log_internal(tarn_log_level level, const char *format, ...) SORVAN_ATTRIBUTE_FORMAT(2, 3);

#define SORVAN_LOG_ERROR(...) sorvan_log_internal(TARN_LOG_LEVEL_ERROR, __VA_ARGS__)
#define SORVAN_LOG_WARN(...) sorvan_log_internal(TARN_LOG_LEVEL_WARN, __VA_ARGS__)
#define SORVAN_LOG_INFO(...) sorvan_log_internal(TARN_LOG_LEVEL_INFO, __VA_ARGS__)
#define SORVAN_LOG_DEBUG(...) sorvan_log_internal(TARN_LOG_LEVEL_DEBUG, __VA_ARGS__)
#define SORVAN_LOG_CONT(...) sorvan_log_internal(TARN_LOG_LEVEL_CONT, __VA_ARGS__)

// Broken invariants are fatal, in every build.
#define SORVAN_ASSERT(x)                                                            \
    do {                                                                            \
        if (!(x)) {                                                                 \
            SORVAN_LOG_ERROR("SORVAN_ASSERT: %s:%d: %s\n", __FILE__, __LINE__, #x); \
            abort();                                                                \
        }                                                                           \
    } while (0)
