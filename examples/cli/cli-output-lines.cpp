// cli-output-lines.cpp: the line-based result formats of sorvan-cli only: CSV, LRC and scores.
#include "cli-output-formats.h"

#include <cstdio>

namespace {

// The segment text in CSV quotes, inner quotes doubled.
std::string csv_quoted(const char *text) {
    std::string quoted = "\"";
    for (const char *c = text; *c; ++c) {
        // Each quote is written twice, so say "hi" becomes "say ""hi""", and commas or line breaks
        // in the text stay inside one field.
        if (*c == '"') quoted += '"';
        quoted += *c;
    }
    return quoted + "\"";
}

// "MM:SS.hh" of a time in centiseconds; minutes are not reduced modulo 60.
std::string lrc_time(int64_t t0) {
    const int64_t minutes    = t0 / 6000;
    // The remainder in milliseconds after whole minutes: t0 = 12345 gives minutes 2, rest_ms
    // 123450 - 120000 = 3450, seconds 3 and hundredths 45, so "02:03.45".
    const int64_t rest_ms    = t0 * 10 - minutes * 60000;
    const int64_t seconds    = rest_ms / 1000;
    const int64_t hundredths = (rest_ms - seconds * 1000) / 10;
    char text[64];
    // %02d pads to two digits but never cuts, so 100 minutes print as three digits.
    snprintf(text, sizeof(text), "%02d:%02d.%02d", (int)minutes, (int)seconds, (int)hundredths);
    return text;
}

} // namespace

void cli_output_csv(std::ostream &out, const output_source &src) {
    const bool speakers = output_has_speakers(src);
    // The speaker column appears in the header only when the rows carry it, so every row has as
    // many fields as the header.
    out << "start,end," << (speakers ? "speaker," : "") << "text\n";
    const int n_segments = sorvan_full_n_segments(src.ctx);
    for (int i = 0; i < n_segments; ++i) {
        // Segment times in centiseconds become milliseconds: 123 becomes 1230.
        out << sorvan_full_get_segment_t0(src.ctx, i) * 10 << "," << sorvan_full_get_segment_t1(src.ctx, i) * 10 << ",";
        if (speakers) out << output_speaker(src, i, true) << ",";
        out << csv_quoted(sorvan_full_get_segment_text(src.ctx, i)) << "\n";
    }
}

void cli_output_lrc(std::ostream &out, const output_source &src) {
    out << "[by:sorvan]\n";
    const int n_segments = sorvan_full_n_segments(src.ctx);
    for (int i = 0; i < n_segments; ++i) {
        out << "[" << lrc_time(sorvan_full_get_segment_t0(src.ctx, i)) << "]" << output_speaker(src, i, false)
            << sorvan_full_get_segment_text(src.ctx, i) << "\n";
    }
}

void cli_output_score(std::ostream &out, const output_source &src) {
    const int n_segments = sorvan_full_n_segments(src.ctx);
    for (int i = 0; i < n_segments; ++i) {
        const int n_tokens = sorvan_full_n_tokens(src.ctx, i);
        for (int j = 0; j < n_tokens; ++j) {
            // std::endl flushes the stream after every token line.
            out << sorvan_full_get_token_text(src.ctx, i, j) << "\t" << sorvan_full_get_token_p(src.ctx, i, j)
                << std::endl;
        }
    }
}
