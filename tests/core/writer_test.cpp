// Field helpers and the Order writer.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "qvdesk/core/types.hpp"

namespace qvdesk {
namespace {

TEST(EpochMsToIso, Table) {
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

TEST(WriteOrderJson, EmptyOrderGivesAllKeysNull) {
    auto text = write_order_json(Order{});
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text,
              R"({"account":null,"orderId":null,"orderCode":null,"version":null,)"
              R"("clientOrderId":null,"actionCode":null,"legCount":null,"type":null,)"
              R"("instrument":null,"status":null,"finalStatus":null,"side":null,"tif":null,)"
              R"("legs":null,"issueTime":null,"transactionTime":null,"orderChainId":null,)"
              R"("quantity":null,"limitPrice":null,"averagePrice":null,"filledQuantity":null,)"
              R"("remainingQuantity":null,"timeInForce":null})");
}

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
    leg.price = 0.1 + 0.2;
    leg.quantity = -5;
    order.legs = std::vector<OrderLeg>{leg};
    order.issueTime = "2023-11-14T22:13:20Z";
    order.quantity = std::nan("");
    order.limitPrice = 100;
    order.averagePrice = std::numeric_limits<double>::infinity();
    order.filledQuantity = 1e21;
    order.remainingQuantity = -0.5;
    order.timeInForce = "GTC";
    order.instruments = JsonValue::parse(R"({"AAPL": 1})");
    order.createdTime = 1;
    order.modifiedTime = 2;
    order.lastFillTime = 3;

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

    order.legs = std::vector<OrderLeg>{};
    auto compact = write_order_json(order);
    ASSERT_TRUE(compact.has_value());
    EXPECT_NE(compact->find(R"("legs":[],)"), std::string::npos) << *compact;
    EXPECT_NE(compact->find(R"("limitPrice":100.0,)"), std::string::npos) << *compact;
}

TEST(WriteOrderJson, InvalidUtf8IsAnError) {
    Order order;
    order.account = std::string("\xff\xfe");
    auto text = write_order_json(order);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().kind(), ErrorKind::JsonError);
}

}  // namespace
}  // namespace qvdesk
