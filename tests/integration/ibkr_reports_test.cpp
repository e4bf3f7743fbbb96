// The real qvdesk-cli against the simulator's TWS side: the four reports for rich.json, written
// out by hand from the scenario, and the connect failures a user meets.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "sim/scenario.hpp"
#include "sim/tws_server.hpp"
#include "support/namespaces.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qvdesk {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// The two hints tell a user which failure to look into: the short one follows a refused
// connection, the long one a connection that TWS accepted and then turned down.
// ConnectFailuresCarryTheirHint expects each as the very end of standard error.
constexpr std::string_view k_short_hint = " \u2014 is TWS/Gateway running and accepting API connections?";
constexpr std::string_view k_long_hint =
    " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake "
    "failed). Check that TWS is running and API connections are enabled.";

// Starts a server in the test's own process and hands it to the caller, who must keep it alive
// while the program runs. A failure is recorded here and gives null, so callers stop with
// ASSERT_TRUE before they ask for the port.
std::unique_ptr<sim::TwsServer> start_sim(const std::string& scenario_file) {
    auto scenario = sim::load_scenario(QVDESK_SOURCE_DIR "/tools/sim/scenarios/" + scenario_file);
    if (!scenario) {
        ADD_FAILURE() << scenario.error();
        return nullptr;
    }
    auto server = sim::TwsServer::start(std::move(*scenario), {});
    if (!server) {
        ADD_FAILURE() << server.error();
        return nullptr;
    }
    return std::move(*server);
}

// Gives each test a temporary directory and a way to run the program with a config written for
// that run. GoogleTest builds a new fixture for each test, so the run count starts at 0 every
// time, and with it the sequence of client ids that some tests expect in the output.
class IbkrCli : public ::testing::Test {
protected:
    // Writes an IBKR config for `address` with extra [account] lines, runs one subcommand.
    // Runs after the first take a fresh client id: the simulator may not have seen the previous
    // process's socket close yet, and would reject the id as a duplicate.
    test::ProcessResult run(const std::string& address, const std::string& subcommand,
                            const std::string& account_lines = "",
                            const std::vector<std::string>& options_after = {}) {
        // The first run leaves the key out and so shows the program's default id, 2001. The next
        // ones get 3001, 3002 and so on.
        const std::string client_id =
            runs_ == 0 ? "" : fmt::format("client_id = {}\n", 3000 + runs_);
        ++runs_;
        // Every run overwrites the same file, so runs within a test must follow one another.
        // `account_lines` is inserted as it stands and has to bring its own line end.
        const std::string config = dir_.write(
            "ibkr.toml", fmt::format("[broker]\nbroker_type = \"ibkr\"\n"
                                     "base_url = \"https://gateway.example/ibkr\"\n"
                                     "gateway_address = \"{}\"\n{}\n[account]\n{}",
                                     address, client_id, account_lines));
        test::ProcessOptions options;
        options.env["HOME"] = dir_.path().string();
        options.unset_env = {"QVDESK_DEBUG"};
        options.timeout = std::chrono::seconds(30);
        // `options_after` lands behind the subcommand, where options such as --wide are given.
        std::vector<std::string> args{"-c", config, subcommand};
        args.insert(args.end(), options_after.begin(), options_after.end());
        return test::run_process(QVDESK_CLI_PATH, args, options);
    }

    test::TempDir dir_;
    // Counts calls of run() only; tests that build their own command line do not move it.
    int runs_ = 0;
};

