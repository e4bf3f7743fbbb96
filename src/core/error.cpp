/*
 * Words errors for the user, caches the debug switch and validates UTF-8 text. Error::to_string
 * puts a prefix for the kind before the stored text, and the HTTP helpers build that text for
 * failed requests. debug_enabled reads the environment through is_valid_utf8 once per area and
 * then answers from g_flags.
 */
#include "qvdesk/core/error.hpp"

#include "core/utf8.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

namespace qvdesk {

Error Error::live_account_guard(std::string account, std::optional<bool> paper_money) {
    return Error(ErrorKind::LiveAccountGuard, std::move(account), paper_money);
}

std::string Error::to_string() const {
    switch (kind_) {
    case ErrorKind::ConfigError: return "config error: " + text_;
    case ErrorKind::LoginFailed: return "login failed: " + text_;
    case ErrorKind::HttpError: return "HTTP error: " + text_;
    case ErrorKind::WebSocketError: return "WebSocket error: " + text_;
    case ErrorKind::JsonError: return "JSON error: " + text_;
    case ErrorKind::IoError: return "IO error: " + text_;
    case ErrorKind::LiveAccountGuard: {
        // Three states: an unset flag prints None, which keeps "not known" apart from a definite
        // false.
        const std::string flag = paper_money_ ? (*paper_money_ ? "Some(true)" : "Some(false)")
                                              : "None";
        return fmt::format("live account guard: account {} is not a paper account "
                           "(paperMoney={}). Set allow_live = true to trade on live accounts.",
                           text_, flag);
    }
    }
    // Reached only by a kind that no case above names; its text then goes out without a prefix.
    return text_;
}

Error http_status_error(long status, std::string_view final_url, std::string_view body) {
    return Error::http(fmt::format("HTTP {} from {}: {}", status, final_url, body));
}

Error http_transport_error(std::string_view description) {
    return Error::http(std::string(description));
}

namespace {

// Any value counts, the empty one and "0" too, as long as it is valid UTF-8 text.
bool read_debug_variable() {
    const char* value = std::getenv("QVDESK_DEBUG");
    return value != nullptr && detail::is_valid_utf8(value);
}

struct DebugFlag {
    std::once_flag once;
    bool value = false;
};

// Indexed by the enum's numeric value, so a new area needs a larger array.
DebugFlag g_flags[3];  // one per DebugArea

}  // namespace

// The first call for an area fixes its answer; changing the variable later has no effect on it.
// call_once also makes the stored value visible to other threads that ask.
bool debug_enabled(DebugArea area) {
    DebugFlag& flag = g_flags[static_cast<int>(area)];
    std::call_once(flag.once, [&] { flag.value = read_debug_variable(); });
    return flag.value;
}

namespace detail {

// Decodes each sequence to its code point, because the bit patterns alone don't show a bad value.
// Empty text is valid.
bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07;
        } else {
            // Covers stray continuation bytes, C0 and C1, which could only start overlong forms,
            // and F5 upwards, which would pass U+10FFFF.
            return false;
        }
        // Must precede the inner loop, which would otherwise read past the end of a sequence cut
        // short.
        if (text.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            // Each following byte adds six bits: C3 A9 starts with 3 and becomes (3 << 6) | 0x29 =
            // 0xE9. E0 80 80 gives 0 and is refused below as overlong.
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not text.
        if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
            (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
            return false;
        i += length;
    }
    return true;
}

}  // namespace detail

}  // namespace qvdesk
