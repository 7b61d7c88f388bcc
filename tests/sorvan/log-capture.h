// Collects the library's log lines while in scope, so tests can check what was reported.
#pragma once

#include "sorvan.h"

#include <string>
#include <utility>
#include <vector>

struct log_capture {
    std::vector<std::pair<int, std::string>> lines; // (level, text)

    log_capture() { sorvan_log_set(collect, this); }
    ~log_capture() { sorvan_log_set(nullptr, nullptr); }

    // Whether some line at the level contains the text.
    bool has(int level, const std::string &text) const {
        for (const auto &[l, t] : lines) {
            if (l == level && t.find(text) != std::string::npos) return true;
        }
        return false;
    }

    int count(int level) const {
        int n = 0;
        for (const auto &line : lines) n += line.first == level;
        return n;
    }

    // All lines of one level, joined (for failure messages).
    std::string text(int level) const {
        std::string all;
        for (const auto &[l, t] : lines) {
            if (l == level) all += t;
        }
        return all;
    }

  private:
    static void collect(tarn_log_level level, const char *text, void *user_data) {
        static_cast<log_capture *>(user_data)->lines.emplace_back(level, text);
    }
};
