#include "qvdesk/core/types.hpp"

#include <fmt/format.h>

#include <cmath>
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

namespace {

using Ordered = OrderedJson;

template <class T>
Ordered optional_value(const std::optional<T>& value) {
    if (!value) return nullptr;
    if constexpr (std::is_same_v<T, double>) {
        // nlohmann writes non-finite numbers as null already; say so rather than rely on it.
        if (!std::isfinite(*value)) return nullptr;
    }
    return Ordered(*value);
}

Ordered leg_object(const OrderLeg& leg) {
    Ordered out = Ordered::object();
    out["instrument"] = optional_value(leg.instrument);
    out["positionEffect"] = optional_value(leg.positionEffect);
    out["price"] = optional_value(leg.price);
    out["legRatio"] = optional_value(leg.legRatio);
    out["quantity"] = optional_value(leg.quantity);
    out["filledQuantity"] = optional_value(leg.filledQuantity);
    out["remainingQuantity"] = optional_value(leg.remainingQuantity);
    out["averagePrice"] = optional_value(leg.averagePrice);
    return out;
}

}  // namespace

OrderedJson to_json_object(const Order& order) {
    Ordered out = Ordered::object();
    out["account"] = optional_value(order.account);
    out["orderId"] = optional_value(order.orderId);
    out["orderCode"] = optional_value(order.orderCode);
    out["version"] = optional_value(order.version);
    out["clientOrderId"] = optional_value(order.clientOrderId);
    out["actionCode"] = optional_value(order.actionCode);
    out["legCount"] = optional_value(order.legCount);
    out["type"] = optional_value(order.type);
    out["instrument"] = optional_value(order.instrument);
    out["status"] = optional_value(order.status);
    out["finalStatus"] = optional_value(order.finalStatus);
    out["side"] = optional_value(order.side);
    out["tif"] = optional_value(order.tif);
    if (order.legs) {
        Ordered legs = Ordered::array();
        for (const OrderLeg& leg : *order.legs) legs.push_back(leg_object(leg));
        out["legs"] = std::move(legs);
    } else {
        out["legs"] = nullptr;
    }
    out["issueTime"] = optional_value(order.issueTime);
    out["transactionTime"] = optional_value(order.transactionTime);
    out["orderChainId"] = optional_value(order.orderChainId);
    out["quantity"] = optional_value(order.quantity);
    out["limitPrice"] = optional_value(order.limitPrice);
    out["averagePrice"] = optional_value(order.averagePrice);
    out["filledQuantity"] = optional_value(order.filledQuantity);
    out["remainingQuantity"] = optional_value(order.remainingQuantity);
    out["timeInForce"] = optional_value(order.timeInForce);
    return out;
}

OrderedJson to_json_object(const Position& position) {
    Ordered out = Ordered::object();
    out["uid"] = optional_value(position.uid);
    out["accountId"] = optional_value(position.accountId);
    if (position.positionKey) {
        Ordered key = Ordered::object();
        key["instrumentId"] = optional_value(position.positionKey->instrumentId);
        key["positionCode"] = optional_value(position.positionKey->positionCode);
        out["positionKey"] = std::move(key);
    } else {
        out["positionKey"] = nullptr;
    }
    out["quantity"] = optional_value(position.quantity);
    out["cost"] = optional_value(position.cost);
    out["costBasis"] = optional_value(position.costBasis);
    out["openCost"] = optional_value(position.openCost);
    out["marginRate"] = optional_value(position.marginRate);
    out["time"] = optional_value(position.time);
    out["modifiedTime"] = optional_value(position.modifiedTime);
    out["userLogin"] = optional_value(position.userLogin);
    out["takeProfit"] = optional_value(position.takeProfit);
    out["stopLoss"] = optional_value(position.stopLoss);
    out["symbol"] = optional_value(position.symbol);
    return out;
}

OrderedJson to_json_object(const AccountMetrics& metrics) {
    Ordered out = Ordered::object();
    out["availableFunds"] = optional_value(metrics.availableFunds);
    out["openPl"] = optional_value(metrics.openPl);
    out["equity"] = optional_value(metrics.equity);
    out["initialMargin"] = optional_value(metrics.initialMargin);
    out["maintenanceMargin"] = optional_value(metrics.maintenanceMargin);
    out["netLiquidation"] = optional_value(metrics.netLiquidation);
    out["cashWithoutLoan"] = optional_value(metrics.cashWithoutLoan);
    out["stockBuyingPower"] = optional_value(metrics.stockBuyingPower);
    out["settledFunds"] = optional_value(metrics.settledFunds);
    out["dayClosedPl"] = optional_value(metrics.dayClosedPl);
    out["dayNetPl"] = optional_value(metrics.dayNetPl);
    out["dayOpenPl"] = optional_value(metrics.dayOpenPl);
    return out;
}

OrderedJson to_json_object(const Account& account) {
    Ordered out = Ordered::object();
    out["id"] = account.id;
    out["accountCode"] = optional_value(account.accountCode);
    out["cashType"] = optional_value(account.cashType);
    out["tradeAssetTypes"] = optional_value(account.tradeAssetTypes);
    out["currency"] = optional_value(account.currency);
    out["paperMoney"] = optional_value(account.paperMoney);
    return out;
}

OrderedJson to_json_object(const Instrument& instrument) {
    Ordered out = Ordered::object();
    out["id"] = optional_value(instrument.id);
    out["symbol"] = optional_value(instrument.symbol);
    out["description"] = optional_value(instrument.description);
    out["type"] = optional_value(instrument.type);
    out["subtype"] = optional_value(instrument.subtype);
    out["currency"] = optional_value(instrument.currency);
    out["currencyPrecision"] = optional_value(instrument.currencyPrecision);
    out["precision"] = optional_value(instrument.precision);
    out["pipsSize"] = optional_value(instrument.pipsSize);
    out["quantityIncrement"] = optional_value(instrument.quantityIncrement);
    out["quantityPrecision"] = optional_value(instrument.quantityPrecision);
    out["priceIncrement"] = optional_value(instrument.priceIncrement);
    out["lotSize"] = optional_value(instrument.lotSize);
    out["multiplier"] = optional_value(instrument.multiplier);
    out["open"] = optional_value(instrument.open);
    out["tradingHours"] = optional_value(instrument.tradingHours);
    out["additionalFields"] = optional_value(instrument.additionalFields);
    return out;
}

OrderedJson to_json_object(const PriceQuote& quote) {
    Ordered out = Ordered::object();
    out["symbol"] = quote.symbol;
    out["bid"] = optional_value(quote.bid);
    out["ask"] = optional_value(quote.ask);
    out["last"] = optional_value(quote.last);
    out["time"] = optional_value(quote.time);
    return out;
}

OrderedJson to_json_object(const SymbolSuggest& suggest) {
    Ordered out = Ordered::object();
    out["id"] = optional_value(suggest.id);
    out["name"] = optional_value(suggest.name);
    out["description"] = optional_value(suggest.description);
    out["type"] = optional_value(suggest.type);
    return out;
}

Result<std::string> write_order_json(const Order& order, int indent) {
    try {
        return to_json_object(order).dump(indent < 0 ? -1 : indent);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(Error::json(e.what()));
    }
}

}  // namespace qvdesk
