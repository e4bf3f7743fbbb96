// The IBKR connect and handle against the simulator running in-process on a loopback port.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ibkr/handle.hpp"
#include "ibkr/tws_peer.hpp"
#include "qvdesk/ibkr/ibkr.hpp"
#include "sim/scenario.hpp"
#include "sim/tws_server.hpp"
#include "support/matchers.hpp"
#include "support/ports.hpp"

namespace qvdesk::ibkr {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Closes the message when no connection came about: refused, unreachable or timed out.
constexpr std::string_view k_short_hint = " \u2014 is TWS/Gateway running and accepting API connections?";
// Closes the message when TWS was reached but dropped the client or answered with an error during
// the handshake.
constexpr std::string_view k_long_hint =
    " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake "
    "failed). Check that TWS is running and API connections are enabled.";

// ADD_FAILURE is used because a fatal assertion cannot return a value from a function. The test is
// marked as failed and goes on with a default scenario.
sim::Scenario scenario_from(const std::string& json) {
    auto scenario = sim::parse_scenario(json, "test");
    if (!scenario) ADD_FAILURE() << scenario.error();
    return scenario.value_or(sim::Scenario{});
}

// Read from disk on each call, so a test may change its own copy, as the slow answer test does.
sim::Scenario rich() {
    auto scenario = sim::load_scenario(QVDESK_SOURCE_DIR "/tools/sim/scenarios/rich.json");
    if (!scenario) ADD_FAILURE() << scenario.error();
    return scenario.value_or(sim::Scenario{});
}

const char* const k_small_paper = R"({"accounts": ["DU1"]})";

// Owns the simulator. A null server means that the start failed, and then the address is empty
// too.
struct RunningSim {
    std::unique_ptr<sim::TwsServer> server;
    std::string address;
};

// Port 0 lets the system choose a free port. A failed start gives an empty RunningSim instead of a
// test failure, because the default address test can live with a taken port; the other tests
// assert on server themselves.
RunningSim start_sim(sim::Scenario scenario, int server_version = 176, std::uint16_t port = 0) {
    auto server = sim::TwsServer::start(std::move(scenario), {port, server_version});
    if (!server) return {};
    // The port must be read here, before the next line moves the server out of the result.
    std::string address = fmt::format("127.0.0.1:{}", (*server)->port());
    return {std::move(*server), std::move(address)};
}

// base_url names a host that does not exist, so a connect that succeeds must have gone by
// gateway_address. The account id and allow_live keep their defaults until a test sets them.
Config config_for(const std::string& address) {
    Config config;
    config.broker.broker_type = BrokerType::ibkr;
    config.broker.base_url = "https://unused.example";
    config.broker.gateway_address = address;
    return config;
}

std::string closed_address() {
    return fmt::format("127.0.0.1:{}", test::refused_loopback_port());
}

TEST(IbkrConnect, DefaultAddressAndClientIdCountUpPerConnect) {
    // The offset is shared by the whole process and other tests may have moved it, so the expected
    // ids are relative to it. With a base of 0 the two connects use 2001 and 2002.
    const std::int32_t base = CLIENT_ID_OFFSET.load();
    // Serve the default address when it is free; otherwise only the attempts are checked.
    RunningSim sim = start_sim(scenario_from(k_small_paper), 176, 4002);
    // No gateway address and no client id are set, since the defaults are what this test is about.
    Config config;
    config.broker.broker_type = BrokerType::ibkr;

    testing::internal::CaptureStderr();
    auto first = connect(config);
    auto second = connect(config);
    const std::string err = testing::internal::GetCapturedStderr();

    // The line is written for the attempt, whatever comes of it, so it can be checked even when
    // the simulator did not get the port.
    EXPECT_THAT(err, HasSubstr(fmt::format(
                         "[ibkr] connecting to 127.0.0.1:4002 with client_id={}\n", 2001 + base)));
    EXPECT_THAT(err, HasSubstr(fmt::format(
                         "[ibkr] connecting to 127.0.0.1:4002 with client_id={}\n", 2002 + base)));
    // Without our simulator the port may be closed or belong to some other program, so the outcome
    // of the two connects says nothing.
    if (sim.server) {
        ASSERT_TRUE(first.has_value()) << first.error().to_string();
        ASSERT_TRUE(second.has_value()) << second.error().to_string();
        EXPECT_THAT(err, HasSubstr("[ibkr] connected successfully (server_version=176)\n"));
        EXPECT_EQ(first->state.current_account_id(), "DU1");
    }
    // This can be checked only when no earlier test in the process has connected.
    if (base == 0) {
        SCOPED_TRACE("the first connect of the process uses the configured id unchanged");
        EXPECT_THAT(err, StartsWith("[ibkr] connecting to 127.0.0.1:4002 with client_id=2001\n"));
    }
}

TEST(IbkrConnect, NothingListeningGivesTheShortHintAndStillCountsTheId) {
    Config config = config_for(closed_address());
    config.broker.client_id = 7;
    const std::int32_t base = CLIENT_ID_OFFSET.load();
    // Two failed attempts must use different ids: with a base of 0 they are 7 and 8. A failed
    // connect uses up its id too.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        testing::internal::CaptureStderr();
        auto session = connect(config);
        // The text is discarded, but the capture has to end before the ASSERT below. GoogleTest
        // allows one stderr capture at a time, and an early return would leave this one open for
        // the next test.
        testing::internal::GetCapturedStderr();
        ASSERT_THAT(session, HasErrorKind(ErrorKind::ConfigError));
        const std::string text = session.error().to_string();
        EXPECT_THAT(text, StartsWith(fmt::format(
                              "config error: Failed to connect to TWS/Gateway at {} (client_id={}): ",
                              *config.broker.gateway_address, 7 + base + attempt)));
        // Between the prefix and the hint stands the client's own text, of which only the system's
        // reason is pinned.
        EXPECT_THAT(text, HasSubstr("Connection refused"));
        EXPECT_THAT(text, EndsWith(k_short_hint));
    }
}

