#include "ibkr/snapshots.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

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

template <class Item>
std::vector<Item> drain(tws::Subscription<Item>& subscription) {
    std::vector<Item> items;
    while (auto item = subscription.next()) items.push_back(std::move(*item));
    subscription.cancel();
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
        if (auto number = parse_number(row.value)) values[row.tag] = *number;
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
    std::vector<Position> positions;
    for (const auto& row : rows) {
        if (row.account != account_id || row.position == 0.0) continue;
        const std::string con_id = std::to_string(row.contract.conId);
        Position position;
        position.uid = fmt::format("{}-{}", row.account, con_id);
        position.accountId = row.account;
        position.positionKey = PositionKey{con_id, row.contract.symbol};
        position.quantity = row.position;
        position.cost = std::fabs(row.position) * row.avgCost;
        position.costBasis = row.avgCost;
        position.symbol = row.contract.symbol;
        positions.push_back(std::move(position));
    }
    return positions;
}

std::vector<Order> orders_from_items(const std::vector<tws::OrderItem>& items) {
    std::map<std::int64_t, tws::OrderStatus> statuses;
    std::vector<Order> orders;
    for (const auto& item : items) {
        if (const auto* status = std::get_if<tws::OrderStatus>(&item)) {
            statuses[status->orderId] = *status;
        } else if (const auto* open = std::get_if<tws::OpenOrder>(&item)) {
            auto it = statuses.find(open->orderId);
            orders.push_back(order_from_ibkr(*open, it == statuses.end() ? nullptr : &it->second));
        }
    }
    return orders;
}

std::optional<AccountMetrics> fetch_account_summary(tws::Client& client,
                                                    std::string_view account_id) {
    auto subscription = client.account_summary("All", summary_tags_text());
    if (!subscription) return std::nullopt;
    return metrics_from_summary(drain(*subscription), account_id);
}

std::vector<Position> fetch_positions(tws::Client& client, std::string_view account_id) {
    auto subscription = client.positions();
    if (!subscription) {
        std::fputs(fmt::format("[ibkr] failed to fetch positions: {}\n",
                               subscription.error().message).c_str(), stderr);
        return {};
    }
    return positions_from_rows(drain(*subscription), account_id);
}

std::vector<Order> fetch_open_orders(tws::Client& client) {
    auto subscription = client.all_open_orders();
    if (!subscription) {
        std::fputs(fmt::format("[ibkr] failed to fetch open orders: {}\n",
                               subscription.error().message).c_str(), stderr);
        return {};
    }
    return orders_from_items(drain(*subscription));
}

}  // namespace qvdesk::ibkr
