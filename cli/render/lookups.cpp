/*
 * Lookup results and broker events are turned into text for people or JSON for programs. The text
 * side escapes broker strings through shown before laying them out; the JSON side keeps the values
 * as they are and filters the finished document in dump. Both event functions visit the event
 * variant and choose a branch by its type. The text one builds its lines first and puts the time
 * before each afterwards, while the JSON one stores the time as a field. An event type without a
 * branch gives an empty string in both.
 */
#include "render/lookups.hpp"

#include <map>
#include <optional>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "qvdesk/core/terminal.hpp"
#include "render/json_reports.hpp"

namespace qvdesk::cli {

namespace {

std::string shown(std::string_view text) { return escape_for_terminal(text); }

std::string text_or_unknown(const std::optional<std::string>& text) {
    return text ? shown(*text) : std::string("?");
}

// Shortest form that reads back as the same number: 150.25, 5, 0.01.
std::string number(double value) { return fmt::format("{}", value); }

std::string number_or_unknown(const std::optional<double>& value) {
    return value ? number(*value) : std::string("?");
}

// Pads by code points, never truncates.
void append_padded(std::string& out, std::string_view text, std::size_t width) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so a two-byte letter
    // counts once. With width 12, "AAPL" gets 8 spaces; a text of 15 characters gets none and
    // pushes the later columns right.
    std::size_t length = 0;
    for (char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++length;
    }
    out.append(text);
    if (length < width) out.append(width - length, ' ');
}

// DEL and C1 controls from the broker are valid JSON as they are, but a terminal acts on them.
std::string dump(const OrderedJson& root, int indent) {
    // An indent of 2 spreads the document over several lines; -1 keeps it on one, so the newline
    // added here is then the only one.
    return terminal_safe_json(root.dump(indent, ' ', false, OrderedJson::error_handler_t::replace)) +
           '\n';
}

template <class Record>
OrderedJson list(const std::vector<Record>& records) {
    OrderedJson out = OrderedJson::array();
    for (const Record& record : records) out.push_back(to_json_object(record));
    return out;
}

// The first leg's value when the order itself has none (DXtrade keeps them on the legs).
std::optional<double> order_quantity(const Order& order) {
    // Only an unset quantity falls through to the legs; a quantity of 0 counts as set. With legs
    // of 100 and 50 the result is 100, not the sum, and it is still empty when the first leg has
    // none.
    if (order.quantity) return order.quantity;
    if (order.legs && !order.legs->empty()) return order.legs->front().quantity;
    return std::nullopt;
}

std::optional<double> order_price(const Order& order) {
    // Chosen separately from the quantity and the symbol, so one line may mix the order's own
    // values with those of its first leg. With neither price set, the event line shows "?".
    if (order.limitPrice) return order.limitPrice;
    if (order.legs && !order.legs->empty()) return order.legs->front().price;
    return std::nullopt;
}

std::optional<std::string> order_symbol(const Order& order) {
    if (order.instrument) return order.instrument;
    if (order.legs && !order.legs->empty()) return order.legs->front().instrument;
    return std::nullopt;
}

void append_metric(std::string& out, const char* name, const std::optional<double>& value) {
    // A missing value is left out, not shown as "?". Each present one brings its own leading
    // space, so a quote with only bid and last reads " bid=150.25 last=150.5" after the colon.
    if (value) out += fmt::format(" {}={}", name, number(*value));
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ", ";
        out += shown(item);
    }
    return out;
}

}  // namespace

std::string render_search(std::string_view query, const std::vector<SymbolSuggest>& found) {
    if (found.empty()) return fmt::format("No matches for {}.\n", shown(query));
    std::string out;
    // The widths 12, 10 and 14 must match those of the rows below, or the headings no longer stand
    // over their columns.
    append_padded(out, "Id", 12);
    out += ' ';
    append_padded(out, "Name", 10);
    out += ' ';
    append_padded(out, "Type", 14);
    out += " Description\n";
    out += std::string(50, '-') + '\n';
    for (const SymbolSuggest& s : found) {
        append_padded(out, text_or_unknown(s.id), 12);
        out += ' ';
        append_padded(out, text_or_unknown(s.name), 10);
        out += ' ';
        append_padded(out, text_or_unknown(s.type), 14);
        out += ' ';
        out += text_or_unknown(s.description);
        out += '\n';
    }
    return out;
}