TEST(IbkrConnect, DuplicateClientIdGivesTheLongHint) {
    RunningSim sim = start_sim(
        scenario_from(R"({"accounts": ["DU1"], "fault": {"kind": "reject_client_id"}})"));
    ASSERT_TRUE(sim.server);
    testing::internal::CaptureStderr();
    auto session = connect(config_for(sim.address));
    testing::internal::GetCapturedStderr();
    ASSERT_THAT(session, HasErrorKind(ErrorKind::ConfigError));
    // payload() is the message without the "config error: " that to_string() puts before it. The
    // check stops short of the id, which depends on how many connects came earlier.
    EXPECT_THAT(session.error().payload(),
                StartsWith(fmt::format("Failed to connect to TWS/Gateway at {} (client_id=", sim.address)));
    // 326 is the TWS error for a client id already in use; the server's own reason must survive
    // into the message.
    EXPECT_THAT(session.error().payload(), HasSubstr("326"));
    EXPECT_THAT(session.error().payload(), EndsWith(k_long_hint));
}

// The kind of the client's failure picks the hint, never its text, which may hold the server's
// words.
TEST(IbkrConnect, HintFollowsTheKindOfTheClientError) {
    using tws::Failure;
    // Several rows pair a kind with a text that points elsewhere. "Connection refused" inside a
    // protocol error brings no hint, inside a reset it still brings the long one, and a refusal
    // with an empty text still gets the short one.
    const struct {
        Failure kind;
        const char* error;
        std::string_view hint;
    } cases[] = {
        {Failure::refused, "x: Connection refused", k_short_hint},
        {Failure::unreachable, "No connection to x: cannot resolve host: Name or service not known",
         k_short_hint},
        {Failure::unreachable, "No connection to x: the server redirected to y", k_short_hint},
        {Failure::timed_out, "No connection to x: timed out", k_short_hint},
        {Failure::reset, "connection reset by TWS/Gateway at x during the handshake", k_long_hint},
        {Failure::reset,
         "connection reset by TWS/Gateway at x during the handshake (Connection refused)",
         k_long_hint},
        {Failure::server,
         "connection reset by TWS/Gateway at x during the handshake: error 326: Unable to connect",
         k_long_hint},
        {Failure::protocol, "unsupported server version \"Connection refused\"", ""},
        {Failure::protocol, "unsupported server version 177 (this client speaks 100..176)", ""},
        {Failure::closed, "not connected: the TWS connection has closed", ""},
        {Failure::invalid, "No connection, then failed to fill whole buffer", ""},
        {Failure::refused, "", k_short_hint},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // The negative id shows that the number is printed as it was passed.
        EXPECT_EQ(connect_failure_message("h:1", -5, tws::ClientError{c.kind, c.error}),
                  fmt::format("Failed to connect to TWS/Gateway at h:1 (client_id=-5): {}{}", c.error,
                              c.hint));
    }
}

