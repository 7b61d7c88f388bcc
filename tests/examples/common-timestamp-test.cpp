// common-timestamp-test.cpp: the text form of result times and their sample indices.
#include "common-timestamp.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

// t counts hundredths of a second, so 1 gives .010 and 6234 is 62.34 s, i.e. 00:01:02.340. Hours
// are not wrapped at 24 and widen past two digits (123456). `comma` only switches the separator
// before the milliseconds.
TEST(ToTimestamp, Table) {
    const struct {
        int64_t t;
        bool comma;
        const char *text;
    } cases[] = {
        {0, false, "00:00:00.000"},
        {0, true, "00:00:00,000"},
        {1, false, "00:00:00.010"},
        {99, false, "00:00:00.990"},
        {100, false, "00:00:01.000"},
        {6234, false, "00:01:02.340"},
        {6234, true, "00:01:02,340"},
        {5999, false, "00:00:59.990"},
        {359999, false, "00:59:59.990"},
        {360000, false, "01:00:00.000"},
        {360000 * 25 + 6001, true, "25:01:00,010"},
        {int64_t{360000} * 123456 + 1, false, "123456:00:00.010"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(to_timestamp(c.t, c.comma), c.text) << c.t;
    }
}

TEST(ToTimestamp, DefaultIsAPoint) {
    EXPECT_EQ(to_timestamp(6234), "00:01:02.340");
}

// The sample index is t * rate / 100, truncated and clamped to [0, n_samples - 1]. 100 at 16 kHz
// gives 16000, which clamps to 15999. 3 at 44.1 kHz gives 1323, which clamps to 999 of 1000. A
// time near INT64_MIN / rate still gives 0.
TEST(TimestampToSample, Table) {
    const struct {
        int64_t t;
        int n_samples, rate, sample;
    } cases[] = {
        {0, 16000, 16000, 0},
        {1, 16000, 16000, 160},
        {50, 16000, 16000, 8000},
        {99, 16000, 16000, 15840},
        {100, 16000, 16000, 15999},     // one past the end clamps to the last index
        {1000000, 16000, 16000, 15999}, // far past the end
        {-1, 16000, 16000, 0},          // negative times clamp to 0
        {INT64_MIN / 16000, 16000, 16000, 0},
        {3, 1000, 44100, 999},
        {1, 1000, 44100, 441},
        {7, 100000, 22050, 1543}, // 7 * 22050 / 100 = 1543.5, truncated
        {5, 1, 16000, 0},         // a single sample
    };
    for (const auto &c : cases) {
        EXPECT_EQ(timestamp_to_sample(c.t, c.n_samples, c.rate), c.sample)
            << "t=" << c.t << " n=" << c.n_samples << " rate=" << c.rate;
    }
}

} // namespace
