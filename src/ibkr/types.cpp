#include "ibkr/types.hpp"

#include <dlfcn.h>
#include <unicode/ustring.h>
#include <unicode/uvernum.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace qvdesk::ibkr {

namespace {

// ICU's entry points carry its version ("u_strToUpper_72"); the headers' renaming gives it.
#define QVDESK_ICU_SYMBOL_TEXT(name) #name
#define QVDESK_ICU_SYMBOL(name) QVDESK_ICU_SYMBOL_TEXT(name)

// ICU is loaded on first use: only a status outside the known set needs it, and a linked ICU
// would cost every run its load time.
struct Icu {
    decltype(&u_strFromUTF8WithSub) from_utf8 = nullptr;
    decltype(&u_strToUpper) to_upper = nullptr;
    decltype(&u_strToUTF8WithSub) to_utf8 = nullptr;
};

const Icu* icu() {
    static const Icu loaded = [] {
        Icu lib;
        // Never closed; the soname is the one the headers belong to.
        void* handle = ::dlopen("libicuuc.so." U_ICU_VERSION_SHORT, RTLD_NOW | RTLD_LOCAL);
        if (!handle) return lib;
        lib.from_utf8 = reinterpret_cast<decltype(lib.from_utf8)>(
            ::dlsym(handle, QVDESK_ICU_SYMBOL(u_strFromUTF8WithSub)));
        lib.to_upper =
            reinterpret_cast<decltype(lib.to_upper)>(::dlsym(handle, QVDESK_ICU_SYMBOL(u_strToUpper)));
        lib.to_utf8 = reinterpret_cast<decltype(lib.to_utf8)>(
            ::dlsym(handle, QVDESK_ICU_SYMBOL(u_strToUTF8WithSub)));
        return lib;
    }();
    return loaded.from_utf8 && loaded.to_upper && loaded.to_utf8 ? &loaded : nullptr;
}

// Runs an ICU conversion into `out`, growing it once when ICU asks for more room.
template <class Char, class Call>
bool convert(std::vector<Char>& out, Call call) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode error = U_ZERO_ERROR;
        const std::int32_t length = call(out.data(), static_cast<std::int32_t>(out.size()), &error);
        if (error == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(length) + 1, Char{});
            continue;
        }
        if (U_FAILURE(error)) return false;
        out.resize(static_cast<std::size_t>(length));
        return true;
    }
    return false;
}

// Root-locale full upper-casing, as icu::UnicodeString::fromUTF8 (ill-formed input becomes
// U+FFFD), toUpper(Locale::getRoot()) and toUTF8String do it.
std::optional<std::string> icu_upper(std::string_view text) {
    const Icu* lib = icu();
    if (!lib) return std::nullopt;
    std::vector<UChar> source(text.size() + 1);
    if (!convert(source, [&](UChar* out, std::int32_t capacity, UErrorCode* error) {
            std::int32_t length = 0;
            lib->from_utf8(out, capacity, &length, text.data(),
                           static_cast<std::int32_t>(text.size()), 0xFFFD, nullptr, error);
            return length;
        }))
        return std::nullopt;
    std::vector<UChar> upper(source.size() + 16);
    if (!convert(upper, [&](UChar* out, std::int32_t capacity, UErrorCode* error) {
            return lib->to_upper(out, capacity, source.data(),
                                 static_cast<std::int32_t>(source.size()), "", error);
        }))
        return std::nullopt;
    std::vector<char> utf8(upper.size() * 3 + 1);
    if (!convert(utf8, [&](char* out, std::int32_t capacity, UErrorCode* error) {
            std::int32_t length = 0;
            lib->to_utf8(out, capacity, &length, upper.data(),
                         static_cast<std::int32_t>(upper.size()), 0xFFFD, nullptr, error);
            return length;
        }))
        return std::nullopt;
    return std::string(utf8.begin(), utf8.end());
}

std::string unicode_upper(std::string_view text) {
    if (auto upper = icu_upper(text)) return *std::move(upper);
    // Without ICU (not installed), ASCII letters at least.
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

}  // namespace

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
    return unicode_upper(status);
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