std::string render_search_json(std::string_view query, const std::vector<SymbolSuggest>& found) {
    OrderedJson root = OrderedJson::object();
    // Stored as given, since shown would put display escapes into the data; dump makes the whole
    // text fit for a terminal at the end.
    root["query"] = std::string(query);
    root["count"] = found.size();
    root["results"] = list(found);
    return dump(root, 2);
}

std::string render_instrument(const Instrument& instrument) {
    std::string out;
    // Going through the JSON object takes the field names and their order from to_json_object, so
    // a field added there gets a line here without a change.
    const OrderedJson fields = to_json_object(instrument);
    for (const auto& [key, value] : fields.items()) {
        if (value.is_null()) continue;
        if (value.is_object()) {
            // One level of nesting is flattened: a field "a" holding {"b": 5} prints "a.b: 5", and
            // anything deeper stays compact JSON. Strings are taken out with get because dump
            // would put quotes around them.
            for (const auto& [name, text] : value.items())
                out += fmt::format("{}.{}: {}\n", key, shown(name),
                                   shown(text.is_string() ? text.get<std::string>() : text.dump()));
        } else if (value.is_string()) {
            out += fmt::format("{}: {}\n", key, shown(value.get<std::string>()));
        } else if (value.is_number_float()) {
            // dump would write 5.0 for a whole value; number writes 5, as in the other text
            // output.
            out += fmt::format("{}: {}\n", key, number(value.get<double>()));
        } else {
            // Integers, booleans and arrays end up here and print in their JSON form.
            out += fmt::format("{}: {}\n", key, value.dump());
        }
    }
    return out;
}

std::string render_instrument_json(const Instrument& instrument) {
    return dump(to_json_object(instrument), 2);
}

std::string render_event(const BrokerEvent& event, std::string_view time) {
    std::string lines = std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            std::string out;
            // The choice has to be made at compile time: the lambda is instantiated for each event
            // type, and a plain if would not compile where a type lacks the members another branch
            // uses.
            if constexpr (std::is_same_v<E, events::Orders>) {
                // An empty list still prints a line, so the reader learns that the account has no
                // orders now.
                if (e.orders.empty()) return fmt::format("orders {}: none\n", shown(e.account_id));
                for (const Order& o : e.orders) {
                    out += fmt::format("order {}: {} {} {} {} @ {} {}\n", text_or_unknown(o.orderId),
                                       text_or_unknown(o.side),
                                       number_or_unknown(order_quantity(o)),
                                       text_or_unknown(order_symbol(o)), text_or_unknown(o.type),
                                       number_or_unknown(order_price(o)),
                                       text_or_unknown(o.status));
                }
            } else if constexpr (std::is_same_v<E, events::Positions>) {
                if (e.positions.empty())
                    return fmt::format("positions {}: none\n", shown(e.account_id));
                for (const Position& p : e.positions) {
                    std::optional<std::string> symbol = p.symbol;
                    // The position code stands in only when the symbol is unset; with neither, the
                    // line shows "?".
                    if (!symbol && p.positionKey) symbol = p.positionKey->positionCode;
                    out += fmt::format("position {}: {} cost basis {}\n", text_or_unknown(symbol),
                                       number_or_unknown(p.quantity),
                                       number_or_unknown(p.costBasis));
                }
            } else if constexpr (std::is_same_v<E, events::Metrics>) {
                out = fmt::format("metrics {}:", shown(e.account_id));
                const AccountMetrics& m = e.metrics;
                append_metric(out, "equity", m.equity);
                append_metric(out, "netLiquidation", m.netLiquidation);
                append_metric(out, "availableFunds", m.availableFunds);
                append_metric(out, "cashWithoutLoan", m.cashWithoutLoan);
                append_metric(out, "openPl", m.openPl);
                append_metric(out, "dayNetPl", m.dayNetPl);
                append_metric(out, "dayClosedPl", m.dayClosedPl);
                append_metric(out, "initialMargin", m.initialMargin);
                out += '\n';
            } else if constexpr (std::is_same_v<E, events::PriceUpdate>) {
                out = fmt::format("quote {}:", shown(e.quote.symbol));
                append_metric(out, "bid", e.quote.bid);
                append_metric(out, "ask", e.quote.ask);
                append_metric(out, "last", e.quote.last);
                out += '\n';
            } else if constexpr (std::is_same_v<E, events::Accounts>) {
                std::vector<std::string> ids;
                for (const Account& a : e.accounts) ids.push_back(a.id);
                out = fmt::format("accounts: {}", joined(ids));
                if (e.current) out += fmt::format(" (current {})", shown(e.current->id));
                out += '\n';
            } else if constexpr (std::is_same_v<E, events::AccountSwitched>) {
                out = fmt::format("account switched: {}\n", shown(e.id));
            } else if constexpr (std::is_same_v<E, events::Instruments>) {
                out = fmt::format("instruments: {}\n", e.instruments.size());
            } else if constexpr (std::is_same_v<E, events::ShortLocateDestinations>) {
                out = fmt::format("short locate destinations: {}\n", joined(e.destinations));
            }
            return out;
        },
        event);
    // An event without text stays empty, so a time is not printed on a line of its own.
    if (time.empty() || lines.empty()) return lines;
    // Every line begins with the time, also the second order of one event.
    std::string out;
    // Room for the time and a space on four lines; with more lines the string simply grows.
    out.reserve(lines.size() + 4 * (time.size() + 1));
    std::size_t start = 0;
    while (start < lines.size()) {
        const std::size_t end = lines.find('\n', start);
        // stop lies just past the line break, so the break is copied with its line. For "a\nb\n"
        // the pieces are 0 to 2 and 2 to 4, and the loop ends without an empty last line.
        const std::size_t stop = end == std::string::npos ? lines.size() : end + 1;
        out.append(time).append(" ").append(lines, start, stop - start);
        start = stop;
    }
    return out;
}

