// The IBKR trading and lookup operations against the in-process simulator: what reaches TWS
// for each request, the answers and refusals TWS gives, and every failure text.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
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

// Runs the order, lookup and cancel operations of an IbkrHandle against a simulated TWS and
// compares their results and failure texts word for word. A test parses a JSON scenario such as
// this shared book, connects a session to it, calls the handle and disconnects; orders are read
// back through the same handle to see what really arrived. Scenario faults and short answer
// timeouts bring out silence, cut answers and closed connections. The main distinction kept
// throughout is between a refusal, which is a failure, and an outcome that nobody can know, which
// is not reported as either success or failure. The check_order and security_type_name tests need
// no connection.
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
    // A failure is returned as text in parentheses, which matches no order id. The lookup that
    // follows then finds nothing and the calling test stops there.
    if (!placed) return "(failed: " + placed.error().to_string() + ")";
    return placed->order_id.value_or("(no id)");
}

// Asks TWS for the open orders and returns a copy of the one with this id. A failed listing and a
// missing order both give an empty result, so a caller that needs the reason must call get_orders
// itself.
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
    // The want columns hold what comes back after a round trip through the simulator. A price of
    // 0.0 is a real limit price, unlike an absent one, so that row must be accepted. GTD would
    // read back as GTD had it been sent that way, so the DAY in its row proves that the
    // replacement happened before sending.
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
    // The scenario's next valid id is 100 and each accepted order uses up exactly one, so the six
    // rows get 100 to 105.
    int next = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.side << " " << c.type << " " << c.tif);
        // Has to happen before placing: the order read back must carry the account that is current
        // at that moment, and the last row moves on to DU2.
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
        // Only rows with a price compare it; nothing is claimed here about what a market order
        // reads back as.
        if (c.price) {
            EXPECT_EQ(order->limitPrice, c.price);
        }
        ++next;
    }
    s.handle().disconnect();
}

// An order type that cannot be sent is refused with the same text whether or not a client is
// there, which shows that this check runs before the connection is looked at.
TEST(IbkrOperations, OrderTypeChecksComeBeforeTheClient) {
    auto s = connect_to_sim(test::scenario_from(k_book));
    ASSERT_TRUE(s.session);
    // The type must match exactly, so "limit" is unsupported although "LIMIT" works. A price does
    // not help STOP or STOP_LIMIT, while LIMIT is refused only for lacking one.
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
    // Taken before the refusals, to be compared with the size after them.
    const std::size_t book = s.handle().get_orders()->size();
    // The connected round has to come first, since the handle is disconnected for the second and
    // not connected again.
    for (const bool connected : {true, false}) {
        if (!connected) s.handle().disconnect();
        for (const auto& c : refused) {
            SCOPED_TRACE(testing::Message() << c.type << (connected ? "" : " after disconnect"));
            auto placed = s.handle().place_order(qvdesk::test::ticket("AAPL", "BUY", 1, c.type, c.price));
            ASSERT_THAT(placed, HasErrorKind(ErrorKind::ConfigError));
            // The payload is the bare message; the "config error: " prefix seen in other checks is
            // added by to_string.
            EXPECT_EQ(placed.error().payload(), c.text);
        }
        if (connected) {
            SCOPED_TRACE("nothing was sent");
            EXPECT_EQ(s.handle().get_orders()->size(), book);
            // Getting id 100, the scenario's first, shows that the refused tickets used up no
            // order id.
            auto next = s.handle().place_order(qvdesk::test::ticket("AAPL", "BUY", 1, "MARKET"));
            EXPECT_EQ(qvdesk::test::outcome_text(next), "Order 100 submitted");
        }
    }
    // This ticket passes the type checks, so it is the first in the disconnected state to get as
    // far as the missing client.
    auto placed = s.handle().place_order(qvdesk::test::ticket("AAPL", "BUY", 1, "LIMIT", 1.0));
    EXPECT_THAT(placed, HasErrorText("config error: IBKR client disconnected"));
}

