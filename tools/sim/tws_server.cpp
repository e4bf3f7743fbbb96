/*
 * Plays the server side of the TWS socket protocol on loopback, answering from a Scenario. An
 * accept thread gives each connection to a Session, which reads with blocking calls on its own
 * thread and runs delayed work on a timer thread. A request goes from read_frame through dispatch
 * to an encoder, and the finished frame leaves through Session::send, where armed faults strike.
 * Sessions share the order book, client ids and counters under book_mutex, while the scenario is
 * only read once start has stored it. Stopping ends the accept thread first, so that no session
 * can be added while the others are being ended.
 */
#include "sim/tws_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <fmt/format.h>

namespace qvdesk::sim {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Upper limit for a payload length, without the 4 prefix bytes. read_frame refuses anything longer
// and encode_large_symbol_samples fills a frame to just below it.
constexpr std::uint32_t k_max_frame_bytes = 0xFFFFFF;
// Sent where a double has no value. place_order also takes exactly this text in field 73 as "not
// set".
constexpr const char* k_dbl_max = "1.7976931348623157E308";
constexpr const char* k_int_max = "2147483647";

// The caller's message is rendered first and then passed as an argument, so braces in its values
// are not read as format fields. One fputs call per line keeps lines from different threads whole.
template <class... Args>
void log(fmt::format_string<Args...> format, Args&&... args) {
    std::fputs(fmt::format("[sim] {}\n", fmt::format(format, std::forward<Args>(args)...)).c_str(),
               stderr);
}

// One outgoing message: NUL-terminated fields behind a 4-byte big-endian length.
class Frame {
public:
    // The id is simply the first field, so Frame(9).i(1) holds "9", NUL, "1", NUL. The handshake
    // reply uses this too, with the server version in that place.
    explicit Frame(int message_id) { i(message_id); }
    // An empty field still adds its NUL, which keeps the later fields in position. A NUL inside
    // the text would read as two fields on the other side.
    Frame& s(std::string_view field) {
        payload_.append(field);
        payload_.push_back('\0');
        return *this;
    }
    Frame& i(std::int64_t value) { return s(std::to_string(value)); }
    Frame& repeat(std::string_view field, int times) {
        for (int n = 0; n < times; ++n) s(field);
        return *this;
    }
    // The length counts the payload only. Three one-digit fields make 6 bytes, so the result is 00
    // 00 00 06 and then those 6 bytes, 10 in all.
    std::string bytes() const {
        auto n = static_cast<std::uint32_t>(payload_.size());
        std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                        static_cast<char>(n >> 8), static_cast<char>(n)};
        return out + payload_;
    }

private:
    std::string payload_;
};