// One simulator serves four separate runs of the program, and each report is compared whole,
// trailing spaces included.
TEST_F(IbkrCli, PrintsTheFourReportsOfTheRichScenario) {
    auto sim = start_sim("rich.json");
    ASSERT_TRUE(sim);
    const std::string address = fmt::format("127.0.0.1:{}", sim->port());

    // In the positions report Cost is the size of the position times Cost Basis, without the sign:
    // TSLA is -100 at 10.00 and shows 1000.00, AMZN is 0.5 at 180.00 and shows 90.00.
    const struct {
        const char* subcommand;
        const char* expected;
    } cases[] = {
        {"status",
         "=== Account Status ===\n"
         "Account:  DU1234567 (DU1234567)\n"
         "Type:     Paper\n"
         "Currency: USD\n"
         "\n"
         "--- Metrics ---\n"
         "Equity:             124980.30\n"
         "Cash Balance:        48210.10\n"
         "Available Funds:    102839.55\n"
         "Open P&L:             -310.25\n"
         "Initial Margin:      22140.75\n"
         "\n"
         "Positions: 3\n"
         "Orders:    9\n"},  // the tenth open order belongs to DU7654321
        {"positions",
         "Symbol          Qty         Cost   Cost Basis\n"
         "----------------------------------------------\n"
         "AAPL          100.0     15025.00       150.25\n"
         "TSLA         -100.0      1000.00        10.00\n"
         "AMZN            0.5        90.00       180.00\n"},
        // IBKR orders carry no legs: Qty and Price are the order's own (none for MKT and TRAIL).
        {"orders",
         "Symbol       Side     Type      Qty      Price     Status\n"
         "----------------------------------------------------------\n"
         "AAPL          BUY    LIMIT    100.0     150.25    PENDING\n"
         "MSFT         SELL STOP_LIMIT     50.0     395.50    PENDING\n"
         "TSLA         SELL    LIMIT    100.0     250.00    PENDING\n"
         "NVDA          BUY    LIMIT     20.0     120.50    WORKING\n"
         "AAPL         SELL   MARKET     10.0       0.00     FILLED\n"
         "GOOGL         BUY    LIMIT      5.0     160.00  CANCELLED\n"
         "AMZN          BUY    LIMIT      8.0     170.00  CANCELLED\n"
         "IBM          SELL    TRAIL     15.0       0.00   REJECTED\n"
         "MSFT          BUY    LIMIT     30.0     400.00 PENDINGCANCEL\n"},
        {"accounts",
         "=== Accounts ===\n"
         "  DU1234567 (DU1234567) - Paper  *\n"
         "  DU7654321 (DU7654321) - Paper \n"
         "  U2345678 (U2345678) - Live \n"},
    };
    // The loop variable must stay a reference: the client id below is worked out from its address
    // within the table.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subcommand);
        const auto result = run(address, c.subcommand);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, c.expected);
        // The line shows base_url, while the socket goes to gateway_address, as the next check
        // confirms.
        EXPECT_THAT(result.err, HasSubstr("Connecting to https://gateway.example/ibkr...\n"));
        // Mirrors the numbering in run(): status is the first row and has 2001, positions 3001,
        // orders 3002 and accounts 3003. A run added before the loop would shift them.
        const int client_id = &c == cases ? 2001 : 3000 + static_cast<int>(&c - cases);
        EXPECT_THAT(result.err, HasSubstr(fmt::format("[ibkr] connecting to {} with client_id={}\n",
                                                      address, client_id)));
        EXPECT_THAT(result.err, HasSubstr("[ibkr] connected successfully (server_version=176)\n"));
    }
}

