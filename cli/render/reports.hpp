#pragma once
// The four plain-text reports, rendered from an AppState. Pure; they cannot fail.

#include <optional>
#include <string>
#include <string_view>

#include "qvdesk/core/state.hpp"

namespace qvdesk::cli {

std::string render_status(const AppState& state);
std::string render_positions(const AppState& state);
std::string render_orders(const AppState& state);
std::string render_accounts(const AppState& state);

// The quantity and price an order report shows: the first leg's (DXtrade keeps them there),
// else the order's own (IBKR orders have no legs), the quantity as a positive number.
std::optional<double> shown_quantity(const Order& order);
std::optional<double> shown_price(const Order& order);

// "Paper" or "Live"; an account that does not say is taken as live.
std::string_view account_type(const Account& account);

}  // namespace qvdesk::cli
