// The REST operations of DxTradeHandle: order placement with its pre-check, cancel, close,
// symbol search, instrument lookup, quote subscription and the order-history request.
#include "dxtrade/requests.hpp"

#include "dxtrade/handle.hpp"
#include "dxtrade/push/decode.hpp"
#include "qvdesk/core/terminal.hpp"

#include <fmt/format.h>

#include <sys/random.h>

#include <strings.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace qvdesk::dxtrade {

namespace {

// The platform's answers reach the diagnostics cut to this many characters.
constexpr std::size_t k_answer_shown = 500;

// Every line here may carry the platform's own text: it goes out escaped.
void write_line(const std::string& line) { write_diagnostic_line(line); }

bool session_debug() { return debug_enabled(DebugArea::dxtrade_session); }

// The exchange's error, or an HttpError for a status of 400 and above.
[[nodiscard]] Result<HttpResponse> checked(Result<HttpResponse> answer) {
    // Passes on a transport error as it is and turns a bad status into an error, so callers have
    // one failure path to handle.
    if (!answer) return answer;
    if (auto ok = answer->check_status(); !ok) return std::unexpected(ok.error());
    return answer;
}

// For requests whose answer only reaches a diagnostic line: a status of 400 and above or no
// answer is a failure, and a body that could not be read counts as empty.
[[nodiscard]] Result<HttpResponse> shown_only(Result<HttpResponse> answer) {
    if (!answer) return answer;
    // The status comes before the body: an error status with an unreadable body is still a
    // failure, while a success with one stays a success and only loses its text.
    if (answer->status >= 400) return checked(std::move(answer));
    if (answer->body_error) answer->body.clear();
    return answer;
}

[[nodiscard]] Result<std::string> answer_body(Result<HttpResponse> answer) {
    // Unlike shown_only, this is for callers that parse the body, so whatever check_status objects
    // to ends the call here.
    auto ok = checked(std::move(answer));
    if (!ok) return std::unexpected(ok.error());
    return std::move(ok->body);
}

// The writer refuses invalid UTF-8 rather than sending altered text to the platform.
[[nodiscard]] Result<std::string> compact(const JsonValue& value) {
    try {
        // dump in its default mode throws on invalid UTF-8; the catch turns that into an Error, so
        // nothing in this file has to expect an exception from building a request.
        return value.dump();
    } catch (const JsonValue::exception& e) {
        return std::unexpected(Error::json(e.what()));
    }
}

// The member of an order answer that names the order; the rest is the platform's own.
struct OrderAnswer {
    // Optional, since an answer without an order id can still be a success.
    std::optional<std::string> orderId;
};

constexpr auto json_fields(std::type_identity<OrderAnswer>) {
    using namespace json;
    // The id is accepted as text or as a number and kept as text either way.
    return std::tuple{field<TextOrNumber>("orderId", &OrderAnswer::orderId)};
}

// Keeps whatever order id the caller already had: a cancel passes its own, an order or a close
// passes none.
SendOutcome unknown_outcome(std::string text, std::optional<std::string> order_id) {
    return SendOutcome{.kind = SendOutcome::Kind::unknown,
                       .text = std::move(text),
                       .order_id = std::move(order_id)};
}

// What came of an order, cancel or close sent at most once. Refused: no connection, a redirect
// (the platform did not take it as a request to act on) or a status of 400 and above. Unknown,
// since it may have been carried out: no answer, an answer cut short, or a success status whose
// body is not the JSON object the platform answers with. Done otherwise, with the body as it is.
[[nodiscard]] Result<SendOutcome> sent_outcome(Result<HttpResponse> answer,
                                               std::optional<std::string> order_id) {
    if (!answer) return std::unexpected(answer.error());
    HttpResponse& response = *answer;
    // An error in `answer` was returned above as a refusal. Status 0 is different: the request may
    // have reached the platform, so repeating it could act twice.
    if (response.status == 0)
        return unknown_outcome(
            fmt::format("no answer from the platform: {}", response.body_error.value_or("")),
            std::move(order_id));
    if (response.status >= 300 && response.status < 400) {
        std::string location = "nowhere";
        // Header names are compared without regard to case, as HTTP requires; the length test
        // comes first because strncasecmp looks at 8 characters only. If the header occurs twice,
        // the last one is shown.
        for (const auto& [name, value] : response.headers)
            if (name.size() == 8 && ::strncasecmp(name.c_str(), "Location", 8) == 0) location = value;
        return std::unexpected(Error::http(fmt::format(
            "HTTP {} from {}: a redirect to {}, not followed", response.status, response.url,
            location)));
    }
    // Only statuses from 400 count as a refusal. Should check_status object to a lower one,
    // control goes on to the tests below, which report an unknown outcome and not a failed
    // request.
    if (auto ok = response.check_status(); !ok && response.status >= 400)
        return std::unexpected(ok.error());
    if (response.body_error)
        return unknown_outcome(fmt::format("the platform's answer (HTTP {}) was cut short: {}",
                                           response.status, *response.body_error),
                               std::move(order_id));
    auto tree = json::parse_json_tree(response.body);
    // A bare number, string or array is valid JSON but not an answer of the expected kind, so it
    // is treated like text that does not parse, for example an HTML page sent with status 200.
    if (!tree || !tree->is_object())
        return unknown_outcome(
            fmt::format("the platform answered HTTP {} with no JSON answer: {}", response.status,
                        utf8_prefix(response.body, k_answer_shown)),
            std::move(order_id));
    // The body is searched only when the caller brought no id. If it cannot be decoded, the id
    // stays empty and the outcome is still done, because the platform did answer with an object.
    if (!order_id) {
        if (auto named = json::decode_record<OrderAnswer>(*tree); named) order_id = named->orderId;
    }
    // `kind` is not named here and keeps its default. The text is the full body, not cut to
    // k_answer_shown as in the diagnostics.
    return SendOutcome{.text = std::move(response.body), .order_id = std::move(order_id)};
}

Error json_read_error(const Error& error) {
    return Error::io(fmt::format("Failed to read JSON: {}", error.payload()));
}

// Casting a double outside the int64 range is undefined behaviour, so the ends are handled first:
// 1e19 gives the largest int64, -1e19 the smallest. The comparison uses 2^63 because a double
// holds it exactly, which it cannot do for 2^63 - 1. NaN passes both tests and must be ruled out
// by the caller, as order_quantity does.
std::int64_t saturated(double value) {
    constexpr double k_two_63 = 9223372036854775808.0;
    if (value >= k_two_63) return std::numeric_limits<std::int64_t>::max();
    if (value <= -k_two_63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

// One subscription PUT; its outcome only reaches the debug lines.
void put_subscription(HttpClient& client, const std::string& url, const HeaderList& headers,
                      const std::string& body, std::string_view tag,
                      std::string_view response_line, std::string_view failure_line) {
    const bool debug = session_debug();
    if (debug) write_line(fmt::format("[{}] PUT {} body={}\n", tag, url, body));
    // The request goes out whether or not debugging is on; only the lines around it depend on the
    // switch.
    auto answer = shown_only(client.send("PUT", url, headers, body));
    if (!debug) return;
    if (answer) {
        write_line(fmt::format("[{}] {}: {}\n", tag, response_line,
                               utf8_prefix(answer->body, k_answer_shown)));
    } else {
        write_line(fmt::format("[{}] {}: {}\n", tag, failure_line, answer.error().to_string()));
    }
}

}  // namespace

// One unreadable answer fails the whole search, with the decoder's message wrapped as a read
// error. An answer without hits gives an empty list.
Result<std::vector<SymbolSuggest>> read_suggest_answer(std::string_view text) {
    auto answer = json::decode_record_from_text<SuggestResponse>(text);
    if (!answer) return std::unexpected(json_read_error(answer.error()));

    std::vector<SymbolSuggest> out;
    out.reserve(answer->suggests.size());
    for (DxTradeSuggest& suggest : answer->suggests) {
        SymbolSuggest hit;
        // The id may be any JSON value and becomes text here, so 42 and "42" both give "42". A hit
        // without an id keeps the default of its member.
        if (suggest.id) hit.id = value_to_string(*suggest.id);
        hit.name = std::move(suggest.name);
        hit.description = std::move(suggest.description);
        hit.type = std::move(suggest.type);
        out.push_back(std::move(hit));
    }
    return out;
}

Result<Instrument> read_instrument_answer(std::string_view text) {
    auto instrument = json::decode_record_from_text<Instrument>(text);
    if (!instrument) return std::unexpected(json_read_error(instrument.error()));
    return std::move(*instrument);
}

// Draws 16 bytes from the kernel and stamps the version and variant bits on them. It fails only if
// getrandom does, and callers then send nothing.
Result<Uuid> random_uuid() {
    Uuid uuid{};
    std::size_t filled = 0;
    while (filled < uuid.size()) {
        // getrandom may deliver fewer bytes than asked for, so each round asks for the remainder
        // behind what is already filled.
        const ssize_t got = ::getrandom(uuid.data() + filled, uuid.size() - filled, 0);
        if (got < 0) {
            // A signal arrived before any bytes were delivered; `filled` is unchanged and the same
            // request is made again.
            if (errno == EINTR) continue;
            return std::unexpected(
                Error::io(fmt::format("no random bytes for a request id: {}", std::strerror(errno))));
        }
        filled += static_cast<std::size_t>(got);
    }
    // Clears the high half of the byte and sets it to 4: 0xAB becomes 0x4B.
    uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0FU) | 0x40U);  // version 4
    // Sets the top two bits to 10 and keeps the other six: 0xFF becomes 0xBF.
    uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3FU) | 0x80U);  // RFC 4122 variant
    return uuid;
}

