#pragma once
// The simulated platform's push channel at "/client/connector": the upgrade (declined without
// a session), the tracking id and the first collection, then heartbeats, quotes, orders and
// the pushes REST answers cause, with the channel faults of the scenario.

#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>

#include "sim/dxtrade/push_socket.hpp"
#include "sim/dxtrade/routes.hpp"
#include "sim/dxtrade/state.hpp"
#include "sim/dxtrade/streams.hpp"

namespace qvdesk::sim::dxtrade {

// The answer that declines the upgrade (`faults.upgrade_status`, or no session), sent as plain
// HTTP by the connection; nothing when the channel may open.
std::optional<Response> push_refusal(const PlatformState& state, const Request& request);

// Serves the channel that `request` upgrades on `socket` until either side ends it, once
// push_refusal let it open. Runs on `io`'s thread.
Task<> serve_push_channel(PlatformState& state, boost::asio::io_context& io,
                          std::shared_ptr<PushSocket> socket, Request request);

}  // namespace qvdesk::sim::dxtrade
