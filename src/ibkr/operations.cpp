#include "ibkr/operations.hpp"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "ibkr/handle.hpp"
#include "ibkr/snapshots.hpp"
#include "ibkr/tws/decode.hpp"
#include "ibkr/tws/encode.hpp"
#include "ibkr/tws/fields.hpp"

namespace qvdesk::ibkr {

namespace {

using Clock = std::chrono::steady_clock;

template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(Error::config(fmt::format(format, std::forward<Args>(args)...)));
}

std::string error_text(const tws::Notice& notice) {
    return fmt::format("error {}: {}", notice.code, notice.message);
}

// TWS's first word on a placed order: its open order or status means accepted, an error notice
// for its id (not a warning) means rejected. Anything else on the stream is someone else's.
struct Acceptance {
    enum class Kind { accepted, rejected, unknown } kind = Kind::accepted;
    std::string text;  // rejected: TWS's words; unknown: what happened instead of an answer
};

Acceptance await_acceptance(tws::Subscription<tws::OrderItem>& answers, std::int64_t order_id,
                            std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (auto item = answers.next_until(deadline)) {
        if (const auto* open = std::get_if<tws::OpenOrder>(&*item)) {
            if (open->orderId == order_id) return {};
        } else if (const auto* status = std::get_if<tws::OrderStatus>(&*item)) {
            if (status->orderId == order_id) return {};
        } else if (const auto* notice = std::get_if<tws::Notice>(&*item)) {
            if (notice->id == order_id && !tws::is_notice(*notice)) {
                return {Acceptance::Kind::rejected, error_text(*notice)};
            }
        }
    }
    if (answers.ended()) {
        return {Acceptance::Kind::unknown, "the TWS connection closed before TWS answered"};
    }
    return {Acceptance::Kind::unknown, fmt::format("no answer from TWS within {} ms", limit.count())};
}

}  // namespace

std::string security_type_name(std::string_view code) {
    static constexpr std::pair<std::string_view, std::string_view> k_names[] = {
        {"STK", "Stock"},       {"OPT", "Option"},    {"FUT", "Future"},
        {"IND", "Index"},       {"FOP", "FuturesOption"}, {"CASH", "ForexPair"},
        {"BAG", "Spread"},      {"WAR", "Warrant"},   {"BOND", "Bond"},
        {"CMDTY", "Commodity"}, {"NEWS", "News"},     {"FUND", "MutualFund"},
        {"CRYPTO", "Crypto"},   {"CFD", "CFD"},
    };
    for (const auto& [known, name] : k_names) {
        if (code == known) return std::string(name);
    }
    return fmt::format("Other(\"{}\")", code);
}

std::optional<std::int32_t> parse_order_id(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    const std::uint64_t limit =
        static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) + (negative ? 1 : 0);
    if (magnitude > limit) return std::nullopt;
    const auto value = static_cast<std::int64_t>(magnitude);
    return static_cast<std::int32_t>(negative ? -value : value);
}

Result<tws::OrderRequest> order_request(std::string_view side, double quantity,
                                        std::string_view order_type,
                                        std::optional<double> limit_price,
                                        std::string_view time_in_force) {
    tws::OrderRequest order;
    order.action = side == "BUY" ? "BUY" : "SELL";
    order.totalQuantity = quantity;
    if (order_type == "MARKET") {
        order.orderType = "MKT";
    } else if (order_type == "LIMIT") {
        if (!limit_price) return fail("Limit price required for LIMIT orders");
        order.orderType = "LMT";
        order.lmtPrice = *limit_price;
    } else {
        return fail("Unsupported order type: {}", order_type);
    }
    order.tif = time_in_force == "GTC" || time_in_force == "IOC" ? std::string(time_in_force)
                                                                  : std::string("DAY");
    return order;
}

SymbolSuggest suggest_from_description(const tws::ContractDescription& description) {
    SymbolSuggest suggest;
    suggest.id = std::to_string(description.contract.conId);
    suggest.name = description.contract.symbol;
    if (!description.description.empty()) suggest.description = description.description;
    suggest.type = security_type_name(description.contract.secType);
    return suggest;
}

