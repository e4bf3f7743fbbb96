// Field helpers and the record writers.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "qvdesk/core/json_decode.hpp"
#include "qvdesk/core/types.hpp"

namespace qvdesk {
namespace {

// Pins the text that field helpers and record writers produce, down to key order and number
// format. The helpers turn times and loose JSON values into optional fields or strings. Orders go
// through write_order_json, which returns either text or an error, and the other records through
// to_json_object. filled_records() supplies the same values to the golden table and to the round
// trip, so a change to one of its values needs new golden text as well.
TEST(EpochMsToIso, Table) {
    // Milliseconds are dropped, so 999 is still second 0. Before 1970 whole seconds work, but -1
    // and -1500, which have a fraction, give an empty string. So do times outside the years
    // -262143 to 262142: one second past the last valid one is already empty. The smallest value
    // plus 808 is a whole second, so that row is empty because of the range and not because of a
    // fraction.
    const struct {
        std::int64_t ms;
        const char* want;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {999, "1970-01-01T00:00:00Z"},
        {1700000000999, "2023-11-14T22:13:20Z"},
        {951782400000, "2000-02-29T00:00:00Z"},
        {-1000, "1969-12-31T23:59:59Z"},
        {-86400000, "1969-12-31T00:00:00Z"},
        {-1, ""},
        {-1500, ""},
        {-62167219200000, "0000-01-01T00:00:00Z"},
        {253402300799000, "9999-12-31T23:59:59Z"},
        {-62167219201000, "-0001-12-31T23:59:59Z"},
        {8210266876799000, "262142-12-31T23:59:59Z"},
        {8210266876800000, ""},
        {-8334601228800000, "-262143-01-01T00:00:00Z"},
        {-8334601228801000, ""},
        {std::numeric_limits<std::int64_t>::max(), ""},
        {std::numeric_limits<std::int64_t>::min(), ""},
        {std::numeric_limits<std::int64_t>::min() + 808, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(epoch_ms_to_iso(c.ms), c.want);
    }
}

// nan_as_none takes JSON numbers and does not parse strings, so "5" gives nothing, just like "NaN"
// and null. string_or_number gives a string without its quotes and other values as JSON text: 1e3
// is read as a double and becomes "1000.0", while 12345 stays an integer. Null gives no value.
TEST(FieldHelpers, NanAsNoneAndStringOrNumber) {
    EXPECT_EQ(nan_as_none(JsonValue::parse("5")), 5.0);
    EXPECT_EQ(nan_as_none(JsonValue("NaN")), std::nullopt);
    EXPECT_EQ(nan_as_none(JsonValue("5")), std::nullopt);
    EXPECT_EQ(nan_as_none(JsonValue(nullptr)), std::nullopt);
    EXPECT_EQ(string_or_number(JsonValue::parse("1e3")), "1000.0");
    EXPECT_EQ(string_or_number(JsonValue::parse("12345")), "12345");
    EXPECT_EQ(string_or_number(JsonValue::parse("true")), "true");
    EXPECT_EQ(string_or_number(JsonValue::parse("[1,2]")), "[1,2]");
    EXPECT_EQ(string_or_number(JsonValue("A-1")), "A-1");
    EXPECT_EQ(string_or_number(JsonValue(nullptr)), std::nullopt);
}

// Absent fields are written as null and not left out, so a reader finds the same keys in the same
// order whatever the order holds. Missing legs are null too, unlike an empty list, which the next
// test pins as [].
TEST(WriteOrderJson, EmptyOrderGivesAllKeysNull) {
    auto text = write_order_json(Order{});
    // The writer returns a result that may hold an error, so it must be checked before it is read.
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text,
              R"({"account":null,"orderId":null,"orderCode":null,"version":null,)"
              R"("clientOrderId":null,"actionCode":null,"legCount":null,"type":null,)"
              R"("instrument":null,"status":null,"finalStatus":null,"side":null,"tif":null,)"
              R"("legs":null,"issueTime":null,"transactionTime":null,"orderChainId":null,)"
              R"("quantity":null,"limitPrice":null,"averagePrice":null,"filledQuantity":null,)"
              R"("remainingQuantity":null,"timeInForce":null})");
}

// Follows one filled order into indented text. Fields not set here stay null among the others,
// which shows that the key order does not depend on what is filled.
TEST(WriteOrderJson, IndentedWithValues) {
    Order order;
    order.account = "ACC-1";
    order.orderId = "12345";
    order.version = 7;
    order.legCount = 1;
    order.type = "LIMIT";
    order.instrument = "AAPL";
    order.finalStatus = false;
    order.side = "BUY";
    OrderLeg leg;
    leg.instrument = "AAPL";
    // The sum is not exactly 0.3, and the writer must give enough digits to read the same double
    // back: 0.30000000000000004.
    leg.price = 0.1 + 0.2;
    // A whole number in a double field keeps a fraction, -5.0, while integer fields such as
    // version print as 7.
    leg.quantity = -5;
    order.legs = std::vector<OrderLeg>{leg};
    order.issueTime = "2023-11-14T22:13:20Z";
    // JSON has no form for NaN or infinity, so this quantity and the infinite average price below
    // are both written as null, just like an absent field.
    order.quantity = std::nan("");
    order.limitPrice = 100;
    order.averagePrice = std::numeric_limits<double>::infinity();
    // Large enough to need an exponent, which is written with its sign: 1e+21.
    order.filledQuantity = 1e21;
    order.remainingQuantity = -0.5;
    order.timeInForce = "GTC";
    // This field and the three times below are set but have no key in the expected text: they
    // belong to the record and not to its written form.
    order.instruments = JsonValue::parse(R"({"AAPL": 1})");
    order.createdTime = 1;
    order.modifiedTime = 2;
    order.lastFillTime = 3;

    // The second argument is the indent in spaces; without it the text is compact, as in the other
    // calls.
    auto text = write_order_json(order, 2);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, R"({
  "account": "ACC-1",
  "orderId": "12345",
  "orderCode": null,
  "version": 7,
  "clientOrderId": null,
  "actionCode": null,
  "legCount": 1,
  "type": "LIMIT",
  "instrument": "AAPL",
  "status": null,
  "finalStatus": false,
  "side": "BUY",
  "tif": null,
  "legs": [
    {
      "instrument": "AAPL",
      "positionEffect": null,
      "price": 0.30000000000000004,
      "legRatio": null,
      "quantity": -5.0,
      "filledQuantity": null,
      "remainingQuantity": null,
      "averagePrice": null
    }
  ],
  "issueTime": "2023-11-14T22:13:20Z",
  "transactionTime": null,
  "orderChainId": null,
  "quantity": null,
  "limitPrice": 100.0,
  "averagePrice": null,
  "filledQuantity": 1e+21,
  "remainingQuantity": -0.5,
  "timeInForce": "GTC"
})");