// The columns a trader acts on: the ids cancel takes, full prices, the time in force; in CSV
// with the format's name in any letter case. Written out from the scenario's orders.
TEST_F(IbkrCli, WideAndCsvReportsCarryIdsAndFullPrices) {
    auto sim = start_sim("rich.json");
    ASSERT_TRUE(sim);
    const std::string address = fmt::format("127.0.0.1:{}", sim->port());
    // Filled quantity and time are unknown here: the wide table shows "?", CSV leaves the field
    // empty, and neither claims a zero. Prices drop their padding, so the 395.50 of the plain
    // report becomes 395.5. CSV lines end in CR LF.
    const struct {
        const char* subcommand;
        std::vector<std::string> options;
        const char* expected;
    } cases[] = {
        {"orders", {"--wide"},
         "Id  Symbol  Account    Side  Type        Qty  Filled   Price  TIF  Status         Time\n"
         "--------------------------------------------------------------------------------------\n"
         "11  AAPL    DU1234567  BUY   LIMIT       100       ?  150.25  DAY  PENDING        ?\n"
         "12  MSFT    DU1234567  SELL  STOP_LIMIT   50       ?   395.5  GTC  PENDING        ?\n"
         "13  TSLA    DU1234567  SELL  LIMIT       100       ?     250  DAY  PENDING        ?\n"
         "14  NVDA    DU1234567  BUY   LIMIT        20       ?   120.5  DAY  WORKING        ?\n"
         "15  AAPL    DU1234567  SELL  MARKET       10       ?       0  DAY  FILLED         ?\n"
         "16  GOOGL   DU1234567  BUY   LIMIT         5       ?     160  GTC  CANCELLED      ?\n"
         "17  AMZN    DU1234567  BUY   LIMIT         8       ?     170  IOC  CANCELLED      ?\n"
         "18  IBM     DU1234567  SELL  TRAIL        15       ?       0  DAY  REJECTED       ?\n"
         "19  MSFT    DU1234567  BUY   LIMIT        30       ?     400  DAY  PENDINGCANCEL  ?\n"},
        {"orders", {"--format", "CSV"},
         "id,symbol,account,side,type,quantity,filled,price,time_in_force,status,time\r\n"
         "11,AAPL,DU1234567,BUY,LIMIT,100,,150.25,DAY,PENDING,\r\n"
         "12,MSFT,DU1234567,SELL,STOP_LIMIT,50,,395.5,GTC,PENDING,\r\n"
         "13,TSLA,DU1234567,SELL,LIMIT,100,,250,DAY,PENDING,\r\n"
         "14,NVDA,DU1234567,BUY,LIMIT,20,,120.5,DAY,WORKING,\r\n"
         "15,AAPL,DU1234567,SELL,MARKET,10,,0,DAY,FILLED,\r\n"
         "16,GOOGL,DU1234567,BUY,LIMIT,5,,160,GTC,CANCELLED,\r\n"
         "17,AMZN,DU1234567,BUY,LIMIT,8,,170,IOC,CANCELLED,\r\n"
         "18,IBM,DU1234567,SELL,TRAIL,15,,0,DAY,REJECTED,\r\n"
         "19,MSFT,DU1234567,BUY,LIMIT,30,,400,DAY,PENDINGCANCEL,\r\n"},
        {"positions", {"--format", "csv"},
         "account,symbol,quantity,cost_basis,cost,position_code\r\n"
         "DU1234567,AAPL,100,150.25,15025,AAPL\r\n"
         "DU1234567,TSLA,-100,10,1000,TSLA\r\n"
         "DU1234567,AMZN,0.5,180,90,AMZN\r\n"},
    };
    for (const auto& c : cases) {
        // Two rows share the subcommand "orders", so the trace needs the options to tell them
        // apart.
        SCOPED_TRACE(fmt::format("{} {}", c.subcommand, fmt::join(c.options, " ")));
        const auto result = run(address, c.subcommand, "", c.options);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, c.expected);
    }
}

// A configured id that TWS lists replaces the default account in the reports. One that it does not
// list is passed over without an error, and the default stays current.
TEST_F(IbkrCli, ConfiguredAccountChoosesOnlyWhenListed) {
    auto sim = start_sim("rich.json");
    ASSERT_TRUE(sim);
    const std::string address = fmt::format("127.0.0.1:{}", sim->port());

    // The escaped line end closes the TOML line, as run() adds none.
    auto listed = run(address, "positions", "id = \"DU7654321\"\n");
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out,
              "Symbol          Qty         Cost   Cost Basis\n"
              "----------------------------------------------\n"
              "IBM            10.0      1705.00       170.50\n");

    // This is the tenth open order, the one that the status report of DU1234567 leaves out of its
    // count of 9.
    auto orders = run(address, "orders", "id = \"DU7654321\"\n");
    EXPECT_EQ(orders.status, 0) << orders.err;
    EXPECT_EQ(orders.out,
              "Symbol       Side     Type      Qty      Price     Status\n"
              "----------------------------------------------------------\n"
              "TSLA          BUY   MARKET      1.0       0.00    WORKING\n");

    // The accounts report suits this check because its asterisk marks the current account, still
    // DU1234567.
    auto unlisted = run(address, "accounts", "id = \"DU0000000\"\n");
    EXPECT_EQ(unlisted.status, 0) << unlisted.err;
    EXPECT_THAT(unlisted.out, HasSubstr("  DU1234567 (DU1234567) - Paper  *\n"));
}

