#include "qvdesk/core/terminal.hpp"

#include "qvdesk/core/progress.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace qvdesk {

namespace {

// Length of the well-formed UTF-8 sequence at text[i] and its code point; 0 when none starts
// there (stray continuation byte, overlong form, surrogate, past U+10FFFF, cut short).
std::size_t sequence_at(std::string_view text, std::size_t i, char32_t& code) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() - i < length) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return 0;
        code = (code << 6) | (next & 0x3F);
    }
    return length;
}

}  // namespace

std::string escape_for_terminal(std::string_view text, bool keep_line_feeds) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t code = 0;
        const std::size_t length = sequence_at(text, i, code);
        if (length == 0) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        if ((code < 0x20 && !(keep_line_feeds && code == '\n')) || code == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(code));
        } else if (code >= 0x80 && code <= 0x9F) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(code));
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

void write_diagnostic_line(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    std::string out = escape_for_terminal(line);
    out += '\n';
    write_to_stderr(out);
}

}  // namespace qvdesk
