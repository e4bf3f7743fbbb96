#include "ibkr/tws/client.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "qvdesk/core/terminal.hpp"
#include "ibkr/tws/decode.hpp"
#include "ibkr/tws/encode.hpp"
#include "ibkr/tws/fields.hpp"
#include "ibkr/tws/framing.hpp"
#include "ibkr/tws/message_ids.hpp"

namespace qvdesk::ibkr::tws {

namespace {

using Clock = std::chrono::steady_clock;
template <class T>
using State = detail::SubscriptionState<T>;
template <class T>
using StatePtr = std::shared_ptr<State<T>>;

// Request ids start here; order ids (int32, counted up from IN 9) never get this high, so an
// IN 4 id can be routed without guessing.
constexpr std::int64_t k_request_id_base = 2'000'000'000;

bool debug_enabled() {
    static const bool on = std::getenv("QVDESK_DEBUG") != nullptr;
    return on;
}

void log_line(const std::string& line) { write_diagnostic_line(line); }

ClientError err(std::string message) { return ClientError{std::move(message)}; }

struct Address {
    std::string host;
    std::string port;
};

std::optional<Address> parse_address(std::string_view text) {
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::nullopt;
        }
        return Address{std::string(text.substr(1, close - 1)), std::string(text.substr(close + 2))};
    }
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 >= text.size()) return std::nullopt;
    if (text.substr(0, colon).find(':') != std::string_view::npos) return std::nullopt;
    return Address{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

// TCP connect with a deadline. On failure the text carries "Connection refused" or
// "No connection" for the IBKR connect's hints.
std::expected<Fd, std::string> open_socket(std::string_view address, Clock::time_point deadline) {
    const auto parsed = parse_address(address);
    if (!parsed) {
        return std::unexpected(
            fmt::format("No connection to {}: the address is not of the form host:port", address));
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (const int rc = ::getaddrinfo(parsed->host.c_str(), parsed->port.c_str(), &hints, &list);
        rc != 0) {
        return std::unexpected(fmt::format("No connection to {}: cannot resolve host: {}", address,
                                           ::gai_strerror(rc)));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);
    bool refused = false;
    std::string last_error = "no address";
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                       ai->ai_protocol));
        if (fd.get() < 0) {
            last_error = std::strerror(errno);
            continue;
        }
        int rc = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{fd.get(), POLLOUT, 0};
            rc = ::poll(&p, 1, remaining_ms(deadline));
            if (rc == 0) {
                last_error = "timed out";
                break;
            }
            int so_error = 0;
            socklen_t len = sizeof so_error;
            ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len);
            errno = so_error;
            rc = so_error == 0 ? 0 : -1;
        }
        if (rc != 0) {
            if (errno == ECONNREFUSED) refused = true;
            last_error = std::strerror(errno);
            continue;
        }
        const int flags = ::fcntl(fd.get(), F_GETFL);
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
        const int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return fd;
    }
    if (refused) return std::unexpected(fmt::format("{}: Connection refused", address));
    return std::unexpected(fmt::format("No connection to {}: {}", address, last_error));
}

// Writes all of `bytes`; on failure the count that went out before it (errno set).
std::expected<void, std::size_t> send_all(int fd, std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(sent);
        }
        sent += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

TwsResult<void> probe_tcp(std::string_view address, std::chrono::milliseconds timeout) {
    auto fd = open_socket(address, Clock::now() + timeout);
    if (!fd) return std::unexpected(err(fd.error()));
    return {};
}

Contract stock_contract(std::string_view symbol) {
    Contract c;
    c.symbol = std::string(symbol);
    c.secType = "STK";
    c.exchange = "SMART";
    c.currency = "USD";
    return c;
}

// Everything the reader thread shares with the client. The reader holds it, never the Client.
struct Core {
    Fd fd;
    int sv = 0;
    std::int32_t client_id = 0;
    ClientOptions options;
    std::string address;

    std::mutex send_mutex;
    std::atomic<bool> closed{false};
    std::atomic<std::int64_t> next_order_id{0};
    std::atomic<std::int64_t> next_request_id{k_request_id_base};

