// common-timestamp.cpp: the text form of a result time and its sample index.
#include "common-timestamp.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

std::string to_timestamp(int64_t t, bool comma) {
    const int64_t hours = t / 360000;
    const int64_t r     = (t % 360000) * 10; // milliseconds within the hour
    const int minutes   = static_cast<int>(r / 60000);
    const int seconds   = static_cast<int>((r - minutes * 60000) / 1000);
    const int msec      = static_cast<int>(r - minutes * 60000 - seconds * 1000);

    char buf[64];
    snprintf(buf, sizeof(buf), "%02" PRId64 ":%02d:%02d%s%03d", hours, minutes, seconds, comma ? "," : ".", msec);
    return buf;
}

int timestamp_to_sample(int64_t t, int n_samples, int rate) {
    const int s = static_cast<int>(t * rate / 100);
    return std::max(0, std::min(n_samples - 1, s));
}
