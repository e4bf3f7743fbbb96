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
#include "qvdesk/core/error.hpp"
#include "qvdesk/core/event.hpp"
#include "qvdesk/core/state.hpp"
#include "qvdesk/core/types.hpp"

namespace qvdesk {

// Request side. Every operation may be called from any thread, concurrently.
// Slot order is fixed: 0 place_order .. 11 disconnect.
class BrokerHandle {
public:
    virtual ~BrokerHandle() = default;

    virtual Result<std::string> place_order(std::string_view symbol, std::string_view side,
                                            double quantity, std::string_view order_type,
                                            std::optional<double> limit_price,
                                            std::string_view time_in_force,
                                            std::optional<std::string_view> position_effect,
                                            std::optional<std::string_view> instrument_id) = 0;
    virtual Result<std::string> cancel_order(std::string_view account_id,
                                             std::string_view order_id) = 0;
    virtual Result<std::string> close_position(std::string_view position_code,
                                               std::string_view symbol) = 0;
    virtual Result<std::vector<SymbolSuggest>> search_symbol(std::string_view query) = 0;
    virtual Result<Instrument> get_instrument_info(std::string_view symbol) = 0;
    virtual Status switch_account(std::string_view account_id) = 0;
    // Default: succeed without doing anything.
    virtual Status subscribe_quotes(const std::vector<std::string>& symbols);
    // Default: succeed with an empty list.
    virtual Result<std::vector<Position>> get_positions();
    // Default: succeed with an empty list.
    virtual Result<std::vector<Order>> get_orders();
    // "ibkr" or "dxtrade"; never fails, needs no connection.
    virtual std::string broker_name() const = 0;
    // Default: succeed without doing anything.
    virtual Status request_order_history(std::int64_t from_ms, std::int64_t to_ms);
    // Default: nothing. Never fails.
    virtual void disconnect();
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
    virtual Result<StreamStart> start() && = 0;
};

struct BrokerSession {
    AppState state;
    std::shared_ptr<BrokerHandle> handle;
    std::unique_ptr<BrokerStreamer> streamer;
};

}  // namespace qvdesk
