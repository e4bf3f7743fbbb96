#pragma once
// Decoding records from JSON, and writing them, through per-record field tables.
//
// A record declares, once, which JSON key fills which member with which decoding class, as a
// constexpr function found by argument-dependent lookup in the record's own namespace:
//
//     constexpr auto json_fields(std::type_identity<QuoteWire>) {
//         using namespace qvdesk::json;
//         return std::tuple{
//             field<Text>("symbol", &QuoteWire::symbol),          // std::optional<std::string>
//             field<LenientNumber>("bid", &QuoteWire::bid),       // std::optional<double>
//             required<AnyValue>("id", &QuoteWire::id),           // a missing key is an error
//             field<Integer>("seq", &QuoteWire::seq).read_only(), // decoded, never written
//         };
//     }
//
// The table order is also the order of the positional (JSON array) form of the record.
// Members are std::optional<T> (absent key or null -> nullopt) or, for required fields, a plain
// T (null is then an error, except for a JsonValue member, which holds the null).
//
// Decoding classes and the member type each fills:
//   Text           std::string        a JSON string
//   TextOrNumber   std::string        anything: strings as they are, numbers as decimal text
//                                     (1e3 -> "1000.0", integers keep digits), others as compact
//                                     JSON ("true", "[1,2]")
//   LenientNumber  double             any number; every other type gives absent, never an error
//   StrictNumber   double             any number
//   Integer        std::int64_t       an integer in range; fractions and exponents are errors
//   SmallInteger   std::int32_t       as Integer, 32-bit range
//   Flag           bool               true or false
//   AnyValue       JsonValue          any JSON value, copied as a tree
//   Record         R                  a record with its own json_fields, as object or array
//   RecordList     std::vector<R>     an array of such records
//   TextMap        std::map<std::string, std::string>  an object whose values are all strings
//   TextList       std::vector<std::string>            an array of strings
//
// Elements: nlohmann::json (JsonValue) here; simdjson::dom::element through
// "qvdesk/core/json_simdjson.hpp". An object is walked member by member in its own order and
// each known key is assigned, so a repeated key counts with its last value (a failure in an
// earlier occurrence is forgotten when a later one decodes). Unknown keys are ignored.
//
// Entry points (all return JsonError on failure; the text names the place, for example
// "[3].version: expected an integer, got 3.5"):
//   decode_record<R>(element)          -> Result<R>
//   decode_list<R>(element)            -> Result<std::vector<R>>   (a JSON array of records)
//   decode_value<Class, T>(element)    -> Result<std::optional<T>> (one value by one class)
//   parse_json_strict(text)            -> Result<JsonValue>: rejects a repeated key anywhere,
//                                         integers beyond the 64-bit ranges, nesting over 128
//   parse_json_tree(text)              -> Result<JsonValue>: last of a repeated key, integers
//                                         beyond 64 bits as doubles, nesting over 128 refused
//   decode_record_from_text<R>(text), decode_list_from_text<R>(text): the two combined.
//
// Writing: write_record(record) -> OrderedJson, an object with every field not marked
// read_only(), in table order under its key. An absent member is null, and so is a non-finite
// number; a Record is its own object, a RecordList an array of them, a TextMap an object in key
// order, an AnyValue its tree as it is; anything else is the member's value (a double keeps a
// fraction when dumped: 100 -> 100.0). Never fails; dumping fails on text that is not UTF-8.
// Write a record from one source file (the core records: to_json_object in types.cpp), so
// that its includers do not each instantiate the writer.
// Thread-safety: all functions are pure and reentrant.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "qvdesk/core/error.hpp"
#include "qvdesk/core/types.hpp"

namespace qvdesk::json {

// Decoding classes (tags; the machinery lives in detail/json_decode_impl.hpp).
struct Text {};
struct TextOrNumber {};
struct LenientNumber {};
struct StrictNumber {};
struct Integer {};
struct SmallInteger {};
struct Flag {};
struct AnyValue {};
struct Record {};
struct RecordList {};
struct TextMap {};
struct TextList {};

template <class Class, class R, class M>
struct Field {
    using class_type = Class;
    using record_type = R;
    using member_type = M;
    std::string_view key;
    M R::*member;
    bool is_required;
    bool is_written;

