// The simulator's answers to an order-history request, driven through our own DXtrade connect,
// start and request_order_history, as the history probe uses them. connect reads the
// credentials from the keyring, so the test re-runs itself under `unshare --user
// --map-root-user`, whose user namespace has its own empty user keyring.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qvdesk/core/config.hpp"
#include "qvdesk/core/keyring.hpp"
#include "qvdesk/dxtrade/dxtrade.hpp"
#include "sim/dxtrade_server.hpp"
#include "support/dxtrade_waits.hpp"
#include "support/namespaces.hpp"

namespace qvdesk {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// What a run saw, event by event (Ticks left out).
std::string describe(const BrokerEvent& event) {
    if (const auto* orders = std::get_if<events::Orders>(&event)) {
        std::vector<std::string> ids;
        for (const Order& order : orders->orders) ids.push_back(order.orderId.value_or("?"));
        return fmt::format("Orders {} [{}]", orders->account_id, fmt::join(ids, ","));
    }
    if (const auto* price = std::get_if<events::PriceUpdate>(&event))
        return "PriceUpdate " + price->quote.symbol;
    return fmt::format("event {}", event.index());
}

// The next non-Tick event, "disconnected", or "nothing" when none comes in time.
std::string next_event(Receiver<BrokerEvent>& events, std::chrono::steady_clock::time_point until) {
    for (;;) {
        auto event = events.recv_until(until);
        if (!event) return event.error() == RecvError::disconnected ? "disconnected" : "nothing";
        if (!std::holds_alternative<events::Tick>(*event)) return describe(*event);
    }
}

json order(const char* id) {
    return json{{"orderId", id}, {"type", "LIMIT"}, {"status", "COMPLETED"}, {"quantity", 1},
                {"legs", json::array({{{"instrument", "AAPL"}, {"price", 1.5}}})}};
}

struct CaseRun {
    std::vector<std::string> before;  // up to the request
    std::string request;              // the request's error text, or "accepted"
    std::string target;               // as the simulator got it
    std::vector<std::string> window;  // after it
};

CaseRun run_case(const json& dxtrade, std::size_t before_count, std::size_t window_count) {
    sim::Scenario scenario;
    scenario.dxtrade = dxtrade;
    scenario.dxtrade["quote_interval_ms"] = 0;
    auto server = sim::start_dxtrade_server(scenario, {});
    if (!server) return {{}, "simulator: " + server.error(), {}, {}};
    Config config;
    config.broker.base_url = (*server)->base_url();
    auto session = dxtrade::connect(config, test::short_dxtrade_waits());
    if (!session) return {{}, "connect: " + session.error().to_string(), {}, {}};
    auto started = std::move(*session->streamer).start();
    if (!started) return {{}, "start: " + started.error().to_string(), {}, {}};

    CaseRun run;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (run.before.size() < before_count)
        run.before.push_back(next_event(started->events, deadline));
    const auto requested = session->handle->request_order_history(1765774800000, 1765812345678);
    run.request = requested ? "accepted" : requested.error().to_string();
    for (const auto& entry : (*server)->requests())
        if (entry.value("kind", "") == "request" &&
            entry["target"].get<std::string>().starts_with("/api/orders/historyToOrders"))
            run.target = entry["method"].get<std::string>() + " " + entry["target"].get<std::string>();
    while (run.window.size() < window_count)
        run.window.push_back(next_event(started->events, deadline));
    return run;
}

TEST(DxtradeHistory, SimulatorAnswersTheHistoryRequestOverThePushChannel) {
    QVDESK_IN_PRIVATE_KEYRING();
    ASSERT_TRUE(get_entry("username").set_password("demo"));
    ASSERT_TRUE(get_entry("password").set_password("demo-pass"));

    const char* account = "default:1102453";
    const struct {
        const char* name;
        json dxtrade;
        std::vector<std::string> before;
        bool refused;
        std::vector<std::string> window;
    } cases[] = {
        {"orders pushed before the request, then its answer",
         json{{"history",
               {{"early_orders", json::array({order("E-1")})},
                {"orders", json::array({order("H-1"), order("H-2")})}}}},
         {fmt::format("Orders {} [E-1]", account)},
         false,
         {fmt::format("Orders {} [H-1,H-2]", account)}},
        {"an ORDERS message without orders", json{{"history", {{"orders", json::array()}}}},
         {},
         false,
         {fmt::format("Orders {} []", account)}},
        {"a quote during the window",
         json{{"history",
               {{"orders", json::array({order("H-1")})},
                {"messages",
                 json::array({{{"type", "QUOTE"},
                               {"body", json::array({{{"symbol", "AAPL"}, {"bid", 1.5}}})}}})}}}},
         {},
         false,
         {fmt::format("Orders {} [H-1]", account), "PriceUpdate AAPL"}},
        {"a refused request", json{{"answers", {{"history", {{"status", 500}, {"body", "busy"}}}}}},
         {},
         true,
         {}},
        // Without "orders" the account's own orders are the history.
        {"the channel closes during the window", json{{"history", {{"close", true}}}},
         {},
         false,
         {fmt::format("Orders {} [9001,9002]", account), "disconnected"}},
    };

    // Each connect collects for about 3 s and pauses 2 s: run the cases side by side.
    std::vector<std::future<CaseRun>> runs;
    for (const auto& row : cases)
        runs.push_back(std::async(std::launch::async, run_case, row.dxtrade, row.before.size(),
                                  row.window.size()));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const CaseRun run = runs[i].get();
        EXPECT_EQ(run.before, cases[i].before);
        EXPECT_EQ(run.target,
                  "POST /api/orders/historyToOrders?from=1765774800000&to=1765812345678");
        if (cases[i].refused) {
            EXPECT_TRUE(run.request.starts_with("HTTP error: HTTP 500 from http://127.0.0.1:"))
                << run.request;
            EXPECT_TRUE(run.request.ends_with(
                "/api/orders/historyToOrders?from=1765774800000&to=1765812345678: busy"))
                << run.request;
        } else {
            EXPECT_EQ(run.request, "accepted");
        }
        EXPECT_EQ(run.window, cases[i].window);
    }
}

}  // namespace
}  // namespace qvdesk
