#pragma once
// The TWS side of qvdesk-sim: a TWS API socket server (v100..176) that serves a Scenario on
// 127.0.0.1. One thread accepts; each connection gets a reader thread and a timer thread
// (P&L updates, timed order traffic). Orders placed on any connection join the shared order
// book that later requests see. Writes its own messages field by field; shares no encoder or
// decoder with the client in src/ibkr/tws.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "sim/scenario.hpp"

namespace qvdesk::sim {

struct TwsServerOptions {
    std::uint16_t port = 0;  // 0: a free port
    int server_version = 176;  // the highest version served (100..176)
};

class TwsServer {
public:
    // Binds 127.0.0.1:port and serves until stop() or destruction. Fails with a text when the
    // port cannot be bound or the version is outside 100..176.
    [[nodiscard]] static std::expected<std::unique_ptr<TwsServer>, std::string> start(
        Scenario scenario, TwsServerOptions options);
    ~TwsServer();
    TwsServer(const TwsServer&) = delete;
    TwsServer& operator=(const TwsServer&) = delete;

    std::uint16_t port() const;
    // Place-order messages read so far, on every connection (each counted once, whatever became
    // of it), and the order book that every connection is served.
    std::size_t place_order_messages() const;
    std::vector<OrderRow> order_book() const;
    // Closes the listener and every connection, then joins all threads. Idempotent.
    void stop();

    struct Impl;

private:
    explicit TwsServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qvdesk::sim
