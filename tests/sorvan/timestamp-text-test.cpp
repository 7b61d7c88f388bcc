// The library's timestamp text: hours, minutes, seconds and milliseconds of a centisecond count.
#include "sorvan-segments.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(TimestampTextTest, CentisecondsAsHoursMinutesSecondsAndMilliseconds) {
    const std::pair<int64_t, const char *> cases[] = {
        {0, "00:00:00.000"},      {1, "00:00:00.010"},      {6123, "00:01:01.230"},
        {359999, "00:59:59.990"}, {360000, "01:00:00.000"}, {9000000 + 4567, "25:00:45.670"},
    };
    for (const auto &[t, text] : cases) EXPECT_EQ(sorvan_timestamp_text(t), text) << t;
}

} // namespace