// TWS's first word on an order, judged by the order's status and by the codes of its errors
// (never their texts); silence and a lost connection leave the outcome unknown. Each order
// reaches TWS exactly once.
TEST(IbkrOperations, FirstAnswerToAnOrderDecidesItsOutcome) {
    // A fragment without its outer braces, so that the two lambdas below can append an answer or a
    // fault and close the object.
    const std::string contracts = R"("accounts": ["DU1"], "next_valid_id": 100,
        "contracts": [{"con_id": 1, "symbol": "AAPL"}])";
    const auto answered = [&](const std::string& answer) {
        return "{" + contracts + R"(, "order_answer": )" + answer + "}";
    };
    const auto faulty = [&](const std::string& fault) {
        return "{" + contracts + R"(, "fault": )" + fault + "}";
    };
    // The word "Warning:" sits inside the text of a real rejection. Code 201 has to decide, so a
    // check that searched the text would take this order for accepted.
    const std::string rejected = "Order rejected - reason: Warning: your order size is over the limit";
    // Rows where TWS answers get a 20 s bound, which is only an upper limit and costs no time when
    // they pass. Rows without a verdict wait out their whole bound, hence 300 ms, and that number
    // appears in the expected text. A null outcome marks the row that trades a symbol the scenario
    // does not have. The sent count is 0 only where the client itself refuses the quantity; even
    // the faulted connections have received the order once.
    const struct {
        const char* name;
        std::string scenario;
        double quantity;
        std::chrono::milliseconds bound;
        const char* outcome;
        const char* err_has;  // a line on standard error
        std::size_t sent;     // place-order messages the simulator read
    } cases[] = {
        {"working", "{" + contracts + "}", 1, 20s, "Order 100 submitted", "", 1},
        {"held", answered(R"({"status": "PreSubmitted"})"), 1, 20s, "Order 100 submitted", "", 1},
        {"on its way", answered(R"({"status": "PendingSubmit"})"), 1, 20s, "Order 100 submitted", "", 1},
        {"filled at once", answered(R"({"status": "Filled"})"), 1, 20s, "Order 100 submitted", "", 1},
        {"a warning, then held",
         answered(R"({"status": "PreSubmitted", "error_first": true,
                      "error": {"code": 399, "text": "Order Message: held until the open"}})"),
         1, 20s, "Order 100 submitted",
         "[ibkr] TWS on order 100: error 399: Order Message: held until the open\n", 1},
        {"an error that the status overrules",
         answered(R"({"status": "PreSubmitted", "error_first": true,
                      "error": {"code": 404, "text": "Shares not available for short sale"}})"),
         1, 20s, "Order 100 submitted",
         "[ibkr] TWS on order 100: error 404: Shares not available for short sale\n", 1},
        {"inactive, the reason after it",
         answered(R"({"status": "Inactive", "error": {"code": 201, "text": ")" + rejected + R"("}})"),
         1, 20s,
         "config error: Failed to place order: TWS marked order 100 Inactive: error 201: "
         "Order rejected - reason: Warning: your order size is over the limit", "", 1},
        {"cancelled, the reason before it",
         answered(R"({"status": "Cancelled", "error_first": true,
                      "error": {"code": 202, "text": "Order Canceled - reason: no margin"}})"),
         1, 20s,
         "config error: Failed to place order: TWS marked order 100 Cancelled: error 202: "
         "Order Canceled - reason: no margin", "", 1},
        {"api-cancelled without a reason", answered(R"({"status": "ApiCancelled"})"), 1, 20s,
         "config error: Failed to place order: TWS marked order 100 ApiCancelled without giving "
         "a reason", "", 1},
        {"a rejection whose text holds Warning:",
         answered(R"({"error": {"code": 201, "text": ")" + rejected + R"("}})"), 1, 20s,
         "config error: Failed to place order: error 201: Order rejected - reason: Warning: your "
         "order size is over the limit", "", 1},
        {"an unknown symbol", "{" + contracts + "}", 1, 20s, nullptr, "", 1},
        {"a quantity the client refuses", "{" + contracts + "}", 0, 20s,
         "config error: Failed to place order: invalid quantity 0", "", 0},
        {"no verdict", answered(R"({"status": "ApiPending"})"), 1, 300ms,
         "unknown: TWS reported the order as ApiPending and then nothing more within 300 ms", "", 1},
        {"silence", faulty(R"({"kind": "silent", "on": 3})"), 1, 300ms,
         "unknown: no answer from TWS within 300 ms of sending the order", "", 1},
        {"closed on receipt", faulty(R"({"kind": "close", "on": 3})"), 1, 20s,
         "unknown: the TWS connection closed after the order was sent, before TWS answered", "", 1},
        {"closed in the middle of the answer", faulty(R"({"kind": "close_mid_message", "on": 3})"),
         1, 20s,
         "unknown: the TWS connection closed after the order was sent, before TWS answered", "", 1},
        {"closed with a word",
         faulty(R"({"kind": "close_with_notice", "on": 3, "code": 1300,
                    "text": "TWS socket port has been reset"})"),
         1, 20s,
         "unknown: the TWS connection closed after the order was sent, before TWS answered "
         "(TWS's last word on the connection: error 1300: TWS socket port has been reset)", "", 1},
    };
    // Each row gets a simulator and connection of its own, because some of them end with the
    // connection closed. It also makes 100 the order id in every expected text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = connect_to_sim(test::scenario_from(c.scenario));
        ASSERT_TRUE(s.session);
        // Set once the session exists, so the short bound applies to the order and not to
        // connecting.
        s.handle().set_answer_timeout(c.bound);
        const char* symbol = c.outcome ? "AAPL" : "NOPE";
        // The capture spans just the one call, which keeps anything printed while connecting or
        // disconnecting out of the comparison.
        testing::internal::CaptureStderr();
        auto placed = s.handle().place_order(qvdesk::test::ticket(symbol, "BUY", c.quantity, "LIMIT", 10.0));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(qvdesk::test::outcome_text(placed),
                  c.outcome ? c.outcome
                            : "config error: Failed to place order: error 200: No security "
                              "definition has been found for the request");
        EXPECT_THAT(err, testing::HasSubstr(c.err_has));
        // Counted on the simulator's side, so an order sent again after silence or a lost
        // connection would show up here even if the returned text were right.
        EXPECT_EQ(s.server->place_order_messages(), c.sent);
        // An unknown outcome is a successful result of a special kind, and it must still name the
        // order. Without the id the caller could not look the order up or cancel it later.
        if (placed && placed->kind == SendOutcome::Kind::unknown) {
            EXPECT_EQ(placed->order_id, "100");
        }
        s.handle().disconnect();
    }
}

