/*
 * Sends requests to TWS over one socket and hands the answers back through queues. A call that
 * expects an answer registers a queue with the router and then sends its frame; the reader thread
 * passes each incoming frame to the router, and the caller takes the items with next(). The route
 * has to exist before the frame goes out, because the answer may arrive on the reader thread at
 * once. Client and reader share one Core, and its closed flag is the common end signal: once it is
 * set, send() refuses further frames. connect() finishes the handshake on the caller's thread
 * before the reader starts, so two threads never read the socket together.
 */
#include "ibkr/tws/client.hpp"

#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "qvdesk/core/terminal.hpp"
#include "ibkr/tws/encode.hpp"
#include "ibkr/tws/framing.hpp"
#include "ibkr/tws/router.hpp"
#include "ibkr/tws/socket.hpp"

namespace qvdesk::ibkr::tws {

namespace {

using Clock = std::chrono::steady_clock;
template <class T>
using State = detail::SubscriptionState<T>;
template <class T>
using StatePtr = std::shared_ptr<State<T>>;

// What a request whose answer a bound or the connection's end cut off failed with.
Failure failure_of(Cutoff cutoff) {
    // An answer that never ends counts as a protocol failure, not a time-out. Cutoff::none shares
    // the closed result only so that every input yields a kind; cutoff_error does not route
    // Cutoff::closed through here.
    switch (cutoff) {
        case Cutoff::silence:
        case Cutoff::time_limit: return Failure::timed_out;
        case Cutoff::item_limit: return Failure::protocol;
        case Cutoff::none:
        case Cutoff::closed: break;
    }
    return Failure::closed;
}

}  // namespace

// The descriptor lives only for this call, so success proves no more than that something accepts
// TCP connections at the address; no handshake is tried.
TwsResult<void> probe_tcp(std::string_view address, std::chrono::milliseconds timeout) {
    auto fd = open_socket(address, Clock::now() + timeout);
    if (!fd) return std::unexpected(fd.error());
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
    // Written by senders and read by the reader thread at the same time. shutdown() ends the
    // traffic but leaves the descriptor in place, so a thread still inside a read or write keeps a
    // valid number.
    Fd fd;
    int sv = 0;
    std::int32_t client_id = 0;
    ClientOptions options;
    std::string address;

    // Held for a whole frame, so that the bytes of two senders never mix on the wire.
    std::mutex send_mutex;
    // Set by shutdown() and not cleared again: a Core serves one connection, and reconnecting
    // means a new Client.
    std::atomic<bool> closed{false};
    // Atomic, so that concurrent callers get distinct ids. cancel_order registers its order id
    // through the same by_id key, so the range starting at this base must stay apart from the
    // order ids in use.
    std::atomic<std::int64_t> next_request_id{k_request_id_base};
    // The callback keeps a pointer to this Core, which must therefore stay at one address;
    // connect() creates it in place through make_shared.
    Router router{[this] { shutdown(); }};

    // Guards end_reason, which the reader thread writes and any caller of Client::end_reason may
    // read.
    std::mutex end_mutex;
    std::string end_reason;  // set once, when the reader stops

    std::int64_t new_request_id() { return next_request_id.fetch_add(1); }

    // TWS often says why before it closes (326, 1300, 100): name that in the failure.
    std::string with_last_word(std::string text) const {
        if (const auto notice = router.connection_notice()) {
            // Continues the caller's sentence: "TWS closed the connection" with notice 326 becomes
            // "TWS closed the connection after error 326: " and then TWS's own message.
            text += fmt::format(" after error {}: {}", notice->code, notice->message);
        }
        return text;
    }

    ClientError closed_error(std::string text, Failure kind = Failure::closed) const {
        return ClientError(kind, with_last_word(std::move(text)));
    }

    ClientError not_connected() const {
        return closed_error("not connected: the TWS connection has closed");
    }

    // The failure of the `what` request whose answer `cutoff` cut short after `received`
    // messages: a closed connection names TWS's last word too.
    ClientError cutoff_error(std::string_view what, Cutoff cutoff, std::size_t received) const {
        std::string text = describe_cutoff(options, what, cutoff, received);
        if (cutoff == Cutoff::closed) return closed_error(std::move(text));
        return ClientError(failure_of(cutoff), std::move(text));
    }

    // Sends one whole frame, or nothing TWS can act on: TWS reads a message only once all of
    // its bytes are in, so a frame cut short by a failed write is never read. The connection
    // is closed after any failed write, so that no later frame is read as the rest of it.
    [[nodiscard]] TwsResult<void> send(std::string_view frame) {
        // The 4 extra bytes are the length prefix, which the size in the message leaves out. The
        // check comes before any byte is written, so this refusal leaves the connection usable.
        if (frame.size() > 4 + std::size_t{k_max_frame_bytes}) {
            return std::unexpected(ClientError(
                Failure::invalid,
                fmt::format("not sent: the message is {} bytes, more than TWS reads in one message",
                            frame.size() - 4)));
        }
        std::lock_guard lock(send_mutex);
        // Tested under the lock: a sender that waited behind a failing write finds the flag set
        // and adds nothing to the broken stream.
        if (closed.load()) return std::unexpected(not_connected());
        if (auto sent = send_all(fd.get(), frame); !sent) {
            // Read errno before anything else, since the formatting and the shutdown below may
            // overwrite it.
            const int code = errno;
            // These codes come from the send time-out that connect() sets on the socket. With an
            // answer_timeout of 30 s the text reads "TWS took no data for 30 s" and the kind is
            // timed_out.
            const bool stalled = code == EAGAIN || code == EWOULDBLOCK;
            const std::string why =
                stalled ? fmt::format("TWS took no data for {}", duration_text(options.answer_timeout))
                        : std::string(std::strerror(code));
            const Failure kind = stalled ? Failure::timed_out : Failure::closed;
            // Runs with send_mutex held, which is why shutdown() must not take that lock.
            shutdown();
            // The error value is the number of bytes already written. Zero means TWS got nothing
            // of this message; 12 of 80 means it holds a fragment, and the text says so.
            if (sent.error() == 0) {
                return std::unexpected(
                    closed_error(fmt::format("not connected: sending to TWS failed: {}", why), kind));
            }
            return std::unexpected(closed_error(
                fmt::format("not sent: the connection to TWS failed after {} of the message's {} "
                            "bytes ({}); TWS does not act on a message it did not receive whole",
                            sent.error(), frame.size(), why),
                kind));
        }
        return {};
    }

    // The flag goes up before the socket is shut down, so a reader woken by the shutdown already
    // sees that the end was our own. Takes no lock and may be called repeatedly and from any
    // thread.
    void shutdown() {
        closed.store(true);
        if (fd.get() >= 0) ::shutdown(fd.get(), SHUT_RDWR);
    }

    void set_end_reason(std::string reason) {
        // Added before the lock is taken, so end_mutex is not held while the router is asked for
        // its notice.
        reason = with_last_word(std::move(reason));
        std::lock_guard lock(end_mutex);
        if (end_reason.empty()) end_reason = std::move(reason);
    }
};

// The thread must be joined before this is destroyed, or std::thread ends the process; ~Client
// sees to it.
struct Client::Impl {
    std::shared_ptr<Core> core;
    std::thread reader;
};

namespace {

// Body of the reader thread. It owns a share of the Core, so the socket and router outlive its
// last access, and it goes on with the handshake's FrameReader so that bytes already buffered
// there are not lost.
void reader_loop(std::shared_ptr<Core> core, FrameReader frames) {
    std::string payload;
    std::string detail;
    // Stands when the loop ends through our own shutdown, where the read result says nothing
    // useful about the cause.
    std::string reason = "the connection was closed";
    try {
        for (;;) {
            const auto r = read_frame(core->fd.get(), frames, payload, detail, std::nullopt);
            // The connection is given up here instead of reading on past the message.
            if (r == ReadResult::oversized) {
                write_diagnostic_line(fmt::format("[ibkr] tws: closing the connection: {}", detail));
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
            // Runs the routing on this thread, so an exception thrown while handling a message
            // lands in the catch below and ends the connection, not the process.
            core->router.dispatch(payload);
        }
    } catch (const std::exception& e) {
        write_diagnostic_line(fmt::format("[ibkr] tws: reader stopped: {}", e.what()));
        reason = fmt::format("the reader stopped: {}", e.what());
    }
    // The order matters to callers woken by end_all(): by then the reason can be read, and the
    // closed flag that managed_accounts() and current_time() test after an empty next() is set.
    core->set_end_reason(std::move(reason));
    core->shutdown();
    core->router.end_all();
}

}  // namespace

TwsResult<std::shared_ptr<Client>> Client::connect(std::string_view address,
                                                   std::int32_t client_id, ClientOptions options) {
    // One deadline covers both the TCP connect and the handshake: with the default 10 s, a connect
    // that takes 3 s leaves 7 s for the handshake.
    const auto deadline = Clock::now() + options.handshake_timeout;
    auto fd = open_socket(address, deadline);
    if (!fd) return std::unexpected(fd.error());

    auto core = std::make_shared<Core>();
    core->fd = std::move(*fd);
    core->options = options;
    core->address = std::string(address);
    core->client_id = client_id;
    const int sock = core->fd.get();
    // A TWS that stops reading must not block a sender (and every thread behind the send lock)
    // for ever: a write that makes no progress for this long fails.
    const auto send_bound = std::chrono::duration_cast<std::chrono::microseconds>(options.answer_timeout);
    // Splits the bound into whole seconds and the remaining microseconds: 1500 ms becomes 1 s and
    // 500000 µs. A bound of zero would mean no time-out at all to the socket.
    const timeval send_timeout{static_cast<time_t>(send_bound.count() / 1'000'000),
                               static_cast<suseconds_t>(send_bound.count() % 1'000'000)};
    ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);

