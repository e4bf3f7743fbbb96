#pragma once

#include "qvdesk/core/broker.hpp"
#include "qvdesk/core/config.hpp"

namespace qvdesk::ibkr {

// Connects to TWS / IB Gateway, selects the account, applies the live-account guard and loads
// the first snapshot. Fails with ConfigError (or LiveAccountGuard).
[[nodiscard]] Result<BrokerSession> connect(const Config& config);

// The IBKR row of the front end's broker table: connect and the checks made before connecting.
const BrokerBackend& backend();

}  // namespace qvdesk::ibkr
