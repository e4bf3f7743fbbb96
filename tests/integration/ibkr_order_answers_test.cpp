// What the user sees of an IBKR order, cancel or lookup when TWS answers in one of the ways it
// can: the real qvdesk-cli against the simulator, one simulator per row (the rows run at once;
// the silent ones wait out the product's 30 s bound). What matters is what reached TWS (each
// order exactly once), the line shown and the exit status: 0 taken, 1 refused or failed, 3 sent
// with an outcome nobody knows.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sim/scenario.hpp"
#include "sim/tws_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qvdesk {
namespace {

using ::testing::HasSubstr;

// A paper account with AAPL (two listings) and no orders; `extra` adds scenario keys.
std::string scenario_json(const std::string& extra) {
    // `extra` is pasted in as text after a comma, so it must be complete key and value pairs
    // without a leading comma; empty adds nothing. The next_valid_id of 500 is the order number
    // that the expected messages and books below use.
    return R"js({"accounts": ["DU5550001"], "next_valid_id": 500,
        "contracts": [{"con_id": 265598, "symbol": "AAPL", "long_name": "APPLE INC"},
                      {"con_id": 38708077, "symbol": "AAPL", "primary_exchange": "MEXI",
                       "long_name": "APPLE INC (MEXI)"}])js" +
           (extra.empty() ? "" : ", " + extra) + "}";
}

// Puts the two views of one run side by side: what the process printed and returned, and what the
// simulator received. If the setup fails, `result.err` holds the reason, `sent` stays 0 and `book`
// stays empty.
struct CliRun {
    test::ProcessResult result;
    std::size_t sent = 0;                // place-order messages the simulator read
    std::vector<std::string> book;       // "id status" of every order in its book
};

// Serves `extra` on a simulator of its own and runs qvdesk-cli with `args` against it.
CliRun run_against(const std::string& extra, const std::vector<std::string>& args) {
    CliRun run;
    auto scenario = sim::parse_scenario(scenario_json(extra), "row");
    if (!scenario) {
        // Handed back as text because this function runs on worker threads; the tests print `err`
        // beside a status that does not match.
        run.result.err = scenario.error();
        return run;
    }
    auto server = sim::TwsServer::start(std::move(*scenario), {});
    if (!server) {
        run.result.err = server.error();
        return run;
    }
    // A directory for each run serves as its HOME and holds its config, so rows running at once
    // share no files.
    test::TempDir dir;
    const std::string config = dir.write(
        "c.toml", fmt::format("[broker]\nbroker_type = \"ibkr\"\nbase_url = \"tws://sim\"\n"
                              "gateway_address = \"127.0.0.1:{}\"\n[account]\nallow_live = false\n",
                              (*server)->port()));
    // The config option goes ahead of the subcommand, which is the first element of `args`.
    std::vector<std::string> command = {"-c", config};
    command.insert(command.end(), args.begin(), args.end());
    test::ProcessOptions options;
    options.env["HOME"] = dir.path().string();
    options.unset_env = {"QVDESK_DEBUG"};
    // Well above the 30 s that a silent row waits, so a timeout here means the program hung.
    options.timeout = std::chrono::seconds(120);
    run.result = test::run_process(QVDESK_CLI_PATH, command, options);
    // Read after the process has ended, when it can send nothing more, and while the server still
    // exists.
    run.sent = (*server)->place_order_messages();
    for (const auto& order : (*server)->order_book())
        run.book.push_back(fmt::format("{} {}", order.order_id, order.status));
    return run;
}

// Shared by the rows of the first test, so that what differs between them is the answer from TWS
// alone.
const std::vector<std::string> k_buy = {"buy", "AAPL", "5", "--limit", "150", "--yes"};

