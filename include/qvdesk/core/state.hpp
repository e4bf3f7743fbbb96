#pragma once
// AppState: the broker-neutral picture of one login, built only by folding BrokerEvents.
// Not thread-safe: one owner thread at a time.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qvdesk/core/event.hpp"
#include "qvdesk/core/types.hpp"

namespace qvdesk {

struct AppState {
    std::optional<AccountMetrics> metrics;
    std::vector<Account> accounts;
    std::vector<Position> positions;
    std::vector<Order> orders;
    std::vector<Instrument> instruments;
    std::string connection_status = "Disconnected";
    std::vector<std::string> short_locate_destinations;
    std::optional<Account> current_account;
    std::unordered_map<std::string, PriceQuote> quotes;
    std::unordered_map<std::string, AccountMetrics> metrics_by_account;
    std::unordered_map<std::string, std::vector<Position>> pending_positions;
    std::unordered_map<std::string, std::vector<Order>> pending_orders;
    bool connected = false;

    // The initial values (same as a default-constructed state).
    static AppState new_state() { return AppState{}; }

    // Folds one event in. Never fails. Writes "[state]" lines under the debug switch.
    void apply(BrokerEvent event);

    std::optional<std::string> current_account_id() const;
    // True when account_id is empty, there is no current account, or it is the current one.
    bool is_current_account(std::string_view account_id) const;
};

}  // namespace qvdesk
