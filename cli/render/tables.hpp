#pragma once
// The reports with the columns a trader acts on: `--wide` as aligned text with every column
// sized to its content, and `--format csv` (RFC 4180: a header row, one row per record, CRLF
// line ends, fields quoted when they hold a comma or a quote). Numbers in shortest round-trip
// form (1.0825, not 1.08). Broker text is shown with control characters escaped. Pure; they
// cannot fail.
//
// Columns: orders: id (what cancel takes: the order chain id, else the order id), symbol,
// account, side, type, quantity, filled, price, time in force, status, time (created, local).
// Positions: account, symbol, quantity, cost basis, cost, position code. status (csv): one row
// for the current account with the text report's metrics and both counts. accounts (csv): id,
// code, Paper/Live, cash type, currency, asset types, whether it is the current one.

#include <string>

#include "qvdesk/core/state.hpp"

namespace qvdesk::cli {

// "?" for an absent value; the default report's line when there is nothing to list.
std::string render_orders_wide(const AppState& state);
std::string render_positions_wide(const AppState& state);

// An absent value is an empty field; an empty list is the header row alone.
std::string render_status_csv(const AppState& state);
std::string render_positions_csv(const AppState& state);
std::string render_orders_csv(const AppState& state);
std::string render_accounts_csv(const AppState& state);

}  // namespace qvdesk::cli
