#pragma once
// The DXtrade backend, loaded from its module on first use.

#include "qvdesk/core/broker.hpp"
#include "qvdesk/core/config.hpp"
#include "qvdesk/dxtrade/module.hpp"

namespace qvdesk::cli {

// Loads the module (once) and connects through it, passing on the front end's progress
// setting. A module that is missing or from another build fails as an IoError naming the file.
[[nodiscard]] Result<BrokerSession> connect_dxtrade(const Config& config);
// The same with the given credentials instead of the keyring's.
[[nodiscard]] Result<BrokerSession> connect_dxtrade(const Config& config, const Secret& username,
                                                    const Secret& password);

// The module's row of the broker table (loading the module on first use).
[[nodiscard]] Result<const BrokerBackend*> dxtrade_backend();

// The loaded module's entry table (loading it on first use).
[[nodiscard]] Result<const dxtrade::ModuleEntry*> dxtrade_module();

}  // namespace qvdesk::cli