    // The same field, decoded as before but left out when the record is written.
    constexpr Field read_only() const { return {key, member, is_required, false}; }
};

template <class Class, class R, class M>
constexpr Field<Class, R, M> field(std::string_view key, M R::*member) {
    return {key, member, false, true};
}

template <class Class, class R, class M>
constexpr Field<Class, R, M> required(std::string_view key, M R::*member) {
    return {key, member, true, true};
}

// Strict JSON text to a value tree (the REST replies).
[[nodiscard]] Result<JsonValue> parse_json_strict(std::string_view text);
// JSON text to a value tree as the general tree reader reads it: a repeated key keeps its last
// value (refused in the outermost object when unique_top_level_keys), integers beyond the
// 64-bit ranges become doubles; nesting over 128 is refused.
[[nodiscard]] Result<JsonValue> parse_json_tree(std::string_view text,
                                                bool unique_top_level_keys = false);

}  // namespace qvdesk::json

#include "qvdesk/core/detail/json_decode_impl.hpp"
#include "qvdesk/core/detail/json_write_impl.hpp"

namespace qvdesk::json {

template <class R, class Element>
[[nodiscard]] Result<R> decode_record(const Element& element) {
    detail::Failure failure;
    R record{};
    if (!detail::decode_record_into(element, record, failure)) return std::unexpected(failure.to_error());
    return record;
}

template <class R, class Element>
[[nodiscard]] Result<std::vector<R>> decode_list(const Element& element) {
    detail::Failure failure;
    std::optional<std::vector<R>> list;
    if (!detail::Decoder<RecordList>::decode(element, list, failure)) return std::unexpected(failure.to_error());
    return std::move(list).value_or(std::vector<R>{});
}

template <class Class, class T, class Element>
[[nodiscard]] Result<std::optional<T>> decode_value(const Element& element) {
    detail::Failure failure;
    std::optional<T> out;
    if (!detail::decode_optional<Class>(element, out, failure)) return std::unexpected(failure.to_error());
    return out;
}

template <class R>
[[nodiscard]] Result<R> decode_record_from_text(std::string_view text) {
    auto tree = parse_json_strict(text);
    if (!tree) return std::unexpected(std::move(tree).error());
    return decode_record<R>(*tree);
}

template <class R>
[[nodiscard]] Result<std::vector<R>> decode_list_from_text(std::string_view text) {
    auto tree = parse_json_strict(text);
    if (!tree) return std::unexpected(std::move(tree).error());
    return decode_list<R>(*tree);
}

template <class R>
[[nodiscard]] OrderedJson write_record(const R& record) {
    return detail::write_object(record);
}

}  // namespace qvdesk::json

