// buy, sell, cancel, close, search, instrument and watch: the real qvdesk-cli against both sides
// of the simulator. What matters most is what reaches the broker: for IBKR the order book that
// the simulator serves to every connection (read back with `orders --format json`), for DXtrade
// the simulator's request log. A refused confirmation, a pipe without --yes, --dry-run and every
// bad number must leave both untouched.
//
// DXtrade runs read their credentials from the keyring, so they run under `unshare --user
// --map-root-user`, each with a private keyring filled from a config file of its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <cctype>
#include <future>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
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

// Script that runs a command on a terminal of its own. CliRunner::run starts it with python3 and
// passes the transcript path, the answer, the keys typed ahead and then the whole qvdesk-cli
// command line, in that order.
const std::string k_pty = QVDESK_SOURCE_DIR "/tests/support/answer_on_pty.py";

// How standard input looks to the command: /dev/null, a pipe carrying "y", or a controlling
// terminal on which `ahead` is typed at once and `answer` once the question shows.
struct Input {
    // The member order matters, since the tables fill an Input by position: {Input::terminal, "",
    // "y\n"} is a terminal with an empty answer and a line typed ahead. A row's {} keeps the
    // default, no input at all.
    enum Kind { none, pipe_y, terminal } kind = none;
    // An empty answer still counts as an answer: the terminal then shows the question followed by
    // a bare line end, and the order is declined.
    const char* answer = "";
    // Passed on as it stands, so a row chooses between a finished line, "y\n", and a key without
    // its line end, "y".
    const char* ahead = "";
};

// A run, with what its terminal showed (line ends as "\n") when it had one.
struct CliRun : test::ProcessResult {
    // Empty for a run without a terminal. Otherwise it is read from the transcript after the
    // process has ended.
    std::string terminal;
};

// Runs qvdesk-cli with a fresh config file from `config_text` (written anew each time: a
// DXtrade config loses its credentials to the keyring on its first load).
class CliRunner {
public:
    // The choice holds for all runs of this object. DXtrade runs need true, because they take
    // their credentials from the keyring; the IBKR ones pass false and run directly.
    explicit CliRunner(bool private_keyring) : private_keyring_(private_keyring) {}

    // Builds the complete command line, wraps it for the wanted input, adds the common environment
    // and then runs it. The arguments and options are taken by value because they are changed
    // here, so a caller's row stays as it was.
    CliRun run(const std::string& config_text, std::vector<std::string> args, Input input = {},
            test::ProcessOptions options = {}) {
        // Taken once and used for both file names, so a later run in the same directory does not
        // overwrite an earlier config or transcript. The count moves on here, after the caller has
        // worked out `config_text`, and the next config therefore gets a new client id.
        const int run = runs_++;
        const std::string config = dir_.write(fmt::format("c{}.toml", run), config_text);
        const std::string transcript = dir_.file(fmt::format("terminal{}.txt", run));
        // The program stays at the front of the list until the wrapper has had its chance to go
        // before it; only then are program and arguments taken apart.
        std::vector<std::string> command = {QVDESK_CLI_PATH, "-c", config};
        command.insert(command.end(), args.begin(), args.end());
        // Inserting at the front turns the CLI and its arguments into trailing arguments of the
        // pty script. The pipe case needs no wrapper, only text for standard input, and the
        // remaining case changes nothing.
        if (input.kind == Input::terminal)
            command.insert(command.begin(),
                           {"/usr/bin/python3", k_pty, transcript, input.answer, input.ahead});
        else if (input.kind == Input::pipe_y)
            options.stdin_text = "y\n";
        // Either python3 or the CLI, depending on the wrapping. It has to be copied before the
        // erase below, which removes it from the argument list.
        const std::string program = command.front();
        command.erase(command.begin());
        // Keeps the run away from the home directory of whoever runs the tests. Runs of the same
        // CliRunner share this one.
        options.env["HOME"] = dir_.path().string();
        // Unlike the assignment to HOME, insert leaves a value that the caller has already set for
        // the same name.
        options.env.insert(test::k_short_dxtrade_waits);
        // Replaces whatever list the caller gave. The runs must behave the same whether or not the
        // tester's own shell has this variable set, since the tests compare output.
        options.unset_env = {"QVDESK_DEBUG"};
        // A timeout of exactly 30 s is raised to 60 s, even when a caller set it on purpose;
        // another value is kept. Pass something other than 30 s to decide it yourself.
        if (options.timeout == std::chrono::milliseconds(30000)) options.timeout = std::chrono::seconds(60);
        // CliRun is an aggregate with a base class, so the first initializer fills the
        // ProcessResult part and the second the terminal text, which stays empty unless a
        // transcript is read below.
        CliRun result{private_keyring_ ? test::run_in_private_keyring(program, command, options)
                                    : test::run_process(program, command, options),
                   ""};
        // The transcript is looked at only now, when the process is over, so it is complete.
        if (input.kind == Input::terminal) {
            result.terminal = test::read_file(transcript);
            // A terminal ends its lines with "\r\n". Without the carriage returns the expected
            // texts can be written with plain "\n".
            std::erase(result.terminal, '\r');
        }
        return result;
    }

    // The id for the run about to start: 3000 before the first, 3001 before the second. It does
    // not count by itself, so two calls without a run between them give the same id. In
    // `run(config(), ...)` the config is built before run() increases the count, which is what
    // makes the ids differ.
    int next_client_id() { return 3000 + runs_; }

private:
    bool private_keyring_;
    // Holds the configs, the transcripts and HOME for all runs of this object.
    test::TempDir dir_;
    // Runs started so far. File names and client ids both derive from it, so it must go up exactly
    // once per run.
    int runs_ = 0;
};

// ---- IBKR -------------------------------------------------------------------------------

class IbkrTrading : public ::testing::Test {
protected:
    // Each test gets a simulator of its own, so the first order a test places is number 500
    // whatever other tests did. A fatal failure in SetUp keeps the test body from running, hence
    // the bodies use server_ without checking it.
    void SetUp() override {
        auto scenario = sim::load_scenario(QVDESK_SOURCE_DIR "/tools/sim/scenarios/streaming.json");
        ASSERT_TRUE(scenario) << scenario.error();
        auto server = sim::TwsServer::start(std::move(*scenario), {});
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
    }

    // A fresh client id per run: the simulator may not have seen the last socket close.
    std::string config(bool allow_live = false) {
        // fmt writes a bool as true or false, which is also how TOML spells it. The port is asked
        // of the running simulator, so tests can run at the same time.
        return fmt::format("[broker]\nbroker_type = \"ibkr\"\nbase_url = \"tws://sim\"\n"
                           "gateway_address = \"127.0.0.1:{}\"\nclient_id = {}\n"
                           "[account]\nallow_live = {}\n",
                           server_->port(), cli_.next_client_id(), allow_live);
    }

    // The book the simulator serves, apart from the scenario's own orders (42, 43, 77):
    // "id symbol side type quantity price tif status" per order.
    std::vector<std::string> placed_orders() {
        // Reads the book over a connection of its own, through the same CLI, and so uses up a run
        // number and a client id as well. The check is EXPECT because ASSERT cannot be used in a
        // function that returns a value.
        const auto result = cli_.run(config(), {"orders", "--format", "json"});
        EXPECT_EQ(result.status, 0) << result.err;
        std::vector<std::string> out;
        const json doc = json::parse(result.out, nullptr, false);
        for (const auto& o : doc.value("orders", json::array())) {
            const std::string id = o.value("orderId", "?");
            // The scenario's own orders change by themselves (77 fills once streaming starts), so
            // leaving them out keeps the result down to what the test placed.
            if (id == "42" || id == "43" || id == "77") continue;
            // The last three fields are written as JSON: numbers come out as 5.0 rather than 5,
            // text keeps its quotes and a missing price shows as null. A line ends with the time
            // in force, as in 500 AAPL BUY LIMIT 5.0 150.25 "GTC".
            out.push_back(fmt::format("{} {} {} {} {} {} {}", id, o.value("instrument", "?"),
                                      o.value("side", "?"), o.value("type", "?"),
                                      o["quantity"].dump(), o["limitPrice"].dump(),
                                      o["timeInForce"].dump()));
        }
        return out;
    }

    // Declared before cli_, so it is destroyed after it and the simulator outlives the runner that
    // talks to it.
    std::unique_ptr<sim::TwsServer> server_;
    CliRunner cli_{false};
};

