// `qvdesk-cli login` and `logout` against the simulator's DXtrade side. Every sequence runs in
// one `unshare --user --map-root-user`, whose user keyring is private and starts empty.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sim/dxtrade_server.hpp"
#include "support/namespaces.hpp"
#include "support/temp_dir.hpp"

namespace qvdesk {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* k_password = "pa\"ss word";

struct Step {
    std::string out;
    std::string err;
    int status = -1;
};

// Runs `script` under sh in a private keyring: "$0" is the CLI, "$1" the DXtrade config,
// "$2" an IBKR config. Each step ends with `step`, a shell function that records the exit
// status and starts the next step on both streams.
class Login : public ::testing::Test {
protected:
    void SetUp() override { QVDESK_SKIP_WITHOUT_PRIVATE_KEYRING(); }

    void start_sim() {
        sim::Scenario scenario;
        scenario.dxtrade = nlohmann::json::parse(R"({
          "username": "trader", "password": "pa\"ss word", "quote_interval_ms": 0,
          "accounts": [{"id": "acc:1001", "accountCode": "1001", "paperMoney": true,
                        "metrics": {"equity": 10.5}, "positions": [], "orders": []}]})");
        auto started = sim::start_dxtrade_server(scenario, {});
        ASSERT_TRUE(started) << started.error();
        server_ = std::move(*started);
    }

    std::vector<Step> run(const std::string& script, const std::string& stdin_text,
                          const std::string& base_url) {
        const std::string dx = dir_.write("dx.toml", fmt::format("[broker]\nbase_url = \"{}\"\n",
                                                                 base_url));
        const std::string ibkr = dir_.write(
            "ibkr.toml", "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"tws://x\"\n");
        test::ProcessOptions options;
        options.env["HOME"] = dir_.path().string();
        options.unset_env = {"QVDESK_DEBUG"};
        options.stdin_text = stdin_text;
        options.timeout = std::chrono::seconds(120);
        const std::string prelude =
            "step() { s=$?; echo \"@@ $s\"; echo \"@@ $s\" >&2; }; ";
        const auto result = test::run_in_private_keyring(
            "/bin/sh", {"-c", prelude + script, QVDESK_CLI_PATH, dx, ibkr}, options);
        EXPECT_FALSE(result.timed_out);
        return split(result.out, result.err);
    }

    // Cuts both streams at the "@@ <status>" lines.
    static std::vector<Step> split(const std::string& out, const std::string& err) {
        std::vector<Step> steps;
        const auto cut = [&steps](const std::string& text, bool is_out) {
            std::size_t index = 0, at = 0;
            while (at < text.size()) {
                const std::size_t end = text.find('\n', at);
                const std::string line = text.substr(at, end == std::string::npos ? end : end - at + 1);
                at = end == std::string::npos ? text.size() : end + 1;
                if (steps.size() <= index) steps.emplace_back();
                if (line.rfind("@@ ", 0) == 0) {
                    steps[index].status = std::stoi(line.substr(3));
                    ++index;
                    continue;
                }
                (is_out ? steps[index].out : steps[index].err) += line;
            }
        };
        cut(out, true);
        cut(err, false);
        return steps;
    }

    // No file under HOME (configs, anything the runs wrote) holds the password.
    void expect_no_file_holds_the_password() const {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
            if (!entry.is_regular_file()) continue;
            EXPECT_THAT(test::read_file(entry.path()), testing::Not(HasSubstr(k_password)))
                << entry.path();
        }
    }

    test::TempDir dir_;
    std::unique_ptr<sim::DxtradeServer> server_;
};

