#pragma once
// The one error type of the project: seven kinds with fixed display texts, carried as a value.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qvdesk {

// Order and names are fixed; diagnostics and callers rely on them.
enum class ErrorKind {
    ConfigError,
    LoginFailed,
    HttpError,
    WebSocketError,
    JsonError,
    IoError,
    LiveAccountGuard,
};

class Error {
public:
    static Error config(std::string text) { return Error(ErrorKind::ConfigError, std::move(text)); }
    static Error login_failed(std::string text) { return Error(ErrorKind::LoginFailed, std::move(text)); }
    static Error http(std::string text) { return Error(ErrorKind::HttpError, std::move(text)); }
    static Error websocket(std::string text) { return Error(ErrorKind::WebSocketError, std::move(text)); }
    // The source's own message (JSON reader, operating system).
    static Error json(std::string text) { return Error(ErrorKind::JsonError, std::move(text)); }
    static Error io(std::string text) { return Error(ErrorKind::IoError, std::move(text)); }
    static Error live_account_guard(std::string account, std::optional<bool> paper_money);

    ErrorKind kind() const noexcept { return kind_; }
    // The payload text (for LiveAccountGuard: the account).
    const std::string& payload() const noexcept { return text_; }
    std::optional<bool> paper_money() const noexcept { return paper_money_; }

    // The display text the user sees, e.g. "config error: {}".
    std::string to_string() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    Error(ErrorKind kind, std::string text, std::optional<bool> paper = std::nullopt)
        : kind_(kind), text_(std::move(text)), paper_money_(paper) {}

    ErrorKind kind_;
    std::string text_;
    std::optional<bool> paper_money_;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

// An HTTP exchange that got an error status: "HTTP {} from {}: {}" as an HttpError.
Error http_status_error(long status, std::string_view final_url, std::string_view body);
// An HTTP exchange that failed in transport: the client's own description as an HttpError.
Error http_transport_error(std::string_view description);

// Areas with their own cached debug switch, all read from QVDESK_DEBUG.
enum class DebugArea { state, dxtrade_session, push_decoding };

// True when QVDESK_DEBUG is set to valid UTF-8 text (any value, the empty one and "0" too).
// Read once per area, thread-safe; later changes of the environment have no effect.
bool debug_enabled(DebugArea area);

}  // namespace qvdesk
