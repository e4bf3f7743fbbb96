#pragma once
// The DXtrade side of qvdesk-sim: login page, session cookies and the Atmosphere push channel
// at "/client/connector", serving a Scenario's "dxtrade" object on 127.0.0.1 (the built-in
// demo account when the object holds no "accounts"), and the trading and lookup endpoints
// with answers from the scenario. Every request it receives is recorded (header lines in
// arrival order, and the body) and served back at GET "/__sim/requests" so tests can check
// what reached the platform.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/scenario.hpp"

namespace qvdesk::sim {

struct DxtradeServerOptions {
    std::uint16_t port = 0;  // 0: a free port
    bool tls = false;        // serve HTTPS/WSS with a self-signed certificate made at start-up
};

class DxtradeServer {
public:
    virtual ~DxtradeServer() = default;
    virtual std::uint16_t port() const = 0;
    // The base URL clients use, e.g. "http://127.0.0.1:8443".
    virtual std::string base_url() const = 0;
    // The self-signed certificate (PEM) in TLS mode; empty otherwise.
    virtual std::string certificate_pem() const = 0;
    // The request log served at "/__sim/requests" (a JSON array).
    virtual nlohmann::json requests() const = 0;
    virtual void stop() = 0;
};

// The "dxtrade" object the built-in demo serves.
nlohmann::json demo_dxtrade();

// Starts the DXtrade endpoint; fails with a text when it cannot.
[[nodiscard]] std::expected<std::unique_ptr<DxtradeServer>, std::string> start_dxtrade_server(
    const Scenario& scenario, DxtradeServerOptions options);

}  // namespace qvdesk::sim
