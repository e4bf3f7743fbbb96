// The wide and CSV reports rendered from hand-built states; expected texts are written out in
// full.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "render/tables.hpp"

namespace qvdesk::cli {
namespace {

// Local times are shown in TZ; one with a half-hour offset shows the offset's form.
class InKolkata : public ::testing::Test {
protected:
    // The old value is copied into a string before setenv runs, since the pointer from getenv may
    // no longer be valid once the variable changes. The tzset call makes the C library take up the
    // new zone at once.
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
        ::setenv("TZ", "Asia/Kolkata", 1);
        ::tzset();
    }
    // Runs after a failed assertion too, so the changed zone does not leak into later tests of the
    // same process.
    void TearDown() override {
        if (saved_) ::setenv("TZ", saved_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty means TZ was not set at all, which TearDown restores by unsetting it; a TZ set to an
    // empty string is kept as a value.
    std::optional<std::string> saved_;
};

// A DXtrade order (values on the leg, a chain id, a creation time), an IBKR order (its own
// values, no legs) and one that says nothing.
AppState orders_state() {
    // The order and its leg disagree on purpose: -10000 on the order against 10000 on the leg, and
    // a chain id beside a different order id. The expected rows show the leg's quantity and the
    // chain id winning.
    Order dx;
    dx.orderId = "9001";
    dx.orderChainId = "chain-7";
    dx.account = "default:1102453";
    dx.instrument = "EUR/USD";
    dx.side = "SELL";
    dx.type = "LIMIT";
    dx.status = "WORKING";
    dx.quantity = -10000.0;
    dx.tif = "GTC";
    dx.createdTime = 1765800000000;  // 2025-12-15 12:00:00 UTC
    OrderLeg leg;
    leg.quantity = 10000.0;
    leg.price = 1.0825;
    leg.filledQuantity = 2500.0;
    dx.legs = std::vector<OrderLeg>{leg};

    Order ibkr;
    ibkr.orderId = "901";
    ibkr.orderChainId = "901";
    ibkr.account = "DU4829173";
    ibkr.instrument = "AAPL";
    ibkr.side = "BUY";
    ibkr.type = "LIMIT";
    ibkr.status = "PENDING";
    ibkr.quantity = 50.0;
    ibkr.limitPrice = 175.5;
    // A filled quantity of zero is a known value and prints as 0, unlike an absent one, which
    // prints as a question mark or an empty CSV field.
    ibkr.filledQuantity = 0.0;
    ibkr.timeInForce = "DAY";

    AppState state;
    state.orders = {dx, ibkr, Order{}};
    return state;
}

// Columns grow to their widest cell and are two blanks apart, with text left-aligned and numbers
// right-aligned. Noon UTC plus 5:30 gives the 17:30 shown. The time in force is read from tif for
// the first order and from timeInForce for the second.
TEST_F(InKolkata, WideOrdersShowIdsFullPricesAndLocalTimes) {
    EXPECT_EQ(render_orders_wide(AppState{}), "No pending orders.\n");
    EXPECT_EQ(render_orders_wide(orders_state()),
              "Id       Symbol   Account          Side  Type     Qty  Filled   Price  TIF  Status   Time\n"
              "--------------------------------------------------------------------------------------------------------\n"
              "chain-7  EUR/USD  default:1102453  SELL  LIMIT  10000    2500  1.0825  GTC  WORKING  2025-12-15 17:30:00\n"
              "901      AAPL     DU4829173        BUY   LIMIT     50       0   175.5  DAY  PENDING  ?\n"
              "?        ?        ?                ?     ?          ?       ?       ?  ?    ?        ?\n");
}

// A field holding a comma or a quote is wrapped in quotes and its inner quotes are doubled. The
// empty order still yields all 11 fields, hence ten bare commas. Times carry their offset, so a
// reader needs no knowledge of the local zone.
TEST_F(InKolkata, CsvOrdersAreRfc4180WithIsoTimes) {
    AppState state = orders_state();
    state.orders[1].instrument = "BRK \"B\", class";
    state.orders[1].status = "caf\xc3\xa9\x1b[2J";  // a terminal never obeys broker text
    EXPECT_EQ(render_orders_csv(state),
              "id,symbol,account,side,type,quantity,filled,price,time_in_force,status,time\r\n"
              "chain-7,EUR/USD,default:1102453,SELL,LIMIT,10000,2500,1.0825,GTC,WORKING,"
              "2025-12-15T17:30:00+05:30\r\n"
              "901,\"BRK \"\"B\"\", class\",DU4829173,BUY,LIMIT,50,0,175.5,DAY,caf\xc3\xa9\\x1b[2J,\r\n"
              ",,,,,,,,,,\r\n");
    // With no orders the header row remains, so a program reading the CSV gets the same columns,
    // not the sentence that the wide table prints.
    EXPECT_EQ(render_orders_csv(AppState{}),
              "id,symbol,account,side,type,quantity,filled,price,time_in_force,status,time\r\n");
}

TEST(Tables, PositionsWideAndCsv) {
    Position fx;
    fx.accountId = "default:1102453";
    fx.symbol = "EUR/USD";
    // The second member is the code that both outputs show; 4001 appears in neither.
    fx.positionKey = PositionKey{"4001", "P-EURUSD-1"};
    fx.quantity = -25000.0;
    fx.costBasis = 1.08253;
    fx.cost = -27063.25;
    Position bare;
    bare.positionKey = PositionKey{std::nullopt, "P-ONLY"};  // the code stands in for the symbol
    AppState state;
    state.positions = {fx, bare};

    EXPECT_EQ(render_positions_wide(AppState{}), "No open positions.\n");
    // Numbers keep the digits they need: 1.08253 retains five decimals and -25000 has none. The
    // second row prints its code twice, once in place of the symbol and once in its own column.
    EXPECT_EQ(render_positions_wide(state),
              "Account          Symbol      Qty  Cost Basis       Cost  Code\n"
              "-------------------------------------------------------------------\n"
              "default:1102453  EUR/USD  -25000     1.08253  -27063.25  P-EURUSD-1\n"
              "?                P-ONLY        ?           ?          ?  P-ONLY\n");
    EXPECT_EQ(render_positions_csv(state),
              "account,symbol,quantity,cost_basis,cost,position_code\r\n"
              "default:1102453,EUR/USD,-25000,1.08253,-27063.25,P-EURUSD-1\r\n"
              ",P-ONLY,,,,P-ONLY\r\n");
}

// The asset types are joined with a comma and a blank, which forces quotes around that field. An
// account without a paper flag counts as Live, but with no current account the type is left empty
// as well.
TEST(Tables, StatusAndAccountsCsv) {
    Account paper;
    paper.id = "DU1";
    paper.accountCode = "DU1";
    paper.paperMoney = true;
    paper.currency = "USD";
    paper.cashType = "MARGIN";
    paper.tradeAssetTypes = std::vector<std::string>{"STOCK", "OPTION"};
    Account live;
    live.id = "U2";
    AccountMetrics metrics;
    metrics.equity = 104318.62;
    metrics.openPl = -0.125;

    AppState state;
    state.accounts = {paper, live};
    state.current_account = paper;
    state.metrics = metrics;
    state.positions.resize(3);
    state.orders.resize(1);

    const std::string header =
        "account,account_code,type,currency,equity,cash_balance,available_funds,open_pl,"
        "initial_margin,positions,orders\r\n";
    EXPECT_EQ(render_status_csv(state), header + "DU1,DU1,Paper,USD,104318.62,,,-0.125,,3,1\r\n");
    // Nine empty fields cover the account and its metrics, while the two counts are known even for
    // an empty state and print as 0.
    EXPECT_EQ(render_status_csv(AppState{}), header + ",,,,,,,,,0,0\r\n");
    EXPECT_EQ(render_accounts_csv(state),
              "id,account_code,type,cash_type,currency,trade_asset_types,current\r\n"
              "DU1,DU1,Paper,MARGIN,USD,\"STOCK, OPTION\",true\r\n"
              "U2,,Live,,,,false\r\n");
}

}  // namespace
}  // namespace qvdesk::cli
