#pragma once
// Pieces of the DXtrade REST requests (requests.cpp): request ids from random version-4 UUIDs,
// the JSON bodies the platform receives, and the suggest answer's records.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "qvdesk/core/error.hpp"
#include "qvdesk/core/json_decode.hpp"
#include "qvdesk/core/order.hpp"
#include "qvdesk/core/types.hpp"

namespace qvdesk::dxtrade {

// A version-4 UUID as its 16 bytes, in the order of its text form.
using Uuid = std::array<std::uint8_t, 16>;

// 16 bytes of the kernel's randomness (getrandom) with the version and variant bits set.
// IoError only when the kernel gives none. Thread-safe.
[[nodiscard]] Result<Uuid> random_uuid();

// The hyphenated lower-case text form, 8-4-4-4-12.
std::string uuid_text(const Uuid& uuid);

// The UUID read as an unsigned 128-bit big-endian integer, mod 9000, plus 1000: 1000..9999.
int request_number(const Uuid& uuid);

// The instrument id as a signed 64-bit integer: an optional "+" or "-", then decimal digits
// only, within range; nothing otherwise (the empty text too).
std::optional<std::int64_t> parse_instrument_id(std::string_view text);

// The signed order quantity as the platform takes it: the magnitude, negated when side is
// exactly "SELL"; a whole non-zero value as an integer (saturated at the 64-bit limits, an
// infinity counting as whole), zero as 0.0, any other value as a float, NaN as null.
JsonValue order_quantity(double quantity, std::string_view side);

// The order body for the ticket, compact, members in name order; "accountId" is the ticket's
// account. JsonError when a text is not valid UTF-8.
[[nodiscard]] Result<std::string> order_body(const OrderTicket& ticket,
                                             std::string_view request_id);

// Before connecting: every number of the ticket goes into the body as the value shown (a whole
// quantity below 2^63 in magnitude, an instrument id that is an integer); ConfigError naming
// the field otherwise.
[[nodiscard]] Status check_order(const OrderTicket& ticket);

// Before connecting: an order chain id is any text but the empty one.
[[nodiscard]] Status check_order_id(std::string_view order_id);

// The close body, compact; "accountId" is left out when there is no account.
[[nodiscard]] Result<std::string> close_body(const std::optional<std::string>& account_id,
                                             std::string_view position_code,
                                             std::string_view symbol,
                                             std::string_view request_id);

// One element of the suggest answer.
struct DxTradeSuggest {
    std::optional<JsonValue> id;  // any value; null counts as absent
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> type;
};

// The suggest answer: an absent "suggests" is the empty list, a null one an error.
struct SuggestResponse {
    std::vector<DxTradeSuggest> suggests;
};

constexpr auto json_fields(std::type_identity<DxTradeSuggest>) {
    using namespace json;
    using R = DxTradeSuggest;
    return std::tuple{
        field<AnyValue>("id", &R::id),
        field<Text>("name", &R::name),
        field<Text>("description", &R::description),
        field<Text>("type", &R::type),
    };
}

constexpr auto json_fields(std::type_identity<SuggestResponse>) {
    using namespace json;
    return std::tuple{field<RecordList>("suggests", &SuggestResponse::suggests)};
}

// The suggest answer's text as symbol hits (ids of any JSON kind as text). IoError "Failed to
// read JSON: {}" when it is not strict JSON or not of the suggest answer's shape.
[[nodiscard]] Result<std::vector<SymbolSuggest>> read_suggest_answer(std::string_view text);

// The instrument answer's text; IoError "Failed to read JSON: {}" as above.
[[nodiscard]] Result<Instrument> read_instrument_answer(std::string_view text);

}  // namespace qvdesk::dxtrade
