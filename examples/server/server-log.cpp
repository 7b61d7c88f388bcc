// server-log.cpp: client-supplied text made safe for the server's console lines.
#include "server-log.h"

#include <cstdio>

namespace {

// Length of the valid UTF-8 sequence at text[i] (overlong forms and surrogates refused), or 0.
size_t utf8_length(const std::string &text, size_t i) {
    // The lambda reads a byte as unsigned, so lead values from 0x80 up compare as numbers rather
    // than as negative chars.
    const auto at            = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = at(i);
    size_t n                 = 0;
    unsigned min = 0, code = 0;
    // Leads 0xc0 and 0xc1 are left out because they could only encode values below 0x80, and leads
    // above 0xf4 would start values past 0x10ffff.
    if (lead >= 0xc2 && lead <= 0xdf)
        n = 2, code = lead & 0x1f, min = 0x80;
    else if (lead >= 0xe0 && lead <= 0xef)
        n = 3, code = lead & 0x0f, min = 0x800;
    else if (lead >= 0xf0 && lead <= 0xf4)
        n = 4, code = lead & 0x07, min = 0x10000;
    else
        return 0;
    // A sequence cut short by the end of the text counts as invalid, so each of its bytes is
    // escaped on its own.
    if (i + n > text.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((at(i + k) & 0xc0) != 0x80) return 0;
        // Each continuation byte adds six bits: e2 82 ac gives 0x2, then 0x82, then 0x20ac, which
        // passes because it is at least 0x800.
        code = (code << 6) | (at(i + k) & 0x3f);
    }
    if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
    if (code >= 0x80 && code <= 0x9f) return 0; // C1 controls act as terminal controls too
    return n;
}

void append_escaped(std::string &out, unsigned char byte) {
    char hex[8];
    // "\\x%02x" writes four characters plus the terminator, so eight bytes leave room.
    snprintf(hex, sizeof(hex), "\\x%02x", byte);
    out += hex;
}

} // namespace

std::string server_log_text(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\\') {
            out += "\\\\";
            ++i;
        } else if (byte >= 0x20 && byte < 0x7f) {
            out += static_cast<char>(byte);
            ++i;
        } else if (const size_t n = byte >= 0x80 ? utf8_length(text, i) : 0; n > 0) {
            out.append(text, i, n);
            i += n;
        } else {
            append_escaped(out, byte);
            ++i;
        }
    }
    return out;
}
