// The IBKR trading and lookup operations against the in-process simulator: what reaches TWS
// for each request, the answers and refusals TWS gives, and every failure text.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ibkr/operations.hpp"
#include "support/matchers.hpp"
#include "support/tickets.hpp"
#include "ibkr/sim_session.hpp"

namespace qvdesk::ibkr {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;
using test::connect_to_sim;

constexpr const char* k_book = R"({
  "accounts": ["DU1", "DU2"],
  "next_valid_id": 100,
  "orders": [
    {"order_id": 42, "con_id": 1, "symbol": "AAPL", "quantity": 10, "limit_price": 150.0,
     "account": "DU1", "status": "Submitted", "status_record": {"status": "Submitted", "remaining": 10}},
    {"order_id": 43, "con_id": 1, "symbol": "AAPL", "quantity": 5, "order_type": "MKT",
     "account": "DU1", "status": "Filled", "status_record": {"status": "Filled", "filled": 5}}
  ],
  "contracts": [
    {"con_id": 1, "symbol": "AAPL", "long_name": "APPLE INC", "description": "Apple common",
     "trading_hours": "20261215:0400-20261215:2000;20261216:CLOSED"},
    {"con_id": 2, "symbol": "AAPL", "primary_exchange": "MEXI", "long_name": "APPLE INC MEXI",
     "min_tick": 0.5, "multiplier": "1"},
    {"con_id": 3, "symbol": "ZERO", "min_tick": 0, "long_name": ""},
    {"con_id": 4, "symbol": "MULT", "multiplier": "100", "long_name": "M"},
    {"con_id": 5, "symbol": "BADM", "multiplier": "1x", "long_name": "B"},
    {"con_id": 6, "symbol": "SRCH", "sec_type": "OPT", "description": ""},
    {"con_id": 7, "symbol": "SRCX", "sec_type": "XYZ", "description": "Odd one"}
  ]
})";

// The order id in "Order {} submitted".
std::string placed_id(const Result<SendOutcome>& placed) {
    if (!placed) return "(failed: " + placed.error().to_string() + ")";
    return placed->order_id.value_or("(no id)");
}

std::optional<Order> find_order(IbkrHandle& handle, const std::string& id) {
    auto orders = handle.get_orders();
    if (!orders) return std::nullopt;
    for (auto& order : *orders) {
        if (order.orderId == id) return order;
    }
    return std::nullopt;
}

TEST(IbkrOperations, PlaceOrderSendsSideTypePriceTimeInForceAndAccount) {
    auto s = connect_to_sim(test::scenario_from(k_book));
    ASSERT_TRUE(s.session);
    const struct {
        const char* side;
        const char* type;
        std::optional<double> price;
        const char* tif;
        const char* account;  // switched to before placing
        const char* want_side;
        const char* want_type;
        const char* want_tif;
    } cases[] = {
        {"BUY", "MARKET", std::nullopt, "DAY", "DU1", "BUY", "MARKET", "DAY"},
        {"SELL", "LIMIT", 151.25, "GTC", "DU1", "SELL", "LIMIT", "GTC"},
        {"sell", "LIMIT", 0.0, "IOC", "DU1", "SELL", "LIMIT", "IOC"},
        {"SHORT", "MARKET", std::nullopt, "GTD", "DU1", "SELL", "MARKET", "DAY"},
        {"buy", "MARKET", std::nullopt, "FOK", "DU1", "SELL", "MARKET", "DAY"},
        {"BUY", "LIMIT", 99.5, "gtc", "DU2", "BUY", "LIMIT", "DAY"},
    };
    int next = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.side << " " << c.type << " " << c.tif);
        ASSERT_TRUE(s.handle().switch_account(c.account));
        auto placed = s.handle().place_order(
            qvdesk::test::ticket("AAPL", c.side, 3, c.type, c.price, c.tif, "", "265598", "OPEN"));
        ASSERT_TRUE(placed) << placed.error().to_string();
        EXPECT_EQ(placed->text, fmt::format("Order {} submitted", next));
        auto order = find_order(s.handle(), placed_id(placed));
        ASSERT_TRUE(order);
        EXPECT_EQ(order->side, c.want_side);
        EXPECT_EQ(order->type, c.want_type);
        EXPECT_EQ(order->tif, c.want_tif);
        EXPECT_EQ(order->account, c.account);
        EXPECT_EQ(order->quantity, 3.0);
        EXPECT_EQ(order->instrument, "AAPL");
        if (c.price) {
            EXPECT_EQ(order->limitPrice, c.price);
        }
        ++next;
    }
    s.handle().disconnect();
}

