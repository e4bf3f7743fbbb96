#include "dxtrade/push_channel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "dxtrade/loopback_server.hpp"

namespace qvdesk::dxtrade {
namespace {

using namespace std::chrono_literals;
using test::Conn;
using test::LoopbackServer;

constexpr const char* k_id_a = "aaaaaaaa-1111-2222-3333-444444444444";
constexpr const char* k_id_b = "bbbbbbbb-1111-2222-3333-444444444444";

std::string tracking(const char* id) { return std::string("36|") + id + "|"; }

// The platform's frames: a length prefix and the JSON message.
std::string message(const std::string& json) {
    return std::to_string(json.size()) + "|" + json + "|";
}

const std::string k_accounts = message(
    R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":"ACC1","paperMoney":true},)"
    R"("availableAccounts":[{"id":"ACC1","paperMoney":true}]}})");
// An ACCOUNTS message whose body fails to decode is no ACCOUNTS message.
const std::string k_broken_accounts =
    message(R"({"type":"ACCOUNTS","body":{"availableAccounts":null}})");

// A platform that upgrades, pushes frames, then either closes or waits for the client's close.
class Platform {
public:
    Platform(std::vector<std::string> frames, bool close_after)
        : server_([frames = std::move(frames), close_after](Conn& conn) {
              if (!test::accept_websocket(conn)) return;
              for (const std::string& frame : frames) test::send_ws_text(conn, frame);
              if (close_after) test::send_ws_frame(conn, test::k_op_close, "");
              test::read_until_close(conn);
          }) {}
    std::string base_url() const { return server_.url("http"); }

private:
    LoopbackServer server_;
};

TEST(Handshake, CollectsInTwoPhasesWithTheTrackingIdRules) {
    const struct {
        const char* name;
        std::vector<std::string> frames;
        bool close_after;
        std::chrono::milliseconds phase1;
        const char* tracking_id;
        std::optional<std::string> current;
    } cases[] = {
        {"phase 1: the last id wins", {tracking(k_id_a), tracking(k_id_b), k_accounts}, false,
         20s, k_id_b, "ACC1"},
        {"phase 2 takes an id only while none is known",
         {k_accounts, tracking(k_id_a), tracking(k_id_b)}, false, 20s, k_id_a, "ACC1"},
        {"phase 2 keeps the id of phase 1", {tracking(k_id_a) + k_accounts, tracking(k_id_b)},
         false, 20s, k_id_a, "ACC1"},
        {"a broken ACCOUNTS body does not end phase 1",
         {k_broken_accounts, tracking(k_id_a), tracking(k_id_b), k_accounts}, false, 20s, k_id_b,
         "ACC1"},
        {"no ACCOUNTS: phase 1 runs out", {tracking(k_id_a)}, false, 300ms, k_id_a, std::nullopt},
        {"the platform closes during the collection", {tracking(k_id_a)}, true, 20s, k_id_a,
         std::nullopt},
        {"nothing announced", {}, true, 20s, "", std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Platform platform(row.frames, row.close_after);
        PushChannelOptions options;
        options.phase1 = row.phase1;
        options.phase2 = 300ms;
        // The read that is running when a deadline passes still waits this long.
        options.collection_read_timeout = 1s;
        const auto started = std::chrono::steady_clock::now();
        auto result = handshake(platform.base_url(), "JSESSIONID=x", options);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(result.has_value()) << result.error().to_string();
        EXPECT_EQ(result->tracking_id, row.tracking_id);
        EXPECT_EQ(result->state.current_account_id(), row.current);
        EXPECT_TRUE(result->state.connected);
        EXPECT_EQ(result->state.connection_status, "Connected");
        ASSERT_NE(result->socket, nullptr);
        // Every case ends by phase 2, a close, or a short phase 1: never the 20 s of phase 1.
        EXPECT_LT(took, 10s);
        close_socket(*result->socket);
    }
}

TEST(Handshake, AnAccountsFrameOpensPhaseTwoWhichEndsOnItsOwnDeadline) {
    // Quiet after ACCOUNTS: only phase 2's deadline can end the collection.
    Platform platform({k_accounts}, false);
    PushChannelOptions options;
    options.phase1 = 30s;
    options.phase2 = 500ms;
    options.collection_read_timeout = 1s;
    const auto started = std::chrono::steady_clock::now();
    auto result = handshake(platform.base_url(), "", options);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 15s);
    EXPECT_EQ(result->state.current_account_id(), "ACC1");
}

// The deadline of a phase is checked before each read only: a read that started in time waits up
// to the read time-out, and what it brings counts.
TEST(Handshake, AReadStartedBeforeThePhaseDeadlineIsApplied) {
    const std::string positions = message(
        R"({"type":"POSITIONS","accountId":"ACC1","body":[{"uid":"p1","symbol":"AAPL","quantity":1}]})");
    const struct {
        const char* name;
        std::vector<std::string> first;  // at once
        std::vector<std::string> late;   // well after the phase deadline
        std::optional<std::string> current;
        std::size_t positions;
    } cases[] = {
        {"ACCOUNTS after the phase 1 deadline opens phase 2", {}, {k_accounts}, "ACC1", 0},
        {"POSITIONS after the phase 2 deadline is kept", {k_accounts}, {positions}, "ACC1", 1},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        LoopbackServer server([&](Conn& conn) {
            if (!test::accept_websocket(conn)) return;
            for (const std::string& frame : row.first) test::send_ws_text(conn, frame);
            // The platform is slow, not silent: the lateness is the scenario. Its close ends
            // the collection once the late frame is in.
            std::this_thread::sleep_for(1500ms);
            for (const std::string& frame : row.late) test::send_ws_text(conn, frame);
            test::send_ws_frame(conn, test::k_op_close, "");
            test::read_until_close(conn);
        });
        PushChannelOptions options;
        options.phase1 = 300ms;
        options.phase2 = 300ms;
        options.collection_read_timeout = 20s;
        auto result = handshake(server.url("http"), "", options);
        ASSERT_TRUE(result.has_value()) << result.error().to_string();
        EXPECT_EQ(result->state.current_account_id(), row.current);
        EXPECT_EQ(result->state.positions.size(), row.positions);
        close_socket(*result->socket);
    }
}

TEST(Handshake, DeclinedUpgradeFailsWithTheStatus) {
    LoopbackServer server([](Conn& conn) {
        if (test::read_http_request(conn))
            conn.write(test::http_response(403, "Forbidden", ""));
    });
    auto result = handshake(server.url("http"), "JSESSIONID=x");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "WebSocket error: HTTP error: 403 Forbidden");
}

// A platform for the reader thread: collection ends on a short phase 1, then the test tells it
// what to push next.
class StreamPlatform {
public:
    // pushes: wait for push() before reading the client's frames.
    explicit StreamPlatform(bool pushes)
        : server_([this, pushes](Conn& conn) {
              if (!test::accept_websocket(conn)) return;
              if (pushes) {
                  if (push_.get_future().wait_for(10s) != std::future_status::ready) return;
                  test::send_ws_text(conn, pushed_);
                  if (close_) test::send_ws_frame(conn, test::k_op_close, "");
              }
              if (auto frame = test::read_until_close(conn)) close_payload_.set_value(frame->payload);
          }) {}

