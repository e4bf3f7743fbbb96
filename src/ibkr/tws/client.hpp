#pragma once
// The project's own TWS API socket client (v100..176). One shared object per connection:
// a mutex-guarded send path and one reader thread that routes each decoded message to the
// subscription waiting for it. Thread-safe. Dropping the last shared_ptr closes the socket;
// every subscription then ends (next() returns nullopt).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ibkr/tws/records.hpp"

namespace qvdesk::ibkr::tws {

struct ClientOptions {
    std::chrono::milliseconds handshake_timeout{10'000};
    // Silence after which a request/answer stream ends as if its end marker had come.
    std::chrono::milliseconds answer_timeout{30'000};
    // However busy the server keeps it, a request/answer stream ends this long after its request
    // was sent, or after this many messages. A real account's snapshot needs a second or two and
    // a few thousand rows.
    std::chrono::milliseconds answer_limit{60'000};
    std::size_t answer_item_limit = 100'000;
};

// What kind of failure a ClientError is: callers act on the kind, never on the text.
enum class Failure {
    refused,      // nothing listens at the address
    unreachable,  // the address is malformed, unresolvable or unreachable, or TWS redirected
    timed_out,    // no answer, or no progress writing, within a bound
    reset,        // TWS closed the connection during the handshake
    closed,       // the connection has ended, or failed while writing (and is closed now)
    protocol,     // TWS speaks what this client does not (version, an answer without end)
    server,       // TWS said no: `code` holds its error code (326 ends a connect)
    invalid,      // the request cannot go out as asked (a text, a number, its size)
};

// A failure of the client: its kind and the text the user is shown.
struct ClientError {
    Failure kind = Failure::protocol;
    std::string message;
    // Failure::server: TWS's error code, else 0.
    std::int64_t code = 0;
};

template <class T>
using TwsResult = std::expected<T, ClientError>;

namespace detail {
template <class Item>
class SubscriptionState;  // queue + end flag + cancel action, shared with the reader thread
}

// Why a request/answer stream ended without its end marker: one of ClientOptions' bounds, or
// the connection's end.
enum class Cutoff { none, silence, time_limit, item_limit, closed };

// A bound as the user reads it: "30 s", or "300 ms" when not whole seconds.
std::string duration_text(std::chrono::milliseconds d);

// What a cutoff did to the answer to the `what` request after `received` messages, e.g. "no
// answer to the positions request within 30 s"; empty for Cutoff::none.
std::string describe_cutoff(const ClientOptions& options, std::string_view what, Cutoff cutoff,
                            std::size_t received);

// A stream of answers. next() blocks until an item, the end marker or the end of the
// connection (then nullopt); request/answer streams also end at the bounds of ClientOptions
// (answer_timeout of silence, answer_limit after the request was sent, answer_item_limit).
// try_next() never blocks. Movable; the reader thread holds only the shared queue, never the
// Client, so a subscription never keeps the connection alive.
template <class Item>
class Subscription {
public:
    explicit Subscription(std::shared_ptr<detail::SubscriptionState<Item>> state)
        : state_(std::move(state)) {}

    std::optional<Item> next();
    // As next(), but gives up at `deadline`; ended() tells a time-out from the end.
    std::optional<Item> next_until(std::chrono::steady_clock::time_point deadline);
    std::optional<Item> try_next();
    // True once the stream has ended and every item was taken (tells a poller to stop).
    bool ended() const;
    // The error notice (IN 4) that ended the stream early, if one did.
    std::optional<Notice> error() const;
    // The bound (or the connection's end) that ended the stream before its end marker.
    Cutoff cutoff() const;
    // Sends the operation's cancel message where it has one (OUT 63, 64, 93); idempotent.
    void cancel();

private:
    std::shared_ptr<detail::SubscriptionState<Item>> state_;
};

// A plain MKT or LMT stock order for OUT 3.
struct OrderRequest {
    std::string action;          // BUY / SELL
    double totalQuantity = 0.0;
    std::string orderType;       // MKT / LMT
    std::optional<double> lmtPrice;
    std::string tif;             // DAY / GTC / IOC ...
    std::string account;
};

// A stock contract: symbol, STK, SMART, USD.
Contract stock_contract(std::string_view symbol);

// Opens a TCP connection to host:port within `timeout` and closes it again, sending nothing.
// Fails as connect's TCP step does: refused, unreachable or timed_out, with its text.
[[nodiscard]] TwsResult<void> probe_tcp(std::string_view address,
                                        std::chrono::milliseconds timeout);

class Client {
public:
    // TCP connect (TCP_NODELAY), handshake v100..176, START_API, wait for next valid id and
    // managed accounts. Fails refused, unreachable, timed_out, reset, protocol, or server with
    // the code of the notice TWS sent about the connection before closing it (326: the client
    // id is in use).
    [[nodiscard]] static TwsResult<std::shared_ptr<Client>> connect(std::string_view address,
                                                                    std::int32_t client_id,
                                                                    ClientOptions options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int server_version() const;
    const ClientOptions& options() const;
    std::int32_t client_id() const;
    // False once the connection has ended (the server closed it or the reader stopped).
    bool connected() const;
    // Why the connection ended ("TWS closed the connection after error 1300: ..."); empty
    // while it lasts.
    std::string end_reason() const;
    // The last error TWS sent about the connection itself (id -1, not a notice), if any: often
    // why it closed (326, 1300, 100).
    std::optional<Notice> connection_error() const;
    std::int64_t next_order_id();

    [[nodiscard]] TwsResult<std::vector<std::string>> managed_accounts();   // OUT 17 / IN 15
    // The server's clock in seconds since the epoch (OUT 49 / IN 49). Fails closed when the
    // connection ends, timed_out when no answer comes within the answer time-out.
    [[nodiscard]] TwsResult<std::int64_t> current_time();
    [[nodiscard]] TwsResult<Subscription<AccountSummaryRow>> account_summary(
        std::string_view group, std::string_view tags);                      // OUT 62
    [[nodiscard]] TwsResult<Subscription<PositionRow>> positions();         // OUT 61
    [[nodiscard]] TwsResult<Subscription<OrderItem>> all_open_orders();     // OUT 16
    [[nodiscard]] TwsResult<Subscription<OrderItem>> order_updates();       // unsolicited
    // TWS's notices about its own link to IB (IN 4 with id -1: 1100 lost, 1101 restored with
    // data lost, 1102 restored, 2110 broken); unsolicited, until the connection ends.
    [[nodiscard]] TwsResult<Subscription<Notice>> link_notices();
    [[nodiscard]] TwsResult<Subscription<PnL>> pnl(std::string_view account,
                                                   std::string_view model_code);  // OUT 92
    // OUT 3. Success means the whole message went out. A failure means TWS cannot act on it:
    // nothing was written, or a write failed part-way (TWS reads no message it did not get
    // whole, and the connection is closed so that nothing later completes it).
    [[nodiscard]] TwsResult<void> place_order(std::int64_t order_id, const Contract& contract,
                                              const OrderRequest& order);
    [[nodiscard]] TwsResult<Subscription<OrderItem>> cancel_order(std::int64_t order_id);  // OUT 4
    // OUT 81. Fails server with TWS's code when TWS refuses the search.
    [[nodiscard]] TwsResult<std::vector<ContractDescription>> matching_symbols(
        std::string_view pattern);
    // OUT 9. No security definition (error 200) is an empty list.
    [[nodiscard]] TwsResult<std::vector<ContractDetails>> contract_details(
        const Contract& contract);

private:
    Client() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qvdesk::ibkr::tws

#include "ibkr/tws/detail/subscription_impl.hpp"
