// What a new user's program sees of the IBKR live side, written against the public headers
// only: qvdesk-sim serves an order-traffic scenario; the program connects, streams, trades and
// looks up, with the product's own pacing (a positions poll every ten seconds).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qvdesk/core/broker.hpp"
#include "qvdesk/core/config.hpp"
#include "qvdesk/core/event.hpp"
#include "qvdesk/ibkr/ibkr.hpp"
#include "support/matchers.hpp"
#include "support/sim_process.hpp"
#include "support/tickets.hpp"

namespace qvdesk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::AnyOf;
using ::testing::DoubleEq;
using ::testing::Optional;

// Runs one session from connect to disconnect against a simulator in a process of its own. The
// stream starts before the trading, so events from our own order collect while the calls below
// run, and the loop near the end reads them. The steps depend on each other: the loop looks for
// the order placed and cancelled here, and the closing drain needs the handle's disconnect first.
TEST(IbkrLiveSide, StreamsTradesAndLooksUpThroughThePublicInterface) {
    // The 180 s limit has to outlast the calls below, the 60 s event deadline and the drain after
    // disconnect.
    test::SimProcess sim(QVDESK_SIM_PATH,
                         {"--scenario", QVDESK_SOURCE_DIR "/tools/sim/scenarios/streaming.json",
                          "--max-seconds", "180"});
    ASSERT_FALSE(sim.tws_address().empty()) << "qvdesk-sim did not announce its TWS port";

    Config config;
    config.broker.broker_type = BrokerType::ibkr;
    config.broker.gateway_address = sim.tws_address();
    // The config names no account, so the id checked next is one the session took from TWS.
    auto session = ibkr::connect(config);
    ASSERT_TRUE(session) << session.error().to_string();
    EXPECT_EQ(session->state.current_account_id(), "DU5550001");

    // Taken before start(): a later reading could miss part of the first ten seconds and make the
    // first poll look early.
    const auto started_at = Clock::now();
    // start() is called on a moved streamer, so from here on the stream is used through `stream`
    // and not through the session.
    auto stream = std::move(*session->streamer).start();
    ASSERT_TRUE(stream) << stream.error().to_string();
    // A reference into the session, which must therefore stay alive until the last use of the
    // handle.
    BrokerHandle& handle = *session->handle;

    // Trading: one order placed and cancelled, and the refusals a user meets.
    using test::outcome_text;
    using test::ticket;
    // The cancel below and the ours_cancelled test in the loop both name id 500, so this must stay
    // the order that receives it.
    EXPECT_EQ(outcome_text(handle.place_order(ticket("AAPL", "BUY", 5, "LIMIT", 150.0, "GTC"))),
              "Order 500 submitted");
    EXPECT_EQ(outcome_text(handle.cancel_order("DU5550001", "500")), "Order 500 cancelled");
    EXPECT_EQ(outcome_text(handle.cancel_order("DU5550001", "12345")),
              "config error: Failed to cancel order: error 10147: OrderId 12345 that needs to be "
              "cancelled is not found.");
    // The id holds two letters O, not zeros. It is refused as malformed, while the well-formed
    // 12345 above comes back with TWS's own error 10147.
    EXPECT_EQ(outcome_text(handle.cancel_order("DU5550001", "5OO")),
              "config error: Invalid order ID: 5OO");
    EXPECT_EQ(outcome_text(handle.place_order(ticket("AAPL", "BUY", 5, "LIMIT"))),
              "config error: Limit price required for LIMIT orders");
    // The price is given so that the refusal can only concern the order type, not a missing price.
    EXPECT_EQ(outcome_text(handle.place_order(ticket("AAPL", "BUY", 5, "STOP", 140.0))),
              "config error: Unsupported order type: STOP");
    EXPECT_EQ(outcome_text(handle.close_position("", "AAPL", "AAPL")),
              "config error: Use close_symbol_position for AAPL instead");

    // Lookups.
    auto found = handle.search_symbol("AAPL");
    ASSERT_TRUE(found) << found.error().to_string();
    // Comparing whole vectors fixes the order of the matches too. A match without a description
    // gives nullopt, not an empty string.
    EXPECT_EQ(*found, (std::vector<SymbolSuggest>{
                          {"265598", "AAPL", "APPLE INC", "Stock"},
                          {"38708077", "AAPL", "APPLE INC (MEXI)", "Stock"},
                          {"495512552", "AAPLX", std::nullopt, "Crypto"},
                          {"551601561", "AAPL3", "Leverage Shares 3x Apple", "Other(\"SWP\")"},
                      }));
    Instrument aapl;
    aapl.id = "265598";  // the first of the two listings
    aapl.symbol = "AAPL";
    aapl.description = "APPLE INC";
    aapl.type = "Stock";
    aapl.currency = "USD";
    aapl.priceIncrement = 0.01;
    aapl.tradingHours = "20261215:0400-20261215:2000; 20261216:0400-20261216:2000";
    auto info = handle.get_instrument_info("AAPL");
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_EQ(*info, aapl);
    auto msft = handle.get_instrument_info("MSFT");
    ASSERT_TRUE(msft) << msft.error().to_string();
    EXPECT_EQ(msft->description, "MICROSOFT CORP");
    EXPECT_EQ(msft->priceIncrement, std::nullopt);  // a minimum tick of 0
    EXPECT_EQ(msft->multiplier, std::nullopt);      // an empty multiplier
    EXPECT_THAT(handle.get_instrument_info("NOPE"),
                HasErrorText("config error: No contract found for NOPE"));

    // The stream: the scenario's order traffic, our own order, metrics per P&L update (one a
    // second) and positions every ten seconds.
    std::vector<Clock::time_point> polls;
    int metrics = 0;
    bool traffic_filled = false;
    bool ours_cancelled = false;
    // One deadline for the whole loop, not one per event. Two polls take about 20 s, which leaves
    // some 40 s to spare.
    const auto deadline = Clock::now() + 60s;
    // The four conditions may come true in any order. Even with both orders finished early, the
    // loop reads on until the second poll.
    while (polls.size() < 2 || !traffic_filled || !ours_cancelled || metrics < 3) {
        auto event = stream->events.recv_until(deadline);
        ASSERT_TRUE(event) << "polls=" << polls.size() << " metrics=" << metrics
                           << " traffic filled=" << traffic_filled
                           << " ours cancelled=" << ours_cancelled;
        if (const auto* p = std::get_if<events::Positions>(&*event)) {
            // Stamped when read, not when sent. The calls above must be done before the first poll
            // is due, or the gap to the second would measure short.
            polls.push_back(Clock::now());
            EXPECT_EQ(p->account_id, "DU5550001");
            // Fatal, because the next lines index the first element.
            ASSERT_EQ(p->positions.size(), 1u);
            EXPECT_EQ(p->positions[0].symbol, "AAPL");
            EXPECT_EQ(p->positions[0].quantity, 100.0);
        } else if (const auto* m = std::get_if<events::Metrics>(&*event)) {
            ++metrics;
            EXPECT_EQ(m->account_id, "DU5550001");
            EXPECT_EQ(m->metrics.netLiquidation, 250310.4);
            EXPECT_EQ(m->metrics.equity, 250120.15);
            EXPECT_EQ(m->metrics.dayClosedPl, -12.75);
            // The P&L figures may be read at either of two stages of the scenario, so both values
            // pass.
            EXPECT_THAT(m->metrics.openPl, Optional(AnyOf(DoubleEq(320.25), DoubleEq(331.5))));
            EXPECT_THAT(m->metrics.dayNetPl, Optional(AnyOf(DoubleEq(150.5), DoubleEq(162.0))));
        } else if (const auto* o = std::get_if<events::Orders>(&*event)) {
            EXPECT_EQ(o->account_id, "DU5550001");
            ASSERT_EQ(o->orders.size(), 1u);
            const Order& order = o->orders[0];
            // The flags only ever go up; events with earlier statuses of either order pass through
            // without failing the test.
            if (order.orderId == "77" && order.status == "FILLED") traffic_filled = true;
            if (order.orderId == "500" && order.status == "CANCELLED") ours_cancelled = true;
        } else {
            ADD_FAILURE() << "unexpected event " << event->index();
        }
    }
    // Ten one-second sleeps come before every poll.
    EXPECT_GE(polls[0] - started_at, 9500ms);
    // Half a second under the ten allows for scheduling jitter between sending and reading.
    EXPECT_GE(polls[1] - polls[0], 9500ms);

    handle.disconnect();
    // Events queued before the disconnect may still arrive, so the loop drains them. It must end
    // because the channel closed; a 10 s timeout gives another error and fails the check.
    for (;;) {
        auto event = stream->events.recv_until(Clock::now() + 10s);
        if (!event) {
            EXPECT_EQ(event.error(), RecvError::disconnected);
            break;
        }
    }
    // Joined last, once the closed channel shows that no more events will come.
    stream->thread.join();
}

}  // namespace
}  // namespace qvdesk
