#include "ibkr/snapshots.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "ibkr/tws/fields.hpp"
#include "qvdesk/core/terminal.hpp"
#include "ibkr/types.hpp"

namespace qvdesk::ibkr {

namespace {

// A whole value text as a 64-bit float: decimal or exponent form, "inf", "infinity", "nan",
// an optional sign. Blanks and anything trailing make it no number.
std::optional<double> parse_number(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double value = 0.0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // Out of range still means a number: the float the text rounds to.
    if (ec == std::errc::result_out_of_range && ptr == end) {
        return std::strtod(std::string(text).c_str(), nullptr);
    }
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

std::optional<double> take(const std::unordered_map<std::string, double>& values,
                           const char* tag) {
    auto it = values.find(tag);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

// A snapshot cut short by one of the client's bounds or by the connection's end may be missing
// rows: say so, always, since the report that follows would otherwise look complete.
void report_cutoff(const tws::ClientOptions& options, std::string_view what, tws::Cutoff cutoff,
                   std::size_t received) {
    if (cutoff == tws::Cutoff::none) return;
    write_diagnostic_line(fmt::format("[ibkr] {}; the report may be incomplete",
                                      tws::describe_cutoff(options, what, cutoff, received)));
}

// Reads a snapshot to its end marker (or a bound), then cancels the request; the
// subscription's cutoff still tells afterwards whether a bound ended it. `report` writes the
// line about an answer cut short.
template <class Item>
std::vector<Item> drain(tws::Client& client, tws::Subscription<Item>& subscription,
                        std::string_view what, bool report = true) {
    std::vector<Item> items;
    while (auto item = subscription.next()) items.push_back(std::move(*item));
    const auto cutoff = subscription.cutoff();
    subscription.cancel();
    if (report) report_cutoff(client.options(), what, cutoff, items.size());
    return items;
}

}  // namespace

std::optional<double> number_from_text(std::string_view text) { return parse_number(text); }

std::string summary_tags_text() {
    return fmt::format("{}", fmt::join(SUMMARY_TAGS, ","));
}

std::optional<AccountMetrics> metrics_from_summary(const std::vector<tws::AccountSummaryRow>& rows,
                                                   std::string_view account_id) {
    std::unordered_map<std::string, double> values;
    for (const auto& row : rows) {
        if (row.account != account_id) continue;
        // DBL_MAX is TWS's "unset", like an empty value.
        if (auto number = parse_number(row.value); number && !tws::is_dbl_max(*number)) {
            values[row.tag] = *number;
        }
    }
    if (values.empty()) return std::nullopt;

    AccountMetrics metrics;
    metrics.availableFunds = take(values, "AvailableFunds");
    metrics.openPl = take(values, "UnrealizedPnL");
    metrics.equity = take(values, "EquityWithLoanValue");
    metrics.initialMargin = take(values, "InitMarginReq");
    metrics.maintenanceMargin = take(values, "MaintMarginReq");
    metrics.netLiquidation = take(values, "NetLiquidation");
    metrics.cashWithoutLoan = take(values, "TotalCashValue");
    metrics.stockBuyingPower = take(values, "BuyingPower");
    metrics.dayClosedPl = take(values, "RealizedPnL");
    return metrics;
}

std::vector<Position> positions_from_rows(const std::vector<tws::PositionRow>& rows,
                                          std::string_view account_id) {
    // TWS sends a contract again when its position changes while it answers: the later row
    // replaces the earlier in its place, and a later zero closes it.
    std::vector<std::optional<Position>> slots;
    std::unordered_map<std::int64_t, std::size_t> slot_of;  // con id -> index in slots
    for (const auto& row : rows) {
        if (row.account != account_id) continue;
        const auto known = slot_of.find(row.contract.conId);
        if (row.position == 0.0) {
            if (known != slot_of.end()) {
                slots[known->second].reset();
                slot_of.erase(known);
            }
            continue;
        }
        const std::string con_id = std::to_string(row.contract.conId);
        Position position;
        position.uid = fmt::format("{}-{}", row.account, con_id);
        position.accountId = row.account;
        position.positionKey = PositionKey{con_id, row.contract.symbol};
        position.quantity = row.position;
        if (row.position && row.avgCost) position.cost = std::fabs(*row.position) * *row.avgCost;
        position.costBasis = row.avgCost;
        position.symbol = row.contract.symbol;
        if (known != slot_of.end()) {
            slots[known->second] = std::move(position);
        } else {
            slot_of.emplace(row.contract.conId, slots.size());
            slots.push_back(std::move(position));
        }
    }
    std::vector<Position> positions;
    for (auto& slot : slots) {
        if (slot) positions.push_back(std::move(*slot));
    }
    return positions;
}

std::vector<Order> orders_from_items(const std::vector<tws::OrderItem>& items) {
    std::map<std::int64_t, tws::OrderStatus> statuses;
    std::unordered_map<std::int64_t, std::size_t> index_of;  // order id -> index in orders
    std::vector<Order> orders;
    for (const auto& item : items) {
        if (const auto* status = std::get_if<tws::OrderStatus>(&item)) {
            statuses[status->orderId] = *status;
        } else if (const auto* open = std::get_if<tws::OpenOrder>(&item)) {
            auto it = statuses.find(open->orderId);
            Order order = order_from_ibkr(*open, it == statuses.end() ? nullptr : &it->second);
            // TWS repeats an order that changes while it answers: keep one entry, the latest.
            if (auto known = index_of.find(open->orderId); known != index_of.end()) {
                orders[known->second] = std::move(order);
            } else {
                index_of.emplace(open->orderId, orders.size());
                orders.push_back(std::move(order));
            }
        }
    }
    return orders;
}

SummaryRequest request_account_summary(tws::Client& client) {
    return client.account_summary("All", summary_tags_text());
}

std::optional<AccountMetrics> read_account_summary(tws::Client& client, SummaryRequest request,
                                                   std::string_view account_id) {
    if (!request) return std::nullopt;
    return metrics_from_summary(drain(client, *request, "account summary"), account_id);
}

std::optional<AccountMetrics> fetch_account_summary(tws::Client& client,
                                                    std::string_view account_id) {
    return read_account_summary(client, request_account_summary(client), account_id);
}

namespace {

// The positions answer, and whether it came whole (up to its end marker).
struct PositionsAnswer {
    std::vector<Position> positions;
    bool whole = false;
};

PositionsAnswer read_positions_answer(tws::Client& client, PositionsRequest request,
                                      std::string_view account_id) {
    if (!request) {
        write_diagnostic_line(
            fmt::format("[ibkr] failed to fetch positions: {}", request.error().message));
        return {};
    }
    auto rows = drain(client, *request, "positions");
    return {positions_from_rows(rows, account_id), request->cutoff() == tws::Cutoff::none};
}

}  // namespace

std::vector<Position> read_positions(tws::Client& client, PositionsRequest request,
                                     std::string_view account_id) {
    return read_positions_answer(client, std::move(request), account_id).positions;
}

std::vector<Position> fetch_positions(tws::Client& client, std::string_view account_id) {
    return read_positions(client, client.positions(), account_id);
}

std::optional<std::vector<Position>> fetch_whole_positions(tws::Client& client,
                                                           std::string_view account_id) {
    auto answer = read_positions_answer(client, client.positions(), account_id);
    if (!answer.whole) return std::nullopt;
    return std::move(answer.positions);
}

std::expected<std::vector<Order>, std::string> fetch_whole_open_orders(tws::Client& client) {
    auto subscription = client.all_open_orders();
    if (!subscription) return std::unexpected(subscription.error().message);
    auto items = drain(client, *subscription, "open orders", false);
    if (const auto cutoff = subscription->cutoff(); cutoff != tws::Cutoff::none) {
        return std::unexpected(
            tws::describe_cutoff(client.options(), "open orders", cutoff, items.size()));
    }
    return orders_from_items(items);
}

std::vector<Order> read_open_orders(tws::Client& client, OpenOrdersRequest request) {
    if (!request) {
        write_diagnostic_line(
            fmt::format("[ibkr] failed to fetch open orders: {}", request.error().message));
        return {};
    }
    return orders_from_items(drain(client, *request, "open orders"));
}

std::vector<Order> fetch_open_orders(tws::Client& client) {
    return read_open_orders(client, client.all_open_orders());
}

}  // namespace qvdesk::ibkr
