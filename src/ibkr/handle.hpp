#pragma once
// The IBKR backend's BrokerHandle and BrokerStreamer, and the pieces of connect that tests reach.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "ibkr/streaming.hpp"
#include "ibkr/tws/client.hpp"
#include "qvdesk/core/broker.hpp"
#include "qvdesk/core/config.hpp"

namespace qvdesk::ibkr {

// Added to the configured client id, one more on every connect of the process (also a failed
// one), so that two sessions of one process never collide at TWS.
extern std::atomic<std::int32_t> CLIENT_ID_OFFSET;

// The connect failure text: address, effective client id, the client's error and the hint that
// its kind calls for (a rejection or reset: check the client id and the API settings; nothing
// listening or answering: is TWS running).
std::string connect_failure_message(std::string_view address, std::int32_t client_id,
                                    const tws::ClientError& client_error);

// gateway_address, or the default "127.0.0.1:4002".
std::string gateway_address(const Config& config);
// The client id of the next connection: client_id (default 2001) plus CLIENT_ID_OFFSET, which
// this counts up.
std::int32_t take_client_id(const Config& config);

// A TWS connection on `client_id` or, while TWS refuses an id as in use (error 326), on one of
// the next nine; `taken` is the id tried last.
[[nodiscard]] tws::TwsResult<std::shared_ptr<tws::Client>> connect_on_free_id(
    std::string_view address, std::int32_t client_id, const tws::ClientOptions& options,
    std::int32_t& taken);

// `connect` with the client's time-outs and limits set by the caller (tests shorten them).
[[nodiscard]] Result<BrokerSession> connect_with(const Config& config,
                                                 const tws::ClientOptions& options);

// Shared by the caller and the streaming threads; every operation is thread-safe. The client
// slot and the account id have their own locks, never held together.
class IbkrHandle final : public BrokerHandle {
public:
    IbkrHandle(std::shared_ptr<std::atomic<bool>> shutdown, std::shared_ptr<tws::Client> client,
               std::string account_id);

    // A new reference to the client, or ConfigError "IBKR client disconnected".
    [[nodiscard]] Result<std::shared_ptr<tws::Client>> client() const;
    std::string account_id() const;
    const std::shared_ptr<std::atomic<bool>>& shutdown_flag() const { return shutdown_; }
    // The bound of place_order's wait for TWS's first answer and of cancel_order's wait for
    // the end of the cancel; the client's answer time-out by default. Set before sharing.
    void set_answer_timeout(std::chrono::milliseconds timeout) { answer_timeout_ = timeout; }

    // Sends the ticket to ticket.account (the handle's account when empty) and waits for TWS's
    // first word on it; unknown when the connection ends or TWS stays silent after sending.
    [[nodiscard]] Result<SendOutcome> place_order(const OrderTicket& ticket) override;
    [[nodiscard]] Result<SendOutcome> cancel_order(std::string_view account_id,
                                                   std::string_view order_id) override;
    // Always fails: TWS has no close request.
    [[nodiscard]] Result<SendOutcome> close_position(std::string_view account_id,
                                                     std::string_view position_code,
                                                     std::string_view symbol) override;
    // The contract and order fields place_order would send, numbers as they go on the wire.
    [[nodiscard]] Result<std::string> preview_order(const OrderTicket& ticket) const override;
    [[nodiscard]] Result<std::vector<SymbolSuggest>> search_symbol(std::string_view query) override;
    [[nodiscard]] Result<Instrument> get_instrument_info(std::string_view symbol) override;
    // Replaces the account id; sends nothing and checks nothing.
    [[nodiscard]] Status switch_account(std::string_view account_id) override;
    [[nodiscard]] Result<std::vector<Position>> get_positions() override;
    [[nodiscard]] Result<std::vector<Order>> get_orders() override;
    std::string broker_name() const override { return "ibkr"; }
    // Sets the shutdown flag and drops the handle's client reference; the socket closes with
    // the last reference. Safe to call twice.
    void disconnect() override;

private:
    std::shared_ptr<std::atomic<bool>> shutdown_;
    mutable std::mutex client_mutex_;
    std::shared_ptr<tws::Client> client_;  // empty once disconnected
    mutable std::shared_mutex account_mutex_;
    std::string account_id_;
    std::chrono::milliseconds answer_timeout_ = tws::ClientOptions{}.answer_timeout;
};

// Holds the subscriptions that connect opened, for the streaming threads.
class IbkrStreamer final : public BrokerStreamer {
public:
    IbkrStreamer(tws::Subscription<tws::OrderItem> order_updates,
                 tws::Subscription<tws::PnL> pnl_updates,
                 tws::Subscription<tws::Notice> link_notices, std::shared_ptr<IbkrHandle> handle,
                 std::shared_ptr<std::atomic<bool>> shutdown);

    // Starts the three streaming threads (streaming.hpp). A second start fails.
    [[nodiscard]] Result<StreamStart> start() && override;
    // Pacing of the threads; the defaults are the product's. Call before start.
    void set_options(StreamOptions options) { options_ = options; }

private:
    tws::Subscription<tws::OrderItem> order_updates_;
    tws::Subscription<tws::PnL> pnl_updates_;
    tws::Subscription<tws::Notice> link_notices_;
    std::shared_ptr<IbkrHandle> handle_;
    std::shared_ptr<std::atomic<bool>> shutdown_;
    StreamOptions options_;
};

}  // namespace qvdesk::ibkr
