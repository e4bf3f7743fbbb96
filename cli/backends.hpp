#pragma once
// The broker table of the front end: one row per broker type, the only place that knows which
// backends exist. IBKR's row is linked in; DXtrade's comes from its module, loaded on first use.

#include "qvdesk/core/broker.hpp"
#include "qvdesk/core/config.hpp"

namespace qvdesk::cli {

// The backend of a broker type; IoError when the DXtrade module cannot be loaded.
[[nodiscard]] Result<const BrokerBackend*> backend_for(BrokerType type);

// Connects through the backend of config.broker.broker_type.
[[nodiscard]] Result<BrokerSession> connect_broker(const Config& config);

}  // namespace qvdesk::cli
