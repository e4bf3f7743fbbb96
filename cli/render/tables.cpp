/*
 * Lays out the same AppState as wide text or CSV in two steps: a builder turns records into a
 * Table of cells, then wide_text or csv_text prints it. Text is escaped when its cell is made, so
 * the printers only measure, align or quote. Absence survives as an empty optional until printing,
 * where each printer picks its own mark for it. The orders builder takes a Style because its time
 * column is written differently in the two forms.
 */
#include "render/tables.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "qvdesk/core/terminal.hpp"
#include "render/padding.hpp"
#include "render/reports.hpp"

namespace qvdesk::cli {

namespace {

enum class Style { wide, csv };

// The number flag is set even when the text is absent, because wide_text aligns a heading by the
// flags of the first row.
struct Cell {
    std::optional<std::string> text;  // absent: "?" in a wide table, an empty CSV field
    bool number = false;              // right-aligned in a wide table
};

struct Column {
    const char* title;     // wide header
    const char* csv_name;  // CSV header
};

// Every row must hold exactly one cell per column, in column order: wide_text indexes its widths
// and the rows by the same position without checking.
struct Table {
    std::vector<Column> columns;
    std::vector<std::vector<Cell>> rows;
};

// Shortest text that reads back as the same double; NaN and infinities as the reports spell them.
std::string number_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // With no precision given, fmt writes the shortest round-trip digits: 1.0825 stays "1.0825"
    // and 100.0 becomes "100".
    return fmt::format("{}", value);
}

Cell text(const std::optional<std::string>& value) {
    if (!value) return {};
    // Escaping happens here, before any width is measured, so the padding counts the escaped form.
    return {escape_for_terminal(*value), false};
}

Cell number(const std::optional<double>& value) {
    if (!value) return {std::nullopt, true};
    return {number_text(*value), true};
}

// Sizes are formatted as integers and never pass through a double.
Cell count(std::size_t value) { return {fmt::format("{}", value), true}; }

// Epoch milliseconds in the local time zone: "2026-12-16 09:30:00" for reading, ISO 8601 with
// the offset ("2026-12-16T09:30:00+01:00") for a file.
std::optional<std::string> local_time(std::int64_t ms, Style style) {
    // Division truncates toward zero, so times before 1970 with a fraction need one second less:
    // -1500 ms gives -1 - 1 = -2, while -1000 ms has no remainder and stays -1.
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
    std::tm tm{};
    ::tzset();
    // Fails when the year does not fit in tm; the caller then falls back to the order's other time
    // field.
    if (::localtime_r(&seconds, &tm) == nullptr) return std::nullopt;
    char buffer[64];
    const char* format = style == Style::wide ? "%Y-%m-%d %H:%M:%S" : "%Y-%m-%dT%H:%M:%S%z";
    const std::size_t length = std::strftime(buffer, sizeof buffer, format, &tm);
    if (length == 0) return std::nullopt;
    const std::string_view text(buffer, length);
    // %z is +0100; ISO 8601 wants +01:00.
    if (style == Style::csv && text.size() >= 5)
        return fmt::format("{}:{}", text.substr(0, text.size() - 2), text.substr(text.size() - 2));
    return std::string(text);
}

std::optional<std::string> order_id(const Order& order) {
    // The chain id wins whenever it is present, even if the order id is there too.
    return order.orderChainId ? order.orderChainId : order.orderId;
}

// The order's own figure comes first and the first leg's second, the reverse of shown_quantity.
std::optional<double> filled(const Order& order) {
    if (order.filledQuantity) return order.filledQuantity;
    if (order.legs && !order.legs->empty()) return order.legs->front().filledQuantity;
    return std::nullopt;
}

// An absent or unconvertible createdTime falls back to issueTime, which is shown as the broker
// sent it: no time zone conversion, and the style has no effect.
Cell order_time(const Order& order, Style style) {
    if (order.createdTime) {
        if (auto shown = local_time(*order.createdTime, style)) return {std::move(*shown), false};
    }
    return text(order.issueTime);
}

std::optional<std::string> position_symbol(const Position& position) {
    if (position.symbol) return position.symbol;
    if (position.positionKey) return position.positionKey->positionCode;
    return std::nullopt;
}

Table orders_table(const AppState& state, Style style) {
    Table table{{{"Id", "id"},
                 {"Symbol", "symbol"},
                 {"Account", "account"},
                 {"Side", "side"},
                 {"Type", "type"},
                 {"Qty", "quantity"},
                 {"Filled", "filled"},
                 {"Price", "price"},
                 {"TIF", "time_in_force"},
                 {"Status", "status"},
                 {"Time", "time"}},
                {}};
    for (const Order& order : state.orders) {
        table.rows.push_back({text(order_id(order)), text(order.instrument), text(order.account),
                              text(order.side), text(order.type), number(shown_quantity(order)),
                              number(filled(order)), number(shown_price(order)),
                              text(order.timeInForce ? order.timeInForce : order.tif),
                              text(order.status), order_time(order, style)});
    }
    return table;
}

Table positions_table(const AppState& state) {
    Table table{{{"Account", "account"},
                 {"Symbol", "symbol"},
                 {"Qty", "quantity"},
                 {"Cost Basis", "cost_basis"},
                 {"Cost", "cost"},
                 {"Code", "position_code"}},
                {}};
    for (const Position& position : state.positions) {
        const auto code =
            position.positionKey ? position.positionKey->positionCode : std::nullopt;
        // When a position has no symbol, its position code appears in both the symbol and the code
        // column.
        table.rows.push_back({text(position.accountId), text(position_symbol(position)),
                              number(position.quantity), number(position.costBasis),
                              number(position.cost), text(code)});
    }
    return table;
}

// Columns sized to their content, two blanks apart, numbers right-aligned; no trailing blanks.
std::string wide_text(const Table& table) {
    std::vector<std::size_t> widths;
    // Starting from the titles keeps each column at least as wide as its heading.
    for (const Column& column : table.columns) widths.push_back(display_length(column.title));
    for (const auto& row : table.rows) {
        for (std::size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], display_length(row[i].text.value_or("?")));
    }
    // Prints one line from two callbacks that take a column index, so the heading and the rows
    // share the same padding. Blanks left by padding the last column are stripped before the
    // newline.
    auto line = [&](auto&& cell_text, auto&& is_number) {
        std::string out;
        for (std::size_t i = 0; i < widths.size(); ++i) {
            if (i > 0) out += "  ";
            append_padded(out, cell_text(i), widths[i], is_number(i) ? Align::right : Align::left);
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        return out + '\n';
    };
    // A header sits over its column the way the values do.
    const auto numeric = [&](std::size_t i) {
        // Takes the alignment from the first row, which speaks for all rows because a builder
        // fills each column with one kind of cell. Without rows the headings are left-aligned.
        return !table.rows.empty() && table.rows.front()[i].number;
    };
    std::string out = line([&](std::size_t i) { return std::string(table.columns[i].title); },
                           numeric);
    // Adds the two-blank gaps between columns to the widths: widths 2, 6 and 3 give 4 + 11 = 15
    // dashes. The table needs at least one column, or the unsigned subtraction wraps.
    std::size_t total = 2 * (widths.size() - 1);
    for (const std::size_t width : widths) total += width;
    out += std::string(total, '-') + '\n';
    for (const auto& row : table.rows) {
        out += line([&](std::size_t i) { return row[i].text.value_or("?"); },
                    [&](std::size_t i) { return row[i].number; });
    }
    return out;
}

// Quotes only when a comma, a quote or a line break is present. Quotes inside are doubled, so a"b
// becomes "a""b".
std::string csv_field(std::string_view value) {
    if (value.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(value);
    std::string out = "\"";
    for (const char c : value) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + '"';
}

std::string csv_text(const Table& table) {
    std::string out;
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
        if (i > 0) out += ',';
        // The names skip csv_field because they are fixed words with nothing to quote.
        out += table.columns[i].csv_name;
    }
    out += "\r\n";
    for (const auto& row : table.rows) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i > 0) out += ',';
            out += csv_field(row[i].text.value_or(""));
        }
        out += "\r\n";
    }
    return out;
}

}  // namespace