    std::mutex mutex;  // guards the routes below
    std::vector<std::string> accounts;
    std::map<std::int64_t, StatePtr<AccountSummaryRow>> summaries;
    std::map<std::int64_t, StatePtr<PnL>> pnls;
    std::map<std::int64_t, StatePtr<std::vector<ContractDescription>>> symbol_waits;
    std::map<std::int64_t, StatePtr<ContractDetails>> details;
    std::multimap<std::int64_t, StatePtr<OrderItem>> cancels;  // by order id
    std::vector<StatePtr<std::vector<std::string>>> account_waits;
    std::vector<StatePtr<std::int64_t>> time_waits;  // IN 49 carries no request id
    std::vector<std::weak_ptr<State<OrderItem>>> order_streams;
    std::vector<std::weak_ptr<State<Notice>>> link_streams;
    std::string end_reason;  // set once, when the reader stops
    StatePtr<PositionRow> positions;
    StatePtr<OrderItem> open_orders;

    // Handshake bookkeeping.
    bool got_next_id = false;
    bool got_accounts = false;
    std::optional<Notice> connection_notice;  // last IN 4 with id -1 that is not a notice

    std::int64_t new_request_id() { return next_request_id.fetch_add(1); }

    // TWS often says why before it closes (326, 1300, 100): name that in the failure.
    ClientError closed_error(std::string text) {
        std::lock_guard lock(mutex);
        if (connection_notice) {
            text += fmt::format(" after error {}: {}", connection_notice->code,
                                connection_notice->message);
        }
        return err(std::move(text));
    }

    // Sends one whole frame, or nothing TWS can act on: TWS reads a message only once all of
    // its bytes are in, so a frame cut short by a failed write is never read. The connection
    // is closed after any failed write, so that no later frame is read as the rest of it.
    TwsResult<void> send(std::string_view frame) {
        if (frame.size() > 4 + std::size_t{k_max_frame_bytes}) {
            return std::unexpected(err(fmt::format(
                "not sent: the message is {} bytes, more than TWS reads in one message",
                frame.size() - 4)));
        }
        std::lock_guard lock(send_mutex);
        if (closed.load()) {
            return std::unexpected(closed_error("not connected: the TWS connection has closed"));
        }
        if (auto sent = send_all(fd.get(), frame); !sent) {
            const int code = errno;
            const std::string why =
                code == EAGAIN || code == EWOULDBLOCK
                    ? fmt::format("TWS took no data for {}", duration_text(options.answer_timeout))
                    : std::string(std::strerror(code));
            shutdown();
            if (sent.error() == 0) {
                return std::unexpected(
                    closed_error(fmt::format("not connected: sending to TWS failed: {}", why)));
            }
            return std::unexpected(closed_error(fmt::format(
                "not sent: the connection to TWS failed after {} of the message's {} bytes ({}); "
                "TWS does not act on a message it did not receive whole",
                sent.error(), frame.size(), why)));
        }
        return {};
    }

    void shutdown() {
        closed.store(true);
        if (fd.get() >= 0) ::shutdown(fd.get(), SHUT_RDWR);
    }

    static bool is_link_notice(const Notice& n) {
        return n.code == 1100 || n.code == 1101 || n.code == 1102 || n.code == 2110;
    }

    void set_end_reason(std::string reason) {
        std::lock_guard lock(mutex);
        if (!end_reason.empty()) return;
        if (connection_notice) {
            reason += fmt::format(" after error {}: {}", connection_notice->code,
                                  connection_notice->message);
        }
        end_reason = std::move(reason);
    }

    // Ends every stream: the connection is gone. Answers still open are cut short by it; the
    // endless streams (P&L, order updates, link notices) simply end.
    void end_all() {
        std::lock_guard lock(mutex);
        for (auto& [id, s] : summaries) s->close();
        for (auto& [id, s] : pnls) s->finish();
        for (auto& [id, s] : symbol_waits) s->close();
        for (auto& [id, s] : details) s->close();
        for (auto& [id, s] : cancels) s->close();
        for (auto& s : account_waits) s->close();
        for (auto& s : time_waits) s->close();
        for (auto& w : order_streams) {
            if (auto s = w.lock()) s->finish();
        }
        for (auto& w : link_streams) {
            if (auto s = w.lock()) s->finish();
        }
        if (positions) positions->close();
        if (open_orders) open_orders->close();
        summaries.clear();
        pnls.clear();
        symbol_waits.clear();
        details.clear();
        cancels.clear();
        account_waits.clear();
        time_waits.clear();
    }

    void push_order_item(const OrderItem& item) {
        std::erase_if(order_streams, [](const auto& w) {
            auto s = w.lock();
            return !s || s->finished();
        });
        for (auto& w : order_streams) {
            if (auto s = w.lock()) s->push(item);
        }
    }

    template <class Map>
    static void purge(Map& map) {
        std::erase_if(map, [](const auto& kv) { return kv.second->finished(); });
    }