// An id TWS does not list falls back to the first account for the reports, says so on every
// run, and marks the session so that trading refuses.
TEST(IbkrConnect, SelectsTheConfiguredAccountOnlyWhenTwsListsIt) {
    // One simulator serves all four rows; each connect takes the next client id, so the sessions
    // do not collide.
    RunningSim sim = start_sim(rich());
    ASSERT_TRUE(sim.server);
    const std::string listed = "DU1234567, DU7654321, U2345678";
    const struct {
        std::optional<std::string> configured;
        const char* selected;
        std::vector<std::string> symbols;
        bool unlisted;
    } cases[] = {
        {std::nullopt, "DU1234567", {"AAPL", "TSLA", "AMZN"}, false},
        {"DU7654321", "DU7654321", {"IBM"}, false},
        {"DU0000000", "DU1234567", {"AAPL", "TSLA", "AMZN"}, true},
        {"du7654321", "DU1234567", {"AAPL", "TSLA", "AMZN"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured.value_or("(none)"));
        Config config = config_for(sim.address);
        config.account.id = c.configured;
        testing::internal::CaptureStderr();
        auto session = connect(config);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(session.has_value()) << session.error().to_string();
        EXPECT_EQ(session->state.current_account_id(), c.selected);
        EXPECT_EQ(session->state.accounts.size(), 3u);
        // The symbols show whose positions were loaded, which the account id alone would not
        // prove. The account list holds all three entries whichever one is selected.
        std::vector<std::string> symbols;
        for (const auto& p : session->state.positions) symbols.push_back(p.symbol.value_or("?"));
        EXPECT_EQ(symbols, c.symbols);
        if (!c.unlisted) {
            EXPECT_EQ(session->account_problem, std::nullopt);
            EXPECT_THAT(err, Not(HasSubstr("configured account")));
            continue;
        }
        // Said once, by whoever shows account_problem (the command line's warning).
        EXPECT_THAT(err, Not(HasSubstr("configured account")));
        // Dereferencing c.configured is fine here: both rows marked unlisted have a value, and the
        // row without one has already left through continue.
        EXPECT_EQ(session->account_problem,
                  fmt::format("the configured account {} could not be selected: TWS lists only "
                              "{} for this login, and the session is on DU1234567",
                              *c.configured, listed));
    }
}

TEST(IbkrConnect, LiveAccountNeedsAllowLive) {
    // The live account is listed first and no id is configured, so it is the one selected. The
    // paper account behind it must not be picked to get round the guard.
    RunningSim sim = start_sim(scenario_from(R"({"accounts": ["U2345678", "DU1"]})"));
    ASSERT_TRUE(sim.server);
    Config config = config_for(sim.address);

    testing::internal::CaptureStderr();
    auto refused = connect(config);
    // Only this flag changes between the two connects, so it alone explains the different results.
    config.account.allow_live = true;
    auto allowed = connect(config);
    testing::internal::GetCapturedStderr();

    ASSERT_THAT(refused, HasErrorKind(ErrorKind::LiveAccountGuard));
    EXPECT_EQ(refused.error().to_string(),
              "live account guard: account U2345678 is not a paper account (paperMoney=Some(false)). "
              "Set allow_live = true to trade on live accounts.");
    ASSERT_TRUE(allowed.has_value()) << allowed.error().to_string();
    EXPECT_EQ(allowed->state.current_account->paperMoney, false);
}

TEST(IbkrConnect, LoadsTheFirstSnapshotOfTheSelectedAccount) {
    RunningSim sim = start_sim(rich());
    ASSERT_TRUE(sim.server);
    testing::internal::CaptureStderr();
    auto session = connect(config_for(sim.address));
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(session.has_value()) << session.error().to_string();
    const AppState& state = session->state;

    // The whole struct is compared, so a field not set here must be unset in the state as well.
    AccountMetrics metrics;
    metrics.netLiquidation = 125430.55;
    metrics.cashWithoutLoan = 48210.1;
    metrics.stockBuyingPower = 401234.8;
    metrics.equity = 124980.3;
    metrics.initialMargin = 22140.75;
    metrics.maintenanceMargin = 18450.2;
    metrics.availableFunds = 102839.55;
    metrics.openPl = -310.25;  // the EUR row came last
    metrics.dayClosedPl = 245.0;
    EXPECT_EQ(state.metrics, metrics);

    ASSERT_EQ(state.positions.size(), 3u);
    // A short position keeps its negative quantity, while its cost is positive.
    EXPECT_EQ(state.positions[1].quantity, -100.0);
    EXPECT_EQ(state.positions[1].cost, 1000.0);
    // Fractional quantities must come through without rounding.
    EXPECT_EQ(state.positions[2].quantity, 0.5);
    EXPECT_EQ(state.positions[2].cost, 90.0);

    std::vector<std::string> statuses;
    for (const auto& order : state.orders) statuses.push_back(order.status.value_or("?"));
    // The order of the list is checked along with the mapping, so a change in how orders are
    // sorted or merged shows up here too.
    EXPECT_EQ(statuses, (std::vector<std::string>{"PENDING", "PENDING", "PENDING", "WORKING",
                                                  "FILLED", "CANCELLED", "CANCELLED", "REJECTED",
                                                  "PENDINGCANCEL"}));  // not DU7654321's order
}

TEST(IbkrConnect, EmptyAccountLeavesSnapshotsUnset) {
    RunningSim sim = start_sim(scenario_from(k_small_paper));
    ASSERT_TRUE(sim.server);
    testing::internal::CaptureStderr();
    auto session = connect(config_for(sim.address));
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(session.has_value()) << session.error().to_string();
    // With no summary rows the metrics stay unset instead of becoming zeros, which would read as
    // an empty balance.
    EXPECT_FALSE(session->state.metrics);
    EXPECT_TRUE(session->state.positions.empty());
    EXPECT_TRUE(session->state.orders.empty());
}

TEST(IbkrConnect, ServerWithoutPnlFailsAfterTheSnapshot) {
    // Version 120 lies within the range the client speaks, so the handshake passes and only the
    // later P&L request fails.
    RunningSim sim = start_sim(rich(), 120);
    ASSERT_TRUE(sim.server);
    testing::internal::CaptureStderr();
    auto session = connect(config_for(sim.address));
    const std::string err = testing::internal::GetCapturedStderr();
    // A missing P&L stream ends the whole connect, unlike an incomplete snapshot, which only
    // leaves a line on stderr.
    ASSERT_THAT(session, HasErrorKind(ErrorKind::ConfigError));
    EXPECT_THAT(session.error().payload(), StartsWith("Failed to start P&L stream: "));
    // Shows that the connection itself was made, so the failure comes from a later step.
    EXPECT_THAT(err, HasSubstr("server_version=120"));
}

TEST(IbkrHandle, SwitchesAccountAndDisconnectsOnce) {
    RunningSim sim = start_sim(rich());
    ASSERT_TRUE(sim.server);
    testing::internal::CaptureStderr();
    auto session = connect(config_for(sim.address));
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(session.has_value()) << session.error().to_string();
    BrokerHandle& handle = *session->handle;
    EXPECT_EQ(handle.broker_name(), "ibkr");

    // The switch changes what get_positions returns: the first account's three positions give way
    // to the single one of DU7654321.
    ASSERT_TRUE(handle.switch_account("DU7654321").has_value());
    auto positions = handle.get_positions();
    ASSERT_TRUE(positions.has_value());
    ASSERT_EQ(positions->size(), 1u);
    EXPECT_EQ((*positions)[0].symbol, "IBM");
    auto orders = handle.get_orders();
    ASSERT_TRUE(orders.has_value());
    EXPECT_EQ(orders->size(), 10u);  // every account of the connection
    // The handle takes any id without checking it against the accounts TWS listed; the check for
    // an unlisted id belongs to connect.
    EXPECT_TRUE(handle.switch_account("anything at all").has_value());

    testing::internal::CaptureStderr();
    // The second call must be harmless: it sets the flag again, finds no client and says so. The
    // exact text below pins the order of the steps as well.
    handle.disconnect();
    handle.disconnect();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[ibkr] disconnect: setting shutdown flag\n"
              "[ibkr] disconnect: client dropped, subscriptions will unblock\n"
              "[ibkr] disconnect: setting shutdown flag\n"
              "[ibkr] disconnect: client already gone\n");
    // After the disconnect the handle still exists, and its requests return an error at once
    // instead of touching the dropped client.
    auto after = handle.get_positions();
    ASSERT_THAT(after, HasErrorKind(ErrorKind::ConfigError));
    EXPECT_EQ(after.error().payload(), "IBKR client disconnected");
    EXPECT_THAT(handle.get_orders(), HasErrorKind(ErrorKind::ConfigError));
}

