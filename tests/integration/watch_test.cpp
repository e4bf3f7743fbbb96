// watch left running as a user leaves it: through restarts of either side of the simulator,
// beside other commands on the same gateway, behind a stalled reader and past the faults of a
// push channel (silent, oversized, messages cut in two). The real qvdesk-cli against the
// simulator, in process; DXtrade runs keep their credentials in a private keyring.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sim/dxtrade_server.hpp"
#include "sim/scenario.hpp"
#include "sim/tws_server.hpp"
#include "support/dxtrade_waits.hpp"
#include "support/namespaces.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qvdesk {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// The JSON lines of standard output that parse, in order.
std::vector<json> json_lines(const std::string& out) {
    std::vector<json> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        json line = json::parse(out.substr(start, end - start), nullptr, false);
        if (!line.is_discarded()) lines.push_back(std::move(line));
    }
    return lines;
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Every JSON line carries the time it arrived, ISO 8601 in UTC with milliseconds.
void expect_times(const std::vector<json>& lines) {
    static const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    for (const json& line : lines)
        EXPECT_TRUE(line.contains("time") && std::regex_match(line["time"].get<std::string>(), iso))
            << line.dump();
}

// qvdesk-cli with a config file of its own per run.
class Cli {
public:
    explicit Cli(bool private_keyring) : private_keyring_(private_keyring) {}

    test::ProcessResult run(const std::string& config_text, std::vector<std::string> args,
                            test::ProcessOptions options = {}) {
        std::vector<std::string> command = {"-c", dir_.write(fmt::format("c{}.toml", runs_++),
                                                             config_text)};
        command.insert(command.end(), args.begin(), args.end());
        options.env["HOME"] = dir_.path().string();
        options.env.insert(test::k_short_dxtrade_waits);
        options.unset_env = {"QVDESK_DEBUG"};
        if (private_keyring_) return test::run_in_private_keyring(QVDESK_CLI_PATH, command, options);
        return test::run_process(QVDESK_CLI_PATH, command, options);
    }

private:
    bool private_keyring_;
    test::TempDir dir_;
    int runs_ = 0;
};

// ---- IBKR -------------------------------------------------------------------------------

sim::Scenario streaming() {
    auto scenario = sim::load_scenario(QVDESK_SOURCE_DIR "/tools/sim/scenarios/streaming.json");
    EXPECT_TRUE(scenario) << scenario.error();
    return scenario ? std::move(*scenario) : sim::Scenario{};
}

class IbkrWatch : public ::testing::Test {
protected:
    void start(sim::Scenario scenario, std::uint16_t port = 0) {
        scenario_ = scenario;
        auto server = sim::TwsServer::start(std::move(scenario), {port, 176});
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
    }

    std::string config(int client_id, const std::string& extra = "") const {
        return fmt::format("[broker]\nbroker_type = \"ibkr\"\nbase_url = \"tws://sim\"\n"
                           "gateway_address = \"127.0.0.1:{}\"\nclient_id = {}\n{}",
                           server_->port(), client_id, extra);
    }

    sim::Scenario scenario_;
    std::unique_ptr<sim::TwsServer> server_;
    Cli cli_{false};
};

