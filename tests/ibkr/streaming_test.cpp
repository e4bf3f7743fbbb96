// The IBKR streaming threads against the in-process simulator: order traffic into one-order
// events, P&L updates into metrics per server version, the account each event carries, and
// how the three threads end.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "ibkr/streaming.hpp"
#include "support/tickets.hpp"
#include "support/matchers.hpp"
#include "ibkr/sim_session.hpp"

namespace qvdesk::ibkr {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using test::connect_to_sim;
using test::receive_until;

constexpr auto k_wait = 20s;

// Fast pacing: a poll every 200 ms.
StreamOptions quick() { return StreamOptions{20ms, 100ms}; }

bool is_metrics(const BrokerEvent& e) { return std::holds_alternative<events::Metrics>(e); }

TEST(IbkrStream, OrderTrafficBecomesOneOrderPerOpenOrderOrKnownStatus) {
    auto s = connect_to_sim(test::scenario_file("streaming.json"));
    ASSERT_TRUE(s.session);
    s.streamer().set_options(quick());
    auto started = std::move(s.streamer()).start();
    ASSERT_TRUE(started) << started.error().to_string();
    EXPECT_THAT(std::move(s.streamer()).start(), HasErrorKind(ErrorKind::ConfigError));

    // The scenario sends, for order 77: a status before its open order, the open order, the
    // same status twice, an execution with its commission, a warning, and an open order that
    // says Filled followed by its Filled status.
    struct Seen {
        std::string status;
        std::optional<double> filled;
        std::optional<double> average;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> seen;
    auto last = receive_until(started->events, [&](const BrokerEvent& e) {
        const auto* orders = std::get_if<events::Orders>(&e);
        if (!orders) return false;
        EXPECT_EQ(orders->account_id, "DU5550001");
        EXPECT_EQ(orders->orders.size(), 1u);
        const Order& order = orders->orders.at(0);
        if (order.orderId != "77") return false;
        EXPECT_EQ(order.instrument, "AAPL");
        EXPECT_EQ(order.limitPrice, 187.5);
        seen.push_back({order.status.value_or("?"), order.filledQuantity, order.averagePrice});
        return order.status == "FILLED";
    }, k_wait);
    ASSERT_TRUE(last) << "no FILLED event for order 77";
    EXPECT_EQ(seen, (std::vector<Seen>{
                        {"PENDING", 0.0, std::nullopt},  // the open order, with the earlier status
                        {"WORKING", 4.0, 187.5},
                        {"WORKING", 4.0, 187.5},         // the same status again
                        {"WORKING", 4.0, 187.5},         // "Filled" open order, stored status
                        {"FILLED", 10.0, 187.55},
                    }));
    s.handle().disconnect();
}

TEST(IbkrStream, MetricsPerPnlUpdateFollowTheServerVersion) {
    // openPl from 129, realized P&L from 135; the summary's own P&L rows are not used.
    const struct {
        int sv;
        std::optional<double> open_pl;
        double day_closed_pl;
    } cases[] = {
        {128, std::nullopt, 0.0},
        {134, 7.25, 0.0},
        {176, 7.25, -1.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sv);
        auto s = connect_to_sim(test::scenario_from(R"({
            "accounts": ["DU1"],
            "summary": [
              {"account": "DU1", "tag": "NetLiquidation", "value": 1000.5, "currency": "USD"},
              {"account": "DU1", "tag": "AvailableFunds", "value": 900.0, "currency": "USD"},
              {"account": "DU1", "tag": "BuyingPower", "value": 3600.0, "currency": "USD"},
              {"account": "DU1", "tag": "UnrealizedPnL", "value": 77.0, "currency": "USD"},
              {"account": "DU1", "tag": "RealizedPnL", "value": 66.0, "currency": "USD"}],
            "pnl": {"interval_ms": 200, "updates": [{"daily": 5.5, "unrealized": 7.25, "realized": -1.5}]}
        })"), c.sv);
        ASSERT_TRUE(s.session);
        s.streamer().set_options(quick());
        auto started = std::move(s.streamer()).start();
        ASSERT_TRUE(started);

        auto metrics = receive_until(started->events, is_metrics, k_wait);
        ASSERT_TRUE(metrics);
        AccountMetrics want;
        want.netLiquidation = 1000.5;
        want.availableFunds = 900.0;
        want.stockBuyingPower = 3600.0;
        want.openPl = c.open_pl;
        want.dayClosedPl = c.day_closed_pl;
        want.dayNetPl = 5.5;
        EXPECT_EQ(std::get<events::Metrics>(*metrics).metrics, want);
        EXPECT_EQ(std::get<events::Metrics>(*metrics).account_id, "DU1");

        // An account without positions still gets its (empty) list on every poll.
        auto positions = receive_until(started->events, [](const BrokerEvent& e) {
            return std::holds_alternative<events::Positions>(e);
        }, k_wait);
        ASSERT_TRUE(positions);
        EXPECT_EQ(std::get<events::Positions>(*positions).account_id, "DU1");
        EXPECT_TRUE(std::get<events::Positions>(*positions).positions.empty());
        s.handle().disconnect();
    }
}

TEST(IbkrStream, MetricsWithoutSummaryCarryOnlyTheUpdate) {
    AccountMetrics summary;
    summary.equity = 10.0;
    summary.settledFunds = 1.0;  // never taken from the summary
    summary.openPl = 2.0;
    summary.dayClosedPl = 3.0;

    tws::PnL full{4.0, 5.0, 6.0};
    tws::PnL bare{std::nullopt, std::nullopt, std::nullopt};

    AccountMetrics from_full;
    from_full.equity = 10.0;
    from_full.openPl = 5.0;
    from_full.dayClosedPl = 6.0;
    from_full.dayNetPl = 4.0;
    EXPECT_EQ(metrics_from_pnl(summary, full), from_full);

    AccountMetrics from_bare;
    from_bare.dayClosedPl = 0.0;
    EXPECT_EQ(metrics_from_pnl(std::nullopt, bare), from_bare);
}

TEST(IbkrStream, SwitchedAccountReachesPollsAndOrdersButNotMetrics) {
    auto s = connect_to_sim(test::scenario_file("streaming.json"));
    ASSERT_TRUE(s.session);
    s.streamer().set_options(quick());
    auto started = std::move(s.streamer()).start();
    ASSERT_TRUE(started);
    // The P&L thread has read its account once it has sent.
    ASSERT_TRUE(receive_until(started->events, is_metrics, k_wait));

    ASSERT_TRUE(s.handle().switch_account("DU5550002"));
    auto placed = s.handle().place_order(qvdesk::test::ticket("MSFT", "SELL", 1, "LIMIT", 500.0));
    ASSERT_TRUE(placed) << placed.error().to_string();

    bool polled = false;
    bool ordered = false;
    int metrics_after = 0;
    auto done = receive_until(started->events, [&](const BrokerEvent& e) {
        if (const auto* m = std::get_if<events::Metrics>(&e)) {
            EXPECT_EQ(m->account_id, "DU5550001");
            ++metrics_after;
        } else if (const auto* p = std::get_if<events::Positions>(&e)) {
            if (p->account_id == "DU5550002") {
                polled = true;
                EXPECT_EQ(p->positions.size(), 1u);
                if (!p->positions.empty()) {
                    EXPECT_EQ(p->positions[0].symbol, "MSFT");
                }
            }
        } else if (const auto* o = std::get_if<events::Orders>(&e)) {
            if (o->account_id == "DU5550002") ordered = true;
        }
        return polled && ordered && metrics_after > 0;
    }, k_wait);
    EXPECT_TRUE(done) << "polled=" << polled << " ordered=" << ordered
                      << " metrics after the switch=" << metrics_after;
    s.handle().disconnect();
}

TEST(IbkrStream, DisconnectEndsEveryThreadWithItsLine) {
    auto s = connect_to_sim(test::scenario_file("streaming.json"));
    ASSERT_TRUE(s.session);
    // The product's own pacing: one-second ticks, 100 ms idle sleeps.
    auto started = std::move(s.streamer()).start();
    ASSERT_TRUE(started);
    ASSERT_TRUE(receive_until(started->events, is_metrics, k_wait));

    testing::internal::CaptureStderr();
    s.handle().disconnect();
    const bool closed = test::drain_until_closed(started->events, k_wait);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(closed) << err;
    started->thread.join();
    EXPECT_THAT(err, HasSubstr("[ibkr] order stream thread exited\n"));
    EXPECT_THAT(err, HasSubstr("[ibkr] position polling thread exited\n"));
    EXPECT_THAT(err, HasSubstr("[ibkr] P&L stream thread exited\n"));
}

TEST(IbkrStream, LostConnectionEndsEveryThreadWithoutBlankingTheAccount) {
    auto s = connect_to_sim(test::scenario_file("streaming.json"));
    ASSERT_TRUE(s.session);
    s.streamer().set_options(quick());
    auto started = std::move(s.streamer()).start();
    ASSERT_TRUE(started);
    auto first = receive_until(started->events, [](const BrokerEvent& e) {
        return std::holds_alternative<events::Positions>(e);
    }, k_wait);
    ASSERT_TRUE(first);
    ASSERT_EQ(std::get<events::Positions>(*first).positions.size(), 1u);

    testing::internal::CaptureStderr();
    s.server->stop();  // TWS goes away; the handle still holds its client
    // No poll or P&L update may report the account as empty once the connection is gone.
    int blank = 0;
    bool closed = false;
    const auto deadline = std::chrono::steady_clock::now() + k_wait;
    for (;;) {
        auto e = started->events.recv_until(deadline);
        if (!e) {
            closed = e.error() == RecvError::disconnected;
            break;
        }
        if (const auto* p = std::get_if<events::Positions>(&*e)) blank += p->positions.empty();
        if (const auto* m = std::get_if<events::Metrics>(&*e)) blank += !m->metrics.netLiquidation;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(closed) << err;
    EXPECT_EQ(blank, 0);
    EXPECT_THAT(err, HasSubstr("[ibkr] order stream thread exited\n"));
    EXPECT_THAT(err, HasSubstr("[ibkr] position polling thread exited\n"));
    EXPECT_THAT(err, HasSubstr("[ibkr] P&L stream thread exited\n"));
    s.handle().disconnect();  // ends a thread left running by a fault, so the join is bounded
    started->thread.join();
}

TEST(IbkrStream, StalledTwsNeverBlanksThePositions) {
    // TWS stops answering at the first positions request (connect's) and stays connected.
    auto scenario = test::scenario_file("streaming.json");
    scenario.fault.kind = sim::FaultKind::silent;
    scenario.fault.on = "61";
    auto server = sim::TwsServer::start(std::move(scenario), {0, 176});
    ASSERT_TRUE(server) << server.error();
    Config config;
    config.broker.broker_type = BrokerType::ibkr;
    config.broker.base_url = "https://unused.example";
    config.broker.gateway_address = fmt::format("127.0.0.1:{}", (*server)->port());
    tws::ClientOptions options;
    options.answer_timeout = 300ms;
    auto session = connect_with(config, options);
    ASSERT_TRUE(session) << session.error().to_string();
    auto& streamer = static_cast<IbkrStreamer&>(*session->streamer);
    streamer.set_options(quick());
    auto started = std::move(streamer).start();
    ASSERT_TRUE(started);

    // Several polls run (each cut short by the silence); none may say the account holds nothing.
    testing::internal::CaptureStderr();
    int positions_events = 0;
    const auto deadline = std::chrono::steady_clock::now() + 4s;
    while (auto e = started->events.recv_until(deadline)) {
        positions_events += std::holds_alternative<events::Positions>(*e);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(positions_events, 0);
    const std::string cut = "[ibkr] no answer to the positions request within 300 ms";
    std::size_t polls = 0;
    for (auto at = err.find(cut); at != std::string::npos; at = err.find(cut, at + 1)) ++polls;
    EXPECT_GE(polls, 2u) << err;
    session->handle->disconnect();
    started->thread.join();
}

TEST(IbkrStream, DroppedReceiverEndsEveryThread) {
    auto s = connect_to_sim(test::scenario_file("streaming.json"));
    ASSERT_TRUE(s.session);
    s.streamer().set_options(quick());
    auto started = std::move(s.streamer()).start();
    ASSERT_TRUE(started);
    ASSERT_TRUE(receive_until(started->events, is_metrics, k_wait));

    testing::internal::CaptureStderr();
    { auto dropped = std::move(started->events); }
    // The polling thread notices at its next poll and tells the order thread; the P&L thread
    // at its next update. Each thread holds one reference to the handle until it ends.
    const auto deadline = std::chrono::steady_clock::now() + k_wait;
    while (s.session->handle.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.session->handle.use_count(), 1) << err;
    EXPECT_THAT(err, HasSubstr("[ibkr] order stream thread exited\n"));
    EXPECT_THAT(err, HasSubstr("[ibkr] position polling thread exited\n"));
    EXPECT_THAT(err, HasSubstr("[ibkr] P&L stream thread exited\n"));
    // The connection itself is untouched.
    auto positions = s.handle().get_positions();
    EXPECT_EQ(positions.value_or(std::vector<Position>{}).size(), 1u);
    s.handle().disconnect();
    started->thread.join();
}

}  // namespace
}  // namespace qvdesk::ibkr
