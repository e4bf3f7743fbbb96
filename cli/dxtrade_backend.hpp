#pragma once
// The DXtrade backend, loaded from its module on first use.

#include "dxtrade/module.hpp"
#include "qvdesk/core/broker.hpp"
#include "qvdesk/core/config.hpp"

namespace qvdesk::cli {

// Loads the module (once) and connects through it. A module that is missing or from another
// build fails as an IoError naming the file.
Result<BrokerSession> connect_dxtrade(const Config& config);

// The loaded module's entry table (loading it on first use), for what a DXtrade session offers
// beyond the handle, such as the dry run's order body and the checks of doctor.
Result<const dxtrade::ModuleEntry*> dxtrade_module();

}  // namespace qvdesk::cli
