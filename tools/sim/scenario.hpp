#pragma once
// What the simulator serves: accounts, balances, positions, orders, P&L, contracts, timed
// traffic and faults. Loaded from a JSON file (docs/simulator.md) or the built-in demo.
// Value fields hold the exact wire text, so a scenario can also carry odd values
// ("", "NaN", the DBL_MAX text) to exercise a client.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qvdesk::sim {

struct SummaryRow {
    std::string account;
    std::string tag;
    std::string value;
    std::string currency;
};

struct PositionRow {
    std::string account;
    std::int64_t con_id = 0;
    std::string symbol;
    std::string sec_type = "STK";
    std::string exchange;
    std::string currency = "USD";
    std::string local_symbol;
    std::string trading_class;
    std::string position;  // decimal text
    std::string avg_cost;  // double text
};

// IN 3 fields.
struct OrderStatusRow {
    std::string status;
    std::string filled = "0";
    std::string remaining = "0";
    std::string avg_fill_price = "0";
    std::string last_fill_price = "0";
    std::int64_t parent_id = 0;
    std::string why_held;
    std::string market_cap_price = "0";
};

// The fields of IN 5 a scenario may set; the rest are written as a real TWS writes a plain
// stock order.
struct OrderRow {
    std::int64_t order_id = 0;
    std::int64_t con_id = 0;
    std::string symbol;
    std::string sec_type = "STK";
    std::string exchange = "SMART";
    std::string currency = "USD";
    std::string local_symbol;
    std::string trading_class;
    std::string action = "BUY";
    std::string quantity = "0";
    std::string order_type = "LMT";
    std::string limit_price = "0.0";
    std::string aux_price = "0.0";
    std::string tif = "DAY";
    std::string oca_group;
    std::string account;
    std::string order_ref;
    std::int64_t client_id = 0;
    std::int64_t perm_id = 0;
    std::string trail_stop_price;
    std::string trailing_percent;
    std::string status;  // the order-state status inside IN 5
    std::optional<OrderStatusRow> status_record;  // the IN 3 sent after it, if any
};

struct PnlUpdate {
    std::string account;  // empty: any account
    std::string daily = "0.0";
    std::string unrealized = "0.0";
    std::string realized = "0.0";
};

struct ContractRow {
    std::int64_t con_id = 0;
    std::string symbol;
    std::string sec_type = "STK";
    std::string exchange = "SMART";
    std::string primary_exchange;
    std::string currency = "USD";
    std::string local_symbol;
    std::string market_name;
    std::string trading_class;
    std::string min_tick = "0.01";
    std::string long_name;
    std::string description;  // symbol samples (IN 79, sv >= 176)
    std::string issuer_id;
    std::string industry;
    std::string category;
    std::string subcategory;
    std::string time_zone = "US/Eastern";
    std::string trading_hours;
    std::string liquid_hours;
    std::string order_types = "ACTIVETIM,ADJUST,ALERT,ALGO,ALLOC,AON,AVGCOST,BASKET,DAY,DIS,GAT,GTC,GTD,IOC,LIT,LMT,MIT,MKT,MOC,MTL,OCA,PEGMID,REL,STP,STPLMT,TRAIL,TRAILLIMIT";
    std::string valid_exchanges = "SMART,AMEX,NYSE,CBOE,PHLX,ISE,CHX,ARCA,NASDAQ,BATS,IEX";
    std::string stock_type = "COMMON";
    std::string multiplier;  // IN 10 multiplier text (empty for stocks)
    std::string isin;
    std::vector<std::string> derivative_types;
    std::string last_price;  // market orders fill at it; empty: they stay working
};

struct Notice {
    std::int64_t id = -1;
    int code = 0;
    std::string text;
};

// An order status (3) sent on its own, e.g. before the open order it belongs to.
struct StatusTraffic {
    std::int64_t order_id = 0;
    std::int64_t perm_id = 0;
    std::int64_t client_id = 0;
    OrderStatusRow row;
};

// An execution (11) of an order.
struct ExecutionTraffic {
    std::int64_t order_id = 0;
    std::int64_t con_id = 0;
    std::string symbol;
    std::string account;
    std::string side = "BOT";  // BOT / SLD
    std::string shares = "0";  // decimal
    std::string price = "0.0";
    std::string exec_id;       // empty: a fresh one
    std::int64_t perm_id = 0;
    std::int64_t client_id = 0;
};

// A commission report (59).
struct CommissionTraffic {
    std::string exec_id;
    std::string commission = "1.0";
    std::string currency = "USD";
    std::string realized_pnl = "1.7976931348623157E308";  // TWS's "not applicable"
};

// Traffic sent on every connection this long after the `unsolicited_from` point (START_API
// unless the scenario names a request), in this order within one entry.
struct TimedTraffic {
    int after_ms = 0;
    std::optional<StatusTraffic> status;
    std::optional<OrderRow> order;
    std::optional<ExecutionTraffic> execution;
    std::optional<CommissionTraffic> commission;
    std::optional<Notice> notice;
};