    // The handshake gets the Core's own router, so what it records there is still present when the
    // reader takes over.
    auto shaken = handshake(sock, address, client_id, core->router, deadline,
                            options.handshake_timeout);
    if (!shaken) return std::unexpected(shaken.error());
    core->sv = shaken->server_version;

    // The constructor is private, so std::make_shared cannot reach it.
    std::shared_ptr<Client> client(new Client());
    client->impl_ = std::make_unique<Impl>();
    client->impl_->core = core;
    // Started last, once the Core's plain fields are set. The thread gets the Core and not the
    // Client; a share of the Client would keep the destructor from ever running.
    client->impl_->reader = std::thread(reader_loop, core, std::move(shaken->frames));
    return client;
}

// Shutting the socket down first is what wakes a reader blocked in a read; joining before that
// could wait for ever. The reader is not joinable when its thread failed to start.
Client::~Client() {
    if (!impl_) return;
    impl_->core->shutdown();
    if (impl_->reader.joinable()) impl_->reader.join();
    // Repeats the reader's own end_all() for a stream registered after that pass, or when no
    // reader ever ran.
    impl_->core->router.end_all();
}

// This and the next two getters need no lock: connect() sets the values before it returns the
// client, and nothing here changes them later.
int Client::server_version() const { return impl_->core->sv; }

const ClientOptions& Client::options() const { return impl_->core->options; }
std::int32_t Client::client_id() const { return impl_->core->client_id; }
// Turns false after a failed write too, possibly before the reader has noticed and recorded an end
// reason.
bool Client::connected() const { return !impl_->core->closed.load(); }

std::string Client::end_reason() const {
    std::lock_guard lock(impl_->core->end_mutex);
    return impl_->core->end_reason;
}

std::optional<Notice> Client::connection_error() const {
    return impl_->core->router.connection_notice();
}

// Only exact multiples of 1000 are shown in seconds: 60000 gives "60 s", 1500 gives "1500 ms" and
// 0 gives "0 s".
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
            // Silence before the first message and silence midway read differently. Three rows and
            // then nothing gives "stopped after 3 messages without its end marker (30 s of
            // silence)" with the default bound.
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
    // Reached only by a value outside the enumerators, all of which return above.
    return {};
}