    void on_notice(const Notice& n) {
        const bool notice = is_notice(n);
        if (n.id < 0) {
            if (is_link_notice(n)) {
                std::erase_if(link_streams, [](const auto& w) { return w.expired(); });
                for (auto& w : link_streams) {
                    if (auto s = w.lock()) s->push(n);
                }
            }
            // A lost link (1100) is also TWS's last word should the connection close after it.
            if (!notice) connection_notice = n;
            if (debug_enabled()) log_line(fmt::format("[ibkr] tws notice {}: {}", n.code, n.message));
            if (n.code == 1300) shutdown();  // TWS moved its API port and drops this connection
            return;
        }
        if (n.id >= k_request_id_base) {
            auto end_with = [&](auto& map) {
                auto it = map.find(n.id);
                if (it == map.end()) return false;
                if (!notice) {
                    it->second->finish(n);
                    map.erase(it);
                }
                return true;
            };
            if (!end_with(summaries) && !end_with(pnls) && !end_with(symbol_waits)) end_with(details);
            return;
        }
        // An order id.
        const OrderItem item{n};
        push_order_item(item);
        if (open_orders && !open_orders->finished()) open_orders->push(item);
        auto [first, last] = cancels.equal_range(n.id);
        for (auto it = first; it != last; ++it) {
            if (n.code == 202 || !notice) {
                it->second->push_and_finish(item);
            } else {
                it->second->push(item);
            }
        }
        purge(cancels);
    }

    bool has_order_streams() const {
        return std::any_of(order_streams.begin(), order_streams.end(), [](const auto& w) {
            auto s = w.lock();
            return s && !s->finished();
        });
    }

    template <class T>
    static bool live(const StatePtr<T>& state) {
        return state && !state->finished();
    }

    template <class Map>
    static bool live_in(const Map& map, std::optional<std::int64_t> id) {
        if (!id) return false;
        const auto it = map.find(*id);
        return it != map.end() && !it->second->finished();
    }

    bool order_wanted(std::optional<std::int64_t> order_id) const {
        return live(open_orders) || has_order_streams() || (order_id && cancels.contains(*order_id));
    }

    // Whether anything waits for this message, from its message id and (where it has one) its
    // request or order id, read without splitting or decoding the rest of the frame. Called
    // with mutex held.
    bool wanted(std::int64_t id, std::string_view payload) const {
        const auto int_at = [&](std::size_t index) -> std::optional<std::int64_t> {
            const auto field = field_at(payload, index);
            return field ? parse_int(*field) : std::nullopt;
        };
        switch (id) {
            case msg::in::err_msg: {
                const auto version = int_at(1);
                if (version && *version < 2) return true;  // a bare text about the connection
                const auto target = int_at(2);
                if (!target) return false;
                if (*target < 0) return true;
                if (*target >= k_request_id_base) {
                    return live_in(summaries, target) || live_in(pnls, target) ||
                           live_in(symbol_waits, target) || live_in(details, target);
                }
                return order_wanted(target);
            }
            case msg::in::next_valid_id:
            case msg::in::managed_accts: return true;
            case msg::in::current_time: return !time_waits.empty();
            case msg::in::account_summary:
            case msg::in::account_summary_end: return live_in(summaries, int_at(2));
            case msg::in::position:
            case msg::in::position_end: return live(positions);
            case msg::in::open_order: return order_wanted(int_at(sv < 145 ? 2 : 1));
            case msg::in::order_status: return order_wanted(int_at(sv < 131 ? 2 : 1));
            case msg::in::open_order_end: return live(open_orders);
            case msg::in::execution_data:
            case msg::in::commission_report: return has_order_streams();
            case msg::in::pnl: return live_in(pnls, int_at(1));
            case msg::in::symbol_samples: return live_in(symbol_waits, int_at(1));
            case msg::in::contract_data: return live_in(details, int_at(sv < 164 ? 2 : 1));
            case msg::in::contract_data_end: return live_in(details, int_at(2));
            default: return false;  // never asked for: the frame length already skipped it
        }
    }