// Belongs to one order only: buy AAPL 1 --limit 100, with DAY as the time in force when none is
// given. The test below expects it for each terminal row, so a new terminal row has to use the
// same arguments or bring its own summary.
constexpr const char* k_buy_summary =
    "Order to send:\n  Side:            BUY\n  Quantity:        1\n  Symbol:          AAPL\n"
    "  Type:            LIMIT\n  Limit price:     100\n  Time in force:   DAY\n"
    "  Account:         DU5550001 (Paper)\n  Broker:          ibkr\n";

// The summary and the question go to the controlling terminal, whatever standard error is, and
// only what is typed after the question answers it: a key typed ahead (while connecting) is
// dropped.
TEST_F(IbkrTrading, OrdersReachTheBookOnlyWhenConfirmed) {
    // The rows depend on their order, because they share one simulator. Only an order that is
    // really sent takes the next id: 500 and 501 go to the first two rows, the three declined ones
    // take none, and the confirmed row after them gets 502.
    const struct {
        const char* name;
        std::vector<std::string> args;
        Input input;
        int status;
        // Looked for anywhere in standard error. An empty text matches whatever is there, so such
        // a row checks nothing about it.
        const char* err_has;
        // Compared only for terminal rows, and there it must follow directly after the summary.
        const char* terminal;  // what the terminal showed, if there is one
        const char* out;
        // The line as placed_orders() writes it. nullopt says that the book must stay as the
        // previous row left it.
        std::optional<std::string> placed;  // what joins the book, if anything
    } cases[] = {
        // The time in force in any letter case.
        {"limit buy with --yes", {"buy", "AAPL", "5", "--limit", "150.25", "--tif", "gtc", "--yes"},
         {}, 0, "  Side:            BUY\n  Quantity:        5\n  Symbol:          AAPL\n"
                "  Type:            LIMIT\n  Limit price:     150.25\n  Time in force:   GTC\n"
                "  Account:         DU5550001 (Paper)\n  Broker:          ibkr\n",
         "", "Order 500 submitted\n", "500 AAPL BUY LIMIT 5.0 150.25 \"GTC\""},
        {"confirmed on a terminal", {"buy", "AAPL", "1", "--limit", "100"}, {Input::terminal, "y"},
         0, "", "Send this order? [y/N] y\n", "Order 501 submitted\n",
         "501 AAPL BUY LIMIT 1.0 100.0 \"DAY\""},
        {"declined on a terminal", {"buy", "AAPL", "1", "--limit", "100"}, {Input::terminal, "n"}, 1,
         "Not sent.\n", "Send this order? [y/N] n\n", "", std::nullopt},
        {"an empty answer declines", {"buy", "AAPL", "1", "--limit", "100"}, {Input::terminal, ""},
         1, "Not sent.\n", "Send this order? [y/N] \n", "", std::nullopt},
        {"a y typed ahead answers nothing", {"buy", "AAPL", "1", "--limit", "100"},
         {Input::terminal, "", "y\n"}, 1, "Not sent.\n", "Send this order? [y/N] \n", "",
         std::nullopt},
        {"a y typed ahead, then one after the question", {"buy", "AAPL", "1", "--limit", "100"},
         {Input::terminal, "y", "y"}, 0, "", "Send this order? [y/N] y\n",
         "Order 502 submitted\n", "502 AAPL BUY LIMIT 1.0 100.0 \"DAY\""},
        {"a pipe without --yes, even one that says y", {"buy", "AAPL", "1", "--limit", "100"},
         {Input::pipe_y}, 1, "Not sent: there is no terminal to ask on", "", "", std::nullopt},
        {"dry run", {"buy", "AAPL", "1", "--limit", "100", "--dry-run"}, {}, 0,
         "Dry run: nothing was sent.\n", "", "", std::nullopt},
        {"dry run beats --yes", {"sell", "AAPL", "1", "--dry-run", "--yes"}, {}, 0,
         "  Limit price:     none (market order)\n", "", "", std::nullopt},
    };
    // The expected book, growing from row to row.
    std::vector<std::string> book;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto result = cli_.run(config(), row.args, row.input);
        // The status is 0 for a sent order and for a dry run, and 1 when the order was declined or
        // could not be asked about.
        EXPECT_EQ(result.status, row.status) << result.err;
        EXPECT_THAT(result.err, HasSubstr(row.err_has));
        EXPECT_EQ(result.out, row.out);
        // Joining summary and question into one text also proves that nothing stands between them.
        // The same summary must then be missing from standard error, which here is not the
        // terminal.
        if (row.input.kind == Input::terminal) {
            // All of the summary, then the question, on the terminal only.
            EXPECT_THAT(result.terminal, HasSubstr(std::string(k_buy_summary) + row.terminal));
            EXPECT_THAT(result.err, Not(HasSubstr("Order to send:")));
        }
        // Added before the comparison, which is made for all rows. After the fourth row the list
        // still has two entries, 500 and 501, and an order sent in spite of the "n" or the empty
        // answer would show as a third.
        if (row.placed) book.push_back(*row.placed);
        EXPECT_EQ(placed_orders(), book);
    }
}

TEST_F(IbkrTrading, CancelCloseAndTheLiveAccountGuard) {
    // The order that the table cancels. Its id appears in the rows as text, so the test stops here
    // if it is not 500.
    ASSERT_EQ(cli_.run(config(), {"buy", "AAPL", "3", "--limit", "120", "--yes"}).out,
              "Order 500 submitted\n");
    // The rows share one simulator and run in order: 500 is cancelled before the close, and the
    // close then gets the next id, 501. The id "+500" is accepted and shown as typed in the
    // summary, while the result names it as 500.
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* out;
        // For a sent cancel or close this is the summary, which shows what was looked up at the
        // broker: the side and quantity of order 500, or SELL and 100 for the AAPL position.
        const char* err_has;
    } cases[] = {
        {"cancel refused on a pipe", {"cancel", "500"}, 1, "", "Not sent: there is no terminal"},
        {"cancel shows the order", {"cancel", "+500", "--yes"}, 0, "Order 500 cancelled\n",
         "Cancel to send:\n  Order id:        +500\n  Symbol:          AAPL\n"
         "  Side:            BUY\n  Quantity:        3\n  Type:            LIMIT\n"
         "  Price:           120\n  Account:         DU5550001 (Paper)\n"},
        {"cancel of an order TWS does not list", {"cancel", "4711", "--yes"}, 1, "",
         "Cancel failed: no open order 4711 in account DU5550001\n"},
        // The scenario's order 42 works on.
        {"cancel dry run", {"cancel", "42", "--dry-run"}, 0, "", "Dry run: nothing was sent.\n"},
        {"close: a market order for the whole position", {"close", "AAPL", "--yes"}, 0,
         "Order 501 submitted\n",
         "Close to send, as a market order for the whole position:\n  Side:            SELL\n"
         "  Quantity:        100\n  Symbol:          AAPL\n  Type:            MARKET\n"},
        {"close of no position", {"close", "TSLA", "--yes"}, 1, "",
         "Close failed: No open position in TSLA\n"},
        // DU5550002's MSFT: not the selected account's.
        {"close of another account's position", {"close", "MSFT", "--yes"}, 1, "",
         "Close failed: No open position in MSFT\n"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto result = cli_.run(config(), row.args);
        EXPECT_EQ(result.status, row.status) << result.err;
        EXPECT_EQ(result.out, row.out);
        EXPECT_THAT(result.err, HasSubstr(row.err_has));
        // A refusal has to come from the trading rules, not from a config that failed to load and
        // would give status 1 as well.
        EXPECT_THAT(result.err, Not(HasSubstr("config error")));
    }
    // The book is read once, after all rows, so it also shows that the refused and dry runs added
    // nothing.
    const auto book = placed_orders();
    // Order 500 stays in this list although it was cancelled, because the lines carry no status.
    // The second entry is the close. The size must hold before the entries are indexed.
    ASSERT_EQ(book.size(), 2u);
    EXPECT_EQ(book[0], "500 AAPL BUY LIMIT 3.0 120.0 \"DAY\"");
    // Only the start is compared: price and time in force of a market order are left open here.
    EXPECT_THAT(book[1], testing::StartsWith("501 AAPL SELL MARKET 100.0 "));
}