// Uses three connections side by side: one that answers normally, one that stays silent about
// unknown ids, and one that closes on the cancel request. Each row names the handle it runs on.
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
    // Only the 300 ms bound is meant to run out, and its value is part of the expected text. The
    // other two are upper limits for answers or a closing that come sooner.
    s.handle().set_answer_timeout(5s);
    quiet.handle().set_answer_timeout(300ms);
    closing.handle().set_answer_timeout(20s);

    // The id must be a whole 32-bit integer with nothing around it; one leading plus sign is
    // accepted and dropped, so "+42" reports order 42. The range ends are covered from both sides:
    // 2147483648 is refused as text, while -2147483648 is sent and gets as far as the timeout. A
    // refused id is quoted exactly as given, including its spaces.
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
        {&quiet.handle(), "999", "unknown: no confirmation from TWS within 300 ms of sending the cancel"},
        {&quiet.handle(), "-2147483648",
         "unknown: no confirmation from TWS within 300 ms of sending the cancel"},
        // The connection ends before any answer about the working order.
        {&closing.handle(), "42",
         "unknown: the TWS connection closed after the cancel was sent, before TWS confirmed it "
         "(TWS's last word on the connection: error 1100: Connectivity between IBKR and Trader "
         "Workstation has been lost.)"},
    };
    // Rows share their connections, so the order matters where state changes: the first one
    // cancels order 42 for good on the normal session, and the closing session can serve a single
    // row.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("id \"") + c.id + "\"");
        EXPECT_EQ(qvdesk::test::outcome_text(c.handle->cancel_order("ignored", c.id)), c.result);
    }
    // Reads the order back from TWS, so the cancellation is confirmed by the book and not just by
    // the returned text.
    auto order = find_order(s.handle(), "42");
    ASSERT_TRUE(order);
    EXPECT_EQ(order->status, "CANCELLED");
    s.handle().disconnect();
    quiet.handle().disconnect();
    closing.handle().disconnect();
}

