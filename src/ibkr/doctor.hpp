#pragma once
// The IBKR checks of doctor.

#include "ibkr/tws/client.hpp"
#include "qvdesk/core/config.hpp"
#include "qvdesk/core/doctor.hpp"

namespace qvdesk::ibkr {

// In order: TCP to gateway_address, the handshake (server version), the managed accounts, the
// account the config selects (listed; paper, or allow_live set), and the clock offset against
// the server's time. A check whose prerequisite failed is not run. Connects with the client
// id a session would take. `options` bound every wait (tests shorten them).
void run_checks(const Config& config, const CheckSink& sink,
                const tws::ClientOptions& options = {});

}  // namespace qvdesk::ibkr
