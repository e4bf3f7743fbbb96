#pragma once
// TWS framing: a 4-byte big-endian payload length, then NUL-terminated fields.
// Shared by the client and the simulator; knows nothing about message layouts.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvdesk::ibkr::tws {

// IB's clients refuse longer frames as a corrupt stream.
inline constexpr std::uint32_t k_max_frame_bytes = 0xFFFFFF;

// One frame: length prefix plus each field followed by NUL.
std::string encode_frame(std::span<const std::string> fields);
std::string encode_frame(std::initializer_list<std::string_view> fields);

// The 4-byte big-endian length prefix of n.
std::string length_prefix(std::uint32_t n);

// Splits a payload into its fields. Fails when the payload does not end with NUL
// (an unterminated last field). An empty payload has no fields.
[[nodiscard]] std::expected<std::vector<std::string_view>, std::string> split_fields(std::string_view payload);

// Field `index` of a payload, found without splitting the rest; nullopt when the payload has
// no NUL-terminated field at that index.
std::optional<std::string_view> field_at(std::string_view payload, std::size_t index);

// Reassembles frames from a byte stream that arrives in arbitrary pieces.
// Not thread-safe; one per connection direction.
class FrameReader {
public:
    void feed(std::string_view bytes);
    // The next whole payload, nullopt when more bytes are needed, or an error when the length
    // prefix exceeds k_max_frame_bytes (the stream is then unusable: close it).
    [[nodiscard]] std::expected<std::optional<std::string>, std::string> next();
    std::size_t buffered() const { return buffer_.size() - start_; }

private:
    std::string buffer_;
    std::size_t start_ = 0;
};

}  // namespace qvdesk::ibkr::tws