std::int64_t Client::next_order_id() { return impl_->core->router.take_order_id(); }

namespace {

template <class T>
StatePtr<T> timed_state(const Core& core) {
    // For request/answer streams only. The order, link and P&L streams are created without these
    // bounds, because a long quiet spell is normal for them.
    return std::make_shared<State<T>>(typename State<T>::Bounds{
        core.options.answer_timeout, core.options.answer_limit, core.options.answer_item_limit});
}

ClientError server_error(const Notice& n) {
    return ClientError(Failure::server, fmt::format("error {}: {}", n.code, n.message), n.code);
}

[[nodiscard]] TwsResult<void> check_ascii(std::initializer_list<std::string_view> texts) {
    // Stops at the first text that fails and names it. Callers run this before opening a route or
    // sending, so a refusal leaves nothing behind.
    for (const auto t : texts) {
        if (!is_printable_ascii(t)) {
            return std::unexpected(
                ClientError(Failure::invalid, fmt::format("text \"{}\" is not printable ASCII", t)));
        }
    }
    return {};
}

}  // namespace

TwsResult<std::vector<std::string>> Client::managed_accounts() {
    auto& core = *impl_->core;
    auto state = timed_state<std::vector<std::string>>(core);
    core.router.open(by_kind(RouteKind::managed_accounts), state);
    if (auto sent = core.send(encode_req_managed_accounts()); !sent) return std::unexpected(sent.error());
    if (auto accounts = state->next()) return std::move(*accounts);
    // Tested before the fallback below, so that a dead connection is reported as such and not
    // covered by the list from connect.
    if (core.closed.load()) return std::unexpected(core.not_connected());
    // No answer in time: the list sent at connect is still the login's.
    core.router.remove(by_kind(RouteKind::managed_accounts), *state);
    return core.router.accounts();
}