    // Routes one frame's payload. Only a message that something waits for is split into fields
    // and decoded, so a large frame nobody asked for costs no more than its bytes.
    void dispatch(std::string_view payload) {
        if (payload.empty()) return;
        if (payload.back() != '\0') {
            log_line("[ibkr] tws: dropped a damaged frame: last field is not NUL-terminated");
            return;
        }
        const auto head = field_at(payload, 0);
        const auto id = head ? parse_int(*head) : std::nullopt;
        if (!id) {
            log_line(fmt::format("[ibkr] tws: dropped a message with id \"{}\"", head.value_or("")));
            return;
        }
        std::lock_guard lock(mutex);
        if (!wanted(*id, payload)) return;
        const auto split = split_fields(payload);
        if (!split) return;
        const std::vector<std::string_view>& f = *split;
        try {
            switch (*id) {
                case msg::in::err_msg: on_notice(decode_err_msg(f, sv)); break;
                case msg::in::next_valid_id: {
                    const auto next = decode_next_valid_id(f);
                    auto cur = next_order_id.load();
                    while (cur < next && !next_order_id.compare_exchange_weak(cur, next)) {
                    }
                    got_next_id = true;
                    break;
                }
                case msg::in::managed_accts: {
                    accounts = decode_managed_accounts(f);
                    got_accounts = true;
                    for (auto& s : account_waits) s->push_and_finish(accounts);
                    account_waits.clear();
                    break;
                }
                case msg::in::current_time: {
                    const auto seconds = decode_current_time(f);
                    for (auto& s : time_waits) s->push_and_finish(seconds);
                    time_waits.clear();
                    break;
                }
                case msg::in::account_summary: {
                    auto [req, row] = decode_account_summary(f);
                    if (auto it = summaries.find(req); it != summaries.end()) it->second->push(std::move(row));
                    break;
                }
                case msg::in::account_summary_end: {
                    const auto req = decode_end_request_id(f);
                    if (auto it = summaries.find(req); it != summaries.end()) {
                        it->second->finish();
                        summaries.erase(it);
                    }
                    break;
                }
                case msg::in::position: {
                    auto row = decode_position(f);
                    if (positions) positions->push(std::move(row));
                    break;
                }
                case msg::in::position_end:
                    if (positions) positions->finish();
                    break;
                case msg::in::open_order: {
                    const OrderItem item{decode_open_order(f, sv)};
                    route_order(std::get<OpenOrder>(item).orderId, item, false);
                    break;
                }
                case msg::in::order_status: {
                    const OrderItem item{decode_order_status(f, sv)};
                    const auto& s = std::get<OrderStatus>(item);
                    route_order(s.orderId, item, s.status == "Cancelled" || s.status == "ApiCancelled");
                    break;
                }
                case msg::in::open_order_end:
                    if (open_orders) open_orders->finish();
                    break;
                case msg::in::execution_data: push_order_item(OrderItem{decode_execution(f, sv)}); break;
                case msg::in::commission_report:
                    push_order_item(OrderItem{decode_commission_report(f)});
                    break;
                case msg::in::pnl: {
                    auto [req, p] = decode_pnl(f, sv);
                    if (auto it = pnls.find(req); it != pnls.end()) it->second->push(p);
                    purge(pnls);
                    break;
                }
                case msg::in::symbol_samples: {
                    auto [req, list] = decode_symbol_samples(f, sv);
                    if (auto it = symbol_waits.find(req); it != symbol_waits.end()) {
                        it->second->push_and_finish(std::move(list));
                        symbol_waits.erase(it);
                    }
                    break;
                }
                case msg::in::contract_data: {
                    auto [req, d] = decode_contract_data(f, sv);
                    if (auto it = details.find(req); it != details.end()) it->second->push(std::move(d));
                    break;
                }
                case msg::in::contract_data_end: {
                    const auto req = decode_end_request_id(f);
                    if (auto it = details.find(req); it != details.end()) {
                        it->second->finish();
                        details.erase(it);
                    }
                    break;
                }
                default: break;
            }
        } catch (const DecodeError& e) {
            log_line(fmt::format("[ibkr] tws: dropped damaged message {}: {}", *id, e.what()));
        }
    }

    void route_order(std::int64_t order_id, const OrderItem& item, bool cancelled) {
        if (open_orders && !open_orders->finished()) open_orders->push(item);
        push_order_item(item);
        auto [first, last] = cancels.equal_range(order_id);
        for (auto it = first; it != last; ++it) {
            if (cancelled) {
                it->second->push_and_finish(item);
            } else {
                it->second->push(item);
            }
        }
        purge(cancels);
    }
};

struct Client::Impl {
    std::shared_ptr<Core> core;
    std::thread reader;
    FrameReader frames;  // handed to the reader thread after the handshake
};