// A description survives only if the connection's version carries one and it holds text. SRCX
// therefore has its description at 176 and none at 175, while SRCH has none at either version
// because the scenario leaves it blank.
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
        // Both symbols begin with the searched text and come back in scenario order. The ids are
        // text, "OPT" gets its readable name, and the unmapped "XYZ" is kept inside Other so the
        // original code is not lost.
        EXPECT_EQ(*found, (std::vector<SymbolSuggest>{
                              {"6", "SRCH", std::nullopt, "Option"},
                              {"7", "SRCX", c.described, "Other(\"XYZ\")"},
                          }));
        s.handle().disconnect();
    }
}

// Codes are matched exactly, including case. One without an entry, such as "IOPT" or "stk", is
// wrapped with its own text in quotes instead of failing, so a new TWS type still gives a usable
// name.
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
    // Fills in what the found instruments have in common. The type and currency are expected for
    // every one of them although the shared book states neither for these contracts.
    auto instrument = [](const char* id, const char* symbol, const char* description) {
        Instrument i;
        i.id = id;
        i.symbol = symbol;
        i.description = description;
        i.type = "Stock";
        i.currency = "USD";
        return i;
    };
    // Two contracts carry this symbol and the first one wins; the second would have given an
    // increment of 0.5 and a multiplier of 1. The description comes from the long name, not from
    // the shorter "Apple common" beside it.
    Instrument aapl = instrument("1", "AAPL", "APPLE INC");  // not the second listing
    aapl.priceIncrement = 0.01;
    // The sessions arrive separated by a bare semicolon and are joined again with a semicolon and
    // a space.
    aapl.tradingHours = "20261215:0400-20261215:2000; 20261216:CLOSED";
    // A tick of zero is treated as no price increment, since it could not serve as a step between
    // prices.
    Instrument zero = instrument("3", "ZERO", "");  // no tick, no multiplier, no hours
    Instrument mult = instrument("4", "MULT", "M");
    mult.priceIncrement = 0.01;
    mult.multiplier = 100.0;
    // The digit at the front is not enough: trailing characters make the whole multiplier invalid,
    // so it stays absent instead of becoming 1.
    Instrument badm = instrument("5", "BADM", "B");  // "1x" is no number
    badm.priceIncrement = 0.01;

    // The lower-case "mult" finds MULT, so the lookup ignores case. An empty want marks a symbol
    // that must fail, and the message repeats the symbol as it was typed.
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

