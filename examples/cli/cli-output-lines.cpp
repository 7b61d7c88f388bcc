// cli-output-lines.cpp: the line-based result formats: text, WebVTT, SubRip, CSV, LRC and scores.
#include "cli-output-formats.h"
#include "common-timestamp.h"

#include <cstdio>

namespace {

// The segment text in CSV quotes, inner quotes doubled.
std::string csv_quoted(const char *text) {
    std::string quoted = "\"";
    for (const char *c = text; *c; ++c) {
        if (*c == '"') quoted += '"';
        quoted += *c;
    }
    return quoted + "\"";
}

// "MM:SS.hh" of a time in centiseconds; minutes are not reduced modulo 60.
std::string lrc_time(int64_t t0) {
    const int64_t minutes    = t0 / 6000;
    const int64_t rest_ms    = t0 * 10 - minutes * 60000;
    const int64_t seconds    = rest_ms / 1000;
    const int64_t hundredths = (rest_ms - seconds * 1000) / 10;
    char text[64];
    snprintf(text, sizeof(text), "%02d:%02d.%02d", (int)minutes, (int)seconds, (int)hundredths);
    return text;
}

} // namespace

void cli_output_txt(std::ostream &out, const cli_output_source &src) {
    const int n_segments = sorvan_full_n_segments(src.ctx);
    for (int i = 0; i < n_segments; ++i) {
        out << cli_speaker(src, i, false) << sorvan_full_get_segment_text(src.ctx, i) << "\n";
    }
}

void cli_output_vtt(std::ostream &out, const cli_output_source &src) {
    out << "WEBVTT\n\n";
    const int n_segments = sorvan_full_n_segments(src.ctx);
    for (int i = 0; i < n_segments; ++i) {
        out << to_timestamp(sorvan_full_get_segment_t0(src.ctx, i)) << " --> "
            << to_timestamp(sorvan_full_get_segment_t1(src.ctx, i)) << "\n";
        if (cli_has_speakers(src)) out << "<v Speaker" << cli_speaker(src, i, true) << ">";
        out << sorvan_full_get_segment_text(src.ctx, i) << "\n\n";
    }
}

void cli_output_srt(std::ostream &out, const cli_output_source &src) {
    const int n_segments = sorvan_full_n_segments(src.ctx);
    for (int i = 0; i < n_segments; ++i) {
        out << src.params->offset_n + i + 1 << "\n";
        out << to_timestamp(sorvan_full_get_segment_t0(src.ctx, i), true) << " --> "
            << to_timestamp(sorvan_full_get_segment_t1(src.ctx, i), true) << "\n";
        out << cli_speaker(src, i, false) << sorvan_full_get_segment_text(src.ctx, i) << "\n\n";
    }
}

void cli_output_csv(std::ostream &out, const cli_output_source &src) {
    const bool speakers = cli_has_speakers(src);
    out << "start,end," << (speakers ? "speaker," : "") << "text\n";
    const int n_segments = sorvan_full_n_segments(src.ctx);
    for (int i = 0; i < n_segments; ++i) {
        out << sorvan_full_get_segment_t0(src.ctx, i) * 10 << "," << sorvan_full_get_segment_t1(src.ctx, i) * 10 << ",";
        if (speakers) out << cli_speaker(src, i, true) << ",";
        out << csv_quoted(sorvan_full_get_segment_text(src.ctx, i)) << "\n";
    }
}

void cli_output_lrc(std::ostream &out, const cli_output_source &src) {
    out << "[by:sorvan]\n";
    const int n_segments = sorvan_full_n_segments(src.ctx);
    for (int i = 0; i < n_segments; ++i) {
        out << "[" << lrc_time(sorvan_full_get_segment_t0(src.ctx, i)) << "]" << cli_speaker(src, i, false)
            << sorvan_full_get_segment_text(src.ctx, i) << "\n";
    }
}

void cli_output_score(std::ostream &out, const cli_output_source &src) {
    const int n_segments = sorvan_full_n_segments(src.ctx);
    for (int i = 0; i < n_segments; ++i) {
        const int n_tokens = sorvan_full_n_tokens(src.ctx, i);
        for (int j = 0; j < n_tokens; ++j) {
            out << sorvan_full_get_token_text(src.ctx, i, j) << "\t" << sorvan_full_get_token_p(src.ctx, i, j)
                << std::endl;
        }
    }
}
