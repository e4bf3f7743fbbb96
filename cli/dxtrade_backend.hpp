#pragma once
// The DXtrade backend, loaded from its module on first use.

#include "qvdesk/core/broker.hpp"
#include "qvdesk/core/config.hpp"

namespace qvdesk::cli {

// Loads the module (once) and connects through it. A module that is missing or from another
// build fails as an IoError naming the file.
Result<BrokerSession> connect_dxtrade(const Config& config);

}  // namespace qvdesk::cli
