// Push messages to broker events, and the platform's account record to Account.
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dxtrade/push/decode.hpp"
#include "support/debug_switch.hpp"

namespace qvdesk::dxtrade {
namespace {

// Set during static initialisation, before a test body runs. The test that matches diagnostic
// lines asserts it first, so a disabled switch shows up as that failure and not as missing text.
const bool k_debug_on = test::debug_switch_on();

// A record with the fields the lambda sets (designated initializers warn under -Wextra).
template <class T, class F>
T with(F set) {
    // Value-initialisation gives the fields the lambda leaves alone a defined value, so a row can
    // set one field and still compare reliably.
    T value{};
    set(value);
    return value;
}

// Taking a JsonValue lets the rows pass a string, an integer or null as the id, the three forms
// whose conversion to text is checked below.
DxTradeAccount account(JsonValue id) {
    DxTradeAccount a;
    a.id = std::move(id);
    return a;
}

// Each row pins the variant index of every event produced, so the test also fixes the order of
// BrokerEvent's alternatives: Accounts is 0, AccountSwitched 1, Metrics 2, up to short locate
// destinations at 7. Inserting or reordering an alternative shifts these numbers. The list also
// fixes the event count: two quotes give {6, 6}, while an empty order list still gives {3}.
TEST(PushEvents, MessagesGiveTheirEvents) {
    const struct {
        const char* name;
        DxTradeMessage message;
        std::vector<std::size_t> ordinals;
        // May be null where the ordinals alone say enough.
        std::function<void(const std::vector<BrokerEvent>&)> check;
    } cases[] = {
        {"accounts without a current one",
         msg::Accounts{{account("a"), account(1001), account(nullptr)}, std::nullopt},
         {0},
         [](const auto& events) {
             const auto& e = std::get<events::Accounts>(events[0]);
             // A failing ASSERT leaves only this lambda, which is enough to keep the three index
             // accesses below from running past the end.
             ASSERT_EQ(e.accounts.size(), 3U);
             EXPECT_EQ(e.accounts[0].id, "a");
             EXPECT_EQ(e.accounts[1].id, "1001");
             EXPECT_EQ(e.accounts[2].id, "");
             EXPECT_FALSE(e.current);
         }},
        {"accounts with a current one", msg::Accounts{{}, account("c")}, {0},
         [](const auto& events) {
             EXPECT_EQ(std::get<events::Accounts>(events[0]).current->id, "c");
         }},
        {"account switched keeps an empty id", msg::AccountSwitched{""}, {1},
         [](const auto& events) { EXPECT_EQ(std::get<events::AccountSwitched>(events[0]).id, ""); }},
        {"metrics", msg::AccountMetrics{with<AccountMetrics>([](auto& m) { m.equity = 5.0; }), "A1"}, {2},
         [](const auto& events) {
             const auto& e = std::get<events::Metrics>(events[0]);
             EXPECT_EQ(e.account_id, "A1");
             EXPECT_EQ(e.metrics.equity, 5.0);
         }},
        {"empty orders still give one event", msg::Orders{"A1", {}}, {3},
         [](const auto& events) {
             EXPECT_EQ(std::get<events::Orders>(events[0]).account_id, "A1");
             EXPECT_TRUE(std::get<events::Orders>(events[0]).orders.empty());
         }},
        {"positions", msg::Positions{"A1", {with<Position>([](auto& p) { p.uid = "u"; })}}, {4},
         [](const auto& events) {
             EXPECT_EQ(std::get<events::Positions>(events[0]).positions.at(0).uid, "u");
         }},
        {"instruments", msg::Instruments{{with<Instrument>([](auto& i) { i.symbol = "X"; })}}, {5}, nullptr},
        {"one price update per quote, in order",
         msg::Quote{{PriceQuote{"A", {}, {}, {}, {}}, PriceQuote{"B", {}, {}, {}, {}}}}, {6, 6},
         [](const auto& events) {
             EXPECT_EQ(std::get<events::PriceUpdate>(events[0]).quote.symbol, "A");
             EXPECT_EQ(std::get<events::PriceUpdate>(events[1]).quote.symbol, "B");
         }},
        {"no quotes, no events", msg::Quote{}, {}, nullptr},
        {"trades are price updates too", msg::Trade{{PriceQuote{"T", {}, {}, 2.0, {}}}}, {6},
         nullptr},
        {"summary gives nothing", msg::Summary{}, {}, nullptr},
        {"short locate destinations", msg::ShortLocateDestinations{{"X"}}, {7}, nullptr},
        {"other gives nothing", msg::Other{"NEWS", JsonValue::object()}, {}, nullptr},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Googletest allows one stderr capture at a time, so it is closed right after the call,
        // before an assertion can leave the loop.
        testing::internal::CaptureStderr();
        const std::vector<BrokerEvent> events = into_broker_events(row.message);
        (void)testing::internal::GetCapturedStderr();
        std::vector<std::size_t> ordinals;
        for (const auto& e : events) ordinals.push_back(e.index());
        // This has to be an ASSERT: the checks index events[0] and events[1] without testing the
        // size.
        ASSERT_EQ(ordinals, row.ordinals);
        if (row.check) row.check(events);
    }
}

TEST(PushEvents, AccountNormalizedFieldByField) {
    // The id is a JSON object here, and its compact text becomes the account's id. The flag is the
    // third field going in but the last coming out.
    DxTradeAccount in{JsonValue::parse(R"({"n":1})"), "code", false, "CASH",
                      std::vector<std::string>{"FX"}, "USD"};
    const Account out = into_normalized(std::move(in));
    EXPECT_EQ(out, (Account{R"({"n":1})", "code", "CASH", std::vector<std::string>{"FX"}, "USD",
                            false}));
}

// The limit applies to the body's JSON text, quotes included. For 500 x's the opening quote takes
// one place, 199 x's fill the rest, and the closing quote is cut off.
TEST(PushEvents, UnhandledLineCutsTheBodyAt200Characters) {
    ASSERT_TRUE(k_debug_on);
    const std::string text(500, 'x');
    testing::internal::CaptureStderr();
    (void)into_broker_events(msg::Other{"NEWS", JsonValue(text)});
    // Metrics with no accountId come through the parser as one message, which then gives the
    // unhandled line instead of a Metrics event.
    const auto frame = parse_atmosphere_frame(R"({"type":"ACCOUNT_METRICS","body":{}})");
    ASSERT_EQ(frame.messages.size(), 1U);
    (void)into_broker_events(frame.messages[0]);
    const std::string errors = testing::internal::GetCapturedStderr();
    // The newline in the expected text proves the cut is exact: a longer body would put another
    // character before it.
    EXPECT_NE(errors.find("[ws] Unhandled message type=NEWS body=\"" + std::string(199, 'x') + "\n"),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("[ws] Unhandled message type=ACCOUNT_METRICS body={}\n"),
              std::string::npos)
        << errors;
}

}  // namespace
}  // namespace qvdesk::dxtrade
