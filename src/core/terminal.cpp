/*
 * Measures, cuts and escapes UTF-8 text so that it can be printed without control or invisible
 * characters taking effect. sequence_at decodes one character strictly, and the length, prefix and
 * escape functions step through text with it, treating a byte that starts no valid sequence as a
 * character of its own. write_diagnostic_line uses the escaping to turn its text into a single
 * line and hands it to write_to_stderr, which keeps it apart from the progress line.
 */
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
    // Bounds for the second byte only. E0 80 80 would be an overlong form, so after E0 the second
    // byte must be at least A0; ED is capped at 9F to keep out surrogates, and F4 at 8F to stop at
    // U+10FFFF.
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

struct Range {
    char32_t first;
    char32_t last;
};

// Unicode's format characters (general category Cf) and the two separators (Zl, Zp).
constexpr Range k_invisible[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x206F},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

// Bytes of the character at text[i]: its UTF-8 sequence, or the one byte where none starts.
std::size_t character_at(std::string_view text, std::size_t i) {
    char32_t code = 0;
    const std::size_t length = sequence_at(text, i, code);
    return length == 0 ? 1 : length;
}

}  // namespace

std::size_t utf8_length(std::string_view text) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); i += character_at(text, i)) ++chars;
    return chars;
}

// Counts characters, not bytes, and cuts only between them: the first two characters of "é€x" are
// five bytes. Shorter text comes back whole. The view points into the caller's text.
std::string_view utf8_prefix(std::string_view text, std::size_t chars) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < chars && i < text.size(); ++n) i += character_at(text, i);
    return text.substr(0, i);
}

bool is_hidden_from_view(char32_t code) {
    if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) return true;
    for (const Range& range : k_invisible)
        if (code >= range.first && code <= range.last) return true;
    return false;
}

std::string escape_for_terminal(std::string_view text, bool keep_line_feeds) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t code = 0;
        const std::size_t length = sequence_at(text, i, code);
        if (length == 0) {
            // Undecodable bytes are shown one at a time, so decoding resumes at the very next
            // byte.
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        if (!is_hidden_from_view(code) || (keep_line_feeds && code == '\n')) {
            out.append(text.substr(i, length));
        } else if (code < 0x80) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(code));
        } else if (code <= 0xFFFF) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(code));
        } else {
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(code));
        }
        i += length;
    }
    return out;
}

void write_diagnostic_line(std::string_view line) {
    // One trailing line feed is dropped because one is added below; any other becomes \x0a, so
    // each call writes exactly one line.
    if (line.ends_with('\n')) line.remove_suffix(1);
    std::string out = escape_for_terminal(line);
    out += '\n';
    write_to_stderr(out);
}

}  // namespace qvdesk