TEST(IbkrOperations, OrderTypeChecksComeBeforeTheClient) {
    auto s = connect_to_sim(test::scenario_from(k_book));
    ASSERT_TRUE(s.session);
    const struct {
        const char* type;
        std::optional<double> price;
        const char* text;
    } refused[] = {
        {"LIMIT", std::nullopt, "Limit price required for LIMIT orders"},
        {"STOP", 10.0, "Unsupported order type: STOP"},
        {"STOP_LIMIT", 10.0, "Unsupported order type: STOP_LIMIT"},
        {"limit", 10.0, "Unsupported order type: limit"},
    };
    const std::size_t book = s.handle().get_orders()->size();
    for (const bool connected : {true, false}) {
        if (!connected) s.handle().disconnect();
        for (const auto& c : refused) {
            SCOPED_TRACE(testing::Message() << c.type << (connected ? "" : " after disconnect"));
            auto placed = s.handle().place_order(qvdesk::test::ticket("AAPL", "BUY", 1, c.type, c.price));
            ASSERT_THAT(placed, HasErrorKind(ErrorKind::ConfigError));
            EXPECT_EQ(placed.error().payload(), c.text);
        }
        if (connected) {
            SCOPED_TRACE("nothing was sent");
            EXPECT_EQ(s.handle().get_orders()->size(), book);
            auto next = s.handle().place_order(qvdesk::test::ticket("AAPL", "BUY", 1, "MARKET"));
            EXPECT_EQ(qvdesk::test::outcome_text(next), "Order 100 submitted");
        }
    }
    auto placed = s.handle().place_order(qvdesk::test::ticket("AAPL", "BUY", 1, "LIMIT", 1.0));
    EXPECT_THAT(placed, HasErrorText("config error: IBKR client disconnected"));
}

TEST(IbkrOperations, PlaceOrderFailsOnRefusalAndIsUnknownOnSilenceOrLostConnection) {
    const struct {
        const char* name;
        const char* scenario;
        const char* symbol;
        double quantity;
        const char* text;
    } cases[] = {
        {"TWS refuses the symbol", k_book, "NOPE", 1,
         "config error: Failed to place order: error 200: No security definition has been found "
         "for the request"},
        {"the client refuses the quantity", k_book, "AAPL", 0,
         "config error: Failed to place order: invalid quantity 0"},
        {"TWS stays silent",
         R"({"accounts": ["DU1"], "contracts": [{"con_id": 1, "symbol": "AAPL"}],
             "fault": {"kind": "silent", "on": 3}})",
         "AAPL", 1, "unknown: no answer from TWS within 300 ms"},
        {"TWS drops the connection",
         R"({"accounts": ["DU1"], "contracts": [{"con_id": 1, "symbol": "AAPL"}],
             "fault": {"kind": "close_mid_message", "on": 3}})",
         "AAPL", 1, "unknown: the TWS connection closed before TWS answered"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = connect_to_sim(test::scenario_from(c.scenario));
        ASSERT_TRUE(s.session);
        s.handle().set_answer_timeout(300ms);
        auto placed = s.handle().place_order(qvdesk::test::ticket(c.symbol, "BUY", c.quantity, "MARKET"));
        EXPECT_EQ(qvdesk::test::outcome_text(placed), c.text);
        s.handle().disconnect();
    }
}

