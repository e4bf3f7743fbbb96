// Envelopes to message kinds: classification by `type`, body decoding, order completion.
// One template serves both the value tree (into_message) and simdjson elements (the frame path).
#include "dxtrade/push/detail.hpp"

#include <fmt/format.h>

#include "qvdesk/core/json_simdjson.hpp"
#include "dxtrade/push/wire.hpp"

namespace qvdesk::dxtrade {

namespace {

using json::detail::Adapter;
using json::detail::Kind;

// Turns one envelope, given as type, account id and body, into a typed push message. Both entry
// points, one for value trees and one for simdjson elements, run the same classify_impl, which
// picks a decoder by the exact type string. Orders get some of their missing fields filled in
// after decoding, while quotes and trades go straight into price quotes. A body that does not
// decode is no error to the caller: it comes back as msg::Other with its content, as an unknown
// type does.
bool push_debug() { return detail::push_debug_enabled(); }

// Gives the account id as text whichever JSON kind it arrives in. Strings come out without quotes,
// null becomes empty and 12345 becomes "12345"; only the remaining kinds need a tree, which
// value_to_string then renders.
template <class E>
std::string account_text(const E& e) {
    using A = Adapter<E>;
    switch (A::kind(e)) {
    case Kind::null: return {};
    case Kind::string: return std::string(A::get_string(e));
    case Kind::int64: return std::to_string(A::get_int64(e));
    case Kind::uint64: return std::to_string(A::get_uint64(e));
    default: return value_to_string(A::to_tree(e));
    }
}

template <class E>
JsonValue tree(const E& e) {
    return Adapter<E>::to_tree(e);
}

// The id of ACCOUNT_SWITCHED: the body's `accountId` when it is a string (the last one of a
// repeated key), else empty.
template <class E>
std::string switched_id(const E& body) {
    using A = Adapter<E>;
    if (A::kind(body) != Kind::object) return {};
    std::string id;
    A::each_member(body, [&](std::string_view key, const E& child) {
        if (key == "accountId") {
            // The scan goes on after a hit, so a later value replaces an earlier one even when it
            // is no string: "A" followed by 7 ends as empty.
            id = A::kind(child) == Kind::string ? std::string(A::get_string(child)) : std::string();
        }
        return true;
    });
    return id;
}

// Fills only fields the platform left out; a value that arrived is not overwritten.
void complete_order(Order& order, const std::string& account) {
    // With no account id on the envelope the field stays unset instead of holding an empty string.
    if (!order.account && !account.empty()) order.account = account;
    if (!order.instrument && order.instruments && order.instruments->is_object() &&
        !order.instruments->empty()) {
        // The tree keeps keys in ascending byte order: the first is the smallest.
        order.instrument = order.instruments->begin().key();
    }
    // The sign of the quantity decides: -5 gives SELL, 5 gives BUY, and so does 0.
    if (!order.side && order.quantity) order.side = *order.quantity < 0 ? "SELL" : "BUY";
    if (!order.tif) order.tif = order.timeInForce;
    if (!order.issueTime && order.createdTime) order.issueTime = epoch_ms_to_iso(*order.createdTime);
    // A fill time takes precedence over a modification time; with neither, the field stays unset.
    if (!order.transactionTime) {
        if (order.lastFillTime) {
            order.transactionTime = epoch_ms_to_iso(*order.lastFillTime);
        } else if (order.modifiedTime) {
            order.transactionTime = epoch_ms_to_iso(*order.modifiedTime);
        }
    }
}

// A QUOTE or TRADE body (an array of wire records) straight to price quotes: each element is
// decoded into one reused wire record, and those without a symbol are left out. Fails as
// decode_list<Wire> would, on the first element that does not decode.
template <class Wire, class E>
[[nodiscard]] Result<std::vector<PriceQuote>> decode_quotes(const E& body) {
    using A = Adapter<E>;
    json::detail::Failure failure;
    // An absent body arrives as null and so fails here too.
    if (A::kind(body) != Kind::array) {
        json::detail::fail(failure, json::detail::Decoder<json::RecordList>::expected, body);
        return std::unexpected(failure.to_error());
    }
    std::vector<PriceQuote> quotes;
    quotes.reserve(A::array_size(body));
    Wire wire;
    const bool ok = A::each_element(body, [&](std::size_t index, const E& child) {
        // Resetting the reused record keeps a field that this element omits from showing the
        // previous element's value.
        wire = Wire{};
        if (!json::detail::decode_record_into(child, wire, failure)) {
            failure.prepend_index(index);
            // Stopping here drops the quotes gathered so far: if the element at index 3 is bad,
            // the caller gets an error naming that index and no quotes.
            return false;
        }
        if (!wire.symbol) return true;
        PriceQuote& quote = quotes.emplace_back();
        quote.symbol = std::move(*wire.symbol);
        // Quotes use the mark price as last; trades carry only last and time, so bid and ask keep
        // their defaults.
        if constexpr (std::is_same_v<Wire, QuoteWire>) {
            quote.bid = wire.bid;
            quote.ask = wire.ask;
            quote.last = wire.markPrice;
            quote.time = wire.date;
        } else {
            quote.last = wire.last;
            quote.time = wire.time;
        }
        return true;
    });
    if (!ok) return std::unexpected(failure.to_error());
    return quotes;
}

// Copies both type and body, since what is passed in may refer to parser memory that the next
// parse reuses.
template <class E>
DxTradeMessage other(std::string_view type, const E& body) {
    return msg::Other{std::string(type), tree(body)};
}

template <class E>
DxTradeMessage failed(std::string_view type, const E& body, const Error& error) {
    if (push_debug()) {
        detail::write_line(fmt::format("[ws] Failed to parse {} body: {}\n", type, error.payload()));
    }
    return other(type, body);
}

template <class E>
DxTradeMessage classify_impl(std::string_view type, const E& account_id, const E& body) {
    if (type == "ACCOUNTS") {
        auto decoded = json::decode_record<AccountsBody>(body);
        if (!decoded) return failed(type, body, decoded.error());
        return msg::Accounts{std::move(decoded->availableAccounts),
                             std::move(decoded->currentAccount)};
    }
    // This branch does not fall back to msg::Other: a body without a usable id still gives
    // AccountSwitched, with an empty id.
    if (type == "ACCOUNT_SWITCHED") {
        std::string id = switched_id(body);
        if (push_debug()) detail::write_line(fmt::format("[ws] ACCOUNT_SWITCHED to {}\n", id));
        return msg::AccountSwitched{std::move(id)};
    }
    if (type == "ACCOUNT_METRICS") {
        auto decoded = json::decode_record<AccountMetricsBody>(body);
        if (!decoded) return failed(type, body, decoded.error());
        // No decode error occurred here, so the message becomes msg::Other without a failure line.
        if (!decoded->allMetrics) return other(type, body);
        return msg::AccountMetrics{*decoded->allMetrics, account_text(account_id)};
    }
    if (type == "ORDERS") {
        // Logged before decoding, so a body that then fails can still be seen whole; the guard
        // spares building the tree otherwise.
        if (push_debug()) {
            detail::write_line(fmt::format("[ws] ORDERS raw body: {}\n", detail::compact(tree(body))));
        }
        auto decoded = json::decode_list<Order>(body);
        if (!decoded) return failed(type, body, decoded.error());
        std::string account = account_text(account_id);
        // Must run before the account is moved into the message below, as orders without their own
        // account copy it.
        for (Order& order : *decoded) complete_order(order, account);
        return msg::Orders{std::move(account), std::move(*decoded)};
    }
    if (type == "POSITIONS") {
        if (push_debug()) {
            detail::write_line(
                fmt::format("[ws] POSITIONS raw body: {}\n", detail::compact(tree(body))));
        }
        auto decoded = json::decode_list<Position>(body);
        if (!decoded) return failed(type, body, decoded.error());
        return msg::Positions{account_text(account_id), std::move(*decoded)};
    }
    if (type == "QUOTE") {
        auto decoded = decode_quotes<QuoteWire>(body);
        if (!decoded) return failed(type, body, decoded.error());
        return msg::Quote{std::move(*decoded)};
    }
    if (type == "TRADE") {
        auto decoded = decode_quotes<TradeWire>(body);
        if (!decoded) return failed(type, body, decoded.error());
        return msg::Trade{std::move(*decoded)};
    }
    if (type == "SUMMARY") {
        auto decoded = json::decode_list<SummaryWire>(body);
        if (!decoded) return failed(type, body, decoded.error());
        return msg::Summary{};
    }
    if (type == "SHORT_LOCATE_DESTINATIONS") {
        auto decoded = json::decode_record<ShortLocateDestinationsBody>(body);
        if (!decoded) return failed(type, body, decoded.error());
        return msg::ShortLocateDestinations{std::move(decoded->destinationCodes)};
    }
    if (type == "INSTRUMENTS") {
        auto decoded = json::decode_list<Instrument>(body);
        if (!decoded) return failed(type, body, decoded.error());
        return msg::Instruments{std::move(*decoded)};
    }
    return other(type, body);
}

}  // namespace

namespace detail {

DxTradeMessage classify(std::string_view type, const JsonValue& account_id, const JsonValue& body) {
    return classify_impl(type, account_id, body);
}

DxTradeMessage classify(std::string_view type, simdjson::dom::element account_id,
                        simdjson::dom::element body) {
    return classify_impl(type, account_id, body);
}

}  // namespace detail

DxTradeMessage into_message(WsEnvelope envelope) {
    return detail::classify(envelope.type, envelope.accountId, envelope.body);
}

}  // namespace qvdesk::dxtrade