namespace {

enum class ReadResult { frame, eof, timeout, error, oversized };

// Reads until one whole frame is buffered, the deadline passes, or the stream ends.
ReadResult read_frame(int fd, FrameReader& frames, std::string& payload, std::string& detail,
                      std::optional<Clock::time_point> deadline) {
    char buf[65536];
    for (;;) {
        auto next = frames.next();
        if (!next) {
            detail = next.error();
            return ReadResult::oversized;
        }
        if (*next) {
            payload = std::move(**next);
            return ReadResult::frame;
        }
        if (deadline) {
            pollfd p{fd, POLLIN, 0};
            const int rc = ::poll(&p, 1, remaining_ms(*deadline));
            if (rc == 0) return ReadResult::timeout;
            if (rc < 0 && errno != EINTR) {
                detail = std::strerror(errno);
                return ReadResult::error;
            }
            if (rc < 0) continue;
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) return ReadResult::eof;
        if (n < 0) {
            if (errno == EINTR) continue;
            detail = std::strerror(errno);
            return errno == ECONNRESET ? ReadResult::eof : ReadResult::error;
        }
        frames.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
}

void reader_loop(std::shared_ptr<Core> core, FrameReader frames) {
    std::string payload;
    std::string detail;
    std::string reason = "the connection was closed";
    try {
        for (;;) {
            const auto r = read_frame(core->fd.get(), frames, payload, detail, std::nullopt);
            if (r == ReadResult::oversized) {
                log_line(fmt::format("[ibkr] tws: closing the connection: {}", detail));
                reason = "closed after an oversized message: " + detail;
                break;
            }
            if (r != ReadResult::frame) {
                // A shutdown of our own (the client dropped, error 1300) reads as the end too.
                if (!core->closed.load()) {
                    reason = r == ReadResult::eof ? std::string("TWS closed the connection")
                                                  : "reading from TWS failed: " + detail;
                }
                break;
            }
            core->dispatch(payload);
        }
    } catch (const std::exception& e) {
        log_line(fmt::format("[ibkr] tws: reader stopped: {}", e.what()));
        reason = fmt::format("the reader stopped: {}", e.what());
    }
    core->set_end_reason(std::move(reason));
    core->shutdown();
    core->end_all();
}

}  // namespace

TwsResult<std::shared_ptr<Client>> Client::connect(std::string_view address,
                                                   std::int32_t client_id, ClientOptions options) {
    const auto deadline = Clock::now() + options.handshake_timeout;
    auto fd = open_socket(address, deadline);
    if (!fd) return std::unexpected(err(fd.error()));

    auto core = std::make_shared<Core>();
    core->fd = std::move(*fd);
    core->options = options;
    core->address = std::string(address);
    core->client_id = client_id;
    const int sock = core->fd.get();
    // A TWS that stops reading must not block a sender (and every thread behind the send lock)
    // for ever: a write that makes no progress for this long fails.
    const auto send_bound = std::chrono::duration_cast<std::chrono::microseconds>(options.answer_timeout);
    const timeval send_timeout{static_cast<time_t>(send_bound.count() / 1'000'000),
                               static_cast<suseconds_t>(send_bound.count() % 1'000'000)};
    ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);

    auto no_answer = [&] {
        return err(fmt::format(
            "No connection to {}: no handshake answer within {} ms (is the API enabled, or is TWS "
            "waiting for the user to accept the connection?)",
            address, options.handshake_timeout.count()));
    };
    auto reset = [&](const std::string& detail) {
        std::string text = fmt::format("connection reset by TWS/Gateway at {} during the handshake",
                                       address);
        if (!detail.empty()) text += fmt::format(" ({})", detail);
        ClientError error;
        if (core->connection_notice) {
            text += fmt::format(": error {}: {}", core->connection_notice->code,
                                core->connection_notice->message);
            error.notice_code = core->connection_notice->code;
        }
        error.message = std::move(text);
        return error;
    };

    if (!send_all(sock, encode_handshake())) return std::unexpected(reset(std::strerror(errno)));

    FrameReader frames;
    std::string payload;
    std::string detail;
    // Step 4: the server version and connection time; frames of another shape are skipped.
    for (;;) {
        const auto r = read_frame(sock, frames, payload, detail, deadline);
        if (r == ReadResult::timeout) return std::unexpected(no_answer());
        if (r == ReadResult::eof) return std::unexpected(reset(detail));
        if (r == ReadResult::error || r == ReadResult::oversized) {
            return std::unexpected(reset(detail));
        }
        const auto fields = split_fields(payload);
        if (!fields || fields->size() != 2) continue;
        const auto sv = parse_int((*fields)[0]);
        if (!sv) {
            return std::unexpected(err(fmt::format("unsupported server version \"{}\"", (*fields)[0])));
        }
        if (*sv == -1) {
            return std::unexpected(err(fmt::format(
                "No connection to {}: the server redirected to {}", address, (*fields)[1])));
        }
        if (*sv < k_min_server_version || *sv > k_max_server_version) {
            return std::unexpected(err(fmt::format(
                "unsupported server version {} (this client speaks {}..{})", *sv,
                k_min_server_version, k_max_server_version)));
        }
        core->sv = static_cast<int>(*sv);
        break;
    }

