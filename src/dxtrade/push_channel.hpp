#pragma once
// The DXtrade push channel: WebSocket upgrade of "/client/connector", the two-phase initial
// collection, and the reader thread of DxTradeStreamer.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "dxtrade/net/websocket.hpp"
#include "dxtrade/push/decode.hpp"
#include "qvdesk/core/broker.hpp"
#include "qvdesk/dxtrade/dxtrade.hpp"

namespace qvdesk::dxtrade {

struct HandshakeResult {
    AppState state;
    std::string tracking_id;
    WsSocket socket;
    // A message the collection began and the reader thread completes.
    MessageJoiner joiner;
};

// Channel URL for a base_url ("https://" -> "wss://", "http://" -> "ws://" + the Atmosphere query).
std::string channel_url(std::string_view base_url);
// Host header value from base_url (keeps a port).
std::string host_value(std::string_view base_url);

// Time limits of the channel; the defaults are the product's (those of ConnectOptions), tests
// shorten them.
struct PushChannelOptions {
    std::chrono::milliseconds phase1 = ConnectOptions{}.accounts_window;  // until ACCOUNTS
    std::chrono::milliseconds phase2 = ConnectOptions{}.after_accounts_window;  // after it
    std::chrono::milliseconds collection_read_timeout = ConnectOptions{}.collection_read_timeout;
    std::chrono::milliseconds connect_timeout{30'000};  // resolution .. upgrade
    std::string roots_pem;  // trust these PEM roots instead of the built-in set (tests)
    // No frame, heartbeat or pong for this long: the channel counts as lost. Zero: no limit.
    std::chrono::milliseconds liveness{60'000};
};

// Upgrades, then collects the first state (by default until ACCOUNTS + 3 s, or ~12 s). Fails with
// WebSocketError only before the upgrade completes.
[[nodiscard]] Result<HandshakeResult> handshake(std::string_view base_url, std::string_view cookie);
[[nodiscard]] Result<HandshakeResult> handshake(std::string_view base_url, std::string_view cookie,
                                                const PushChannelOptions& options);

// Converts a message and applies its events to the state, in order.
void apply_message(AppState& state, DxTradeMessage message);

class DxTradeStreamer final : public BrokerStreamer {
public:
    explicit DxTradeStreamer(WsSocket socket, MessageJoiner joiner = {})
        : socket_(std::move(socket)), joiner_(std::move(joiner)) {}
    // read_timeout: between Ticks on a quiet channel (5 s in the product).
    DxTradeStreamer(WsSocket socket, std::chrono::milliseconds read_timeout)
        : socket_(std::move(socket)), read_timeout_(read_timeout) {}
    [[nodiscard]] Result<StreamStart> start() && override;

private:
    WsSocket socket_;
    MessageJoiner joiner_;
    std::chrono::milliseconds read_timeout_{5'000};
};

// The reader thread's body: reads until close or error, sending events; Tick on time-outs.
// Says in `reason` why the channel ended, unless the receiver went first.
void stream(WsSocket socket, Sender<BrokerEvent> sender, MessageJoiner joiner,
            std::shared_ptr<StreamEndReason> reason);

}  // namespace qvdesk::dxtrade
