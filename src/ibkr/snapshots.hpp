#pragma once
// The three snapshot reads of an account (summary, positions, open orders). None fails: a request
// that cannot be sent gives absent metrics or an empty list. Each blocks until TWS sends the end
// marker or one of the client's bounds ends the answer; the latter writes an "[ibkr] ... the
// report may be incomplete" line. Safe to call from several threads on the one shared client.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ibkr/tws/client.hpp"
#include "ibkr/tws/records.hpp"
#include "qvdesk/core/types.hpp"

namespace qvdesk::ibkr {

// Requested with the group "All", joined by "," in this order.
inline constexpr std::array<std::string_view, 30> SUMMARY_TAGS = {
    "AccountType",          "NetLiquidation",           "TotalCashValue",
    "SettledCash",          "AccruedCash",              "BuyingPower",
    "EquityWithLoanValue",  "PreviousEquityWithLoanValue", "GrossPositionValue",
    "RegTEquity",           "RegTMargin",               "SMA",
    "InitMarginReq",        "MaintMarginReq",           "AvailableFunds",
    "ExcessLiquidity",      "Cushion",                  "FullInitMarginReq",
    "FullMaintMarginReq",   "FullAvailableFunds",       "FullExcessLiquidity",
    "LookAheadNextChange",  "LookAheadInitMarginReq",   "LookAheadMaintMarginReq",
    "LookAheadAvailableFunds", "LookAheadExcessLiquidity", "HighestSeverity",
    "DayTradesRemaining",   "Leverage",                 "$LEDGER:ALL",
};

// SUMMARY_TAGS joined by "," without blanks.
std::string summary_tags_text();

std::optional<AccountMetrics> fetch_account_summary(tws::Client& client,
                                                    std::string_view account_id);
// Writes "[ibkr] failed to fetch positions: ..." when the request cannot be sent.
std::vector<Position> fetch_positions(tws::Client& client, std::string_view account_id);
// As fetch_positions, but nothing unless the answer came whole (up to its end marker): a list
// cut short by a bound, or never asked for, may lack positions the account holds.
std::optional<std::vector<Position>> fetch_whole_positions(tws::Client& client,
                                                           std::string_view account_id);
// Every open order the connection sees, of all accounts, in arrival order.
// Writes "[ibkr] failed to fetch open orders: ..." when the request cannot be sent.
std::vector<Order> fetch_open_orders(tws::Client& client);
// As fetch_open_orders, but only an answer that came whole (up to its end marker); otherwise
// why not, and nothing written: a list missing an order would pass for "no such order".
[[nodiscard]] std::expected<std::vector<Order>, std::string> fetch_whole_open_orders(
    tws::Client& client);

// Each fetch in two halves: the request, sent (or the failure to send it), and the read of its
// answer. Requests sent one after the other before any is read are answered by TWS at once, so
// reading them takes as long as the slowest answer, not the sum; the reads write the lines
// their fetch writes, when they run.
using PositionsRequest = tws::TwsResult<tws::Subscription<tws::PositionRow>>;
using OpenOrdersRequest = tws::TwsResult<tws::Subscription<tws::OrderItem>>;
using SummaryRequest = tws::TwsResult<tws::Subscription<tws::AccountSummaryRow>>;
[[nodiscard]] SummaryRequest request_account_summary(tws::Client& client);
std::optional<AccountMetrics> read_account_summary(tws::Client& client, SummaryRequest request,
                                                   std::string_view account_id);
std::vector<Position> read_positions(tws::Client& client, PositionsRequest request,
                                     std::string_view account_id);
std::vector<Order> read_open_orders(tws::Client& client, OpenOrdersRequest request);

// A whole text as a 64-bit float (decimal or exponent form, inf, nan, an optional sign);
// blanks or anything trailing make it no number.
std::optional<double> number_from_text(std::string_view text);

// The folds behind the fetches, over items already read to the end marker.
// Rows of the account whose value is a number; last row per tag wins; absent when none.
std::optional<AccountMetrics> metrics_from_summary(const std::vector<tws::AccountSummaryRow>& rows,
                                                   std::string_view account_id);
// Rows of the account with a non-zero position (NaN and unset kept), cost = |position| * average
// cost; one entry per contract, a later row replacing the earlier in place (a later zero removes it).
std::vector<Position> positions_from_rows(const std::vector<tws::PositionRow>& rows,
                                          std::string_view account_id);
// Open-order records converted on arrival with the latest status record seen before them; one
// entry per order id, a later record replacing the earlier in place.
std::vector<Order> orders_from_items(const std::vector<tws::OrderItem>& items);

}  // namespace qvdesk::ibkr
