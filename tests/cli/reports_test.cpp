// The four reports rendered from hand-built states; expected texts are written out in full.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "render/reports.hpp"

namespace qvdesk::cli {
namespace {

// Each test fills an AppState by hand, passes it to one renderer and compares the returned text
// whole, so a change to a label, a column width or even a trailing blank fails it. The status,
// positions and orders renderers put numbers in fixed-width columns, where absent, infinite and
// NaN values need a defined look. The states therefore mix ordinary values with such odd ones and
// with cells too wide for their column. Nothing is shared between tests except these two constants
// and the account builder below them.
constexpr double k_nan = std::numeric_limits<double>::quiet_NaN();
constexpr double k_inf = std::numeric_limits<double>::infinity();

// Code and paper flag have no defaults, so a caller must pass std::nullopt to test their absence.
// Currency and asset types may be left out, which keeps them absent, and that differs from passing
// an empty asset list.
Account account(std::string id, std::optional<std::string> code, std::optional<bool> paper,
                std::optional<std::string> currency = std::nullopt,
                std::optional<std::vector<std::string>> assets = std::nullopt) {
    Account a;
    a.id = std::move(id);
    a.accountCode = std::move(code);
    a.paperMoney = paper;
    a.currency = std::move(currency);
    a.tradeAssetTypes = std::move(assets);
    return a;
}

// A metric that is absent drops its whole line, while one that is present but NaN or infinite
// keeps its line and prints as a word. The label takes 17 columns and the value is right-aligned
// in 12, so 100000.5 becomes three blanks and 100000.50, while the 16 characters of
// 1234567890123.50 run past the edge.
TEST(StatusReport, RendersEachBlockOnlyWhenPresent) {
    AccountMetrics all;
    all.equity = 100000.5;
    all.cashWithoutLoan = -2500.25;
    all.availableFunds = 1234567890123.5;  // wider than the column: pushes, never truncated
    all.openPl = k_nan;
    all.initialMargin = -k_inf;
    all.maintenanceMargin = 7.0;  // not shown

    AccountMetrics some;
    // An eighth is exact in binary, so two decimals is a true tie. It goes to the even digit and
    // the expected text is 0.12, not 0.13.
    some.cashWithoutLoan = 0.125;
    some.initialMargin = k_inf;

    AppState full;
    full.current_account = account("DU111", "DU111", true, "USD");
    full.metrics = all;
    // The status report prints just the sizes of these lists, so default-made elements are enough.
    full.positions.resize(3);
    full.orders.resize(1);

    AppState bare_account;
    bare_account.current_account = account("X1", std::nullopt, std::nullopt);
    bare_account.metrics = some;

    // Metrics that are present but hold no values still print their heading, followed by no rows.
    // That sets this state apart from live_no_metrics, where the heading is gone too.
    AppState no_account_empty_metrics;
    no_account_empty_metrics.metrics = AccountMetrics{};

    AppState live_no_metrics;
    live_no_metrics.current_account = account("U9", "U9", false, "EUR");

    const struct {
        const char* name;
        // A reference avoids copying the states. The AppState{} temporary in the last row stays
        // valid because brace initialization of an aggregate extends its life to that of the
        // array.
        const AppState& state;
        const char* expected;
    } cases[] = {
        {"everything", full,
         "=== Account Status ===\n"
         "Account:  DU111 (DU111)\n"
         "Type:     Paper\n"
         "Currency: USD\n"
         "\n"
         "--- Metrics ---\n"
         "Equity:             100000.50\n"
         "Cash Balance:        -2500.25\n"
         "Available Funds: 1234567890123.50\n"
         "Open P&L:                 NaN\n"
         "Initial Margin:          -inf\n"
         "\n"
         "Positions: 3\n"
         "Orders:    1\n"},
        {"absent code, paper flag and currency; two metrics", bare_account,
         "=== Account Status ===\n"
         "Account:  X1 (?)\n"
         "Type:     Live\n"
         "\n"
         "--- Metrics ---\n"
         "Cash Balance:            0.12\n"
         "Initial Margin:           inf\n"
         "\n"
         "Positions: 0\n"
         "Orders:    0\n"},
        {"no account, metrics with all five absent", no_account_empty_metrics,
         "=== Account Status ===\n"
         "\n"
         "--- Metrics ---\n"
         "\n"
         "Positions: 0\n"
         "Orders:    0\n"},
        {"live account without metrics", live_no_metrics,
         "=== Account Status ===\n"
         "Account:  U9 (U9)\n"
         "Type:     Live\n"
         "Currency: EUR\n"
         "\n"
         "Positions: 0\n"
         "Orders:    0\n"},
        {"empty state", AppState{},
         "=== Account Status ===\n"
         "\n"
         "Positions: 0\n"
         "Orders:    0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render_status(c.state), c.expected);
    }
}

TEST(PositionsReport, AlignsFallsBackAndNeverTruncates) {
    EXPECT_EQ(render_positions(AppState{}), "No open positions.\n");

    // The symbol is tried first, then the position code, then a question mark. Passing both, as
    // the AAPL row does with IGNORED, proves the order of that choice.
    auto position = [](std::optional<std::string> symbol, std::optional<std::string> code,
                       std::optional<double> qty, std::optional<double> cost,
                       std::optional<double> basis) {
        Position p;
        p.symbol = std::move(symbol);
        // Without a code the key itself stays absent, so the renderer must cope with a missing key
        // and not just with a key lacking its code.
        if (code) p.positionKey = PositionKey{"1", std::move(code)};
        p.quantity = qty;
        p.cost = cost;
        p.costBasis = basis;
        return p;
    };
    AppState state;
    state.positions = {
        position("AAPL", "IGNORED", 100.0, 15000.0, 150.0),
        position("VERYLONGSYMBOL", std::nullopt, -100.0, 1000.0, 10.0),
        position(std::nullopt, "EURUSD", k_nan, k_inf, -k_inf),
        position(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt),
        position("Ünïcødé", std::nullopt, 0.05, 123456789012.25, 0.005),
    };
    // Padding counts characters, not bytes: Ünïcødé has 7 characters in 11 bytes and still gets
    // three blanks to fill the 10-column symbol field. A longer symbol shifts the rest of its row:
    // VERYLONGSYMBOL is 14 wide, so its quantity ends four columns further right. Absent numbers
    // print as zero here. The doubles nearest 0.05 and 0.005 lie slightly above those values,
    // hence 0.1 and 0.01.
    EXPECT_EQ(render_positions(state),
              "Symbol          Qty         Cost   Cost Basis\n"
              "----------------------------------------------\n"
              "AAPL          100.0     15000.00       150.00\n"
              "VERYLONGSYMBOL   -100.0      1000.00        10.00\n"
              "EURUSD          NaN          inf         -inf\n"
              "?               0.0         0.00         0.00\n"
              "Ünïcødé         0.1 123456789012.25         0.01\n");
}

// The first leg's quantity and price where it has them (DXtrade), else the order's own (IBKR
// orders have no legs), the quantity without its sign.
TEST(OrdersReport, TakesQuantityAndPriceFromTheFirstLegElseTheOrder) {
    EXPECT_EQ(render_orders(AppState{}), "No pending orders.\n");

    // The order's own quantity and limit price are both 999, a value that no leg uses, so a 999 in
    // the output shows that the fallback was taken.
    auto order = [](std::string symbol, std::optional<std::vector<OrderLeg>> legs) {
        Order o;
        o.instrument = std::move(symbol);
        o.side = "BUY";
        o.type = "LIMIT";
        o.status = "WORKING";
        o.quantity = 999.0;  // shown only where the first leg has no value
        o.limitPrice = 999.0;
        o.legs = std::move(legs);
        return o;
    };
    OrderLeg first;
    first.quantity = 10.0;
    first.price = 101.254;
    OrderLeg second;
    second.quantity = 20.0;
    second.price = 5.0;
    // Non-finite leg values count as present: they are printed as they are and do not trigger the
    // fallback to 999. The infinity also keeps its minus sign.
    OrderLeg odd;
    odd.quantity = -k_inf;
    odd.price = k_nan;

    Order bare;  // every text absent

    // With no legs the order's own values are used, and the quantity of -50 is printed as 50.0
    // because the side column already tells the direction.
    Order ibkr = order("IBKR", std::nullopt);
    ibkr.quantity = -50.0;
    ibkr.limitPrice = 175.5;

    Order wide = order("MSFT", std::vector<OrderLeg>{first});
    wide.type = "STOP_LIMIT";
    wide.status = "PENDINGCANCEL";

    AppState state;
    state.orders = {
        order("AAPL", std::vector<OrderLeg>{first, second}),
        order("NOLEGS", std::nullopt),
        order("EMPTYLEGS", std::vector<OrderLeg>{}),
        order("BLANKLEG", std::vector<OrderLeg>{OrderLeg{}}),
        order("ODDITIES", std::vector<OrderLeg>{odd}),
        order("LONGERSYMBOL", std::vector<OrderLeg>{second}),
        wide,
        bare,
        ibkr,
    };
    // AAPL shows 10.0 and 101.25 from its first leg, and the second leg's 20 and 5 appear nowhere,
    // neither summed nor averaged. NOLEGS, EMPTYLEGS and BLANKLEG differ in how the leg value is
    // missing but must give the same numbers. STOP_LIMIT and PENDINGCANCEL exceed their columns of
    // 8 and 10 and are printed whole, still one blank after the cell before.
    EXPECT_EQ(render_orders(state),
              "Symbol       Side     Type      Qty      Price     Status\n"
              "----------------------------------------------------------\n"
              "AAPL          BUY    LIMIT     10.0     101.25    WORKING\n"
              "NOLEGS        BUY    LIMIT    999.0     999.00    WORKING\n"
              "EMPTYLEGS     BUY    LIMIT    999.0     999.00    WORKING\n"
              "BLANKLEG      BUY    LIMIT    999.0     999.00    WORKING\n"
              "ODDITIES      BUY    LIMIT     -inf        NaN    WORKING\n"
              "LONGERSYMBOL    BUY    LIMIT     20.0       5.00    WORKING\n"
              "MSFT          BUY STOP_LIMIT     10.0     101.25 PENDINGCANCEL\n"
              "?               ?        ?      0.0       0.00          ?\n"
              "IBKR          BUY    LIMIT     50.0     175.50    WORKING\n");
}

// The blank after Paper or Live is written even when no asset types follow, and the star brings a
// blank of its own. That is why DU1 ends in two blanks and a star, and why an empty asset list
// looks the same as an absent one. The du1 entry stays unmarked, so the match respects case.
TEST(AccountsReport, MarksTheCurrentAccountAndKeepsTrailingBlanks) {
    EXPECT_EQ(render_accounts(AppState{}), "=== Accounts ===\n");

    AppState state;
    state.accounts = {
        account("DU1", "DU1", true),
        account("U2", std::nullopt, std::nullopt, std::nullopt,
                std::vector<std::string>{"STOCK", "OPTION"}),
        account("DU3", "DU3", true, std::nullopt, std::vector<std::string>{}),
        account("du1", "du1", false),
    };
    state.current_account = account("DU1", "DU1", true);
    EXPECT_EQ(render_accounts(state),
              "=== Accounts ===\n"
              "  DU1 (DU1) - Paper  *\n"
              "  U2 (?) - Live STOCK, OPTION\n"
              "  DU3 (DU3) - Paper \n"
              "  du1 (du1) - Live \n");

    // This current account has no asset types while its entry in the list has two, yet the star
    // appears, so the match does not compare the accounts as a whole.
    state.current_account = account("U2", std::nullopt, std::nullopt);
    EXPECT_EQ(render_accounts(state),
              "=== Accounts ===\n"
              "  DU1 (DU1) - Paper \n"
              "  U2 (?) - Live STOCK, OPTION *\n"
              "  DU3 (DU3) - Paper \n"
              "  du1 (du1) - Live \n");
}

// Texts come from the broker: control characters are shown escaped and padded as shown.
TEST(Reports, ShowControlCharactersEscaped) {
    AppState state;
    state.current_account = account("A\x1b[2J", "C\x07", true, "US\xc2\x9b");
    state.accounts = {*state.current_account};
    Order order;
    order.instrument = "\x1b]0;x";
    order.side = "B\x7f";
    order.type = "\r";
    order.status = "caf\xc3\xa9\n";
    state.orders = {order};
    EXPECT_EQ(render_status(state),
              "=== Account Status ===\n"
              "Account:  A\\x1b[2J (C\\x07)\n"
              "Type:     Paper\n"
              "Currency: US\\u009b\n"
              "\n"
              "Positions: 0\n"
              "Orders:    1\n");
    // Widths are measured after escaping: the symbol becomes 8 visible characters and gets two
    // blanks to reach 10. The newline in the status has to be escaped as well, or it would split
    // the row.
    EXPECT_EQ(render_orders(state),
              "Symbol       Side     Type      Qty      Price     Status\n"
              "----------------------------------------------------------\n"
              "\\x1b]0;x    B\\x7f     \\x0d      0.0       0.00   caf\xc3\xa9\\x0a\n");
    EXPECT_EQ(render_accounts(state), "=== Accounts ===\n  A\\x1b[2J (C\\x07) - Paper  *\n");
}

}  // namespace
}  // namespace qvdesk::cli
