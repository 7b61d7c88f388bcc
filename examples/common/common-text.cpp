// common-text.cpp: printf-style formatting into a string of any length.
#include "common-text.h"

#include <cstdarg>
#include <cstdio>

std::string common_format(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    const int len = vsnprintf(nullptr, 0, fmt, args);
    std::string out(len > 0 ? static_cast<size_t>(len) : 0, '\0');
    vsnprintf(out.data(), out.size() + 1, fmt, again);
    va_end(again);
    va_end(args);
    return out;
}