// The same live account is tried twice, and the allow_live setting alone decides between a refusal
// and a report.
TEST_F(IbkrCli, LiveAccountIsRefusedUnlessAllowed) {
    auto sim = start_sim("live.json");
    ASSERT_TRUE(sim);
    const std::string address = fmt::format("127.0.0.1:{}", sim->port());

    // No allow_live line is written, so this also fixes the default: a config that says nothing
    // refuses live accounts.
    auto refused = run(address, "status");
    EXPECT_EQ(refused.status, 1);
    // The guard acts before the report, so no account data reaches standard output.
    EXPECT_EQ(refused.out, "");
    EXPECT_THAT(refused.err,
                HasSubstr("Connection failed: live account guard: account U2345678 is not a paper "
                          "account (paperMoney=Some(false)). Set allow_live = true to trade on live "
                          "accounts.\n"));

    auto allowed = run(address, "status", "allow_live = true\n");
    EXPECT_EQ(allowed.status, 0) << allowed.err;
    // One string across both lines, so the type is checked for this very account.
    EXPECT_THAT(allowed.out, HasSubstr("Account:  U2345678 (U2345678)\nType:     Live\n"));
}

// Two ways to fail before any report: nothing listens on the port, or TWS takes the connection and
// ends the handshake. Both share the opening words and differ in the hint at the end.
TEST_F(IbkrCli, ConnectFailuresCarryTheirHint) {
    const std::string closed = fmt::format("127.0.0.1:{}", test::refused_loopback_port());

    auto nothing = run(closed, "status");
    EXPECT_EQ(nothing.status, 1);
    EXPECT_EQ(nothing.out, "");
    // The text stops at the colon because the system's own reason follows; the hint after that is
    // pinned by the next check.
    EXPECT_THAT(nothing.err,
                HasSubstr(fmt::format("Connection failed: config error: Failed to connect to "
                                      "TWS/Gateway at {} (client_id=2001): ",
                                      closed)));
    EXPECT_THAT(nothing.err, EndsWith(std::string(k_short_hint) + "\n"));

    auto sim = start_sim("duplicate_client_id.json");
    ASSERT_TRUE(sim);
    // The server is new and has had no other client, so the refusal comes from the scenario and
    // not from a connection left over by an earlier run.
    auto duplicate = run(fmt::format("127.0.0.1:{}", sim->port()), "status");
    EXPECT_EQ(duplicate.status, 1);
    EXPECT_EQ(duplicate.out, "");
    EXPECT_THAT(duplicate.err, HasSubstr("Connection failed: config error: Failed to connect to "
                                         "TWS/Gateway at 127.0.0.1:"));
    EXPECT_THAT(duplicate.err, EndsWith(std::string(k_long_hint) + "\n"));
}

