/*
 * Turns the text fields of one TWS message into typed values, walking them in order through a
 * shared position. The typed reads take their field from raw(), which checks the bound and moves
 * pos_ on, then hand the text to parse_int or parse_double and map the unset markers to nullopt.
 * Bad text ends in a DecodeError built by fail(), so callers must read in exactly the order of the
 * message layout. Escape decoding stands apart and works on text alone.
 */
#include "ibkr/tws/fields.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cfloat>
#include <cstdint>
#include <limits>

namespace qvdesk::ibkr::tws {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of a \uXXXX at text[i], or -1.
long escape_at(std::string_view text, std::size_t i) {
    // The length test comes first, so the index reads after it stay inside text even when the
    // caller asks beyond the end.
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    long v = 0;
    for (std::size_t k = 2; k < 6; ++k) {
        const int d = hex_digit(text[i + k]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// Writes cp as one to four UTF-8 bytes, e.g. 0xE9 as C3 A9. It does no check of its own: the
// caller must keep surrogates and values above 0x10FFFF out.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::string decode_unicode_escapes(std::string_view text) {
    if (text.find("\\u") == std::string_view::npos) return std::string(text);
    std::string out;
    // Decoding never lengthens the text: six characters become at most three bytes and a pair of
    // twelve becomes four.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const long unit = escape_at(text, i);
        if (unit < 0) {
            out.push_back(text[i++]);
            continue;
        }
        // A high surrogate needs a low one right behind it. Without it only this escape is
        // consumed below, so the next one is still decoded on its own.
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const long low = escape_at(text, i + 6);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) +
                                     (static_cast<std::uint32_t>(low) - 0xDC00));
                i += 12;
                continue;
            }
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) {
            // A lone surrogate has no UTF-8 form: keep the escape text.
            out.append(text.substr(i, 6));
        } else {
            append_utf8(out, static_cast<std::uint32_t>(unit));
        }
        i += 6;
    }
    return out;
}

// from_chars does not accept a leading plus, so it is stepped over first. The whole text must be
// used up: "12a", an empty text and a value beyond 64 bits all give nullopt.
std::optional<std::int64_t> parse_int(std::string_view text) {
    std::int64_t v = 0;
    const auto* begin = text.data();
    const auto* end = text.data() + text.size();
    if (begin != end && *begin == '+') ++begin;
    const auto [ptr, ec] = std::from_chars(begin, end, v);
    if (ec != std::errc() || ptr != end || begin == end) return std::nullopt;
    return v;
}

std::optional<double> parse_double(std::string_view text) {
    double v = 0;
    const auto* begin = text.data();
    const auto* end = text.data() + text.size();
    if (begin != end && *begin == '+') ++begin;
    const auto [ptr, ec] = std::from_chars(begin, end, v);
    if (ptr != end || begin == end) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Java and Python never print beyond DBL_MAX; treat overflow as the maximum.
        return text.starts_with('-') ? -DBL_MAX : DBL_MAX;
    }
    if (ec != std::errc()) return std::nullopt;
    return v;
}

// Exact comparison is intended: the marker is one specific double, and -DBL_MAX counts as an
// ordinary value.
bool is_dbl_max(double value) { return value == DBL_MAX; }

// Callers pass pos_ - 1, because raw() has already moved past the field being reported.
void FieldReader::fail(std::size_t at, std::string_view what, std::string_view value) const {
    throw DecodeError(fmt::format("field {}: {}: \"{}\"", at, what, value));
}

// The position moves only on success. The returned view points into the message buffer and is
// valid only as long as that buffer.
std::string_view FieldReader::raw() {
    if (pos_ >= fields_.size()) {
        throw DecodeError(fmt::format("field {}: missing (message has {} fields)", pos_,
                                      fields_.size()));
    }
    return fields_[pos_++];
}

std::string FieldReader::text(bool escaped) {
    const auto v = raw();
    return escaped ? decode_unicode_escapes(v) : std::string(v);
}

std::int64_t FieldReader::integer() {
    const auto v = raw();
    if (v.empty()) return 0;
    const auto n = parse_int(v);
    if (!n) fail(pos_ - 1, "not an integer", v);
    return *n;
}

std::optional<std::int64_t> FieldReader::int_or_unset() {
    const auto v = raw();
    if (v.empty()) return std::nullopt;
    const auto n = parse_int(v);
    if (!n) fail(pos_ - 1, "not an integer", v);
    // The marker is the 32-bit maximum although the value is held in 64 bits, so 2147483648 is
    // returned as a real number.
    if (*n == std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return n;
}

bool FieldReader::flag() {
    const auto v = raw();
    if (v.empty()) return false;
    const auto n = parse_int(v);
    if (!n) fail(pos_ - 1, "not a flag", v);
    return *n != 0;
}

double FieldReader::real() {
    const auto v = raw();
    if (v.empty()) return 0.0;
    const auto d = parse_double(v);
    if (!d) fail(pos_ - 1, "not a number", v);
    return *d;
}

std::optional<double> FieldReader::real_or_unset() {
    const auto v = raw();
    if (v.empty()) return std::nullopt;
    const auto d = parse_double(v);
    if (!d) fail(pos_ - 1, "not a number", v);
    if (is_dbl_max(*d)) return std::nullopt;
    return d;
}

std::optional<double> FieldReader::real_or_max_unset() {
    const double d = real();
    if (is_dbl_max(d)) return std::nullopt;
    return d;
}

// With 10 fields left after the count and 3 fields each, 10 / 3 = 3, so a count of 4 throws.
// Dividing avoids the overflow that n * fields_each could have; fields_each must not be zero. The
// negative test has to precede the unsigned cast.
std::size_t FieldReader::count(std::string_view what, std::size_t fields_each) {
    const std::size_t at = pos_;
    const std::int64_t n = integer();
    if (n < 0) throw DecodeError(fmt::format("field {}: {} {} is negative", at, what, n));
    if (static_cast<std::uint64_t>(n) > remaining() / fields_each) {
        throw DecodeError(fmt::format("field {}: {} {} is more than the {} fields left can hold",
                                      at, what, n, remaining()));
    }
    return static_cast<std::size_t>(n);
}

std::optional<double> FieldReader::decimal() {
    const auto v = raw();
    // The integer markers are compared as text, before parsing: "2147483647" is unset, while
    // "2147483647.0" is read as a number.
    if (v.empty() || v == k_int_max_text || v == "9223372036854775807") return std::nullopt;
    const auto d = parse_double(v);
    if (!d) fail(pos_ - 1, "not a decimal", v);
    if (is_dbl_max(*d)) return std::nullopt;
    return d;
}

// Goes through raw(), so skipping past the last field throws instead of leaving the position out
// of range.
void FieldReader::skip(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) raw();
}

}  // namespace qvdesk::ibkr::tws