    std::string base_url() const { return server_.url("http"); }
    void push(std::string frame, bool then_close) {
        pushed_ = std::move(frame);
        close_ = then_close;
        push_.set_value();
    }
    // The payload of the client's close frame, once it came.
    std::optional<std::string> client_close() {
        auto future = close_payload_.get_future();
        if (future.wait_for(10s) != std::future_status::ready) return std::nullopt;
        return future.get();
    }

private:
    std::promise<void> push_;
    std::string pushed_;
    bool close_ = false;
    std::promise<std::string> close_payload_;
    LoopbackServer server_;
};

Result<StreamStart> start_stream(StreamPlatform& platform, std::chrono::milliseconds ticks) {
    PushChannelOptions options;
    options.phase1 = 100ms;
    options.collection_read_timeout = 100ms;
    auto result = handshake(platform.base_url(), "", options);
    if (!result) return std::unexpected(result.error());
    return DxTradeStreamer(std::move(result->socket), ticks).start();
}

TEST(DxTradeStreamer, TicksWhileQuietThenDeliversEventsAndEndsOnClose) {
    StreamPlatform platform(true);
    auto started = start_stream(platform, 100ms);
    ASSERT_TRUE(started.has_value()) << started.error().to_string();
    Receiver<BrokerEvent>& events = started->events;

    auto first = events.recv_timeout(10s);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(std::holds_alternative<events::Tick>(*first));

    // A tracking id here is ignored; the two messages arrive in frame order.
    platform.push(tracking(k_id_a) +
                      message(R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"ACC2"}})") +
                      message(R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"ACC3"}})"),
                  true);
    std::vector<std::string> switched;
    for (;;) {
        auto event = events.recv_timeout(10s);
        if (!event) {
            EXPECT_EQ(event.error(), RecvError::disconnected);
            break;
        }
        if (auto* to = std::get_if<events::AccountSwitched>(&*event)) switched.push_back(to->id);
    }
    EXPECT_EQ(switched, (std::vector<std::string>{"ACC2", "ACC3"}));
    started->thread.join();
}

TEST(DxTradeStreamer, EndsWithACloseFrameWhenTheReceiverIsGone) {
    StreamPlatform platform(false);
    auto started = start_stream(platform, 100ms);
    ASSERT_TRUE(started.has_value()) << started.error().to_string();
    { Receiver<BrokerEvent> dropped = std::move(started->events); }
    // The next Tick finds no receiver: the thread leaves and sends a close frame.
    const auto payload = platform.client_close();
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(*payload, "");
    started->thread.join();
}

}  // namespace
}  // namespace qvdesk::dxtrade
