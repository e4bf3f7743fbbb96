#pragma once
// The three threads behind IbkrStreamer::start: position polling (which starts the other two),
// the order stream and the P&L stream. Each writes one "[ibkr] ... thread exited" line to
// standard error when it ends, whatever the debug switch.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "ibkr/tws/client.hpp"
#include "ibkr/tws/records.hpp"
#include "qvdesk/core/broker.hpp"
#include "qvdesk/core/types.hpp"

namespace qvdesk::ibkr {

class IbkrHandle;

// Pacing of the threads. The defaults are the product's; tests shorten them.
struct StreamOptions {
    // The polling thread sleeps ten of these between polls, checking the shutdown flag
    // before each, so the first poll comes ten ticks after start.
    std::chrono::milliseconds poll_tick{1000};
    // The order stream thread's sleep when the update stream has nothing.
    std::chrono::milliseconds order_idle{100};
    // How long TWS may be without its link to IB (after error 1100) before the stream ends
    // as lost, so that a watching front end reconnects.
    std::chrono::milliseconds link_restore_limit{60'000};
};

// The order stream thread's own tables: the latest open-order and order-status record of each
// order id. Not thread-safe; one thread owns it.
class OrderTables {
public:
    // Stores the record and returns the order to send: for an open-order record always (with
    // the stored status of that id, if any), for a status record only when the open order of
    // that id is known. Executions, commission reports and notices give nothing.
    std::optional<Order> apply(const tws::OrderItem& item);

private:
    std::unordered_map<std::int64_t, tws::OpenOrder> orders_;
    std::unordered_map<std::int64_t, tws::OrderStatus> statuses_;
};

// The metrics of one P&L update: balances and margins from the account summary (absent when
// the summary gave nothing), openPl = unrealized P&L (absent when not sent), dayClosedPl =
// realized P&L or 0.0 when not sent, dayNetPl = daily P&L; settledFunds and dayOpenPl absent.
AccountMetrics metrics_from_pnl(const std::optional<AccountMetrics>& summary,
                                const tws::PnL& update);

// Starts the position polling thread (which starts the other two) and returns the receiving
// end with that thread. A thread that cannot be started: start fails with a ConfigError for
// the first one; the polling thread writes a line and ends when it cannot start another.
// The polling thread also shows TWS's link notices (1100, 1101, 1102, 2110), subscribes to
// P&L again after 1101, and ends the stream when the link stays lost past the limit.
[[nodiscard]] Result<StreamStart> start_streaming(tws::Subscription<tws::OrderItem> order_updates,
                                                  tws::Subscription<tws::PnL> pnl_updates,
                                                  tws::Subscription<tws::Notice> link_notices,
                                                  std::shared_ptr<IbkrHandle> handle,
                                                  std::shared_ptr<std::atomic<bool>> shutdown,
                                                  StreamOptions options);

}  // namespace qvdesk::ibkr