TEST(IbkrTradingLive, GuardRefusesBeforeAnyOrder) {
    auto scenario = sim::load_scenario(QVDESK_SOURCE_DIR "/tools/sim/scenarios/live.json");
    ASSERT_TRUE(scenario) << scenario.error();
    auto server = sim::TwsServer::start(std::move(*scenario), {});
    ASSERT_TRUE(server) << server.error();
    CliRunner cli(false);
    // Captures by reference and asks for the client id at each call, so each run's config has a
    // new one.
    const auto config = [&](bool allow_live) {
        return fmt::format("[broker]\nbroker_type = \"ibkr\"\nbase_url = \"tws://sim\"\n"
                           "gateway_address = \"127.0.0.1:{}\"\nclient_id = {}\n"
                           "[account]\nallow_live = {}\n",
                           (*server)->port(), cli.next_client_id(), allow_live);
    };
    // The vectors are spelled out because the element type of a nested braced list cannot be
    // deduced in a range-based for.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"buy", "AAPL", "1", "--yes"},
          std::vector<std::string>{"sell", "AAPL", "1", "--limit", "200", "--yes"},
          std::vector<std::string>{"cancel", "1", "--yes"}}) {
        SCOPED_TRACE(args[0]);
        const auto result = cli.run(config(false), args);
        EXPECT_EQ(result.status, 1);
        // The guard acts while connecting, so the message is the same for buy, sell and cancel,
        // and it names the account that stopped it. No summary may have been shown by then.
        EXPECT_THAT(result.err, HasSubstr("Connection failed: "));
        EXPECT_THAT(result.err, HasSubstr("U2345678"));
        EXPECT_THAT(result.err, Not(HasSubstr("to send:")));
        EXPECT_EQ(result.out, "");
    }
    // What the book holds, seen by an account that may look at live accounts.
    const auto orders = cli.run(config(true), {"orders", "--format", "json"});
    ASSERT_EQ(orders.status, 0) << orders.err;
    // The three refused commands left no order behind. Reading the book needs allow_live, since
    // the same guard would stop the report too.
    EXPECT_EQ(json::parse(orders.out)["orderCount"], 0);
}

// Only the selected account is traded: an order of another account (a live one, here) is not
// cancelled, and a configured id TWS does not list is no account to trade on.
TEST(IbkrTradingAccounts, OnlyTheSelectedAccountIsTraded) {
    auto scenario = sim::load_scenario(QVDESK_SOURCE_DIR "/tools/sim/scenarios/live.json");
    ASSERT_TRUE(scenario) << scenario.error();
    auto server = sim::TwsServer::start(std::move(*scenario), {});
    ASSERT_TRUE(server) << server.error();
    CliRunner cli(false);
    // live.json: U2345678 (live) first, then DU1234567.
    const auto config = [&](bool allow_live, const char* id) {
        // The id line is written only for a non-empty `id`; config(true, "DU7777777") adds id =
        // "DU7777777" under [account]. Without it the session is on U2345678, the first account.
        // `id` is dereferenced, so it must not be null.
        return fmt::format("[broker]\nbroker_type = \"ibkr\"\nbase_url = \"tws://sim\"\n"
                           "gateway_address = \"127.0.0.1:{}\"\nclient_id = {}\n"
                           "[account]\nallow_live = {}\n{}",
                           (*server)->port(), cli.next_client_id(), allow_live,
                           *id ? fmt::format("id = \"{}\"\n", id) : "");
    };
    // Places the order that the rest of the test leans on. It belongs to the live account U2345678
    // and becomes order 1, which the first row tries to cancel from the other account.
    const auto live_order = cli.run(config(true, ""), {"buy", "AAPL", "1", "--limit", "100", "--yes"});
    ASSERT_EQ(live_order.out, "Order 1 submitted\n") << live_order.err;

    const struct {
        const char* name;
        // True in the rows with an unlisted id, so that the live account guard is not what stops
        // them and the missing account has to.
        bool allow_live;
        const char* id;
        std::vector<std::string> args;
        // For the cancel it is the full message with both accounts. For the unlisted id it is just
        // that id, because the wording around it is not fixed here.
        const char* err_has;
    } cases[] = {
        {"a cancel of another account's order", false, "DU1234567", {"cancel", "1", "--yes"},
         "Cancel failed: order 1 belongs to account U2345678, not to the selected account "
         "DU1234567\n"},
        {"an order for an id TWS does not list", true, "DU7777777", {"buy", "AAPL", "1", "--yes"},
         "DU7777777"},
        {"a close for an id TWS does not list", true, "DU7777777", {"close", "AAPL", "--yes"},
         "DU7777777"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto result = cli.run(config(row.allow_live, row.id), row.args);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_THAT(result.err, HasSubstr(row.err_has));
        // Covers the different openings, such as "Cancel failed: ", in one check. With the missing
        // summary it shows that the command ended before there was anything to confirm.
        EXPECT_THAT(result.err, HasSubstr(" failed: "));
        EXPECT_THAT(result.err, Not(HasSubstr("to send:")));
        EXPECT_EQ(result.out, "");
    }
    // A report goes on with the first account and says once which one it used.
    const auto report = cli.run(config(true, "DU7777777"), {"status"});
    ASSERT_EQ(report.status, 0) << report.err;
    EXPECT_THAT(report.err, HasSubstr("Warning: the configured account DU7777777 could not be "
                                      "selected: TWS lists only U2345678, DU1234567 for this "
                                      "login, and the session is on U2345678\n"));
    // The warning above is the one notice of the fallback; the broker side's own line about it
    // must not appear as well.
    EXPECT_THAT(report.err, Not(HasSubstr("[ibkr] configured account")));
    EXPECT_THAT(report.out, HasSubstr("U2345678"));

    // Order 1 still works, and nothing joined it.
    const auto orders = cli.run(config(true, ""), {"orders", "--format", "json"});
    ASSERT_EQ(orders.status, 0) << orders.err;
    const json doc = json::parse(orders.out);
    // One order, still WORKING: the cancel from the other account did not touch it, and the two
    // orders for the unlisted account did not arrive. The count is asserted before the first entry
    // is used.
    ASSERT_EQ(doc["orderCount"], 1);
    EXPECT_EQ(doc["orders"][0]["orderId"], "1");
    EXPECT_EQ(doc["orders"][0]["status"], "WORKING");
}

TEST_F(IbkrTrading, SearchAndInstrument) {
    const struct {
        std::vector<std::string> args;
        // All of standard output, compared character by character, so column widths and the order
        // of the results count too.
        const char* out;
    } cases[] = {
        {{"search", "AAPL"},
         "Id           Name       Type           Description\n"
         "--------------------------------------------------\n"
         "265598       AAPL       Stock          APPLE INC\n"
         "38708077     AAPL       Stock          APPLE INC (MEXI)\n"
         "495512552    AAPLX      Crypto         ?\n"
         "551601561    AAPL3      Other(\"SWP\")   Leverage Shares 3x Apple\n"},
        {{"search", "ZZZ"}, "No matches for ZZZ.\n"},
        {{"instrument", "AAPL"},
         "id: 265598\nsymbol: AAPL\ndescription: APPLE INC\ntype: Stock\ncurrency: USD\n"
         "priceIncrement: 0.01\n"
         "tradingHours: 20261215:0400-20261215:2000; 20261216:0400-20261216:2000\n"},
        {{"instrument", "MSFT"},
         "id: 272093\nsymbol: MSFT\ndescription: MICROSOFT CORP\ntype: Stock\ncurrency: USD\n"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.args[0] + " " + row.args[1]);
        const auto result = cli_.run(config(), row.args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, row.out);
    }

    // The query matches a single contract, and the quotes inside its type, Other("SWP"), show that
    // the JSON output escapes them correctly.
    const auto found = cli_.run(config(), {"search", "AAPL3", "--format", "json"});
    EXPECT_EQ(json::parse(found.out),
              json::parse(R"js({"query": "AAPL3", "count": 1, "results": [{"id": "551601561",
                  "name": "AAPL3", "description": "Leverage Shares 3x Apple",
                  "type": "Other(\"SWP\")"}]})js"));
    const auto info = cli_.run(config(), {"instrument", "MSFT", "--format", "json"});
    const json doc = json::parse(info.out);
    // The text form above leaves out what is not known, so MSFT has no price increment line. The
    // JSON form keeps a fixed set of 17 keys and writes null instead, which readers of it can rely
    // on. A new field changes this number.
    EXPECT_EQ(doc.size(), 17u);
    EXPECT_EQ(doc["id"], "272093");
    EXPECT_TRUE(doc["priceIncrement"].is_null());

    // Not finding a contract is a failure with status 1 and nothing on standard output, whereas a
    // search without matches ends with status 0.
    const auto missing = cli_.run(config(), {"instrument", "NOPE"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_THAT(missing.err, HasSubstr("Instrument lookup failed: No contract found for NOPE\n"));
}

// Sends SIGINT once standard output holds `marker`.
test::ProcessOptions interrupt_when(std::string marker) {
    test::ProcessOptions options;
    // `sent` lives inside the lambda, hence mutable. The marker is still found when more output
    // comes, and without the flag the process would get another SIGINT each time. The marker is
    // copied in, as the parameter is gone once this function returns.
    options.on_output = [marker, sent = false](const std::string& out, int pid) mutable {
        if (!sent && out.find(marker) != std::string::npos) {
            sent = true;
            ::kill(pid, SIGINT);
        }
    };
    return options;
}

TEST_F(IbkrTrading, WatchPrintsPushedOrdersAsJsonLinesAndEndsOnSigint) {
    // The scenario's order 77 fills after the stream starts.
    const auto result = cli_.run(config(), {"watch", "--format", "json"}, {},
                                 interrupt_when(R"("status":"FILLED")"));
    // The watch ends by the signal alone, so a marker that never showed up would surface here as a
    // timeout.
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.err, HasSubstr("[watch] stopped by SIGINT\n"));
    bool filled = false;
    std::size_t lines = 0;
    std::size_t start = 0;
    // Goes through the complete lines only. `start` is left just after the last line end, so a
    // rest without one is not parsed but found by the size check after the loop.
    for (std::size_t end; (end = result.out.find('\n', start)) != std::string::npos; start = end + 1) {
        ++lines;
        // Parsing without exceptions gives a value that is no object for a broken line, and the
        // assertion below can then print the line itself.
        const json line = json::parse(result.out.substr(start, end - start), nullptr, false);
        ASSERT_TRUE(line.is_object()) << result.out.substr(start, end - start);
        // Other kinds of events may come between the orders; they only have to be valid JSON
        // objects.
        if (line["event"] != "orders") continue;
        EXPECT_EQ(line["accountId"], "DU5550001");
        for (const auto& o : line["orders"])
            if (o["orderId"] == "77" && o["status"] == "FILLED") {
                // The order may be listed several times while it works. Its details are checked at
                // the event that shows it filled, and at least one such event must have come.
                filled = true;
                EXPECT_EQ(o["instrument"], "AAPL");
                EXPECT_EQ(o["side"], "BUY");
                EXPECT_EQ(o["limitPrice"], 187.5);
            }
    }
    // Output must be whole lines even when the run is ended by SIGINT. For "{}\n{" the loop stops
    // with start at 3 while the size is 4, and the check fails.
    EXPECT_EQ(start, result.out.size()) << "a line without its end";
    EXPECT_TRUE(filled) << result.out;
    EXPECT_GE(lines, 1u);
}