TEST(IbkrOperations, CancelOrderParsesTheIdAndReportsTheOutcome) {
    auto s = connect_to_sim(test::scenario_from(k_book));
    ASSERT_TRUE(s.session);
    auto silent = test::scenario_from(k_book);
    silent.cancel_unknown_silent = true;
    auto quiet = connect_to_sim(std::move(silent));
    ASSERT_TRUE(quiet.session);
    // TWS that closes the connection right after the cancel request, with a notice first.
    auto cut = test::scenario_from(k_book);
    cut.fault.kind = sim::FaultKind::close_with_notice;
    cut.fault.on = "4";
    cut.fault.code = 1100;
    cut.fault.text = "Connectivity between IBKR and Trader Workstation has been lost.";
    auto closing = connect_to_sim(std::move(cut));
    ASSERT_TRUE(closing.session);
    s.handle().set_answer_timeout(5s);
    quiet.handle().set_answer_timeout(300ms);
    closing.handle().set_answer_timeout(20s);

    const struct {
        IbkrHandle* handle;
        const char* id;
        const char* result;  // "config error: ..." for a failure
    } cases[] = {
        {&s.handle(), "+42", "Order 42 cancelled"},
        {&s.handle(), "42 ", "config error: Invalid order ID: 42 "},
        {&s.handle(), " 42", "config error: Invalid order ID:  42"},
        {&s.handle(), "", "config error: Invalid order ID: "},
        {&s.handle(), "4.2", "config error: Invalid order ID: 4.2"},
        {&s.handle(), "99999999999", "config error: Invalid order ID: 99999999999"},
        {&s.handle(), "2147483648", "config error: Invalid order ID: 2147483648"},
        {&s.handle(), "+-7", "config error: Invalid order ID: +-7"},
        {&s.handle(), "-", "config error: Invalid order ID: -"},
        // TWS refuses: an unknown id, a filled order.
        {&s.handle(), "999",
         "config error: Failed to cancel order: error 10147: OrderId 999 that needs to be "
         "cancelled is not found."},
        {&s.handle(), "43",
         "config error: Failed to cancel order: error 10148: OrderId 43 that needs to be cancelled "
         "cannot be cancelled, state: Filled."},
        // Without TWS's word the order may still be working: never "cancelled". A TWS that does
        // not answer for an id it no longer knows: the wait ends at the bound.
        {&quiet.handle(), "999", "unknown: no confirmation from TWS within 300 ms"},
        {&quiet.handle(), "-2147483648", "unknown: no confirmation from TWS within 300 ms"},
        // The connection ends before any answer about the working order.
        {&closing.handle(), "42",
         "unknown: the TWS connection closed before TWS confirmed the cancel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("id \"") + c.id + "\"");
        EXPECT_EQ(qvdesk::test::outcome_text(c.handle->cancel_order("ignored", c.id)), c.result);
    }
    auto order = find_order(s.handle(), "42");
    ASSERT_TRUE(order);
    EXPECT_EQ(order->status, "CANCELLED");
    s.handle().disconnect();
    quiet.handle().disconnect();
    closing.handle().disconnect();
}

TEST(IbkrOperations, SymbolSearchNamesTypesAndKeepsOnlyRealDescriptions) {
    const struct {
        int sv;
        std::optional<std::string> described;  // SRCX's description
    } cases[] = {{176, "Odd one"}, {175, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sv);
        auto s = connect_to_sim(test::scenario_from(k_book), c.sv);
        ASSERT_TRUE(s.session);
        auto found = s.handle().search_symbol("SRC");
        ASSERT_TRUE(found) << found.error().to_string();
        EXPECT_EQ(*found, (std::vector<SymbolSuggest>{
                              {"6", "SRCH", std::nullopt, "Option"},
                              {"7", "SRCX", c.described, "Other(\"XYZ\")"},
                          }));
        s.handle().disconnect();
    }
}