std::string uuid_text(const Uuid& uuid) {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36
        // characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += fmt::format("{:02x}", uuid[i]);
    }
    return out;
}

// Folds the 16 bytes, first byte highest, into one 128-bit number and maps it to 1000..9999: a
// value of 9001 gives 1 + 1000 = 1001. With 9000 possible results, numbers can repeat, so this
// alone does not make a request id unique.
int request_number(const Uuid& uuid) {
    __extension__ typedef unsigned __int128 Uint128;  // g++'s own type; keeps -Wpedantic quiet
    Uint128 value = 0;
    for (const std::uint8_t byte : uuid) value = (value << 8) | byte;
    return static_cast<int>(value % 9000U) + 1000;
}

// Accepts a whole decimal int64 and nothing around it: "+7" gives 7 and "-7" gives -7, while "7a",
// " 7", an empty text and a number past the int64 range give nullopt.
std::optional<std::int64_t> parse_instrument_id(std::string_view text) {
    // from_chars knows a minus sign but no plus, so the plus is taken off by hand. The check after
    // it keeps "+-7" from being read as -7.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return std::nullopt;
    }
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // `ptr` must have reached the end, or "12x" would pass as 12.
    if (text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

// The sign comes from the side alone: SELL 100 gives -100, and so does SELL -100; a side other
// than exactly "SELL" gives a positive number. Whole amounts become JSON integers and fractions
// stay floats, so 2.5 is sent as 2.5 and 3.0 as 3.
JsonValue order_quantity(double quantity, std::string_view side) {
    // JSON has no NaN, so null stands in for it. Refusing such a quantity is the job of
    // check_order.
    if (std::isnan(quantity)) return nullptr;
    double value = std::fabs(quantity);
    if (side == "SELL") value = -value;
    // A sell of nothing is still 0.0, not -0.0.
    if (value == 0.0) return 0.0;
    // Infinities and whole values past the int64 range end up at its limits instead of overflowing
    // the cast.
    if (std::isinf(value) || std::trunc(value) == value) return saturated(value);
    return value;
}

// Builds the JSON text of a single-leg order. It refuses nothing but invalid UTF-8; the checks on
// the ticket's values are in check_order.
Result<std::string> order_body(const OrderTicket& ticket, std::string_view request_id) {
    JsonValue leg = JsonValue::object();
    if (ticket.instrument_id) {
        // An id that is not a whole number is left out, and the leg then names its instrument by
        // symbol only. check_order turns such a ticket down.
        if (const auto id = parse_instrument_id(*ticket.instrument_id)) leg["instrumentId"] = *id;
    }
    leg["positionEffect"] = ticket.position_effect.value_or("OPENING");
    leg["ratioQuantity"] = 1;
    leg["symbol"] = ticket.symbol;

    // Object keys are kept in name order, which is the order the platform gets.
    JsonValue body = JsonValue::object();
    // The top-level quantity carries the signed size, while the leg's ratioQuantity stays at 1.
    body["accountId"] = ticket.account;
    body["directExchange"] = false;
    body["legs"] = JsonValue::array({std::move(leg)});
    // A limit price on another order type is left out: a MARKET ticket with a price of 10 is sent
    // without limitPrice. A LIMIT ticket without a price also gets a body without that member.
    if ((ticket.order_type == "LIMIT" || ticket.order_type == "STOP_LIMIT") && ticket.limit_price)
        body["limitPrice"] = static_cast<double>(*ticket.limit_price);
    body["orderSide"] = ticket.side;
    body["orderType"] = ticket.order_type;
    body["quantity"] = order_quantity(ticket.quantity, ticket.side);
    body["requestId"] = std::string(request_id);
    body["timeInForce"] = ticket.time_in_force;
    return compact(body);
}

// Looks for values that order_body would change or drop without a word, so that they can be turned
// down before anything is sent.
Status check_order(const OrderTicket& ticket) {
    constexpr double k_two_63 = 9223372036854775808.0;
    if (!std::isfinite(ticket.quantity))
        return std::unexpected(Error::config(fmt::format("quantity {} is not a finite number", ticket.quantity)));
    // order_quantity would cut such a value to the int64 limit and so ask for another amount. 1e19
    // is refused here, and so is exactly 2^63, which is one more than an int64 holds.
    if (std::trunc(ticket.quantity) == ticket.quantity && std::fabs(ticket.quantity) >= k_two_63)
        return std::unexpected(Error::config(fmt::format(
            "quantity {:.0f} is too large for the platform (below 2^63)", ticket.quantity)));
    if (ticket.limit_price && !std::isfinite(*ticket.limit_price))
        return std::unexpected(Error::config(
            fmt::format("limit price {} is not a finite number", *ticket.limit_price)));
    // A missing id is fine, but one that is present has to parse, since order_body would otherwise
    // omit it.
    if (ticket.instrument_id && !parse_instrument_id(*ticket.instrument_id))
        return std::unexpected(Error::config(
            fmt::format("instrument id must be a whole number: {}", *ticket.instrument_id)));
    return {};
}

Status check_order_id(std::string_view order_id) {
    if (order_id.empty()) return std::unexpected(Error::config("order id must not be empty"));
    return {};
}

Result<std::string> close_body(const std::optional<std::string>& account_id,
                               std::string_view position_code, std::string_view symbol,
                               std::string_view request_id) {
    JsonValue key = JsonValue::object();
    // Without an account the member is missing altogether; it is not sent as null or as an empty
    // string.
    if (account_id) key["accountId"] = *account_id;
    key["positionCode"] = std::string(position_code);
    key["symbol"] = std::string(symbol);
    JsonValue body = JsonValue::object();
    body["positionKey"] = std::move(key);
    body["requestId"] = std::string(request_id);
    return compact(body);
}

Result<std::string> DxTradeHandle::order_payload(const OrderTicket& ticket) const {
    auto uuid = random_uuid();
    if (!uuid) return std::unexpected(uuid.error());
    // The request id joins a random number from 1000 to 9999 with the tracking id of this session,
    // as in "gwt-uid-4711-<tracking id>". Every call draws a new number.
    return order_body(ticket, fmt::format("gwt-uid-{}-{}", request_number(*uuid), tracking_id_));
}

Result<std::string> DxTradeHandle::preview_order(const OrderTicket& ticket) const {
    // Shows the same body that place_order builds but sends nothing. The request id is drawn anew
    // on each call, so it differs, barring chance, from that of an order placed afterwards.
    return order_payload(ticket);
}

Result<SendOutcome> DxTradeHandle::place_order(const OrderTicket& ticket) {
    // Built once and sent twice, so the pre-check and the order carry the same request id and the
    // same values.
    auto body = order_payload(ticket);
    if (!body) return std::unexpected(body.error());

    // One header set, one cookie snapshot, for both requests.
    const HeaderList headers = auth_headers();
    write_line(fmt::format("[order] payload: {}\n", *body));

    const std::string precheck_url = base_url_ + "/api/prospectiveMetrics/orders/single";
    write_line(fmt::format("[order] POST {} (pre-check)\n", precheck_url));
    // The pre-check is for information only: its answer or failure is written out and the order
    // follows in either case.
    auto precheck = shown_only(client_->send("POST", precheck_url, headers, *body));
    if (precheck) {
        write_line(fmt::format("[order] pre-check response: {}\n",
                               utf8_prefix(precheck->body, k_answer_shown)));
    } else {
        write_line(fmt::format("[order] pre-check failed (continuing): {}\n",
                               precheck.error().to_string()));
    }

    const std::string order_url = base_url_ + "/api/orders/single";
    write_line(fmt::format("[order] POST {} (order)\n", order_url));
    // At most once, because a repeat after a lost answer could place a second order; such a loss
    // comes back as an unknown outcome. No id is passed in, so it is taken from the answer.
    return sent_outcome(client_->send("POST", order_url, headers, *body, Delivery::at_most_once),
                        std::nullopt);
}

Result<SendOutcome> DxTradeHandle::cancel_order(std::string_view account_id,
                                                std::string_view order_id) {
    // Both ids are encoded, or a character such as "&" in one of them would start a new query
    // parameter.
    const std::string url = fmt::format("{}/api/orders/cancel?accountId={}&orderChainId={}",
                                        base_url_, url_encode(account_id), url_encode(order_id));
    // The caller's own id goes along, so even an unknown outcome says which order it concerns, and
    // the answer's orderId is not looked at.
    return sent_outcome(client_->send("DELETE", url, auth_headers(), {}, Delivery::at_most_once),
                        std::string(order_id));
}

Result<SendOutcome> DxTradeHandle::close_position(std::string_view account_id,
                                                  std::string_view position_code,
                                                  std::string_view symbol) {
    // An empty account id means that none was given; close_body then leaves the member out.
    const std::optional<std::string> account =
        account_id.empty() ? std::nullopt : std::optional<std::string>(account_id);
    // Two independent draws: the first is reduced to the four-digit number, the second is written
    // out in full as the suffix. An order uses the tracking id in that place.
    auto number = random_uuid();
    if (!number) return std::unexpected(number.error());
    auto suffix = random_uuid();
    if (!suffix) return std::unexpected(suffix.error());
    const std::string request_id =
        fmt::format("gwt-uid-{}-{}", request_number(*number), uuid_text(*suffix));
    auto body = close_body(account, position_code, symbol, request_id);
    if (!body) return std::unexpected(body.error());
    // Sent at most once for the same reason as an order: a second close could act on what the
    // first one left.
    return sent_outcome(client_->send("POST", base_url_ + "/api/positions/close", auth_headers(),
                                      *body, Delivery::at_most_once),
                        std::nullopt);
}

Result<std::vector<SymbolSuggest>> DxTradeHandle::search_symbol(std::string_view query) {
    const std::string url = fmt::format("{}/api/suggest?text={}", base_url_, url_encode(query));
    // A failed request returns here with its own error, so a read error from the next step always
    // means that an answer came but could not be decoded.
    auto text = answer_body(client_->send("GET", url, auth_headers()));
    if (!text) return std::unexpected(text.error());
    return read_suggest_answer(*text);
}

Result<Instrument> DxTradeHandle::get_instrument_info(std::string_view symbol) {
    // Only the symbol varies, and it is encoded because symbols may hold characters such as "/" or
    // "&"; the other parameters are fixed.
    const std::string url = fmt::format(
        "{}/api/instruments/info?symbol={}&timezoneOffset=-300&withExDividends=true", base_url_,
        url_encode(symbol));
    auto text = answer_body(client_->send("GET", url, auth_headers()));
    if (!text) return std::unexpected(text.error());
    return read_instrument_answer(*text);
}

// Sends the symbols in two PUTs, first for the instruments and then for the quotes. Success means
// only that both bodies could be written: a PUT that fails shows up in the debug lines and not in
// the returned status.
Status DxTradeHandle::subscribe_quotes(const std::vector<std::string>& symbols) {
    JsonValue list = JsonValue::array();
    for (const std::string& symbol : symbols) list.push_back(symbol);
    auto instruments = compact(JsonValue{{"instruments", list}});
    if (!instruments) return std::unexpected(instruments.error());
    // Both bodies are made before the first PUT, so a symbol with invalid UTF-8 stops the call
    // with nothing sent. The list to remove is always empty: this call adds symbols and takes none
    // away.
    auto marketdata =
        compact(JsonValue{{"symbolsToAdd", list}, {"symbolsToRemove", JsonValue::array()}});
    if (!marketdata) return std::unexpected(marketdata.error());

    put_subscription(*client_, base_url_ + "/api/instruments/subscribeInstrumentSymbols",
                     auth_headers(), *instruments, "instruments", "subscribe response",
                     "subscribe failed");
    put_subscription(*client_, base_url_ + "/api/marketdata", auth_headers(), *marketdata,
                     "quotes", "marketdata subscribe response", "marketdata subscribe failed");
    return {};
}

// Asks for the orders between two times. The answer's body is not returned, so success says only
// that the request was accepted.
Status DxTradeHandle::request_order_history(std::int64_t from_ms, std::int64_t to_ms) {
    const std::string url =
        fmt::format("{}/api/orders/historyToOrders?from={}&to={}", base_url_, from_ms, to_ms);
    const bool debug = session_debug();
    if (debug) write_line(fmt::format("[orders] POST {}\n", url));
    // The range is in the URL and the body is empty. shown_only makes a status of 400 and above a
    // failure but lets an unreadable body pass, as nothing here uses it.
    auto answer = shown_only(client_->send("POST", url, auth_headers(), std::string_view("")));
    if (debug) {
        write_line(answer ? std::string("[orders] historyToOrders request accepted\n")
                          : fmt::format("[orders] historyToOrders failed: {}\n",
                                        answer.error().to_string()));
    }
    // A refused request must not read as accepted: the caller would wait for a history that
    // never comes.
    if (!answer) return std::unexpected(answer.error());
    return {};
}

}  // namespace qvdesk::dxtrade
