/*
 * Builds each report by appending to one string. Broker text is escaped first and padded second,
 * so a column's width is counted on what is printed, and doubles in the columns share one
 * fixed-point helper. In the position and order tables an absent text shows as "?" and an absent
 * figure as zero, while the status report leaves an absent metric out. The helpers that choose an
 * order's quantity and price and an account's type also feed the wide and CSV tables, so changing
 * them changes both outputs.
 */
#include "render/reports.hpp"

#include <cmath>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "qvdesk/core/terminal.hpp"
#include "render/padding.hpp"

namespace qvdesk::cli {

namespace {

// Fixed-point, right-aligned; NaN and infinities spelled "NaN", "inf", "-inf".
void append_number(std::string& out, double value, std::size_t width, int decimals) {
    std::string text;
    // fmt would print "nan" in lower case, so the non-finite values are spelled out before it is
    // reached.
    if (std::isnan(value)) {
        text = "NaN";
    } else if (std::isinf(value)) {
        text = value < 0 ? "-inf" : "inf";
    } else {
        text = fmt::format("{:.{}f}", value, decimals);
    }
    // 1234.5 with width 12 and two decimals becomes five blanks and "1234.50". A figure wider than
    // its column is kept whole and pushes the rest of its line to the right.
    append_padded(out, text, width, Align::right);
}

// Every text in a report comes from the broker: control characters are shown escaped.
std::string shown(std::string_view text) { return escape_for_terminal(text); }

std::string text_or_unknown(const std::optional<std::string>& text) {
    return text ? shown(*text) : std::string("?");
}

}  // namespace

std::string_view account_type(const Account& account) {
    // Comparing the optional itself with true sends both an absent flag and false to "Live"
    // without dereferencing anything.
    return account.paperMoney == true ? "Paper" : "Live";
}

std::optional<double> shown_quantity(const Order& order) {
    // Only the first leg is ever read; an absent or empty leg list gives null, which sends the
    // caller to the order's own fields.
    const OrderLeg* leg = order.legs && !order.legs->empty() ? &order.legs->front() : nullptr;
    if (leg && leg->quantity) return leg->quantity;
    // A sell carries a negative quantity on some platforms; the side column says which way.
    if (order.quantity) return std::abs(*order.quantity);
    return std::nullopt;
}

// The fallback is decided per field, separately from shown_quantity: a first leg with a quantity
// but no price still yields the order's limitPrice.
std::optional<double> shown_price(const Order& order) {
    const OrderLeg* leg = order.legs && !order.legs->empty() ? &order.legs->front() : nullptr;
    if (leg && leg->price) return leg->price;
    return order.limitPrice;
}

std::string render_status(const AppState& state) {
    std::string out = "=== Account Status ===\n";
    if (const auto& account = state.current_account) {
        out += fmt::format("Account:  {} ({})\n", shown(account->id),
                           text_or_unknown(account->accountCode));
        out += fmt::format("Type:     {}\n", account_type(*account));
        if (account->currency) out += fmt::format("Currency: {}\n", shown(*account->currency));
    }
    if (const auto& metrics = state.metrics) {
        out += "\n--- Metrics ---\n";
        // The labels are padded to 17 characters so that the 12-wide figures line up. The value
        // members are references into state.metrics, not copies.
        const struct {
            std::string_view label;
            const std::optional<double>& value;
        } lines[] = {
            {"Equity:          ", metrics->equity},
            {"Cash Balance:    ", metrics->cashWithoutLoan},
            {"Available Funds: ", metrics->availableFunds},
            {"Open P&L:        ", metrics->openPl},
            {"Initial Margin:  ", metrics->initialMargin},
        };
        for (const auto& line : lines) {
            if (!line.value) continue;
            out += line.label;
            append_number(out, *line.value, 12, 2);
            out += '\n';
        }
    }
    out += fmt::format("\nPositions: {}\n", state.positions.size());
    out += fmt::format("Orders:    {}\n", state.orders.size());
    return out;
}

std::string render_positions(const AppState& state) {
    if (state.positions.empty()) return "No open positions.\n";
    // These widths are repeated in the append calls of the loop below; change them together or the
    // headings drift from their columns.
    std::string out = fmt::format("{:<10} {:>8} {:>12} {:>12}\n", "Symbol", "Qty", "Cost",
                                  "Cost Basis");
    out += std::string(46, '-') + '\n';
    for (const auto& position : state.positions) {
        std::string symbol = "?";
        // The position code stands in only when the symbol is absent; a symbol that is present but
        // empty is printed as blanks.
        if (position.symbol) {
            symbol = shown(*position.symbol);
        } else if (position.positionKey && position.positionKey->positionCode) {
            symbol = shown(*position.positionKey->positionCode);
        }
        append_padded(out, symbol, 10, Align::left);
        out += ' ';
        // The sign is kept here, unlike the order's own quantity in shown_quantity, so a position
        // of -3 prints as -3.0.
        append_number(out, position.quantity.value_or(0.0), 8, 1);
        out += ' ';
        append_number(out, position.cost.value_or(0.0), 12, 2);
        out += ' ';
        append_number(out, position.costBasis.value_or(0.0), 12, 2);
        out += '\n';
    }
    return out;
}

std::string render_orders(const AppState& state) {
    if (state.orders.empty()) return "No pending orders.\n";
    std::string out = fmt::format("{:<10} {:>6} {:>8} {:>8} {:>10} {:>10}\n", "Symbol", "Side",
                                  "Type", "Qty", "Price", "Status");
    out += std::string(58, '-') + '\n';
    for (const auto& order : state.orders) {
        append_padded(out, text_or_unknown(order.instrument), 10, Align::left);
        out += ' ';
        append_padded(out, text_or_unknown(order.side), 6, Align::right);
        out += ' ';
        append_padded(out, text_or_unknown(order.type), 8, Align::right);
        out += ' ';
        append_number(out, shown_quantity(order).value_or(0.0), 8, 1);
        out += ' ';
        append_number(out, shown_price(order).value_or(0.0), 10, 2);
        out += ' ';
        append_padded(out, text_or_unknown(order.status), 10, Align::right);
        out += '\n';
    }
    return out;
}

std::string render_accounts(const AppState& state) {
    std::string out = "=== Accounts ===\n";
    // With no current account this is empty and no line gets the star.
    const std::optional<std::string> current = state.current_account_id();
    for (const auto& account : state.accounts) {
        std::string assets;
        // The list is joined before escaping, so one pass covers every entry; without a list
        // nothing follows the account type but the optional star.
        if (account.tradeAssetTypes) assets = shown(fmt::format("{}", fmt::join(*account.tradeAssetTypes, ", ")));
        const bool is_current = current && *current == account.id;
        out += fmt::format("  {} ({}) - {} {}{}\n", shown(account.id), text_or_unknown(account.accountCode),
                           account_type(account), assets, is_current ? " *" : "");
    }
    return out;
}

}  // namespace qvdesk::cli