// ---- Validation: before any config or connection ----------------------------------------

TEST(TradingArguments, BadNumbersAndWordsEndBeforeConnecting) {
    CliRunner cli(false);
    // A config that would connect: only the parser may stop these.
    const std::string config = "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"tws://sim\"\n"
                               "gateway_address = \"127.0.0.1:9\"\n";
    // No simulator runs in this test. The rows cover text that is no number, numbers out of range
    // or not finite, a limit price below zero, unknown words for an option and missing or empty
    // arguments.
    const struct {
        std::vector<std::string> args;
        // Some rows give only a part of the message, such as "-3", where the rest of the wording
        // is not fixed.
        const char* err_has;
    } cases[] = {
        {{"buy", "AAPL", "0", "--yes"}, "quantity must be a finite number above zero: 0"},
        {{"sell", "AAPL", "-3", "--yes"}, "-3"},
        {{"buy", "AAPL", "nan", "--yes"}, "quantity must be a finite number above zero: nan"},
        {{"buy", "AAPL", "inf", "--yes"}, "quantity must be a finite number above zero: inf"},
        {{"buy", "AAPL", "1e999", "--yes"}, "quantity must be a finite number above zero: 1e999"},
        {{"buy", "AAPL", "5x", "--yes"}, "quantity must be a finite number above zero: 5x"},
        {{"buy", "AAPL", "", "--yes"}, "quantity must be a finite number above zero"},
        {{"buy", "AAPL", "1", "--limit", "-0.01", "--yes"}, "limit price must be a finite number"},
        {{"buy", "AAPL", "1", "--limit", "NaN", "--yes"}, "limit price must be a finite number"},
        {{"buy", "AAPL", "1", "--limit", "-inf", "--yes"}, "limit price must be a finite number"},
        {{"buy", "AAPL", "1", "--limit", "", "--yes"}, "limit price must be a finite number"},
        {{"buy", "AAPL", "1", "--tif", "FOK", "--yes"}, "FOK not in {DAY,GTC,IOC}"},
        {{"buy", "AAPL", "1", "--position-effect", "OPEN", "--yes"}, "OPEN not in"},
        {{"buy", "AAPL", "--yes"}, "QTY is required"},
        {{"cancel", "--yes"}, "ORDER_ID is required"},
        {{"cancel", "", "--yes"}, "ORDER_ID: must not be empty"},
        {{"sell", "", "1", "--yes"}, "SYMBOL: must not be empty"},
        {{"close", "", "--yes"}, "SYMBOL: must not be empty"},
        {{"close", "--yes"}, "SYMBOL is required"},
        {{"search"}, "QUERY is required"},
        {{"watch", "--format", "yaml"}, "yaml not in {text,json}"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(row.args, " ")));
        const auto result = cli.run(config, row.args);
        // Wrong arguments end with 2, apart from the 1 of a request that was refused or failed
        // later. "Usage:" and the missing "Connecting" show that it was the parser that stopped
        // the run.
        EXPECT_EQ(result.status, 2);
        EXPECT_THAT(result.err, HasSubstr(row.err_has));
        EXPECT_THAT(result.err, HasSubstr("Usage:"));
        EXPECT_THAT(result.err, Not(HasSubstr("Connecting")));
        EXPECT_EQ(result.out, "");
    }
}

// What the broker could not take as shown, or does not offer, is refused before connecting
// too, by the broker's own rules (the configs point nowhere; nothing may connect).
TEST(TradingArguments, WhatTheBrokerCannotTakeEndsBeforeConnecting) {
    CliRunner cli(false);
    const std::string ibkr = "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"tws://sim\"\n"
                             "gateway_address = \"127.0.0.1:9\"\n";
    const std::string dxtrade = "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"http://127.0.0.1:9\"\n";
    const struct {
        // A reference to one of the two texts above, which therefore have to live as long as the
        // table.
        const std::string& config;
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {ibkr, {"cancel", "abc", "--dry-run"}, "error: Invalid order ID: abc\n"},
        {ibkr, {"cancel", "99999999999", "--yes"}, "error: Invalid order ID: 99999999999\n"},
        {ibkr, {"buy", "AAPL", "1e-18", "--limit", "1e-18", "--yes"}, "error: quantity 1e-18"},
        {ibkr, {"buy", "AAPL", "1", "--position-effect", "CLOSING", "--yes"},
         "error: --position-effect is not available for ibkr accounts\n"},
        {ibkr, {"sell", "AAPL", "1", "--instrument-id", "3491", "--dry-run"},
         "error: --instrument-id is not available for ibkr accounts\n"},
        {ibkr, {"close", "AAPL", "--code", "P-1", "--yes"},
         "error: --code is not available for ibkr accounts\n"},
        {ibkr, {"watch", "--quotes", "AAPL"}, "error: --quotes is not available for ibkr accounts"},
        {dxtrade, {"buy", "AAPL", "1", "--instrument-id", "abc", "--dry-run"},
         "error: instrument id must be a whole number: abc\n"},
        {dxtrade, {"buy", "AAPL", "9223372036854775808", "--yes"},
         "error: quantity 9223372036854775808 is too large for the platform (below 2^63)\n"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(row.args, " ")));
        const auto result = cli.run(row.config, row.args);
        EXPECT_EQ(result.status, 2);
        // The error must be the very first text on standard error, so nothing, not even a summary,
        // was printed before it. In the last row 9223372036854775808 is 2^63, one more than a
        // signed 64-bit integer can hold, and is refused rather than rounded or wrapped.
        EXPECT_THAT(result.err, testing::StartsWith(row.err));
        EXPECT_THAT(result.err, Not(HasSubstr("Connecting")));
        EXPECT_EQ(result.out, "");
    }
}

