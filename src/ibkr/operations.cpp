#include "ibkr/operations.hpp"

#include <charconv>
#include <cmath>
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
#include "qvdesk/core/terminal.hpp"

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

// How long to wait for the other half of a refusal: TWS sends the error and the failing status
// of a refused order one right after the other, in either order.
constexpr std::chrono::milliseconds k_reason_grace{1500};

// An order status as the answer to a placed order: taken (working, held or filled), refused, or
// not yet either (ApiPending, PendingCancel, a text of a newer TWS).
enum class Verdict { accepts, refuses, undecided };

Verdict verdict_of(std::string_view status) {
    if (status == "Submitted" || status == "PreSubmitted" || status == "PendingSubmit" ||
        status == "Filled")
        return Verdict::accepts;
    if (status == "Inactive" || status == "Cancelled" || status == "ApiCancelled")
        return Verdict::refuses;
    return Verdict::undecided;
}

// What TWS said about a placed order before it took or refused it, on standard error: a held
// order's reason or a price cap would otherwise go unseen.
void report_order_message(std::int64_t order_id, const tws::Notice& notice) {
    write_diagnostic_line(
        fmt::format("[ibkr] TWS on order {}: {}", order_id, error_text(notice)));
}

// TWS's first word on a placed order, judged by the order's status: Submitted, PreSubmitted,
// PendingSubmit and Filled take it; Inactive, Cancelled and ApiCancelled refuse it, with the
// error that came with them. An error on its own refuses it once no status followed within the
// grace. Anything else on the stream is someone else's.
struct Acceptance {
    enum class Kind { accepted, rejected, unknown } kind = Kind::accepted;
    std::string text;  // rejected: TWS's words; unknown: what happened instead of an answer
};

// TWS's last error about the connection, as a clause for a text about its end.
std::string last_word(const std::weak_ptr<tws::Client>& client) {
    const auto held = client.lock();
    const auto last = held ? held->connection_error() : std::nullopt;
    return last ? fmt::format(" (TWS's last word on the connection: {})", error_text(*last))
                : std::string();
}

Acceptance await_acceptance(tws::Subscription<tws::OrderItem>& answers,
                            const std::weak_ptr<tws::Client>& client, std::int64_t order_id,
                            std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::optional<Clock::time_point> decide_by;  // set by the first half of a refusal
    std::optional<tws::Notice> error;
    std::optional<std::string> refused;  // the refusing status
    std::optional<std::string> pending;  // the last undecided status
    const auto refusal = [&]() -> Acceptance {
        std::string text;
        if (refused) {
            text = error ? fmt::format("TWS marked order {} {}: {}", order_id, *refused,
                                       error_text(*error))
                         : fmt::format("TWS marked order {} {} without giving a reason", order_id,
                                       *refused);
        } else {
            text = error_text(*error);
        }
        return {Acceptance::Kind::rejected, std::move(text)};
    };
    const auto on_status = [&](const std::string& status) -> std::optional<Acceptance> {
        switch (verdict_of(status)) {
            case Verdict::accepts:
                if (refused) return std::nullopt;  // the first verdict stands
                if (error) report_order_message(order_id, *error);
                return Acceptance{};
            case Verdict::refuses:
                if (refused) return std::nullopt;
                refused = status;
                if (error) return refusal();
                decide_by = std::min(deadline, Clock::now() + k_reason_grace);
                return std::nullopt;
            case Verdict::undecided: pending = status; return std::nullopt;
        }
        return std::nullopt;
    };
    while (auto item = answers.next_until(decide_by.value_or(deadline))) {
        std::optional<Acceptance> verdict;
        if (const auto* open = std::get_if<tws::OpenOrder>(&*item)) {
            if (open->orderId == order_id) verdict = on_status(open->status);
        } else if (const auto* status = std::get_if<tws::OrderStatus>(&*item)) {
            if (status->orderId == order_id) verdict = on_status(status->status);
        } else if (const auto* notice = std::get_if<tws::Notice>(&*item)) {
            if (notice->id != order_id) continue;
            if (tws::is_notice(*notice)) {
                report_order_message(order_id, *notice);
            } else if (!error) {
                error = *notice;
                if (refused) return refusal();
                decide_by = std::min(deadline, Clock::now() + k_reason_grace);
            } else {
                report_order_message(order_id, *notice);
            }
        }
        if (verdict) return *verdict;
    }
    if (refused || error) return refusal();
    if (answers.ended()) {
        std::string text =
            pending ? fmt::format("TWS reported the order as {}, then the TWS connection closed",
                                  *pending)
                    : std::string("the TWS connection closed after the order was sent, before "
                                  "TWS answered");
        return {Acceptance::Kind::unknown, text + last_word(client)};
    }
    if (pending) {
        return {Acceptance::Kind::unknown,
                fmt::format("TWS reported the order as {} and then nothing more within {}",
                            *pending, tws::duration_text(limit))};
    }
    return {Acceptance::Kind::unknown,
            fmt::format("no answer from TWS within {} of sending the order",
                        tws::duration_text(limit))};
}