// login from standard input (CRLF lines too), a report that logs in from the keyring, a
// mistyped login that leaves the working entries alone, logout, and the report that then
// misses the entry.
TEST_F(Login, StoresConfirmsAndRemovesTheCredentials) {
    start_sim();
    const std::string base = server_->base_url();
    const auto steps = run(
        "\"$0\" -c \"$1\" login; step; "
        "\"$0\" -c \"$1\" status --format json </dev/null; step; "
        "printf 'trader\\nwrong\\n' | \"$0\" -c \"$1\" login; step; "
        "\"$0\" -c \"$1\" accounts </dev/null; step; "
        "\"$0\" logout </dev/null; step; "
        "\"$0\" logout </dev/null; step; "
        "\"$0\" -c \"$1\" status </dev/null; step",
        fmt::format("trader\r\n{}\r\n", k_password), base);
    ASSERT_EQ(steps.size(), 7u);

    const Step& login = steps[0];
    EXPECT_EQ(login.status, 0) << login.err;
    EXPECT_EQ(login.out, fmt::format("Logged in to {}: account acc:1001 (1001)\n", base));
    EXPECT_EQ(login.err, fmt::format("Connecting to {}...\n", base));  // no prompt off a terminal

    const Step& report = steps[1];
    EXPECT_EQ(report.status, 0) << report.err;
    const auto doc = nlohmann::json::parse(report.out);
    EXPECT_EQ(doc["currentAccount"]["id"], "acc:1001");
    EXPECT_EQ(doc["metrics"]["equity"], 10.5);

    const Step& mistyped = steps[2];
    EXPECT_EQ(mistyped.status, 1);
    EXPECT_THAT(mistyped.out, IsEmpty());
    EXPECT_THAT(mistyped.err, HasSubstr("Connection failed: login failed: Login failed: {"));
    EXPECT_THAT(mistyped.err,
                HasSubstr("login: not confirmed; the keyring entries were left as they were\n"));

    const Step& still = steps[3];
    EXPECT_EQ(still.status, 0) << still.err;
    EXPECT_THAT(still.out, HasSubstr("acc:1001 (1001) - Paper"));

    for (const Step* logout : {&steps[4], &steps[5]}) {  // the second finds nothing: still fine
        EXPECT_EQ(logout->status, 0) << logout->err;
        EXPECT_EQ(logout->out,
                  "Logged out: the DXtrade user name and password are no longer in the keyring\n");
        EXPECT_THAT(logout->err, IsEmpty());
    }

    const Step& gone = steps[6];
    EXPECT_EQ(gone.status, 1);
    EXPECT_THAT(gone.err, HasSubstr("Connection failed: config error: Failed to load username "
                                    "from keyring: "));

    const nlohmann::json requests = server_->requests();
    std::size_t logins = 0;
    for (const auto& entry : requests)
        if (entry.value("target", "") == "/api/auth/login") ++logins;
    EXPECT_EQ(logins, 4u);  // login, status, the mistyped login, accounts
    for (const Step& step : steps) {
        EXPECT_THAT(step.out, testing::Not(HasSubstr(k_password)));
        EXPECT_THAT(step.err, testing::Not(HasSubstr(k_password)));
        EXPECT_THAT(step.err, testing::Not(HasSubstr("trader")));
    }
    expect_no_file_holds_the_password();
}

// Input that cannot be credentials, and a broker that takes none: status 1, one line saying
// why, and nothing stored (the report after it misses the entry; no connection is tried).
TEST_F(Login, RefusesUnusableInputWithoutStoringAnything) {
    const std::string shared = dir_.file("dx.toml");
    const struct {
        const char* name;
        std::string stdin_text;
        const char* config;
        std::string says;
        const char* before = "";  // shell commands run first
    } cases[] = {
        {"nothing on standard input", "", "$1",
         "login: no user name given (standard input holds the user name and the password, one "
         "line each)\n"},
        {"no password line", "trader\n", "$1",
         "login: no password given (standard input holds the user name and the password, one "
         "line each)\n"},
        {"empty password", "trader\n\n", "$1", "login: the password is empty\n"},
        {"empty user name", "\nsecret\n", "$1", "login: the user name is empty\n"},
        {"endless line", "trader\n" + std::string(5000, 'x'), "$1",
         "login: the password is longer than 4096 bytes\n"},
        {"IBKR config", "trader\nsecret\n", "$2",
         "login: the configured broker is IBKR, which takes no credentials from qvdesk-cli (log "
         "in to TWS or IB Gateway itself)\n"},
        // Refused before anything is read: another user may have named the server.
        {"a config others can write", "trader\nsecret\n", "$1",
         fmt::format("login: {0} could have been changed by another user: {0} is writable by "
                     "group or others, so no password is sent to the base_url it names. Run "
                     "`chmod go-w {0}` and try again.\n",
                     shared),
         "chmod o+w \"$1\"; "},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto steps = run(fmt::format("{}\"$0\" -c \"{}\" login; step; chmod go-w \"$1\"; "
                                           "\"$0\" -c \"$1\" status </dev/null; step",
                                           row.before, row.config),
                               row.stdin_text, "http://127.0.0.1:9");
        ASSERT_EQ(steps.size(), 2u);
        EXPECT_EQ(steps[0].status, 1);
        EXPECT_THAT(steps[0].out, IsEmpty());
        EXPECT_EQ(steps[0].err, row.says);
        EXPECT_EQ(steps[1].status, 1);
        EXPECT_THAT(steps[1].err, HasSubstr("Failed to load username from keyring"));
    }
}

}  // namespace
}  // namespace qvdesk