TEST(IbkrOrderAnswers, FirstAnswersAndFaultsAsTheUserSeesThem) {
    // Ends the three rows with status 3. It names the order and the command to check it with,
    // since the user must not take the order for unplaced.
    const std::string unknown_tail =
        ". The order 500 may have been placed: check with `qvdesk-cli orders`.\n";
    // `out` and `book` are compared whole, `err_has` as a part of standard error. The book shows
    // why the statuses differ: after a closed connection or silence it holds the order as
    // Submitted, though the user saw no answer, while the plain rejection leaves it empty.
    const struct {
        const char* name;
        std::string extra;
        int status;
        const char* out;
        std::string err_has;
        std::vector<std::string> book;
    } cases[] = {
        {"working", "", 0, "Order 500 submitted\n", "Order to send:\n", {"500 Submitted"}},
        {"held, with a warning first",
         R"("order_answer": {"status": "PreSubmitted", "error_first": true,
             "error": {"code": 399, "text": "Order Message: held until the open"}})",
         0, "Order 500 submitted\n",
         "[ibkr] TWS on order 500: error 399: Order Message: held until the open\n",
         {"500 PreSubmitted"}},
        {"inactive, then the reason",
         R"("order_answer": {"status": "Inactive",
             "error": {"code": 201, "text": "Order rejected - reason: Warning: no trading permissions"}})",
         1, "",
         "Failed to place order: TWS marked order 500 Inactive: error 201: Order rejected - "
         "reason: Warning: no trading permissions\n",
         {"500 Inactive"}},
        {"the reason, then cancelled",
         R"("order_answer": {"status": "Cancelled", "error_first": true,
             "error": {"code": 202, "text": "Order Canceled - reason: outside trading hours"}})",
         1, "",
         "Failed to place order: TWS marked order 500 Cancelled: error 202: Order Canceled - "
         "reason: outside trading hours\n",
         {"500 Cancelled"}},
        {"api-cancelled, then the reason",
         R"("order_answer": {"status": "ApiCancelled",
             "error": {"code": 10148, "text": "cancelled by the API"}})",
         1, "",
         "Failed to place order: TWS marked order 500 ApiCancelled: error 10148: cancelled by the API\n",
         {"500 ApiCancelled"}},
        {"a rejection that says Warning:",
         R"("order_answer": {"error": {"code": 201,
             "text": "Order rejected - reason: Warning: order size above the limit"}})",
         1, "",
         "Failed to place order: error 201: Order rejected - reason: Warning: order size above "
         "the limit\n",
         {}},
        {"closed on receipt", R"("fault": {"kind": "close", "on": 3})", 3, "",
         "Outcome unknown: the TWS connection closed after the order was sent, before TWS "
         "answered" + unknown_tail,
         {"500 Submitted"}},
        {"closed with a word",
         R"("fault": {"kind": "close_with_notice", "on": 3, "code": 1300,
             "text": "TWS socket port has been reset"})",
         3, "",
         "Outcome unknown: the TWS connection closed after the order was sent, before TWS "
         "answered (TWS's last word on the connection: error 1300: TWS socket port has been "
         "reset)" + unknown_tail,
         {"500 Submitted"}},
        {"silence", R"("fault": {"kind": "silent", "on": 3})", 3, "",
         "Outcome unknown: no answer from TWS within 30 s of sending the order" + unknown_tail,
         {"500 Submitted"}},
    };
    // launch::async gives each row a thread at once. With the default policy a row could be
    // deferred until get() and the rows would run one after another. std::async copies the
    // arguments, so the threads do not depend on the table.
    std::vector<std::future<CliRun>> runs;
    for (const auto& row : cases)
        runs.push_back(std::async(std::launch::async, run_against, row.extra, k_buy));
    // Results are collected in table order, whichever run ends first, so run i belongs to row i.
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const auto& row = cases[i];
        SCOPED_TRACE(row.name);
        const CliRun run = runs[i].get();
        EXPECT_FALSE(run.result.timed_out);
        EXPECT_EQ(run.result.status, row.status) << run.result.err;
        EXPECT_EQ(run.result.out, row.out);
        EXPECT_THAT(run.result.err, HasSubstr(row.err_has));
        // Only a definite refusal may say that the order failed. For status 3 the expected text is
        // "Outcome unknown" instead.
        if (row.status == 1) {
            EXPECT_THAT(run.result.err, HasSubstr("Order failed: "));
        }
        // Holds for the closed and silent rows too: a program that sent the order again after
        // losing the answer would show 2 here.
        EXPECT_EQ(run.sent, 1u);
        EXPECT_EQ(run.book, row.book);
    }
}

// A lookup TWS leaves unanswered, or answers only in part, fails and says which.
TEST(IbkrOrderAnswers, UnansweredLookupsFail) {
    // The faults differ in what arrives: nothing at all in the first two rows, and in the third
    // two messages without the end marker.
    const struct {
        const char* name;
        std::string extra;
        std::vector<std::string> args;
        std::string err;  // the last line
    } cases[] = {
        {"silent search", R"("fault": {"kind": "silent", "on": 81})", {"search", "AAP"},
         "Search failed: Symbol search failed: no answer to the symbol search request within 30 s\n"},
        {"silent contract details", R"("fault": {"kind": "silent", "on": 9})",
         {"instrument", "AAPL"},
         "Instrument lookup failed: Contract details failed: no answer to the contract details "
         "request within 30 s\n"},
        {"contract details without their end",
         R"("fault": {"kind": "no_end_marker", "on": 9})", {"instrument", "AAPL", "--format", "json"},
         "Instrument lookup failed: Contract details failed: the answer to the contract details "
         "request stopped after 2 messages without its end marker (30 s of silence)\n"},
    };
    // Each row waits out 30 s of silence; run together they take about 30 s instead of 90.
    std::vector<std::future<CliRun>> runs;
    for (const auto& row : cases)
        runs.push_back(std::async(std::launch::async, run_against, row.extra, row.args));
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const auto& row = cases[i];
        SCOPED_TRACE(row.name);
        const CliRun run = runs[i].get();
        EXPECT_FALSE(run.result.timed_out);
        // Status 1 and not 3, since an unanswered lookup leaves no order in doubt.
        EXPECT_EQ(run.result.status, 1) << run.result.err;
        // The part of an answer that did arrive must not be printed as if it were complete, in
        // JSON either.
        EXPECT_EQ(run.result.out, "");
        // The library's kind word ("config error: ") is the command line's to keep or drop.
        std::string err = run.result.err;
        // 14 is the length of "config error: " with its trailing space. "Search failed: config
        // error: Symbol search failed" becomes "Search failed: Symbol search failed", and text
        // without the word is left alone.
        if (const auto at = err.rfind("config error: "); at != std::string::npos) err.erase(at, 14);
        // Only the end is compared, because connection messages may come before it.
        EXPECT_THAT(err, testing::EndsWith(row.err));
    }
}

}  // namespace
}  // namespace qvdesk
