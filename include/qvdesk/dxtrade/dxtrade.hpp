#pragma once

#include <chrono>

#include "qvdesk/core/broker.hpp"
#include "qvdesk/core/config.hpp"
#include "qvdesk/core/keyring.hpp"

namespace qvdesk::dxtrade {

// The fixed waits of a session; the defaults are the product's (a platform that takes its
// time), tests against a local simulator shorten them.
struct ConnectOptions {
    // The first state's collection on the push channel: until an ACCOUNTS message, at most
    // accounts_window, then after_accounts_window for what the platform sends after it.
    std::chrono::milliseconds accounts_window{12'000};
    std::chrono::milliseconds after_accounts_window{3'000};
    // The longest single read of the collection; one started within a window may end after it.
    std::chrono::milliseconds collection_read_timeout{15'000};
    // After the account switch, before the channel is reopened or the session goes on.
    std::chrono::milliseconds switch_pause{2'000};
};

// Logs in like the platform's browser client with the keyring's user name and password, opens
// the push channel, collects the first state, switches to the configured account and applies
// the live-account guard. ConfigError, without sending anything, for a config that another
// user could have written (Config::untrusted) or a base_url that is not an absolute http or
// https URL with a host alone (no user name, password, query or fragment; plain http only for
// a loopback host).
[[nodiscard]] Result<BrokerSession> connect(const Config& config,
                                            const ConnectOptions& options = {});

// The same with the given user name and password instead of the keyring's: `login` confirms
// typed credentials before it stores them.
[[nodiscard]] Result<BrokerSession> connect(const Config& config, const Secret& username,
                                            const Secret& password,
                                            const ConnectOptions& options = {});

}  // namespace qvdesk::dxtrade