std::string lower(std::string_view text) {
    std::string out(text);
    // tolower is undefined for negative values, so a char above 0x7F has to go through unsigned
    // char first.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Keeps empty parts: n separators give n + 1 parts, and an empty text gives one empty part, so the
// result has at least one element.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The comparison includes text.size() so that a trailing separator yields its last empty part:
    // "a," gives "a" and "". After the last part start is size + 1, which ends the loop.
    while (start <= text.size()) {
        auto end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Accepts a number only if it fills the whole text. An empty text, "12x", a leading space or plus
// sign, and a value too large for 64 bits all give nullopt.
std::optional<std::int64_t> to_int(std::string_view text) {
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// More lenient than to_int: std::stod reads a leading number and ignores the rest, so "1.5x" gives
// 1.5. Text without a number or out of range gives 0.0 instead of an exception.
double to_double(const std::string& text) {
    if (text.empty()) return 0.0;
    try {
        return std::stod(text);
    } catch (const std::exception&) {
        return 0.0;
    }
}

// Java-style \uXXXX for every non-ASCII character (servers do this from sv 153 in IN 4 texts
// and the IN 10 long name). Invalid UTF-8 bytes pass as U+FFFD.
std::string escape_non_ascii(std::string_view text) {
    std::string out;
    for (std::size_t k = 0; k < text.size();) {
        auto c = static_cast<unsigned char>(text[k]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++k;
            continue;
        }
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
        std::uint32_t cp = extra == 3 ? c & 0x07u : extra == 2 ? c & 0x0Fu : c & 0x1Fu;
        bool valid = extra > 0;
        for (int n = 1; valid && n <= extra; ++n) {
            if (k + static_cast<std::size_t>(n) >= text.size()) {
                valid = false;
                break;
            }
            auto cc = static_cast<unsigned char>(text[k + static_cast<std::size_t>(n)]);
            if ((cc & 0xC0u) != 0x80u) valid = false;
            cp = (cp << 6) | (cc & 0x3Fu);
        }
        // With extra at 0 only the bad lead byte is consumed and reading resumes at the next byte.
        // A sequence cut off after E2 82 therefore gives two U+FFFD, one for each byte.
        if (!valid) {
            cp = 0xFFFD;
            extra = 0;
        }
        auto unit = [&out](std::uint32_t u) { out += fmt::format("\\u{:04x}", u); };
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
        k += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

// Amounts and prices are text exactly as they go on the wire. The price defaults suit an order
// without a fill, and the row's other members keep the defaults of OrderStatusRow.
OrderStatusRow status_row(std::string status, std::string filled, std::string remaining,
                          std::string avg_fill_price = "0", std::string last_fill_price = "0") {
    OrderStatusRow row;
    row.status = std::move(status);
    row.filled = std::move(filled);
    row.remaining = std::move(remaining);
    row.avg_fill_price = std::move(avg_fill_price);
    row.last_fill_price = std::move(last_fill_price);
    return row;
}

// place_order refuses to reuse the id of an order in one of these states, and cancel_order refuses
// to cancel it. "PendingCancel" is not among them.
bool is_terminal(const std::string& status) {
    return status == "Filled" || status == "Cancelled" || status == "ApiCancelled" ||
           status == "Inactive";
}

// OUT 3 field counts for a plain order, message id (and the sv < 145 version) included.
int place_order_field_count(int sv) {
    // Tested from the highest version down, so a version between two steps gets the lower one: 165
    // gives 113. The total stays at 108 across 145, although the message loses its version field
    // there; place_order covers that shift with its offset.
    if (sv >= 169) return 115;
    if (sv >= 166) return 114;
    if (sv >= 162) return 113;
    if (sv >= 160) return 112;
    if (sv >= 158) return 111;
    if (sv >= 151) return 110;
    if (sv >= 148) return 109;
    if (sv >= 141) return 108;
    if (sv >= 139) return 107;
    if (sv >= 138) return 105;
    if (sv >= 111) return 103;
    if (sv >= 106) return 102;
    if (sv >= 105) return 100;
    if (sv >= 103) return 99;
    if (sv >= 102) return 98;
    return 90;
}

// ---- Encoders: the incoming-message layouts as TWS writes them at server version sv ----

std::string encode_error(int sv, std::int64_t id, int code, std::string_view text) {
    // The id ties the error to a request or an order; callers pass -1 for notices about the
    // connection as a whole.
    Frame f(4);
    f.i(2).i(id).i(code).s(sv >= 153 ? escape_non_ascii(text) : std::string(text));
    if (sv >= 166) f.s("");
    return f.bytes();
}

// IN 5, the whole walk for a plain stock order (DNOT "None", no legs, algo or conditions).
std::string encode_open_order(int sv, const OrderRow& o) {
    // Clients decode this message by position, so each field must be written even when it has no
    // value, and each version gate must match the decoder's. One field too many or too few shifts
    // everything after it.
    Frame f(5);
    // Below 145 the message carries its own version. Sending sv itself makes the model-code
    // gate agree for decoders that test the version field and those that test sv.
    if (sv < 145) f.i(sv);
    f.i(o.order_id).i(o.con_id).s(o.symbol).s(o.sec_type).s("").s("0").s("?").s("");
    f.s(o.exchange).s(o.currency).s(o.local_symbol).s(o.trading_class);
    f.s(o.action).s(o.quantity).s(o.order_type).s(o.limit_price).s(o.aux_price).s(o.tif);
    f.s(o.oca_group).s(o.account).s("").s("0").s(o.order_ref).i(o.client_id).i(o.perm_id);
    f.s("0").s("0").s("0").s("");  // outside RTH, hidden, discretionary amount, good after time
    // For example permanent id 1900000000, account DU1 and quantity 100 give
    // "1900000000.0/DU1/100".
    f.s(fmt::format("{}.0/{}/{}", o.perm_id, o.account, o.quantity));  // shares allocation
    f.repeat("", 4);                                                    // FA group..profile
    if (sv >= 103) f.s("");                                             // model code
    f.s("").s("").s("").s("").s("0").s("").s("-1").s("0");  // GTD..auction strategy
    f.repeat("", 5);                                         // starting price..stock range upper
    f.s(k_int_max).s("0").s("0").s("0").s("").s("3").s("0").s("0").s("");  // display size..NBBO
    f.s("0").s("0").s("").s("0");  // parent id, trigger method, volatility, volatility type
    // A decoder reads the delta-neutral block only if this order type is not empty. The text
    // "None" therefore commits the message to the eight fields on the next line; change one only
    // together with the other.
    f.s("None").s("");             // delta-neutral order type and aux price
    f.s("0").s("").s("").s("").s("?").s("0").s("0").s("");  // delta-neutral block (DNOT set)
    f.s("0").s("0").s(o.trail_stop_price).s(o.trailing_percent).s("").s("").s("");
    f.s("0").s("0").s("0");           // combo legs, order combo legs, smart routing params
    f.s(k_int_max).s(k_int_max).s("");  // scale sizes, scale price increment (empty: no extras)
    // The empty hedge type at the start and the empty algo strategy tell the decoder that no hedge
    // parameter and no algo parameter count follow them.
    f.s("").s("0").s("").s("IB").s("0").s("0").s("").s("0").s("0");  // hedge..what-if
    f.s(o.status);
    f.repeat(k_dbl_max, sv >= 142 ? 9 : 3);  // margins before/change (142), after
    f.repeat("", 5);                         // commissions, currency, warning
    f.s("0").s("0");                         // randomize size, price
    if (sv >= 102) {
        // Only this order type has the five additional fields, so the type written above and this
        // test have to agree. Both spellings are taken.
        if (o.order_type == "PEG BENCH" || o.order_type == "PEGBENCH") {
            f.s("0").s("0").s("0.0").s("0.0").s("");
        }
        f.s("0").s("None").s(k_dbl_max);
        // The trailing stop price goes out a second time. Earlier an unset price was an empty
        // field; here it must be the maximum-double text.
        f.s(o.trail_stop_price.empty() ? k_dbl_max : o.trail_stop_price);
        f.repeat(k_dbl_max, 4).s("0");
    }
    if (sv >= 106) f.repeat("", 3);
    if (sv >= 111) f.s("0");
    if (sv >= 141) f.s("1");
    if (sv >= 145) f.s("0");
    if (sv >= 148) f.s("0");
    if (sv >= 151) f.s("0");
    if (sv >= 158) f.s("");
    if (sv >= 160) f.s("");
    if (sv >= 162) f.s("0");
    if (sv >= 170) f.s(k_int_max).s(k_int_max).repeat(k_dbl_max, 3);
    return f.bytes();
}

// Below 131 a version field stands after the message id; from 131 it is gone and a price cap is
// added at the end. Both layouts have twelve fields, so the count does not tell them apart and the
// gates must follow the negotiated version.
std::string encode_order_status(int sv, std::int64_t order_id, std::int64_t perm_id,
                                std::int64_t client_id, const OrderStatusRow& st) {
    Frame f(3);
    if (sv < 131) f.i(6);
    f.i(order_id).s(st.status).s(st.filled).s(st.remaining).s(st.avg_fill_price);
    f.i(perm_id).i(st.parent_id).s(st.last_fill_price).i(client_id).s(st.why_held);
    if (sv >= 131) f.s(st.market_cap_price);
    return f.bytes();
}

// For orders at hand as a row. Scenario traffic uses the overload above instead, since its status
// may name an order that is not in the book.
std::string encode_order_status(int sv, const OrderRow& o, const OrderStatusRow& st) {
    return encode_order_status(sv, o.order_id, o.perm_id, o.client_id, st);
}

// One position per frame, with the same layout for each server version. The caller sends the end
// marker, IN 62, after the last row.
std::string encode_position(const PositionRow& p) {
    Frame f(61);
    f.i(3).s(p.account).i(p.con_id).s(p.symbol).s(p.sec_type).s("").s("0.0").s("").s("");
    f.s(p.exchange).s(p.currency).s(p.local_symbol).s(p.trading_class).s(p.position).s(p.avg_cost);
    return f.bytes();
}

std::string encode_contract_data(int sv, std::int64_t request_id, const ContractRow& c) {
    Frame f(10);
    if (sv < 164) f.i(8);
    f.i(request_id).s(c.symbol).s(c.sec_type).s("").s("0.0").s("").s(c.exchange).s(c.currency);
    f.s(c.local_symbol).s(c.market_name).s(c.trading_class).i(c.con_id).s(c.min_tick);
    // This field exists only from 110 up to 163, hence the test on both sides.
    if (sv >= 110 && sv < 164) f.s("1");  // market-data size multiplier
    f.s(c.multiplier).s(c.order_types).s(c.valid_exchanges).s("1").s("0");
    f.s(sv >= 153 ? escape_non_ascii(c.long_name) : c.long_name);
    f.s(c.primary_exchange).s("").s(c.industry).s(c.category).s(c.subcategory);
    f.s(c.time_zone).s(c.trading_hours).s(c.liquid_hours).s("").s("0");
    // A count of tag and value pairs comes first, then the pairs: "0" alone, or "1", "ISIN" and
    // the value.
    if (c.isin.empty()) {
        f.s("0");
    } else {
        f.s("1").s("ISIN").s(c.isin);
    }
    if (sv >= 121) f.s("1");
    if (sv >= 122) f.s("").s("");
    if (sv >= 126) f.s("26");
    if (sv >= 134) f.s("");
    if (sv >= 152) f.s(c.stock_type);
    // Version 163 has a single size field here and 164 replaces it with three, so this test must
    // stay an exact match and not become a lower bound.
    if (sv == 163) f.s("0.0001");
    if (sv >= 164) f.s("0.0001").s("0.0001").s("100");
    return f.bytes();
}

// The pointers are borrowed and need to live only for this call. An empty list still gives a valid
// frame with count 0, which is how a search without hits is answered.
std::string encode_symbol_samples(int sv, std::int64_t request_id,
                                  const std::vector<const ContractRow*>& matches) {
    Frame f(79);
    f.i(request_id).i(static_cast<std::int64_t>(matches.size()));
    for (const auto* c : matches) {
        f.i(c->con_id).s(c->symbol).s(c->sec_type).s(c->primary_exchange).s(c->currency);
        // Each entry carries its own count, since the number of derivative types differs between
        // contracts and the next entry starts right after them.
        f.i(static_cast<std::int64_t>(c->derivative_types.size()));
        for (const auto& d : c->derivative_types) f.s(d);
        if (sv >= 176) f.s(c->description).s(c->issuer_id);
    }
    return f.bytes();
}

// Clients below 129 get the daily figure only, those from 129 also the unrealized one, and those
// from 135 all three.
std::string encode_pnl(int sv, std::int64_t request_id, const PnlUpdate& u) {
    Frame f(94);
    f.i(request_id).s(u.daily);
    if (sv >= 129) f.s(u.unrealized);
    if (sv >= 135) f.s(u.realized);
    return f.bytes();
}

// The time now as TWS writes it, in local time. localtime_r: std::localtime's buffer would be
// shared by the sessions, which run on threads of their own.
std::string local_time_text(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[64];
    // strftime returns the length written, or 0 if the text does not fit into the 64 bytes, in
    // which case the result is an empty string.
    return std::string(text, std::strftime(text, sizeof text, format, &local));
}

// Shares and price are each written twice, first for this execution and then as the order's
// cumulative quantity and average price, so each execution reads as the whole fill.
std::string encode_execution(int sv, const OrderRow& o, const std::string& exec_id,
                             const std::string& side, const std::string& shares,
                             const std::string& price) {
    Frame f(11);
    if (sv < 136) f.i(10);
    // The leading -1 is the request id and marks an execution that was not asked for.
    f.i(-1).i(o.order_id).i(o.con_id).s(o.symbol).s(o.sec_type).s("").s("0.0").s("").s("");
    f.s(o.exchange).s(o.currency).s(o.local_symbol).s(o.trading_class).s(exec_id);
    f.s(local_time_text("%Y%m%d  %H:%M:%S")).s(o.account).s("ISLAND").s(side).s(shares);
    f.s(price).i(o.perm_id).i(o.client_id).s("0").s(shares).s(price).s(o.order_ref);
    f.s("").s("");  // EV rule, EV multiplier
    if (sv >= 103) f.s("");
    if (sv >= 136) f.s("2");
    return f.bytes();
}

// IN 79 for request id 1, which no client asks for, filled with minimal descriptions up to
// just under the frame size limit (the unrequested_large fault).
std::string encode_large_symbol_samples(int sv) {
    // One entry: five empty fields, a derivative count of "0" and, from 176, two more empty
    // fields. The explicit lengths keep the embedded NULs, and the literal is split before the
    // digit because "\00" would be read as a single octal escape.
    const std::string one = sv >= 176 ? std::string("\0\0\0\0\0" "0\0" "\0\0", 9)
                                      : std::string("\0\0\0\0\0" "0\0", 7);
    // The 32 bytes leave room for the header fields. With 9-byte entries the count is 16777183 / 9
    // = 1864131, which makes 16777179 bytes of entries plus a 13-byte header, 16777192 in all and
    // still within the limit.
    const std::size_t count = (k_max_frame_bytes - 32) / one.size();
    std::string payload = fmt::format("79{}1{}{}{}", '\0', '\0', count, '\0');
    payload.reserve(payload.size() + count * one.size());
    for (std::size_t k = 0; k < count; ++k) payload += one;
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 8), static_cast<char>(n)};
    return out + payload;
}

// For fills the simulator makes itself: the whole quantity in one execution. Any action other than
// "BUY" is reported as sold.
std::string encode_execution(int sv, const OrderRow& o, const std::string& exec_id,
                             const std::string& price) {
    return encode_execution(sv, o, exec_id, o.action == "BUY" ? "BOT" : "SLD", o.quantity, price);
}

std::string encode_commission(const CommissionTraffic& c) {
    Frame f(59);
    f.i(1).s(c.exec_id).s(c.commission).s(c.currency).s(c.realized_pnl).s(k_dbl_max).s("");
    return f.bytes();
}

// The exec id has to be the one sent in the execution message, since that is how a client pairs
// the two. The amounts are the defaults of CommissionTraffic.
std::string encode_commission(const std::string& exec_id) {
    CommissionTraffic c;
    c.exec_id = exec_id;
    return encode_commission(c);
}

// The ledger tags that "$LEDGER[:CUR|:ALL]" asks for.
bool is_ledger_tag(const std::string& tag) {
    // Built once, on the first call. The language makes this initialization thread-safe, which
    // matters because several sessions can get here at the same time.
    static const std::set<std::string> tags = {
        "CashBalance", "TotalCashBalance", "AccruedCash", "StockMarketValue", "OptionMarketValue",
        "FutureOptionValue", "FuturesPNL", "NetLiquidationByCurrency", "UnrealizedPnL",
        "RealizedPnL", "ExchangeRate", "FundValue", "NetDividend", "MutualFundValue",
        "MoneyMarketFundValue", "CorporateBondValue", "TBondValue", "TBillValue",
        "WarrantValue", "FxCashBalance", "AccountOrGroup", "IssuerOptionValue"};
    return tags.contains(tag);
}

}  // namespace

// ---- Server and sessions ----

class Session;

// State shared by the accept thread, all sessions and the public methods. Sessions hold a plain
// reference to it, so it must outlive them; TwsServer::stop joins their threads before it can be
// destroyed.
struct TwsServer::Impl {
    // Filled in before the accept thread starts and not changed afterwards, so sessions read it
    // without a lock and may keep pointers to its rows.
    Scenario scenario;
    int max_version = 176;
    asio::io_context io;
    // Built from io, so it must stay declared after it.
    tcp::acceptor acceptor{io};
    std::thread accept_thread;
    std::atomic<bool> stopped{false};
    std::uint16_t port = 0;

    std::mutex sessions_mutex;
    std::vector<std::shared_ptr<Session>> sessions;

    // The order book and client ids, shared by all connections.
    mutable std::mutex book_mutex;
    // At most one row per order id is added by upsert, which replaces an existing row in place.
    // Rows keep the order in which they first came in.
    std::vector<OrderRow> orders;
    // Counts each PLACE_ORDER received, including those that are refused afterwards.
    std::size_t place_order_messages = 0;
    std::multiset<std::int64_t> client_ids;
    std::int64_t next_perm_id = 1'900'000'000;
    // Kept above the order ids in the book: start and upsert raise it to order id + 1 where
    // needed, and nothing lowers it.
    std::int64_t next_order_id = 1;
    // Shared by all sessions so that generated execution ids do not repeat across connections.
    int next_exec = 1;

    void accept_next();
    void reap();
};

// One client connection. The reader thread runs the protocol, and a timer thread, started on first
// use, runs delayed answers, P&L updates and unsolicited traffic. Both may call send, so output is
// serialized by write_mutex_. The timer thread uses a bare pointer to the session, which holds
// because run joins it before the reader ends.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(TwsServer::Impl& server, int fd) : server_(server), fd_(fd) {}
    ~Session() {
        // The descriptor is closed only here, while run merely shuts the socket down. A late
        // shutdown call from the server thus cannot hit a number the system has already given to
        // something else.
        if (fd_ >= 0) ::close(fd_);
    }

    void start() {
        // The thread holds a reference to its own session. This cannot move into the constructor,
        // because shared_from_this works only once a shared_ptr owns the object. Whoever drops the
        // server's pointer must join first, since destroying a joinable std::thread terminates the
        // program.
        reader_ = std::thread([self = shared_from_this()] { self->run(); });
    }
    // Wakes every blocked read; the reader thread then ends the session.
    void shutdown() {
        ::shutdown(fd_, SHUT_RDWR);
        stop_timers();
    }
    void join() {
        if (reader_.joinable()) reader_.join();
    }
    // Becomes true as the last step of run, so joining after that hardly waits.
    bool finished() const { return finished_; }

private:
    // ---- I/O ----
    bool read_exact(char* data, std::size_t size) {
        // recv may deliver less than asked for, so it is repeated until the buffer is full. An
        // orderly close (0) and an error (negative) both end the read. A size of 0 succeeds
        // without touching the socket.
        while (size > 0) {
            auto n = ::recv(fd_, data, size, 0);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    std::optional<std::uint32_t> read_length() {
        // The bytes are unsigned so that values above 0x7F are not sign-extended when they are
        // widened and shifted.
        unsigned char b[4];
        if (!read_exact(reinterpret_cast<char*>(b), 4)) return std::nullopt;
        return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
               (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
    }

    // The next client frame split into fields; nullopt at end of stream or a bad length.
    std::optional<std::vector<std::string>> read_frame() {
        auto n = read_length();
        if (!n) return std::nullopt;
        // Tested before the payload buffer is allocated, so a wild length costs no memory.
        if (*n > k_max_frame_bytes) {
            log("client {}: frame length {} is above 0xFFFFFF; closing", client_id_, *n);
            return std::nullopt;
        }
        std::string payload(*n, '\0');
        if (!read_exact(payload.data(), payload.size())) return std::nullopt;
        // The final NUL ends the last field and does not start another. Left in place it would
        // give split one empty field too many, and the field count check in place_order would
        // fail. Only one is removed, so empty fields at the end of a message survive.
        if (!payload.empty() && payload.back() == '\0') payload.pop_back();
        return split(payload, '\0');
    }

    // Call with write_mutex_ held. send may take only part of the bytes, hence the loop, and
    // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that would end the
    // process. Errors are dropped here; the reader notices the end of the connection by itself.
    void write_raw(std::string_view bytes) {
        while (!bytes.empty()) {
            auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Every outgoing frame passes here, so an armed fault takes the first one after its trigger.
    void send(const std::string& frame) {
        // Held for the whole frame, since the reader and timer threads both send and their bytes
        // would otherwise mix. It also guards muted_ and armed_.
        std::lock_guard lock(write_mutex_);
        if (muted_) return;
        switch (armed_) {
            case FaultKind::none:
            case FaultKind::reject_client_id:
            case FaultKind::endless_answer:
            case FaultKind::no_end_marker:
            case FaultKind::close:  // closed at the trigger already
                write_raw(frame);
                return;
            case FaultKind::unrequested_large:
                log("fault: sending a frame of nearly 16 MB that nobody asked for");
                write_raw(encode_large_symbol_samples(sv_));
                // The frame that set off the fault still goes out, right after the large one.
                // Disarming then lets later frames pass normally until the trigger point is
                // reached again.
                write_raw(frame);
                armed_ = FaultKind::none;
                return;
            case FaultKind::close_with_notice:
                log("fault: error {} for the connection, then closing", server_.scenario.fault.code);
                // Uses write_raw because this thread already holds write_mutex_, which is not
                // recursive; calling send here would deadlock.
                write_raw(encode_error(sv_, -1, server_.scenario.fault.code,
                                       server_.scenario.fault.text));
                muted_ = true;
                ::shutdown(fd_, SHUT_RDWR);
                return;
            case FaultKind::silent:
                log("fault: going silent");
                // The socket stays open, so the client sees a connection that simply stops
                // answering.
                muted_ = true;
                return;
            case FaultKind::close_mid_message:
                log("fault: closing in the middle of a message");
                // At least 6 bytes go out, so the client gets the complete length prefix and waits
                // for a payload that never ends: a 40-byte frame is cut to 20, a 10-byte frame to
                // 6.
                write_raw(std::string_view(frame).substr(0, std::max<std::size_t>(frame.size() / 2, 6)));
                muted_ = true;
                ::shutdown(fd_, SHUT_RDWR);
                return;
            case FaultKind::oversized_length:
                log("fault: sending an oversized length prefix");
                // The prefix says 0x01000000, which is 16777216 and one more than the largest
                // allowed length. Up to 8 bytes of the real payload follow it.
                write_raw(std::string("\x01\x00\x00\x00", 4) + frame.substr(4, 8));
                muted_ = true;
                return;
        }
    }

    // Compares a point in the conversation with the scenario's fault; the point is "handshake",
    // "start_api" or a message id as text. Apart from close, this only arms the fault, and the
    // next frame through send carries it out. It must therefore be called before the answer is
    // sent.
    void trigger(std::string_view point, bool is_message = false) {
        const auto& fault = server_.scenario.fault;
        if (!acts_at_trigger(fault.kind) || fault.on != point) return;
        std::lock_guard lock(write_mutex_);
        if (fault.kind == FaultKind::close) {
            log("fault: closing the connection at {}", point);
            // Muting comes first, so a request that is still carried out changes the book but its
            // answer is not sent.
            muted_ = true;
            // A request is carried out before the close, so whoever sees the connection end
            // also finds the request in the book and in the counts.
            if (is_message) close_after_dispatch_ = true;
            else ::shutdown(fd_, SHUT_RDWR);
            return;
        }
        armed_ = fault.kind;
    }

    // ---- Timers ----
    void schedule(std::chrono::milliseconds delay, std::function<void()> action) {
        std::lock_guard lock(timer_mutex_);
        // After stop_timers nothing is queued and no thread is started, so run can join the timer
        // thread knowing that no new one will appear.
        if (timers_stopped_) return;
        // Sorted by due time; actions with the same due time run in the order they were added.
        timers_.emplace(Clock::now() + delay, std::move(action));
        if (!timer_thread_.joinable()) {
            timer_thread_ = std::thread([this] { run_timers(); });
        }
        // The new entry may be due before the one the thread is waiting for, so it has to look
        // again.
        timer_cv_.notify_all();
    }

    void run_timers() {
        // Runs actions one at a time in due order, so a long one delays those behind it. The waits
        // have no predicate; after each wake-up the loop checks the stop flag, the queue and the
        // due time again, which also covers spurious wake-ups.
        std::unique_lock lock(timer_mutex_);
        while (!timers_stopped_) {
            if (timers_.empty()) {
                timer_cv_.wait(lock);
                continue;
            }
            auto due = timers_.begin()->first;
            if (Clock::now() < due) {
                timer_cv_.wait_until(lock, due);
                continue;
            }
            auto action = std::move(timers_.begin()->second);
            // Taken out of the map before unlocking, because other threads may add entries while
            // the action runs.
            timers_.erase(timers_.begin());
            // Actions such as send_pnl and send_endless call schedule, which takes this same
            // mutex; running them with the lock held would deadlock.
            lock.unlock();
            action();
            lock.lock();
        }
    }

    void stop_timers() {
        std::lock_guard lock(timer_mutex_);
        // Pending actions are dropped, while one that is running finishes. Calling this twice does
        // no harm, which is needed because both shutdown and the end of run call it.
        timers_stopped_ = true;
        timer_cv_.notify_all();
    }

    // ---- Protocol ----
    void run() {
        // Turns off Nagle's algorithm, so small frames leave at once instead of waiting for
        // earlier data to be acknowledged.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        serve();
        // Stop and then join, before anything else is taken down: a running action still uses this
        // session and its socket.
        stop_timers();
        if (timer_thread_.joinable()) timer_thread_.join();
        // Frees the client id for a later connection. A rejected session must skip this, or it
        // would remove the entry of the session that really holds the id.
        if (registered_) {
            std::lock_guard lock(server_.book_mutex);
            auto it = server_.client_ids.find(client_id_);
            if (it != server_.client_ids.end()) server_.client_ids.erase(it);
        }
        ::shutdown(fd_, SHUT_RDWR);
        // Must stay the last step, since reap takes it as leave to join this thread.
        finished_ = true;
    }

    // The conversation from the first byte to the last. Each return simply ends the connection,
    // and run does the cleaning up.
    void serve() {
        char prefix[4];
        if (!read_exact(prefix, 4)) return;
        // The opening four bytes come without a length prefix. The explicit length 4 keeps the NUL
        // in the comparison.
        if (std::string_view(prefix, 4) != std::string_view("API\0", 4)) {
            log("connection does not start with \"API\\0\"; closing");
            return;
        }
        auto n = read_length();
        if (!n || *n > 4096) {
            log("bad version announcement length; closing");
            return;
        }
        std::string announce(*n, '\0');
        if (!read_exact(announce.data(), announce.size())) return;
        auto range = parse_range(announce);
        if (!range) {
            log("cannot read the version announcement \"{}\"; closing", announce);
            return;
        }
        auto [client_min, client_max] = *range;
        // Takes the highest version both sides know. Against a server at 176, a client offering
        // 100..187 gets 176 and one offering 100..150 gets 150, while 180..187 is refused because
        // 176 is below its minimum.
        sv_ = std::min(client_max, server_.max_version);
        if (sv_ < client_min || sv_ < 100) {
            log("client range v{}..{} does not meet the server's {}; closing", client_min,
                client_max, server_.max_version);
            return;
        }
        // Comes before the reply so that a handshake fault strikes that very frame.
        trigger("handshake");
        // The reply has no message id: its two fields are the negotiated version and the time.
        send(Frame(sv_).s(connection_time()).bytes());
        if (server_.scenario.fault.kind == FaultKind::silent && server_.scenario.fault.on == "handshake") {
            drain();
            return;
        }

        while (auto fields = read_frame()) {
            if (fields->empty()) continue;
            auto id = to_int((*fields)[0]);
            if (!id) {
                log("unreadable message id \"{}\"", (*fields)[0]);
                continue;
            }
            // Until START_API has been accepted, other messages are logged and dropped without an
            // answer.
            if (!started_) {
                if (*id != 71) {
                    log("message {} before START_API ignored", *id);
                    continue;
                }
                if (!start_api(*fields)) return;
                continue;
            }
            // Called before dispatch, so the first frame of this request's answer takes the fault.
            trigger(std::to_string(*id), true);
            if (std::to_string(*id) == scenario().unsolicited_from) schedule_unsolicited();
            // A slow answer: carried out later on the timer thread while this one reads on. A
            // request that a close fault ends is carried out at once, before the close.
            if (const auto delay = scenario().answer_delay_ms.find(static_cast<int>(*id));
                delay != scenario().answer_delay_ms.end() && !close_after_dispatch_) {
                log("client {}: message {} is answered in {} ms", client_id_, *id, delay->second);
                schedule(std::chrono::milliseconds(delay->second),
                         [this, id = static_cast<int>(*id), request = std::move(*fields)] {
                             dispatch(id, request);
                         });
                continue;
            }
            const bool carry_on = dispatch(static_cast<int>(*id), *fields);
            if (close_after_dispatch_) {
                // Waits for a frame the timer thread may be writing, so the socket is not shut
                // down in the middle of it.
                std::lock_guard lock(write_mutex_);
                ::shutdown(fd_, SHUT_RDWR);
                return;
            }
            if (!carry_on) return;
        }
    }

    // Reads and drops input until the client goes away (silent and oversized faults).
    void drain() {
        char buf[4096];
        while (::recv(fd_, buf, sizeof buf, 0) > 0) {
        }
    }

    static std::optional<std::pair<int, int>> parse_range(const std::string& announce) {
        // "v100..176 +PACEAPI" gives 100 and 176, and "v176" without dots gives 176 for both ends.
        // A missing "v", an unreadable number or a reversed range gives nullopt.
        if (announce.empty() || announce[0] != 'v') return std::nullopt;
        auto text = std::string_view(announce).substr(1);
        text = text.substr(0, text.find(' '));  // connect options such as +PACEAPI follow a space
        auto dots = text.find("..");
        auto lo = to_int(text.substr(0, dots));
        auto hi = dots == std::string_view::npos ? lo : to_int(text.substr(dots + 2));
        if (!lo || !hi || *lo > *hi) return std::nullopt;
        return std::pair{static_cast<int>(*lo), static_cast<int>(*hi)};
    }

    static std::string connection_time() { return local_time_text("%Y%m%d %H:%M:%S %Z"); }

    const Scenario& scenario() const { return server_.scenario; }

    bool start_api(const std::vector<std::string>& fields) {
        // The fields are message id, version and client id, so "71", "2", "7" connects as client
        // 7.
        if (fields.size() < 3 || !to_int(fields[2])) {
            log("START_API without a client id; closing");
            return false;
        }
        client_id_ = *to_int(fields[2]);
        const auto& fault = scenario().fault;
        // A reject fault without a client id applies to each client; with one, only to that
        // client.
        bool reject = fault.kind == FaultKind::reject_client_id &&
                      (!fault.client_id || *fault.client_id == client_id_);
        {
            std::lock_guard lock(server_.book_mutex);
            // Checked and inserted under a single lock, so two connections arriving together with
            // the same id cannot both be accepted.
            reject = reject || server_.client_ids.contains(client_id_);
            if (!reject) {
                server_.client_ids.insert(client_id_);
                registered_ = true;
            }
        }
        started_ = true;
        if (reject) {
            log("client id {} rejected (326)", client_id_);
            send(encode_error(sv_, -1, 326,
                              "Unable to connect as the client id is already in use. Retry with a "
                              "unique client id."));
            return false;
        }
        log("client {} connected at server version {}", client_id_, sv_);
        trigger("start_api");
        // The greeting follows a fixed order: account list, next valid order id, then the data
        // farm notices. A start_api fault therefore strikes the account list.
        send(managed_accounts());
        send(Frame(9).i(1).i(next_valid_id()).bytes());
        send(encode_error(sv_, -1, 2104, "Market data farm connection is OK:usfarm"));
        send(encode_error(sv_, -1, 2106, "HMDS data farm connection is OK:ushmds"));
        send(encode_error(sv_, -1, 2158, "Sec-def data farm connection is OK:secdefnj"));
        if (scenario().unsolicited_from == "start_api") schedule_unsolicited();
        return true;
    }

    // Once per connection, at the scenario's `unsolicited_from` point.
    void schedule_unsolicited() {
        // The trigger may be a request that the client sends repeatedly; the traffic is queued
        // only the first time.
        if (unsolicited_scheduled_) return;
        unsolicited_scheduled_ = true;
        for (const auto& traffic : scenario().unsolicited) {
            // Each delay counts from this moment and not from the previous item. The action holds
            // its own copy of the item.
            schedule(std::chrono::milliseconds(traffic.after_ms),
                     [this, traffic] { send_unsolicited(traffic); });
        }
    }

    std::string managed_accounts() const {
        std::string codes;
        // Joined by commas without one at the end, for example "DU1,DU2".
        for (const auto& a : scenario().accounts) codes += (codes.empty() ? "" : ",") + a;
        return Frame(15).i(1).s(codes).bytes();
    }

    std::int64_t next_valid_id() {
        std::lock_guard lock(server_.book_mutex);
        // The id is only reported, not reserved: two clients that ask before either places an
        // order get the same number.
        return server_.next_order_id;
    }

    // Runs on the timer thread. One item may hold several parts, which go out in the order of the
    // code: status, order, execution, commission, notice.
    void send_unsolicited(const TimedTraffic& traffic) {
        if (traffic.status) {
            const auto& st = *traffic.status;
            {
                std::lock_guard lock(server_.book_mutex);
                // The book changes before the message leaves, so a client that reacts at once sees
                // the new state. An order that is not in the book changes nothing here, but its
                // status is still sent.
                for (auto& o : server_.orders) {
                    if (o.order_id != st.order_id) continue;
                    o.status = st.row.status;
                    o.status_record = st.row;
                }
            }
            send(encode_order_status(sv_, st.order_id, st.perm_id, st.client_id, st.row));
        }
        if (traffic.order) {
            upsert(*traffic.order);
            send(encode_open_order(sv_, *traffic.order));
            if (traffic.order->status_record) {
                send(encode_order_status(sv_, *traffic.order, *traffic.order->status_record));
            }
        }
        if (traffic.execution) {
            const auto& e = *traffic.execution;
            // Serves only to feed the encoder, which takes an order row. It is not entered in the
            // book, so an execution alone leaves the order's state as it was.
            OrderRow o;
            o.order_id = e.order_id;
            o.con_id = e.con_id;
            o.symbol = e.symbol;
            o.local_symbol = e.symbol;
            o.trading_class = "NMS";
            o.account = e.account;
            o.perm_id = e.perm_id;
            o.client_id = e.client_id;
            std::string exec_id = e.exec_id;
            // An id given by the scenario is kept, so that a commission in the scenario can name
            // the same execution.
            if (exec_id.empty()) {
                std::lock_guard lock(server_.book_mutex);
                exec_id = fmt::format("0000e0d5.{:08x}.01.01", server_.next_exec++);
            }
            send(encode_execution(sv_, o, exec_id, e.side, e.shares, e.price));
        }
        if (traffic.commission) send(encode_commission(*traffic.commission));
        if (traffic.notice) {
            send(encode_error(sv_, traffic.notice->id, traffic.notice->code, traffic.notice->text));
            // As TWS: its link to IB came back but the data was lost, subscriptions with it.
            if (traffic.notice->id == -1 && traffic.notice->code == 1101) {
                std::lock_guard lock(pnl_mutex_);
                // Running P&L streams end at their next turn, when send_pnl no longer finds its
                // request id.
                pnl_requests_.clear();
            }
        }
    }

    // Adds the order or replaces the whole row with the same id. It takes book_mutex itself, so
    // the caller must not hold it.
    void upsert(const OrderRow& order) {
        std::lock_guard lock(server_.book_mutex);
        auto& book = server_.orders;
        auto it = std::find_if(book.begin(), book.end(),
                               [&](const OrderRow& o) { return o.order_id == order.order_id; });
        if (it == book.end()) book.push_back(order);
        else *it = order;
        server_.next_order_id = std::max(server_.next_order_id, order.order_id + 1);
    }

    // Answers one request; false ends the connection.
    bool dispatch(int id, const std::vector<std::string>& f) {
        // A field past the end of the message reads as empty, so short requests need no length
        // checks below. The static string gives the returned reference something lasting to refer
        // to.
        auto field = [&f](std::size_t k) -> const std::string& {
            static const std::string empty;
            return k < f.size() ? f[k] : empty;
        };
        // A missing or unreadable number becomes 0.
        auto request_id = [&](std::size_t k) { return to_int(field(k)).value_or(0); };
        switch (id) {
            case 17:  // REQ_MANAGED_ACCTS
                send(managed_accounts());
                return true;
            case 8:  // REQ_IDS
                send(Frame(9).i(1).i(next_valid_id()).bytes());
                return true;
            case 49: {  // REQ_CURRENT_TIME: version 1, seconds since the epoch
                const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch());
                send(Frame(49).i(1).i(now.count() + scenario().clock_offset_s).bytes());
                return true;
            }
            case 62:  // REQ_ACCOUNT_SUMMARY
                // The order of these tests matters: a no-end-marker fault comes first, then
                // holding the summary back for P&L updates, then endless repetition, and the plain
                // answer last.
                if (unfinished_for(id)) {
                    account_summary(request_id(2), field(4), false);
                    return true;
                }
                // True means that the request is queued and send_pnl will answer it later.
                if (hold_summary(request_id(2), field(4))) return true;
                if (endless_for(id)) {
                    // Captured by value, because the request's fields are gone by the time the
                    // timer repeats the answer.
                    repeat_endlessly([this, req = request_id(2), tags = field(4)] {
                        account_summary(req, tags, false);
                    });
                    return true;
                }
                account_summary(request_id(2), field(4));
                return true;
            case 63:  // CANCEL_ACCOUNT_SUMMARY
            case 64:  // CANCEL_POSITIONS
                // Maps each cancel to its request, 63 to 62 and 64 to 61. Clearing the flag stops
                // the repetition at its next turn; a normal answer was complete when it was sent
                // and has nothing to cancel.
                if (endless_for(id == 63 ? 62 : 61)) endless_ = false;
                return true;
            case 61:  // REQ_POSITIONS
                if (unfinished_for(id)) {
                    for (const auto& p : scenario().positions) send(encode_position(p));
                    return true;
                }
                if (endless_for(id)) {
                    repeat_endlessly([this] {
                        for (const auto& p : scenario().positions) send(encode_position(p));
                    });
                    return true;
                }
                for (const auto& p : scenario().positions) send(encode_position(p));
                send(Frame(62).i(1).bytes());
                return true;
            case 16:  // REQ_ALL_OPEN_ORDERS
                if (unfinished_for(id)) {
                    open_orders(false);
                    return true;
                }
                if (endless_for(id)) {
                    // No cancel message clears the flag for this request, so the repetition lasts
                    // as long as the connection.
                    repeat_endlessly([this] { open_orders(false); });
                    return true;
                }
                open_orders();
                return true;
            case 92:  // REQ_PNL
                start_pnl(request_id(1), field(2));
                return true;
            case 93: {  // CANCEL_PNL
                std::lock_guard lock(pnl_mutex_);
                // The stream ends when send_pnl next looks for the id; an update already being
                // written still goes out.
                pnl_requests_.erase(request_id(1));
                return true;
            }
            case 81:  // REQ_MATCHING_SYMBOLS
                matching_symbols(request_id(1), field(2));
                return true;
            case 9:  // REQ_CONTRACT_DATA
                contract_details(f);
                return true;
            case 3:  // PLACE_ORDER
                place_order(f);
                return true;
            case 4:  // CANCEL_ORDER
                cancel_order(request_id(2));
                return true;
            default:
                log("client {}: message {} is not simulated; ignored", client_id_, id);
                return true;
        }
    }

    // The no_end_marker fault: the answer's rows, then nothing more for it.
    bool unfinished_for(int id) const {
        const auto& fault = scenario().fault;
        if (fault.kind != FaultKind::no_end_marker || fault.on != std::to_string(id)) return false;
        log("fault: the answer to message {} goes without its end marker", id);
        return true;
    }

    // The endless_answer fault: the answer's rows again every 20 ms, never its end marker,
    // until the request's cancel (63, 64) or the end of the connection.
    bool endless_for(int id) const {
        const auto& fault = scenario().fault;
        return fault.kind == FaultKind::endless_answer && fault.on == std::to_string(id);
    }

    void repeat_endlessly(std::function<void()> rows) {
        log("fault: the answer to message {} repeats without its end marker", scenario().fault.on);
        endless_ = true;
        send_endless(std::move(rows));
    }

    void send_endless(std::function<void()> rows) {
        // Checked at each turn, so a cancel takes effect within about one interval.
        if (!endless_) return;
        rows();
        // Queued only after the rows have been written, so 20 ms is the pause between rounds. Once
        // the timers are stopped, schedule drops the action and the chain ends.
        schedule(std::chrono::milliseconds(20),
                 [this, rows = std::move(rows)]() mutable { send_endless(std::move(rows)); });
    }

    // Sends the rows the tag list asks for. "NetLiquidation,$LEDGER:USD" gives NetLiquidation rows
    // in any currency and ledger rows in USD only, so CashBalance in EUR is left out. Without a
    // match only the end marker goes out.
    void account_summary(std::int64_t request_id, const std::string& tag_list,
                         bool with_end = true) {
        std::set<std::string> tags;
        std::optional<std::string> ledger;  // currency filter; "" = all currencies
        for (auto& tag : split(tag_list, ',')) {
            if (tag == "$LEDGER") ledger = "BASE";
            else if (tag == "$LEDGER:ALL") ledger = "";
            else if (tag.starts_with("$LEDGER:")) ledger = tag.substr(8);
            else tags.insert(tag);
        }
        for (const auto& row : scenario().summary) {
            // A tag that is named directly passes whatever its currency; the filter applies only
            // to rows that come in through the ledger request.
            bool wanted = tags.contains(row.tag) ||
                          (ledger && is_ledger_tag(row.tag) &&
                           (ledger->empty() || *ledger == row.currency));
            if (!wanted) continue;
            send(Frame(63).i(1).i(request_id).s(row.account).s(row.tag).s(row.value)
                     .s(row.currency).bytes());
        }
        if (with_end) send(Frame(64).i(1).i(request_id).bytes());
    }

    void open_orders(bool with_end = true) {
        std::vector<OrderRow> book;
        {
            std::lock_guard lock(server_.book_mutex);
            // Copied so that the lock is not held while sending: a client that reads slowly would
            // otherwise block every session that needs the book.
            book = server_.orders;
        }
        for (const auto& o : book) {
            send(encode_open_order(sv_, o));
            if (o.status_record) send(encode_order_status(sv_, o, *o.status_record));
        }
        if (with_end) send(Frame(53).i(1).bytes());
    }

    void start_pnl(std::int64_t request_id, const std::string& account) {
        std::vector<PnlUpdate> updates;
        for (const auto& u : scenario().pnl) {
            // An update without an account applies to whichever account is asked for.
            if (u.account.empty() || u.account == account) updates.push_back(u);
        }
        if (updates.empty()) return;  // TWS stays quiet for an account it has no figures for
        {
            std::lock_guard lock(pnl_mutex_);
            pnl_requests_.insert(request_id);
        }
        // Without an interval each update goes out once, immediately and in scenario order, and no
        // timer is involved.
        if (scenario().pnl_interval_ms <= 0) {
            for (const auto& u : updates) send(encode_pnl(sv_, request_id, u));
            return;
        }
        send_pnl(request_id, std::move(updates), 0);
    }

    // `pnl.summary_after_updates`: while P&L streams, a summary waits for that many updates.
    bool hold_summary(std::int64_t request_id, const std::string& tags) {
        // False tells dispatch to answer right away. The test for running P&L and the queueing
        // share one lock, so a cancel cannot slip in between.
        const int after = scenario().summary_after_updates;
        if (after <= 0) return false;
        std::lock_guard lock(pnl_mutex_);
        if (pnl_requests_.empty()) return false;
        held_summaries_.push_back(HeldSummary{request_id, tags, after});
        return true;
    }

    // Sends one update and queues the next, cycling through the list: with three updates, index 4
    // sends updates[1]. The list must not be empty because of the modulo, which start_pnl sees to.
    void send_pnl(std::int64_t request_id, std::vector<PnlUpdate> updates, std::size_t index) {
        {
            std::lock_guard lock(pnl_mutex_);
            if (!pnl_requests_.contains(request_id)) return;
        }
        send(encode_pnl(sv_, request_id, updates[index % updates.size()]));
        std::vector<HeldSummary> due;
        {
            std::lock_guard lock(pnl_mutex_);
            // Counted after the update has gone out and for any P&L request on this connection. A
            // summary waiting for 2 updates goes 2, 1, 0 and is sent right after the second.
            for (auto& held : held_summaries_) --held.updates_to_go;
            std::erase_if(held_summaries_, [&](const HeldSummary& held) {
                if (held.updates_to_go > 0) return false;
                // Collected here and sent after the lock is released, so that a blocking write
                // does not hold up requests that need pnl_mutex_.
                due.push_back(held);
                return true;
            });
        }
        for (const auto& held : due) account_summary(held.request_id, held.tags);
        schedule(std::chrono::milliseconds(scenario().pnl_interval_ms),
                 [this, request_id, updates = std::move(updates), index]() mutable {
                     send_pnl(request_id, std::move(updates), index + 1);
                 });
    }

    void matching_symbols(std::int64_t request_id, const std::string& pattern) {
        std::vector<const ContractRow*> matches;
        auto needle = lower(pattern);
        for (const auto& c : scenario().contracts) {
            if (matches.size() >= 16) break;  // TWS answers at most 16
            // Matches the start of the symbol or any part of the description, ignoring case. The
            // empty pattern is excluded because it would match every contract.
            if (!needle.empty() && (lower(c.symbol).starts_with(needle) ||
                                    lower(c.description).find(needle) != std::string::npos)) {
                matches.push_back(&c);
            }
        }
        send(encode_symbol_samples(sv_, request_id, matches));
    }

    void contract_details(const std::vector<std::string>& f) {
        // The code below reads up to index 12 without further checks, so 13 fields are the
        // minimum.
        if (f.size() < 13) {
            log("client {}: REQ_CONTRACT_DATA with {} fields", client_id_, f.size());
            return;
        }
        auto request_id = to_int(f[2]).value_or(0);
        auto con_id = to_int(f[3]).value_or(0);
        bool any = false;
        for (const auto& c : scenario().contracts) {
            // A contract id decides alone and the symbol is then ignored. Security type and
            // currency narrow the result only if the request gives them, so several contracts may
            // match.
            bool match = con_id != 0 ? c.con_id == con_id : lower(c.symbol) == lower(f[4]);
            match = match && (f[5].empty() || f[5] == c.sec_type) &&
                    (f[12].empty() || f[12] == c.currency);
            if (!match) continue;
            any = true;
            send(encode_contract_data(sv_, request_id, c));
        }
        // Placed before the test for no match, so under this fault the error 200 is left out as
        // well.
        if (unfinished_for(9)) return;
        if (!any) {
            // The error takes the place of the end marker; the client gets one or the other.
            send(encode_error(sv_, request_id, 200,
                              "No security definition has been found for the request"));
            return;
        }
        send(Frame(52).i(1).i(request_id).bytes());
    }

    // Returns the first match, or null. The pointer refers to a row of the scenario, which stays
    // put while the server lives. Unlike contract_details it does not look at security type or
    // currency.
    const ContractRow* find_contract(std::int64_t con_id, const std::string& symbol) const {
        for (const auto& c : scenario().contracts) {
            if (con_id != 0 ? c.con_id == con_id : lower(c.symbol) == lower(symbol)) return &c;
        }
        return nullptr;
    }

    void place_order(const std::vector<std::string>& f) {
        // Below 145 a version field follows the message id and moves the rest up by one. at()
        // hides this: at(1), the order id, is f[2] at version 144 and f[1] at 145. The indices
        // below all follow the newer layout.
        std::size_t off = sv_ < 145 ? 1 : 0;
        auto at = [&](std::size_t k) -> const std::string& {
            static const std::string empty;
            return k + off < f.size() ? f[k + off] : empty;
        };
        {
            std::lock_guard lock(server_.book_mutex);
            // Counted before any check, so a refused order counts too.
            ++server_.place_order_messages;
        }
        auto order_id = to_int(at(1));
        // Without an order id there is nothing to address an error to, so the request is only
        // logged.
        if (!order_id) {
            log("client {}: PLACE_ORDER without an order id", client_id_);
            return;
        }
        // The fields that add more fields when set; the plain case has a fixed count.
        bool plain = at(65).empty() && (at(73).empty() || at(73) == k_dbl_max ||
                                        to_double(at(73)) <= 0) &&
                     at(77).empty() && to_int(at(82)).value_or(0) == 0 && at(83).empty() &&
                     (sv_ < 102 || to_int(at(90)).value_or(0) == 0) &&
                     at(18) != "PEG BEST" && at(18) != "PEG MID" && at(9) != "IBKRATS";
        int expected = place_order_field_count(sv_);
        // Compares the raw count, which like the table includes the message id and the old version
        // field. Orders that are not plain skip this, because their length depends on their
        // content.
        if (plain && static_cast<int>(f.size()) != expected) {
            log("client {}: PLACE_ORDER has {} fields, {} expected at server version {}",
                client_id_, f.size(), expected, sv_);
            send(encode_error(sv_, *order_id, 320,
                              fmt::format("Error reading request: PLACE_ORDER has {} fields, {} "
                                          "expected at server version {}.",
                                          f.size(), expected, sv_)));
            return;
        }
        const ContractRow* contract = find_contract(to_int(at(2)).value_or(0), at(3));
        if (!contract) {
            send(encode_error(sv_, *order_id, 200,
                              "No security definition has been found for the request"));
            return;
        }
        OrderRow o;
        {
            std::lock_guard lock(server_.book_mutex);
            auto it = std::find_if(server_.orders.begin(), server_.orders.end(),
                                   [&](const OrderRow& x) { return x.order_id == *order_id; });
            // An id whose order is finished cannot be used again. An id whose order still works
            // means a change to it, so the row is replaced later and keeps its permanent id; a new
            // id gets the next one.
            if (it != server_.orders.end() && is_terminal(it->status)) {
                // Only a marker, so that the error can be sent after the lock has been released.
                o.order_id = -1;
            } else {
                o.perm_id = it != server_.orders.end() ? it->perm_id : server_.next_perm_id++;
            }
        }
        if (o.order_id == -1) {
            send(encode_error(sv_, *order_id, 103, "Duplicate order id"));
            return;
        }
        o.order_id = *order_id;
        o.con_id = contract->con_id;
        o.symbol = contract->symbol;
        o.sec_type = contract->sec_type;
        o.exchange = at(9).empty() ? "SMART" : at(9);
        o.currency = contract->currency;
        o.local_symbol = contract->local_symbol;
        o.trading_class = contract->trading_class;
        o.action = at(16);
        o.quantity = at(17);
        o.order_type = at(18);
        // Goes through a double so that different spellings of a price, such as "150" and
        // "150.00", come back as the same text.
        o.limit_price = at(19).empty() ? "0.0" : java_double(to_double(at(19)));
        o.aux_price = at(20).empty() ? "0.0" : java_double(to_double(at(20)));
        o.tif = at(21);
        o.oca_group = at(22);
        // An order without an account goes to the first one, so the scenario needs at least one
        // account.
        o.account = at(23).empty() ? scenario().accounts.front() : at(23);
        o.order_ref = at(26);
        o.client_id = client_id_;
        if (scenario().order_answer) {
            answer_order(o, *scenario().order_answer);
            return;
        }
        o.status = "Submitted";
        o.status_record = status_row("Submitted", "0", o.quantity);
        // Entered in the book before the client hears of it, so whoever sees the answer also finds
        // the order.
        upsert(o);
        log("client {}: order {} {} {} {} {} @ {} accepted", client_id_, o.order_id, o.action,
            o.quantity, o.symbol, o.order_type, o.limit_price);
        send(encode_open_order(sv_, o));
        send(encode_order_status(sv_, o, *o.status_record));
        // Only a market order on a contract with a last price fills; other orders stay "Submitted"
        // until they are changed, cancelled or updated by scenario traffic.
        if (o.order_type == "MKT" && !contract->last_price.empty()) fill(o, contract->last_price);
    }

    // The scenario's answer in place of a working order (order_answer).
    void answer_order(OrderRow o, const OrderAnswer& answer) {
        log("client {}: order {} {} {} {} answered as the scenario says", client_id_, o.order_id,
            o.action, o.quantity, o.symbol);
        // Does nothing if the scenario gives no error, so it can be called at either place below.
        const auto error = [&] {
            if (answer.error) send(encode_error(sv_, o.order_id, answer.error->code, answer.error->text));
        };
        if (answer.error_first) error();
        // Without a status the order does not enter the book and the client gets the error at
        // most.
        if (answer.status) {
            o.status = *answer.status;
            o.status_record = status_row(*answer.status, "0", o.quantity);
            upsert(o);
            send(encode_open_order(sv_, o));
            send(encode_order_status(sv_, o, *o.status_record));
        }
        if (!answer.error_first) error();
    }

    // Fills the whole quantity at one price. The row is a copy, and the change reaches the book
    // through upsert before any message is sent.
    void fill(OrderRow o, const std::string& price) {
        std::string exec_id;
        {
            std::lock_guard lock(server_.book_mutex);
            // Eight hex digits, so execution number 10 gives "0000e0d5.0000000a.01.01". The same
            // id goes into the execution and the commission below.
            exec_id = fmt::format("0000e0d5.{:08x}.01.01", server_.next_exec++);
        }
        o.status = "Filled";
        o.status_record = status_row("Filled", o.quantity, "0", price, price);
        upsert(o);
        send(encode_execution(sv_, o, exec_id, price));
        send(encode_open_order(sv_, o));
        send(encode_order_status(sv_, o, *o.status_record));
        send(encode_commission(exec_id));
    }

    void cancel_order(std::int64_t order_id) {
        std::optional<OrderRow> found;
        {
            std::lock_guard lock(server_.book_mutex);
            for (const auto& o : server_.orders) {
                // Copied out so that the answers can be sent without holding the lock.
                if (o.order_id == order_id) found = o;
            }
        }
        if (!found) {
            if (scenario().cancel_unknown_silent) {
                log("client {}: cancel of unknown order {} left unanswered", client_id_, order_id);
                return;
            }
            send(encode_error(sv_, order_id, 10147,
                              fmt::format("OrderId {} that needs to be cancelled is not found.",
                                          order_id)));
            return;
        }
        // Another client's order is reported exactly like an unknown one. Orders with client id 0
        // can be cancelled by any client.
        if (scenario().bind_orders_to_client && found->client_id != 0 &&
            found->client_id != client_id_) {
            send(encode_error(sv_, order_id, 10147,
                              fmt::format("OrderId {} that needs to be cancelled is not found.",
                                          order_id)));
            return;
        }
        if (is_terminal(found->status)) {
            send(encode_error(sv_, order_id, 10148,
                              fmt::format("OrderId {} that needs to be cancelled cannot be "
                                          "cancelled, state: {}.",
                                          order_id, found->status)));
            return;
        }
        OrderRow o = *found;
        // The amounts come from the last status, so an order with 40 filled and 60 remaining
        // reports these figures in both status messages below.
        std::string filled = o.status_record ? o.status_record->filled : "0";
        auto pending = status_row("PendingCancel", filled,
                                  o.status_record ? o.status_record->remaining : o.quantity);
        // This state is only sent and not stored; the book goes straight to "Cancelled".
        send(encode_order_status(sv_, o, pending));
        o.status = "Cancelled";
        o.status_record = status_row("Cancelled", filled, pending.remaining);
        upsert(o);
        send(encode_open_order(sv_, o));
        send(encode_order_status(sv_, o, *o.status_record));
        send(encode_error(sv_, order_id, 202, "Order Canceled - reason:"));
    }

    TwsServer::Impl& server_;
    int fd_;
    std::thread reader_;
    std::atomic<bool> finished_{false};
    // Set once in serve before the first frame is sent, and before any timer exists that could
    // read it.
    int sv_ = 0;
    std::int64_t client_id_ = -1;
    bool started_ = false;
    // True only if this session put its client id into the shared set and so has to take it out
    // again.
    bool registered_ = false;

    // Guards the socket's output, muted_ and armed_.
    std::mutex write_mutex_;
    // Once set it stays set, and send drops all later frames of this connection.
    bool muted_ = false;
    // Set by trigger and read by serve, both on the reader thread.
    bool close_after_dispatch_ = false;
    FaultKind armed_ = FaultKind::none;

    // Guards timers_, timers_stopped_ and the starting of timer_thread_.
    std::mutex timer_mutex_;
    std::condition_variable timer_cv_;
    std::multimap<Clock::time_point, std::function<void()>> timers_;
    bool timers_stopped_ = false;
    std::thread timer_thread_;

    // Atomic because the reader thread clears it on a cancel while the timer thread tests it.
    std::atomic<bool> endless_{false};

    // A summary request waiting for P&L updates, with what is needed to answer it later.
    struct HeldSummary {
        std::int64_t request_id;
        std::string tags;
        int updates_to_go;
    };
    // Guards the P&L requests and the held summaries, which the reader and timer threads both
    // change.
    std::mutex pnl_mutex_;
    // An id in this set means its stream may go on; removing it is how a stream is stopped.
    std::set<std::int64_t> pnl_requests_;
    std::vector<HeldSummary> held_summaries_;
    bool unsolicited_scheduled_ = false;  // reader thread only
};

void TwsServer::Impl::accept_next() {
    // One accept is pending at a time and its handler starts the next. A return without doing so
    // leaves the io_context without work, which lets the accept thread end.
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
        if (ec) {
            // Closing the acceptor in stop gives operation_aborted, which must not start another
            // accept. Other errors are logged and accepting goes on.
            if (ec != asio::error::operation_aborted && !stopped) {
                log("accept failed: {}", ec.message());
                accept_next();
            }
            return;
        }
        // Takes the descriptor away from asio; from here on Session owns it and uses plain
        // blocking calls.
        int fd = socket.release();
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        // Ended sessions are collected when the next client arrives, so the list does not grow
        // with each reconnect.
        reap();
        auto session = std::make_shared<Session>(*this, fd);
        {
            std::lock_guard lock(sessions_mutex);
            // Dropping the session here closes its descriptor, and its thread has not been started
            // yet, so there is nothing to join.
            if (stopped) return;
            sessions.push_back(session);
        }
        session->start();
        accept_next();
    });
}

void TwsServer::Impl::reap() {
    std::lock_guard lock(sessions_mutex);
    std::erase_if(sessions, [](const std::shared_ptr<Session>& s) {
        if (!s->finished()) return false;
        // The reader is past its last step, so this hardly waits although the lock is held. The
        // join must come before the pointer is dropped.
        s->join();
        return true;
    });
}

TwsServer::TwsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TwsServer::~TwsServer() { stop(); }

std::expected<std::unique_ptr<TwsServer>, std::string> TwsServer::start(Scenario scenario,
                                                                        TwsServerOptions options) {
    // Sessions refuse versions below 100, and 176 is the highest version the encoders have a
    // layout step for.
    if (options.server_version < 100 || options.server_version > 176) {
        return std::unexpected(fmt::format("server version {} is outside 100..176",
                                           options.server_version));
    }
    auto impl = std::make_unique<Impl>();
    impl->max_version = options.server_version;
    impl->orders = scenario.orders;
    impl->next_order_id = scenario.next_valid_id;
    // Raises the scenario's next id where needed, so that it does not collide with an order
    // already in the book.
    for (const auto& o : scenario.orders) {
        impl->next_order_id = std::max(impl->next_order_id, o.order_id + 1);
    }
    // Moved only now, because the lines above still read from it.
    impl->scenario = std::move(scenario);
    boost::system::error_code ec;
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), options.port);
    impl->acceptor.open(endpoint.protocol(), ec);
    // Lets a new server bind the same port while old connections on it are still in TIME_WAIT.
    // Each step runs only if the one before succeeded, so ec keeps the first error.
    if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // A program a test starts must not inherit the listener: it would keep the port bound
    // after stop() and take the connections meant for a simulator started again on it.
    if (!ec) ::fcntl(impl->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    if (ec) {
        return std::unexpected(fmt::format("cannot listen on 127.0.0.1:{}: {}", options.port,
                                           ec.message()));
    }
    // Asks for the real port, since with port 0 the system picks a free one.
    impl->port = impl->acceptor.local_endpoint(ec).port();
    auto* raw = impl.get();
    // The first accept has to be pending before run starts, since run returns at once when there
    // is no work.
    raw->accept_next();
    // Captures the raw pointer because the unique_ptr moves into the TwsServer below; the object
    // itself stays where it is.
    raw->accept_thread = std::thread([raw] { raw->io.run(); });
    return std::unique_ptr<TwsServer>(new TwsServer(std::move(impl)));
}

std::uint16_t TwsServer::port() const { return impl_->port; }

std::size_t TwsServer::place_order_messages() const {
    std::lock_guard lock(impl_->book_mutex);
    return impl_->place_order_messages;
}

// Returns a copy taken under the lock, so the caller can look at it while sessions go on changing
// the book.
std::vector<OrderRow> TwsServer::order_book() const {
    std::lock_guard lock(impl_->book_mutex);
    return impl_->orders;
}

void TwsServer::stop() {
    // The exchange lets only the first call through, so an explicit stop followed by the
    // destructor does the work once.
    if (!impl_ || impl_->stopped.exchange(true)) return;
    // An acceptor must not be used from two threads at once, so it is closed on the thread that
    // runs io. The pending accept then ends with operation_aborted and run returns.
    asio::post(impl_->io, [this] {
        boost::system::error_code ec;
        impl_->acceptor.close(ec);
    });
    // After this join no further session can be added, so the list taken below is complete.
    if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
    std::vector<std::shared_ptr<Session>> sessions;
    {
        std::lock_guard lock(impl_->sessions_mutex);
        sessions.swap(impl_->sessions);
    }
    // All sessions are told to end before the first join, so they wind down side by side instead
    // of one after another.
    for (auto& s : sessions) s->shutdown();
    for (auto& s : sessions) s->join();
}

}  // namespace qvdesk::sim
