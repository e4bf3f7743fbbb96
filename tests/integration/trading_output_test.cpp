// An order or cancel that went out while standard output cannot be written (a full disk): the
// run fails, and the broker's answer still reaches the user, on standard error, so nobody sends
// the same order twice believing the first never left.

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

TEST(TradingOutput, AnAnswerStandardOutputDidNotTakeGoesToStandardError) {
    auto scenario = sim::load_scenario(QVDESK_SOURCE_DIR "/tools/sim/scenarios/streaming.json");
    ASSERT_TRUE(scenario) << scenario.error();
    auto server = sim::TwsServer::start(std::move(*scenario), {});
    ASSERT_TRUE(server) << server.error();
    test::TempDir dir;

    const struct {
        std::vector<std::string> args;
        const char* answer;
    } cases[] = {
        // streaming.json: the first free order id is 500; order 42 is working.
        {{"buy", "AAPL", "1", "--limit", "100", "--yes"}, "Order 500 submitted\n"},
        {{"cancel", "42", "--yes"}, "Order 42 cancelled\n"},
    };
    int client_id = 4100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        const std::string config = dir.write(
            fmt::format("c{}.toml", client_id),
            fmt::format("[broker]\nbroker_type = \"ibkr\"\nbase_url = \"tws://sim\"\n"
                        "gateway_address = \"127.0.0.1:{}\"\nclient_id = {}\n",
                        (*server)->port(), client_id));
        ++client_id;
        std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" >/dev/full", QVDESK_CLI_PATH,
                                         "-c", config};
        args.insert(args.end(), c.args.begin(), c.args.end());
        test::ProcessOptions options;
        options.unset_env = {"QVDESK_DEBUG"};
        options.timeout = std::chrono::seconds(60);
        const auto result = test::run_process("/bin/sh", args, options);
        ASSERT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_THAT(result.err,
                    HasSubstr(std::string("Sent, but standard output did not take the broker's "
                                          "answer: ") +
                              c.answer + "Failed to write standard output: No space left on "
                                         "device\n"));
    }
}

}  // namespace
}  // namespace qvdesk
