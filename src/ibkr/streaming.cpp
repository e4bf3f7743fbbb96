#include "ibkr/streaming.hpp"

#include <cstdio>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "ibkr/handle.hpp"
#include "ibkr/snapshots.hpp"
#include "ibkr/types.hpp"
#include "qvdesk/core/terminal.hpp"

namespace qvdesk::ibkr {

namespace {

// Polls wait this many ticks.
constexpr int k_ticks_per_poll = 10;
// The P&L thread looks at its flags at least this often while no update comes.
constexpr std::chrono::seconds k_pnl_wake{1};

using Flag = std::shared_ptr<std::atomic<bool>>;
using Reason = std::shared_ptr<StreamEndReason>;

void log_line(const std::string& line) { std::fputs(line.c_str(), stderr); }

// What the threads share: `ending` is set by the first that finds the receiver gone or the
// connection ended (or by the polling thread when it cannot start the others, or when TWS's
// link to IB stays lost), so the rest stop without waiting for a failed send or a poll of their
// own; `resubscribe` asks the P&L thread for a new subscription (after 1101); `reason` says
// why the stream ended.
struct Shared {
    Flag ending = std::make_shared<std::atomic<bool>>(false);
    Flag resubscribe = std::make_shared<std::atomic<bool>>(false);
    Reason reason;
};

// Why the connection behind the handle ended, for the stream's end reason.
std::string connection_end(const IbkrHandle& handle) {
    auto client = handle.client();
    if (!client) return "the session was disconnected";
    std::string reason = (*client)->end_reason();
    return reason.empty() ? std::string("TWS closed the connection") : reason;
}

void end_because_connection(const Shared& shared, const IbkrHandle& handle) {
    shared.reason->set(connection_end(handle));
    shared.ending->store(true);
}

void order_stream_thread(Sender<BrokerEvent> sender, tws::Subscription<tws::OrderItem> updates,
                         std::shared_ptr<IbkrHandle> handle, Flag shutdown, Shared shared,
                         std::chrono::milliseconds idle) {
    OrderTables tables;
    while (!shutdown->load() && !shared.ending->load()) {
        auto item = updates.try_next();
        if (!item) {
            if (updates.ended()) {  // the connection has ended: nothing more can come
                end_because_connection(shared, *handle);
                break;
            }
            std::this_thread::sleep_for(idle);
            continue;
        }
        const std::string account_id = handle->account_id();
        auto order = tables.apply(*item);
        if (!order) continue;
        std::vector<Order> orders;
        orders.push_back(std::move(*order));
        // One order per event: the others the state holds stand.
        if (!sender.send(events::Orders{account_id, std::move(orders), true})) {
            shared.ending->store(true);
            break;
        }
    }
    log_line("[ibkr] order stream thread exited\n");
}

void pnl_stream_thread(Sender<BrokerEvent> sender, tws::Subscription<tws::PnL> updates,
                       std::shared_ptr<IbkrHandle> handle, Shared shared) {
    // Kept for the thread's life: the subscription belongs to the account selected at connect.
    const std::string account_id = handle->account_id();
    while (!shared.ending->load()) {
        if (shared.resubscribe->exchange(false)) {
            // TWS dropped its subscriptions with the data it lost (1101): ask again.
            updates.cancel();
            auto client = handle->client();
            if (!client) break;
            auto again = (*client)->pnl(account_id, "");
            if (!again) {
                shared.reason->set("subscribing to P&L again failed: " + again.error().message);
                shared.ending->store(true);
                break;
            }
            updates = std::move(*again);
        }
        auto update = updates.next_until(std::chrono::steady_clock::now() + k_pnl_wake);
        if (!update) {
            if (!updates.ended()) continue;
            auto client = handle->client();
            if (!client || !(*client)->connected()) end_because_connection(shared, *handle);
            break;
        }
        std::optional<AccountMetrics> summary;
        {
            auto client = handle->client();
            if (!client) break;
            summary = fetch_account_summary(**client, account_id);
            // A summary cut off by the end of the connection would blank the balances.
            if (!(*client)->connected()) {
                end_because_connection(shared, *handle);
                break;
            }
        }
        // Updates that queued while the summary ran are older news than the last of them: the
        // metrics go out with the newest only, so they never fall behind a slow summary.
        while (auto newer = updates.try_next()) update = std::move(newer);
        if (!sender.send(events::Metrics{metrics_from_pnl(summary, *update), account_id})) {
            shared.ending->store(true);
            break;
        }
    }
    // Stops TWS from streaming on into a queue nobody reads (OUT 93; nothing when closed).
    updates.cancel();
    log_line("[ibkr] P&L stream thread exited\n");
}

template <class Start>
bool start_detached(const char* name, Start&& start) {
    try {
        std::thread thread = start();
        thread.detach();
        return true;
    } catch (const std::system_error& e) {
        log_line(fmt::format("[ibkr] cannot start the {} thread: {}\n", name, e.what()));
        return false;
    }
}

// TWS's word on its own link to IB, shown as it comes. Returns when the link was lost, if it
// is lost now.
class LinkWatch {
public:
    LinkWatch(tws::Subscription<tws::Notice> notices, std::chrono::milliseconds limit)
        : notices_(std::move(notices)), limit_(limit) {}