// TWS binds an order to the client id that placed it, and to any other id the order is
// unknown (10147). When the open orders show the id under another client, the failure says so.
std::string owner_hint(tws::Client& client, std::int64_t order_id) {
    auto answers = client.all_open_orders();
    if (!answers) return {};
    std::optional<std::int64_t> owner;
    while (auto item = answers->next()) {
        const auto* open = std::get_if<tws::OpenOrder>(&*item);
        if (open && open->orderId == order_id && open->clientId != client.client_id())
            owner = open->clientId;
    }
    if (!owner) return {};
    return fmt::format("; order {} was placed by client id {} and TWS lets only that client id "
                       "cancel it (this run used client id {}; try --client-id {})",
                       order_id, *owner, client.client_id(), *owner);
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

namespace {

// The contract and order that place_order sends for a ticket, and that the checks and the
// preview read: one value, so what is checked and shown is what goes out.
struct WireOrder {
    tws::Contract contract;
    tws::OrderRequest order;
};

[[nodiscard]] Result<WireOrder> wire_order(const OrderTicket& ticket, std::string account) {
    auto order = order_request(ticket.side, ticket.quantity, ticket.order_type, ticket.limit_price,
                               ticket.time_in_force);
    if (!order) return std::unexpected(std::move(order.error()));
    order->account = std::move(account);
    return WireOrder{tws::stock_contract(ticket.symbol), std::move(*order)};
}

// Positions in OUT 3 (message id first) from server version 145 on; one more below it, where
// the message carries its version.
enum class Field : std::size_t {
    symbol = 3,
    sec_type = 4,
    exchange = 9,
    currency = 11,
    action = 16,
    total_quantity = 17,
    order_type = 18,
    limit_price = 19,
    time_in_force = 21,
    account = 23,
};

std::string_view field(const std::vector<std::string>& fields, int sv, Field at) {
    return fields[static_cast<std::size_t>(at) + (sv < 145 ? 1 : 0)];
}

}  // namespace

Status check_order(const OrderTicket& ticket) {
    auto wire = wire_order(ticket, "");
    if (!wire) return std::unexpected(std::move(wire.error()));
    if (!std::isfinite(ticket.quantity) || ticket.quantity <= 0)
        return fail("quantity must be a finite number above zero: {}", ticket.quantity);
    if (ticket.limit_price && !std::isfinite(*ticket.limit_price))
        return fail("limit price must be a finite number: {}", *ticket.limit_price);
    if (!tws::is_printable_ascii(ticket.symbol))
        return fail("symbol must be printable ASCII for TWS: {}", ticket.symbol);
    // TWS reads the texts the encoder writes: they must mean the very numbers shown.
    const int sv = tws::k_max_server_version;
    const auto fields = tws::place_order_fields(sv, 0, wire->contract, wire->order);
    const auto reads_back = [](std::string_view text, double value) {
        const auto back = tws::parse_double(text);
        return back && *back == value;
    };
    const std::string_view quantity = field(fields, sv, Field::total_quantity);
    if (!reads_back(quantity, ticket.quantity))
        return fail("quantity {} would reach TWS as \"{}\"", ticket.quantity, quantity);
    // TWS takes these values for "not set".
    if (ticket.quantity == std::numeric_limits<std::int32_t>::max() || tws::is_dbl_max(ticket.quantity))
        return fail("quantity {} is what TWS reads as no quantity", ticket.quantity);
    if (ticket.limit_price) {
        const std::string_view price = field(fields, sv, Field::limit_price);
        if (!reads_back(price, *ticket.limit_price))
            return fail("limit price {} would reach TWS as \"{}\"", *ticket.limit_price, price);
        if (tws::is_dbl_max(*ticket.limit_price))
            return fail("limit price {} is what TWS reads as no price", *ticket.limit_price);
    }
    return {};
}

Status check_order_id(std::string_view order_id) {
    if (!parse_order_id(order_id)) return fail("Invalid order ID: {}", order_id);
    return {};
}

Result<SendOutcome> IbkrHandle::place_order(const OrderTicket& ticket) {
    auto wire = wire_order(ticket, ticket.account.empty() ? account_id() : ticket.account);
    if (!wire) return std::unexpected(std::move(wire.error()));

    std::int64_t order_id = 0;
    std::weak_ptr<tws::Client> client;
    tws::TwsResult<tws::Subscription<tws::OrderItem>> answers = std::unexpected(tws::ClientError{});
    {
        // Not held while waiting, so that a disconnect meanwhile closes the connection.
        auto held = this->client();
        if (!held) return std::unexpected(std::move(held.error()));
        client = *held;
        // Opened before the order goes out, so that the first answer cannot slip past; without
        // it no answer could be read, so nothing is sent.
        answers = (*held)->order_updates();
        if (!answers) return fail("Failed to place order: {}", answers.error().message);
        order_id = (*held)->next_order_id();
        // A failed write leaves nothing TWS can act on (see tws::Client::place_order).
        if (auto sent = (*held)->place_order(order_id, wire->contract, wire->order); !sent) {
            return fail("Failed to place order: {}", sent.error().message);
        }
    }
    const Acceptance accepted = await_acceptance(*answers, client, order_id, answer_timeout_);
    SendOutcome outcome{.text = fmt::format("Order {} submitted", order_id),
                        .order_id = std::to_string(order_id)};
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
    auto wire = wire_order(ticket, ticket.account.empty() ? account_id() : ticket.account);
    if (!wire) return std::unexpected(std::move(wire.error()));
    const auto client = this->client();
    const int sv = client ? (*client)->server_version() : tws::k_max_server_version;
    const auto fields = tws::place_order_fields(sv, 0, wire->contract, wire->order);
    std::string line;
    for (const auto& [name, at] : {std::pair{"symbol", Field::symbol},
                                   {"secType", Field::sec_type},
                                   {"exchange", Field::exchange},
                                   {"currency", Field::currency},
                                   {"action", Field::action},
                                   {"totalQuantity", Field::total_quantity},
                                   {"orderType", Field::order_type},
                                   {"lmtPrice", Field::limit_price},
                                   {"tif", Field::time_in_force},
                                   {"account", Field::account}}) {
        const std::string_view value = field(fields, sv, at);
        if (value.empty()) continue;  // a market order's limit price
        line += fmt::format("{}{}={}", line.empty() ? "" : " ", name, value);
    }
    return line;
}

Result<SendOutcome> IbkrHandle::cancel_order(std::string_view, std::string_view order_id_text) {
    const auto order_id = parse_order_id(order_id_text);
    if (!order_id) return fail("Invalid order ID: {}", order_id_text);

    std::weak_ptr<tws::Client> client;
    tws::TwsResult<tws::Subscription<tws::OrderItem>> replies = std::unexpected(tws::ClientError{});
    {
        auto held = this->client();
        if (!held) return std::unexpected(std::move(held.error()));
        client = *held;
        replies = (*held)->cancel_order(*order_id);
    }
    if (!replies) return fail("Failed to cancel order: {}", replies.error().message);

    // Ends at the cancelled status or TWS's 202, at TWS's refusal, or when the stream ends (an
    // id TWS no longer knows may get no answer at all; the answer time-out bounds that wait).
    // Only TWS's word counts as cancelled: silence or a closed connection may leave the order
    // working, and a trader told otherwise would not look again.
    std::optional<tws::Notice> refusal;
    std::optional<std::string> pending;  // the last other status
    bool confirmed = false;
    const auto deadline = Clock::now() + answer_timeout_;
    while (auto item = replies->next_until(deadline)) {
        if (const auto* status = std::get_if<tws::OrderStatus>(&*item)) {
            if (status->status == "Cancelled" || status->status == "ApiCancelled") {
                refusal.reset();
                confirmed = true;
                break;
            }
            pending = status->status;
        } else if (const auto* notice = std::get_if<tws::Notice>(&*item)) {
            // 202 confirms the cancel; warnings inform.
            if (notice->code == 202) {
                confirmed = true;
            } else if (!tws::is_notice(*notice)) {
                refusal = *notice;
            }
        }
    }
    const bool closed = replies->cutoff() == tws::Cutoff::closed;
    replies->cancel();
    if (refusal) {
        std::string hint;
        if (refusal->code == 10147) {
            if (auto owner = this->client()) hint = owner_hint(**owner, *order_id);
        }
        return fail("Failed to cancel order: {}{}", error_text(*refusal), hint);
    }
    SendOutcome outcome{.text = fmt::format("Order {} cancelled", *order_id),
                        .order_id = std::to_string(*order_id)};
    if (confirmed) return outcome;
    outcome.kind = SendOutcome::Kind::unknown;
    if (closed) {
        outcome.text = pending ? fmt::format("TWS reported the order as {}, then the TWS "
                                             "connection closed before TWS confirmed the cancel",
                                             *pending)
                               : std::string("the TWS connection closed after the cancel was "
                                             "sent, before TWS confirmed it");
        outcome.text += last_word(client);
    } else {
        outcome.text = pending ? fmt::format("TWS reported the order as {} and then confirmed "
                                             "no cancel within {}",
                                             *pending, tws::duration_text(answer_timeout_))
                               : fmt::format("no confirmation from TWS within {} of sending the "
                                             "cancel",
                                             tws::duration_text(answer_timeout_));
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
    auto orders = fetch_whole_open_orders(**client);
    if (!orders) return fail("Failed to list open orders: {}", orders.error());
    return std::move(*orders);
}

}  // namespace qvdesk::ibkr