namespace qvdesk {

// Field tables of the core records: how each is decoded and written.

constexpr auto json_fields(std::type_identity<OrderLeg>) {
    using namespace json;
    using R = OrderLeg;
    return std::tuple{
        field<Text>("instrument", &R::instrument),
        field<Text>("positionEffect", &R::positionEffect),
        field<LenientNumber>("price", &R::price),
        field<LenientNumber>("legRatio", &R::legRatio),
        field<LenientNumber>("quantity", &R::quantity),
        field<LenientNumber>("filledQuantity", &R::filledQuantity),
        field<LenientNumber>("remainingQuantity", &R::remainingQuantity),
        field<LenientNumber>("averagePrice", &R::averagePrice),
    };
}

constexpr auto json_fields(std::type_identity<Order>) {
    using namespace json;
    using R = Order;
    return std::tuple{
        field<Text>("account", &R::account),
        field<TextOrNumber>("orderId", &R::orderId),
        field<Text>("orderCode", &R::orderCode),
        field<Integer>("version", &R::version),
        field<Text>("clientOrderId", &R::clientOrderId),
        field<Text>("actionCode", &R::actionCode),
        field<Integer>("legCount", &R::legCount),
        field<Text>("type", &R::type),
        field<Text>("instrument", &R::instrument),
        field<Text>("status", &R::status),
        field<Flag>("finalStatus", &R::finalStatus),
        field<Text>("side", &R::side),
        field<Text>("tif", &R::tif),
        field<RecordList>("legs", &R::legs),
        field<Text>("issueTime", &R::issueTime),
        field<Text>("transactionTime", &R::transactionTime),
        field<TextOrNumber>("orderChainId", &R::orderChainId),
        field<LenientNumber>("quantity", &R::quantity),
        field<LenientNumber>("limitPrice", &R::limitPrice),
        field<LenientNumber>("averagePrice", &R::averagePrice),
        field<LenientNumber>("filledQuantity", &R::filledQuantity),
        field<LenientNumber>("remainingQuantity", &R::remainingQuantity),
        field<Text>("timeInForce", &R::timeInForce),
        // Read to fill instrument, issueTime and transactionTime, and written through them.
        field<AnyValue>("instruments", &R::instruments).read_only(),
        field<Integer>("createdTime", &R::createdTime).read_only(),
        field<Integer>("modifiedTime", &R::modifiedTime).read_only(),
        field<Integer>("lastFillTime", &R::lastFillTime).read_only(),
    };
}

constexpr auto json_fields(std::type_identity<PositionKey>) {
    using namespace json;
    using R = PositionKey;
    return std::tuple{
        field<TextOrNumber>("instrumentId", &R::instrumentId),
        field<Text>("positionCode", &R::positionCode),
    };
}

constexpr auto json_fields(std::type_identity<Position>) {
    using namespace json;
    using R = Position;
    return std::tuple{
        field<Text>("uid", &R::uid),
        field<Text>("accountId", &R::accountId),
        field<Record>("positionKey", &R::positionKey),
        field<StrictNumber>("quantity", &R::quantity),
        field<StrictNumber>("cost", &R::cost),
        field<StrictNumber>("costBasis", &R::costBasis),
        field<StrictNumber>("openCost", &R::openCost),
        field<StrictNumber>("marginRate", &R::marginRate),
        field<Integer>("time", &R::time),
        field<Integer>("modifiedTime", &R::modifiedTime),
        field<Text>("userLogin", &R::userLogin),
        field<AnyValue>("takeProfit", &R::takeProfit),
        field<AnyValue>("stopLoss", &R::stopLoss),
        field<Text>("symbol", &R::symbol),
    };
}

constexpr auto json_fields(std::type_identity<Instrument>) {
    using namespace json;
    using R = Instrument;
    return std::tuple{
        field<TextOrNumber>("id", &R::id),
        field<Text>("symbol", &R::symbol),
        field<Text>("description", &R::description),
        field<Text>("type", &R::type),
        field<Text>("subtype", &R::subtype),
        field<Text>("currency", &R::currency),
        field<SmallInteger>("currencyPrecision", &R::currencyPrecision),
        field<SmallInteger>("precision", &R::precision),
        field<StrictNumber>("pipsSize", &R::pipsSize),
        field<StrictNumber>("quantityIncrement", &R::quantityIncrement),
        field<SmallInteger>("quantityPrecision", &R::quantityPrecision),
        field<StrictNumber>("priceIncrement", &R::priceIncrement),
        field<StrictNumber>("lotSize", &R::lotSize),
        field<StrictNumber>("multiplier", &R::multiplier),
        field<Flag>("open", &R::open),
        field<Text>("tradingHours", &R::tradingHours),
        field<TextMap>("additionalFields", &R::additionalFields),
    };
}

constexpr auto json_fields(std::type_identity<AccountMetrics>) {
    using namespace json;
    using R = AccountMetrics;
    return std::tuple{
        field<StrictNumber>("availableFunds", &R::availableFunds),
        field<StrictNumber>("openPl", &R::openPl),
        field<StrictNumber>("equity", &R::equity),
        field<StrictNumber>("initialMargin", &R::initialMargin),
        field<StrictNumber>("maintenanceMargin", &R::maintenanceMargin),
        field<StrictNumber>("netLiquidation", &R::netLiquidation),
        field<StrictNumber>("cashWithoutLoan", &R::cashWithoutLoan),
        field<StrictNumber>("stockBuyingPower", &R::stockBuyingPower),
        field<StrictNumber>("settledFunds", &R::settledFunds),
        field<StrictNumber>("dayClosedPl", &R::dayClosedPl),
        field<StrictNumber>("dayNetPl", &R::dayNetPl),
        field<StrictNumber>("dayOpenPl", &R::dayOpenPl),
    };
}

constexpr auto json_fields(std::type_identity<Account>) {
    using namespace json;
    using R = Account;
    return std::tuple{
        required<Text>("id", &R::id),
        field<Text>("accountCode", &R::accountCode),
        field<Text>("cashType", &R::cashType),
        field<TextList>("tradeAssetTypes", &R::tradeAssetTypes),
        field<Text>("currency", &R::currency),
        field<Flag>("paperMoney", &R::paperMoney),
    };
}

constexpr auto json_fields(std::type_identity<PriceQuote>) {
    using namespace json;
    using R = PriceQuote;
    return std::tuple{
        required<Text>("symbol", &R::symbol),
        field<StrictNumber>("bid", &R::bid),
        field<StrictNumber>("ask", &R::ask),
        field<StrictNumber>("last", &R::last),
        field<Integer>("time", &R::time),
    };
}

constexpr auto json_fields(std::type_identity<SymbolSuggest>) {
    using namespace json;
    using R = SymbolSuggest;
    return std::tuple{
        field<TextOrNumber>("id", &R::id),
        field<Text>("name", &R::name),
        field<Text>("description", &R::description),
        field<Text>("type", &R::type),
    };
}

}  // namespace qvdesk