enum class FaultKind {
    none,
    reject_client_id,
    silent,
    close_mid_message,
    oversized_length,
    endless_answer,      // the answer to request `on` (61, 16, 62) repeats, never ends
    unrequested_large,   // a frame just under the size limit that nobody asked for
    close_with_notice,   // a connection-level error notice, then the socket closes
    close,               // the socket closes at the trigger; the request is still carried out
    no_end_marker,       // the answer to request `on` (9, 61, 16, 62) never sends its end marker
};

// One row per kind, the names in the order the scenario error lists them. `at_trigger`: the
// kind acts once `on` is reached (the others act where they bite: the client-id check, the
// answer to request `on`).
struct FaultKindRow {
    std::string_view name;
    FaultKind kind;
    bool at_trigger;
};
inline constexpr FaultKindRow k_fault_kinds[] = {
    {"none", FaultKind::none, false},
    {"reject_client_id", FaultKind::reject_client_id, false},
    {"silent", FaultKind::silent, true},
    {"close_mid_message", FaultKind::close_mid_message, true},
    {"oversized_length", FaultKind::oversized_length, true},
    {"endless_answer", FaultKind::endless_answer, false},
    {"unrequested_large", FaultKind::unrequested_large, true},
    {"close_with_notice", FaultKind::close_with_notice, true},
    {"close", FaultKind::close, true},
    {"no_end_marker", FaultKind::no_end_marker, false},
};

// Whether a kind acts once its trigger point is reached.
bool acts_at_trigger(FaultKind kind);

// `on`: "handshake" (before the version reply), "start_api" (after START_API) or the decimal id
// of a request message: the fault takes the first frame sent from that point on.
struct Fault {
    FaultKind kind = FaultKind::none;
    std::string on = "start_api";
    std::optional<std::int64_t> client_id;  // reject_client_id: only this id (default every id)
    // close_with_notice: the notice sent before the close.
    int code = 326;
    std::string text =
        "Unable to connect as the client id is already in use. Retry with a unique client id.";
};

// TWS's answer to every placed order, in place of the working order it would become: the
// order takes `status` (open order and order status sent, the order joins the book), and/or an
// error for the order id comes before or after it. Without a status only the error is sent and
// the order stays out of the book, as when TWS refuses an order outright.
struct OrderAnswer {
    std::optional<std::string> status;
    std::optional<Notice> error;  // id: the order's
    bool error_first = false;
};

struct Scenario {
    std::string name;
    std::optional<int> server_version;
    std::vector<std::string> accounts;
    std::int64_t next_valid_id = 1;
    std::vector<SummaryRow> summary;
    std::vector<PositionRow> positions;
    std::vector<OrderRow> orders;
    std::vector<PnlUpdate> pnl;
    int pnl_interval_ms = 3000;  // 0: every update once, at the request
    // A summary asked while P&L streams is answered only after this many more P&L updates
    // (a slow summary); 0 answers at once.
    int summary_after_updates = 0;
    std::vector<ContractRow> contracts;
    std::vector<TimedTraffic> unsolicited;
    // When the clock of `unsolicited` starts: "start_api", or the decimal id of a request
    // message (its first arrival on the connection), e.g. "92" for the P&L request.
    std::string unsolicited_from = "start_api";
    // A cancel (4) of an order id the book does not hold: error 10147, or no answer at all.
    bool cancel_unknown_silent = false;
    // As TWS: an order placed by a client can be cancelled by that client id only (another
    // gets 10147). Off, any client may cancel any order.
    bool bind_orders_to_client = false;
    std::optional<OrderAnswer> order_answer;
    // Added to the simulator's clock in the answer to a current-time request (49).
    std::int64_t clock_offset_s = 0;
    // Request message id -> how long TWS takes before it answers that request (a slow
    // gateway); the connection serves other requests meanwhile.
    std::map<int, int> answer_delay_ms;
    Fault fault;
    nlohmann::json dxtrade = nlohmann::json::object();  // read by the DXtrade side only
};

// Reads a scenario file; the error names the file and the offending key.
[[nodiscard]] std::expected<Scenario, std::string> load_scenario(const std::string& path);
// Parses scenario JSON text (`origin` names it in errors).
[[nodiscard]] std::expected<Scenario, std::string> parse_scenario(const std::string& text,
                                                                  const std::string& origin);
// The built-in demo: a paper account beside a second account, AAPL/MSFT and friends.
Scenario demo_scenario();

// "a, b or c": the names a scenario key accepts, as its error lists them; `name` picks a
// row's name.
template <class Rows, class Name = std::identity>
std::string names_of(const Rows& rows, Name name = {}) {
    std::string out;
    std::size_t left = std::size(rows);
    for (const auto& row : rows) {
        if (!out.empty()) out += left == 1 ? " or " : ", ";
        out += std::invoke(name, row);
        --left;
    }
    return out;
}

// Java's double text ("150.25", "100.0", "1.0E-4"), as TWS writes doubles.
std::string java_double(double value);

}  // namespace qvdesk::sim
