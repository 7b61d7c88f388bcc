// common-colors.cpp: 256-colour terminal escapes and the confidence palette.
#include "common-colors.h"

namespace {

// Sum of squared channel differences; it is only compared with another such sum, so no square root
// is taken.
int squared_distance(int r0, int g0, int b0, int r1, int g1, int b1) {
    return (r0 - r1) * (r0 - r1) + (g0 - g1) * (g0 - g1) + (b0 - b1) * (b0 - b1);
}

// Index of a channel value in the colour cube's levels 0, 95, 135, 175, 215, 255.
int cube_index(int v) {
    // Picks the nearest cube level, with ties going to the higher level: 30 gives 0 (level 0), 100
    // gives 1 (level 95), 155 gives (155 - 35) / 40 = 3 (level 175), and 255 gives 5.
    return v < 48 ? 0 : v < 115 ? 1 : (v - 35) / 40;
}

const int k_cube_levels[6] = {0, 95, 135, 175, 215, 255};

} // namespace

std::string set_xterm256_foreground(int r, int g, int b) {
    // Weighted luminance, rounded by adding 0.5 before truncating.
    const int luminance = static_cast<int>(0.299 * r + 0.587 * g + 0.114 * b + 0.5);
    // The grey ramp's 24 steps are 8, 18, ... 238, so (luminance - 3) / 10 picks the nearest step:
    // luminance 100 gives step 9, which is grey 98. Anything brighter than 238 clamps to the last
    // step.
    const int grey_step = luminance > 238 ? 23 : (luminance - 3) / 10;
    const int grey      = 10 * grey_step + 8;

    const int ri = cube_index(r), gi = cube_index(g), bi = cube_index(b);
    const int cube_distance = squared_distance(r, g, b, k_cube_levels[ri], k_cube_levels[gi], k_cube_levels[bi]);
    const int grey_distance = squared_distance(r, g, b, grey, grey, grey);

    // Worked example for (220, 5, 12): the cube indices are 4, 0, 0 (levels 215, 0, 0), at
    // distance 194. Luminance is 70, which gives grey 68, far away. So the colour is 16 + 36 * 4 =
    // 160.
    const int color = cube_distance <= grey_distance ? 16 + 36 * ri + 6 * gi + bi : 232 + grey_step;
    return "\033[38;5;" + std::to_string(color) + "m";
}

const std::vector<std::string> &confidence_colors() {
    // The escapes are built on the first call and then shared by every later call.
    static const std::vector<std::string> palette = {
        set_xterm256_foreground(220, 5, 12),   set_xterm256_foreground(232, 96, 28),
        set_xterm256_foreground(241, 147, 45), set_xterm256_foreground(246, 193, 65),
        set_xterm256_foreground(247, 240, 86), set_xterm256_foreground(144, 201, 135),
        set_xterm256_foreground(78, 178, 101),
    };
    return palette;
}