Instrument instrument_from_details(const tws::ContractDetails& details) {
    const tws::Contract& contract = details.contract;
    Instrument instrument;
    instrument.id = std::to_string(contract.conId);
    instrument.symbol = contract.symbol;
    // Contract details carry no contract description, so the long name stands in (present
    // even when empty).
    instrument.description = details.longName;
    instrument.type = security_type_name(contract.secType);
    instrument.currency = contract.currency;
    if (details.minTick > 0.0) instrument.priceIncrement = details.minTick;
    if (!contract.multiplier.empty()) instrument.multiplier = number_from_text(contract.multiplier);
    if (!details.tradingHours.empty()) {
        instrument.tradingHours = fmt::format("{}", fmt::join(details.tradingHours, "; "));
    }
    return instrument;
}

Status check_order(const OrderTicket& ticket) {
    auto order = order_request(ticket.side, ticket.quantity, ticket.order_type, ticket.limit_price,
                               ticket.time_in_force);
    if (!order) return std::unexpected(std::move(order.error()));
    // TWS reads the decimal text the encoder writes: it must mean the number that was shown.
    const auto sent_as_shown = [](double value) {
        const auto back = tws::parse_double(tws::format_decimal(value));
        return back && *back == value;
    };
    if (!sent_as_shown(ticket.quantity))
        return fail("quantity {} cannot be sent to TWS as it is", ticket.quantity);
    if (ticket.limit_price && !sent_as_shown(*ticket.limit_price))
        return fail("limit price {} cannot be sent to TWS as it is", *ticket.limit_price);
    if (!tws::is_printable_ascii(ticket.symbol))
        return fail("symbol must be printable ASCII for TWS: {}", ticket.symbol);
    return {};
}

Status check_order_id(std::string_view order_id) {
    if (!parse_order_id(order_id)) return fail("Invalid order ID: {}", order_id);
    return {};
}

Result<SendOutcome> IbkrHandle::place_order(const OrderTicket& ticket) {
    auto order = order_request(ticket.side, ticket.quantity, ticket.order_type, ticket.limit_price,
                               ticket.time_in_force);
    if (!order) return std::unexpected(std::move(order.error()));
    order->account = ticket.account.empty() ? account_id() : ticket.account;

    std::int64_t order_id = 0;
    tws::TwsResult<tws::Subscription<tws::OrderItem>> answers = std::unexpected(tws::ClientError{});
    {
        // Not held while waiting, so that a disconnect meanwhile closes the connection.
        auto client = this->client();
        if (!client) return std::unexpected(std::move(client.error()));
        // Opened before the order goes out, so that the first answer cannot slip past.
        answers = (*client)->order_updates();
        order_id = (*client)->next_order_id();
        if (auto sent = (*client)->place_order(order_id, tws::stock_contract(ticket.symbol), *order);
            !sent) {
            return fail("Failed to place order: {}", sent.error().message);
        }
    }
    SendOutcome outcome{.text = fmt::format("Order {} submitted", order_id),
                        .order_id = std::to_string(order_id)};
    if (!answers) return outcome;
    const Acceptance accepted = await_acceptance(*answers, order_id, answer_timeout_);
    switch (accepted.kind) {
    case Acceptance::Kind::accepted: return outcome;
    case Acceptance::Kind::rejected: return fail("Failed to place order: {}", accepted.text);
    case Acceptance::Kind::unknown:
        outcome.kind = SendOutcome::Kind::unknown;
        outcome.text = accepted.text;
        return outcome;
    }
    return outcome;
}

Result<std::string> IbkrHandle::preview_order(const OrderTicket& ticket) const {
    auto order = order_request(ticket.side, ticket.quantity, ticket.order_type, ticket.limit_price,
                               ticket.time_in_force);
    if (!order) return std::unexpected(std::move(order.error()));
    const tws::Contract contract = tws::stock_contract(ticket.symbol);
    return fmt::format(
        "symbol={} secType={} exchange={} currency={} action={} totalQuantity={} orderType={}{} "
        "tif={} account={}",
        contract.symbol, contract.secType, contract.exchange, contract.currency, order->action,
        tws::format_decimal(order->totalQuantity), order->orderType,
        order->lmtPrice ? " lmtPrice=" + tws::format_decimal(*order->lmtPrice) : std::string(),
        order->tif, ticket.account.empty() ? account_id() : ticket.account);
}

