// The JSON reports on hand-built states: what a broker cannot be made to send through the
// simulator (non-finite numbers, bytes that are not UTF-8) and the empty state.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "render/json_reports.hpp"
#include "render/lookups.hpp"

namespace qvdesk::cli {
namespace {

using Doc = nlohmann::ordered_json;

// Reads a report back and checks its form on the way. JSON parsing skips trailing blanks, so the
// final newline needs its own check. Doc keeps keys in the order written, and comparing two of
// them takes that order into account.
Doc parse(const std::string& text) {
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    return Doc::parse(text);  // throws, failing the test, unless it is one JSON document
}

// Fixes the exact keys and their order for a state with nothing loaded: absent things are null,
// counts are 0 and lists are []. A key added to a report must be added here too.
TEST(JsonReports, EmptyStateGivesNullsAndZeroCounts) {
    const AppState empty;
    EXPECT_EQ(parse(render_status_json(empty)),
              (Doc{{"currentAccount", nullptr}, {"metrics", nullptr}, {"positionCount", 0},
                   {"orderCount", 0}}));
    // Doc::array() spells out the empty list, so a report that wrote null for no positions would
    // fail.
    EXPECT_EQ(parse(render_positions_json(empty)),
              (Doc{{"currentAccountId", nullptr}, {"positionCount", 0},
                   {"positions", Doc::array()}}));
    EXPECT_EQ(parse(render_orders_json(empty)),
              (Doc{{"currentAccountId", nullptr}, {"orderCount", 0}, {"orders", Doc::array()}}));
    EXPECT_EQ(parse(render_accounts_json(empty)),
              (Doc{{"currentAccountId", nullptr}, {"accountCount", 0},
                   {"accounts", Doc::array()}}));
}

TEST(JsonReports, NonFiniteNumbersAreNullAndBadBytesAreReplaced) {
    constexpr double k_nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double k_inf = std::numeric_limits<double>::infinity();
    AppState state;
    Account account;
    account.id = "U1";
    // 0xE9 opens a three-byte sequence in UTF-8, and nothing follows it, so it becomes one U+FFFD,
    // the bytes EF BF BD expected below.
    account.accountCode = std::string("caf\xe9", 4);  // Latin-1, not UTF-8
    state.current_account = account;
    // The same account is both the current one and in the list, so the status and accounts reports
    // each have to replace the bad byte.
    state.accounts = {account};
    AccountMetrics metrics;
    metrics.equity = k_inf;
    metrics.openPl = -k_inf;
    metrics.availableFunds = k_nan;
    // A finite value among the others, to show that null is written for the non-finite ones alone.
    metrics.cashWithoutLoan = -0.5;
    state.metrics = metrics;
    Position position;
    position.symbol = "AAPL";
    position.quantity = k_nan;
    // Large but finite, so it must stay a number and read back equal.
    position.cost = 1e21;
    state.positions = {position};
    Order order;
    // Neither byte can occur in UTF-8, and each gets its own replacement character, two in all.
    order.instrument = std::string("\xff\xfe", 2);
    order.limitPrice = k_inf;
    OrderLeg leg;
    leg.price = k_nan;
    leg.quantity = 2;
    order.legs = std::vector<OrderLeg>{leg};
    state.orders = {order};

    // JSON has no NaN or infinity and the parser rejects invalid UTF-8, so a report that let
    // either through would already throw here.
    const Doc status = parse(render_status_json(state));
    EXPECT_EQ(status["currentAccount"]["accountCode"], "caf\xef\xbf\xbd");
    EXPECT_TRUE(status["metrics"]["equity"].is_null());
    EXPECT_TRUE(status["metrics"]["openPl"].is_null());
    EXPECT_TRUE(status["metrics"]["availableFunds"].is_null());
    EXPECT_EQ(status["metrics"]["cashWithoutLoan"], -0.5);

    const std::string positions_text = render_positions_json(state);
    const Doc positions = parse(positions_text);
    EXPECT_TRUE(positions["positions"][0]["quantity"].is_null());
    EXPECT_EQ(positions["positions"][0]["cost"], 1e21);

    const Doc orders = parse(render_orders_json(state));
    EXPECT_EQ(orders["orders"][0]["instrument"], "\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_TRUE(orders["orders"][0]["limitPrice"].is_null());
    EXPECT_TRUE(orders["orders"][0]["legs"][0]["price"].is_null());
    // The quantity 2 has to be written as 2.0: the parser would read a bare 2 as an integer.
    EXPECT_TRUE(orders["orders"][0]["legs"][0]["quantity"].is_number_float());

    EXPECT_EQ(parse(render_accounts_json(state))["accounts"][0]["accountCode"], "caf\xef\xbf\xbd");
}

// A broker's text with ESC, DEL, a C1 control (U+009B, the one-byte CSI), a right-to-left
// override and a tag past the basic plane: every report and lookup shows them as escapes,
// never as the bytes a terminal would act on, and reads back unchanged.
TEST(JsonReports, ControlCharactersReachNoTerminal) {
    // The literal is split because a hex escape takes every hex digit after it: "\x7fC" would be
    // read as one number, and so would "\x9b31". The letters A to F mark where each piece begins.
    // The bytes C2 85 are U+0085, another C1 control.
    const std::string hostile = "A\x1b[2J" "B\x7f" "C\xc2\x9b" "31m" "D\xc2\x85"
                                "E\xe2\x80\xae" "F\xf3\xa0\x80\x81";
    AppState state;
    Account account;
    account.id = hostile;
    account.accountCode = hostile;
    state.current_account = account;
    state.accounts = {account};
    Position position;
    position.symbol = hostile;
    state.positions = {position};
    Order order;
    order.instrument = hostile;
    state.orders = {order};
    SymbolSuggest suggest;
    suggest.name = hostile;
    Instrument instrument;
    instrument.symbol = hostile;
    const BrokerEvent event = events::Orders{"ACC", {order}};
    for (const std::string& text :
         {render_status_json(state), render_positions_json(state), render_orders_json(state),
          render_accounts_json(state), render_search_json("q", {suggest}),
          render_instrument_json(instrument), render_event_json(event)}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(text.find('\x1b'), std::string::npos);
        EXPECT_EQ(text.find('\x7f'), std::string::npos);
        // Searches for the encoded pair, since 9B alone may be a continuation byte of some other
        // character.
        EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos);
        EXPECT_EQ(text.find("\xc2\x85"), std::string::npos);
        EXPECT_EQ(text.find("\xe2\x80\xae"), std::string::npos);
        // The last character is U+E0001, beyond four hex digits, so it is written as a surrogate
        // pair: E0001 - 10000 = D0001, which gives D800 + 340 = DB40 and DC00 + 1 = DC01.
        EXPECT_NE(text.find("A\\u001b[2JB\\u007fC\\u009b31mD\\u0085E\\u202eF\\udb40\\udc01"),
                  std::string::npos);
        // Comparing the dumped forms finds the string under whatever key a report uses. The quotes
        // are part of the dump, so the whole value must equal the text put in.
        EXPECT_NE(parse(text).dump().find(Doc(hostile).dump()), std::string::npos);
    }
}

}  // namespace
}  // namespace qvdesk::cli