std::string render_orders_wide(const AppState& state) {
    // Returns before the table is built, so an empty list gives the sentence and no header; the
    // CSV versions have no such check.
    if (state.orders.empty()) return "No pending orders.\n";
    return wide_text(orders_table(state, Style::wide));
}

std::string render_positions_wide(const AppState& state) {
    if (state.positions.empty()) return "No open positions.\n";
    return wide_text(positions_table(state));
}

std::string render_status_csv(const AppState& state) {
    Table table{{{"Account", "account"},
                 {"Code", "account_code"},
                 {"Type", "type"},
                 {"Currency", "currency"},
                 {"Equity", "equity"},
                 {"Cash Balance", "cash_balance"},
                 {"Available Funds", "available_funds"},
                 {"Open P&L", "open_pl"},
                 {"Initial Margin", "initial_margin"},
                 {"Positions", "positions"},
                 {"Orders", "orders"}},
                {}};
    const auto& account = state.current_account;
    // Missing metrics become a default record, so the row can be built without testing for them
    // again.
    const AccountMetrics metrics = state.metrics.value_or(AccountMetrics{});
    // The row is added even without a current account: its four account fields are then empty, but
    // both counts are still written.
    table.rows.push_back(
        {text(account ? std::optional(account->id) : std::nullopt),
         text(account ? account->accountCode : std::nullopt),
         text(account ? std::optional(std::string(account_type(*account))) : std::nullopt),
         text(account ? account->currency : std::nullopt), number(metrics.equity),
         number(metrics.cashWithoutLoan), number(metrics.availableFunds), number(metrics.openPl),
         number(metrics.initialMargin), count(state.positions.size()),
         count(state.orders.size())});
    return csv_text(table);
}

std::string render_positions_csv(const AppState& state) { return csv_text(positions_table(state)); }

std::string render_orders_csv(const AppState& state) {
    return csv_text(orders_table(state, Style::csv));
}

// Exactly one row per account, in the state's order. Without a current account every row says
// "false".
std::string render_accounts_csv(const AppState& state) {
    Table table{{{"Id", "id"},
                 {"Code", "account_code"},
                 {"Type", "type"},
                 {"Cash Type", "cash_type"},
                 {"Currency", "currency"},
                 {"Asset Types", "trade_asset_types"},
                 {"Current", "current"}},
                {}};
    const std::optional<std::string> current = state.current_account_id();
    for (const Account& account : state.accounts) {
        std::optional<std::string> assets;
        // Two or more asset types are joined with a comma, so csv_field quotes the field and it
        // stays a single column.
        if (account.tradeAssetTypes)
            assets = fmt::format("{}", fmt::join(*account.tradeAssetTypes, ", "));
        table.rows.push_back({text(account.id), text(account.accountCode),
                              text(std::string(account_type(account))), text(account.cashType),
                              text(account.currency), text(assets),
                              text(current && *current == account.id ? "true" : "false")});
    }
    return csv_text(table);
}

}  // namespace qvdesk::cli