// A lookup or list that TWS did not answer whole is a failure that says so, never "no
// matches", "no contract" or a list short of what the account holds.
TEST(IbkrOperations, UnansweredOrCutLookupsAndListsFail) {
    // Passed in when connecting, unlike the timeouts set on the handle in the tests above. It
    // produces the 300 ms quoted in the texts below.
    tws::ClientOptions options;
    options.answer_timeout = 300ms;
    // The shared book is already a complete JSON object, so a fault cannot be appended to its
    // text. The fault is parsed inside a tiny scenario of its own and then copied into the full
    // one.
    const auto with_fault = [](const char* fault) {
        auto scenario = test::scenario_from(k_book);
        auto parsed = test::scenario_from(std::string(R"({"accounts": ["DU1"], "fault": )") + fault + "}");
        scenario.fault = parsed.fault;
        return scenario;
    };
    // A null column means that the operation is not tried under that fault. The message counts
    // follow from the book: two contracts named AAPL make 2 messages, and two orders, each with an
    // order and a status message, make 4. Data that did arrive is not returned as a short list,
    // because without the end marker nobody can tell whether more was to come.
    const struct {
        const char* fault;
        const char* search;      // search_symbol("AAP")
        const char* instrument;  // get_instrument_info("AAPL")
        const char* orders;      // get_orders()
    } cases[] = {
        {R"({"kind": "silent", "on": 81})",
         "config error: Symbol search failed: no answer to the symbol search request within 300 ms",
         nullptr, nullptr},
        {R"({"kind": "silent", "on": 9})", nullptr,
         "config error: Contract details failed: no answer to the contract details request within "
         "300 ms",
         nullptr},
        {R"({"kind": "no_end_marker", "on": 9})", nullptr,
         "config error: Contract details failed: the answer to the contract details request "
         "stopped after 2 messages without its end marker (300 ms of silence)",
         nullptr},
        {R"({"kind": "close", "on": 9})", nullptr,
         "config error: Contract details failed: the TWS connection closed before any answer to "
         "the contract details request",
         nullptr},
        {R"({"kind": "close", "on": 81})",
         "config error: Symbol search failed: the TWS connection closed before any answer to the "
         "symbol search request",
         nullptr, nullptr},
        {R"({"kind": "no_end_marker", "on": 16})", nullptr, nullptr,
         "config error: Failed to list open orders: the answer to the open orders request stopped "
         "after 4 messages without its end marker (300 ms of silence)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        // Whatever is printed while connecting is thrown away; this test looks at results only.
        testing::internal::CaptureStderr();
        auto s = connect_to_sim(with_fault(c.fault), 176, options);
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(s.session);
        // Generic because the three operations return different result types. A success becomes a
        // fixed text, so an unexpected one shows up as a readable mismatch.
        const auto text = [](const auto& result) {
            return result ? std::string("(succeeded)") : result.error().to_string();
        };
        if (c.search) {
            EXPECT_EQ(text(s.handle().search_symbol("AAP")), c.search);
        }
        if (c.instrument) {
            EXPECT_EQ(text(s.handle().get_instrument_info("AAPL")), c.instrument);
        }
        if (c.orders) {
            EXPECT_EQ(text(s.handle().get_orders()), c.orders);
        }
        s.handle().disconnect();
    }
}

// Before connecting: a quantity or limit price goes out only as the very number shown, read
// back from the text the encoder writes.
TEST(IbkrOperations, CheckOrderRefusesNumbersTwsWouldReadAsOthers) {
    constexpr double max = std::numeric_limits<double>::max();
    // The encoder writes at most 17 decimals, which explains the small numbers. 1e-17 just fits,
    // 1e-18 turns into 0, and 1.5e-17 is rounded up to 2e-17. Likewise 1.234567890123e-10 keeps
    // only 8 significant digits after nine zeros and ends in 12345679. Large values such as 1e16
    // pass because their digits are written out in full. The largest int and the largest double
    // are refused for another reason: they are written exactly, but TWS takes them to mean that no
    // value was given.
    const struct {
        double quantity;
        std::optional<double> limit;
        const char* refusal;  // nullptr: passes
    } cases[] = {
        {1, std::nullopt, nullptr},
        {0.5, 150.25, nullptr},
        {100, 0.0, nullptr},
        {1e-17, 0.1, nullptr},
        {0.30000000000000004, 1e-7, nullptr},
        {1e15, 1e15 + 0.5, nullptr},
        {1e16, 123456789.123, nullptr},
        {1e-18, 1e-18, "config error: quantity 1e-18 would reach TWS as \"0\""},
        {1, 1e-18, "config error: limit price 1e-18 would reach TWS as \"0\""},
        {1.5e-17, std::nullopt, "config error: quantity 1.5e-17 would reach TWS as \"0.00000000000000002\""},
        {5e-324, std::nullopt, "config error: quantity 5e-324 would reach TWS as \"0\""},
        {1, 1.234567890123e-10,
         "config error: limit price 1.234567890123e-10 would reach TWS as \"0.00000000012345679\""},
        {2147483647, std::nullopt, "config error: quantity 2147483647 is what TWS reads as no quantity"},
        {max, std::nullopt, "config error: quantity 1.7976931348623157e+308 is what TWS reads as no quantity"},
        {1, max, "config error: limit price 1.7976931348623157e+308 is what TWS reads as no price"},
        {0, std::nullopt, "config error: quantity must be a finite number above zero: 0"},
        {-2, std::nullopt, "config error: quantity must be a finite number above zero: -2"},
        {std::numeric_limits<double>::quiet_NaN(), std::nullopt,
         "config error: quantity must be a finite number above zero: nan"},
        {1, std::numeric_limits<double>::infinity(), "config error: limit price must be a finite number: inf"},
    };
    for (const auto& c : cases) {
        // The -1 stands in for an absent price in the trace label only; the order check gets the
        // real optional.
        SCOPED_TRACE(testing::Message() << c.quantity << " @ " << c.limit.value_or(-1));
        const auto checked =
            check_order(qvdesk::test::ticket("AAPL", "BUY", c.quantity, c.limit ? "LIMIT" : "MARKET", c.limit));
        if (!c.refusal) {
            EXPECT_TRUE(checked) << checked.error().to_string();
        } else {
            EXPECT_THAT(checked, HasErrorText(c.refusal));
        }
    }
    // The rules about order types apply here as well, with the very texts that place_order gives
    // for the same tickets.
    EXPECT_THAT(check_order(qvdesk::test::ticket("AAPL", "BUY", 1, "LIMIT")),
                HasErrorText("config error: Limit price required for LIMIT orders"));
    EXPECT_THAT(check_order(qvdesk::test::ticket("AAPL", "BUY", 1, "STOP", 5.0)),
                HasErrorText("config error: Unsupported order type: STOP"));
    // The second character is a two-byte UTF-8 letter. The symbol is refused before anything is
    // encoded, and the message repeats its bytes unchanged.
    EXPECT_THAT(check_order(qvdesk::test::ticket("A\xC3\x84PL", "BUY", 1, "MARKET")),
                HasErrorText("config error: symbol must be printable ASCII for TWS: A\xC3\x84PL"));
}

// The preview is read from the very fields place_order would send, at the connection's version.
TEST(IbkrOperations, PreviewShowsThePlaceOrderFieldsAsEncoded) {
    // The same texts are expected at both protocol versions, so a difference in how the order
    // message is laid out must not leak into the preview.
    for (const int sv : {176, 144}) {
        SCOPED_TRACE(sv);
        auto s = connect_to_sim(test::scenario_from(k_book), sv);
        ASSERT_TRUE(s.session);
        // Numbers appear in plain digits without an exponent, as TWS will read them: 1e16 is
        // written in full and 1e-7 as 0.0000001. The account named on the ticket is used, and the
        // side is shown in upper case.
        EXPECT_EQ(*s.handle().preview_order(qvdesk::test::ticket("AAPL", "sell", 1e16, "LIMIT", 1e-7, "GTC", "DU2")),
                  "symbol=AAPL secType=STK exchange=SMART currency=USD action=SELL "
                  "totalQuantity=10000000000000000 orderType=LMT lmtPrice=0.0000001 tif=GTC account=DU2");
        // A market order has no lmtPrice entry at all, not an empty or zero one. FOK is previewed
        // as DAY, the value that would go out, so the user sees the replacement before placing.
        EXPECT_EQ(*s.handle().preview_order(qvdesk::test::ticket("MSFT", "BUY", 0.5, "MARKET", std::nullopt, "FOK")),
                  "symbol=MSFT secType=STK exchange=SMART currency=USD action=BUY totalQuantity=0.5 "
                  "orderType=MKT tif=DAY account=DU1");
        // A ticket that could not be placed has no preview either, and the reason is the same
        // text.
        EXPECT_THAT(s.handle().preview_order(qvdesk::test::ticket("MSFT", "BUY", 1, "LIMIT")),
                    HasErrorText("config error: Limit price required for LIMIT orders"));
        // The two orders are the ones the scenario starts with.
        EXPECT_EQ(s.handle().get_orders()->size(), 2u);  // nothing was sent
        s.handle().disconnect();
    }
}

// Walks one handle through three states in a fixed order: connected, connection lost while the
// client is still held, and disconnected. The last two must give different texts, so the user can
// tell a lost TWS from a handle that was shut down.
TEST(IbkrOperations, FailureTextsAfterTheConnectionClosedAndAfterDisconnect) {
    auto s = connect_to_sim(test::scenario_from(k_book));
    ASSERT_TRUE(s.session);
    IbkrHandle& handle = s.handle();
    auto text = [](const auto& result) {
        return result ? std::string("(succeeded)") : result.error().to_string();
    };
    // Closing by position id is refused with a pointer to the other call. The check at the end
    // expects the same answer without a client, so this refusal does not depend on the connection.
    EXPECT_EQ(text(handle.close_position("", "AAPL-1", "AAPL")),
              "config error: Use close_symbol_position for AAPL instead");

    // TWS goes away while the handle still holds the client.
    auto updates = (*handle.client())->order_updates();
    ASSERT_TRUE(updates);
    s.server->stop();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Drains the updates until none is left. The wait is needed because the client notices the
    // closing in its own time; an operation started too early could be sent first and fail with
    // another text.
    while (updates->next_until(deadline)) {
    }
    // The loop also ends when the deadline passes, so this confirms that the stream really ended
    // and the checks below start from a closed connection.
    ASSERT_TRUE(updates->ended());
    // The common reason. Each operation puts its own prefix before it, as it does with errors that
    // TWS sends.
    const std::string closed = "not connected: the TWS connection has closed";
    EXPECT_EQ(text(handle.search_symbol("A")), "config error: Symbol search failed: " + closed);
    EXPECT_EQ(text(handle.get_instrument_info("AAPL")),
              "config error: Contract details failed: " + closed);
    EXPECT_EQ(text(handle.place_order(qvdesk::test::ticket("AAPL", "BUY", 1, "MARKET"))),
              "config error: Failed to place order: " + closed);
    EXPECT_EQ(text(handle.cancel_order("", "42")), "config error: Failed to cancel order: " + closed);

    // From here on the handle has no client, and the operations answer with one shared text that
    // carries no prefix of their own.
    handle.disconnect();
    const std::string gone = "config error: IBKR client disconnected";
    EXPECT_EQ(text(handle.search_symbol("A")), gone);
    EXPECT_EQ(text(handle.get_instrument_info("AAPL")), gone);
    EXPECT_EQ(text(handle.place_order(qvdesk::test::ticket("AAPL", "BUY", 1, "MARKET"))),
              gone);
    EXPECT_EQ(text(handle.cancel_order("", "42")), gone);
    // The id is parsed before the client is looked for: "x" is reported as invalid even now, while
    // the valid "42" above gets the disconnected text.
    EXPECT_EQ(text(handle.cancel_order("", "x")), "config error: Invalid order ID: x");
    EXPECT_EQ(text(handle.close_position("", "AAPL-1", "AAPL")),
              "config error: Use close_symbol_position for AAPL instead");
}

}  // namespace
}  // namespace qvdesk::ibkr
