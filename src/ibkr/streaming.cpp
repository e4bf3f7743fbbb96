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

namespace qvdesk::ibkr {

namespace {

// Polls wait this many ticks.
constexpr int k_ticks_per_poll = 10;

using Flag = std::shared_ptr<std::atomic<bool>>;

void log_line(const std::string& line) { std::fputs(line.c_str(), stderr); }

// `ending` is shared by the three threads: set by the first that finds the receiver gone or
// the connection ended (or by the polling thread when it cannot start the others), so the
// rest stop without waiting for a failed send or a poll of their own. The P&L thread sees it
// only when an update wakes it.

void order_stream_thread(Sender<BrokerEvent> sender, tws::Subscription<tws::OrderItem> updates,
                         std::shared_ptr<IbkrHandle> handle, Flag shutdown, Flag ending,
                         std::chrono::milliseconds idle) {
    OrderTables tables;
    while (!shutdown->load() && !ending->load()) {
        auto item = updates.try_next();
        if (!item) {
            if (updates.ended()) {  // the connection has ended: nothing more can come
                ending->store(true);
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
        if (!sender.send(events::Orders{account_id, std::move(orders)})) {
            ending->store(true);
            break;
        }
    }
    log_line("[ibkr] order stream thread exited\n");
}

void pnl_stream_thread(Sender<BrokerEvent> sender, tws::Subscription<tws::PnL> updates,
                       std::shared_ptr<IbkrHandle> handle, Flag ending) {
    // Kept for the thread's life: the subscription belongs to the account selected at connect.
    const std::string account_id = handle->account_id();
    while (auto update = updates.next()) {
        if (ending->load()) break;
        std::optional<AccountMetrics> summary;
        {
            auto client = handle->client();
            if (!client) break;
            summary = fetch_account_summary(**client, account_id);
            // A summary cut off by the end of the connection would blank the balances.
            if (!(*client)->connected()) break;
        }
        if (!sender.send(events::Metrics{metrics_from_pnl(summary, *update), account_id})) {
            ending->store(true);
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

void position_polling_thread(Sender<BrokerEvent> sender,
                             tws::Subscription<tws::OrderItem> order_updates,
                             tws::Subscription<tws::PnL> pnl_updates,
                             std::shared_ptr<IbkrHandle> handle, Flag shutdown,
                             StreamOptions options) {
    auto ending = std::make_shared<std::atomic<bool>>(false);
    const bool started =
        start_detached("order stream",
                       [&] {
                           return std::thread(order_stream_thread, sender, std::move(order_updates),
                                              handle, shutdown, ending, options.order_idle);
                       }) &&
        start_detached("P&L stream", [&] {
            return std::thread(pnl_stream_thread, sender, std::move(pnl_updates), handle, ending);
        });
    if (!started) ending->store(true);

    while (!ending->load()) {
        bool stop = false;
        for (int tick = 0; tick < k_ticks_per_poll && !stop; ++tick) {
            stop = shutdown->load() || ending->load();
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
            if (!(*client)->connected()) break;
        }
        // A TWS that stalls gives no list, or part of one: sent, it would drop positions the
        // account holds. The line about it is written; the next poll tries again.
        if (!positions) continue;
        if (!sender.send(events::Positions{account_id, std::move(*positions)})) {
            ending->store(true);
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
                                    std::shared_ptr<IbkrHandle> handle,
                                    std::shared_ptr<std::atomic<bool>> shutdown,
                                    StreamOptions options) {
    auto [sender, receiver] = make_channel<BrokerEvent>();
    std::thread thread;
    try {
        thread = std::thread(position_polling_thread, std::move(sender), std::move(order_updates),
                             std::move(pnl_updates), std::move(handle), std::move(shutdown),
                             options);
    } catch (const std::system_error& e) {
        return std::unexpected(Error::config(
            fmt::format("cannot start the IBKR position polling thread: {}", e.what())));
    }
    return StreamStart{std::move(receiver), StreamThread(std::move(thread))};
}

Result<StreamStart> IbkrStreamer::start() && {
    if (!handle_) return std::unexpected(Error::config("the IBKR stream was already started"));
    return start_streaming(std::move(order_updates_), std::move(pnl_updates_), std::move(handle_),
                           std::move(shutdown_), options_);
}

}  // namespace qvdesk::ibkr
