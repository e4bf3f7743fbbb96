/*
 * Turns JSON values and millisecond timestamps into core types and text, and core records back
 * into JSON. The two decoders fold a failed decode into an absent value, so their callers cannot
 * tell the two apart. A timestamp is split into a day number and a second of that day, and the
 * calendar arithmetic turns the day into a UTC date; a time that cannot be shown gives an empty
 * string. write_order_json goes through the to_json_object overload and returns the JSON library's
 * exceptions as errors.
 */
#include "qvdesk/core/types.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "qvdesk/core/json_decode.hpp"

namespace qvdesk {

std::optional<double> nan_as_none(const JsonValue& value) {
    auto decoded = json::decode_value<json::LenientNumber, double>(value);
    return decoded ? *decoded : std::nullopt;
}

std::optional<std::string> string_or_number(const JsonValue& value) {
    auto decoded = json::decode_value<json::TextOrNumber, std::string>(value);
    return decoded ? *std::move(decoded) : std::nullopt;
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (Howard Hinnant's algorithms).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Counting the year from March puts the leap day last, so the month formula need not know
    // about leap years: 1 March is doy 0 and 29 February is doy 365. For 1970-01-01, y becomes
    // 1969, era 4, yoe 369, doy 306 and doe 135080, and the result is 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

constexpr Civil civil_from_days(std::int64_t z) {
    z += 719468;
    // Subtracting 146096 first makes the division round down for negative z, so doe stays within
    // 0..146096.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

constexpr std::int64_t k_first_day = days_from_civil(-262143, 1, 1);
constexpr std::int64_t k_last_day = days_from_civil(262142, 12, 31);

}  // namespace

std::string epoch_ms_to_iso(std::int64_t ms) {
    const std::int64_t s = ms / 1000;
    const std::int64_t r = ms - 1000 * s;
    // Division truncates toward zero, so a time before 1970 with a part second leaves a negative
    // remainder and gives an empty string: -1500 does, while -1000 becomes 1969-12-31T23:59:59Z.
    // From 1970 on the part second is dropped.
    if (r < 0) return {};
    std::int64_t day = s / 86400;
    std::int64_t second = s - 86400 * day;
    if (second < 0) {
        --day;
        second += 86400;
    }
    if (day < k_first_day || day > k_last_day) return {};
    const Civil date = civil_from_days(day);
    if (date.year < 0 || date.year > 9999) {
        // Years outside 0000..9999 never come from the platform; they get a sign or more digits.
        const std::string year =
            date.year < 0 ? fmt::format("-{:04}", -date.year) : fmt::format("{:04}", date.year);
        return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, date.month, date.day,
                           second / 3600, second / 60 % 60, second % 60);
    }
    // Written by hand: this runs twice per order of every ORDERS push message.
    char text[] = "0000-00-00T00:00:00Z";
    // Writes exactly two digits, so value must be 0..99; the branch above guarantees that for both
    // halves of the year.
    const auto put2 = [&](int at, std::int64_t value) {
        text[at] = static_cast<char>('0' + value / 10);
        text[at + 1] = static_cast<char>('0' + value % 10);
    };
    put2(0, date.year / 100);
    put2(2, date.year % 100);
    put2(5, date.month);
    put2(8, date.day);
    put2(11, second / 3600);
    put2(14, second / 60 % 60);
    put2(17, second % 60);
    return std::string(text, sizeof text - 1);
}

// The one place the core records' writers are instantiated.
OrderedJson to_json_object(const Order& order) { return json::write_record(order); }
OrderedJson to_json_object(const Position& position) { return json::write_record(position); }
OrderedJson to_json_object(const AccountMetrics& metrics) { return json::write_record(metrics); }
OrderedJson to_json_object(const Account& account) { return json::write_record(account); }
OrderedJson to_json_object(const Instrument& instrument) { return json::write_record(instrument); }
OrderedJson to_json_object(const PriceQuote& quote) { return json::write_record(quote); }
OrderedJson to_json_object(const SymbolSuggest& suggest) { return json::write_record(suggest); }

Result<std::string> write_order_json(const Order& order, int indent) {
    try {
        // Any negative indent becomes -1, the library's compact form. dump throws on text that is
        // not valid UTF-8.
        return to_json_object(order).dump(indent < 0 ? -1 : indent);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(Error::json(e.what()));
    }
}

}  // namespace qvdesk