    // Takes the notices that came; false when the link has been lost for longer than the limit.
    bool check(const Shared& shared) {
        while (auto notice = notices_.try_next()) {
            const std::string& text = notice->message;
            switch (notice->code) {
            case 1100:
                if (!lost_) lost_since_ = std::chrono::steady_clock::now();
                lost_ = true;
                write_diagnostic_line(fmt::format(
                    "[ibkr] TWS lost its link to IB (1100: {}); waiting up to {} s for it to "
                    "return\n",
                    text, seconds(limit_)));
                break;
            case 1101:
                lost_ = false;
                shared.resubscribe->store(true);
                write_diagnostic_line(fmt::format(
                    "[ibkr] TWS's link to IB is back, its data was lost (1101: {}); subscribing "
                    "to P&L again\n",
                    text));
                break;
            case 1102:
                lost_ = false;
                write_diagnostic_line(
                    fmt::format("[ibkr] TWS's link to IB is back (1102: {})\n", text));
                break;
            default:
                write_diagnostic_line(fmt::format("[ibkr] TWS notice {}: {}\n", notice->code, text));
                break;
            }
        }
        if (lost_ && std::chrono::steady_clock::now() - lost_since_ >= limit_) {
            shared.reason->set(fmt::format(
                "TWS lost its link to IB (1100) and did not restore it within {} s",
                seconds(limit_)));
            return false;
        }
        return true;
    }

private:
    static long long seconds(std::chrono::milliseconds limit) {
        return std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    }

