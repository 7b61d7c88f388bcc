// common-colors.h: 256-colour terminal escapes and the confidence palette.
#pragma once

#include <string>
#include <vector>

// The escape that selects the 256-colour terminal colour nearest to (r, g, b):
// the nearer of the 6x6x6 colour cube and the 24-step grey ramp, ties to the cube.
std::string set_xterm256_foreground(int r, int g, int b);

// Escapes of the seven-colour confidence palette, from low (red) to high
// (green) confidence.
const std::vector<std::string> &confidence_colors();
