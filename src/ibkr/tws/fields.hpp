#pragma once
// Reading TWS field values: integers, doubles, decimals, flags and texts with their unset
// markers (empty, INT_MAX, DBL_MAX), and Java-style \uXXXX escapes (sv >= 153).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qvdesk::ibkr::tws {

inline constexpr std::string_view k_dbl_max_text = "1.7976931348623157E308";
inline constexpr std::string_view k_int_max_text = "2147483647";

// A message that cannot be walked: missing field or a value of the wrong kind.
class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Decodes \uXXXX escapes (UTF-16 code units, surrogate pairs joined) into UTF-8; anything
// that is not a well-formed escape stays as it is.
std::string decode_unicode_escapes(std::string_view text);

// Walks the fields of one message in order. Every read throws DecodeError naming the field
// position when the field is missing or malformed.
class FieldReader {
public:
    explicit FieldReader(std::span<const std::string_view> fields, std::size_t start = 0)
        : fields_(fields), pos_(start) {}

    std::string_view raw();
    std::string text() { return std::string(raw()); }
    // \uXXXX escapes decoded when `escaped` (the server escapes at sv >= 153).
    std::string text(bool escaped);
    std::int64_t integer();                      // empty reads as 0
    std::optional<std::int64_t> int_or_unset();  // empty and INT_MAX are unset
    bool flag();                                 // non-zero is true, empty is false
    double real();                               // empty reads as 0; DBL_MAX stays as it is
    std::optional<double> real_or_unset();       // empty and DBL_MAX are unset
    std::optional<double> real_or_max_unset();   // empty reads as 0; DBL_MAX is unset
    std::optional<double> decimal();             // empty, INT_MAX, LLONG_MAX, DBL_MAX are unset
    void skip(std::size_t n = 1);
    // A count of items that take at least `fields_each` fields each. Throws DecodeError naming
    // `what` when it is negative or more than the fields left in the message could hold, so no
    // count can make a caller loop or reserve beyond the frame.
    std::size_t count(std::string_view what, std::size_t fields_each);

    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return pos_ < fields_.size() ? fields_.size() - pos_ : 0; }

private:
    [[noreturn]] void fail(std::size_t at, std::string_view what, std::string_view value) const;
    std::span<const std::string_view> fields_;
    std::size_t pos_;
};

// Parsers shared with the readers; nullopt when the text is not of the kind.
std::optional<std::int64_t> parse_int(std::string_view text);
std::optional<double> parse_double(std::string_view text);

// True for DBL_MAX in any spelling that parses to it.
bool is_dbl_max(double value);

}  // namespace qvdesk::ibkr::tws
