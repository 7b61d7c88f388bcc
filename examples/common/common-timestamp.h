// common-timestamp.h: the text form of a result time and its sample index.
#pragma once

#include <cstdint>
#include <string>

// "HH:MM:SS.mmm" for t in centiseconds, with "," before the milliseconds
// when `comma` is set (SubRip). Hours are not limited to two digits.
std::string to_timestamp(int64_t t, bool comma = false);

// Sample index of time t (centiseconds) at `rate` samples per second,
// clamped to 0 ... n_samples - 1.
int timestamp_to_sample(int64_t t, int n_samples, int rate);
