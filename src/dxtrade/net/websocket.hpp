#pragma once
// The push channel's WebSocket client (Boost.Beast, all of it in websocket.cpp): upgrade with
// the browser's header order, TLS against the built-in roots, time-limited reads that leave the
// stream usable, and a close frame without status code. One thread at a time per connection.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "qvdesk/core/error.hpp"

namespace qvdesk::dxtrade {

// An open WebSocket (ws or wss). Defined in websocket.cpp.
class WsConnection;

struct WsConnectionDeleter {
    void operator()(WsConnection* connection) const;
};
using WsSocket = std::unique_ptr<WsConnection, WsConnectionDeleter>;

struct WsConnectOptions {
    std::string host;    // Host header of the first request (redirects use their own)
    std::string cookie;  // sent even when empty
    std::string origin;
    int max_redirects = 3;
    // Bound on resolution, TCP connect, TLS and upgrade together.
    std::chrono::milliseconds connect_timeout{30'000};
    // PEM roots to trust instead of the built-in set; empty means the built-in set (tests).
    std::string roots_pem;
    // A channel that brings no frame, heartbeat or pong for this long counts as lost (reads
    // fail); pings go out after half of it. Zero: no limit.
    std::chrono::milliseconds liveness{0};
};

// Connects and upgrades (ws:// or wss://). WebSocketError with the text of the failure class:
// "IO error: …", "TLS error: …", "URL error: …", "HTTP error: 403 Forbidden", ….
[[nodiscard]] Result<WsSocket> ws_connect(std::string_view url, const WsConnectOptions& options);

enum class WsReadStatus { text, binary, closed, timed_out, failed };

struct WsMessage {
    WsReadStatus status = WsReadStatus::failed;
    std::string data;   // the payload of a text or binary message
    std::string error;  // the failure text, for failed
};

// Reads one message; waits until the deadline at most. On timed_out the read stays pending, so
// nothing is lost and pings go on being answered at the next call. Pings and pongs are handled
// inside. A message above 64 MiB is read to its end without being kept and fails the read
// ("push message of N bytes exceeds the 64 MiB limit"). After closed or failed the connection
// is spent, and every later read says the same.
WsMessage ws_read_until(WsConnection& connection, std::chrono::steady_clock::time_point deadline);
// The same with the connection's read time-out (set_read_timeout; 15 s until set).
WsMessage ws_read(WsConnection& connection);
std::chrono::milliseconds read_timeout(const WsConnection& connection);

// Sets the read time-out of the socket (plain and TLS); failures are ignored.
void set_read_timeout(WsConnection& socket, int seconds);
void set_read_timeout(WsConnection& socket, std::chrono::milliseconds timeout);

// Sends a close frame without status code; the outcome is ignored.
void close_socket(WsConnection& socket);

}  // namespace qvdesk::dxtrade