TwsResult<std::int64_t> Client::current_time() {
    auto& core = *impl_->core;
    auto state = timed_state<std::int64_t>(core);
    core.router.open(by_kind(RouteKind::current_time), state);
    if (auto sent = core.send(encode_req_current_time()); !sent) return std::unexpected(sent.error());
    if (auto seconds = state->next()) return *seconds;
    if (core.closed.load()) return std::unexpected(core.not_connected());
    core.router.remove(by_kind(RouteKind::current_time), *state);
    // The closed case has returned above, so a stream that names no cutoff is taken as unanswered,
    // which gives a timed_out error.
    const Cutoff cutoff = state->cutoff() == Cutoff::none ? Cutoff::silence : state->cutoff();
    return std::unexpected(core.cutoff_error("current-time", cutoff, 0));
}

TwsResult<Subscription<AccountSummaryRow>> Client::account_summary(std::string_view group,
                                                                   std::string_view tags) {
    if (auto ok = check_ascii({group, tags}); !ok) return std::unexpected(ok.error());
    auto& core = *impl_->core;
    auto state = timed_state<AccountSummaryRow>(core);
    const auto req = core.new_request_id();
    // Weak, so that a subscription that outlives its client does not keep the socket open;
    // cancelling then does nothing.
    std::weak_ptr<Core> weak = impl_->core;
    state->cancel_action = [weak, req] {
        // The result is dropped because cancelling has nobody to report to, and a failed write has
        // already closed the connection.
        if (auto c = weak.lock()) (void)c->send(encode_cancel_account_summary(req));
    };
    core.router.open(by_id(req), state);
    // The overall limit counts from here, just before the request goes out, and not from the
    // caller's first next().
    state->start_clock();
    if (auto sent = core.send(encode_req_account_summary(req, group, tags)); !sent) {
        return std::unexpected(sent.error());
    }
    return Subscription<AccountSummaryRow>(state);
}

TwsResult<Subscription<PositionRow>> Client::positions() {
    auto& core = *impl_->core;
    auto state = timed_state<PositionRow>(core);
    std::weak_ptr<Core> weak = impl_->core;
    state->cancel_action = [weak] {
        if (auto c = weak.lock()) (void)c->send(encode_cancel_positions());
    };
    // This request carries no id, so its rows can be routed only by kind. The slot is therefore
    // claimed with take_over() and not with open() under a fresh id.
    core.router.take_over(RouteKind::positions, state, core.closed);
    state->start_clock();
    if (auto sent = core.send(encode_req_positions()); !sent) return std::unexpected(sent.error());
    return Subscription<PositionRow>(state);
}

TwsResult<Subscription<OrderItem>> Client::all_open_orders() {
    auto& core = *impl_->core;
    auto state = timed_state<OrderItem>(core);
    // Also routed by kind. No cancel action is set, since this snapshot has no cancel message.
    core.router.take_over(RouteKind::open_orders, state, core.closed);
    state->start_clock();
    if (auto sent = core.send(encode_req_all_open_orders()); !sent) return std::unexpected(sent.error());
    return Subscription<OrderItem>(state);
}

TwsResult<Subscription<OrderItem>> Client::order_updates() {
    // Nothing is sent: this only adds a watcher for messages TWS sends of its own accord, so
    // updates from before the call are not to be expected.
    auto state = std::make_shared<State<OrderItem>>();
    impl_->core->router.watch(by_kind(RouteKind::order_updates), state);
    return Subscription<OrderItem>(state);
}

TwsResult<Subscription<Notice>> Client::link_notices() {
    auto state = std::make_shared<State<Notice>>();
    impl_->core->router.watch(by_kind(RouteKind::link_notices), state);
    return Subscription<Notice>(state);
}