    // The same order again with a list that is present but empty. Two fragments are enough here,
    // since the whole text is pinned above.
    order.legs = std::vector<OrderLeg>{};
    auto compact = write_order_json(order);
    ASSERT_TRUE(compact.has_value());
    EXPECT_NE(compact->find(R"("legs":[],)"), std::string::npos) << *compact;
    EXPECT_NE(compact->find(R"("limitPrice":100.0,)"), std::string::npos) << *compact;
}

// The bytes ff and fe cannot occur in UTF-8, so no valid JSON string can hold them. The caller
// gets this as an error value of kind JsonError, not as an exception.
TEST(WriteOrderJson, InvalidUtf8IsAnError) {
    Order order;
    order.account = std::string("\xff\xfe");
    auto text = write_order_json(order);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().kind(), ErrorKind::JsonError);
}

// One of each record but Order (pinned above), every field set.
struct Filled {
    // Both tests below unpack this struct with structured bindings, which go by position, so the
    // order of the members here must match the names there.
    Position position;
    AccountMetrics metrics;
    Account account;
    Instrument instrument;
    PriceQuote quote;
    SymbolSuggest suggest;
};

// The values are picked for their edges more than for realism: non-finite numbers, limits of the
// integer types, negative zero, exponents, quotes and text that is not ASCII.
Filled filled_records() {
    constexpr double k_nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double k_inf = std::numeric_limits<double>::infinity();

    Filled f;
    Position& position = f.position;
    position.uid = "p1";
    position.accountId = "acc:1";
    // The key is present but its second part is not, so null appears inside the nested object. An
    // unset key would be a single null in its place.
    position.positionKey = PositionKey{"11", std::nullopt};
    position.quantity = -100;
    position.cost = 18950.5;
    position.costBasis = k_nan;
    position.openCost = 1e21;
    position.marginRate = 0.25;
    position.time = 1700000000999;
    // Far beyond the 53 bits a double holds exactly. If it passed through a double on its way, the
    // last digits would change, and 9223372036854775807 would not come out.
    position.modifiedTime = std::numeric_limits<std::int64_t>::max();
    position.userLogin = "trader";
    // Parsed with type first but written as n, price, type: keys inside a JSON value come out
    // sorted, while the record around it keeps its own key order.
    position.takeProfit = JsonValue::parse(R"({"type":"LIMIT","price":200.5,"n":[1,true,null]})");
    // A field that is set and holds JSON null; it is written like an unset one.
    position.stopLoss = JsonValue(nullptr);
    position.symbol = "AAPL";

    AccountMetrics& metrics = f.metrics;
    metrics.availableFunds = 30500.5;
    metrics.openPl = -123.45;
    metrics.equity = 50000;
    metrics.initialMargin = k_nan;
    metrics.maintenanceMargin = -k_inf;
    metrics.netLiquidation = 0;
    // The sign of zero is kept, so this gives -0.0 where netLiquidation above gives 0.0.
    metrics.cashWithoutLoan = -0.0;
    metrics.stockBuyingPower = 1e-7;
    // More digits than a double can hold, so the nearest one is written in its short form,
    // 1.2345678901234568e+17.
    metrics.settledFunds = 123456789012345678.0;
    metrics.dayClosedPl = 0.1 + 0.2;

    Account& account = f.account;
    account.id = "acc:1";
    account.accountCode = "1001";
    account.cashType = "MARGIN";
    account.tradeAssetTypes = std::vector<std::string>{"STOCK", "OPTION"};
    account.currency = "USD";
    // False is a value of its own and must not be written as null, which stands for "not known".
    account.paperMoney = false;

    Instrument& instrument = f.instrument;
    instrument.id = "3491";
    instrument.symbol = "AAPL";
    instrument.description = "Soci\xc3\xa9t\xc3\xa9 \"A\"";
    instrument.type = "STOCK";
    instrument.subtype = "COMMON";
    instrument.currency = "USD";
    instrument.currencyPrecision = 2;
    instrument.precision = -1;
    instrument.pipsSize = 0.01;
    instrument.quantityIncrement = 1;
    // The largest 32-bit value, written as the integer 2147483647 with no fraction.
    instrument.quantityPrecision = std::numeric_limits<std::int32_t>::max();
    instrument.priceIncrement = 0.0001;
    instrument.lotSize = 100;
    instrument.multiplier = k_inf;
    instrument.open = true;
    instrument.tradingHours = "0930-1600";
    // Given with z first, but a std::map sorts its keys, so "a" is written first.
    instrument.additionalFields = std::map<std::string, std::string>{{"z", "last"}, {"a", "first"}};

    PriceQuote& quote = f.quote;
    quote.symbol = "EURUSD";
    quote.bid = 1.0842;
    quote.ask = k_inf;
    quote.last = 1;
    quote.time = -1;

    SymbolSuggest& suggest = f.suggest;
    suggest.id = "551601561";
    suggest.name = "AAPL3";
    suggest.description = "Leverage Shares 3x Apple";
    // Quotes within the value have to be escaped in the written text, as in Other(\"SWP\").
    suggest.type = R"(Other("SWP"))";
    return f;
}

