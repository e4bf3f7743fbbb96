#pragma once
// Order tickets and send outcomes for tests of the order operations.

#include <optional>
#include <string>

#include "qvdesk/core/order.hpp"

namespace qvdesk::test {

inline OrderTicket ticket(std::string symbol, std::string side, double quantity,
                          std::string order_type, std::optional<double> limit_price = std::nullopt,
                          std::string time_in_force = "DAY", std::string account = "",
                          std::optional<std::string> instrument_id = std::nullopt,
                          std::optional<std::string> position_effect = std::nullopt) {
    return OrderTicket{
        .symbol = std::move(symbol),
        .side = std::move(side),
        .quantity = quantity,
        .order_type = std::move(order_type),
        .limit_price = limit_price,
        .time_in_force = std::move(time_in_force),
        .instrument_id = std::move(instrument_id),
        .position_effect = std::move(position_effect),
        .account = std::move(account),
    };
}

// The broker's answer; "unknown: <why>" when the outcome is unknown; the error's text on failure.
inline std::string outcome_text(const Result<SendOutcome>& sent) {
    if (!sent) return sent.error().to_string();
    if (sent->kind == SendOutcome::Kind::unknown) return "unknown: " + sent->text;
    return sent->text;
}

}  // namespace qvdesk::test
