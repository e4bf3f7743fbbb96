#pragma once
// One order as the user asked for it (OrderTicket), what became of an order, cancel or close
// once it was handed to the broker (SendOutcome), and the live-account guard both backends and
// the front end apply.

#include <optional>
#include <string>
#include <string_view>

#include "qvdesk/core/error.hpp"
#include "qvdesk/core/types.hpp"

namespace qvdesk {

// Built once by the front end: the summary shows it, the live-account guard checks its account,
// preview_order shows what it would send and place_order sends it, all the same value.
struct OrderTicket {
    std::string symbol;
    std::string side;        // "BUY" or "SELL"
    double quantity = 0;     // above zero
    std::string order_type;  // "MARKET" or "LIMIT"
    std::optional<double> limit_price;
    std::string time_in_force = "DAY";           // "DAY", "GTC" or "IOC"
    std::optional<std::string> instrument_id;    // DXtrade: the platform's instrument id
    std::optional<std::string> position_effect;  // DXtrade: "OPENING" or "CLOSING"
    // The account the order goes to: the session's current account, the one shown and guarded.
    std::string account;

    friend bool operator==(const OrderTicket&, const OrderTicket&) = default;
};

// What became of an order, cancel or close that was handed to the broker. When the operation
// fails instead (an Error), the request was refused or never sent.
struct SendOutcome {
    enum class Kind {
        done,     // the broker answered: `text` is its answer
        unknown,  // it may have reached the broker: `text` says what went wrong after sending
    };
    Kind kind = Kind::done;
    std::string text;
    std::optional<std::string> order_id;  // when known

    friend bool operator==(const SendOutcome&, const SendOutcome&) = default;
};

// The live-account guard: with allow_live false, only an account known to be a paper account
// passes. LiveAccountGuard with the account's id and flag otherwise, "unknown" without one.
// Both backends apply it to the current account at connect; the front end once more to the
// ticket's account right before sending.
[[nodiscard]] Status live_account_guard(bool allow_live, const std::optional<Account>& account);

}  // namespace qvdesk
