#pragma once

#include "qvdesk/core/broker.hpp"
#include "qvdesk/core/config.hpp"
#include "qvdesk/core/keyring.hpp"

namespace qvdesk::dxtrade {

// Logs in like the platform's browser client with the keyring's user name and password, opens
// the push channel, collects the first state, switches to the configured account and applies
// the live-account guard. ConfigError, without sending anything, for a config that another
// user could have written (Config::untrusted) or a base_url that is not an absolute http or
// https URL with a host alone (no user name, password, query or fragment; plain http only for
// a loopback host).
Result<BrokerSession> connect(const Config& config);

// The same with the given user name and password instead of the keyring's: `login` confirms
// typed credentials before it stores them.
Result<BrokerSession> connect(const Config& config, const Secret& username,
                              const Secret& password);

}  // namespace qvdesk::dxtrade