// The TWS API is plain text: a gateway off loopback gets one line saying so, with the tunnel
// that keeps it off the network. Run in a private network namespace, where such an address is
// unreachable at once and nothing leaves the machine.
TEST_F(IbkrCli, AGatewayOffLoopbackIsCalledPlainText) {
    const std::vector<std::string> flags = {"--user", "--map-root-user", "--net"};
    // Where the system does not permit such namespaces the test is skipped with the reason, since
    // running it without them would reach for real addresses.
    if (const std::string& problem = test::namespace_problem(flags); !problem.empty())
        GTEST_SKIP() << problem;
    // The first two addresses come from ranges reserved for documentation. The unwarned rows cover
    // more than the usual spelling: any 127.x.x.x address, localhost in any letter case, and IPv6
    // loopback in brackets.
    const struct {
        const char* address;
        bool warned;
    } cases[] = {
        {"192.0.2.1:4002", true},
        {"[2001:db8::1]:4002", true},
        {"gateway.example:4002", true},
        {"127.0.0.1:4002", false},
        {"127.3.0.1:4002", false},
        {"LocalHost:4002", false},
        {"[::1]:4002", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.address);
        // Written here and not through run(), because the command to start is unshare, with the
        // program as its argument.
        const std::string config = dir_.write(
            "net.toml", fmt::format("[broker]\nbroker_type = \"ibkr\"\nbase_url = \"tws://x\"\n"
                                    "gateway_address = \"{}\"\n",
                                    row.address));
        test::ProcessOptions options;
        options.env["HOME"] = dir_.path().string();
        options.timeout = std::chrono::seconds(30);
        std::vector<std::string> args = flags;
        // unshare reads its own flags first; the first word after them is the program to run, and
        // the rest goes to that program.
        args.insert(args.end(), {QVDESK_CLI_PATH, "-c", config, "status"});
        const auto result = test::run_process("/usr/bin/unshare", args, options);
        EXPECT_EQ(result.status, 1);
        // The address is expected just as the config has it, brackets included, while the
        // suggested replacement stays the same for every row.
        const std::string line = fmt::format(
            "[ibkr] gateway_address {} is not a loopback address: the TWS API is plain text, so "
            "account data and orders would cross the network unencrypted. Reach a remote TWS or "
            "IB Gateway through an SSH tunnel instead (ssh -N -L 4002:127.0.0.1:4002 "
            "you@gateway-host) and set gateway_address = \"127.0.0.1:4002\"\n",
            row.address);
        // One comparison covers both directions: the line must be there for a warned row and
        // absent for the others.
        EXPECT_EQ(result.err.find(line) != std::string::npos, row.warned) << result.err;
        // Warned or not, each run must end in a failed connection, which shows that the program
        // did not stop at the warning.
        EXPECT_THAT(result.err, HasSubstr("Connection failed: "));
    }
}

// A report lost on the way out (full disk, here /dev/full) fails the run and says so.
TEST_F(IbkrCli, ReportThatCannotBeWrittenFails) {
    auto sim = start_sim("rich.json");
    ASSERT_TRUE(sim);
    // Both shell commands below use this config; they differ only in what is done to standard
    // output.
    const std::string config = dir_.write(
        "full.toml", fmt::format("[broker]\nbroker_type = \"ibkr\"\nbase_url = \"u\"\n"
                                 "gateway_address = \"127.0.0.1:{}\"\n",
                                 sim->port()));
    test::ProcessOptions options;
    options.env["HOME"] = dir_.path().string();
    options.timeout = std::chrono::seconds(30);
    // The shell sets up the redirection and exec then replaces it with the program, so the status
    // and standard error are the program's own. With -c the next argument becomes $0, here the
    // program's path, and the rest become "$@"; the quotes keep paths with spaces whole.
    const auto result = test::run_process(
        "/bin/sh", {"-c", "exec \"$0\" \"$@\" >/dev/full", QVDESK_CLI_PATH, "-c", config, "orders"},
        options);
    EXPECT_EQ(result.status, 1) << result.err;
    // The leading line end in the pattern requires the message to stand on a line of its own,
    // after the connection messages.
    EXPECT_THAT(result.err,
                EndsWith("\nFailed to write standard output: No space left on device\n"));

    // A closed standard output must not be reused for the TWS socket and taken for success.
    const auto closed = test::run_process(
        "/bin/sh", {"-c", "exec \"$0\" \"$@\" >&-", QVDESK_CLI_PATH, "-c", config, "orders"},
        options);
    // The shell's >&- leaves descriptor 1 free, and the system gives a new file or socket the
    // lowest free number. Without a guard the TWS socket could become descriptor 1, and the report
    // would go to TWS with a status of 0.
    EXPECT_EQ(closed.status, 1) << closed.err;
    // "Bad file descriptor" is the system's text for writing to a closed descriptor, so the
    // program must still see standard output as closed when it writes the report.
    EXPECT_THAT(closed.err, EndsWith("\nFailed to write standard output: Bad file descriptor\n"));
}

}  // namespace
}  // namespace qvdesk
