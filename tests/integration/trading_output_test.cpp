// An order or cancel that went out while standard output cannot be written (a full disk, a pipe
// whose reader is gone): the broker's answer still reaches the user, on standard error, and the
// status says what became of the order, so nobody sends it twice believing the first never left.
// A closed pipe must not end the run by SIGPIPE either.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
using ::testing::Not;

TEST(TradingOutput, AnAnswerStandardOutputDidNotTakeGoesToStandardError) {
    auto scenario = sim::load_scenario(QVDESK_SOURCE_DIR "/tools/sim/scenarios/streaming.json");
    ASSERT_TRUE(scenario) << scenario.error();
    auto server = sim::TwsServer::start(std::move(*scenario), {});
    ASSERT_TRUE(server) << server.error();
    test::TempDir dir;

    // Standard output on /dev/full, or on a pipe whose reading end is closed before the run.
    const std::vector<std::string> full = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full"};
    const std::vector<std::string> closed_pipe = {
        "/usr/bin/python3", "-c",
        "import os, sys\nr, w = os.pipe()\nos.close(r)\nos.dup2(w, 1)\n"
        "os.execv(sys.argv[1], sys.argv[1:])"};
    const struct {
        const std::vector<std::string>& wrapper;
        std::vector<std::string> args;
        const char* line;
    } cases[] = {
        // streaming.json: the first free order id is 500; orders 42 and 77 are working.
        {full, {"buy", "AAPL", "1", "--limit", "100", "--yes"},
         "(No space left on device): Order 500 submitted\n"},
        {full, {"cancel", "42", "--yes"}, "(No space left on device): Order 42 cancelled\n"},
        {closed_pipe, {"buy", "AAPL", "2", "--limit", "100", "--yes"},
         "(Broken pipe): Order 501 submitted\n"},
    };
    int client_id = 4100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string config = dir.write(
            fmt::format("c{}.toml", client_id),
            fmt::format("[broker]\nbroker_type = \"ibkr\"\nbase_url = \"tws://sim\"\n"
                        "gateway_address = \"127.0.0.1:{}\"\nclient_id = {}\n",
                        (*server)->port(), client_id));
        ++client_id;
        std::vector<std::string> args(c.wrapper.begin() + 1, c.wrapper.end());
        args.insert(args.end(), {QVDESK_CLI_PATH, "-c", config});
        args.insert(args.end(), c.args.begin(), c.args.end());
        test::ProcessOptions options;
        options.unset_env = {"QVDESK_DEBUG"};
        options.timeout = std::chrono::seconds(60);
        const auto result = test::run_process(c.wrapper.front(), args, options);
        ASSERT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_THAT(result.err,
                    HasSubstr(std::string("\nSent, but standard output did not take the broker's "
                                          "answer ") + c.line));
        EXPECT_THAT(result.err, Not(HasSubstr("Failed to write standard output")));
    }
}

}  // namespace
}  // namespace qvdesk
