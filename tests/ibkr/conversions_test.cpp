// TWS data to records: the status/type/side/tif tables, orders, accounts, and the snapshot folds.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ibkr/snapshots.hpp"
#include "ibkr/types.hpp"

namespace qvdesk::ibkr {
namespace {

// Checks the conversions that turn raw TWS values into the desk's own records, by calling them
// directly with no connection. The first tests pin the single-value functions for status, type,
// side and time in force, where unknown input has a defined result. Those results reappear inside
// the whole orders that order_from_ibkr builds, and the snapshot tests fold lists of rows or items
// into metrics, positions and orders. Most checks compare entire records, so a field that is
// filled by mistake fails as surely as a wrong one. The open_order and order_status helpers supply
// the same baseline to the order tests.
TEST(IbkrConversions, NormalizesOrderStatuses) {
    // A status found in the table becomes one of the desk's words; one that is not found is
    // upper-cased in full. So "PendingCancel" comes out as "PENDINGCANCEL", and "Filled " misses
    // the table because of its trailing space, which is kept.
    const struct {
        const char* tws;
        const char* expected;
    } cases[] = {
        {"ApiPending", "PENDING"},
        {"PendingSubmit", "PENDING"},
        {"PreSubmitted", "PENDING"},
        {"Submitted", "WORKING"},
        {"Filled", "FILLED"},
        {"Cancelled", "CANCELLED"},
        {"ApiCancelled", "CANCELLED"},
        {"Inactive", "REJECTED"},
        {"PendingCancel", "PENDINGCANCEL"},
        {"", ""},
        {"submitted", "SUBMITTED"},      // the table is case-sensitive
        {"Filled ", "FILLED "},
        {"straße", "STRASSE"},           // one code point becomes two
        {"\xEF\xAC\x81lled", "FILLED"},  // U+FB01 ligature fi, still not the table's "Filled"
        {"istanbul", "ISTANBUL"},        // no Turkish dotted capital I
        {"ǆ ǳ ά", "Ǆ Ǳ Ά"},
        // Ill-formed UTF-8: each maximal bad sequence becomes U+FFFD.
        {"ab\xFF" "c", "AB\xEF\xBF\xBD" "C"},
        {"\xE2\x82", "\xEF\xBF\xBD"},
        {"x\xC0\xAFy", "X\xEF\xBF\xBD\xEF\xBF\xBDY"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tws);
        EXPECT_EQ(normalize_order_status(c.tws), c.expected);
    }
    // The length is given by hand because a plain C string would end at the NUL. All three bytes
    // must come through, with the letters on both sides upper-cased.
    EXPECT_EQ(normalize_order_status(std::string_view("a\0b", 3)), std::string("A\0B", 3));
}

// Feeds each text to all three functions, so a row also shows what two of them do with a word
// meant for the third. An unknown type passes through unchanged, an unknown time in force becomes
// DAY, and only the exact text "BUY" yields the BUY side.
TEST(IbkrConversions, MapsOrderTypeSideAndTimeInForce) {
    const struct {
        const char* in;
        const char* type;
        const char* side;
        const char* tif;
    } cases[] = {
        {"MKT", "MARKET", "SELL", "DAY"},
        {"LMT", "LIMIT", "SELL", "DAY"},
        {"STP", "STOP", "SELL", "DAY"},
        {"STP LMT", "STOP_LIMIT", "SELL", "DAY"},
        {"TRAIL", "TRAIL", "SELL", "DAY"},
        {"mkt", "mkt", "SELL", "DAY"},
        {"BUY", "BUY", "BUY", "DAY"},
        {"buy", "buy", "SELL", "DAY"},
        {"SSHORT", "SSHORT", "SELL", "DAY"},
        {"SLONG", "SLONG", "SELL", "DAY"},
        {"GTC", "GTC", "SELL", "GTC"},
        {"IOC", "IOC", "SELL", "IOC"},
        {"GTD", "GTD", "SELL", "GTD"},
        {"FOK", "FOK", "SELL", "DAY"},
        {"OPG", "OPG", "SELL", "DAY"},
        {"gtc", "gtc", "SELL", "DAY"},
        {"", "", "SELL", "DAY"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(order_type_from_ibkr(c.in), c.type);
        EXPECT_EQ(side_from_ibkr(c.in), c.side);
        EXPECT_EQ(tif_from_ibkr(c.in), c.tif);
    }
}

// The flag needs the exact upper-case prefix and nothing after it: "DU" alone is paper, "du1" is
// not. The code serves as both id and account code.
TEST(IbkrConversions, AccountPaperFlagFollowsTheDuPrefix) {
    const struct {
        const char* code;
        bool paper;
    } cases[] = {{"DU1234567", true}, {"U1234567", false}, {"du1", false}, {"DU", true}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        Account expected;
        expected.id = c.code;
        expected.accountCode = c.code;
        expected.currency = "USD";
        expected.paperMoney = c.paper;
        EXPECT_EQ(account_from_ibkr(c.code), expected);
    }
}

// Builds a fully populated open order whose defaults exercise the conversions: "SSHORT" turns into
// SELL, "STP LMT" into STOP_LIMIT and "FOK" into DAY. Tests reset single optional fields to show
// what happens when TWS leaves them out.
tws::OpenOrder open_order(std::int64_t id, std::string symbol, std::string action = "SSHORT") {
    tws::OpenOrder open;
    open.orderId = id;
    open.contract.symbol = std::move(symbol);
    open.action = std::move(action);
    open.totalQuantity = 25.0;
    open.orderType = "STP LMT";
    open.lmtPrice = 99.5;
    open.auxPrice = 98.0;
    open.tif = "FOK";
    open.account = "DU1";
    // The order carries a status of its own, which is what counts when no separate status record
    // is passed.
    open.status = "PreSubmitted";
    return open;
}

// The fill figures agree with open_order: 5 filled plus 20 remaining make its total of 25. The
// average is a plain double here, so a test that needs it absent must reset it afterwards.
tws::OrderStatus order_status(std::int64_t id, std::string status, double avg) {
    tws::OrderStatus s;
    s.orderId = id;
    s.status = std::move(status);
    s.filled = 5.0;
    s.remaining = 20.0;
    s.avgFillPrice = avg;
    return s;
}

TEST(IbkrConversions, BuildsOrdersFromOpenOrderAndStatus) {
    // Holds what the expected orders below share. The id is stored as text and repeated as the
    // chain id, and the time in force fills two fields that must agree.
    Order base;
    base.account = "DU1";
    base.orderId = "42";
    base.orderChainId = "42";
    base.type = "STOP_LIMIT";
    base.instrument = "AAPL";
    base.side = "SELL";
    base.tif = "DAY";
    base.timeInForce = "DAY";
    base.quantity = 25.0;
    base.limitPrice = 99.5;

    // With no status record, "PreSubmitted" from the open order gives PENDING, and the average,
    // filled and remaining fields stay absent.
    Order without_status = base;
    without_status.status = "PENDING";
    EXPECT_EQ(order_from_ibkr(open_order(42, "AAPL")), without_status);

    // A status record takes precedence over the order's own status: "Submitted" gives WORKING
    // although the open order still says "PreSubmitted".
    const auto filled = order_status(42, "Submitted", 99.25);
    Order with_fill = base;
    with_fill.status = "WORKING";
    with_fill.averagePrice = 99.25;
    with_fill.filledQuantity = 5.0;
    with_fill.remainingQuantity = 20.0;
    EXPECT_EQ(order_from_ibkr(open_order(42, "AAPL"), &filled), with_fill);

    // An average of 0.0 is turned into no average at all, so nobody reads it as a fill at price
    // zero. The filled and remaining quantities are still copied.
    const auto unfilled = order_status(42, "PendingCancel", 0.0);
    Order no_average = with_fill;
    no_average.status = "PENDINGCANCEL";
    no_average.averagePrice.reset();
    EXPECT_EQ(order_from_ibkr(open_order(42, "AAPL"), &unfilled), no_average);

    // Covers an id below zero, which keeps its sign in the text, and an order without a limit
    // price, which must not gain one.
    auto market = open_order(-7, "MSFT", "BUY");
    market.lmtPrice.reset();
    const Order converted = order_from_ibkr(market);
    EXPECT_EQ(converted.orderId, "-7");
    EXPECT_EQ(converted.side, "BUY");
    EXPECT_FALSE(converted.limitPrice);

    // Values TWS sent as unset stay absent.
    auto unset_open = open_order(42, "AAPL");
    unset_open.totalQuantity.reset();
    // The average passed here is reset on the next line, so this tests a value that is missing,
    // not one that is zero. The remaining quantity is left set to prove that each field is handled
    // by itself.
    auto unset_status = order_status(42, "Submitted", 0.0);
    unset_status.avgFillPrice.reset();
    unset_status.filled.reset();
    const Order unset = order_from_ibkr(unset_open, &unset_status);
    EXPECT_FALSE(unset.quantity);
    EXPECT_FALSE(unset.averagePrice);
    EXPECT_FALSE(unset.filledQuantity);
    EXPECT_EQ(unset.remainingQuantity, 20.0);
}

// The whole request text is pinned, including the order and the commas without spaces.
// UnrealizedPnL and RealizedPnL, which the fold below reads, are not listed by name; TWS sends
// them among the ledger rows that the last entry asks for.
TEST(IbkrSnapshots, SummaryTagsAreRequestedInOrder) {
    EXPECT_EQ(summary_tags_text(),
              "AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,"
              "EquityWithLoanValue,PreviousEquityWithLoanValue,GrossPositionValue,RegTEquity,"
              "RegTMargin,SMA,InitMarginReq,MaintMarginReq,AvailableFunds,ExcessLiquidity,"
              "Cushion,FullInitMarginReq,FullMaintMarginReq,FullAvailableFunds,"
              "FullExcessLiquidity,LookAheadNextChange,LookAheadInitMarginReq,"
              "LookAheadMaintMarginReq,LookAheadAvailableFunds,LookAheadExcessLiquidity,"
              "HighestSeverity,DayTradesRemaining,Leverage,$LEDGER:ALL");
}

TEST(IbkrSnapshots, FoldsSummaryRowsOfTheAccount) {
    // Rows are applied in order and the account must match exactly, so "du1" is not "DU1". A
    // skipped row leaves the earlier value alone: the unset NetLiquidation does not wipe out
    // 100000.25.
    const std::vector<tws::AccountSummaryRow> rows = {
        {"DU1", "AccountType", "INDIVIDUAL", ""},
        {"DU1", "NetLiquidation", "100000.25", "USD"},
        {"DU1", "NetLiquidation", "1.7976931348623157E308", "USD"},  // unset: skipped
        {"DU2", "NetLiquidation", "1", "USD"},  // another account of the login
        {"DU1", "TotalCashValue", "", "USD"},
        {"DU1", "BuyingPower", "4e5", "USD"},
        {"DU1", "EquityWithLoanValue", "+99000", "USD"},
        {"DU1", "InitMarginReq", " 5", "USD"},
        {"DU1", "MaintMarginReq", "1,000", "USD"},
        {"DU1", "AvailableFunds", "inf", "USD"},
        {"DU1", "UnrealizedPnL", "12.5", "USD"},
        {"DU1", "UnrealizedPnL", "-3.5", "EUR"},  // last row wins, whatever its currency
        {"DU1", "RealizedPnL", "7", "BASE"},
        {"du1", "TotalCashValue", "5", "USD"},
    };
    // Text counts only if all of it is a number: "4e5" gives 400000 and "+99000" gives 99000,
    // while " 5" and "1,000" leave both margin fields absent. "inf" does parse, and is kept as
    // infinity.
    AccountMetrics expected;
    expected.netLiquidation = 100000.25;
    expected.stockBuyingPower = 400000.0;
    expected.equity = 99000.0;
    expected.availableFunds = std::numeric_limits<double>::infinity();
    expected.openPl = -3.5;
    expected.dayClosedPl = 7.0;
    EXPECT_EQ(metrics_from_summary(rows, "DU1"), expected);

    EXPECT_EQ(metrics_from_summary({}, "DU1"), std::nullopt);
    // None of these rows yields a number for DU1: two hold plain words and the third belongs to
    // DU2. The result is therefore no metrics, which callers can tell apart from metrics with
    // empty fields.
    EXPECT_EQ(metrics_from_summary({{"DU1", "NetLiquidation", "n/a", "USD"},
                                    {"DU1", "AccountType", "INDIVIDUAL", ""},
                                    {"DU2", "NetLiquidation", "5", "USD"}},
                                   "DU1"),
              std::nullopt);
    // A row with an unmapped tag still counts: the metrics exist, every field absent.
    EXPECT_EQ(metrics_from_summary({{"DU1", "Cushion", "0.5", ""}}, "DU1"), AccountMetrics{});
}

TEST(IbkrSnapshots, FoldsPositionRowsOfTheAccount) {
    auto row = [](std::string account, std::int64_t con_id, std::string symbol, double position,
                  double avg) {
        tws::PositionRow r;
        r.account = std::move(account);
        r.contract.conId = con_id;
        r.contract.symbol = std::move(symbol);
        r.position = position;
        r.avgCost = avg;
        return r;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Five rows go in and three come out, in arrival order: the zero position and the DU2 row are
    // dropped. NaN is not equal to zero, so that row stays.
    const auto positions = positions_from_rows(
        {
            row("DU1", 265598, "AAPL", 100.0, 150.5),
            row("DU1", 1, "ZERO", 0.0, 10.0),
            row("DU2", 2, "OTHER", 5.0, 1.0),
            row("DU1", 3, "SHORT", -100.0, 10.0),
            row("DU1", 4, "ODD", nan, 2.0),
        },
        "DU1");
    // Must stop the test on a mismatch, because the checks below index into the vector.
    ASSERT_EQ(positions.size(), 3u);

    Position aapl;
    aapl.uid = "DU1-265598";
    aapl.accountId = "DU1";
    aapl.positionKey = PositionKey{"265598", "AAPL"};
    aapl.quantity = 100.0;
    // The cost is the total, 100 × 150.5 = 15050, while the cost basis is the average per unit as
    // TWS sent it.
    aapl.cost = 15050.0;
    aapl.costBasis = 150.5;
    aapl.symbol = "AAPL";
    EXPECT_EQ(positions[0], aapl);

    EXPECT_EQ(positions[1].symbol, "SHORT");
    EXPECT_EQ(positions[1].quantity, -100.0);
    // The total cost uses the size of the position without its sign, so -100 at 10.0 gives 1000
    // and not -1000. The quantity itself stays negative.
    EXPECT_EQ(positions[1].cost, 1000.0);
    EXPECT_EQ(positions[1].costBasis, 10.0);

    EXPECT_EQ(positions[2].symbol, "ODD");
    // NaN compares unequal even to itself, so an equality check could never pass here. The NaN
    // carries over into the cost through the multiplication.
    EXPECT_TRUE(std::isnan(*positions[2].quantity));
    EXPECT_TRUE(std::isnan(*positions[2].cost));
}

TEST(IbkrSnapshots, PositionRowsRepeatedOrUnset) {
    auto row = [](std::int64_t con_id, std::string symbol, std::optional<double> position,
                  std::optional<double> avg) {
        tws::PositionRow r;
        r.account = "DU1";
        r.contract.conId = con_id;
        r.contract.symbol = std::move(symbol);
        r.position = position;
        r.avgCost = avg;
        return r;
    };
    // Rows are matched by contract id. The second AAPL row overwrites the first slot, giving 120 ×
    // 151 = 18120, and the later zero row removes TSLA, so IBM moves up to third place.
    const auto positions = positions_from_rows(
        {
            row(1, "AAPL", 100.0, 150.0),
            row(2, "MSFT", 5.0, std::nullopt),
            row(3, "TSLA", 10.0, 1.0),
            row(1, "AAPL", 120.0, 151.0),  // a later row of the same contract replaces in place
            row(4, "IBM", std::nullopt, 2.0),
            row(3, "TSLA", 0.0, 0.0),  // closed since the earlier row
        },
        "DU1");
    ASSERT_EQ(positions.size(), 3u);
    EXPECT_EQ(positions[0].symbol, "AAPL");
    EXPECT_EQ(positions[0].quantity, 120.0);
    EXPECT_EQ(positions[0].cost, 18120.0);
    EXPECT_EQ(positions[0].costBasis, 151.0);
    EXPECT_EQ(positions[1].symbol, "MSFT");
    EXPECT_EQ(positions[1].quantity, 5.0);
    // Without an average cost neither cost figure can be given, yet the position is still listed
    // with its quantity.
    EXPECT_FALSE(positions[1].cost);
    EXPECT_FALSE(positions[1].costBasis);
    EXPECT_EQ(positions[2].symbol, "IBM");
    // An absent position is not a zero one, so the row is kept. The basis is known, but the total
    // needs both factors and stays absent.
    EXPECT_FALSE(positions[2].quantity);
    EXPECT_FALSE(positions[2].cost);
    EXPECT_EQ(positions[2].costBasis, 2.0);
}

TEST(IbkrSnapshots, ConvertsOpenOrdersOnArrivalWithTheStatusSeenSoFar) {
    // The items are read once, front to back. Each status is remembered by order id, and an open
    // order is converted with whatever has been remembered for that id by then.
    const std::vector<tws::OrderItem> items = {
        order_status(1, "Submitted", 0.0),
        order_status(1, "Filled", 10.0),  // the latest status before the open order counts
        open_order(1, "AAPL"),
        tws::Notice{-1, 2104, "Market data farm connection is OK", ""},
        open_order(2, "MSFT"),
        order_status(2, "Cancelled", 0.0),  // too late: the list keeps the converted order
        open_order(3, "IBM"),
        tws::Execution{},
    };
    auto orders = orders_from_items(items);
    ASSERT_EQ(orders.size(), 3u);
    EXPECT_EQ(orders[0].instrument, "AAPL");
    EXPECT_EQ(orders[0].status, "FILLED");
    EXPECT_EQ(orders[0].averagePrice, 10.0);
    EXPECT_EQ(orders[1].instrument, "MSFT");
    // At the time order 2 arrived no status was known for it, so its own "PreSubmitted" decides.
    // The cancellation that follows does not touch the converted order.
    EXPECT_EQ(orders[1].status, "PENDING");
    EXPECT_FALSE(orders[1].filledQuantity);
    // The notice and the execution add no entry, which is why IBM directly follows MSFT.
    EXPECT_EQ(orders[2].instrument, "IBM");

    // TWS repeats an order that changes: the later record replaces the earlier in its place.
    auto repeated = items;
    // Order 2 is converted anew, this time with the cancellation already remembered, so the status
    // changes to CANCELLED along with the side. It keeps index 1 and the list stays at three.
    repeated.push_back(open_order(2, "MSFT", "BUY"));
    orders = orders_from_items(repeated);
    ASSERT_EQ(orders.size(), 3u);
    EXPECT_EQ(orders[1].orderId, "2");
    EXPECT_EQ(orders[1].side, "BUY");
    EXPECT_EQ(orders[1].status, "CANCELLED");
    EXPECT_EQ(orders[2].orderId, "3");
}

}  // namespace
}  // namespace qvdesk::ibkr
