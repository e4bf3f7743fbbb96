// Text helpers of push decoding: UTF-8 cuts, value trees from simdjson, value_to_string.
#include "dxtrade/push/types_internal.hpp"

#include <cstdio>

#include "qvdesk/core/error.hpp"
#include "qvdesk/core/json_simdjson.hpp"
#include "qvdesk/core/terminal.hpp"

namespace qvdesk::dxtrade {

namespace detail {

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0U) == 0x80U; }

// Length of the valid UTF-8 sequence starting at text[i], or 1 when none starts there.
std::size_t sequence_length(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80U) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80U;
    unsigned char high = 0xBFU;
    // 0xC0, 0xC1 and 0xF5 upwards are left out on purpose: the first two could only start overlong
    // forms, the others code points past U+10FFFF. They fall to the last branch and count as
    // single bytes.
    if (lead >= 0xC2U && lead <= 0xDFU) {
        length = 2;
    } else if (lead >= 0xE0U && lead <= 0xEFU) {
        length = 3;
        if (lead == 0xE0U) low = 0xA0U;   // overlong
        if (lead == 0xEDU) high = 0x9FU;  // surrogates
    } else if (lead >= 0xF0U && lead <= 0xF4U) {
        length = 4;
        // Below 0x90 the sequence would be overlong; after 0xF4, a second byte above 0x8F would
        // pass U+10FFFF.
        if (lead == 0xF0U) low = 0x90U;
        if (lead == 0xF4U) high = 0x8FU;
    } else {
        return 1;
    }
    // A sequence cut off by the end of the text is stepped over byte by byte, so no read goes past
    // the view.
    if (i + length > text.size()) return 1;
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (second < low || second > high) return 1;
    for (std::size_t k = 2; k < length; ++k) {
        if (!is_continuation(static_cast<unsigned char>(text[i + k]))) return 1;
    }
    return length;
}

}  // namespace

// Counts code points, with each byte that starts no valid sequence counting as one: "a", a
// three-byte character and a stray 0xFF give 3.
std::size_t utf8_length(std::string_view text) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); i += sequence_length(text, i)) ++chars;
    return chars;
}

// Cuts by the same steps as utf8_length, so a valid character is never split; a text shorter than
// `chars` comes back whole.
std::string_view utf8_prefix(std::string_view text, std::size_t chars) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < chars && i < text.size(); ++n) i += sequence_length(text, i);
    return text.substr(0, i);
}

JsonValue to_json_value(simdjson::dom::element element) {
    return json::detail::Adapter<simdjson::dom::element>::to_tree(element);
}

std::string compact(const JsonValue& value) {
    // Trees built here hold valid UTF-8; replace keeps a caller's odd tree from throwing.
    return value.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

bool push_debug_enabled() { return debug_enabled(DebugArea::push_decoding); }

void write_line(std::string_view line) { write_diagnostic_line(line); }

simdjson::dom::element null_element() {
    // The element points into its parser's document, so the parser has to be static too and be set
    // up first.
    static simdjson::dom::parser parser;
    static const simdjson::dom::element element = parser.parse(std::string_view("null")).value();
    return element;
}

}  // namespace detail

std::string value_to_string(const JsonValue& value) {
    if (value.is_null()) return {};
    if (value.is_string()) return value.get<std::string>();
    // Floats take their own text form; integers, booleans, arrays and objects go through compact,
    // so true gives "true".
    if (value.is_number_float()) return json::detail::number_text(value.get<double>());
    return detail::compact(value);
}

}  // namespace qvdesk::dxtrade