// ---- DXtrade ----------------------------------------------------------------------------

class DxtradeTrading : public ::testing::Test {
protected:
    // A skip in SetUp also keeps the test body from running. The server is not started here,
    // because each test hands its own data to start().
    void SetUp() override {
        QVDESK_SKIP_WITHOUT_PRIVATE_KEYRING();
    }

    // To be called before config() or trading_requests(), which use the server. It stores the
    // server in a member rather than returning it, since ASSERT needs a function without a return
    // value. Without an argument the simulator's own accounts, orders and positions are used.
    void start(json dxtrade = json::object()) {
        sim::Scenario scenario;
        scenario.dxtrade = std::move(dxtrade);
        // Set after the data was moved in, so it replaces a value the test may have given.
        scenario.dxtrade["quote_interval_ms"] = 0;
        auto server = sim::start_dxtrade_server(scenario, {});
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
    }

    // Holds the credentials in plain text. The first load moves them to the keyring, so a run
    // needs a freshly written file, which CliRunner provides.
    std::string config(bool allow_live = false) const {
        return fmt::format("[broker]\nbase_url = \"{}\"\nusername = \"demo\"\n"
                           "password = \"demo-pass\"\n[account]\nallow_live = {}\n",
                           server_->base_url(), allow_live);
    }

    // "METHOD target body" of every trading request the platform received so far.
    std::vector<std::string> trading_requests() const {
        // Turns the simulator's log into texts that can be compared as a list, which checks
        // number, order and content at once. Pre-checks are part of it, so an empty list means
        // that the platform was not even asked about an order.
        std::vector<std::string> out;
        for (const auto& entry : server_->requests()) {
            // The log holds entries of other kinds too.
            if (entry.value("kind", "") != "request") continue;
            const std::string target = entry.value("target", "");
            // Compared by prefix, because the target includes the query: a cancel carries its
            // account and order id there.
            if (!target.starts_with("/api/orders/single") && !target.starts_with("/api/orders/cancel") &&
                !target.starts_with("/api/positions/close") &&
                !target.starts_with("/api/prospectiveMetrics"))
                continue;
            std::string body = entry.value("body", "");
            // The request id is random: keep its shape only.
            const auto at = body.find("\"requestId\":\"gwt-uid-");
            // The text "requestId":" is 13 characters long, so the value starts at at + 13; its
            // own "gwt-uid-" takes 8 more, and the search for the closing quote begins at at + 21.
            // What lies between at + 13 and that quote is replaced, so "gwt-uid-17-ab" becomes
            // "gwt-uid-N-X" and the body can be compared as text.
            if (at != std::string::npos) {
                const auto end = body.find('"', at + 21);
                body.replace(at + 13, end - at - 13, "gwt-uid-N-X");
            }
            // A request without a body, such as the cancel, ends with its target and gets no
            // trailing space.
            out.push_back(entry.value("method", "") + " " + target + (body.empty() ? "" : " " + body));
        }
        return out;
    }

    std::unique_ptr<sim::DxtradeServer> server_;
    CliRunner cli_{true};
};

// The tables whose every run waits out a DXtrade connect: each row is a test of its own, on a
// platform of its own, so that ctest runs the rows side by side. A row's test is named after
// it ("a pipe without --yes" gives a_pipe_without_yes) and prints as its name.
template <typename Row>
class DxtradeTradingRows : public DxtradeTrading, public ::testing::WithParamInterface<Row> {};

