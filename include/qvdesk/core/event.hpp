#pragma once
// Broker events: what both backends produce and AppState folds. Alternative order is the fixed
// ordinal that diagnostics print.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qvdesk/core/types.hpp"

namespace qvdesk {

namespace events {
struct Accounts {
    std::vector<Account> accounts;
    std::optional<Account> current;
};
struct AccountSwitched {
    std::string id;
};
struct Metrics {
    AccountMetrics metrics;
    std::string account_id;
};
struct Orders {
    std::string account_id;
    std::vector<Order> orders;
    // True when the list holds only orders that changed (IBKR's stream sends one per event):
    // AppState merges them by orderId instead of replacing its list.
    bool changed_only = false;
};
struct Positions {
    std::string account_id;
    std::vector<Position> positions;
};
struct Instruments {
    std::vector<Instrument> instruments;
};
struct PriceUpdate {
    PriceQuote quote;
};
struct ShortLocateDestinations {
    std::vector<std::string> destinations;
};
struct Tick {};
}  // namespace events

// Ordinals 0..8: Accounts, AccountSwitched, Metrics, Orders, Positions, Instruments,
// PriceUpdate, ShortLocateDestinations, Tick.
using BrokerEvent = std::variant<events::Accounts, events::AccountSwitched, events::Metrics,
                                 events::Orders, events::Positions, events::Instruments,
                                 events::PriceUpdate, events::ShortLocateDestinations, events::Tick>;

}  // namespace qvdesk
