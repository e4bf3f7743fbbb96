#pragma once
// Short DXtrade waits for runs against the simulator, which sends a channel's first state at
// once and switches accounts at once: the collection then ends a second after the accounts
// arrive, and the switch has no pause. Runs that show the waits themselves keep the product's.

#include <chrono>
#include <string>
#include <utility>

#include "qvdesk/dxtrade/dxtrade.hpp"

namespace qvdesk::test {

// For the program: the variable its DXtrade backend reads, and the value.
inline const std::pair<std::string, std::string> k_short_dxtrade_waits{
    "QVDESK_TEST_DXTRADE_WAITS",
    "accounts_window=2000,after_accounts_window=1000,collection_read_timeout=250,switch_pause=0"};

// The same for a connect in the test's own process.
inline dxtrade::ConnectOptions short_dxtrade_waits() {
    using namespace std::chrono_literals;
    return {.accounts_window = 2s,
            .after_accounts_window = 1s,
            .collection_read_timeout = 250ms,
            .switch_pause = 0ms};
}

}  // namespace qvdesk::test
