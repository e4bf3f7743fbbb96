#pragma once
// Where each incoming TWS message goes. One table (router.cpp, `Router::k_rows`) has a row per
// incoming message id: where its request id (or order id) stands at each server version, who
// else takes it, and its decoder. One map holds every open request and stream, by the id its
// messages carry or, for those whose messages carry none, by kind. Adding a TWS message is one
// row; adding a request is one kind of key at most. Thread-safe.

#include <array>
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ibkr/tws/decode.hpp"
#include "ibkr/tws/detail/subscription_impl.hpp"
#include "ibkr/tws/records.hpp"

namespace qvdesk::ibkr::tws {

// Request ids start here; order ids (int32, counted up from IN 9) never get this high, so an
// IN 4 id can be routed without guessing.
inline constexpr std::int64_t k_request_id_base = 2'000'000'000;

// Requests and streams whose messages carry no id of theirs are found by kind. One positions
// and one open-orders request run at a time (their answers cannot be told apart); the other
// kinds may have several holders at once.
enum class RouteKind : std::uint8_t {
    by_id,             // the request id (or, for cancels, the order id) of its messages
    positions,         // OUT 61
    open_orders,       // OUT 16
    managed_accounts,  // OUT 17
    current_time,      // OUT 49
    order_updates,     // unsolicited order traffic
    link_notices,      // IN 4 about TWS's link to IB
};

struct RouteKey {
    RouteKind kind = RouteKind::by_id;
    std::int64_t id = 0;  // for RouteKind::by_id only
    friend auto operator<=>(const RouteKey&, const RouteKey&) = default;
};

constexpr RouteKey by_id(std::int64_t id) { return {RouteKind::by_id, id}; }
constexpr RouteKey by_kind(RouteKind kind) { return {kind, 0}; }

class Router {
public:
    // `drop_connection` runs on the reader thread when TWS says it drops this connection (1300).
    explicit Router(std::function<void()> drop_connection);

    // Before the first message after the version reply.
    void set_server_version(int sv);

    // Routes one frame's payload. Only a message that something waits for is split into fields
    // and decoded, so a large frame nobody asked for costs no more than its bytes. A damaged
    // message is dropped with a line.
    void dispatch(std::string_view payload);

    // Adds a request: its messages go to `stream` until it ends.
    void open(RouteKey key, std::shared_ptr<detail::StreamBase> stream);
    // Adds an unsolicited stream that only its holder keeps: it goes when they drop it.
    void watch(RouteKey key, const std::shared_ptr<detail::StreamBase>& stream);
    // Opens a request of a one-at-a-time kind (positions, open orders). A running one is waited
    // for until it ends, by its end marker or its own bounds (so the wait is bounded too), or
    // until `closed`; then it is superseded.
    void take_over(RouteKind kind, std::shared_ptr<detail::StreamBase> stream,
                   const std::atomic<bool>& closed);
    // Drops `stream` from `key`: its holder stopped waiting.
    void remove(RouteKey key, const detail::StreamBase& stream);
    // The connection has ended: ends every stream, and every one opened later at once.
    void end_all();

    // The start-up messages have come: the next valid id and the managed accounts.
    bool ready() const;
    // The managed accounts as TWS last sent them.
    std::vector<std::string> accounts() const;
    // The last error TWS sent about the connection itself (id -1, not a notice).
    std::optional<Notice> connection_notice() const;
    // The next order id: counted up from TWS's next valid id.
    std::int64_t take_order_id();

private:
    // Where a message's request id (or order id) stands: field `index`, or `index_from` from
    // server version `from` on; the message carries none when `index` is 0.
    struct IdField {
        std::size_t index = 0;
        int from = 0;
        std::size_t index_from = 0;
        std::size_t at(int sv) const { return from != 0 && sv >= from ? index_from : index; }
    };
    // Which messages are decoded: those someone waits for, all (the start-up messages), or by
    // IN 4's own rule (an error about the connection always; one for a request only while it
    // is open; one for an order as an order message).
    enum class Want { waited_for, always, notice };
    struct Message {
        Fields fields;
        int sv = 0;
        std::optional<std::int64_t> id;  // from the row's id field
    };
    struct Row {
        int id = 0;                   // msg::in
        IdField id_field;             // who waits: the open request of that id
        std::array<RouteKind, 2> also{};   // and the open requests of these kinds (by_id: none)
        Want want = Want::waited_for;
        // Decodes and hands it on. A row with an id field and no `also` is decoded only for an
        // open request of that id, so its `take` may rely on Message::id.
        void (*take)(Router&, const Message&) = nullptr;
    };
    static const Row k_rows[];

    struct Entry {
        std::shared_ptr<detail::StreamBase> held;     // a request, until it ends
        std::weak_ptr<detail::StreamBase> watched;    // a stream its holder keeps
        std::shared_ptr<detail::StreamBase> stream() const { return held ? held : watched.lock(); }
    };

    // The helpers below expect mutex_ held.
    static const Row* row_for(std::int64_t id);
    bool wanted(const Row& row, std::string_view payload, std::optional<std::int64_t> id) const;
    bool live(RouteKey key) const;
    void purge();
    // Keeps `entry` under `key`; once the connection has ended, ends its stream instead.
    void add(RouteKey key, Entry entry);
    // Drops the ended requests of `key`.
    void drop_ended(RouteKey key);
    template <class Item, class F>
    void each(RouteKey key, F&& f);
    template <class Item>
    void push(RouteKey key, const Item& item);
    // The whole answer in one message: handed over, and the request ends.
    template <class Item>
    void answer(RouteKey key, const Item& item);
    // The end marker: the request ends (a one-at-a-time kind keeps its place until the next).
    template <class Item>
    void end(RouteKey key);
    // An order message to the open-orders request, the order-update streams and the cancels of
    // that order, which it ends when `ends_cancel`.
    void order_message(std::int64_t order_id, const OrderItem& item, bool ends_cancel);
    void on_notice(const Notice& n);
    void on_next_valid_id(std::int64_t next);
    void on_accounts(std::vector<std::string> accounts);

    mutable std::mutex mutex_;
    std::multimap<RouteKey, Entry> open_;
    bool ended_ = false;
    int sv_ = 0;
    std::function<void()> drop_connection_;
    std::atomic<std::int64_t> next_order_id_{0};
    bool got_next_id_ = false;
    bool got_accounts_ = false;
    std::vector<std::string> accounts_;
    std::optional<Notice> connection_notice_;
};

}  // namespace qvdesk::ibkr::tws
