// common-colors-test.cpp: nearest 256-colour escapes and the confidence palette.
#include "common-colors.h"

#include <gtest/gtest.h>

namespace {

std::string escape(int color) {
    return "\033[38;5;" + std::to_string(color) + "m";
}

TEST(Xterm256, Table) {
    const struct {
        int r, g, b, color;
    } cases[] = {
        {0, 0, 0, 16},        // cube black: distance 0 beats grey 8
        {255, 255, 255, 231}, // cube white: distance 0 beats grey 238
        {255, 0, 0, 196},     // pure red
        {0, 255, 0, 46},      // pure green
        {0, 0, 255, 21},      // pure blue
        {95, 135, 175, 67},   // exactly a cube colour: 16 + 36*1 + 6*2 + 3
        {128, 128, 128, 244}, // grey: L = 128, step (128-3)/10 = 12, level 128 exactly
        {8, 8, 8, 232},       // L = 8: step 0, grey level 8 exactly beats cube black
        {240, 240, 240, 255}, // L = 240 > 238: step 23, level 238
        {2, 2, 2, 16},        // L = 2: step (2-3)/10 = 0 toward zero, grey 8 is farther than black
    };
    for (const auto &c : cases) {
        EXPECT_EQ(set_xterm256_foreground(c.r, c.g, c.b), escape(c.color)) << c.r << "," << c.g << "," << c.b;
    }
}

TEST(Xterm256, ConfidencePalette) {
    const int expected[]                    = {160, 166, 208, 215, 227, 114, 71};
    const std::vector<std::string> &palette = confidence_colors();
    ASSERT_EQ(palette.size(), 7u);
    for (size_t i = 0; i < palette.size(); ++i) EXPECT_EQ(palette[i], escape(expected[i])) << i;
}

} // namespace