TEST(IbkrOperations, SecurityTypeNames) {
    const struct {
        const char* code;
        const char* name;
    } cases[] = {
        {"STK", "Stock"},       {"OPT", "Option"},          {"FUT", "Future"},
        {"IND", "Index"},       {"FOP", "FuturesOption"},   {"CASH", "ForexPair"},
        {"BAG", "Spread"},      {"WAR", "Warrant"},         {"BOND", "Bond"},
        {"CMDTY", "Commodity"}, {"NEWS", "News"},           {"FUND", "MutualFund"},
        {"CRYPTO", "Crypto"},   {"CFD", "CFD"},             {"stk", "Other(\"stk\")"},
        {"", "Other(\"\")"},    {"IOPT", "Other(\"IOPT\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(security_type_name(c.code), c.name);
    }
}

TEST(IbkrOperations, InstrumentInfoTakesTheFirstListingWithItsFallbacks) {
    auto s = connect_to_sim(test::scenario_from(k_book));
    ASSERT_TRUE(s.session);
    auto instrument = [](const char* id, const char* symbol, const char* description) {
        Instrument i;
        i.id = id;
        i.symbol = symbol;
        i.description = description;
        i.type = "Stock";
        i.currency = "USD";
        return i;
    };
    Instrument aapl = instrument("1", "AAPL", "APPLE INC");  // not the second listing
    aapl.priceIncrement = 0.01;
    aapl.tradingHours = "20261215:0400-20261215:2000; 20261216:CLOSED";
    Instrument zero = instrument("3", "ZERO", "");  // no tick, no multiplier, no hours
    Instrument mult = instrument("4", "MULT", "M");
    mult.priceIncrement = 0.01;
    mult.multiplier = 100.0;
    Instrument badm = instrument("5", "BADM", "B");  // "1x" is no number
    badm.priceIncrement = 0.01;

    const struct {
        const char* symbol;
        std::optional<Instrument> want;
    } cases[] = {{"AAPL", aapl}, {"ZERO", zero}, {"mult", mult}, {"BADM", badm}, {"NOPE", {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.symbol);
        auto got = s.handle().get_instrument_info(c.symbol);
        if (c.want) {
            ASSERT_TRUE(got) << got.error().to_string();
            EXPECT_EQ(*got, *c.want);
        } else {
            EXPECT_THAT(got, HasErrorText(std::string("config error: No contract found for ") +
                                          c.symbol));
        }
    }
    s.handle().disconnect();
}

TEST(IbkrOperations, FailureTextsAfterTheConnectionClosedAndAfterDisconnect) {
    auto s = connect_to_sim(test::scenario_from(k_book));
    ASSERT_TRUE(s.session);
    IbkrHandle& handle = s.handle();
    auto text = [](const auto& result) {
        return result ? std::string("(succeeded)") : result.error().to_string();
    };
    EXPECT_EQ(text(handle.close_position("", "AAPL-1", "AAPL")),
              "config error: Use close_symbol_position for AAPL instead");

    // TWS goes away while the handle still holds the client.
    auto updates = (*handle.client())->order_updates();
    ASSERT_TRUE(updates);
    s.server->stop();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (updates->next_until(deadline)) {
    }
    ASSERT_TRUE(updates->ended());
    const std::string closed = "not connected: the TWS connection has closed";
    EXPECT_EQ(text(handle.search_symbol("A")), "config error: Symbol search failed: " + closed);
    EXPECT_EQ(text(handle.get_instrument_info("AAPL")),
              "config error: Contract details failed: " + closed);
    EXPECT_EQ(text(handle.place_order(qvdesk::test::ticket("AAPL", "BUY", 1, "MARKET"))),
              "config error: Failed to place order: " + closed);
    EXPECT_EQ(text(handle.cancel_order("", "42")), "config error: Failed to cancel order: " + closed);

    handle.disconnect();
    const std::string gone = "config error: IBKR client disconnected";
    EXPECT_EQ(text(handle.search_symbol("A")), gone);
    EXPECT_EQ(text(handle.get_instrument_info("AAPL")), gone);
    EXPECT_EQ(text(handle.place_order(qvdesk::test::ticket("AAPL", "BUY", 1, "MARKET"))),
              gone);
    EXPECT_EQ(text(handle.cancel_order("", "42")), gone);
    EXPECT_EQ(text(handle.cancel_order("", "x")), "config error: Invalid order ID: x");
    EXPECT_EQ(text(handle.close_position("", "AAPL-1", "AAPL")),
              "config error: Use close_symbol_position for AAPL instead");
}

}  // namespace
}  // namespace qvdesk::ibkr