    if (!send_all(sock, encode_start_api(client_id))) {
        return std::unexpected(reset(std::strerror(errno)));
    }
    // Step 6: wait for next valid id and managed accounts; remember a rejection notice (326).
    for (;;) {
        {
            std::lock_guard lock(core->mutex);
            if (core->got_next_id && core->got_accounts) break;
        }
        const auto r = read_frame(sock, frames, payload, detail, deadline);
        if (r == ReadResult::timeout) {
            if (core->connection_notice) return std::unexpected(reset("no answer after the notice"));
            return std::unexpected(no_answer());
        }
        if (r != ReadResult::frame) return std::unexpected(reset(detail));
        core->dispatch(payload);
    }

    std::shared_ptr<Client> client(new Client());
    client->impl_ = std::make_unique<Impl>();
    client->impl_->core = core;
    client->impl_->reader = std::thread(reader_loop, core, std::move(frames));
    return client;
}

Client::~Client() {
    if (!impl_) return;
    impl_->core->shutdown();
    if (impl_->reader.joinable()) impl_->reader.join();
    impl_->core->end_all();
}

int Client::server_version() const { return impl_->core->sv; }

const ClientOptions& Client::options() const { return impl_->core->options; }
std::int32_t Client::client_id() const { return impl_->core->client_id; }
bool Client::connected() const { return !impl_->core->closed.load(); }

std::string Client::end_reason() const {
    std::lock_guard lock(impl_->core->mutex);
    return impl_->core->end_reason;
}

std::optional<Notice> Client::connection_error() const {
    std::lock_guard lock(impl_->core->mutex);
    return impl_->core->connection_notice;
}

std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
    return fmt::format("{} ms", d.count());
}

std::string describe_cutoff(const ClientOptions& options, std::string_view what, Cutoff cutoff,
                            std::size_t received) {
    const std::string messages = fmt::format("{} message{}", received, received == 1 ? "" : "s");
    switch (cutoff) {
        case Cutoff::none: return {};
        case Cutoff::silence:
            if (received == 0) {
                return fmt::format("no answer to the {} request within {}", what,
                                   duration_text(options.answer_timeout));
            }
            return fmt::format("the answer to the {} request stopped after {} without its end "
                               "marker ({} of silence)",
                               what, messages, duration_text(options.answer_timeout));
        case Cutoff::time_limit:
            return fmt::format("the answer to the {} request did not end within {} ({} kept)", what,
                               duration_text(options.answer_limit), messages);
        case Cutoff::item_limit:
            return fmt::format("the answer to the {} request did not end after {}", what,
                               messages);
        case Cutoff::closed:
            if (received == 0) {
                return fmt::format("the TWS connection closed before any answer to the {} request",
                                   what);
            }
            return fmt::format("the TWS connection closed before the answer to the {} request "
                               "ended ({} kept)",
                               what, messages);
    }
    return {};
}

std::int64_t Client::next_order_id() { return impl_->core->next_order_id.fetch_add(1); }

namespace {

template <class T>
StatePtr<T> timed_state(const Core& core) {
    return std::make_shared<State<T>>(typename State<T>::Bounds{
        core.options.answer_timeout, core.options.answer_limit, core.options.answer_item_limit});
}

std::string error_text(const Notice& n) { return fmt::format("error {}: {}", n.code, n.message); }

TwsResult<void> check_ascii(std::initializer_list<std::string_view> texts) {
    for (const auto t : texts) {
        if (!is_printable_ascii(t)) {
            return std::unexpected(err(fmt::format("text \"{}\" is not printable ASCII", t)));
        }
    }
    return {};
}

}  // namespace

TwsResult<std::vector<std::string>> Client::managed_accounts() {
    auto& core = *impl_->core;
    auto state = timed_state<std::vector<std::string>>(core);
    {
        std::lock_guard lock(core.mutex);
        core.account_waits.push_back(state);
    }
    if (auto sent = core.send(encode_req_managed_accounts()); !sent) return std::unexpected(sent.error());
    if (auto accounts = state->next()) return std::move(*accounts);
    if (core.closed.load()) {
        return std::unexpected(core.closed_error("not connected: the TWS connection has closed"));
    }
    // No answer in time: the list sent at connect is still the login's.
    std::lock_guard lock(core.mutex);
    std::erase(core.account_waits, state);
    return core.accounts;
}

