// The status line of long waits: drawn on standard error only when that is a terminal (here a
// pseudo-terminal), erased when the wait ends, and never seen by pipes: there standard error and
// output are exactly what they always were.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sim/dxtrade_server.hpp"
#include "sim/scenario.hpp"
#include "sim/tws_server.hpp"
#include "support/namespaces.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qvdesk {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string k_pty_runner = QVDESK_SOURCE_DIR "/tests/support/stderr_on_pty.py";
constexpr std::string_view k_erase = "\r\033[K";

// Every drawing and erasing of the status line taken out: what is left must be the plain lines.
// A drawn line is "\r\033[K<text>" up to the next "\r"; an erasing is "\r\033[K" alone.
std::string without_status_line(const std::string& err) {
    static const std::regex drawn("\r\033\\[K[^\r\n]*(?=\r)");
    static const std::regex erased("\r\033\\[K");
    return std::regex_replace(std::regex_replace(err, drawn, ""), erased, "");
}

class Progress : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs python3 for a pty";
    }

    // Runs the CLI with `args` twice at once, with standard error on a pseudo-terminal and on a
    // pipe; `prefix` goes before it (unshare for a private keyring). "{}" in an argument becomes
    // "tty" or "pipe", for a config of each run's own.
    std::pair<test::ProcessResult, test::ProcessResult> run_both(
        const std::vector<std::string>& prefix, const std::vector<std::string>& args) {
        auto tty = std::async(std::launch::async, [&] { return run(prefix, args, "tty"); });
        auto pipe = run(prefix, args, "pipe");
        return {tty.get(), std::move(pipe)};
    }

    test::ProcessResult run(const std::vector<std::string>& prefix,
                            const std::vector<std::string>& args, const std::string& how) {
        test::ProcessOptions options;
        options.env["HOME"] = dir_.path().string();
        options.env["TERM"] = "xterm";
        options.unset_env = {"QVDESK_DEBUG"};
        options.timeout = std::chrono::seconds(120);
        std::vector<std::string> command = prefix;
        command.push_back(QVDESK_CLI_PATH);
        for (const std::string& arg : args) command.push_back(fmt::format(fmt::runtime(arg), how));
        if (how == "tty") command.insert(command.begin(), k_pty_runner);
        const std::string program = how == "tty" ? "/usr/bin/python3" : command.front();
        if (how != "tty") command.erase(command.begin());
        return test::run_process(program, command, options);
    }

    test::TempDir dir_;
};

TEST_F(Progress, DxtradeCollectionAndSwitchOnATerminalOnly) {
    QVDESK_SKIP_WITHOUT_PRIVATE_KEYRING();
    sim::Scenario scenario;
    scenario.dxtrade = nlohmann::json::parse(R"({
      "username": "trader", "password": "secret", "quote_interval_ms": 0,
      "accounts": [{"id": "acc:1001", "accountCode": "1001", "paperMoney": true,
                    "metrics": {"equity": 10.5}, "positions": [], "orders": []}]})");
    auto server = sim::start_dxtrade_server(scenario, {});
    ASSERT_TRUE(server) << server.error();
    const std::string base = (*server)->base_url();
    // The configured account is the current one: switched to, with the pause, not reopened.
    // The first run moves the credentials into its private keyring: each run has its config.
    for (const char* how : {"tty", "pipe"})
        dir_.write(fmt::format("{}.toml", how),
                   fmt::format("[broker]\nbase_url = \"{}\"\nusername = \"trader\"\n"
                               "password = \"secret\"\n[account]\nid = \"acc:1001\"\n",
                               base));

    const auto [tty, pipe] = run_both(test::private_keyring_command(),
                                      {"-c", dir_.file("{}.toml"), "status"});
    ASSERT_EQ(pipe.status, 0) << pipe.err;
    EXPECT_EQ(pipe.err, fmt::format("Connecting to {}...\n", base));
    EXPECT_THAT(pipe.out, HasSubstr("Account:  acc:1001 (1001)\n"));

    ASSERT_EQ(tty.status, 0) << tty.err;
    EXPECT_EQ(tty.out, pipe.out);
    EXPECT_EQ(without_status_line(tty.err), pipe.err);
    EXPECT_THAT(tty.err, HasSubstr("\r\033[Kcollecting account state\u2026 1 s"));
    EXPECT_THAT(tty.err, HasSubstr("\r\033[Kswitching account\u2026 1 s"));
    // Erased at the end: nothing of it is left on the line the shell prompt comes to.
    EXPECT_TRUE(tty.err.ends_with(k_erase)) << tty.err;
}

TEST_F(Progress, IbkrWaitOnATerminalOnlyAndClearedBeforeTheError) {
    auto scenario = sim::load_scenario(QVDESK_SOURCE_DIR "/tools/sim/scenarios/silent.json");
    ASSERT_TRUE(scenario) << scenario.error();
    auto server = sim::TwsServer::start(std::move(*scenario), {});
    ASSERT_TRUE(server) << server.error();
    const std::string address = fmt::format("127.0.0.1:{}", (*server)->port());
    const std::string config = dir_.write(
        "ibkr.toml", fmt::format("[broker]\nbroker_type = \"ibkr\"\nbase_url = \"tws://sim\"\n"
                                 "gateway_address = \"{}\"\n",
                                 address));

    const auto [tty, pipe] = run_both({}, {"-c", config, "status"});
    EXPECT_EQ(pipe.status, 1);
    EXPECT_THAT(pipe.err, Not(HasSubstr("\033")));
    EXPECT_THAT(pipe.err, HasSubstr("\nConnection failed: "));

    EXPECT_EQ(tty.status, 1);
    EXPECT_EQ(tty.out, "");
    EXPECT_THAT(tty.err, HasSubstr(fmt::format("\r\033[Kwaiting for TWS at {}\u2026 1 s", address)));
    // The error line starts on a line of its own, the status line erased before it.
    EXPECT_THAT(tty.err, HasSubstr("\r\033[KConnection failed: "));
    // Client ids differ between the runs; everything else is the same.
    const std::regex client_id("client_id=[0-9]+");
    EXPECT_EQ(std::regex_replace(without_status_line(tty.err), client_id, "client_id=N"),
              std::regex_replace(pipe.err, client_id, "client_id=N"));
}

}  // namespace
}  // namespace qvdesk
