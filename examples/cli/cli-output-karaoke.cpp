// cli-output-karaoke.cpp: the shell script that renders a karaoke video of the result with ffmpeg.
//
// Each segment shows its whole text in grey while it lasts; each text token
// then gets a green copy of the line where only that token is visible, and
// an underline below it. Blank positions are escaped spaces so ffmpeg's
// drawtext keeps every copy aligned on a monospace font.
#include "cli-output-formats.h"
#include "common-audio.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// The width of "(speaker X)" in escaped spaces.
const char *const k_label_blank = "\\ \\ \\ \\ \\ \\ \\ \\ \\ \\ \\ ";

// drawtext quotes its text with apostrophes, so a caption shows U+2019 in
// their place.
std::string without_apostrophes(const std::string &text) {
    std::string result;
    for (char c : text) result += c == '\'' ? std::string("\xE2\x80\x99") : std::string(1, c);
    return result;
}

// A value inside a quoted drawtext option. The filter graph parser drops
// the quotes, then the option parser splits at ':' and reads '\' as an
// escape, so both are escaped for it; an apostrophe closes the quote, gives
// the option parser an escaped one and reopens the quote.
std::string filter_escaped(const std::string &text) {
    std::string result;
    for (char c : text) {
        if (c == '\\' || c == ':') {
            result += '\\';
            result += c;
        } else if (c == '\'') {
            result += "'\\\\\\''";
        } else {
            result += c;
        }
    }
    return result;
}

// A word for the shell that is always data: single quotes, each apostrophe
// written as '\''.
std::string shell_quoted(const std::string &text) {
    std::string result = "'";
    for (char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

// A path ffmpeg cannot take for an option.
std::string ffmpeg_path(const std::string &path) {
    return !path.empty() && path[0] == '-' ? "./" + path : path;
}

std::string escaped_blanks(size_t n, const char *blank) {
    std::string result;
    for (size_t i = 0; i < n; ++i) result += blank;
    return result;
}

// One drawtext filter; `style` holds the colour and position options and
// `text` is already escaped. Text expansion is off, so a '%' in a caption is
// shown as it is.
std::string drawtext(const std::string &font, const char *style, const std::string &text, double t0, double t1) {
    std::ostringstream filter;
    filter << "drawtext=fontfile='" << filter_escaped(font) << "':fontsize=24:" << style << ":expansion=none:text='"
           << text << "':enable='between(t," << t0 << "," << t1 << ")'";
    return filter.str();
}

// The captions of one segment, for the token j that is being spoken.
struct token_captions {
    std::string background, foreground, underline;
};

// Blanks count the bytes of each token's own text; the shown texts are
// escaped for the filter.
token_captions captions_for(const std::vector<std::string> &texts, size_t j, const std::string &speaker) {
    const std::string label = filter_escaped(without_apostrophes(speaker)) + "> ";
    token_captions c;
    c.background = label;
    c.foreground = label;
    c.underline  = std::string(speaker.empty() ? "" : k_label_blank) + "\\ \\ ";
    for (size_t k = 0; k < texts.size(); ++k) {
        const std::string shown = filter_escaped(without_apostrophes(texts[k]));
        c.background += shown;
        c.foreground += k == j ? shown + "|" : escaped_blanks(texts[k].size(), "\\ ");
        c.underline += escaped_blanks(texts[k].size(), k == j ? "_" : "\\ ");
    }
    return c;
}

void write_segment(std::ostream &out, const output_source &src, int i) {
    const std::string &font = src.params->font_path;
    const double t0         = sorvan_full_get_segment_t0(src.ctx, i) / 100.0;
    const double t1         = sorvan_full_get_segment_t1(src.ctx, i) / 100.0;
    if (i > 0) out << ",";
    out << drawtext(font, "fontcolor=gray:x=(w-text_w)/2:y=h/2", "", t0, t0);

    // Text tokens only: ids from end-of-text on are special.
    const sorvan_token eot = sorvan_token_eot(src.ctx);
    std::vector<std::string> texts;
    std::vector<sorvan_token_data> tokens;
    for (int j = 0; j < sorvan_full_n_tokens(src.ctx, i); ++j) {
        const sorvan_token_data token = sorvan_full_get_token_data(src.ctx, i, j);
        if (token.id >= eot) continue;
        tokens.push_back(token);
        texts.push_back(sorvan_full_get_token_text(src.ctx, i, j));
    }
    const std::string speaker = output_speaker(src, i, false);
    for (size_t j = 0; j < tokens.size(); ++j) {
        const token_captions c = captions_for(texts, j, speaker);
        const double tt0       = tokens[j].t0 / 100.0;
        const double tt1       = tokens[j].t1 / 100.0;
        if (j == 0) out << "," << drawtext(font, "fontcolor=gray:x=(w-text_w)/2:y=h/2", c.background, t0, t1);
        out << "," << drawtext(font, "fontcolor=lightgreen:x=(w-text_w)/2+8:y=h/2", c.foreground, tt0, tt1);
        out << "," << drawtext(font, "fontcolor=lightgreen:x=(w-text_w)/2+8:y=h/2+16", c.underline, tt0, tt1);
    }
}

} // namespace

// Names and transcript texts reach the shell only inside single quotes, so
// no input file name or caption can run anything.
bool cli_output_wts(std::ostream &out, const output_source &src) {
    const std::string &font = src.params->font_path;
    if (!std::ifstream(font)) {
        fprintf(stderr, "%s: font not found at '%s', please specify a monospace font with -fp\n", "output_wts",
                font.c_str());
        return false;
    }
    std::ostringstream filter;
    const int n_segments = sorvan_full_n_segments(src.ctx);
    for (int i = 0; i < n_segments; ++i) write_segment(filter, src, i);

    const std::string input = ffmpeg_path(src.input);
    out << "#!/bin/bash\n";
    out << "\n";
    out << "ffmpeg -i " << shell_quoted(input)
        << " -f lavfi -i color=size=1200x120:duration=" << (float)(src.n_samples + 1000) / COMMON_SAMPLE_RATE
        << ":rate=25:color=black -vf " << shell_quoted(filter.str()) << " -c:v libx264 -pix_fmt yuv420p -y "
        << shell_quoted(input + ".mp4") << "\n";
    out << "\n\n";
    out << "echo " << shell_quoted("Your video has been saved to " + input + ".mp4") << "\n";
    out << "\n";
    out << "echo " << shell_quoted("  ffplay " + input + ".mp4") << "\n";
    out << "\n";
    return true;
}
