#pragma once
// The DXtrade backend, loaded from its module on first use.

#include "dxtrade/module.hpp"
#include "qvdesk/core/broker.hpp"
#include "qvdesk/core/config.hpp"

namespace qvdesk::cli {

// Loads the module (once) and connects through it. A module that is missing or from another
// build fails as an IoError naming the file.
Result<BrokerSession> connect_dxtrade(const Config& config);
// The same with the given credentials instead of the keyring's.
Result<BrokerSession> connect_dxtrade(const Config& config, const Secret& username,
                                      const Secret& password);
// The ConfigError a DXtrade connect would give for this base_url; sends nothing.
Status check_dxtrade_base_url(std::string_view base_url);

// The loaded module's entry table (loading it on first use), for what a DXtrade session offers
// beyond the handle, such as the dry run's order body.
Result<const dxtrade::ModuleEntry*> dxtrade_module();

}  // namespace qvdesk::cli