// Bounds short enough for tests; each test allows many times them.
tws::ClientOptions short_bounds(std::chrono::milliseconds silence = 400ms,
                                std::chrono::milliseconds limit = 1500ms) {
    // The two answer bounds differ: answer_timeout limits the silence while waiting, answer_limit
    // the whole answer however steadily its rows arrive. The limit has to be the longer one, or
    // the silence bound could not take effect.
    tws::ClientOptions options;
    options.handshake_timeout = 5s;
    options.answer_timeout = silence;
    options.answer_limit = limit;
    return options;
}

// session and err are meaningful even when in_time is false, but then they describe a connect that
// was broken off by stopping the simulator.
struct Outcome {
    Result<BrokerSession> session;
    std::string err;
    bool in_time = false;
};

// Connects with short bounds. A connect still running after `bound` has hung: the simulator is
// stopped so that it returns, and the outcome says it was late.
Outcome connect_bounded(RunningSim& sim, const Config& config,
                        const tws::ClientOptions& options = short_bounds(),
                        std::chrono::seconds bound = 30s) {
    // The capture starts before the thread and ends after get(), so it holds what the connect
    // wrote from beginning to end.
    testing::internal::CaptureStderr();
    // launch::async is needed: a deferred task would not start until get(), and wait_for would
    // report it as deferred, not ready. The captured references stay valid because get() is called
    // before this function returns.
    auto running = std::async(std::launch::async, [&] { return connect_with(config, options); });
    const bool in_time = running.wait_for(bound) == std::future_status::ready;
    // Without this a hung connect would block get() below and with it the whole test run.
    if (!in_time) sim.server->stop();
    auto session = running.get();
    return {std::move(session), testing::internal::GetCapturedStderr(), in_time};
}

