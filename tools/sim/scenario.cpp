/*
 * Turns scenario JSON into the Scenario structure the simulated servers play from, and stops at
 * the first mistake with a text that says where it is. Small typed readers fetch one field each
 * and apply its fallback; the row readers build orders, contracts and traffic from them, and
 * read_scenario puts the sections together. Errors travel as BadScenario exceptions inside the
 * file and leave parse_scenario as an error text. A scenario file and the built-in demo take this
 * same path. Prices are turned into Java's number text while reading, so the rows hold finished
 * strings.
 */
#include "sim/scenario.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace qvdesk::sim {

namespace {

using nlohmann::json;

// A scenario error: thrown while reading, caught once in parse_scenario.
struct BadScenario : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Ends the reading with "<where>: <what>", for example: orders[2]: "symbol" is missing. Being
// noreturn, it lets callers such as fault_kind end without a return value.
[[noreturn]] void bad(const std::string& where, const std::string& what) {
    throw BadScenario(fmt::format("{}: {}", where, what));
}

// Finds a key and treats an explicit null as absent, so "pnl": null means the same as no "pnl".
// The pointer leads into obj and lasts only as long as obj does. Callers check with need_object
// first that obj is an object.
const json* member(const json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? nullptr : &*it;
}

// The fallback stands in only for an absent or null key. An empty string that is given is kept,
// and a value of another type is an error instead of being converted.
std::string text(const json& obj, const char* key, const std::string& where, std::string fallback = {}) {
    const json* v = member(obj, key);
    if (!v) return fallback;
    if (!v->is_string()) bad(where, fmt::format("\"{}\" must be a string", key));
    return v->get<std::string>();
}

std::int64_t integer(const json& obj, const char* key, const std::string& where, std::int64_t fallback) {
    const json* v = member(obj, key);
    if (!v) return fallback;
    // A number written with a fraction, even 5.0, is a floating-point value to the JSON library
    // and is refused here.
    if (!v->is_number_integer()) bad(where, fmt::format("\"{}\" must be an integer", key));
    return v->get<std::int64_t>();
}

std::int64_t required_integer(const json& obj, const char* key, const std::string& where) {
    if (!member(obj, key)) bad(where, fmt::format("\"{}\" is missing", key));
    // The 0 is never used as a value, because the line above has already ruled out an absent key.
    return integer(obj, key, where, 0);
}

// Demands that the key is there and is a string; an empty string passes.
std::string required_text(const json& obj, const char* key, const std::string& where) {
    if (!member(obj, key)) bad(where, fmt::format("\"{}\" is missing", key));
    return text(obj, key, where);
}

// A double field: a JSON number becomes Java's text; a string is sent as it stands.
std::string dbl(const json& obj, const char* key, const std::string& where, std::string fallback) {
    const json* v = member(obj, key);
    if (!v) return fallback;
    // A string skips the number formatting and isn't checked, so a scenario can choose the exact
    // text: 175 gives "175.0" while "175" stays "175".
    if (v->is_string()) return v->get<std::string>();
    if (!v->is_number()) bad(where, fmt::format("\"{}\" must be a number or a string", key));
    return java_double(v->get<double>());
}

// A decimal field (quantities): plain text without exponent, "100" or "0.5".
std::string dec(const json& obj, const char* key, const std::string& where, std::string fallback) {
    const json* v = member(obj, key);
    if (!v) return fallback;
    if (v->is_string()) return v->get<std::string>();
    // Integers are handled before other numbers so that 200 gives "200", with no ".0" as dbl would
    // write.
    if (v->is_number_integer()) return std::to_string(v->get<std::int64_t>());
    if (!v->is_number()) bad(where, fmt::format("\"{}\" must be a number or a string", key));
    char buf[64];
    // Fixed format without a precision gives the shortest digits that read back as the same double
    // and no exponent, so 0.5 gives "0.5" and 0.00001 gives "0.00001".
    auto r = std::to_chars(buf, buf + sizeof buf, v->get<double>(), std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

// Returns a reference, so an absent key needs an array that outlives the call: the shared static
// empty one. Callers can then loop without testing whether the section was given.
const json& array(const json& obj, const char* key, const std::string& where) {
    static const json empty = json::array();
    const json* v = member(obj, key);
    if (!v) return empty;
    if (!v->is_array()) bad(where, fmt::format("\"{}\" must be an array", key));
    return *v;
}

// Called ahead of the field readers, so that a wrong element is reported as such and not as a
// missing key.
void need_object(const json& v, const std::string& where) {
    if (!v.is_object()) bad(where, "must be an object");
}

// Reads the part of an order status that has no ids; it serves both an order's "status_record" and
// a status sent later. Fallbacks such as s.filled are the values the new row already holds, so the
// defaults stay in one place, the struct.
OrderStatusRow read_status(const json& j, const std::string& where) {
    need_object(j, where);
    OrderStatusRow s;
    s.status = required_text(j, "status", where);
    s.filled = dec(j, "filled", where, s.filled);
    s.remaining = dec(j, "remaining", where, s.remaining);
    s.avg_fill_price = dbl(j, "avg_fill_price", where, s.avg_fill_price);
    s.last_fill_price = dbl(j, "last_fill_price", where, s.last_fill_price);
    s.parent_id = integer(j, "parent_id", where, 0);
    s.why_held = text(j, "why_held", where);
    s.market_cap_price = dbl(j, "market_cap_price", where, s.market_cap_price);
    return s;
}

// Needs only order_id, symbol, account and status. The order of reading matters in two places:
// local_symbol falls back to symbol and perm_id is worked out from order_id, so those two have to
// be read first.
OrderRow read_order(const json& j, const std::string& where) {
    need_object(j, where);
    OrderRow o;
    o.order_id = required_integer(j, "order_id", where);
    o.symbol = required_text(j, "symbol", where);
    o.con_id = integer(j, "con_id", where, 0);
    o.sec_type = text(j, "sec_type", where, o.sec_type);
    o.exchange = text(j, "exchange", where, o.exchange);
    o.currency = text(j, "currency", where, o.currency);
    o.local_symbol = text(j, "local_symbol", where, o.symbol);
    o.trading_class = text(j, "trading_class", where, "NMS");
    o.action = text(j, "action", where, o.action);
    o.quantity = dec(j, "quantity", where, o.quantity);
    o.order_type = text(j, "order_type", where, o.order_type);
    o.limit_price = dbl(j, "limit_price", where, o.limit_price);
    o.aux_price = dbl(j, "aux_price", where, o.aux_price);
    o.tif = text(j, "tif", where, o.tif);
    o.oca_group = text(j, "oca_group", where);
    o.account = required_text(j, "account", where);
    o.order_ref = text(j, "order_ref", where);
    o.client_id = integer(j, "client_id", where, 0);
    // Order 901 gets 1000000901 when no perm_id is given. read_status_traffic and read_execution
    // use the same sum, so later records about an order agree with it without the scenario
    // repeating the number.
    o.perm_id = integer(j, "perm_id", where, 1'000'000'000 + o.order_id);
    // These stay empty when not given, which keeps "not set" apart from a zero, written as "0.0".
    o.trail_stop_price = dbl(j, "trail_stop_price", where, "");
    o.trailing_percent = dbl(j, "trailing_percent", where, "");
    o.status = required_text(j, "status", where);
    if (const json* s = member(j, "status_record")) {
        // The longer path makes a mistake inside it read as orders[0].status_record, not just
        // orders[0].
        o.status_record = read_status(*s, where + ".status_record");
    }
    return o;
}

// Needs only con_id and symbol. Several fields fall back to one read just before them, so their
// order must be kept: local_symbol to symbol, trading_class to market_name, and description to
// long_name.
ContractRow read_contract(const json& j, const std::string& where) {
    need_object(j, where);
    ContractRow c;
    c.con_id = required_integer(j, "con_id", where);
    c.symbol = required_text(j, "symbol", where);
    c.sec_type = text(j, "sec_type", where, c.sec_type);
    c.exchange = text(j, "exchange", where, c.exchange);
    c.primary_exchange = text(j, "primary_exchange", where, "NASDAQ");
    c.currency = text(j, "currency", where, c.currency);
    c.local_symbol = text(j, "local_symbol", where, c.symbol);
    c.market_name = text(j, "market_name", where, "NMS");
    // The demo's IBM sets market_name to "IBM" and so gets the trading class "IBM" as well; AAPL
    // sets neither and gets "NMS" for both.
    c.trading_class = text(j, "trading_class", where, c.market_name);
    c.min_tick = dbl(j, "min_tick", where, c.min_tick);
    c.long_name = text(j, "long_name", where);
    c.description = text(j, "description", where, c.long_name);
    c.issuer_id = text(j, "issuer_id", where);
    c.industry = text(j, "industry", where);
    c.category = text(j, "category", where);
    c.subcategory = text(j, "subcategory", where);
    c.time_zone = text(j, "time_zone", where, c.time_zone);
    c.trading_hours = text(j, "trading_hours", where);
    c.liquid_hours = text(j, "liquid_hours", where);
    c.order_types = text(j, "order_types", where, c.order_types);
    c.valid_exchanges = text(j, "valid_exchanges", where, c.valid_exchanges);
    c.stock_type = text(j, "stock_type", where, c.stock_type);
    c.multiplier = text(j, "multiplier", where);
    c.isin = text(j, "isin", where);
    for (const auto& d : array(j, "derivative_types", where)) {
        // Each element is checked by hand, because array() only makes sure that the value is a
        // list.
        if (!d.is_string()) bad(where, "\"derivative_types\" must hold strings");
        c.derivative_types.push_back(d.get<std::string>());
    }
    // Empty when the scenario gives no price, so that it can't be taken for a price of zero.
    c.last_price = dbl(j, "last_price", where, "");
    return c;
}

// The ids and the status fields lie side by side in one JSON object, so the same object is read
// here for the ids and passed whole to read_status for the rest.
StatusTraffic read_status_traffic(const json& j, const std::string& where) {
    need_object(j, where);
    StatusTraffic t;
    t.order_id = required_integer(j, "order_id", where);
    t.perm_id = integer(j, "perm_id", where, 1'000'000'000 + t.order_id);
    t.client_id = integer(j, "client_id", where, 0);
    t.row = read_status(j, where);
    return t;
}

// Requires the order, symbol and account. exec_id may be left out here, although a commission
// can't do without one.
ExecutionTraffic read_execution(const json& j, const std::string& where) {
    need_object(j, where);
    ExecutionTraffic e;
    e.order_id = required_integer(j, "order_id", where);
    e.symbol = required_text(j, "symbol", where);
    e.account = required_text(j, "account", where);
    e.con_id = integer(j, "con_id", where, 0);
    e.side = text(j, "side", where, e.side);
    e.shares = dec(j, "shares", where, e.shares);
    e.price = dbl(j, "price", where, e.price);
    e.exec_id = text(j, "exec_id", where);
    e.perm_id = integer(j, "perm_id", where, 1'000'000'000 + e.order_id);
    e.client_id = integer(j, "client_id", where, 0);
    return e;
}

CommissionTraffic read_commission(const json& j, const std::string& where) {
    need_object(j, where);
    CommissionTraffic c;
    // Required because a commission carries no order id: this is its only link to an execution.
    c.exec_id = required_text(j, "exec_id", where);
    c.commission = dbl(j, "commission", where, c.commission);
    c.currency = text(j, "currency", where, c.currency);
    c.realized_pnl = dbl(j, "realized_pnl", where, c.realized_pnl);
    return c;
}

// Decimal digits, as a request's message id is written in `on` and `unsolicited_from`.
bool message_id(const std::string& text) {
    // "61" passes; an empty text, "-1" and "6.1" do not.
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Looks the name up in k_fault_kinds. The error lists the names from the same table, so a kind
// added there is accepted here and shows up in the message without a change to this function.
FaultKind fault_kind(const std::string& name, const std::string& where) {
    for (const auto& row : k_fault_kinds)
        if (row.name == name) return row.kind;
    bad(where, fmt::format("unknown fault kind \"{}\" (expected {})", name,
                           names_of(k_fault_kinds, &FaultKindRow::name)));
}

// Reads the sections one after another into a Scenario. An optional section that is absent leaves
// the struct's own defaults in place; only "accounts" has to be there. The first bad() ends the
// whole reading, so no half-read Scenario gets out.
Scenario read_scenario(const json& root) {
    const std::string top = "scenario";
    need_object(root, top);
    Scenario s;
    s.name = text(root, "name", top);
    // Left unset when absent, so that main can tell "not given" from a number and use its own
    // default. The range is checked on the 64-bit value, before it is narrowed to int.
    if (member(root, "server_version")) {
        auto v = integer(root, "server_version", top, 176);
        if (v < 100 || v > 176) bad(top, "\"server_version\" must be within 100..176");
        s.server_version = static_cast<int>(v);
    }
    for (const auto& a : array(root, "accounts", top)) {
        if (!a.is_string()) bad(top, "\"accounts\" must hold strings");
        s.accounts.push_back(a.get<std::string>());
    }
    // Tested after the loop, so a missing list and an empty one give the same error.
    if (s.accounts.empty()) bad(top, "\"accounts\" must list at least one account");
    s.next_valid_id = integer(root, "next_valid_id", top, 1);

    const auto& summary = array(root, "summary", top);
    // Sections like this one loop by index rather than by element, because the index goes into the
    // error path, such as summary[3].
    for (std::size_t i = 0; i < summary.size(); ++i) {
        auto where = fmt::format("summary[{}]", i);
        need_object(summary[i], where);
        // The values are matched to the row's fields by position, so this order has to follow the
        // struct. Braces also evaluate left to right: with both missing, "account" is the one
        // reported.
        s.summary.push_back({required_text(summary[i], "account", where),
                             required_text(summary[i], "tag", where),
                             dbl(summary[i], "value", where, ""),
                             text(summary[i], "currency", where)});
    }
    const auto& positions = array(root, "positions", top);
    for (std::size_t i = 0; i < positions.size(); ++i) {
        auto where = fmt::format("positions[{}]", i);
        const auto& j = positions[i];
        need_object(j, where);
        // Unlike an order, a position has no status and needs its con_id. The exchange falls back
        // to "NASDAQ" and the trading class to "NMS", which is why the demo's IBM position names
        // both itself.
        PositionRow p;
        p.account = required_text(j, "account", where);
        p.con_id = required_integer(j, "con_id", where);
        p.symbol = required_text(j, "symbol", where);
        p.sec_type = text(j, "sec_type", where, p.sec_type);
        p.exchange = text(j, "exchange", where, "NASDAQ");
        p.currency = text(j, "currency", where, p.currency);
        p.local_symbol = text(j, "local_symbol", where, p.symbol);
        p.trading_class = text(j, "trading_class", where, "NMS");
        // The two zero texts differ on purpose: quantities are plain decimals ("0"), costs are in
        // Java's form ("0.0").
        p.position = dec(j, "position", where, "0");
        p.avg_cost = dbl(j, "avg_cost", where, "0.0");
        s.positions.push_back(std::move(p));
    }
    const auto& orders = array(root, "orders", top);
    for (std::size_t i = 0; i < orders.size(); ++i) {
        s.orders.push_back(read_order(orders[i], fmt::format("orders[{}]", i)));
    }
    if (const json* pnl = member(root, "pnl")) {
        need_object(*pnl, "pnl");
        // The interval's fallback is the value already in the Scenario, so giving only "updates"
        // keeps the usual pace.
        s.pnl_interval_ms = static_cast<int>(integer(*pnl, "interval_ms", "pnl", s.pnl_interval_ms));
        s.summary_after_updates =
            static_cast<int>(integer(*pnl, "summary_after_updates", "pnl", 0));
        const auto& updates = array(*pnl, "updates", "pnl");
        for (std::size_t i = 0; i < updates.size(); ++i) {
            auto where = fmt::format("pnl.updates[{}]", i);
            need_object(updates[i], where);
            PnlUpdate u;
            // The account is optional, and the demo's updates leave it out; it is then stored as
            // an empty text.
            u.account = text(updates[i], "account", where);
            u.daily = dbl(updates[i], "daily", where, u.daily);
            u.unrealized = dbl(updates[i], "unrealized", where, u.unrealized);
            u.realized = dbl(updates[i], "realized", where, u.realized);
            s.pnl.push_back(std::move(u));
        }
    }
    const auto& contracts = array(root, "contracts", top);
    for (std::size_t i = 0; i < contracts.size(); ++i) {
        s.contracts.push_back(read_contract(contracts[i], fmt::format("contracts[{}]", i)));
    }
    // Each entry is one moment in time and can carry a status, an order, an execution, a
    // commission and a notice together. They are read independently of each other, so any mix is
    // accepted.
    const auto& later = array(root, "unsolicited", top);
    for (std::size_t i = 0; i < later.size(); ++i) {
        auto where = fmt::format("unsolicited[{}]", i);
        need_object(later[i], where);
        TimedTraffic t;
        // A missing delay counts as 0 milliseconds.
        t.after_ms = static_cast<int>(integer(later[i], "after_ms", where, 0));
        if (const json* st = member(later[i], "status")) {
            t.status = read_status_traffic(*st, where + ".status");
        }
        if (const json* o = member(later[i], "order")) t.order = read_order(*o, where + ".order");
        if (const json* e = member(later[i], "execution")) {
            t.execution = read_execution(*e, where + ".execution");
        }
        if (const json* c = member(later[i], "commission")) {
            t.commission = read_commission(*c, where + ".commission");
        }
        if (const json* n = member(later[i], "notice")) {
            need_object(*n, where + ".notice");
            // A notice without an "id" gets -1, which the TWS API uses for messages that belong to
            // no request. Its code is required and its text may be empty.
            t.notice = Notice{integer(*n, "id", where + ".notice", -1),
                              static_cast<int>(required_integer(*n, "code", where + ".notice")),
                              text(*n, "text", where + ".notice")};
        }
        s.unsolicited.push_back(std::move(t));
    }
    if (const json* from = member(root, "unsolicited_from")) {
        // Both spellings end up as text, so 16 and "16" mean the same.
        if (from->is_number_integer()) s.unsolicited_from = std::to_string(from->get<std::int64_t>());
        else if (from->is_string()) s.unsolicited_from = from->get<std::string>();
        else bad(top, "\"unsolicited_from\" must be \"start_api\" or a message id");
        const auto& from_text = s.unsolicited_from;
        // Checked after the conversion, so one test covers both forms: the number -5 becomes "-5",
        // which isn't all digits and is refused.
        if (from_text != "start_api" && !message_id(from_text)) {
            bad(top, fmt::format("\"unsolicited_from\" \"{}\" is neither \"start_api\" nor a "
                                 "message id", from_text));
        }
    }
    if (const json* bind = member(root, "bind_orders_to_client")) {
        // Only a JSON true or false will do; 1 or "true" is an error.
        if (!bind->is_boolean()) bad(top, "\"bind_orders_to_client\" must be true or false");
        s.bind_orders_to_client = bind->get<bool>();
    }
    // Absent means "error", which leaves the flag as it was. The name declared in the condition is
    // also visible in the else branch, which needs it for the message.
    if (const std::string cancel = text(root, "cancel_unknown", top, "error"); cancel == "silent") {
        s.cancel_unknown_silent = true;
    } else if (cancel != "error") {
        bad(top, fmt::format("unknown \"cancel_unknown\" \"{}\" (expected error or silent)", cancel));
    }
    s.clock_offset_s = integer(root, "clock_offset_s", top, 0);
    // Maps a message id to a delay. JSON keys are strings, so the id has to be parsed: {"16": 250}
    // stores 250 under the number 16.
    if (const json* delays = member(root, "answer_delay_ms")) {
        const std::string where = "answer_delay_ms";
        need_object(*delays, where);
        for (const auto& [id, ms] : delays->items()) {
            int message_id = 0;
            const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), message_id);
            // The end check refuses trailing characters such as "16x", and ec catches an empty
            // key, one that isn't a number and one too large for int. from_chars accepts a minus
            // sign, so negative ids need their own test. Inside this loop the variable message_id
            // hides the function of the same name.
            if (ec != std::errc() || end != id.data() + id.size() || message_id < 0) {
                bad(where, fmt::format("\"{}\" is not a message id", id));
            }
            // The type is tested first, since get would otherwise fail on a string with a less
            // helpful message. The upper limit, 600000 ms or ten minutes, also makes the later
            // get<int> fit.
            if (!ms.is_number_integer() || ms.get<std::int64_t>() < 0 ||
                ms.get<std::int64_t>() > 600'000) {
                bad(where, fmt::format("\"{}\" must be milliseconds from 0 to 600000", id));
            }
            s.answer_delay_ms[message_id] = ms.get<int>();
        }
    }
    if (const json* f = member(root, "fault")) {
        need_object(*f, "fault");
        // A misspelt key or trigger would quietly play another fault, or none.
        static constexpr std::string_view keys[] = {"kind", "on", "client_id", "code", "text"};
        for (const auto& item : f->items()) {
            if (std::find(std::begin(keys), std::end(keys), item.key()) == std::end(keys))
                bad("fault", fmt::format("unknown key \"{}\" (expected {})", item.key(),
                                         names_of(keys)));
        }
        // The kind is read first because the checks at the end of this block depend on it.
        s.fault.kind = fault_kind(required_text(*f, "kind", "fault"), "fault");
        if (const json* on = member(*f, "on")) {
            // A value that is neither a number nor a string becomes an empty text, which then
            // fails the check below. That way each wrong form of "on" gets the same message.
            s.fault.on = on->is_number_integer() ? std::to_string(on->get<std::int64_t>())
                         : on->is_string()       ? on->get<std::string>()
                                                 : std::string();
            if (s.fault.on != "handshake" && s.fault.on != "start_api" && !message_id(s.fault.on))
                bad("fault", "\"on\" must be \"handshake\", \"start_api\" or a message id");
        }
        // Assigned only when the key is there, so that leaving it out isn't mistaken for client 0.
        if (member(*f, "client_id")) s.fault.client_id = integer(*f, "client_id", "fault", 0);
        s.fault.code = static_cast<int>(integer(*f, "code", "fault", s.fault.code));
        s.fault.text = text(*f, "text", "fault", s.fault.text);
        // Looks at the value now in s.fault.on, given or default, so a scenario that leaves out
        // "on" doesn't get around the rule. This has to come after "on" has been read.
        if (s.fault.kind == FaultKind::endless_answer && s.fault.on != "61" &&
            s.fault.on != "16" && s.fault.on != "62") {
            bad("fault", "endless_answer needs \"on\": 61, 16 or 62");
        }
        // Accepts the three ids of endless_answer and 9 as well.
        if (s.fault.kind == FaultKind::no_end_marker && s.fault.on != "9" && s.fault.on != "61" &&
            s.fault.on != "16" && s.fault.on != "62") {
            bad("fault", "no_end_marker needs \"on\": 9, 61, 16 or 62");
        }
    }
    if (const json* a = member(root, "order_answer")) {
        const std::string where = "order_answer";
        need_object(*a, where);
        OrderAnswer answer;
        // Assigned only when given, because the check below asks whether a status is there at all;
        // an empty text counts as one.
        if (member(*a, "status")) answer.status = text(*a, "status", where);
        if (const json* e = member(*a, "error")) {
            need_object(*e, where + ".error");
            // No "id" is read for this error, unlike a notice under "unsolicited"; -1 is stored in
            // its place.
            answer.error = Notice{-1, static_cast<int>(required_integer(*e, "code", where + ".error")),
                                  text(*e, "text", where + ".error")};
        }
        if (const json* first = member(*a, "error_first")) {
            if (!first->is_boolean()) bad(where, "\"error_first\" must be true or false");
            answer.error_first = first->get<bool>();
        }
        // Status and error may each be left out, but an answer with neither would have nothing to
        // send.
        if (!answer.status && !answer.error) bad(where, "needs a \"status\", an \"error\" or both");
        s.order_answer = std::move(answer);
    }
    if (const json* dx = member(root, "dxtrade")) {
        need_object(*dx, "dxtrade");
        // Copied as it stands, with no look at its contents. start_dxtrade_server checks the keys
        // later, so a mistake in here is reported only when the DXtrade side is started.
        s.dxtrade = *dx;
    }
    return s;
}

// A believable paper account beside a live one; AAPL, MSFT and friends.
constexpr const char* k_demo_json = R"json({
  "name": "demo",
  "accounts": ["DU4829173", "U9012846"],
  "next_valid_id": 1001,
  "summary": [
    {"account": "DU4829173", "tag": "AccountType", "value": "INDIVIDUAL"},
    {"account": "DU4829173", "tag": "NetLiquidation", "value": 1012482.37, "currency": "USD"},
    {"account": "DU4829173", "tag": "TotalCashValue", "value": 861204.12, "currency": "USD"},
    {"account": "DU4829173", "tag": "SettledCash", "value": 861204.12, "currency": "USD"},
    {"account": "DU4829173", "tag": "BuyingPower", "value": 4049929.48, "currency": "USD"},
    {"account": "DU4829173", "tag": "EquityWithLoanValue", "value": 1011907.55, "currency": "USD"},
    {"account": "DU4829173", "tag": "GrossPositionValue", "value": 151278.25, "currency": "USD"},
    {"account": "DU4829173", "tag": "InitMarginReq", "value": 37819.56, "currency": "USD"},
    {"account": "DU4829173", "tag": "MaintMarginReq", "value": 30255.65, "currency": "USD"},
    {"account": "DU4829173", "tag": "AvailableFunds", "value": 974087.99, "currency": "USD"},
    {"account": "DU4829173", "tag": "ExcessLiquidity", "value": 981651.9, "currency": "USD"},
    {"account": "DU4829173", "tag": "Cushion", "value": 0.969548, "currency": "USD"},
    {"account": "DU4829173", "tag": "DayTradesRemaining", "value": "-1"},
    {"account": "DU4829173", "tag": "Leverage", "value": 0.15, "currency": "USD"},
    {"account": "DU4829173", "tag": "UnrealizedPnL", "value": 4128.75, "currency": "USD"},
    {"account": "DU4829173", "tag": "RealizedPnL", "value": 212.4, "currency": "USD"},
    {"account": "U9012846", "tag": "AccountType", "value": "INDIVIDUAL"},
    {"account": "U9012846", "tag": "NetLiquidation", "value": 25310.08, "currency": "USD"},
    {"account": "U9012846", "tag": "TotalCashValue", "value": 25310.08, "currency": "USD"}
  ],
  "positions": [
    {"account": "DU4829173", "con_id": 265598, "symbol": "AAPL", "exchange": "NASDAQ", "position": 200, "avg_cost": 182.4175},
    {"account": "DU4829173", "con_id": 272093, "symbol": "MSFT", "exchange": "NASDAQ", "position": 150, "avg_cost": 402.1133},
    {"account": "DU4829173", "con_id": 76792991, "symbol": "TSLA", "exchange": "NASDAQ", "position": -50, "avg_cost": 243.6},
    {"account": "DU4829173", "con_id": 9579970, "symbol": "IBM", "exchange": "NYSE", "trading_class": "IBM", "position": 40, "avg_cost": 171.05}
  ],
  "orders": [
    {"order_id": 901, "con_id": 265598, "symbol": "AAPL", "action": "BUY", "quantity": 50, "order_type": "LMT", "limit_price": 175.5, "tif": "GTC", "account": "DU4829173", "perm_id": 1738462011, "status": "Submitted",
     "status_record": {"status": "Submitted", "filled": 0, "remaining": 50}},
    {"order_id": 902, "con_id": 272093, "symbol": "MSFT", "action": "SELL", "quantity": 25, "order_type": "STP", "aux_price": 380.0, "tif": "DAY", "account": "DU4829173", "perm_id": 1738462012, "status": "PreSubmitted",
     "status_record": {"status": "PreSubmitted", "filled": 0, "remaining": 25}},
    {"order_id": 903, "con_id": 76792991, "symbol": "TSLA", "action": "BUY", "quantity": 20, "order_type": "LMT", "limit_price": 230.0, "tif": "DAY", "account": "DU4829173", "perm_id": 1738462013, "status": "Submitted",
     "status_record": {"status": "Submitted", "filled": 5, "remaining": 15, "avg_fill_price": 229.98, "last_fill_price": 229.98}}
  ],
  "pnl": {"interval_ms": 3000, "updates": [
    {"daily": 1284.55, "unrealized": 4128.75, "realized": 212.4},
    {"daily": 1301.2, "unrealized": 4145.4, "realized": 212.4},
    {"daily": 1266.9, "unrealized": 4111.1, "realized": 212.4},
    {"daily": 1319.05, "unrealized": 4163.25, "realized": 212.4}
  ]},
  "contracts": [
    {"con_id": 265598, "symbol": "AAPL", "primary_exchange": "NASDAQ", "long_name": "APPLE INC", "industry": "Technology", "category": "Computers", "subcategory": "Computers", "isin": "US0378331005", "derivative_types": ["BAG", "CFD", "OPT", "IOPT", "WAR"], "last_price": 189.84,
     "trading_hours": "20261215:0400-20261215:2000;20261216:0400-20261216:2000", "liquid_hours": "20261215:0930-20261215:1600;20261216:0930-20261216:1600"},
    {"con_id": 272093, "symbol": "MSFT", "primary_exchange": "NASDAQ", "long_name": "MICROSOFT CORP", "industry": "Technology", "category": "Software", "subcategory": "Applications Software", "isin": "US5949181045", "derivative_types": ["BAG", "CFD", "OPT", "IOPT", "WAR"], "last_price": 411.22,
     "trading_hours": "20261215:0400-20261215:2000;20261216:0400-20261216:2000", "liquid_hours": "20261215:0930-20261215:1600;20261216:0930-20261216:1600"},
    {"con_id": 76792991, "symbol": "TSLA", "primary_exchange": "NASDAQ", "long_name": "TESLA INC", "industry": "Consumer, Cyclical", "category": "Auto Manufacturers", "subcategory": "Auto-Cars/Light Trucks", "derivative_types": ["BAG", "CFD", "OPT", "IOPT", "WAR"], "last_price": 247.1,
     "trading_hours": "20261215:0400-20261215:2000;20261216:0400-20261216:2000", "liquid_hours": "20261215:0930-20261215:1600;20261216:0930-20261216:1600"},
    {"con_id": 208813720, "symbol": "GOOGL", "primary_exchange": "NASDAQ", "long_name": "ALPHABET INC-CL A", "industry": "Communications", "category": "Internet", "subcategory": "Web Portals/ISP", "derivative_types": ["BAG", "CFD", "OPT", "WAR"], "last_price": 171.63,
     "trading_hours": "20261215:0400-20261215:2000;20261216:0400-20261216:2000", "liquid_hours": "20261215:0930-20261215:1600;20261216:0930-20261216:1600"},
    {"con_id": 3691937, "symbol": "AMZN", "primary_exchange": "NASDAQ", "long_name": "AMAZON.COM INC", "industry": "Communications", "category": "Internet", "subcategory": "E-Commerce/Products", "derivative_types": ["BAG", "CFD", "OPT", "WAR"], "last_price": 186.4,
     "trading_hours": "20261215:0400-20261215:2000;20261216:0400-20261216:2000", "liquid_hours": "20261215:0930-20261215:1600;20261216:0930-20261216:1600"},
    {"con_id": 4815747, "symbol": "NVDA", "primary_exchange": "NASDAQ", "long_name": "NVIDIA CORP", "industry": "Technology", "category": "Semiconductors", "subcategory": "Electronic Compo-Semicon", "derivative_types": ["BAG", "CFD", "OPT", "IOPT", "WAR"], "last_price": 131.26,
     "trading_hours": "20261215:0400-20261215:2000;20261216:0400-20261216:2000", "liquid_hours": "20261215:0930-20261215:1600;20261216:0930-20261216:1600"},
    {"con_id": 9579970, "symbol": "IBM", "primary_exchange": "NYSE", "market_name": "IBM", "long_name": "INTL BUSINESS MACHINES CORP", "industry": "Technology", "category": "Computers", "subcategory": "Computer Services", "derivative_types": ["BAG", "CFD", "OPT", "IOPT", "WAR"], "last_price": 172.9,
     "trading_hours": "20261215:0400-20261215:2000;20261216:0400-20261216:2000", "liquid_hours": "20261215:0930-20261215:1600;20261216:0930-20261216:1600"}
  ],
  "dxtrade": {}
})json";

}  // namespace

// Writes a double the way Java's Double.toString does: 175 gives "175.0", 0.0005 gives "5.0E-4"
// and infinity gives "Infinity". The digits are the shortest that read back as the same value.
std::string java_double(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    // Zero needs its own case: it lies below 1e-3 and would otherwise come out in exponent form as
    // "0.0E0". Since -0.0 compares equal to 0.0, only the sign bit tells them apart.
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
    double magnitude = std::fabs(value);
    char buf[64];
    // Java writes plain digits from 0.001 up to but not including ten million: 9999999 gives
    // "9999999.0" and 10000000 gives "1.0E7". The test uses the magnitude so that negative numbers
    // follow the same limits.
    if (magnitude >= 1e-3 && magnitude < 1e7) {
        auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
        std::string s(buf, r.ptr);
        // Java keeps at least one digit after the point, while to_chars writes a whole number
        // without any.
        if (s.find('.') == std::string::npos) s += ".0";
        return s;
    }
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string s(buf, r.ptr);  // "1.7976931348623157e+308", "1e-04"
    auto e = s.find('e');
    std::string mantissa = s.substr(0, e);
    if (mantissa.find('.') == std::string::npos) mantissa += ".0";
    // Going through an integer drops the plus sign and the leading zero that to_chars writes. For
    // 0.0001 the text "1e-04" splits into "1" and "-04", which become "1.0" and -4, giving
    // "1.0E-4".
    int exponent = std::stoi(s.substr(e + 1));
    return fmt::format("{}E{}", mantissa, exponent);
}

// Reads the at_trigger column of the same table fault_kind searches; a kind with no row there
// counts as false.
bool acts_at_trigger(FaultKind kind) {
    for (const auto& row : k_fault_kinds)
        if (row.kind == kind) return row.at_trigger;
    return false;
}

// The border between exceptions and error values: a rule broken in read_scenario and malformed
// JSON both come back as text with origin in front, such as demo.json: orders[0]: "symbol" is
// missing. Other exceptions pass through.
std::expected<Scenario, std::string> parse_scenario(const std::string& text,
                                                    const std::string& origin) {
    try {
        return read_scenario(json::parse(text));
    } catch (const BadScenario& e) {
        return std::unexpected(fmt::format("{}: {}", origin, e.what()));
    } catch (const json::exception& e) {
        return std::unexpected(fmt::format("{}: {}", origin, e.what()));
    }
}

// Reads the whole file into memory and hands it on with its path as the origin. An empty file
// opens without trouble and is then reported by the JSON parser.
std::expected<Scenario, std::string> load_scenario(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("{}: cannot open the scenario file", path));
    std::ostringstream body;
    body << in.rdbuf();
    return parse_scenario(body.str(), path);
}

Scenario demo_scenario() {
    auto s = parse_scenario(k_demo_json, "built-in demo");
    // The demo text is part of the program, so a failure here is a programming error and not the
    // user's: it throws instead of returning a text.
    if (!s) throw std::logic_error(s.error());
    // The Scenario sits inside the expected object, so a plain return would copy it; the explicit
    // move avoids that.
    return std::move(*s);
}

}  // namespace qvdesk::sim
