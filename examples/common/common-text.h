// common-text.h: printf-style formatting into a string of any length.
#pragma once

#include <string>

std::string common_format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
