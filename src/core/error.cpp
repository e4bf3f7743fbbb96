#include "qvdesk/core/error.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <mutex>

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
        const std::string flag = paper_money_ ? (*paper_money_ ? "Some(true)" : "Some(false)")
                                              : "None";
        return fmt::format("live account guard: account {} is not a paper account "
                           "(paperMoney={}). Set allow_live = true to trade on live accounts.",
                           text_, flag);
    }
    }
    return text_;
}

Error http_status_error(long status, std::string_view final_url, std::string_view body) {
    return Error::http(fmt::format("HTTP {} from {}: {}", status, final_url, body));
}

Error http_transport_error(std::string_view description) {
    return Error::http(std::string(description));
}

namespace {

// Presence is what counts; getenv cannot tell "not valid text" apart, and an environment
// value is bytes, so any present value enables the switch.
bool read_debug_variable() { return std::getenv("QVDESK_DEBUG") != nullptr; }

struct DebugFlag {
    std::once_flag once;
    bool value = false;
};

DebugFlag g_flags[3];

}  // namespace

bool debug_enabled(DebugArea area) {
    DebugFlag& flag = g_flags[static_cast<int>(area)];
    std::call_once(flag.once, [&] { flag.value = read_debug_variable(); });
    return flag.value;
}

}  // namespace qvdesk
