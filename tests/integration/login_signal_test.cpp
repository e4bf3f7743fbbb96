// `qvdesk-cli login` ended by a signal before the platform confirmed new credentials: the
// working entries must still be there, whatever the signal (one that can be caught or not, or
// SIGPIPE from a closed standard error). Runs in `unshare --user --map-root-user`, whose user
// keyring is private and starts empty.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sim/dxtrade_server.hpp"
#include "support/dxtrade_waits.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qvdesk {
namespace {

using ::testing::HasSubstr;

// A platform that takes the connection and never says a word: the login's confirmation waits
// on it until the signal comes. The kernel completes the handshakes; nothing is ever accepted.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot listen on loopback";
            return;
        }
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A signal the login gets, by the name the shell knows it by, and the status it ends with.
struct Signal {
    const char* name;
    int status;
    friend void PrintTo(const Signal& signal, std::ostream* os) { *os << signal.name; }
};

// Each signal a test of its own: every step waits on a DXtrade connect, and ctest runs the
// signals side by side.
class LoginSignal : public ::testing::TestWithParam<Signal> {};

TEST_P(LoginSignal, ASignalBeforeTheConfirmationLeavesTheWorkingEntries) {
    test::ProcessOptions probe;
    probe.timeout = std::chrono::seconds(10);
    if (test::run_process("/usr/bin/unshare", {"--user", "--map-root-user", "true"}, probe).status !=
        0)
        GTEST_SKIP() << "needs unshare --user --map-root-user for a private keyring";

    sim::Scenario scenario;
    scenario.dxtrade = nlohmann::json::parse(R"({
      "username": "trader", "password": "working", "quote_interval_ms": 0,
      "accounts": [{"id": "acc:1001", "accountCode": "1001", "paperMoney": true,
                    "positions": [], "orders": []}]})");
    auto started = sim::start_dxtrade_server(scenario, {});
    ASSERT_TRUE(started) << started.error();
    const std::unique_ptr<sim::DxtradeServer> server = std::move(*started);
    SilentListener silent;
    ASSERT_NE(silent.port(), 0);

    test::TempDir dir;
    const std::string good =
        dir.write("good.toml", fmt::format("[broker]\nbase_url = \"{}\"\n", server->base_url()));
    const std::string stalled = dir.write(
        "stalled.toml", fmt::format("[broker]\nbase_url = \"http://127.0.0.1:{}\"\n", silent.port()));

    // Job control, so that a background job keeps SIGINT. The login's standard error comes
    // through a FIFO: its first line, "Connecting to ...", says the login has begun. Then the
    // signal, and a report with the entries now held. For PIPE, a login whose standard error is
    // a pipe nobody reads: SIGPIPE at its first line.
    const std::string script = R"(
set -m
printf 'trader\nworking\n' | "$0" -c "$1" login >/dev/null 2>&1 || exit 90
sig=$4
if [ "$sig" = PIPE ]; then
  printf 'intruder\nwrong\n' | python3 -c '
import os, subprocess, sys
unread, stderr = os.pipe()
os.close(unread)
status = subprocess.call(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=stderr)
sys.exit(128 - status if status < 0 else status)' "$0" -c "$2" login
  echo "PIPE $?"
else
  mkfifo "$3/err" || exit 91
  printf 'intruder\nwrong\n' | "$0" -c "$2" login >/dev/null 2>"$3/err" &
  pid=$!
  exec 3<"$3/err"
  read -r first <&3
  kill -s "$sig" "$pid"
  wait "$pid"; status=$?
  rest=$(cat <&3); exec 3<&-
  echo "$sig $status $first|$rest"
fi
"$0" -c "$1" accounts </dev/null >/dev/null 2>&1; echo "report $?"
)";
    test::ProcessOptions options;
    options.env["HOME"] = dir.path().string();
    options.env.insert(test::k_short_dxtrade_waits);
    options.unset_env = {"QVDESK_DEBUG"};
    options.timeout = std::chrono::seconds(120);
    const auto result = test::run_process(
        "/usr/bin/unshare",
        {"--user", "--map-root-user", "/bin/bash", "-c", script, QVDESK_CLI_PATH, good, stalled,
         dir.path().string(), GetParam().name},
        options);
    ASSERT_FALSE(result.timed_out) << result.out << result.err;
    ASSERT_EQ(result.status, 0) << result.out << result.err;

    const std::string name = GetParam().name;
    const std::string connecting = fmt::format("Connecting to http://127.0.0.1:{}...", silent.port());
    EXPECT_EQ(result.out, name == "PIPE" ? fmt::format("PIPE {}\nreport 0\n", GetParam().status)
                                         : fmt::format("{} {} {}|\nreport 0\n", name,
                                                       GetParam().status, connecting));
    EXPECT_THAT(result.out + result.err, testing::Not(HasSubstr("working")));
}

INSTANTIATE_TEST_SUITE_P(Signals, LoginSignal,
                         ::testing::Values(Signal{"INT", 130}, Signal{"TERM", 143},
                                           Signal{"HUP", 129}, Signal{"KILL", 137},
                                           Signal{"PIPE", 141}),
                         [](const ::testing::TestParamInfo<Signal>& signal) {
                             return std::string(signal.param.name);
                         });

}  // namespace
}  // namespace qvdesk