TwsResult<std::int64_t> Client::current_time() {
    auto& core = *impl_->core;
    auto state = timed_state<std::int64_t>(core);
    {
        std::lock_guard lock(core.mutex);
        core.time_waits.push_back(state);
    }
    if (auto sent = core.send(encode_req_current_time()); !sent) return std::unexpected(sent.error());
    if (auto seconds = state->next()) return *seconds;
    if (core.closed.load()) {
        return std::unexpected(core.closed_error("not connected: the TWS connection has closed"));
    }
    std::lock_guard lock(core.mutex);
    std::erase(core.time_waits, state);
    const Cutoff cutoff = state->cutoff() == Cutoff::none ? Cutoff::silence : state->cutoff();
    return std::unexpected(err(describe_cutoff(core.options, "current-time", cutoff, 0)));
}

TwsResult<Subscription<AccountSummaryRow>> Client::account_summary(std::string_view group,
                                                                   std::string_view tags) {
    if (auto ok = check_ascii({group, tags}); !ok) return std::unexpected(ok.error());
    auto& core = *impl_->core;
    auto state = timed_state<AccountSummaryRow>(core);
    const auto req = core.new_request_id();
    std::weak_ptr<Core> weak = impl_->core;
    state->cancel_action = [weak, req] {
        if (auto c = weak.lock()) (void)c->send(encode_cancel_account_summary(req));
    };
    {
        std::lock_guard lock(core.mutex);
        core.purge(core.summaries);
        core.summaries.emplace(req, state);
    }
    state->start_clock();
    if (auto sent = core.send(encode_req_account_summary(req, group, tags)); !sent) {
        return std::unexpected(sent.error());
    }
    return Subscription<AccountSummaryRow>(state);
}

namespace {

// Positions and open orders carry no request id: one of each may run at a time. A second
// caller waits until the first ends, by its end marker or by its own bounds (so the wait is
// bounded too), then takes over.
template <class T>
void take_slot(Core& core, StatePtr<T> Core::*slot, const StatePtr<T>& state) {
    std::unique_lock lock(core.mutex);
    while (core.*slot && !(core.*slot)->settle() && !core.closed) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lock.lock();
    }
    if (core.*slot) (core.*slot)->supersede();
    core.*slot = state;
}

}  // namespace

TwsResult<Subscription<PositionRow>> Client::positions() {
    auto& core = *impl_->core;
    auto state = timed_state<PositionRow>(core);
    std::weak_ptr<Core> weak = impl_->core;
    state->cancel_action = [weak] {
        if (auto c = weak.lock()) (void)c->send(encode_cancel_positions());
    };
    take_slot(core, &Core::positions, state);
    state->start_clock();
    if (auto sent = core.send(encode_req_positions()); !sent) return std::unexpected(sent.error());
    return Subscription<PositionRow>(state);
}

TwsResult<Subscription<OrderItem>> Client::all_open_orders() {
    auto& core = *impl_->core;
    auto state = timed_state<OrderItem>(core);
    take_slot(core, &Core::open_orders, state);
    state->start_clock();
    if (auto sent = core.send(encode_req_all_open_orders()); !sent) return std::unexpected(sent.error());
    return Subscription<OrderItem>(state);
}

TwsResult<Subscription<OrderItem>> Client::order_updates() {
    auto& core = *impl_->core;
    auto state = std::make_shared<State<OrderItem>>();
    std::lock_guard lock(core.mutex);
    if (core.closed.load()) state->finish();
    core.order_streams.push_back(state);
    return Subscription<OrderItem>(state);
}

TwsResult<Subscription<Notice>> Client::link_notices() {
    auto& core = *impl_->core;
    auto state = std::make_shared<State<Notice>>();
    std::lock_guard lock(core.mutex);
    if (core.closed.load()) state->finish();
    core.link_streams.push_back(state);
    return Subscription<Notice>(state);
}

TwsResult<Subscription<PnL>> Client::pnl(std::string_view account, std::string_view model_code) {
    auto& core = *impl_->core;
    if (core.sv < 127) {
        return std::unexpected(
            err(fmt::format("P&L is not supported by server version {} (needs 127)", core.sv)));
    }
    if (auto ok = check_ascii({account, model_code}); !ok) return std::unexpected(ok.error());
    auto state = std::make_shared<State<PnL>>();
    const auto req = core.new_request_id();
    std::weak_ptr<Core> weak = impl_->core;
    state->cancel_action = [weak, req] {
        if (auto c = weak.lock()) (void)c->send(encode_cancel_pnl(req));
    };
    {
        std::lock_guard lock(core.mutex);
        core.pnls.emplace(req, state);
    }
    if (auto sent = core.send(encode_req_pnl(req, account, model_code)); !sent) {
        return std::unexpected(sent.error());
    }
    return Subscription<PnL>(state);
}

