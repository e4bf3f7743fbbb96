// qvdesk-cli doctor, run as a user runs it: against the simulator every check passes, and
// what a new user gets wrong (nothing listening, a misspelt key, an account that is not there,
// a clock that is off) is each named on a line of its own, with status 1.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ibkr/sim_session.hpp"
#include "ibkr/tws/client.hpp"
#include "sim/dxtrade_server.hpp"
#include "sim/scenario.hpp"
#include "sim/tws_server.hpp"
#include "support/namespaces.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qvdesk {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

test::ProcessOptions options(const test::TempDir& dir) {
    test::ProcessOptions out;
    out.env["HOME"] = dir.path().string();
    out.unset_env = {"QVDESK_DEBUG", "QVDESK_CONFIG", "XDG_CONFIG_HOME"};
    out.timeout = std::chrono::seconds(60);
    return out;
}

// "ok   config file: PATH (mode 0644)", with the mode the file got here.
std::string config_line(const std::string& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return fmt::format("ok   config file: {} (mode {:04o})\n", path, info.st_mode & 07777);
}

std::unique_ptr<sim::TwsServer> start_tws(const std::string& scenario_json) {
    auto server = sim::TwsServer::start(ibkr::test::scenario_from(scenario_json), {});
    if (!server) ADD_FAILURE() << server.error();
    return server ? std::move(*server) : nullptr;
}

