/*
 * Describes, for the push bodies, which JSON member fills which struct member and by which
 * decoding class. Each record is a plain struct, and its json_fields overload returns a constexpr
 * tuple that pairs a member name with a pointer to member. The overloads are told apart by an
 * empty std::type_identity argument, so a table can be had without building a record. A member
 * added to a struct is not decoded until its table names it too.
 */
#pragma once
// DXtrade-only wire records of the push bodies, with their field tables. Bodies use the same
// decoding classes as the core records.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "qvdesk/core/json_decode.hpp"
#include "dxtrade/push/decode.hpp"

namespace qvdesk::dxtrade {

// The current account is optional while the list is a plain vector, so a missing list and an empty
// one look the same after decoding.
struct AccountsBody {
    std::optional<DxTradeAccount> currentAccount;
    std::vector<DxTradeAccount> availableAccounts;  // absent: empty; null: an error
};

struct AccountMetricsBody {
    std::optional<AccountMetrics> allMetrics;
};

struct ShortLocateDestinationsBody {
    std::vector<std::string> destinationCodes;  // absent: empty; null: an error
};

// Every member is optional, which keeps a price that was not sent apart from a price of 0.
struct QuoteWire {
    std::optional<std::string> symbol;
    std::optional<double> bid;
    std::optional<double> ask;
    std::optional<double> markPrice;
    std::optional<std::int64_t> date;
};

// Prices are held as doubles and counts, time and direction as 64-bit integers; the Integer and
// StrictNumber entries in the table below have to match these types.
struct TradeWire {
    std::optional<std::string> symbol;
    std::optional<double> last;
    std::optional<std::int64_t> volume;
    std::optional<std::int64_t> quantity;
    std::optional<std::int64_t> time;
    std::optional<std::int64_t> lastDirection;
};

// `quantity` also occurs in TradeWire; the two are separate members with separate table entries,
// and a change to one leaves the other alone.
struct SummaryWire {
    std::optional<std::string> symbol;
    std::optional<double> dayHigh;
    std::optional<double> dayLow;
    std::optional<double> dayOpen;
    std::optional<double> dayClosePrice;
    std::optional<double> prevDayClose;
    std::optional<std::int64_t> openInterest;
    std::optional<std::int64_t> quantity;
};

// This table serves a record declared outside this header. The id is its one required member and
// is taken as any JSON value, so it may be a number or a string; the others may be missing.
constexpr auto json_fields(std::type_identity<DxTradeAccount>) {
    using namespace json;
    using R = DxTradeAccount;
    return std::tuple{
        required<AnyValue>("id", &R::id),
        field<Text>("accountCode", &R::accountCode),
        field<Flag>("paperMoney", &R::paperMoney),
        field<Text>("cashType", &R::cashType),
        field<TextList>("tradeAssetTypes", &R::tradeAssetTypes),
        field<Text>("currency", &R::currency),
    };
}

// Record and RecordList decode nested objects, so this table leans on the DxTradeAccount table
// above: an entry of availableAccounts has to satisfy that one, its required id included.
constexpr auto json_fields(std::type_identity<AccountsBody>) {
    using namespace json;
    using R = AccountsBody;
    return std::tuple{
        field<Record>("currentAccount", &R::currentAccount),
        field<RecordList>("availableAccounts", &R::availableAccounts),
    };
}

constexpr auto json_fields(std::type_identity<AccountMetricsBody>) {
    using namespace json;
    // A one-entry tuple, not a bare field, so that it has the same shape as the longer tables.
    return std::tuple{field<Record>("allMetrics", &AccountMetricsBody::allMetrics)};
}

constexpr auto json_fields(std::type_identity<ShortLocateDestinationsBody>) {
    using namespace json;
    return std::tuple{
        field<TextList>("destinationCodes", &ShortLocateDestinationsBody::destinationCodes)};
}

constexpr auto json_fields(std::type_identity<QuoteWire>) {
    using namespace json;
    using R = QuoteWire;
    // The names are the keys as they stand in the JSON and are case-sensitive text; renaming a
    // struct member must not change them.
    return std::tuple{
        field<Text>("symbol", &R::symbol),
        field<StrictNumber>("bid", &R::bid),
        field<StrictNumber>("ask", &R::ask),
        field<StrictNumber>("markPrice", &R::markPrice),
        field<Integer>("date", &R::date),
    };
}

constexpr auto json_fields(std::type_identity<TradeWire>) {
    using namespace json;
    using R = TradeWire;
    return std::tuple{
        field<Text>("symbol", &R::symbol),
        field<StrictNumber>("last", &R::last),
        field<Integer>("volume", &R::volume),
        field<Integer>("quantity", &R::quantity),
        field<Integer>("time", &R::time),
        field<Integer>("lastDirection", &R::lastDirection),
    };
}

constexpr auto json_fields(std::type_identity<SummaryWire>) {
    using namespace json;
    using R = SummaryWire;
    return std::tuple{
        field<Text>("symbol", &R::symbol),
        field<StrictNumber>("dayHigh", &R::dayHigh),
        field<StrictNumber>("dayLow", &R::dayLow),
        field<StrictNumber>("dayOpen", &R::dayOpen),
        field<StrictNumber>("dayClosePrice", &R::dayClosePrice),
        field<StrictNumber>("prevDayClose", &R::prevDayClose),
        field<Integer>("openInterest", &R::openInterest),
        field<Integer>("quantity", &R::quantity),
    };
}

}  // namespace qvdesk::dxtrade
