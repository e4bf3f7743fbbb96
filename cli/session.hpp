#pragma once
// Connecting as the front end shows it: "Connecting to <base_url>..." on standard error, the
// backend's connect, and "Connection failed: <why>" when it fails.

#include <optional>

#include "qvdesk/core/broker.hpp"
#include "qvdesk/core/config.hpp"
#include "qvdesk/core/keyring.hpp"

namespace qvdesk::cli {

// The session of config.broker.broker_type; nullopt when it failed (the line is written
// already). The base_url is checked before it is shown: it might hold a password.
std::optional<BrokerSession> open_session(const Config& config);

// The same on DXtrade with the given credentials instead of the keyring's.
std::optional<BrokerSession> open_session_with(const Config& config, const Secret& username,
                                               const Secret& password);

}  // namespace qvdesk::cli