TEST(DoctorIbkr, PassesAgainstTheSimulatorAndNamesEachFault) {
    test::TempDir dir;
    auto good = start_tws(R"({"accounts": ["DU1234567", "U7654321"]})");
    auto skewed = start_tws(R"({"accounts": ["DU1234567"], "clock_offset_s": 120})");
    ASSERT_TRUE(good && skewed);
    const std::uint16_t refused = test::refused_loopback_port();
    // A watch beside the doctor holds client id 20.
    auto holder = ibkr::tws::Client::connect(fmt::format("127.0.0.1:{}", good->port()), 20, {});
    ASSERT_TRUE(holder) << holder.error().message;
    const auto config = [&](const std::string& name, std::uint16_t port,
                            const std::string& extra) {
        return dir.write(name, fmt::format("[broker]\nbroker_type = \"ibkr\"\nbase_url = \"tws\"\n"
                                           "gateway_address = \"127.0.0.1:{}\"\n{}",
                                           port, extra));
    };
    const struct {
        const char* name;
        std::string config;
        int status;
        std::vector<std::string> lines;  // after the config file's own line
    } cases[] = {
        {"every check passes", config("good.toml", good->port(), ""), 0,
         {"ok   config keys: no unknown keys", "ok   broker_type: ibkr",
          fmt::format("ok   TCP to 127.0.0.1:{}: connected", good->port()),
          "ok   TWS handshake: server version 176, client_id 2001",
          "ok   managed accounts: DU1234567, U7654321",
          "ok   account: DU1234567 (paper; [account] id is not set, so the first is used)",
          "ok   clock: within 1 s of the server's"}},
        {"nothing listens", config("closed.toml", refused, ""), 1,
         {"ok   config keys: no unknown keys", "ok   broker_type: ibkr",
          fmt::format("FAIL TCP to 127.0.0.1:{}: Connection refused; is TWS or IB Gateway "
                      "running with API connections enabled on this port? (gateway_address in "
                      "[broker])",
                      refused)}},
        {"a typo, an unlisted account, a live one and a clock two minutes off",
         config("faults.toml", skewed->port(),
                "client_id = 9\nallow_lvie = true\n[account]\nid = \"DU0000000\"\n"),
         1,
         {"FAIL config keys: unknown key 'allow_lvie' at line 6; did you mean 'allow_live' "
          "under [account]?",
          "ok   broker_type: ibkr",
          fmt::format("ok   TCP to 127.0.0.1:{}: connected", skewed->port()),
          "ok   TWS handshake: server version 176, client_id 9",
          "ok   managed accounts: DU1234567",
          "FAIL account: [account] id DU0000000 is not among the managed accounts; a session "
          "would use DU1234567 (paper); set id to one of them",
          "FAIL clock: the local clock is 120 s behind the server's; synchronise it (for "
          "example timedatectl set-ntp true)"}},
        {"the configured client id held by another session",
         config("held.toml", good->port(), "client_id = 20\n"), 0,
         {"ok   config keys: no unknown keys", "ok   broker_type: ibkr",
          fmt::format("ok   TCP to 127.0.0.1:{}: connected", good->port()),
          "ok   TWS handshake: server version 176, client_id 21",
          "ok   managed accounts: DU1234567, U7654321",
          "ok   account: DU1234567 (paper; [account] id is not set, so the first is used)",
          "ok   clock: within 1 s of the server's"}},
        {"a live account without allow_live", config("live.toml", good->port(),
                                                      "client_id = 10\n[account]\nid = \"U7654321\"\n"),
         1,
         {"ok   config keys: no unknown keys", "ok   broker_type: ibkr",
          fmt::format("ok   TCP to 127.0.0.1:{}: connected", good->port()),
          "ok   TWS handshake: server version 176, client_id 10",
          "ok   managed accounts: DU1234567, U7654321",
          "FAIL account: U7654321 is a live account, which a session refuses; set allow_live = "
          "true in [account] to use it",
          "ok   clock: within 1 s of the server's"}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto result =
            test::run_process(QVDESK_CLI_PATH, {"-c", row.config, "doctor"}, options(dir));
        EXPECT_EQ(result.status, row.status) << result.err;
        std::string expected = config_line(row.config);
        for (const std::string& line : row.lines) expected += line + "\n";
        EXPECT_EQ(result.out, expected);
        EXPECT_THAT(result.err, Not(HasSubstr("Connecting")));
    }
}

// The DXtrade side over plain http on loopback: every check passes once `login` has stored
// the credentials; with nothing listening, the login page fails with a clear line, and the
// keyring check still runs.
TEST(DoctorDxtrade, PassesAgainstTheSimulatorAndFailsWhenNothingListens) {
    QVDESK_SKIP_WITHOUT_PRIVATE_KEYRING();
    sim::Scenario scenario;
    scenario.dxtrade = nlohmann::json{{"quote_interval_ms", 0}};
    auto server = sim::start_dxtrade_server(scenario, {});
    ASSERT_TRUE(server) << server.error();
    test::TempDir dir;
    const auto config = [&](const std::string& name, const std::string& base_url) {
        return dir.write(name, fmt::format("[broker]\nbase_url = \"{}\"\n", base_url));
    };
    const std::string good = config("dx.toml", (*server)->base_url());
    const std::string closed = config(
        "closed.toml", fmt::format("http://127.0.0.1:{}", test::refused_loopback_port()));

    const auto result = test::run_in_private_keyring(
        "sh",
        {"-c",
         "printf 'demo\\ndemo-pass\\n' | \"$0\" -c \"$1\" login >/dev/null && \"$0\" -c \"$1\" "
         "doctor; echo \"status $?\"; \"$0\" -c \"$2\" doctor; echo \"status $?\"",
         QVDESK_CLI_PATH, good, closed},
        options(dir));
    EXPECT_THAT(result.out,
                StartsWith(config_line(good) +
              fmt::format("ok   config keys: no unknown keys\n"
                          "ok   broker_type: dxtrade\n"
                          "ok   base_url: {}\n"
                          "ok   certificate: none: plain http on a loopback address\n"
                          "ok   login page: HTTP 200, CSRF token found\n"
                          "ok   keyring: username and password entries found (service qvdesk)\n"
                          "ok   login: accepted\n"
                          "ok   push channel: opened; 2 accounts\n"
                          "ok   account: default:1102453 (paper; [account] id is not set, so the "
                          "current one is used)\n"
                          "status 0\n",
                          (*server)->base_url()) +
                  config_line(closed)))
        << result.err;
    // The rest of the second run: the page is not there, but the credentials are.
    EXPECT_THAT(result.out, HasSubstr("\nFAIL login page: Failed to connect to 127.0.0.1 port "));
    EXPECT_THAT(result.out, HasSubstr("; is the platform reachable at base_url?\n"
                                      "ok   keyring: username and password entries found "
                                      "(service qvdesk)\nstatus 1\n"));
    EXPECT_THAT(result.out + result.err, Not(HasSubstr("demo-pass")));
}

}  // namespace
}  // namespace qvdesk
