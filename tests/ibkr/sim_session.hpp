#pragma once
// An IBKR session against the simulator running in-process on a loopback port, and a bounded
// wait for broker events, for the streaming and operation tests.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "ibkr/handle.hpp"
#include "qvdesk/ibkr/ibkr.hpp"
#include "sim/scenario.hpp"
#include "sim/tws_server.hpp"

namespace qvdesk::ibkr::test {

inline sim::Scenario scenario_from(const std::string& json) {
    auto scenario = sim::parse_scenario(json, "test");
    if (!scenario) ADD_FAILURE() << scenario.error();
    return scenario.value_or(sim::Scenario{});
}

inline sim::Scenario scenario_file(const std::string& name) {
    auto scenario = sim::load_scenario(QVDESK_SOURCE_DIR "/tools/sim/scenarios/" + name);
    if (!scenario) ADD_FAILURE() << scenario.error();
    return scenario.value_or(sim::Scenario{});
}

// A running simulator and one session connected to it. `session` is empty when either failed
// (the test has been failed then).
struct SimSession {
    std::unique_ptr<sim::TwsServer> server;
    std::optional<BrokerSession> session;

    IbkrHandle& handle() { return static_cast<IbkrHandle&>(*session->handle); }
    IbkrStreamer& streamer() { return static_cast<IbkrStreamer&>(*session->streamer); }
};

inline SimSession connect_to_sim(sim::Scenario scenario, int server_version = 176,
                                 const tws::ClientOptions& options = {}) {
    SimSession s;
    auto server = sim::TwsServer::start(std::move(scenario), {0, server_version});
    if (!server) {
        ADD_FAILURE() << server.error();
        return s;
    }
    s.server = std::move(*server);
    Config config;
    config.broker.broker_type = BrokerType::ibkr;
    config.broker.base_url = "https://unused.example";
    config.broker.gateway_address = fmt::format("127.0.0.1:{}", s.server->port());
    auto session = connect_with(config, options);
    if (!session) {
        ADD_FAILURE() << session.error().to_string();
        return s;
    }
    s.session.emplace(std::move(*session));
    return s;
}

// Receives until `want` accepts an event; absent when the channel closes or `limit` passes
// first (the machine may be loaded: callers give generous limits).
template <class Want>
std::optional<BrokerEvent> receive_until(Receiver<BrokerEvent>& events, Want want,
                                         std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto event = events.recv_until(deadline);
        if (!event) return std::nullopt;
        if (want(*event)) return std::move(*event);
    }
}

// Receives until the channel reports every sender gone; false when `limit` passes first.
inline bool drain_until_closed(Receiver<BrokerEvent>& events, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto event = events.recv_until(deadline);
        if (!event) return event.error() == RecvError::disconnected;
    }
}

}  // namespace qvdesk::ibkr::test
