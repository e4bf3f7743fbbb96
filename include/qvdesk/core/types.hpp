#pragma once
// The nine broker-neutral records. Plain values: a copy is deep, and they move between threads
// inside events. Field names are the platform's JSON keys; an absent field means "not known".

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qvdesk/core/error.hpp"

namespace qvdesk {

// A JSON value tree; its objects keep keys in ascending byte order.
using JsonValue = nlohmann::json;

struct OrderLeg {
    std::optional<std::string> instrument;
    std::optional<std::string> positionEffect;
    std::optional<double> price;
    std::optional<double> legRatio;
    std::optional<double> quantity;
    std::optional<double> filledQuantity;
    std::optional<double> remainingQuantity;
    std::optional<double> averagePrice;

    friend bool operator==(const OrderLeg&, const OrderLeg&) = default;
};

struct Order {
    std::optional<std::string> account;
    std::optional<std::string> orderId;
    std::optional<std::string> orderCode;
    std::optional<std::int64_t> version;
    std::optional<std::string> clientOrderId;
    std::optional<std::string> actionCode;
    std::optional<std::int64_t> legCount;
    std::optional<std::string> type;
    std::optional<std::string> instrument;
    std::optional<std::string> status;
    std::optional<bool> finalStatus;
    std::optional<std::string> side;
    std::optional<std::string> tif;
    std::optional<std::vector<OrderLeg>> legs;
    std::optional<std::string> issueTime;
    std::optional<std::string> transactionTime;
    std::optional<std::string> orderChainId;
    std::optional<double> quantity;
    std::optional<double> limitPrice;
    std::optional<double> averagePrice;
    std::optional<double> filledQuantity;
    std::optional<double> remainingQuantity;
    std::optional<std::string> timeInForce;
    std::optional<JsonValue> instruments;
    std::optional<std::int64_t> createdTime;
    std::optional<std::int64_t> modifiedTime;
    std::optional<std::int64_t> lastFillTime;

    friend bool operator==(const Order&, const Order&) = default;
};

struct PositionKey {
    std::optional<std::string> instrumentId;
    std::optional<std::string> positionCode;

    friend bool operator==(const PositionKey&, const PositionKey&) = default;
};

struct Position {
    std::optional<std::string> uid;
    std::optional<std::string> accountId;
    std::optional<PositionKey> positionKey;
    std::optional<double> quantity;
    std::optional<double> cost;
    std::optional<double> costBasis;
    std::optional<double> openCost;
    std::optional<double> marginRate;
    std::optional<std::int64_t> time;
    std::optional<std::int64_t> modifiedTime;
    std::optional<std::string> userLogin;
    std::optional<JsonValue> takeProfit;
    std::optional<JsonValue> stopLoss;
    std::optional<std::string> symbol;

    friend bool operator==(const Position&, const Position&) = default;
};

struct Instrument {
    std::optional<std::string> id;
    std::optional<std::string> symbol;
    std::optional<std::string> description;
    std::optional<std::string> type;
    std::optional<std::string> subtype;
    std::optional<std::string> currency;
    std::optional<std::int32_t> currencyPrecision;
    std::optional<std::int32_t> precision;
    std::optional<double> pipsSize;
    std::optional<double> quantityIncrement;
    std::optional<std::int32_t> quantityPrecision;
    std::optional<double> priceIncrement;
    std::optional<double> lotSize;
    std::optional<double> multiplier;
    std::optional<bool> open;
    std::optional<std::string> tradingHours;
    std::optional<std::map<std::string, std::string>> additionalFields;

    friend bool operator==(const Instrument&, const Instrument&) = default;
};

struct AccountMetrics {
    std::optional<double> availableFunds;
    std::optional<double> openPl;
    std::optional<double> equity;
    std::optional<double> initialMargin;
    std::optional<double> maintenanceMargin;
    std::optional<double> netLiquidation;
    std::optional<double> cashWithoutLoan;
    std::optional<double> stockBuyingPower;
    std::optional<double> settledFunds;
    std::optional<double> dayClosedPl;
    std::optional<double> dayNetPl;
    std::optional<double> dayOpenPl;

    friend bool operator==(const AccountMetrics&, const AccountMetrics&) = default;
};

struct Account {
    std::string id;
    std::optional<std::string> accountCode;
    std::optional<std::string> cashType;
    std::optional<std::vector<std::string>> tradeAssetTypes;
    std::optional<std::string> currency;
    std::optional<bool> paperMoney;

    friend bool operator==(const Account&, const Account&) = default;
};

struct PriceQuote {
    std::string symbol;
    std::optional<double> bid;
    std::optional<double> ask;
    std::optional<double> last;
    std::optional<std::int64_t> time;

    friend bool operator==(const PriceQuote&, const PriceQuote&) = default;
};

struct SymbolSuggest {
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> type;

    friend bool operator==(const SymbolSuggest&, const SymbolSuggest&) = default;
};

// The lenient number decoder: any JSON number as a float; every other value (a string such as
// "NaN", a flag, a container, null) gives absent. Never fails.
std::optional<double> nan_as_none(const JsonValue& value);

// The text-or-number decoder: a string as it is, a number as decimal text (1e3 -> "1000.0",
// integers keep their digits), anything else as compact JSON ("true", "[1,2]"); null gives
// absent. Never fails.
std::optional<std::string> string_or_number(const JsonValue& value);

// Epoch milliseconds as "%Y-%m-%dT%H:%M:%SZ" (UTC, milliseconds dropped); the empty text for a
// negative non-whole second or a day outside the supported years. Never fails.
std::string epoch_ms_to_iso(std::int64_t ms);

// Writes an Order as its fixed 23-key JSON object. indent < 0: compact; otherwise that many
// spaces per level. Fails (JsonError) only when a text is not valid UTF-8.
[[nodiscard]] Result<std::string> write_order_json(const Order& order, int indent = -1);

// A JSON tree that keeps keys in insertion order, for writing.
using OrderedJson = nlohmann::ordered_json;

// The records as JSON objects, written from their field tables (json_decode.hpp): keys in table
// order under their JSON names; absent -> null, a non-finite number -> null, a whole number
// keeps a fraction when dumped (100 -> 100.0). An Order has the 23 keys write_order_json writes
// (its table marks the other four read-only); the other records every field.
OrderedJson to_json_object(const Order& order);
OrderedJson to_json_object(const Position& position);
OrderedJson to_json_object(const AccountMetrics& metrics);
OrderedJson to_json_object(const Account& account);
OrderedJson to_json_object(const Instrument& instrument);
OrderedJson to_json_object(const PriceQuote& quote);
OrderedJson to_json_object(const SymbolSuggest& suggest);

}  // namespace qvdesk
