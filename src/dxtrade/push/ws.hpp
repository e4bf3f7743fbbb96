#pragma once
// The DXtrade push channel: WebSocket upgrade of "/client/connector", the two-phase initial
// collection, and the reader thread of DxTradeStreamer.

#include <memory>
#include <string>
#include <string_view>

#include "qvdesk/core/broker.hpp"
#include "dxtrade/push/types.hpp"

namespace qvdesk::dxtrade {

// An open WebSocket (ws or wss). Defined in the WebSocket translation unit.
class WsConnection;

struct WsConnectionDeleter {
    void operator()(WsConnection* connection) const;
};
using WsSocket = std::unique_ptr<WsConnection, WsConnectionDeleter>;

struct HandshakeResult {
    AppState state;
    std::string tracking_id;
    WsSocket socket;
};

// Channel URL for a base_url ("https://" -> "wss://", "http://" -> "ws://" + the Atmosphere query).
std::string channel_url(std::string_view base_url);
// Host header value from base_url (keeps a port).
std::string host_value(std::string_view base_url);

// Upgrades, then collects the first state (until ACCOUNTS + 3 s, or ~12 s). Fails with
// WebSocketError only before the upgrade completes.
Result<HandshakeResult> handshake(std::string_view base_url, std::string_view cookie);

// Converts a message and applies its events to the state, in order.
void apply_message(AppState& state, DxTradeMessage message);

// Sets the read time-out of the socket (plain and TLS); failures are ignored.
void set_read_timeout(WsConnection& socket, int seconds);

// Sends a close frame without status code; the outcome is ignored.
void close_socket(WsConnection& socket);

class DxTradeStreamer final : public BrokerStreamer {
public:
    explicit DxTradeStreamer(WsSocket socket) : socket_(std::move(socket)) {}
    Result<StreamStart> start() && override;

private:
    WsSocket socket_;
};

// The reader thread's body: reads until close or error, sending events; Tick on time-outs.
void stream(WsSocket socket, Sender<BrokerEvent> sender);

}  // namespace qvdesk::dxtrade
