/*
 * Converts between lists of text fields and length-prefixed byte frames. Outgoing fields are
 * measured, prefixed and joined into one string; incoming bytes are collected by feed() and cut
 * into whole payloads by next(), which split_fields or field_at then take apart. Feed one piece,
 * then call next() until it yields nullopt or an error, since one piece can complete several
 * frames.
 */
#include "ibkr/tws/framing.hpp"

#include <fmt/format.h>

namespace qvdesk::ibkr::tws {

// Shifting makes the byte order independent of the host: 300 becomes 00 00 01 2C.
std::string length_prefix(std::uint32_t n) {
    std::string out(4, '\0');
    out[0] = static_cast<char>((n >> 24) & 0xFF);
    out[1] = static_cast<char>((n >> 16) & 0xFF);
    out[2] = static_cast<char>((n >> 8) & 0xFF);
    out[3] = static_cast<char>(n & 0xFF);
    return out;
}

namespace {
template <class Range>
std::string encode_fields(const Range& fields) {
    std::size_t size = 0;
    // The extra byte is the NUL that ends each field: "71" and "2" take 3 + 2 = 5 bytes. A field
    // must not contain NUL itself, or the receiver would see two fields.
    for (const auto& f : fields) size += std::string_view(f).size() + 1;
    std::string out = length_prefix(static_cast<std::uint32_t>(size));
    out.reserve(4 + size);
    for (const auto& f : fields) {
        out.append(std::string_view(f));
        out.push_back('\0');
    }
    return out;
}
}  // namespace

std::string encode_frame(std::span<const std::string> fields) { return encode_fields(fields); }

std::string encode_frame(std::initializer_list<std::string_view> fields) {
    return encode_fields(fields);
}

// The views point into payload, which must outlive them. Two NULs in a row yield an empty field,
// so positions stay aligned with the layout.
std::expected<std::vector<std::string_view>, std::string> split_fields(std::string_view payload) {
    std::vector<std::string_view> fields;
    if (payload.empty()) return fields;
    if (payload.back() != '\0') {
        return std::unexpected(std::string("last field is not NUL-terminated"));
    }
    std::size_t begin = 0;
    while (begin < payload.size()) {
        const std::size_t end = payload.find('\0', begin);
        fields.push_back(payload.substr(begin, end - begin));
        begin = end + 1;
    }
    return fields;
}

std::optional<std::string_view> field_at(std::string_view payload, std::size_t index) {
    std::size_t begin = 0;
    for (std::size_t i = 0;; ++i) {
        const std::size_t end = payload.find('\0', begin);
        if (end == std::string_view::npos) return std::nullopt;
        if (i == index) return payload.substr(begin, end - begin);
        begin = end + 1;
    }
}

void FrameReader::feed(std::string_view bytes) {
    // Drop consumed bytes before growing, so the buffer never holds more than one partial frame
    // plus the new piece.
    if (start_ > 0 && (start_ == buffer_.size() || start_ > 65536)) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    buffer_.append(bytes);
}

std::expected<std::optional<std::string>, std::string> FrameReader::next() {
    const std::size_t available = buffer_.size() - start_;
    if (available < 4) return std::optional<std::string>{};
    // Read as unsigned, since a signed char of 0x80 or more would spoil the length.
    const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + start_);
    const std::uint32_t n = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                            (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
    // start_ does not move on this path, so further calls report the same error.
    if (n > k_max_frame_bytes) {
        return std::unexpected(
            fmt::format("frame length {} exceeds the limit of {} bytes", n, k_max_frame_bytes));
    }
    if (available < 4 + std::size_t{n}) return std::optional<std::string>{};
    std::string payload = buffer_.substr(start_ + 4, n);
    // Steps over prefix and payload together: a payload of 3 bytes advances start_ by 7.
    start_ += 4 + std::size_t{n};
    return std::optional<std::string>{std::move(payload)};
}

}  // namespace qvdesk::ibkr::tws