TEST_F(IbkrWatch, CarriesOnThroughAGatewayRestart) {
    start(streaming());
    const std::uint16_t port = server_->port();
    int phase = 0;  // 0: first events, 1: gateway restarted, 2: back, interrupted
    test::ProcessOptions options;
    options.on_output = [&](const std::string& out, int pid) {
        if (phase == 0 && out.find(R"("event":"metrics")") != std::string::npos) {
            phase = 1;
            server_->stop();
            start(scenario_, port);
        } else if (phase == 1) {
            const auto back = out.find(R"("event":"reconnected")");
            if (back != std::string::npos &&
                out.find(R"("event":"metrics")", out.find('\n', back)) != std::string::npos) {
                phase = 2;
                ::kill(pid, SIGINT);
            }
        }
    };
    const auto result = cli_.run(config(4101), {"watch", "--format", "json"}, options);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(phase, 2) << result.out;
    EXPECT_THAT(result.err, HasSubstr("[ibkr] connection lost: TWS closed the connection; "
                                      "reconnecting in 1 s\n"));
    EXPECT_THAT(result.err, HasSubstr("[ibkr] reconnected after "));
    EXPECT_THAT(result.err, HasSubstr("[watch] stopped by SIGINT\n"));
    // Nothing of the threads or the disconnect at the end: the last line is watch's own.
    EXPECT_THAT(result.err.substr(result.err.rfind("[ibkr] reconnected")),
                Not(HasSubstr("thread exited")));
    EXPECT_THAT(result.err, Not(HasSubstr("disconnect")));

    const auto lines = json_lines(result.out);
    expect_times(lines);
    // After the marker, the state to resync from: accounts, metrics, positions, orders. A
    // value the stream brings before the reader took the resynced one replaces it at the end
    // of the queue, so the order among them is not fixed.
    std::set<std::string> after;
    bool back = false;
    for (const json& line : lines) {
        if (line["event"] == "reconnected") {
            EXPECT_EQ(line["broker"], "ibkr");
            back = true;
        } else if (back) {
            after.insert(line["event"].get<std::string>());
        }
    }
    for (const char* kind : {"accounts", "metrics", "positions", "orders"})
        EXPECT_TRUE(after.contains(kind)) << kind << "\n" << result.out;
}

TEST_F(IbkrWatch, NoReconnectEndsWithStatusOneAndNamesTheConnection) {
    start(streaming());
    test::ProcessOptions options;
    options.on_output = [this](const std::string&, int) { server_->stop(); };
    const auto result = cli_.run(config(4111), {"watch", "--no-reconnect"}, options);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_THAT(result.err, HasSubstr("[ibkr] connection lost: TWS closed the connection\n"));
    EXPECT_THAT(result.err, Not(HasSubstr("[ws]")));
    // Text lines begin with the local date and time.
    EXPECT_TRUE(std::regex_search(result.out, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )")))
        << result.out;
}

TEST_F(IbkrWatch, ASignalWhileItWaitsToReconnectEndsIt) {
    start(streaming());
    test::ProcessOptions options;
    options.on_output = [this](const std::string&, int) { server_->stop(); };
    options.on_error = [sent = false](const std::string& err, int pid) mutable {
        if (!sent && err.find("[ibkr] reconnect failed: ") != std::string::npos) {
            sent = true;
            ::kill(pid, SIGINT);
        }
    };
    const auto result = cli_.run(config(4115), {"watch"}, options);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0) << result.err;
    // The signal goes out once the first failed attempt is shown. It lands in the 2 s wait
    // that follows, unless the test or watch is held up past it (heavy load): then it meets a
    // later attempt or wait. Either way watch stops, once, after that first retry line.
    const auto retry = result.err.find("; retrying in 2 s\n");
    ASSERT_NE(retry, std::string::npos) << result.err;
    EXPECT_EQ(count_of(result.err, "[watch] stopped by SIGINT\n"), 1u) << result.err;
    EXPECT_GT(result.err.find("\n[watch] stopped by SIGINT\n"), retry) << result.err;
    EXPECT_THAT(result.err, Not(HasSubstr("reconnected")));
}