std::string render_event_json(const BrokerEvent& event, std::string_view time) {
    OrderedJson root = OrderedJson::object();
    // Called in each branch right after "event" is set: the object keeps the order of insertion,
    // so the time comes second. With an empty time the key is left out.
    const auto stamp = [&] {
        if (!time.empty()) root["time"] = std::string(time);
    };
    const bool any = std::visit(
        [&root, &stamp](const auto& e) -> bool {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, events::Orders>) {
                root["event"] = "orders";
                stamp();
                root["accountId"] = e.account_id;
                root["orders"] = list(e.orders);
            } else if constexpr (std::is_same_v<E, events::Positions>) {
                root["event"] = "positions";
                stamp();
                root["accountId"] = e.account_id;
                root["positions"] = list(e.positions);
            } else if constexpr (std::is_same_v<E, events::Metrics>) {
                root["event"] = "metrics";
                stamp();
                root["accountId"] = e.account_id;
                root["metrics"] = to_json_object(e.metrics);
            } else if constexpr (std::is_same_v<E, events::PriceUpdate>) {
                root["event"] = "quote";
                stamp();
                root["quote"] = to_json_object(e.quote);
            } else if constexpr (std::is_same_v<E, events::Accounts>) {
                root["event"] = "accounts";
                stamp();
                root["accounts"] = list(e.accounts);
                // Written as null when there is no current account, so the key is there in every
                // accounts event.
                root["current"] = e.current ? to_json_object(*e.current) : OrderedJson(nullptr);
            } else if constexpr (std::is_same_v<E, events::AccountSwitched>) {
                root["event"] = "accountSwitched";
                stamp();
                root["accountId"] = e.id;
            } else if constexpr (std::is_same_v<E, events::Instruments>) {
                root["event"] = "instruments";
                stamp();
                root["instruments"] = list(e.instruments);
            } else if constexpr (std::is_same_v<E, events::ShortLocateDestinations>) {
                root["event"] = "shortLocateDestinations";
                stamp();
                root["destinations"] = e.destinations;
            } else {
                // Nothing has been stored in root at this point, and dumping it would print an
                // empty object; false makes the result an empty string instead.
                return false;
            }
            return true;
        },
        event);
    // The indent of -1 puts each event on one line, so a reader can split the stream at line
    // breaks and parse each line by itself.
    return any ? dump(root, -1) : std::string();
}

}  // namespace qvdesk::cli
