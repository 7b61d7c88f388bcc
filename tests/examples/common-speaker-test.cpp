// common-speaker-test.cpp: the stereo speaker estimate of a time span.
#include "common-speaker.h"

#include <gtest/gtest.h>

namespace {

// One second at 16 kHz: the first half louder on the left (0.5 vs 0.2), the
// second half louder on the right (0.3 vs 0.6), with alternating signs.
std::vector<std::vector<float>> two_halves() {
    std::vector<std::vector<float>> ch(2, std::vector<float>(16000));
    for (int i = 0; i < 16000; ++i) {
        const float sign = i % 2 ? -1.0f : 1.0f;
        ch[0][i]         = sign * (i < 8000 ? 0.5f : 0.3f);
        ch[1][i]         = sign * (i < 8000 ? 0.2f : 0.6f);
    }
    return ch;
}

TEST(DiarizationSpeaker, Table) {
    const auto ch = two_halves();
    const struct {
        int64_t t0, t1;
        bool id_only;
        const char *label;
    } cases[] = {
        {0, 50, false, "(speaker 0)"}, {0, 50, true, "0"},
        {50, 100, true, "1"},          {50, 1000, false, "(speaker 1)"}, // the end clamps to the last sample
        {0, 100, true, "?"},                                             // 0.5 + 0.3 against 0.2 + 0.6: within 10 %
        {30, 30, true, "?"},                                             // empty span
        {60, 40, true, "?"},                                             // reversed span is empty too
        {-20, 25, true, "0"},                                            // a negative start clamps to 0
    };
    for (const auto &c : cases) {
        EXPECT_EQ(estimate_diarization_speaker(ch, c.t0, c.t1, c.id_only), c.label) << c.t0 << ".." << c.t1;
    }
}

TEST(DiarizationSpeaker, TenPercentMargin) {
    std::vector<std::vector<float>> ch(2, std::vector<float>(1600, 0.1f));
    for (float &x : ch[0]) x = 0.1105f; // 10.5 % louder: a speaker
    EXPECT_EQ(estimate_diarization_speaker(ch, 0, 10, true), "0");
    for (float &x : ch[0]) x = 0.1095f; // 9.5 % louder: undecided
    EXPECT_EQ(estimate_diarization_speaker(ch, 0, 10, true), "?");
}

} // namespace