// GoogleTest accepts only letters, digits and underscores in a test name and wants the names
// within a suite to differ, so two rows must not be told apart by punctuation alone.
template <typename Row>
std::string row_test_name(const ::testing::TestParamInfo<Row>& info) {
    std::string out;
    for (const char c : std::string_view(info.param.name)) {
        // The cast is needed because isalnum is undefined for a negative char. Other characters
        // become one underscore per group and none at the start: the " --" in "without --yes"
        // gives a single one. An underscore left at the end is removed after the loop.
        if (std::isalnum(static_cast<unsigned char>(c)) != 0) out += c;
        else if (!out.empty() && out.back() != '_') out += '_';
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out;
}

// Compared as text, so the order of the keys matters. A sell of 3 goes out as quantity -3, and the
// request id has the fixed form that trading_requests() puts in.
const std::string k_limit_body =
    R"({"accountId":"default:1102453","directExchange":false,"legs":[{"instrumentId":3491,)"
    R"("positionEffect":"CLOSING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":190.5,)"
    R"("orderSide":"SELL","orderType":"LIMIT","quantity":-3,"requestId":"gwt-uid-N-X",)"
    R"("timeInForce":"GTC"})";
// A market order has no limitPrice key at all, and without --instrument-id the leg has no
// instrumentId either. OPENING is what goes out when no position effect is given.
const std::string k_market_body =
    R"({"accountId":"default:1102453","directExchange":false,"legs":[{"positionEffect":"OPENING",)"
    R"("ratioQuantity":1,"symbol":"MSFT"}],"orderSide":"BUY","orderType":"MARKET",)"
    R"("quantity":0.5,"requestId":"gwt-uid-N-X","timeInForce":"IOC"})";

// The name becomes the test's name through row_test_name, so it has to be unique in its table.
struct OrderRow {
    const char* name;
    std::vector<std::string> args;
    Input input;
    int status;
    const char* err_has;
    // The start of standard output, as the answer goes on with a random request id. Empty means
    // that nothing may be printed.
    const char* out;
    std::vector<std::string> sent;  // the requests it made
    // GoogleTest finds this by argument-dependent lookup and uses it to print the parameter.
    // Without it the output would show the bytes of the struct.
    friend void PrintTo(const OrderRow& row, std::ostream* os) { *os << row.name; }
};

using OrdersReachThePlatformOnlyWhenConfirmed = DxtradeTradingRows<OrderRow>;

TEST_P(OrdersReachThePlatformOnlyWhenConfirmed, Row) {
    const OrderRow& row = GetParam();
    // A platform for this row alone, so its log holds nothing from other rows.
    start();
    const auto result = cli_.run(config(), row.args, row.input);
    EXPECT_EQ(result.status, row.status) << result.err;
    EXPECT_THAT(result.err, HasSubstr(row.err_has));
    if (row.input.kind == Input::terminal) {
        EXPECT_THAT(result.terminal, HasSubstr("Send this order? [y/N] "));
    }
    // Empty needs a comparison of its own, since any output starts with an empty text.
    if (*row.out == '\0') EXPECT_EQ(result.out, "");
    else EXPECT_THAT(result.out, testing::StartsWith(row.out));
    // A sent order is two requests with the same body, the pre-check first. A declined order and a
    // dry run make neither.
    EXPECT_EQ(trading_requests(), row.sent);
}

// The rows also fix that "yes" is taken as well as "y", and that a dry run prints the body it
// would have sent, with the negative quantity of a sell.
INSTANTIATE_TEST_SUITE_P(
    DxtradeTrading, OrdersReachThePlatformOnlyWhenConfirmed,
    ::testing::Values(
        OrderRow{"limit sell with every option",
                 {"sell", "AAPL", "3", "--limit", "190.5", "--tif", "GTC", "--instrument-id",
                  "3491", "--position-effect", "CLOSING", "--yes"},
                 {}, 0,
                 "  Position effect: CLOSING\n  Instrument id:   3491\n"
                 "  Account:         default:1102453 (Paper)\n  Broker:          dxtrade\n",
                 "{\"orderId\":\"700001\",\"requestId\":\"gwt-uid-",
                 {"POST /api/prospectiveMetrics/orders/single " + k_limit_body,
                  "POST /api/orders/single " + k_limit_body}},
        OrderRow{"market buy confirmed on a terminal", {"buy", "MSFT", "0.5", "--tif", "IOC"},
                 {Input::terminal, "yes"}, 0, "",
                 "{\"orderId\":\"700001\",\"requestId\":\"gwt-uid-",
                 {"POST /api/prospectiveMetrics/orders/single " + k_market_body,
                  "POST /api/orders/single " + k_market_body}},
        OrderRow{"declined on a terminal", {"buy", "MSFT", "1"}, {Input::terminal, "no"}, 1,
                 "Not sent.\n", "", {}},
        OrderRow{"a pipe without --yes", {"buy", "MSFT", "1"}, {Input::pipe_y}, 1,
                 "Not sent: there is no terminal to ask on", "", {}},
        OrderRow{"dry run shows the body",
                 {"sell", "AAPL", "3", "--limit", "190.5", "--tif", "GTC", "--instrument-id",
                  "3491", "--position-effect", "CLOSING", "--dry-run"},
                 {}, 0,
                 "  Order body:      {\"accountId\":\"default:1102453\",\"directExchange\":false,"
                 "\"legs\":[{\"instrumentId\":3491,\"positionEffect\":\"CLOSING\","
                 "\"ratioQuantity\":1,\"symbol\":\"AAPL\"}],\"limitPrice\":190.5,\"orderSide\":"
                 "\"SELL\",\"orderType\":\"LIMIT\",\"quantity\":-3,\"requestId\":\"gwt-uid-",
                 "", {}}),
    row_test_name<OrderRow>);

struct CancelCloseRow {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* out;
    const char* err_has;
    // Not looked at for the row "order refused by the platform", where only the number of requests
    // is checked.
    std::vector<std::string> sent;
    friend void PrintTo(const CancelCloseRow& row, std::ostream* os) { *os << row.name; }
};

using CancelCloseAndRefusals = DxtradeTradingRows<CancelCloseRow>;

TEST_P(CancelCloseAndRefusals, Row) {
    const CancelCloseRow& row = GetParam();
    // Set for all rows, but it changes only the answer to an order. The cancel and close rows
    // still get the platform's normal answers.
    start({{"answers", {{"order", {{"status", 500}, {"body", "busy"}}}}}});
    const auto result = cli_.run(config(), row.args);
    EXPECT_EQ(result.status, row.status) << result.err;
    // The answer's request id is random too.
    std::string out = result.out;
    // Replaces the id up to its closing quote. Output without an id, such as that of a cancel or a
    // refusal, stays as it is.
    if (const auto at = out.find("gwt-uid-"); at != std::string::npos)
        out.replace(at, out.find('"', at) - at, "gwt-uid-N-X");
    EXPECT_EQ(out, row.out);
    EXPECT_THAT(result.err, HasSubstr(row.err_has));
    const auto sent = trading_requests();
    // The row is picked by its name, so renaming it in the table means changing this text as well.
    if (std::string(row.name) == "order refused by the platform") {
        // A third request would mean that the refused order had been sent again.
        EXPECT_EQ(sent.size(), 2u);  // pre-check and the refused order
    } else {
        EXPECT_EQ(sent, row.sent);
    }
}

// The order CH-9 was not seen at connect, so its summary has only the id and the cancel still goes
// out; for IBKR an order that TWS does not list is refused. The colon of the account id is written
// as %3A in the query. A close by symbol finds the position code itself, while --code picks the
// position directly.
INSTANTIATE_TEST_SUITE_P(
    DxtradeTrading, CancelCloseAndRefusals,
    ::testing::Values(
        CancelCloseRow{"cancel", {"cancel", "CH-9", "--yes"}, 0,
                       "{\"orderChainId\":\"CH-9\",\"status\":\"OK\"}\n",
                       "Cancel to send:\n  Order id:        CH-9\n",
                       {"DELETE /api/orders/cancel?accountId=default%3A1102453&orderChainId=CH-9"}},
        CancelCloseRow{"cancel on a pipe", {"cancel", "CH-9"}, 1, "",
                       "Not sent: there is no terminal", {}},
        CancelCloseRow{"cancel of an order seen at connect", {"cancel", "9001", "--dry-run"}, 0,
                       "",
                       "  Order id:        9001\n  Symbol:          NVDA\n  Side:            BUY\n"
                       "  Quantity:        50\n  Type:            LIMIT\n  Price:           118.5\n",
                       {}},
        // The platform gives a sell's quantity as negative; the summary shows it as orders does.
        CancelCloseRow{"cancel of a sell seen at connect", {"cancel", "9002", "--dry-run"}, 0,
                       "",
                       "  Side:            SELL\n  Quantity:        40\n  Type:            STOP\n"
                       "  Price:           395\n",
                       {}},
        CancelCloseRow{"close by symbol", {"close", "TSLA", "--yes"}, 0,
                       "{\"requestId\":\"gwt-uid-N-X\",\"status\":\"OK\"}\n",
                       "  Position code:   P-TSLA-1\n",
                       {R"(POST /api/positions/close {"positionKey":{"accountId":"default:1102453",)"
                        R"("positionCode":"P-TSLA-1","symbol":"TSLA"},"requestId":"gwt-uid-N-X"})"}},
        CancelCloseRow{"close by code", {"close", "AAPL", "--code", "P-AAPL-2", "--yes"}, 0,
                       "{\"requestId\":\"gwt-uid-N-X\",\"status\":\"OK\"}\n",
                       "  Position code:   P-AAPL-2\n",
                       {R"(POST /api/positions/close {"positionKey":{"accountId":"default:1102453",)"
                        R"("positionCode":"P-AAPL-2","symbol":"AAPL"},"requestId":"gwt-uid-N-X"})"}},
        CancelCloseRow{"close of no position", {"close", "NVDA", "--yes"}, 1, "",
                       "Close failed: No open position in NVDA\n", {}},
        CancelCloseRow{"close dry run", {"close", "TSLA", "--dry-run"}, 0, "",
                       "Dry run: nothing was sent.\n", {}},
        CancelCloseRow{"order refused by the platform", {"buy", "AAPL", "1", "--yes"}, 1, "",
                       "Order failed: HTTP error: HTTP 500 from ", {}}),
    row_test_name<CancelCloseRow>);

struct GuardRow {
    const char* name;
    std::vector<std::string> args;
    friend void PrintTo(const GuardRow& row, std::ostream* os) { *os << row.name; }
};

using LiveAccountGuardRefusesBeforeAnyOrder = DxtradeTradingRows<GuardRow>;

TEST_P(LiveAccountGuardRefusesBeforeAnyOrder, Row) {
    json live = sim::demo_dxtrade();
    // All accounts are made live, so it does not matter which one is current after the login. The
    // reference is needed to change the data itself and not a copy.
    for (auto& account : live["accounts"]) account["paperMoney"] = false;
    start(live);
    const auto result = cli_.run(config(false), GetParam().args);
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, HasSubstr("Connection failed: "));
    EXPECT_THAT(result.err, Not(HasSubstr("to send:")));
    // Not even a pre-check went out. The vector type is written out because a bare {} cannot be
    // passed to the macro.
    EXPECT_EQ(trading_requests(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(DxtradeTrading, LiveAccountGuardRefusesBeforeAnyOrder,
                         ::testing::Values(GuardRow{"buy", {"buy", "AAPL", "1", "--yes"}},
                                           GuardRow{"close", {"close", "AAPL", "--yes"}},
                                           GuardRow{"cancel", {"cancel", "CH-1", "--yes"}}),
                         row_test_name<GuardRow>);

// A platform of its own per run, so that runs of several seconds each go side by side.
struct Platform {
    std::unique_ptr<sim::DxtradeServer> server;

    // Throws where the fixture uses ASSERT, because a fatal assertion returns from the function
    // and a constructor cannot do that.
    explicit Platform(json dxtrade) {
        sim::Scenario scenario;
        scenario.dxtrade = std::move(dxtrade);
        // Keeps an interval given with the data, unlike DxtradeTrading::start, which sets it in
        // any case.
        if (!scenario.dxtrade.contains("quote_interval_ms")) scenario.dxtrade["quote_interval_ms"] = 0;
        auto started = sim::start_dxtrade_server(scenario, {});
        if (!started) throw std::runtime_error(started.error());
        server = std::move(*started);
    }

    // `account_section` is put directly after allow_live and so belongs to [account]. It must be
    // made of whole lines, as in id = "default:1102454" with its line end.
    std::string config(const std::string& account_section = "", bool allow_live = false) const {
        return fmt::format("[broker]\nbase_url = \"{}\"\nusername = \"demo\"\n"
                           "password = \"demo-pass\"\n[account]\nallow_live = {}\n{}",
                           server->base_url(), allow_live, account_section);
    }

    // How many requests reached `path` (the query left aside).
    int reached(std::string_view path) const {
        // The path must match exactly once the query is cut off. A pre-check at
        // /api/prospectiveMetrics/orders/single does not count for /api/orders/single, while a
        // cancel counts whatever its query holds. A target without "?" is compared whole.
        int n = 0;
        for (const auto& entry : server->requests()) {
            const std::string target = entry.value("target", "");
            if (entry.value("kind", "") == "request" && target.substr(0, target.find('?')) == path) ++n;
        }
        return n;
    }

    // The bodies of the orders that reached the platform.
    std::vector<std::string> order_bodies() const {
        // Leaves the pre-checks out, since they go to another target. What remains are the orders
        // themselves, in the order in which they were logged.
        std::vector<std::string> out;
        for (const auto& entry : server->requests())
            if (entry.value("target", "") == "/api/orders/single") out.push_back(entry.value("body", ""));
        return out;
    }
};

// Sends `sig` once standard error holds `marker`.
test::ProcessOptions signal_when(std::string marker, int sig) {
    test::ProcessOptions options;
    // The same once-only sending as in interrupt_when, but it watches standard error, where the
    // CLI reports its requests, and takes the signal as a parameter.
    options.on_error = [marker, sig, sent = false](const std::string& err, int pid) mutable {
        if (!sent && err.find(marker) != std::string::npos) {
            sent = true;
            ::kill(pid, sig);
        }
    };
    return options;
}

// Every order, cancel and close reaches the platform once, whatever the platform does with it,
// and what became of it is said as it is or as unknown (status 3).
TEST_F(DxtradeTrading, EachRequestReachesThePlatformOnceAndItsOutcomeIsTold) {
    const std::string placed = "The order may have been placed: check with `qvdesk-cli orders`.\n";
    const struct {
        const char* name;
        // The fault for one endpoint. It becomes the "answers" part of a platform that serves this
        // row alone.
        json answers;
        std::vector<std::string> args;
        int signal;  // sent once the order goes out; 0 for none
        // The endpoint whose requests are counted, apart from any pre-check.
        const char* path;
        // 1 when the platform gave a clear answer, a redirect included, that the request was not
        // carried out; 3 when the request may have been carried out but no usable answer came
        // back.
        int status;
        std::string err_has;  // {base} filled in
        const char* out;
    } cases[] = {
        {"an order on a connection that drops when reused",
         {{"order", {{"fault", "drop_reused"}}}}, {"buy", "AAPL", "1", "--yes"}, 0,
         "/api/orders/single", 0, "[order] POST {base}/api/orders/single (order)\n",
         "{\"orderId\":\"700001\",\"requestId\":"},
        {"an order whose connection closes once it was read", {{"order", {{"fault", "close"}}}},
         {"buy", "AAPL", "1", "--yes"}, 0, "/api/orders/single", 3,
         "Outcome unknown: no answer from the platform: Empty reply from server. " + placed, ""},
        {"an order whose answer is cut short", {{"order", {{"fault", "cut"}}}},
         {"buy", "AAPL", "1", "--yes"}, 0, "/api/orders/single", 3,
         "Outcome unknown: the platform's answer (HTTP 200) was cut short: ", ""},
        {"an order redirected to the login page",
         {{"order", {{"status", 302}, {"headers", {{"Location", "/login"}}}, {"body", "<html>"}}}},
         {"buy", "AAPL", "1", "--yes"}, 0, "/api/orders/single", 1,
         "Order failed: HTTP error: HTTP 302 from {base}/api/orders/single: a redirect to /login, "
         "not followed\n",
         ""},
        {"an order redirected to itself",
         {{"order", {{"status", 307}, {"headers", {{"Location", "/api/orders/single"}}}}}},
         {"sell", "AAPL", "1", "--yes"}, 0, "/api/orders/single", 1,
         "Order failed: HTTP error: HTTP 307 from {base}/api/orders/single: a redirect to "
         "/api/orders/single, not followed\n",
         ""},
        {"a success that is no order answer", {{"order", {{"body", "<html>Sign in</html>"}}}},
         {"buy", "AAPL", "1", "--yes"}, 0, "/api/orders/single", 3,
         "Outcome unknown: the platform answered HTTP 200 with no JSON answer: <html>Sign "
         "in</html>. " + placed,
         ""},
        {"SIGINT while the order waits", {{"order", {{"fault", "stall"}}}},
         {"buy", "AAPL", "1", "--yes"}, SIGINT, "/api/orders/single", 3,
         "Outcome unknown: stopped by SIGINT while waiting for the broker's answer. " + placed, ""},
        {"SIGTERM while the order waits", {{"order", {{"fault", "stall"}}}},
         {"buy", "AAPL", "1", "--yes"}, SIGTERM, "/api/orders/single", 3,
         "Outcome unknown: stopped by SIGTERM while waiting for the broker's answer. " + placed, ""},
        {"a cancel whose connection closes", {{"cancel", {{"fault", "close"}}}},
         {"cancel", "CH-9", "--yes"}, 0, "/api/orders/cancel", 3,
         "Outcome unknown: no answer from the platform: Empty reply from server. The order CH-9 "
         "may have been cancelled: check with `qvdesk-cli orders`.\n",
         ""},
        {"a cancel redirected", {{"cancel", {{"status", 301}, {"headers", {{"Location", "/x"}}}}}},
         {"cancel", "CH-9", "--yes"}, 0, "/api/orders/cancel", 1,
         "Cancel failed: HTTP error: HTTP 301 from {base}/api/orders/cancel?accountId=default%3A"
         "1102453&orderChainId=CH-9: a redirect to /x, not followed\n",
         ""},
        {"a close whose answer is cut short", {{"close", {{"fault", "cut"}}}},
         {"close", "TSLA", "--yes"}, 0, "/api/positions/close", 3,
         "The position P-TSLA-1 may have been closed: check with `qvdesk-cli positions` and "
         "`qvdesk-cli orders`.\n",
         ""},
    };
    // Declared before `runs`, so it is destroyed after it. A future from std::async waits for its
    // task when destroyed, and the servers therefore stay up until all runs have ended, even if
    // the test is left early.
    std::vector<std::unique_ptr<Platform>> platforms;
    std::vector<std::future<CliRun>> runs;
    // All rows are started before the first result is fetched, so their waits overlap instead of
    // adding up.
    for (const auto& row : cases) {
        platforms.push_back(std::make_unique<Platform>(json{{"answers", row.answers}}));
        const std::string config = platforms.back()->config();
        // The CLI reports an order as "[order] POST .../api/orders/single (order)" on standard
        // error. Waiting for the end of that line keeps the signal from coming during the connect
        // or the pre-check.
        test::ProcessOptions options =
            row.signal != 0 ? signal_when("(order)\n", row.signal) : test::ProcessOptions{};
        // Config, arguments and options are copied into the task, because the first and last of
        // them end with this pass of the loop. The CliRunner is made inside the task, so threads
        // share no run counter, directory or keyring.
        runs.push_back(std::async(std::launch::async, [config, args = row.args, options] {
            return CliRunner(true).run(config, args, {}, options);
        }));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& row = cases[i];
        SCOPED_TRACE(row.name);
        // Waits for this row's run; an exception thrown in the task comes out here. The checks are
        // made on the test's own thread, where SCOPED_TRACE applies.
        const CliRun result = runs[i].get();
        const std::string base = platforms[i]->server->base_url();
        std::string err_has = row.err_has;
        // The address is known only once the server runs, so the table holds a mark of 6
        // characters instead. The first one in a text is replaced, and no row has more than one.
        if (const auto at = err_has.find("{base}"); at != std::string::npos) err_has.replace(at, 6, base);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, row.status) << result.err;
        EXPECT_THAT(result.err, HasSubstr(err_has));
        if (*row.out == '\0') EXPECT_EQ(result.out, "");
        else EXPECT_THAT(result.out, testing::StartsWith(row.out));
        // A signal may come before the request is out: at most once is all there is to say.
        if (row.signal != 0) {
            EXPECT_LE(platforms[i]->reached(row.path), 1);
        } else {
            // Exactly one also rules out a second try after a lost answer and a followed redirect:
            // the order redirected to itself would count 2 if the CLI went along with it.
            EXPECT_EQ(platforms[i]->reached(row.path), 1);
        }
    }
}

// The account a request goes to is the one the summary shows and the guard checked; when the
// configured one could not be selected, trading refuses and reports say so and go on.
TEST_F(DxtradeTrading, AConfiguredAccountThatCouldNotBeSelected) {
    // default:1102453 is current at login, default:1102454 the configured target.
    const auto accounts = [](bool current_paper, bool target_paper) {
        // Account 0 is the one the session starts on and account 1 the one the config asks for, so
        // the two flags describe where the switch comes from and where it goes.
        json data = sim::demo_dxtrade();
        data["accounts"][0]["paperMoney"] = current_paper;
        data["accounts"][1]["paperMoney"] = target_paper;
        return data;
    };
    const auto with_fault = [](json data, const char* fault, json value) {
        // Sets the whole "faults" object to this single fault. `data` is a copy, so the accounts
        // of other rows are not affected.
        data["faults"] = {{fault, std::move(value)}};
        return data;
    };
    const std::string target = "id = \"default:1102454\"\n";
    // The platform says no to the switch, and the message gives its status.
    const std::string refused =
        "the configured account default:1102454 could not be selected: the platform answered "
        "the switch with HTTP 403; the current account is default:1102453\n";
    // Here the switch itself was answered without an error, and the failure shows only in which
    // account is current afterwards. A good status alone is therefore not enough.
    const std::string ignored =
        "the configured account default:1102454 could not be selected: after the switch the "
        "platform's current account is default:1102453\n";
    // When the session stays on a live account, the guard stops the run as early as the connect.
    // On a paper account the connect succeeds, and the command itself refuses because the account
    // is not the configured one, for a dry run as well.
    const struct {
        const char* name;
        json platform;
        std::vector<std::string> args;
        int status;
        std::string err_has;
        const char* out_has;
    } cases[] = {
        {"paper target, switch refused", with_fault(accounts(true, true), "switch_status", 403),
         {"buy", "AAPL", "1", "--yes"}, 1, "Order failed: " + refused, ""},
        {"paper target, switch ignored", with_fault(accounts(true, true), "switch_ignored", true),
         {"sell", "AAPL", "1", "--dry-run"}, 1, "Order failed: " + ignored, ""},
        {"live target, switch refused", with_fault(accounts(true, false), "switch_status", 403),
         {"close", "TSLA", "--yes"}, 1, "Close failed: " + refused, ""},
        {"live target, switch ignored", with_fault(accounts(true, false), "switch_ignored", true),
         {"cancel", "9001", "--yes"}, 1, "Cancel failed: " + ignored, ""},
        {"paper target from a live account, switch refused",
         with_fault(accounts(false, true), "switch_status", 403), {"buy", "AAPL", "1", "--yes"}, 1,
         "Connection failed: live account guard: account default:1102453 is not a paper account",
         ""},
        {"a report goes on", with_fault(accounts(true, false), "switch_status", 403), {"status"}, 0,
         "Warning: " + refused, "Account:  default:1102453"},
        {"the target selected", accounts(true, true), {"buy", "AAPL", "1", "--yes"}, 0,
         "  Account:         default:1102454 (Paper)\n", "{\"orderId\":\"700001\""},
    };
    // As in the test above, the servers are declared first so that they outlive the runs.
    std::vector<std::unique_ptr<Platform>> platforms;
    std::vector<std::future<CliRun>> runs;
    for (const auto& row : cases) {
        platforms.push_back(std::make_unique<Platform>(row.platform));
        const std::string config = platforms.back()->config(target);
        runs.push_back(std::async(std::launch::async, [config, args = row.args] {
            return CliRunner(true).run(config, args);
        }));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& row = cases[i];
        SCOPED_TRACE(row.name);
        const CliRun result = runs[i].get();
        EXPECT_EQ(result.status, row.status) << result.err;
        EXPECT_THAT(result.err, HasSubstr(row.err_has));
        EXPECT_THAT(result.out, HasSubstr(row.out_has));
        const Platform& platform = *platforms[i];
        // Requests that would change something at the platform. Pre-checks are not in the sum.
        const int acted = platform.reached("/api/orders/single") +
                          platform.reached("/api/orders/cancel") +
                          platform.reached("/api/positions/close");
        // The report is named besides the status because it ends with 0 like a sent order, and
        // must still have sent nothing.
        if (row.status != 0 || row.args[0] == "status") {
            EXPECT_EQ(acted, 0);
        } else {
            const auto bodies = platform.order_bodies();
            // One order and no more, and its accountId is the configured account, not the one
            // current at login. As the first key of the body it can be checked by the start of the
            // text.
            ASSERT_EQ(bodies.size(), 1u);
            EXPECT_THAT(bodies[0], testing::StartsWith(R"({"accountId":"default:1102454",)"));
        }
    }
}

struct LookupRow {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* out;  // all of standard output
    const char* err_has;
    friend void PrintTo(const LookupRow& row, std::ostream* os) { *os << row.name; }
};

using SearchAndInstrument = DxtradeTradingRows<LookupRow>;

TEST_P(SearchAndInstrument, Row) {
    const LookupRow& row = GetParam();
    start();
    const auto result = cli_.run(config(), row.args);
    EXPECT_EQ(result.status, row.status) << result.err;
    // The whole output is compared, so a failed lookup has to leave standard output empty and give
    // its reason on standard error.
    EXPECT_EQ(result.out, row.out);
    EXPECT_THAT(result.err, HasSubstr(row.err_has));
}

// A search matches part of a symbol, as "TS" finds TSLA, and finding nothing is still a success.
// An instrument that does not exist is the platform's 404 and ends with status 1.
INSTANTIATE_TEST_SUITE_P(
    DxtradeTrading, SearchAndInstrument,
    ::testing::Values(
        LookupRow{"search", {"search", "TS"}, 0,
                  "Id           Name       Type           Description\n"
                  "--------------------------------------------------\n"
                  "4118         TSLA       STOCK          Tesla, Inc.\n",
                  ""},
        LookupRow{"search without matches", {"search", "nothing like it"}, 0,
                  "No matches for nothing like it.\n", ""},
        LookupRow{"instrument", {"instrument", "AAPL"}, 0,
                  "id: 3491\nsymbol: AAPL\ndescription: Apple Inc.\ntype: STOCK\ncurrency: USD\n"
                  "precision: 2\npriceIncrement: 0.01\nlotSize: 1\nopen: true\n",
                  ""},
        LookupRow{"instrument not found", {"instrument", "NOPE"}, 1, "",
                  "Instrument lookup failed: HTTP error: HTTP 404 from "}),
    row_test_name<LookupRow>);

TEST_F(DxtradeTrading, InstrumentAsJson) {
    start();
    // The symbol is typed in lower case here, and the answer has it in the platform's own
    // spelling, AAPL.
    const auto info = cli_.run(config(), {"instrument", "aapl", "--format", "json"});
    const json doc = json::parse(info.out);
    EXPECT_EQ(doc["symbol"], "AAPL");
    EXPECT_EQ(doc["lotSize"], 1.0);
    EXPECT_EQ(doc["open"], true);
    EXPECT_TRUE(doc["subtype"].is_null());
}

TEST_F(DxtradeTrading, WatchPrintsPushedOrdersAsJsonLinesAndEndsOnSigint) {
    // Pushed when the account switch of connect arrives, so after the initial collection.
    start({{"history",
            {{"early_orders",
              json::array({{{"orderId", "E-1"}, {"type", "LIMIT"}, {"status", "WORKING"},
                            {"quantity", 2},
                            {"legs", json::array({{{"instrument", "NVDA"}, {"price", 120.5},
                                                   {"quantity", 2}}})}}})}}}});
    // The run gets its SIGINT once the pushed order is printed, so the order must have reached
    // standard output while the watch was still going.
    const auto result = cli_.run(config(), {"watch", "--format", "json", "--quotes", "AAPL,MSFT"},
                                 {}, interrupt_when(R"("orderId":"E-1")"));
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0) << result.err;
    // Only the first line is parsed. It has to be the pushed order already, so nothing else may be
    // printed before it.
    const json line = json::parse(result.out.substr(0, result.out.find('\n')));
    EXPECT_EQ(line["event"], "orders");
    EXPECT_EQ(line["accountId"], "default:1102453");
    EXPECT_EQ(line["orders"][0]["orderId"], "E-1");
    EXPECT_EQ(line["orders"][0]["legs"][0]["price"], 120.5);
    // The quote subscription went out.
    bool subscribed = false;
    // The body is compared as text, with the symbols in the order given to --quotes. If there were
    // several such requests, the last one would decide.
    for (const auto& entry : server_->requests())
        if (entry.value("target", "") == "/api/marketdata")
            subscribed = entry.value("body", "") == R"({"symbolsToAdd":["AAPL","MSFT"],"symbolsToRemove":[]})";
    EXPECT_TRUE(subscribed);
}

}  // namespace
}  // namespace qvdesk
