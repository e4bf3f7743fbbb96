#include "ibkr/types.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace qvdesk::ibkr {

Account account_from_ibkr(std::string_view code) {
    Account account;
    account.id = std::string(code);
    account.accountCode = std::string(code);
    account.currency = "USD";
    account.paperMoney = code.starts_with("DU");
    return account;
}

Order order_from_ibkr(const tws::OpenOrder& open, const tws::OrderStatus* status) {
    Order order;
    order.account = open.account;
    order.orderId = std::to_string(open.orderId);
    order.orderChainId = order.orderId;
    order.type = order_type_from_ibkr(open.orderType);
    order.instrument = open.contract.symbol;
    order.status = normalize_order_status(status ? status->status : open.status);
    order.side = side_from_ibkr(open.action);
    order.tif = tif_from_ibkr(open.tif);
    order.timeInForce = order.tif;
    order.quantity = open.totalQuantity;
    order.limitPrice = open.lmtPrice;
    if (status) {
        if (status->avgFillPrice > 0.0) order.averagePrice = status->avgFillPrice;
        order.filledQuantity = status->filled;
        order.remainingQuantity = status->remaining;
    }
    return order;
}

std::string normalize_order_status(std::string_view status) {
    if (status == "ApiPending" || status == "PendingSubmit" || status == "PreSubmitted") {
        return "PENDING";
    }
    if (status == "Submitted") return "WORKING";
    if (status == "Filled") return "FILLED";
    if (status == "Cancelled" || status == "ApiCancelled") return "CANCELLED";
    if (status == "Inactive") return "REJECTED";

    // ICU's root-locale upper-casing is the full mapping (one code point may become several)
    // without the Turkish or Lithuanian special rules.
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(status.data(), static_cast<int32_t>(status.size())));
    text.toUpper(icu::Locale::getRoot());
    std::string upper;
    text.toUTF8String(upper);
    return upper;
}

std::string order_type_from_ibkr(std::string_view order_type) {
    if (order_type == "MKT") return "MARKET";
    if (order_type == "LMT") return "LIMIT";
    if (order_type == "STP") return "STOP";
    if (order_type == "STP LMT") return "STOP_LIMIT";
    return std::string(order_type);
}

std::string side_from_ibkr(std::string_view action) {
    return action == "BUY" ? "BUY" : "SELL";
}

std::string tif_from_ibkr(std::string_view tif) {
    if (tif == "GTC" || tif == "IOC" || tif == "GTD") return std::string(tif);
    return "DAY";
}

}  // namespace qvdesk::ibkr