TwsResult<void> Client::place_order(std::int64_t order_id, const Contract& contract,
                                    const OrderRequest& order) {
    if (auto ok = check_ascii({contract.symbol, contract.secType, contract.exchange,
                               contract.currency, order.action, order.orderType, order.tif,
                               order.account});
        !ok) {
        return std::unexpected(ok.error());
    }
    if (!std::isfinite(order.totalQuantity) || order.totalQuantity <= 0) {
        return std::unexpected(err(fmt::format("invalid quantity {}", order.totalQuantity)));
    }
    if (order.lmtPrice && !std::isfinite(*order.lmtPrice)) {
        return std::unexpected(err("invalid limit price"));
    }
    auto& core = *impl_->core;
    return core.send(encode_frame(place_order_fields(core.sv, order_id, contract, order)));
}

TwsResult<Subscription<OrderItem>> Client::cancel_order(std::int64_t order_id) {
    auto& core = *impl_->core;
    auto state = timed_state<OrderItem>(core);
    {
        std::lock_guard lock(core.mutex);
        core.purge(core.cancels);
        core.cancels.emplace(order_id, state);
    }
    if (auto sent = core.send(encode_cancel_order(core.sv, order_id)); !sent) {
        return std::unexpected(sent.error());
    }
    return Subscription<OrderItem>(state);
}

TwsResult<std::vector<ContractDescription>> Client::matching_symbols(std::string_view pattern) {
    auto& core = *impl_->core;
    if (core.sv < 108) {
        return std::unexpected(err(fmt::format(
            "symbol search is not supported by server version {} (needs 108)", core.sv)));
    }
    if (auto ok = check_ascii({pattern}); !ok) return std::unexpected(ok.error());
    auto state = timed_state<std::vector<ContractDescription>>(core);
    const auto req = core.new_request_id();
    {
        std::lock_guard lock(core.mutex);
        core.symbol_waits.emplace(req, state);
    }
    if (auto sent = core.send(encode_req_matching_symbols(req, pattern)); !sent) {
        return std::unexpected(sent.error());
    }
    if (auto list = state->next()) return std::move(*list);
    if (auto e = state->error()) return std::unexpected(err(error_text(*e)));
    {
        std::lock_guard lock(core.mutex);
        core.symbol_waits.erase(req);
    }
    // No answer is no "no matches": say what happened instead.
    const Cutoff cutoff = state->cutoff();
    if (cutoff == Cutoff::none || cutoff == Cutoff::closed) {
        return std::unexpected(
            core.closed_error(describe_cutoff(core.options, "symbol search", Cutoff::closed, 0)));
    }
    return std::unexpected(err(describe_cutoff(core.options, "symbol search", cutoff, 0)));
}

TwsResult<std::vector<ContractDetails>> Client::contract_details(const Contract& contract) {
    if (auto ok = check_ascii({contract.symbol, contract.secType, contract.exchange,
                               contract.currency, contract.primaryExchange});
        !ok) {
        return std::unexpected(ok.error());
    }
    auto& core = *impl_->core;
    auto state = timed_state<ContractDetails>(core);
    const auto req = core.new_request_id();
    {
        std::lock_guard lock(core.mutex);
        core.details.emplace(req, state);
    }
    if (auto sent = core.send(encode_req_contract_data(core.sv, req, contract)); !sent) {
        return std::unexpected(sent.error());
    }
    std::vector<ContractDetails> out;
    while (auto d = state->next()) out.push_back(std::move(*d));
    if (auto e = state->error()) {
        if (e->code == 200) return std::vector<ContractDetails>{};  // no security definition
        return std::unexpected(err(error_text(*e)));
    }
    {
        std::lock_guard lock(core.mutex);
        core.details.erase(req);
    }
    // Only the end marker makes the list whole; a part of it would pass for the whole answer.
    if (const Cutoff cutoff = state->cutoff(); cutoff != Cutoff::none) {
        std::string text = describe_cutoff(core.options, "contract details", cutoff, out.size());
        if (cutoff == Cutoff::closed) return std::unexpected(core.closed_error(std::move(text)));
        return std::unexpected(err(std::move(text)));
    }
    return out;
}

}  // namespace qvdesk::ibkr::tws