    tws::Subscription<tws::Notice> notices_;
    std::chrono::milliseconds limit_;
    bool lost_ = false;
    std::chrono::steady_clock::time_point lost_since_{};
};

void position_polling_thread(Sender<BrokerEvent> sender,
                             tws::Subscription<tws::OrderItem> order_updates,
                             tws::Subscription<tws::PnL> pnl_updates,
                             tws::Subscription<tws::Notice> link_notices,
                             std::shared_ptr<IbkrHandle> handle, Flag shutdown, Shared shared,
                             StreamOptions options) {
    const bool started =
        start_detached("order stream",
                       [&] {
                           return std::thread(order_stream_thread, sender, std::move(order_updates),
                                              handle, shutdown, shared, options.order_idle);
                       }) &&
        start_detached("P&L stream", [&] {
            return std::thread(pnl_stream_thread, sender, std::move(pnl_updates), handle, shared);
        });
    if (!started) shared.ending->store(true);

    LinkWatch link(std::move(link_notices), options.link_restore_limit);
    while (!shared.ending->load()) {
        bool stop = false;
        for (int tick = 0; tick < k_ticks_per_poll && !stop; ++tick) {
            stop = shutdown->load() || shared.ending->load();
            if (!stop && !link.check(shared)) {
                shared.ending->store(true);
                stop = true;
            }
            if (!stop) std::this_thread::sleep_for(options.poll_tick);
        }
        if (stop) break;
        std::string account_id;
        std::optional<std::vector<Position>> positions;
        {
            // Held only for the poll, so that disconnect's drop closes the connection.
            auto client = handle->client();
            if (!client) break;
            account_id = handle->account_id();
            positions = fetch_whole_positions(**client, account_id);
            // After the end of the connection the empty answer is no list of positions.
            if (!(*client)->connected()) {
                end_because_connection(shared, *handle);
                break;
            }
        }
        // A TWS that stalls gives no list, or part of one: sent, it would drop positions the
        // account holds. The line about it is written; the next poll tries again.
        if (!positions) continue;
        if (!sender.send(events::Positions{account_id, std::move(*positions)})) {
            shared.ending->store(true);
            break;
        }
    }
    log_line("[ibkr] position polling thread exited\n");
}

}  // namespace

std::optional<Order> OrderTables::apply(const tws::OrderItem& item) {
    if (const auto* open = std::get_if<tws::OpenOrder>(&item)) {
        orders_.insert_or_assign(open->orderId, *open);
        const auto status = statuses_.find(open->orderId);
        return order_from_ibkr(*open, status == statuses_.end() ? nullptr : &status->second);
    }
    if (const auto* status = std::get_if<tws::OrderStatus>(&item)) {
        const auto& stored = statuses_.insert_or_assign(status->orderId, *status).first->second;
        const auto open = orders_.find(status->orderId);
        if (open == orders_.end()) return std::nullopt;
        return order_from_ibkr(open->second, &stored);
    }
    return std::nullopt;
}

AccountMetrics metrics_from_pnl(const std::optional<AccountMetrics>& summary,
                                const tws::PnL& update) {
    AccountMetrics metrics;
    if (summary) {
        metrics.availableFunds = summary->availableFunds;
        metrics.equity = summary->equity;
        metrics.initialMargin = summary->initialMargin;
        metrics.maintenanceMargin = summary->maintenanceMargin;
        metrics.netLiquidation = summary->netLiquidation;
        metrics.cashWithoutLoan = summary->cashWithoutLoan;
        metrics.stockBuyingPower = summary->stockBuyingPower;
    }
    metrics.openPl = update.unrealizedPnL;
    metrics.dayClosedPl = update.realizedPnL.value_or(0.0);
    metrics.dayNetPl = update.dailyPnL;
    return metrics;
}

Result<StreamStart> start_streaming(tws::Subscription<tws::OrderItem> order_updates,
                                    tws::Subscription<tws::PnL> pnl_updates,
                                    tws::Subscription<tws::Notice> link_notices,
                                    std::shared_ptr<IbkrHandle> handle,
                                    std::shared_ptr<std::atomic<bool>> shutdown,
                                    StreamOptions options) {
    auto [sender, receiver] = make_channel<BrokerEvent>();
    Shared shared;
    shared.reason = std::make_shared<StreamEndReason>();
    auto reason = shared.reason;
    std::thread thread;
    try {
        thread = std::thread(position_polling_thread, std::move(sender), std::move(order_updates),
                             std::move(pnl_updates), std::move(link_notices), std::move(handle),
                             std::move(shutdown), std::move(shared), options);
    } catch (const std::system_error& e) {
        return std::unexpected(Error::config(
            fmt::format("cannot start the IBKR position polling thread: {}", e.what())));
    }
    return StreamStart{std::move(receiver), StreamThread(std::move(thread)), std::move(reason)};
}

Result<StreamStart> IbkrStreamer::start() && {
    if (!handle_) return std::unexpected(Error::config("the IBKR stream was already started"));
    return start_streaming(std::move(order_updates_), std::move(pnl_updates_),
                           std::move(link_notices_), std::move(handle_), std::move(shutdown_),
                           options_);
}

}  // namespace qvdesk::ibkr