// While watch holds its client id, a report and a dry run on the same gateway take the next.
TEST_F(IbkrWatch, OtherCommandsBesideItTakeTheNextClientId) {
    start(streaming());
    const std::string shared = config(4121);
    std::vector<test::ProcessResult> beside;
    test::ProcessOptions options;
    options.on_output = [&](const std::string&, int pid) {
        if (!beside.empty()) return;
        beside.push_back(cli_.run(shared, {"status"}));
        beside.push_back(cli_.run(shared, {"buy", "AAPL", "1", "--limit", "100", "--dry-run"}));
        ::kill(pid, SIGINT);
    };
    const auto result = cli_.run(shared, {"watch"}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(beside.size(), 2u);
    for (const auto& other : beside) {
        EXPECT_EQ(other.status, 0) << other.err;
        EXPECT_THAT(other.err, HasSubstr("[ibkr] client_id 4121 is in use at TWS (error 326); "
                                         "using client_id 4122\n"));
    }
    EXPECT_THAT(beside[0].out, HasSubstr("=== Account Status ==="));
}

TEST_F(IbkrWatch, ACancelFromAnotherClientIdNamesTheOneThatPlacedIt) {
    auto scenario = streaming();
    scenario.bind_orders_to_client = true;
    start(std::move(scenario));
    const std::string base = config(4131);
    const auto placed = cli_.run(base, {"buy", "AAPL", "2", "--limit", "150", "--yes",
                                        "--client-id", "4135"});
    ASSERT_EQ(placed.out, "Order 500 submitted\n") << placed.err;
    const auto refused = cli_.run(base, {"cancel", "500", "--yes"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("error 10147: OrderId 500 that needs to be cancelled is "
                                       "not found.; order 500 was placed by client id 4135 and "
                                       "TWS lets only that client id cancel it (this run used "
                                       "client id 4131; try --client-id 4135)"));
    const auto cancelled = cli_.run(base, {"cancel", "500", "--yes", "--client-id", "4135"});
    EXPECT_EQ(cancelled.out, "Order 500 cancelled\n") << cancelled.err;
}

// TWS's notices about its link to IB: shown; after 1101 P&L comes again; a link that stays lost
// is a lost connection.
TEST_F(IbkrWatch, LinkNoticesAreShownAndActedOn) {
    const struct {
        const char* name;
        int code;
        const char* line;   // on standard error
        std::string until;  // SIGINT once standard output shows it twice after the line
    } cases[] = {
        {"1101: restored, data lost", 1101,
         "[ibkr] TWS's link to IB is back, its data was lost (1101: Connectivity between IB and "
         "Trader Workstation has been restored - data lost.); subscribing to P&L again\n",
         R"("event":"metrics")"},
        {"1100 not restored in time", 1100,
         "[ibkr] TWS lost its link to IB (1100: Connectivity between IB and Trader Workstation "
         "has been lost.); waiting up to 1 s for it to return\n",
         R"("event":"reconnected")"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto scenario = streaming();
        scenario.pnl_interval_ms = 100;
        sim::TimedTraffic notice;
        notice.after_ms = 300;
        notice.notice = sim::Notice{-1, row.code,
                                    row.code == 1101
                                        ? "Connectivity between IB and Trader Workstation has "
                                          "been restored - data lost."
                                        : "Connectivity between IB and Trader Workstation has "
                                          "been lost."};
        scenario.unsolicited = {notice};
        start(std::move(scenario));
        // What standard output held when the line came; from then on its growth counts.
        std::optional<std::size_t> out_at_line;
        std::size_t out_size = 0;
        test::ProcessOptions options;
        options.timeout = std::chrono::seconds(30);
        options.on_error = [&](const std::string& err, int) {
            if (!out_at_line && err.find(row.line) != std::string::npos) out_at_line = out_size;
        };
        options.on_output = [&](const std::string& out, int pid) {
            out_size = out.size();
            // Two: the first may have been under way when the line came.
            if (out_at_line && count_of(out.substr(*out_at_line), row.until) >= 2)
                ::kill(pid, SIGINT);
        };
        const auto result =
            cli_.run(config(4141 + row.code % 10 * 3, "liveness_timeout_s = 1\n"),
                     {"watch", "--format", "json"}, options);
        EXPECT_FALSE(result.timed_out) << result.out;
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_THAT(result.err, HasSubstr(row.line));
        if (row.code == 1100) {
            EXPECT_THAT(result.err, HasSubstr("[ibkr] connection lost: TWS lost its link to IB "
                                              "(1100) and did not restore it within 1 s; "
                                              "reconnecting in 1 s\n"));
        }
        server_->stop();
    }
}

// A summary slower than the P&L stream: each metrics line carries the newest P&L update, not
// one that queued behind the summary.
TEST_F(IbkrWatch, MetricsServeTheNewestPnlUpdateBehindASlowSummary) {
    auto scenario = streaming();
    scenario.pnl_interval_ms = 50;
    scenario.summary_after_updates = 4;
    scenario.pnl.clear();
    for (int daily = 1; daily <= 20; ++daily) {
        sim::PnlUpdate update;
        update.account = "DU5550001";
        update.daily = fmt::format("{}.0", daily);
        scenario.pnl.push_back(update);
    }
    start(std::move(scenario));
    test::ProcessOptions options;
    options.on_output = [](const std::string& out, int pid) {
        if (out.find(R"("event":"metrics")") != std::string::npos) ::kill(pid, SIGINT);
    };
    const auto result = cli_.run(config(4161), {"watch", "--format", "json"}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    for (const json& line : json_lines(result.out)) {
        if (line["event"] != "metrics") continue;
        // Update 1 started the summary, which came after updates 2 to 5.
        EXPECT_GE(line["metrics"]["dayNetPl"].get<double>(), 5.0) << line.dump();
        break;
    }
}

// ---- DXtrade ----------------------------------------------------------------------------

class DxtradeWatch : public ::testing::Test {
protected:
    void SetUp() override { QVDESK_SKIP_WITHOUT_PRIVATE_KEYRING(); }

    void start(json dxtrade, std::uint16_t port = 0) {
        dxtrade_ = dxtrade;
        sim::Scenario scenario;
        scenario.dxtrade = std::move(dxtrade);
        auto server = sim::start_dxtrade_server(scenario, {port, false});
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
    }

    std::string config(const std::string& extra = "") const {
        return fmt::format("[broker]\nbase_url = \"{}\"\nusername = \"demo\"\n"
                           "password = \"demo-pass\"\n{}",
                           server_->base_url(), extra);
    }

    json dxtrade_;
    std::unique_ptr<sim::DxtradeServer> server_;
    Cli cli_{true};
};

TEST_F(DxtradeWatch, CarriesOnThroughAPlatformRestartWithOnlyTheQuotesAskedFor) {
    start({{"quote_interval_ms", 200}, {"heartbeat_ms", 100}});
    const std::uint16_t port = server_->port();
    int phase = 0;
    test::ProcessOptions options;
    options.timeout = std::chrono::seconds(90);
    options.on_output = [&](const std::string& out, int pid) {
        if (phase == 0 && out.find(R"("event":"quote")") != std::string::npos) {
            phase = 1;
            server_.reset();  // every connection closes with it
            start(dxtrade_, port);
        } else if (phase == 1) {
            const auto back = out.find(R"("event":"reconnected")");
            if (back != std::string::npos &&
                out.find(R"("event":"quote")", back) != std::string::npos) {
                phase = 2;
                ::kill(pid, SIGINT);
            }
        }
    };
    const auto result = cli_.run(config(), {"watch", "--format", "json", "--quotes", "AAPL"},
                                 options);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(phase, 2) << result.out;
    EXPECT_THAT(result.err, HasSubstr("[dxtrade] connection lost: "));
    EXPECT_THAT(result.err, HasSubstr("; reconnecting in 1 s\n"));
    EXPECT_THAT(result.err, HasSubstr("[dxtrade] reconnected after "));
    const auto lines = json_lines(result.out);
    expect_times(lines);
    for (const json& line : lines) {
        if (line["event"] == "quote") {
            EXPECT_EQ(line["quote"]["symbol"], "AAPL") << line.dump();
        }
    }
}

// With --no-reconnect, each way a push channel is lost ends watch with a line that says which.
// Only the silent row shortens the liveness limit: the simulator may take a second or more to
// build the oversized message (under a sanitizer), and a channel that quiet is rightly lost.
TEST_F(DxtradeWatch, ALostChannelSaysWhy) {
    const struct {
        const char* fault;
        const char* settings;
        const char* reason;
    } cases[] = {
        {"silent_after_collection", "liveness_timeout_s = 1\n",
         "no frame, heartbeat or pong for 1 s"},
        {"oversized_message", "", "push message of 67108865 bytes exceeds the 64 MiB limit"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.fault);
        start({{"quote_interval_ms", 0}, {"faults", {{row.fault, true}}}});
        test::ProcessOptions options;
        options.timeout = std::chrono::seconds(60);
        const auto result = cli_.run(config(row.settings), {"watch", "--no-reconnect"}, options);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_THAT(result.err, HasSubstr(fmt::format("[dxtrade] connection lost: {}\n", row.reason)));
        server_.reset();
    }
}

// The platform cuts every message in two WebSocket messages: the first state and the pushed
// order arrive whole, non-ASCII text included (lengths count UTF-16 code units).
TEST_F(DxtradeWatch, JoinsMessagesCutAcrossWebSocketMessages) {
    start({{"quote_interval_ms", 0},
           {"split_messages", true},
           {"history",
            {{"early_orders",
              json::array({{{"orderId", "E-\u00e9\u20ac\U0001F600"}, {"type", "LIMIT"},
                            {"status", "WORKING"}, {"quantity", 2}}})}}}});
    test::ProcessOptions options;
    options.on_output = [](const std::string& out, int pid) {
        if (out.find(R"("event":"orders")") != std::string::npos) ::kill(pid, SIGINT);
    };
    const auto result = cli_.run(config(), {"watch", "--format", "json"}, options);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0) << result.err;
    const auto lines = json_lines(result.out);
    ASSERT_FALSE(lines.empty()) << result.out;
    EXPECT_EQ(lines[0]["orders"][0]["orderId"], "E-\u00e9\u20ac\U0001F600");
}

// A reader that stops reading: a signal still ends watch, and order events are never dropped
// (past the bound watch ends with status 1).
TEST_F(DxtradeWatch, AStalledReaderNeitherHoldsItNorLosesOrders) {
    const struct {
        const char* name;
        json dxtrade;
        std::vector<std::string> args;
        bool terminate;  // SIGTERM once the line about standard output comes
        int status;
        const char* err_has;
    } cases[] = {
        {"a flood of quotes, then SIGTERM",
         {{"quote_interval_ms", 4}, {"heartbeat_ms", 4}},
         {"watch", "--quotes", "AAPL,MSFT,TSLA,NVDA"}, true, 0, "[watch] stopped by SIGTERM\n"},
        {"a flood of order events",
         {{"quote_interval_ms", 0}, {"heartbeat_ms", 1}, {"orders_interval_ms", 1}},
         {"watch", "--format", "json"}, false, 1,
         "[watch] standard output is not keeping up: 10000 order events are waiting to be "
         "written; stopping"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        start(row.dxtrade);
        test::ProcessOptions options;
        options.stdout_unread = true;
        options.timeout = std::chrono::seconds(90);
        bool sent = false;
        options.on_error = [&](const std::string& err, int pid) {
            if (row.terminate && !sent &&
                err.find("[watch] standard output is not keeping up") != std::string::npos) {
                sent = true;
                ::kill(pid, SIGTERM);
            }
        };
        const auto result = cli_.run(config(), row.args, options);
        EXPECT_FALSE(result.timed_out) << result.err;
        EXPECT_EQ(result.status, row.status) << result.err;
        EXPECT_THAT(result.err, HasSubstr(row.err_has));
        server_.reset();
    }
}

// ---- The option ---------------------------------------------------------------------------

TEST(ClientIdOption, IsCheckedBeforeConnecting) {
    Cli cli(false);
    const std::string dxtrade = "[broker]\nbase_url = \"http://127.0.0.1:9\"\n";
    const std::string ibkr = "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"tws://sim\"\n"
                             "gateway_address = \"127.0.0.1:9\"\n";
    const struct {
        const std::string& config;
        std::vector<std::string> args;
        const char* err_has;
    } cases[] = {
        {dxtrade, {"status", "--client-id", "7"}, "error: --client-id applies to IBKR accounts only\n"},
        {ibkr, {"watch", "--client-id", "-1"}, "--client-id: Value -1 not in range"},
        {ibkr, {"orders", "--client-id", "x"}, "--client-id"},
        {ibkr, {"logout", "--client-id", "7"}, "not expected: 7 --client-id"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(row.args, " ")));
        const auto result = cli.run(row.config, row.args);
        EXPECT_EQ(result.status, 2);
        EXPECT_THAT(result.err, HasSubstr(row.err_has));
        EXPECT_THAT(result.err, Not(HasSubstr("Connecting")));
    }
}

}  // namespace
}  // namespace qvdesk