// Not valid JSON until small_book_with has put a fault in the place of %s. The second account owns
// nothing.
const char* const k_small_book = R"({
  "accounts": ["DU1", "DU2"],
  "summary": [{"account": "DU1", "tag": "NetLiquidation", "value": 1000.5, "currency": "USD"}],
  "positions": [{"account": "DU1", "con_id": 265598, "symbol": "AAPL", "position": 10, "avg_cost": 150.0}],
  "orders": [{"order_id": 7, "symbol": "AAPL", "account": "DU1", "status": "Submitted"}],
  "fault": %s
})";

std::string small_book_with(const std::string& fault) {
    std::string json = k_small_book;
    // A plain text replacement of the two characters, not printf formatting, so percent signs or
    // braces in the fault need no escaping.
    json.replace(json.find("%s"), 2, fault);
    return json;
}

TEST(IbkrFaults, EndlessAnswerEndsAtItsLimitWithALine) {
    // The number names the request whose answer does not end: 61 asks for positions, 16 for open
    // orders, 62 for the account summary.
    const struct {
        const char* on;
        const char* line;
    } cases[] = {
        {"61", "[ibkr] the answer to the positions request did not end within 2 s"},
        {"16", "[ibkr] the answer to the open orders request did not end within 2 s"},
        {"62", "[ibkr] the answer to the account summary request did not end within 2 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.on);
        // The doubled braces are fmt's escape for literal ones; only the last {} takes the number.
        RunningSim sim = start_sim(scenario_from(
            small_book_with(fmt::format(R"({{"kind": "endless_answer", "on": {}}})", c.on))));
        ASSERT_TRUE(sim.server);
        // Rows come every 20 ms: the silence bound never ends this answer, the overall one does.
        auto outcome = connect_bounded(sim, config_for(sim.address), short_bounds(1s, 2s));
        EXPECT_TRUE(outcome.in_time);
        // An answer cut off at its limit costs completeness, not the session.
        ASSERT_TRUE(outcome.session.has_value()) << outcome.session.error().to_string();
        EXPECT_THAT(outcome.err, HasSubstr(c.line));
        EXPECT_THAT(outcome.err, HasSubstr("; the report may be incomplete\n"));
        // What arrived is kept, once: the repeated rows describe the same position and order.
        const AppState& state = outcome.session->state;
        ASSERT_EQ(state.positions.size(), 1u);
        EXPECT_EQ(state.positions[0].symbol, "AAPL");
        ASSERT_EQ(state.orders.size(), 1u);
        EXPECT_EQ(state.orders[0].orderId, "7");
        // This holds in the summary row too: values received before the limit are kept although
        // the end of the answer did not come.
        ASSERT_TRUE(state.metrics);
        EXPECT_EQ(state.metrics->netLiquidation, 1000.5);
    }
}

TEST(IbkrFaults, SilenceAfterTheHandshakeIsSaidForEverySnapshot) {
    // The silence begins with request 61, the first of the three snapshot requests, so the two
    // sent after it go unanswered as well.
    RunningSim sim = start_sim(scenario_from(small_book_with(R"({"kind": "silent", "on": 61})")));
    ASSERT_TRUE(sim.server);
    auto outcome = connect_bounded(sim, config_for(sim.address));
    EXPECT_TRUE(outcome.in_time);
    ASSERT_TRUE(outcome.session.has_value()) << outcome.session.error().to_string();
    // One line for each request is expected; a single general warning would not tell the reader
    // which parts of the report are missing.
    for (const char* what : {"positions", "open orders", "account summary"}) {
        EXPECT_THAT(outcome.err, HasSubstr(fmt::format(
                                     "[ibkr] no answer to the {} request within 400 ms; the report "
                                     "may be incomplete\n",
                                     what)));
    }
    EXPECT_TRUE(outcome.session->state.positions.empty());
    EXPECT_FALSE(outcome.session->state.metrics);
}

TEST(IbkrFaults, ClosingErrorNamesTheLastNoticeOfTheConnection) {
    // The fault's place decides which step reports it. Closing at 17, the request for the
    // accounts, fails that step. Closing at 61 hits the snapshots, which do not end the connect,
    // so the error surfaces at the P&L start. The first row gives no code or text and gets the
    // simulator's own notice.
    const struct {
        const char* fault;
        const char* error_start;
        const char* notice;
    } cases[] = {
        {R"({"kind": "close_with_notice", "on": 17})", "Failed to get managed accounts: ",
         "error 326: Unable to connect as the client id is already in use"},
        {R"({"kind": "close_with_notice", "on": 61, "code": 1300, "text": "TWS socket port has been reset"})",
         "Failed to start P&L stream: ", "error 1300: TWS socket port has been reset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        RunningSim sim = start_sim(scenario_from(small_book_with(c.fault)));
        ASSERT_TRUE(sim.server);
        auto outcome = connect_bounded(sim, config_for(sim.address));
        EXPECT_TRUE(outcome.in_time);
        ASSERT_THAT(outcome.session, HasErrorKind(ErrorKind::ConfigError));
        EXPECT_THAT(outcome.session.error().payload(), StartsWith(c.error_start));
        EXPECT_THAT(outcome.session.error().payload(), HasSubstr("the TWS connection has closed"));
        // The bare fact that the connection closed does not help the user; the notice sent just
        // before it gives the cause.
        EXPECT_THAT(outcome.session.error().payload(), HasSubstr(c.notice));
    }
}

// The three snapshot requests go out before any answer is read: this peer reads all three
// before it answers, and answers the last first. A connect that waited for each answer before
// sending the next request would have cancelled the positions (64) when it read the second.
TEST(IbkrConnect, SnapshotRequestsGoOutTogether) {
    using test::Fields;
    test::FakeServer server([](test::Peer& peer) {
        peer.handshake(176, std::nullopt);
        EXPECT_EQ(peer.read_frame(), (Fields{"17", "1"}));
        peer.send({"15", "1", "DU1234567,DU7654321"});
        const auto positions = peer.read_frame();
        const auto orders = peer.read_frame();
        const auto summary = peer.read_frame();
        EXPECT_EQ(positions, (Fields{"61", "1"}));
        EXPECT_EQ(orders, (Fields{"16", "1"}));
        // A failed ASSERT returns from this lambda, so the peer stops before it indexes into a
        // frame that is absent or too short.
        ASSERT_TRUE(summary && summary->size() == 5u && summary->at(0) == "62");
        // The client chooses the request id, and the rows must carry it back so that they can be
        // matched to the request.
        const std::string id = summary->at(2);
        // Message numbers depend on the direction. From the client 62 asks for the summary and 61
        // for positions; from the server 63 and 64 are a summary row and its end, 53 ends the open
        // orders, and 61 and 62 are a position and its end.
        peer.send({"63", "1", id, "DU1234567", "NetLiquidation", "1000.5", "USD"});
        peer.send({"64", "1", id});
        peer.send({"53", "1"});
        peer.send({"61", "3", "DU1234567", "265598", "AAPL", "STK", "", "0.0", "", "", "NASDAQ",
                   "USD", "AAPL", "NMS", "10", "150.0"});
        peer.send({"62", "1"});
        // Keeps the connection open: the connect still has to start its P&L stream after the
        // snapshot, and that fails on a closed connection.
        peer.wait_closed();
    });
    testing::internal::CaptureStderr();
    auto session = connect_with(config_for(server.address()), short_bounds(2s, 5s));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(session.has_value()) << session.error().to_string();
    EXPECT_THAT(err, Not(HasSubstr("the report may be incomplete")));
    const AppState& state = session->state;
    ASSERT_EQ(state.positions.size(), 1u);
    EXPECT_EQ(state.positions[0].symbol, "AAPL");
    // The cost is derived from the row: 10 shares at an average of 150.0 make 1500.0.
    EXPECT_EQ(state.positions[0].cost, 1500.0);
    EXPECT_TRUE(state.orders.empty());
    ASSERT_TRUE(state.metrics);
    EXPECT_EQ(state.metrics->netLiquidation, 1000.5);
}

// Answers that come late and in the reverse order (the summary first, the positions last)
// build the very state that prompt answers build.
TEST(IbkrConnect, SlowAnswersInAnyOrderBuildTheSameState) {
    sim::Scenario slow = rich();
    // Milliseconds by request number. The requests go out together, so the summary arrives after
    // about 200, the orders after 400 and the positions after 600.
    slow.answer_delay_ms = {{61, 600}, {16, 400}, {62, 200}};
    RunningSim prompt_sim = start_sim(rich());
    RunningSim slow_sim = start_sim(std::move(slow));
    ASSERT_TRUE(prompt_sim.server && slow_sim.server);
    testing::internal::CaptureStderr();
    auto prompt = connect(config_for(prompt_sim.address));
    auto late = connect(config_for(slow_sim.address));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(prompt.has_value()) << prompt.error().to_string();
    ASSERT_TRUE(late.has_value()) << late.error().to_string();
    // Proves that the delays took effect; otherwise the test might compare two prompt connects and
    // pass for nothing.
    EXPECT_THAT(err, HasSubstr("message 61 is answered in 600 ms"));
    EXPECT_THAT(err, Not(HasSubstr("the report may be incomplete")));
    const AppState& a = prompt->state;
    const AppState& b = late->state;
    // Compared field by field, so that a failure names the part of the state that differs.
    EXPECT_EQ(a.accounts, b.accounts);
    EXPECT_EQ(a.current_account, b.current_account);
    EXPECT_EQ(a.positions, b.positions);
    EXPECT_EQ(a.orders, b.orders);
    EXPECT_EQ(a.metrics, b.metrics);
    EXPECT_EQ(a.metrics_by_account, b.metrics_by_account);
    EXPECT_EQ(a.pending_positions, b.pending_positions);
    EXPECT_EQ(a.pending_orders, b.pending_orders);
    EXPECT_EQ(a.instruments, b.instruments);
    EXPECT_EQ(a.connection_status, b.connection_status);
    EXPECT_EQ(a.connected, b.connected);
    // The state is rich.json's, not two empty ones.
    EXPECT_EQ(b.positions.size(), 3u);
    EXPECT_EQ(b.orders.size(), 9u);
    EXPECT_TRUE(b.metrics);
}

TEST(IbkrSnapshots, UnsetMarkersBecomeAbsentFields) {
    // The largest double, which TWS sends for a value that is not set; 2147483647, the largest
    // 32-bit integer, plays the same part below. Read as plain numbers they would show up as
    // absurd balances and sizes.
    const std::string dbl_max = "1.7976931348623157E308";
    RunningSim sim = start_sim(scenario_from(fmt::format(R"({{
      "accounts": ["DU1"],
      "summary": [{{"account": "DU1", "tag": "NetLiquidation", "value": "{0}", "currency": "USD"}},
                  {{"account": "DU1", "tag": "TotalCashValue", "value": 5.0, "currency": "USD"}}],
      "positions": [{{"account": "DU1", "con_id": 1, "symbol": "AAPL", "position": 100, "avg_cost": "{0}"}},
                    {{"account": "DU1", "con_id": 2, "symbol": "MSFT", "position": "2147483647", "avg_cost": 5.0}}],
      "orders": [{{"order_id": 7, "symbol": "AAPL", "account": "DU1", "status": "Submitted",
                   "quantity": "{0}",
                   "status_record": {{"status": "Submitted", "filled": "2147483647", "remaining": "",
                                      "avg_fill_price": "{0}"}}}}]
    }})", dbl_max)));
    ASSERT_TRUE(sim.server);
    testing::internal::CaptureStderr();
    auto session = connect(config_for(sim.address));
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(session.has_value()) << session.error().to_string();
    const AppState& state = session->state;

    ASSERT_EQ(state.positions.size(), 2u);
    EXPECT_EQ(state.positions[0].quantity, 100.0);
    // Cost is quantity times average cost, so it is absent as soon as either is. Here the average
    // is unset and the 100 shares remain; in the second position the quantity is unset and the
    // average of 5.0 remains.
    EXPECT_FALSE(state.positions[0].costBasis);
    EXPECT_FALSE(state.positions[0].cost);
    EXPECT_EQ(state.positions[1].symbol, "MSFT");
    EXPECT_FALSE(state.positions[1].quantity);
    EXPECT_FALSE(state.positions[1].cost);
    EXPECT_EQ(state.positions[1].costBasis, 5.0);

    ASSERT_EQ(state.orders.size(), 1u);
    EXPECT_FALSE(state.orders[0].quantity);
    EXPECT_FALSE(state.orders[0].averagePrice);
    EXPECT_FALSE(state.orders[0].filledQuantity);
    // The remaining quantity came as an empty string, which must count as absent just like the
    // numeric markers.
    EXPECT_FALSE(state.orders[0].remainingQuantity);

    ASSERT_TRUE(state.metrics);
    // One unset tag must not take the rest of the summary with it: the cash value from the next
    // row is kept.
    EXPECT_FALSE(state.metrics->netLiquidation);
    EXPECT_EQ(state.metrics->cashWithoutLoan, 5.0);
}

TEST(IbkrSnapshots, RepeatedOpenOrderKeepsOneEntryInItsPlace) {
    // TWS sends an order again when it changes while the snapshot is being answered.
    RunningSim sim = start_sim(scenario_from(R"({
      "accounts": ["DU1"],
      "orders": [
        {"order_id": 7, "symbol": "AAPL", "account": "DU1", "quantity": 5, "status": "Submitted"},
        {"order_id": 8, "symbol": "MSFT", "account": "DU1", "status": "PreSubmitted"},
        {"order_id": 7, "symbol": "AAPL", "account": "DU1", "quantity": 10, "status": "Filled"}
      ]
    })"));
    ASSERT_TRUE(sim.server);
    testing::internal::CaptureStderr();
    auto session = connect(config_for(sim.address));
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(session.has_value()) << session.error().to_string();
    auto fetched = session->handle->get_orders();
    ASSERT_TRUE(fetched.has_value());
    // The list built during connect and the one fetched later through the handle must both merge
    // the repeats.
    for (const auto* orders : {&session->state.orders, &*fetched}) {
        ASSERT_EQ(orders->size(), 2u);
        // Order 7 keeps its first place but takes the content of its last row: the quantity goes
        // from 5 to 10 and the status from Submitted to FILLED. Order 8 therefore stays second.
        EXPECT_EQ((*orders)[0].orderId, "7");
        EXPECT_EQ((*orders)[0].status, "FILLED");
        EXPECT_EQ((*orders)[0].quantity, 10.0);
        EXPECT_EQ((*orders)[1].orderId, "8");
    }
}

TEST(IbkrConnect, StateHoldsOnlyTheOrdersOfTheSelectedAccount) {
    RunningSim sim = start_sim(scenario_from(R"({
      "accounts": ["DU1", "DU2"],
      "orders": [
        {"order_id": 7, "symbol": "AAPL", "account": "DU1", "status": "Submitted"},
        {"order_id": 8, "symbol": "MSFT", "account": "DU2", "status": "Submitted"},
        {"order_id": 9, "symbol": "IBM", "account": "", "status": "Submitted"}
      ]
    })"));
    ASSERT_TRUE(sim.server);
    // Order 9 names no account and appears in both rows: an order is left out only when it names a
    // different account, so one of unknown origin stays visible.
    const struct {
        const char* account;
        std::vector<std::string> ids;
    } cases[] = {{"DU1", {"7", "9"}}, {"DU2", {"8", "9"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.account);
        Config config = config_for(sim.address);
        config.account.id = c.account;
        testing::internal::CaptureStderr();
        auto session = connect(config);
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(session.has_value()) << session.error().to_string();
        std::vector<std::string> ids;
        // A missing id would show up as "?" and fail the comparison, instead of being dropped
        // unnoticed.
        for (const auto& order : session->state.orders) ids.push_back(order.orderId.value_or("?"));
        EXPECT_EQ(ids, c.ids);
        auto all = session->handle->get_orders();  // every account of the connection
        ASSERT_TRUE(all.has_value());
        EXPECT_EQ(all->size(), 3u);
    }
}

}  // namespace
}  // namespace qvdesk::ibkr