Result<SendOutcome> IbkrHandle::cancel_order(std::string_view, std::string_view order_id_text) {
    const auto order_id = parse_order_id(order_id_text);
    if (!order_id) return fail("Invalid order ID: {}", order_id_text);

    tws::TwsResult<tws::Subscription<tws::OrderItem>> replies = std::unexpected(tws::ClientError{});
    {
        auto client = this->client();
        if (!client) return std::unexpected(std::move(client.error()));
        replies = (*client)->cancel_order(*order_id);
    }
    if (!replies) return fail("Failed to cancel order: {}", replies.error().message);

    // Ends at the cancelled status or TWS's 202, at TWS's refusal, or when the stream ends (an
    // id TWS no longer knows may get no answer at all; the answer time-out bounds that wait).
    // Only TWS's word counts as cancelled: silence or a closed connection may leave the order
    // working, and a trader told otherwise would not look again.
    std::optional<tws::Notice> refusal;
    bool confirmed = false;
    const auto deadline = Clock::now() + answer_timeout_;
    while (auto item = replies->next_until(deadline)) {
        if (const auto* status = std::get_if<tws::OrderStatus>(&*item)) {
            if (status->status == "Cancelled" || status->status == "ApiCancelled") {
                refusal.reset();
                confirmed = true;
                break;
            }
        } else if (const auto* notice = std::get_if<tws::Notice>(&*item)) {
            // 202 confirms the cancel; warnings inform.
            if (notice->code == 202) {
                confirmed = true;
            } else if (!tws::is_notice(*notice)) {
                refusal = *notice;
            }
        }
    }
    const bool closed = replies->ended() && replies->cutoff() == tws::Cutoff::none;
    replies->cancel();
    if (refusal) return fail("Failed to cancel order: {}", error_text(*refusal));
    SendOutcome outcome{.text = fmt::format("Order {} cancelled", *order_id),
                        .order_id = std::to_string(*order_id)};
    if (!confirmed) {
        outcome.kind = SendOutcome::Kind::unknown;
        outcome.text = closed ? std::string("the TWS connection closed before TWS confirmed the cancel")
                              : fmt::format("no confirmation from TWS within {} ms",
                                            answer_timeout_.count());
    }
    return outcome;
}

Result<SendOutcome> IbkrHandle::close_position(std::string_view, std::string_view,
                                               std::string_view symbol) {
    return fail("Use close_symbol_position for {} instead", symbol);
}

Result<std::vector<SymbolSuggest>> IbkrHandle::search_symbol(std::string_view query) {
    auto client = this->client();
    if (!client) return std::unexpected(std::move(client.error()));
    auto found = (*client)->matching_symbols(query);
    if (!found) return fail("Symbol search failed: {}", found.error().message);
    std::vector<SymbolSuggest> suggests;
    suggests.reserve(found->size());
    for (const auto& description : *found) suggests.push_back(suggest_from_description(description));
    return suggests;
}

Result<Instrument> IbkrHandle::get_instrument_info(std::string_view symbol) {
    auto client = this->client();
    if (!client) return std::unexpected(std::move(client.error()));
    auto details = (*client)->contract_details(tws::stock_contract(symbol));
    if (!details) return fail("Contract details failed: {}", details.error().message);
    if (details->empty()) return fail("No contract found for {}", symbol);
    return instrument_from_details(details->front());
}

Result<std::vector<Position>> IbkrHandle::get_positions() {
    auto client = this->client();
    if (!client) return std::unexpected(std::move(client.error()));
    return fetch_positions(**client, account_id());
}

Result<std::vector<Order>> IbkrHandle::get_orders() {
    auto client = this->client();
    if (!client) return std::unexpected(std::move(client.error()));
    return fetch_open_orders(**client);
}

}  // namespace qvdesk::ibkr
