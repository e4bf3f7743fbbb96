#pragma once

#include "qvdesk/core/broker.hpp"
#include "qvdesk/core/config.hpp"

namespace qvdesk::dxtrade {

// Logs in like the platform's browser client, opens the push channel, collects the first
// state, switches to the configured account and applies the live-account guard.
Result<BrokerSession> connect(const Config& config);

}  // namespace qvdesk::dxtrade
