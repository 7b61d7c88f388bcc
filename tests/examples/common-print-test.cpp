// common-print-test.cpp: the progress callback shared by the front ends.
#include "common-print.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ProgressCallback, OneStepPerCall) {
    const sorvan_params params;
    // The default step is 5 here. A line is printed only when progress reaches progress_prev +
    // step, and progress_prev then grows by one step, not up to progress. So 40 after 5 prints and
    // leaves 10, 14 stays silent, and 15 prints again.
    sorvan_print_user_data data = {&params, nullptr, 0};
    const struct {
        int progress;
        const char *printed;
        int prev_after;
    } steps[] = {
        {0, "", 0},
        {4, "", 0},
        {5, "sorvan_print_progress_callback: progress =   5%\n", 5},
        {7, "", 5},
        {40, "sorvan_print_progress_callback: progress =  40%\n", 10}, // jumps add one step only
        {14, "", 10},
        {15, "sorvan_print_progress_callback: progress =  15%\n", 15},
        {100, "sorvan_print_progress_callback: progress = 100%\n", 20},
    };
    for (const auto &s : steps) {
        testing::internal::CaptureStderr();
        // Both leading arguments are null; the callback uses only the progress value and the user
        // data.
        sorvan_print_progress_callback(nullptr, nullptr, s.progress, &data);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), s.printed) << s.progress;
        EXPECT_EQ(data.progress_prev, s.prev_after) << s.progress;
    }
}

TEST(ProgressCallback, StepFromTheOptionRecord) {
    sorvan_params params;
    // The step comes from the params record reached through the user data: 19 is below 0 + 20 and
    // stays silent, while 20 prints.
    params.progress_step        = 20;
    sorvan_print_user_data data = {&params, nullptr, 0};
    testing::internal::CaptureStderr();
    sorvan_print_progress_callback(nullptr, nullptr, 19, &data);
    sorvan_print_progress_callback(nullptr, nullptr, 20, &data);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "sorvan_print_progress_callback: progress =  20%\n");
}

} // namespace
