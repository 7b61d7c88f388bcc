// The timestamp text of the library's own printing: a centisecond count as "hh:mm:ss.mmm".
#include "sorvan-segments.h"

#include <cstdio>

std::string sorvan_timestamp_text(int64_t t) {
    int64_t msec     = t * 10;
    const int64_t hr = msec / 3600000;
    msec -= hr * 3600000;
    const int64_t min = msec / 60000;
    msec -= min * 60000;
    const int64_t sec = msec / 1000;
    msec -= sec * 1000;

    char buf[48];
    snprintf(buf, sizeof(buf), "%02d:%02d:%02d%s%03d", (int)hr, (int)min, (int)sec, ".", (int)msec);
    return buf;
}
