/*
 * Checks the exact text of each kind of error and how the debug switches follow the QVDESK_DEBUG
 * variable. The switch is read once and then cached, so one process can observe only one setting.
 * The table test therefore starts this same binary again for each row, filtered to ChildReport,
 * and reads the switches from the child's output. A marker variable, k_debug_child, tells the
 * roles apart: ChildReport skips without it, the parent test skips with it.
 */
#include "qvdesk/core/error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/debug_switch.hpp"
#include "support/process.hpp"

namespace qvdesk {
namespace {

TEST(Error, DisplayTexts) {
    // The guard rows show the paper flag as None, Some(false) or Some(true), so an unknown flag
    // stays distinct from a false one. An HTTP status with an empty body keeps the closing colon
    // and space.
    const struct {
        const char* name;
        Error error;
        const char* text;
    } cases[] = {
        {"config", Error::config("x"), "config error: x"},
        {"login", Error::login_failed("bad"), "login failed: bad"},
        {"http", Error::http("t"), "HTTP error: t"},
        {"websocket", Error::websocket("closed"), "WebSocket error: closed"},
        {"json", Error::json("eof"), "JSON error: eof"},
        {"io", Error::io("Broken pipe"), "IO error: Broken pipe"},
        {"guard, paper flag unknown", Error::live_account_guard("A1", std::nullopt),
         "live account guard: account A1 is not a paper account (paperMoney=None). Set "
         "allow_live = true to trade on live accounts."},
        {"guard, live account", Error::live_account_guard("U9", false),
         "live account guard: account U9 is not a paper account (paperMoney=Some(false)). Set "
         "allow_live = true to trade on live accounts."},
        {"guard, paper flag true", Error::live_account_guard("D2", true),
         "live account guard: account D2 is not a paper account (paperMoney=Some(true)). Set "
         "allow_live = true to trade on live accounts."},
        {"HTTP status", http_status_error(404, "https://x/api?a=1", "nope"),
         "HTTP error: HTTP 404 from https://x/api?a=1: nope"},
        {"HTTP status, unreadable body", http_status_error(500, "https://x/", ""),
         "HTTP error: HTTP 500 from https://x/: "},
        {"transport", http_transport_error("Couldn't connect to server"),
         "HTTP error: Couldn't connect to server"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.error.to_string(), row.text);
    }
}

// The child mode of DebugSwitch.FollowsEnvironmentOnce: prints the three switches.
TEST(DebugSwitch, ChildReport) {
    if (std::getenv(test::k_debug_child) == nullptr) GTEST_SKIP() << "run by the parent";
    std::printf("switches=%d%d%d\n", debug_enabled(DebugArea::state),
                debug_enabled(DebugArea::dxtrade_session), debug_enabled(DebugArea::push_decoding));
}

TEST(DebugSwitch, FollowsEnvironmentOnce) {
    if (std::getenv(test::k_debug_child) != nullptr) GTEST_SKIP() << "child mode";
    // On Linux this link leads to the running executable, so the child is the same build whatever
    // the working directory.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // Presence counts, not content: an empty value and "0" both switch debugging on. A value that
    // is not valid UTF-8 counts as off, including a lead byte without its continuation and a
    // surrogate encoded in three bytes.
    const struct {
        const char* name;
        std::optional<std::string> value;
        bool enabled;
    } cases[] = {
        {"unset", std::nullopt, false},
        {"empty", "", true},
        {"zero", "0", true},
        {"text", "yes please \xC3\xA9", true},
        {"not UTF-8", "\xFF", false},
        {"truncated sequence", "a\xC3", false},
        {"encoded surrogate", "\xED\xA0\x80", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Removes any value inherited from the calling shell; otherwise the "unset" row would
        // depend on who runs the tests.
        test::ProcessOptions options{.unset_env = {"QVDESK_DEBUG"}};
        options.env[test::k_debug_child] = "1";
        if (row.value) options.env["QVDESK_DEBUG"] = *row.value;
        const auto child =
            test::run_process(self, {"--gtest_filter=DebugSwitch.ChildReport"}, options);
        EXPECT_EQ(child.status, 0) << child.err;
        // A skipped child would also exit with 0, so the printed line is what proves the report
        // ran. All three areas must agree.
        EXPECT_THAT(child.out, ::testing::HasSubstr(row.enabled ? "switches=111" : "switches=000"));
    }
}

// In a process of its own: the first reading of the switch is the one under test.
TEST(DebugSwitch, IsReadOnceAcrossThreads) {
    QVDESK_TEST_IN_DEBUG_CHILD();
    ::unsetenv("QVDESK_DEBUG");
    std::vector<std::thread> threads;
    // Starts at -1 so that a thread that never stored its reading differs from one that read
    // false. Each thread writes only its own element.
    std::vector<int> seen(8, -1);
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = debug_enabled(DebugArea::push_decoding); });
    // All threads must be done before seen is read, and before the setenv below, which must not
    // run while another thread reads the environment.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(seen, std::vector<int>(8, 0));

    ::setenv("QVDESK_DEBUG", "1", 1);
    EXPECT_FALSE(debug_enabled(DebugArea::push_decoding));  // cached
    ::unsetenv("QVDESK_DEBUG");
}

}  // namespace
}  // namespace qvdesk