TwsResult<Subscription<PnL>> Client::pnl(std::string_view account, std::string_view model_code) {
    auto& core = *impl_->core;
    // Checked before anything is registered or sent; version 126 is refused and 127 passes.
    if (core.sv < 127) {
        return std::unexpected(ClientError(
            Failure::protocol,
            fmt::format("P&L is not supported by server version {} (needs 127)", core.sv)));
    }
    if (auto ok = check_ascii({account, model_code}); !ok) return std::unexpected(ok.error());
    // Has no bounds, so the stream lives until it is cancelled or the connection ends.
    auto state = std::make_shared<State<PnL>>();
    const auto req = core.new_request_id();
    std::weak_ptr<Core> weak = impl_->core;
    state->cancel_action = [weak, req] {
        if (auto c = weak.lock()) (void)c->send(encode_cancel_pnl(req));
    };
    core.router.open(by_id(req), state);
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
    // The isfinite test is needed beside the comparison: NaN <= 0 is false, so NaN would pass the
    // second test alone.
    if (!std::isfinite(order.totalQuantity) || order.totalQuantity <= 0) {
        return std::unexpected(
            ClientError(Failure::invalid, fmt::format("invalid quantity {}", order.totalQuantity)));
    }
    // Checked only when present, as a MKT order carries no price.
    if (order.lmtPrice && !std::isfinite(*order.lmtPrice)) {
        return std::unexpected(ClientError(Failure::invalid, "invalid limit price"));
    }
    auto& core = *impl_->core;
    // No route is opened for order_id, so the caller learns here only whether the message was
    // written, not what TWS made of it.
    return core.send(encode_frame(place_order_fields(core.sv, order_id, contract, order)));
}

TwsResult<Subscription<OrderItem>> Client::cancel_order(std::int64_t order_id) {
    auto& core = *impl_->core;
    auto state = timed_state<OrderItem>(core);
    // Keyed by the order's own id, the one the cancel message carries, and not by a new request
    // id.
    core.router.open(by_id(order_id), state);
    if (auto sent = core.send(encode_cancel_order(core.sv, order_id)); !sent) {
        return std::unexpected(sent.error());
    }
    return Subscription<OrderItem>(state);
}

TwsResult<std::vector<ContractDescription>> Client::matching_symbols(std::string_view pattern) {
    auto& core = *impl_->core;
    if (core.sv < 108) {
        return std::unexpected(ClientError(
            Failure::protocol,
            fmt::format("symbol search is not supported by server version {} (needs 108)", core.sv)));
    }
    if (auto ok = check_ascii({pattern}); !ok) return std::unexpected(ok.error());
    auto state = timed_state<std::vector<ContractDescription>>(core);
    const auto req = core.new_request_id();
    core.router.open(by_id(req), state);
    if (auto sent = core.send(encode_req_matching_symbols(req, pattern)); !sent) {
        return std::unexpected(sent.error());
    }
    // The whole result is one message, so a single next() is enough. An empty return may mean a
    // refusal, a bound or a closed connection, which the checks below tell apart.
    if (auto list = state->next()) return std::move(*list);
    if (auto e = state->error()) return std::unexpected(server_error(*e));
    core.router.remove(by_id(req), *state);
    // No answer is no "no matches": say what happened instead.
    const Cutoff cutoff = state->cutoff() == Cutoff::none ? Cutoff::closed : state->cutoff();
    // Unlike current_time(), the closed flag was not tested before, so a missing cutoff is read as
    // the connection's end. The count is 0 because the only message never came.
    return std::unexpected(core.cutoff_error("symbol search", cutoff, 0));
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
    core.router.open(by_id(req), state);
    if (auto sent = core.send(encode_req_contract_data(core.sv, req, contract)); !sent) {
        return std::unexpected(sent.error());
    }
    // TWS sends one message per matching contract. next() returns empty for the end marker, an
    // error and a cutoff alike, so the list cannot be trusted as complete until the checks below
    // have run.
    std::vector<ContractDetails> out;
    while (auto d = state->next()) out.push_back(std::move(*d));
    if (auto e = state->error()) {
        // Lets callers tell an unknown contract, an empty list, from a request that failed. With
        // other codes the contracts collected so far are dropped.
        if (e->code == 200) return std::vector<ContractDetails>{};  // no security definition
        return std::unexpected(server_error(*e));
    }
    core.router.remove(by_id(req), *state);
    // Only the end marker makes the list whole; a part of it would pass for the whole answer.
    if (const Cutoff cutoff = state->cutoff(); cutoff != Cutoff::none) {
        // Two contracts followed by silence give a timed_out error that mentions 2 messages, and
        // not a list of two.
        return std::unexpected(core.cutoff_error("contract details", cutoff, out.size()));
    }
    return out;
}

}  // namespace qvdesk::ibkr::tws
