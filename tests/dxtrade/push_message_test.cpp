// Envelopes to message kinds: each kind's accepted body, one failing body per kind, the order
// completion rules. Every row runs through both decoders: the frame path (simdjson elements) and
// into_message (value tree), which must agree.
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "dxtrade/push/decode.hpp"
#include "support/debug_switch.hpp"

namespace qvdesk::dxtrade {
namespace {

// Debug lines are part of what these tests check; the switch is read once per process.
const bool k_debug_on = test::debug_switch_on();

// Gives the held alternative T, or, after recording a test failure that does not stop the test, a
// default T. Callers can therefore go on reading fields without touching a null pointer. The
// reference points into the message or to the static, so the message has to outlive it.
template <class T>
const T& as(const DxTradeMessage& message) {
    // Static because the function returns a reference to it, which a local object would leave
    // dangling.
    static const T empty{};
    const T* p = std::get_if<T>(&message);
    EXPECT_NE(p, nullptr) << "message holds alternative " << message.index();
    return p ? *p : empty;
}

// What one decoder gave for an envelope, together with the text it wrote to stderr meanwhile.
struct Decoded {
    DxTradeMessage message;
    std::string errors;
};

// Takes the text of a single envelope, so exactly one message has to come out. The capture ends
// before any check runs, since gtest allows one stderr capture at a time and the other path starts
// its own.
Decoded via_frame(const std::string& text) {
    testing::internal::CaptureStderr();
    AtmosphereFrame frame = parse_atmosphere_frame(text);
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(frame.messages.size(), 1U) << errors;
    // EXPECT_EQ does not leave the function, and front() on an empty vector is undefined, so a
    // dropped message is turned into an Other here.
    if (frame.messages.empty()) return {msg::Other{}, errors};
    return {std::move(frame.messages.front()), errors};
}

// Builds the envelope by hand and gives it to into_message. The text is parsed before the capture
// starts, so the errors hold what into_message wrote and nothing from the parse.
Decoded via_tree(const std::string& text) {
    const JsonValue tree = JsonValue::parse(text);
    // A missing type throws, while a missing accountId or body becomes a null value. On this path
    // an absent body and a null body are therefore the same input.
    WsEnvelope envelope{tree.at("type").get<std::string>(), tree.value("accountId", JsonValue()),
                        tree.value("body", JsonValue())};
    testing::internal::CaptureStderr();
    DxTradeMessage message = into_message(std::move(envelope));
    return {std::move(message), testing::internal::GetCapturedStderr()};
}

using Check = std::function<void(const DxTradeMessage&)>;

// For rows where the alternative is all that matters. The type and body kept in the Other are
// checked in rows with a check of their own.
void is_other(const DxTradeMessage& m) { (void)as<msg::Other>(m); }

// Returns a copy, and a default Order when there is none, so that the row's comparisons fail
// normally instead of reading past the end of an empty vector.
Order only_order(const DxTradeMessage& m) {
    const auto& orders = as<msg::Orders>(m).orders;
    EXPECT_EQ(orders.size(), 1U);
    return orders.empty() ? Order{} : orders.front();
}

// One row is one envelope with a check of the decoded message and the failure line it should log.
// Both decoders go through the same check, so a difference between them shows up as a failure on
// one path alone.
TEST(PushMessage, ClassifiesAndDecodesEachKind) {
    const struct {
        const char* name;
        std::string envelope;
        // The text may stand anywhere in the captured output. With "" the row demands that no body
        // failure is logged for any kind.
        const char* failure_line;  // expected "[ws] Failed to parse ... body" prefix, or ""
        Check check;
    } cases[] = {
        {"unknown or lower-case type gives Other with its body",
         R"({"type":"orders","body":[1,{"b":2}]})", "",
         [](const DxTradeMessage& m) {
             // Kind names compare by case: "orders" is not ORDERS, so the array is not read as
             // orders and the type stays as it was sent.
             EXPECT_EQ(as<msg::Other>(m).type, "orders");
             EXPECT_EQ(as<msg::Other>(m).body, JsonValue::parse(R"([1,{"b":2}])"));
         }},
        {"numeric accountId becomes the account text and fills orders",
         R"({"type":"ORDERS","accountId":12345,"body":[{"orderId":7},{"account":"X"}]})", "",
         [](const DxTradeMessage& m) {
             // The number 12345 turns into the text "12345". The first order names no account and
             // inherits it, while the second keeps its own "X".
             const auto& o = as<msg::Orders>(m);
             EXPECT_EQ(o.account, "12345");
             // A failed ASSERT returns from this lambda alone. It protects the indexing below, and
             // the loop over the rows carries on.
             ASSERT_EQ(o.orders.size(), 2U);
             EXPECT_EQ(o.orders[0].account, "12345");
             EXPECT_EQ(o.orders[0].orderId, "7");
             EXPECT_EQ(o.orders[1].account, "X");
         }},
        {"no accountId leaves account absent",
         R"({"type":"ORDERS","body":[{"orderId":"A-1"}]})", "",
         [](const DxTradeMessage& m) {
             // The message shows a missing account as empty text, but the order's account has to
             // stay absent: empty text is not passed down to orders.
             EXPECT_EQ(as<msg::Orders>(m).account, "");
             EXPECT_FALSE(only_order(m).account);
         }},
        {"instrument from the smallest instruments key",
         R"({"type":"ORDERS","body":[{"instruments":{"MSFT":1,"AAPL":2}}]})", "",
         [](const DxTradeMessage& m) { EXPECT_EQ(only_order(m).instrument, "AAPL"); }},
        {"empty instruments or a sent instrument stay as they are",
         R"({"type":"ORDERS","body":[{"instruments":{}},{"instrument":"Z","instruments":{"A":1}}]})",
         "",
         [](const DxTradeMessage& m) {
             // An empty instruments object has no smallest key to take, so the instrument stays
             // absent. In the second order the sent "Z" wins over the key "A".
             const auto& o = as<msg::Orders>(m).orders;
             ASSERT_EQ(o.size(), 2U);
             EXPECT_FALSE(o[0].instrument);
             EXPECT_EQ(o[1].instrument, "Z");
         }},
        {"side from the sign of quantity, never overwriting",
         R"({"type":"ORDERS","body":[{"quantity":-5},{"quantity":0},{"quantity":-0.0},{},
             {"quantity":-5,"side":"BUY"},{"quantity":"-5"}]})",
         "",
         [](const DxTradeMessage& m) {
             // Elements follow the body: -5, 0, -0.0, no quantity, -5 with a sent side, and "-5"
             // as text.
             const auto& o = as<msg::Orders>(m).orders;
             ASSERT_EQ(o.size(), 6U);
             EXPECT_EQ(o[0].side, "SELL");
             EXPECT_EQ(o[1].side, "BUY");
             // Negative zero is not less than zero, so it counts as BUY just like 0. Testing the
             // sign bit instead would break this.
             EXPECT_EQ(o[2].side, "BUY");
             EXPECT_FALSE(o[3].side);
             // The sent BUY stays although -5 alone would give SELL.
             EXPECT_EQ(o[4].side, "BUY");
             EXPECT_FALSE(o[5].side);  // a string quantity is absent
         }},
        {"tif copies timeInForce; times from lastFillTime before modifiedTime",
         R"({"type":"ORDERS","body":[
             {"timeInForce":"GTC","lastFillTime":1700000000999,"modifiedTime":0,"createdTime":0},
             {"modifiedTime":0,"createdTime":-1},
             {"tif":"DAY","timeInForce":"GTC","issueTime":"kept","transactionTime":"kept",
              "createdTime":5,"lastFillTime":5}]})",
         "",
         [](const DxTradeMessage& m) {
             // The first order has both times to choose from, the second lacks lastFillTime, and
             // the third already carries each derived field.
             const auto& o = as<msg::Orders>(m).orders;
             ASSERT_EQ(o.size(), 3U);
             EXPECT_EQ(o[0].tif, "GTC");
             // 1700000000999 is in milliseconds; the last 999 are dropped, not rounded up. The
             // modifiedTime of 0 would have given 1970, so this also shows that lastFillTime is
             // preferred.
             EXPECT_EQ(o[0].transactionTime, "2023-11-14T22:13:20Z");
             // Zero is a real time, the epoch, and must not be taken for a missing value.
             EXPECT_EQ(o[0].issueTime, "1970-01-01T00:00:00Z");
             EXPECT_FALSE(o[1].tif);
             // A createdTime of -1 gives a text that is present but empty, which differs from an
             // absent one.
             EXPECT_EQ(o[1].issueTime, std::optional<std::string>(""));
             // With no lastFillTime the modifiedTime of 0 is used.
             EXPECT_EQ(o[1].transactionTime, "1970-01-01T00:00:00Z");
             // Values the platform sent are left alone: "DAY" is not replaced by "GTC", nor "kept"
             // by a time made from 5.
             EXPECT_EQ(o[2].tif, "DAY");
             EXPECT_EQ(o[2].issueTime, "kept");
             EXPECT_EQ(o[2].transactionTime, "kept");
         }},
        {"repeated key in a body: the last value counts",
         R"({"type":"ORDERS","body":[{"orderId":"a","version":3.5,"orderId":"b","version":2}]})",
         "",
         [](const DxTradeMessage& m) {
             // The type check applies to the value that counts: version 3.5 is no integer, yet the
             // body passes because the later 2 replaces it.
             EXPECT_EQ(only_order(m).orderId, "b");
             EXPECT_EQ(only_order(m).version, 2);
         }},
        {"value trees keep every kind, in order, and the last of a repeated key",
         R"({"type":"ORDERS","body":[{"instruments":{"B":{"s":"x","s":"y","n":[1,-2,3.5,18446744073709551615,
             true,null,"t",[],{}]},"A":{}}}]})",
         "",
         [](const DxTradeMessage& m) {
             // Compared as trees, so the order of A and B in the text does not matter, but the
             // order inside the array does. 18446744073709551615 is the largest unsigned 64-bit
             // integer and must not turn into a fraction.
             EXPECT_EQ(only_order(m).instruments,
                       JsonValue::parse(R"({"A":{},"B":{"s":"y","n":[1,-2,3.5,18446744073709551615,
                           true,null,"t",[],{}]}})"));
             // A is the smallest key although B was sent first.
             EXPECT_EQ(only_order(m).instrument, "A");
         }},
        {"ORDERS body null", R"({"type":"ORDERS","body":null})",
         "[ws] Failed to parse ORDERS body: ", is_other},
        {"ORDERS body absent", R"({"type":"ORDERS"})", "[ws] Failed to parse ORDERS body: ",
         is_other},
        {"ORDERS body an object keeps type and body",
         R"({"type":"ORDERS","body":{"a":1}})", "[ws] Failed to parse ORDERS body: ",
         [](const DxTradeMessage& m) {
             // A body that fails to decode is not lost: the message becomes an Other that still
             // carries the sent type and the whole body.
             EXPECT_EQ(as<msg::Other>(m).type, "ORDERS");
             EXPECT_EQ(as<msg::Other>(m).body, JsonValue::parse(R"({"a":1})"));
         }},
        {"one bad order fails the whole body",
         R"({"type":"ORDERS","body":[{"orderId":"ok"},{"version":9223372036854775808}]})",
         "[ws] Failed to parse ORDERS body: ", is_other},
        {"POSITIONS decode unchanged",
         R"({"type":"POSITIONS","accountId":"A1","body":[{"uid":"u","quantity":-2,
             "positionKey":{"instrumentId":55,"positionCode":"p"},"takeProfit":{"x":[1]}}]})",
         "",
         [](const DxTradeMessage& m) {
             // The number 55 becomes the text "55" and the quantity keeps its sign.
             const auto& p = as<msg::Positions>(m);
             EXPECT_EQ(p.account, "A1");
             ASSERT_EQ(p.positions.size(), 1U);
             EXPECT_EQ(p.positions[0].quantity, -2.0);
             EXPECT_EQ(p.positions[0].positionKey->instrumentId, "55");
             EXPECT_EQ(p.positions[0].takeProfit, JsonValue::parse(R"({"x":[1]})"));
             // Unlike orders, positions do not inherit the envelope's account: "A1" stays on the
             // message.
             EXPECT_FALSE(p.positions[0].accountId);
         }},
        {"POSITIONS quantity as a string fails", R"({"type":"POSITIONS","body":[{"quantity":"5"}]})",
         "[ws] Failed to parse POSITIONS body: ", is_other},
        {"QUOTE drops elements without symbol",
         R"({"type":"QUOTE","body":[{"symbol":"X","bid":1,"ask":2,"markPrice":1.5,"date":5},
                                    {"bid":3}]})",
         "",
         [](const DxTradeMessage& m) {
             // The element with bid 3 has no symbol and is left out without failing the body.
             const auto& q = as<msg::Quote>(m).quotes;
             ASSERT_EQ(q.size(), 1U);
             // markPrice 1.5 lands in the member that holds last for a TRADE, and date 5 in the
             // one that holds its time.
             EXPECT_EQ(q[0], (PriceQuote{"X", 1.0, 2.0, 1.5, 5}));
         }},
        {"QUOTE with a string bid fails", R"({"type":"QUOTE","body":[{"symbol":"X","bid":"1"}]})",
         "[ws] Failed to parse QUOTE body: ", is_other},
        {"TRADE keeps last and time only",
         R"({"type":"TRADE","body":[{"symbol":"T","last":9.5,"volume":10,"quantity":3,"time":7,
             "lastDirection":-1},{"last":1}]})",
         "",
         [](const DxTradeMessage& m) {
             const auto& q = as<msg::Trade>(m).quotes;
             ASSERT_EQ(q.size(), 1U);
             // Bid and ask stay absent, and volume, quantity and lastDirection are left out. They
             // still have to be of the right type, as the next row's volume of 10.5 shows.
             EXPECT_EQ(q[0], (PriceQuote{"T", std::nullopt, std::nullopt, 9.5, 7}));
         }},
        {"TRADE with a fractional volume fails",
         R"({"type":"TRADE","body":[{"symbol":"T","volume":10.5}]})",
         "[ws] Failed to parse TRADE body: ", is_other},
        {"SUMMARY gives no quotes",
         R"({"type":"SUMMARY","body":[{"symbol":"S","dayHigh":2,"openInterest":4}]})", "",
         [](const DxTradeMessage& m) { EXPECT_TRUE(as<msg::Summary>(m).quotes.empty()); }},
        {"SUMMARY element checked by its class",
         R"({"type":"SUMMARY","body":[{"symbol":"S","openInterest":1e3}]})",
         "[ws] Failed to parse SUMMARY body: ", is_other},
        {"ACCOUNT_METRICS with metrics",
         R"({"type":"ACCOUNT_METRICS","accountId":"A1","body":{"allMetrics":{"equity":5,
             "cashWithoutLoans":1}}})",
         "",
         [](const DxTradeMessage& m) {
             // Keys match exactly: the body sends cashWithoutLoans, with a final s, so
             // cashWithoutLoan stays absent.
             const auto& a = as<msg::AccountMetrics>(m);
             EXPECT_EQ(a.account, "A1");
             EXPECT_EQ(a.metrics.equity, 5.0);
             EXPECT_FALSE(a.metrics.cashWithoutLoan);
         }},
        {"ACCOUNT_METRICS without allMetrics is Other, silently",
         R"({"type":"ACCOUNT_METRICS","body":{"allMetrics":null}})", "", is_other},
        {"ACCOUNT_METRICS with a string equity fails",
         R"({"type":"ACCOUNT_METRICS","body":{"allMetrics":{"equity":"5"}}})",
         "[ws] Failed to parse ACCOUNT_METRICS body: ", is_other},
        {"ACCOUNT_SWITCHED takes a string accountId from the body",
         R"({"type":"ACCOUNT_SWITCHED","accountId":"env","body":{"accountId":"A2"}})", "",
         [](const DxTradeMessage& m) { EXPECT_EQ(as<msg::AccountSwitched>(m).id, "A2"); }},
        {"ACCOUNT_SWITCHED with a numeric id gives the empty id",
         R"({"type":"ACCOUNT_SWITCHED","accountId":"env","body":{"accountId":42}})", "",
         [](const DxTradeMessage& m) { EXPECT_EQ(as<msg::AccountSwitched>(m).id, ""); }},
        {"ACCOUNT_SWITCHED without a body", R"({"type":"ACCOUNT_SWITCHED"})", "",
         [](const DxTradeMessage& m) { EXPECT_EQ(as<msg::AccountSwitched>(m).id, ""); }},
        {"SHORT_LOCATE_DESTINATIONS codes in order",
         R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":["B","A"]}})", "",
         [](const DxTradeMessage& m) {
             // The codes keep the order they were sent in; sorting them would give A before B.
             EXPECT_EQ(as<msg::ShortLocateDestinations>(m).codes,
                       (std::vector<std::string>{"B", "A"}));
         }},
        {"SHORT_LOCATE_DESTINATIONS empty object gives no codes",
         R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{}})", "",
         [](const DxTradeMessage& m) {
             // A missing destinationCodes means no codes, whereas the next row's explicit null is
             // an error.
             EXPECT_TRUE(as<msg::ShortLocateDestinations>(m).codes.empty());
         }},
        {"SHORT_LOCATE_DESTINATIONS null codes fail",
         R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":null}})",
         "[ws] Failed to parse SHORT_LOCATE_DESTINATIONS body: ", is_other},
        {"ACCOUNTS with current and available accounts",
         R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":"A1","paperMoney":true},
             "availableAccounts":[{"id":1001,"tradeAssetTypes":["FX","CFD"]},{"id":null}]}})",
         "",
         [](const DxTradeMessage& m) {
             // Account ids keep their JSON kind, so "A1" stays a string, 1001 a number and null a
             // null. The key has to be there all the same: an account without id fails the body.
             const auto& a = as<msg::Accounts>(m);
             ASSERT_TRUE(a.current);
             EXPECT_EQ(a.current->id, "A1");
             EXPECT_EQ(a.current->paperMoney, true);
             ASSERT_EQ(a.available.size(), 2U);
             EXPECT_EQ(a.available[0].id, 1001);
             EXPECT_EQ(a.available[0].tradeAssetTypes, (std::vector<std::string>{"FX", "CFD"}));
             EXPECT_TRUE(a.available[1].id.is_null());
         }},
        {"ACCOUNTS account without id fails",
         R"({"type":"ACCOUNTS","body":{"availableAccounts":[{"id":"A"},{"accountCode":"B"}]}})",
         "[ws] Failed to parse ACCOUNTS body: ", is_other},
        {"ACCOUNTS null availableAccounts fails",
         R"({"type":"ACCOUNTS","body":{"availableAccounts":null}})",
         "[ws] Failed to parse ACCOUNTS body: ", is_other},
        {"ACCOUNTS null body fails", R"({"type":"ACCOUNTS","body":null})",
         "[ws] Failed to parse ACCOUNTS body: ", is_other},
        {"INSTRUMENTS in body order",
         R"({"type":"INSTRUMENTS","body":[{"id":5,"symbol":"EURUSD","precision":5,
             "additionalFields":{"k":"v"}},{"symbol":"GBPUSD"}]})",
         "",
         [](const DxTradeMessage& m) {
             // Here the numeric id 5 does become text, unlike the id of an account.
             const auto& i = as<msg::Instruments>(m).instruments;
             ASSERT_EQ(i.size(), 2U);
             EXPECT_EQ(i[0].id, "5");
             EXPECT_EQ(i[0].precision, 5);
             EXPECT_EQ(i[1].symbol, "GBPUSD");
         }},
        {"a repeated key in a text map counts with its last value",
         R"({"type":"INSTRUMENTS","body":[{"additionalFields":{"a":1,"b":"2","a":"x"}}]})", "",
         [](const DxTradeMessage& m) {
             const auto& i = as<msg::Instruments>(m).instruments;
             ASSERT_EQ(i.size(), 1U);
             // The first "a" is the number 1, which a text map could not hold, but the later "x"
             // replaces it before the type is judged.
             EXPECT_EQ(i[0].additionalFields,
                       (std::map<std::string, std::string>{{"a", "x"}, {"b", "2"}}));
         }},
        {"a text map whose last value of a key is no string fails",
         R"({"type":"INSTRUMENTS","body":[{"additionalFields":{"a":"x","a":1}}]})",
         "[ws] Failed to parse INSTRUMENTS body: [0].additionalFields.a: expected a string",
         is_other},
        {"an integer beyond 64 bits under an unknown key loses nothing",
         R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":"A1","paperMoney":true,
             "limit":123456789012345678901234567890},"availableAccounts":[{"id":"A1"}]}})",
         "",
         [](const DxTradeMessage& m) {
             // The 30-digit limit sits under a key the decoder does not know, so its size must not
             // cost the fields around it.
             const auto& a = as<msg::Accounts>(m);
             ASSERT_TRUE(a.current);
             EXPECT_EQ(a.current->id, "A1");
             EXPECT_EQ(a.available.size(), 1U);
         }},
        {"an integer beyond 64 bits fails a field of the integer class",
         R"({"type":"ORDERS","body":[{"orderId":"1","createdTime":18446744073709551616}]})",
         "[ws] Failed to parse ORDERS body: [0].createdTime: expected an integer", is_other},
        {"INSTRUMENTS small integer out of range fails",
         R"({"type":"INSTRUMENTS","body":[{"currencyPrecision":2147483648}]})",
         "[ws] Failed to parse INSTRUMENTS body: ", is_other},
    };
    // With the switch off no failure line is written, and the rows that expect one would fail for
    // a reason unrelated to decoding.
    ASSERT_TRUE(k_debug_on);
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Both decoders have finished before the first check runs, so their stderr captures do not
        // overlap with each other or with the checks.
        for (const auto& [path, decoded] :
             {std::pair{"frame", via_frame(row.envelope)}, std::pair{"tree", via_tree(row.envelope)}}) {
            SCOPED_TRACE(path);
            // A check that gives up at an ASSERT comes back here, so the log is examined in any
            // case.
            row.check(decoded.message);
            // Names no kind, so a silent row fails on a parse line of any kind, while other debug
            // output is allowed.
            const bool has_line = decoded.errors.find("[ws] Failed to parse ") != std::string::npos &&
                                  decoded.errors.find("body: ") != std::string::npos;
            // True when the expected text is not empty. The ORDERS row with version
            // 9223372036854775808, one past the signed 64-bit maximum, takes this branch though
            // its first order is good.
            if (*row.failure_line) {
                EXPECT_NE(decoded.errors.find(row.failure_line), std::string::npos) << decoded.errors;
            } else {
                EXPECT_FALSE(has_line) << decoded.errors;
            }
        }
    }
}

// Strings come out without quotes and null as empty text, while arrays and objects give compact
// JSON with sorted keys: {"b":1,"a":"x"} becomes {"a":"x","b":1}.
TEST(PushMessage, ValueToString) {
    const struct {
        const char* json;
        const char* text;
    } cases[] = {
        {"null", ""},          {R"("abc")", "abc"},  {"12345", "12345"},
        {"-7", "-7"},          {"1e3", "1000.0"},    {"0.1", "0.1"},
        {"true", "true"},      {"[1,2]", "[1,2]"},   {R"({"b":1,"a":"x"})", R"({"a":"x","b":1})"},
        {"18446744073709551615", "18446744073709551615"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.json);
        // The text is made from the parsed value, not from the source: 1e3 was read as a
        // floating-point number and prints as "1000.0", while 12345 stays an integer.
        EXPECT_EQ(value_to_string(JsonValue::parse(row.json)), row.text);
    }
}

}  // namespace
}  // namespace qvdesk::dxtrade
