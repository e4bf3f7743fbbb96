#pragma once
// Column padding shared by the plain-text tables.

#include <cstddef>
#include <string>
#include <string_view>

namespace qvdesk::cli {

enum class Align { left, right };

// Code points of UTF-8 text: what a column width counts.
inline std::size_t display_length(std::string_view text) {
    std::size_t length = 0;
    for (char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++length;
    }
    return length;
}

// Pads by code points, never truncates.
inline void append_padded(std::string& out, std::string_view text, std::size_t width,
                          Align align) {
    const std::size_t length = display_length(text);
    const std::size_t fill = length < width ? width - length : 0;
    if (align == Align::right) out.append(fill, ' ');
    out.append(text);
    if (align == Align::left) out.append(fill, ' ');
}

}  // namespace qvdesk::cli