// Every record but Order (pinned above) written compact, filled and empty: key order, the nested
// key record, lists, maps and JSON values in their own order, integers beyond a double's
// precision, whole numbers with a fraction, non-finite numbers as null, UTF-8 as it is.
TEST(RecordWriters, GoldenObjects) {
    const auto [position, metrics, account, instrument, quote, suggest] = filled_records();
    // Each record has a filled row and an empty one. In the empty ones an account's id and a
    // quote's symbol are "" and not null, because these two fields are plain strings that cannot
    // be absent.
    const struct {
        const char* name;
        OrderedJson written;
        const char* want;
    } cases[] = {
        {"position", to_json_object(position),
         R"({"uid":"p1","accountId":"acc:1",)"
         R"("positionKey":{"instrumentId":"11","positionCode":null},)"
         R"("quantity":-100.0,"cost":18950.5,"costBasis":null,"openCost":1e+21,"marginRate":0.25,)"
         R"("time":1700000000999,"modifiedTime":9223372036854775807,"userLogin":"trader",)"
         R"("takeProfit":{"n":[1,true,null],"price":200.5,"type":"LIMIT"},"stopLoss":null,)"
         R"("symbol":"AAPL"})"},
        {"empty position", to_json_object(Position{}),
         R"({"uid":null,"accountId":null,"positionKey":null,"quantity":null,"cost":null,)"
         R"("costBasis":null,"openCost":null,"marginRate":null,"time":null,"modifiedTime":null,)"
         R"("userLogin":null,"takeProfit":null,"stopLoss":null,"symbol":null})"},
        {"metrics", to_json_object(metrics),
         R"({"availableFunds":30500.5,"openPl":-123.45,"equity":50000.0,"initialMargin":null,)"
         R"("maintenanceMargin":null,"netLiquidation":0.0,"cashWithoutLoan":-0.0,)"
         R"("stockBuyingPower":1e-07,"settledFunds":1.2345678901234568e+17,)"
         R"("dayClosedPl":0.30000000000000004,"dayNetPl":null,"dayOpenPl":null})"},
        {"empty metrics", to_json_object(AccountMetrics{}),
         R"({"availableFunds":null,"openPl":null,"equity":null,"initialMargin":null,)"
         R"("maintenanceMargin":null,"netLiquidation":null,"cashWithoutLoan":null,)"
         R"("stockBuyingPower":null,"settledFunds":null,"dayClosedPl":null,"dayNetPl":null,)"
         R"("dayOpenPl":null})"},
        {"account", to_json_object(account),
         R"({"id":"acc:1","accountCode":"1001","cashType":"MARGIN",)"
         R"("tradeAssetTypes":["STOCK","OPTION"],"currency":"USD","paperMoney":false})"},
        {"empty account", to_json_object(Account{}),
         R"({"id":"","accountCode":null,"cashType":null,"tradeAssetTypes":null,"currency":null,)"
         R"("paperMoney":null})"},
        {"instrument", to_json_object(instrument),
         "{\"id\":\"3491\",\"symbol\":\"AAPL\",\"description\":\"Soci\xc3\xa9t\xc3\xa9 \\\"A\\\"\","
         R"("type":"STOCK","subtype":"COMMON","currency":"USD","currencyPrecision":2,)"
         R"("precision":-1,"pipsSize":0.01,"quantityIncrement":1.0,"quantityPrecision":2147483647,)"
         R"("priceIncrement":0.0001,"lotSize":100.0,"multiplier":null,"open":true,)"
         R"("tradingHours":"0930-1600","additionalFields":{"a":"first","z":"last"}})"},
        {"empty instrument", to_json_object(Instrument{}),
         R"({"id":null,"symbol":null,"description":null,"type":null,"subtype":null,)"
         R"("currency":null,"currencyPrecision":null,"precision":null,"pipsSize":null,)"
         R"("quantityIncrement":null,"quantityPrecision":null,"priceIncrement":null,)"
         R"("lotSize":null,"multiplier":null,"open":null,"tradingHours":null,)"
         R"("additionalFields":null})"},
        {"quote", to_json_object(quote),
         R"({"symbol":"EURUSD","bid":1.0842,"ask":null,"last":1.0,"time":-1})"},
        {"empty quote", to_json_object(PriceQuote{}),
         R"({"symbol":"","bid":null,"ask":null,"last":null,"time":null})"},
        {"suggest", to_json_object(suggest),
         R"({"id":"551601561","name":"AAPL3","description":"Leverage Shares 3x Apple",)"
         R"js("type":"Other(\"SWP\")"})js"},
        {"empty suggest", to_json_object(SymbolSuggest{}),
         R"({"id":null,"name":null,"description":null,"type":null})"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // dump() without an indent gives the compact text, and comparing strings also catches a
        // changed key order, which comparing JSON values might let through.
        EXPECT_EQ(row.written.dump(), row.want);
    }
}

// A table reads back what it writes: the record read from a written one writes the same text.
TEST(RecordWriters, WhatIsWrittenReadsBack) {
    const auto [position, metrics, account, instrument, quote, suggest] = filled_records();
    // filled_records() has no order, so one is built here.
    Order order;
    order.orderId = "12345";
    order.version = 7;
    order.finalStatus = true;
    // The first leg stays empty, so the reader must take a leg made of nulls as an element and not
    // drop it; the second one gets a price.
    order.legs = std::vector<OrderLeg>{OrderLeg{}, OrderLeg{}};
    order.legs->back().price = 1.5;
    order.limitPrice = 100;
    // Neither this nor createdTime is written, so they are missing from the record read back. The
    // check still holds because it compares written text and not records.
    order.instruments = JsonValue::parse(R"({"AAPL": 1})");
    order.createdTime = 1;

    // Writes the record, reads it as the same type and writes it again. Comparing the two texts
    // also suits values that do not survive as they were: NaN is written as null, reads back as
    // absent, and is written as null again.
    const auto check = [](const char* name, const auto& record) {
        SCOPED_TRACE(name);
        using R = std::remove_cvref_t<decltype(record)>;
        const std::string text = to_json_object(record).dump();
        const auto back = json::decode_record_from_text<R>(text);
        // A record that fails to decode ends this call of the lambda alone, with the decoder's
        // message; the records after it are still checked.
        ASSERT_TRUE(back.has_value()) << back.error().payload();
        EXPECT_EQ(to_json_object(*back).dump(), text);
    };
    check("order", order);
    check("position", position);
    check("metrics", metrics);
    check("account", account);
    check("instrument", instrument);
    check("quote", quote);
    check("suggest", suggest);
}

}  // namespace
}  // namespace qvdesk
