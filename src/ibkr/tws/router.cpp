/*
 * Delivers each incoming TWS payload to the streams waiting for it. dispatch reads the message id,
 * finds its row in k_rows, asks wanted() whether anyone needs it, and only then splits and decodes
 * it; the row's handler passes the result to the streams in open_, found by request id, order id
 * or kind. Streams enter through open, watch or take_over and leave when they finish, are removed
 * or the connection ends. mutex_ guards open_ and the connection state, and the handlers run with
 * it already held; the order id counter is atomic and needs no lock.
 */
#include "ibkr/tws/router.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <thread>
#include <utility>
#include <variant>

#include "ibkr/tws/fields.hpp"
#include "ibkr/tws/framing.hpp"
#include "ibkr/tws/message_ids.hpp"
#include "qvdesk/core/terminal.hpp"

namespace qvdesk::ibkr::tws {

namespace {

template <class Item>
using State = detail::SubscriptionState<Item>;

// The environment is read once, at the first call; later changes have no effect. The variable
// counts as set even when its value is empty.
bool debug_enabled() {
    static const bool on = std::getenv("QVDESK_DEBUG") != nullptr;
    return on;
}

bool is_link_notice(const Notice& n) {
    return n.code == 1100 || n.code == 1101 || n.code == 1102 || n.code == 2110;
}

// Positions and open orders carry no request id: a new request takes the place of the last.
bool one_at_a_time(RouteKind kind) {
    return kind == RouteKind::positions || kind == RouteKind::open_orders;
}

// A missing field and one that is not an integer both give nullopt, so the caller treats them
// alike.
std::optional<std::int64_t> int_at(std::string_view payload, std::size_t index) {
    const auto field = field_at(payload, index);
    return field ? parse_int(*field) : std::nullopt;
}

}  // namespace

// One row per incoming message. `id_field` is where the id of the request (or order) it
// answers stands; `also` names the requests found by kind that take it too.
const Router::Row Router::k_rows[] = {
    {msg::in::err_msg, {2}, {RouteKind::open_orders, RouteKind::order_updates}, Want::notice,
     [](Router& r, const Message& m) { r.on_notice(decode_err_msg(m.fields, m.sv)); }},
    {msg::in::next_valid_id, {}, {}, Want::always,
     [](Router& r, const Message& m) { r.on_next_valid_id(decode_next_valid_id(m.fields)); }},
    {msg::in::managed_accts, {}, {}, Want::always,
     [](Router& r, const Message& m) { r.on_accounts(decode_managed_accounts(m.fields)); }},
    {msg::in::current_time, {}, {RouteKind::current_time}, Want::waited_for,
     [](Router& r, const Message& m) {
         // The reply carries no request id, so it answers all the current_time streams open at
         // this moment.
         r.answer(by_kind(RouteKind::current_time), decode_current_time(m.fields));
     }},
    {msg::in::account_summary, {2}, {}, Want::waited_for,
     [](Router& r, const Message& m) {
         // m.id has a value here: `also` is empty, so wanted() lets the message through only when
         // its id was read and belongs to a live stream. The other id-only rows rely on the same.
         r.push(by_id(*m.id), decode_account_summary(m.fields).second);
     }},
    {msg::in::account_summary_end, {2}, {}, Want::waited_for,
     [](Router& r, const Message& m) { r.end<AccountSummaryRow>(by_id(*m.id)); }},
    {msg::in::position, {}, {RouteKind::positions}, Want::waited_for,
     [](Router& r, const Message& m) {
         r.push(by_kind(RouteKind::positions), decode_position(m.fields));
     }},
    {msg::in::position_end, {}, {RouteKind::positions}, Want::waited_for,
     [](Router& r, const Message&) { r.end<PositionRow>(by_kind(RouteKind::positions)); }},
    {msg::in::open_order, {2, 145, 1}, {RouteKind::open_orders, RouteKind::order_updates},
     Want::waited_for,
     [](Router& r, const Message& m) {
         const OrderItem item{decode_open_order(m.fields, m.sv)};
         r.order_message(std::get<OpenOrder>(item).orderId, item, false);
     }},
    {msg::in::order_status, {2, 131, 1}, {RouteKind::open_orders, RouteKind::order_updates},
     Want::waited_for,
     [](Router& r, const Message& m) {
         const OrderItem item{decode_order_status(m.fields, m.sv)};
         const auto& s = std::get<OrderStatus>(item);
         // Only these two statuses finish the streams waiting under the order id; others are
         // passed on and leave them open.
         r.order_message(s.orderId, item, s.status == "Cancelled" || s.status == "ApiCancelled");
     }},
    {msg::in::open_order_end, {}, {RouteKind::open_orders}, Want::waited_for,
     [](Router& r, const Message&) { r.end<OrderItem>(by_kind(RouteKind::open_orders)); }},
    {msg::in::execution_data, {}, {RouteKind::order_updates}, Want::waited_for,
     [](Router& r, const Message& m) {
         // Executions and commission reports go to the order_updates streams alone, not into the
         // open-orders snapshot.
         r.push(by_kind(RouteKind::order_updates), OrderItem{decode_execution(m.fields, m.sv)});
     }},
    {msg::in::commission_report, {}, {RouteKind::order_updates}, Want::waited_for,
     [](Router& r, const Message& m) {
         r.push(by_kind(RouteKind::order_updates), OrderItem{decode_commission_report(m.fields)});
     }},
    {msg::in::pnl, {1}, {}, Want::waited_for,
     [](Router& r, const Message& m) { r.push(by_id(*m.id), decode_pnl(m.fields, m.sv).second); }},
    {msg::in::symbol_samples, {1}, {}, Want::waited_for,
     [](Router& r, const Message& m) {
         r.answer(by_id(*m.id), decode_symbol_samples(m.fields, m.sv).second);
     }},
    {msg::in::contract_data, {2, 164, 1}, {}, Want::waited_for,
     [](Router& r, const Message& m) {
         r.push(by_id(*m.id), decode_contract_data(m.fields, m.sv).second);
     }},
    {msg::in::contract_data_end, {2}, {}, Want::waited_for,
     [](Router& r, const Message& m) { r.end<ContractDetails>(by_id(*m.id)); }},
};

Router::Router(std::function<void()> drop_connection)
    : drop_connection_(std::move(drop_connection)) {}

// Takes the lock because dispatch reads sv_ under it, to locate the id field and to choose the
// layout for decoding.
void Router::set_server_version(int sv) {
    std::lock_guard lock(mutex_);
    sv_ = sv;
}

const Router::Row* Router::row_for(std::int64_t id) {
    const auto it = std::find_if(std::begin(k_rows), std::end(k_rows),
                                 [id](const Row& row) { return row.id == id; });
    return it == std::end(k_rows) ? nullptr : &*it;
}

void Router::dispatch(std::string_view payload) {
    if (payload.empty()) return;
    if (payload.back() != '\0') {
        write_diagnostic_line("[ibkr] tws: dropped a damaged frame: last field is not NUL-terminated");
        return;
    }
    const auto head = field_at(payload, 0);
    const auto id = head ? parse_int(*head) : std::nullopt;
    if (!id) {
        write_diagnostic_line(
            fmt::format("[ibkr] tws: dropped a message with id \"{}\"", head.value_or("")));
        return;
    }
    const Row* row = row_for(*id);
    if (row == nullptr) return;  // never asked for: the frame length already skipped it
    // Held from the check for a listener to the end of delivery, so no stream can be added or
    // removed in between. Handlers must therefore not call the Router methods that lock.
    std::lock_guard lock(mutex_);
    // Index 0 marks a row without a request id, as field 0 is the message id itself.
    const auto key =
        row->id_field.index != 0 ? int_at(payload, row->id_field.at(sv_)) : std::nullopt;
    if (!wanted(*row, payload, key)) return;
    const auto split = split_fields(payload);
    if (!split) return;
    try {
        // Handlers decode before they push, so a damaged message reaches no stream. A DecodeError
        // costs just this message, and the connection goes on.
        row->take(*this, Message{*split, sv_, key});
    } catch (const DecodeError& e) {
        write_diagnostic_line(fmt::format("[ibkr] tws: dropped damaged message {}: {}", *id, e.what()));
    }
}

// Decides from a few fields whether decoding is worth the work. For a notice, negative ids pass at
// once and request ids need a live stream; an order id falls through to the common test, where a
// stream under that id or a live stream of a kind in `also` is enough.
bool Router::wanted(const Row& row, std::string_view payload,
                    std::optional<std::int64_t> id) const {
    switch (row.want) {
        case Want::always: return true;
        case Want::notice: {
            const auto version = int_at(payload, 1);
            if (version && *version < 2) return true;  // a bare text about the connection
            if (!id) return false;
            if (*id < 0) return true;
            if (*id >= k_request_id_base) return live(by_id(*id));
            break;  // an order id
        }
        case Want::waited_for: break;
    }
    if (id && live(by_id(*id))) return true;
    return std::any_of(row.also.begin(), row.also.end(), [this](RouteKind kind) {
        return kind != RouteKind::by_id && live(by_kind(kind));
    });
}

// Being in open_ is not enough, since finished position and open-order streams stay there until
// they are replaced.
bool Router::live(RouteKey key) const {
    const auto [first, last] = open_.equal_range(key);
    return std::any_of(first, last, [](const auto& kv) {
        const auto s = kv.second.stream();
        return s && !s->finished();
    });
}

// Finished positions and open_orders entries are spared so that take_over can still find them;
// entries whose stream is gone are removed whatever their kind.
void Router::purge() {
    std::erase_if(open_, [](const auto& kv) {
        const auto s = kv.second.stream();
        return !s || (s->finished() && !one_at_a_time(kv.first.kind));
    });
}

void Router::drop_ended(RouteKey key) {
    const auto [first, last] = open_.equal_range(key);
    for (auto it = first; it != last;) {
        const auto s = it->second.stream();
        // erase returns the following entry, and the other iterators, `last` included, stay valid.
        it = !s || s->finished() ? open_.erase(it) : std::next(it);
    }
}

template <class Item, class F>
void Router::each(RouteKey key, F&& f) {
    const auto [first, last] = open_.equal_range(key);
    for (auto it = first; it != last; ++it) {
        const auto s = it->second.stream();
        // A stream of another item type, or one that is gone, casts to null and is skipped without
        // a word, so Item must match the type the stream was opened with. The local pointer keeps
        // the stream alive during f, which must not change open_.
        if (auto* typed = dynamic_cast<State<Item>*>(s.get())) f(*typed);
    }
}

template <class Item>
void Router::push(RouteKey key, const Item& item) {
    each<Item>(key, [&](State<Item>& s) { s.push(item); });
}

// For replies that are complete in one message: the item and the end are delivered together, and
// the finished entries are dropped.
template <class Item>
void Router::answer(RouteKey key, const Item& item) {
    each<Item>(key, [&](State<Item>& s) { s.push_and_finish(item); });
    drop_ended(key);
}

template <class Item>
void Router::end(RouteKey key) {
    each<Item>(key, [](State<Item>& s) { s.finish(); });
    if (one_at_a_time(key.kind)) return;  // kept until the next request takes its place
    drop_ended(key);
}

// One order message can serve three audiences: the snapshot, the running updates and a caller
// waiting on that order id. ends_cancel finishes only the last group.
void Router::order_message(std::int64_t order_id, const OrderItem& item, bool ends_cancel) {
    push(by_kind(RouteKind::open_orders), item);
    push(by_kind(RouteKind::order_updates), item);
    each<OrderItem>(by_id(order_id), [&](State<OrderItem>& s) {
        if (ends_cancel) {
            s.push_and_finish(item);
        } else {
            s.push(item);
        }
    });
    drop_ended(by_id(order_id));
}

void Router::on_notice(const Notice& n) {
    const bool notice = is_notice(n);
    if (n.id < 0) {
        if (is_link_notice(n)) push(by_kind(RouteKind::link_notices), n);
        // A lost link (1100) is also TWS's last word should the connection close after it.
        if (!notice) connection_notice_ = n;
        if (debug_enabled()) {
            write_diagnostic_line(fmt::format("[ibkr] tws notice {}: {}", n.code, n.message));
        }
        if (n.code == 1300) drop_connection_();  // TWS moved its API port and drops this connection
        return;
    }
    if (n.id >= k_request_id_base) {
        if (notice) return;  // a warning about a request leaves it running
        const auto [first, last] = open_.equal_range(by_id(n.id));
        for (auto it = first; it != last; ++it) {
            // finish belongs to the common base, so an error ends the request whatever its item
            // type, with no cast needed.
            if (const auto s = it->second.stream()) s->finish(n);
        }
        open_.erase(first, last);
        return;
    }
    // An order id: a cancel ends at 202 (cancelled) or at an error.
    order_message(n.id, OrderItem{n}, n.code == 202 || !notice);
}

void Router::on_next_valid_id(std::int64_t next) {
    auto current = next_order_id_.load();
    // Raises the counter but never lowers it, as a smaller value would hand out ids again: at 12,
    // a message saying 10 changes nothing and 20 moves it to 20. A failed exchange reloads
    // current, so the test is repeated against ids taken meanwhile.
    while (current < next && !next_order_id_.compare_exchange_weak(current, next)) {
    }
    got_next_id_ = true;
}

// Runs for each such message, asked for or not, so ready() can turn true without a request.
void Router::on_accounts(std::vector<std::string> accounts) {
    accounts_ = std::move(accounts);
    got_accounts_ = true;
    answer(by_kind(RouteKind::managed_accounts), accounts_);
}

// The caller holds mutex_ and must pass an entry whose stream still exists. After end_all the
// stream is told at once that the connection is over, instead of waiting for messages that cannot
// come.
void Router::add(RouteKey key, Entry entry) {
    const auto stream = entry.stream();
    if (ended_) {
        stream->connection_ended();
        return;
    }
    open_.emplace(key, std::move(entry));
}

void Router::open(RouteKey key, std::shared_ptr<detail::StreamBase> stream) {
    std::lock_guard lock(mutex_);
    purge();
    add(key, Entry{std::move(stream), {}});
}

void Router::watch(RouteKey key, const std::shared_ptr<detail::StreamBase>& stream) {
    std::lock_guard lock(mutex_);
    purge();
    add(key, Entry{nullptr, stream});
}

void Router::take_over(RouteKind kind, std::shared_ptr<detail::StreamBase> stream,
                       const std::atomic<bool>& closed) {
    const RouteKey key = by_kind(kind);
    std::unique_lock lock(mutex_);
    for (;;) {
        const auto it = open_.find(key);
        const auto running = it == open_.end() ? nullptr : it->second.stream();
        // Waits for the running stream until settle() agrees. Setting closed stops the waiting,
        // but the replacement below still happens.
        if (!running || running->settle() || closed.load()) break;
        // The lock is released while sleeping so that dispatch can deliver what the running stream
        // needs. open_ may change meanwhile, hence the new lookup on each round; if end_all
        // cleared it, the loop ends and add reports the ended connection.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lock.lock();
    }
    const auto [first, last] = open_.equal_range(key);
    for (auto it = first; it != last; ++it) {
        // Old streams are superseded and erased under the same lock that adds the new one, so no
        // message falls between them or reaches both.
        if (const auto s = it->second.stream()) s->supersede();
    }
    open_.erase(first, last);
    add(key, Entry{std::move(stream), {}});
}

// Compares the stream's address, so others under the same key stay open. Entries under that key
// whose stream is gone are cleared along the way.
void Router::remove(RouteKey key, const detail::StreamBase& stream) {
    std::lock_guard lock(mutex_);
    std::erase_if(open_, [&](const auto& kv) {
        const auto s = kv.second.stream();
        return kv.first == key && (!s || s.get() == &stream);
    });
}

void Router::end_all() {
    std::lock_guard lock(mutex_);
    // Set under the lock that guards open_, so a stream is either in the loop below or turned away
    // by add. Nothing here resets it: a router serves one connection.
    ended_ = true;
    for (const auto& [key, entry] : open_) {
        if (const auto s = entry.stream()) s->connection_ended();
    }
    open_.clear();
}

// Both the first order id and the account list must have arrived; their order does not matter.
bool Router::ready() const {
    std::lock_guard lock(mutex_);
    return got_next_id_ && got_accounts_;
}

std::vector<std::string> Router::accounts() const {
    std::lock_guard lock(mutex_);
    return accounts_;
}

std::optional<Notice> Router::connection_notice() const {
    std::lock_guard lock(mutex_);
    return connection_notice_;
}

// Returns the current value and moves the counter on in one atomic step: at 20, two callers get 20
// and 21. Wait for ready() first, since before that the server may not have supplied a starting
// id.
std::int64_t Router::take_order_id() { return next_order_id_.fetch_add(1); }

}  // namespace qvdesk::ibkr::tws
