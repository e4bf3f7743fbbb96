#pragma once
// The broker interface both backends implement: BrokerHandle (requests, shared, thread-safe),
// BrokerStreamer (push side, consumed by start) and BrokerSession (what connect returns).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qvdesk/core/channel.hpp"
#include "qvdesk/core/config.hpp"
#include "qvdesk/core/doctor.hpp"
#include "qvdesk/core/error.hpp"
#include "qvdesk/core/event.hpp"
#include "qvdesk/core/order.hpp"
#include "qvdesk/core/state.hpp"
#include "qvdesk/core/types.hpp"

namespace qvdesk {

// Request side. Every operation may be called from any thread, concurrently.
// Slot order is fixed: 0 place_order .. 11 disconnect, then 12 preview_order.
//
// place_order, cancel_order and close_position: an Error means the request was refused or never
// sent; a SendOutcome says what the broker answered, or that the outcome is unknown because the
// request may have reached the broker. None of them is ever sent twice.
class BrokerHandle {
public:
    virtual ~BrokerHandle() = default;

    // Sends the order to ticket.account.
    [[nodiscard]] virtual Result<SendOutcome> place_order(const OrderTicket& ticket) = 0;
    [[nodiscard]] virtual Result<SendOutcome> cancel_order(std::string_view account_id,
                                                           std::string_view order_id) = 0;
    [[nodiscard]] virtual Result<SendOutcome> close_position(std::string_view account_id,
                                                             std::string_view position_code,
                                                             std::string_view symbol) = 0;
    [[nodiscard]] virtual Result<std::vector<SymbolSuggest>> search_symbol(
        std::string_view query) = 0;
    [[nodiscard]] virtual Result<Instrument> get_instrument_info(std::string_view symbol) = 0;
    [[nodiscard]] virtual Status switch_account(std::string_view account_id) = 0;
    // Default: succeed without doing anything.
    [[nodiscard]] virtual Status subscribe_quotes(const std::vector<std::string>& symbols);
    // Default: succeed with an empty list.
    [[nodiscard]] virtual Result<std::vector<Position>> get_positions();
    // Default: succeed with an empty list.
    [[nodiscard]] virtual Result<std::vector<Order>> get_orders();
    // "ibkr" or "dxtrade"; never fails, needs no connection.
    virtual std::string broker_name() const = 0;
    // Default: succeed without doing anything.
    [[nodiscard]] virtual Status request_order_history(std::int64_t from_ms, std::int64_t to_ms);
    // Default: nothing. Never fails.
    virtual void disconnect();
    // What place_order would send for the ticket, as text (the broker's own fields or body);
    // sends nothing and writes nothing.
    [[nodiscard]] virtual Result<std::string> preview_order(const OrderTicket& ticket) const = 0;
};

// The background thread of a started stream. Unlike std::thread, dropping it while the thread
// runs is safe: it is detached then and runs on until its work or the process ends. Move-only.
class StreamThread {
public:
    StreamThread() = default;
    explicit StreamThread(std::thread thread) noexcept : thread_(std::move(thread)) {}
    StreamThread(StreamThread&&) noexcept = default;
    StreamThread& operator=(StreamThread&& other) noexcept;
    ~StreamThread();

    bool joinable() const noexcept { return thread_.joinable(); }
    // Waits for the thread to end; only when joinable().
    void join() { thread_.join(); }
    void detach() { thread_.detach(); }

private:
    std::thread thread_;
};

// Why a started stream ended, in words for the line that reports it ("TWS closed the
// connection"). The backend sets it before its threads let go of the channel; read it once the
// channel reports disconnected. Thread-safe; the first reason given stands.
class StreamEndReason {
public:
    void set(std::string reason);
    // Empty when the backend gave none.
    std::string get() const;

private:
    mutable std::mutex mutex_;
    std::string reason_;
};

// What start hands back: the receiving end, the background thread (join it, or let it go) and
// where the backend says why the stream ended.
struct StreamStart {
    Receiver<BrokerEvent> events;
    StreamThread thread;
    std::shared_ptr<StreamEndReason> end_reason = std::make_shared<StreamEndReason>();
};

// Push side. start consumes the streamer (call it at most once, on an rvalue).
class BrokerStreamer {
public:
    virtual ~BrokerStreamer() = default;
    [[nodiscard]] virtual Result<StreamStart> start() && = 0;
};

struct BrokerSession {
    AppState state;
    std::shared_ptr<BrokerHandle> handle;
    std::unique_ptr<BrokerStreamer> streamer;
    // Set when the configured account id could not be made the current account: a line for the
    // user saying which and why. Reports go on with the current account; trading refuses.
    std::optional<std::string> account_problem;
};

// What a broker offers beyond the common operations, known before connecting.
struct BrokerFeatures {
    bool close_request = false;       // close_position closes; else close is an opposite order
    bool quote_subscription = false;  // subscribe_quotes streams quotes
    bool order_options = false;       // instrument id and position effect; position codes
    bool lists_all_orders = false;    // get_orders lists the open orders of every account
};

// One kind of broker as the front end reaches it: one row per BrokerType. The checks need no
// connection, so a request the broker could not take as shown is refused before connecting.
struct BrokerBackend {
    BrokerType type;
    const char* name;  // as broker_name() says it
    BrokerFeatures features;
    Result<BrokerSession> (*connect)(const Config& config);
    // The ticket's numbers and texts as the broker would receive them read back as themselves;
    // ConfigError naming the field otherwise.
    Status (*check_order)(const OrderTicket& ticket);
    // The form of an order id that cancel_order takes; ConfigError otherwise.
    Status (*check_order_id)(std::string_view order_id);
    // The checks of doctor only this backend can make (the way to the broker, the login, the
    // account), each handed to the sink, in order, as it is known. Never fails: a failed check
    // is a result.
    void (*doctor)(const Config& config, const CheckSink& sink);
    // The ConfigError connect would give for this base_url, sending nothing: asked before the
    // URL is shown anywhere, since it might hold a password. Null where base_url is only shown.
    Status (*check_base_url)(std::string_view base_url) = nullptr;
};

}  // namespace qvdesk
