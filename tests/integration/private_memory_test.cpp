// The running qvdesk-cli holds the password it is logging in with: it writes no core dump, and
// another process of the same user can neither attach to it nor read its memory.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "dxtrade/loopback_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qvdesk {
namespace {

using namespace std::chrono_literals;

// A login waits on a platform that never answers; meanwhile another process of the user, with no
// capabilities (root's are dropped with setpriv), reads the login's /proc entries. The same
// reader reads a plain `sleep` of the user: what it cannot read of the login is the login's own
// doing. Reading /proc/PID/environ takes the same right as reading the memory or attaching.
TEST(PrivateMemory, NoCoreDumpAndNoOtherProcessOfTheUserReadsIt) {
    const bool root = ::geteuid() == 0;
    if (root && ::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs setpriv to run a process of root without capabilities";
    // Takes the request and never answers, until the client goes.
    test::LoopbackServer silent([](test::Conn& conn) {
        while (conn.read_more(60s)) {
        }
    });
    test::TempDir dir;
    const std::string config = dir.write(
        "config.toml", fmt::format("[broker]\nbase_url = \"{}\"\n", silent.url("http")));

    const std::string script = R"sh(
w=""; [ "$(id -u)" = 0 ] && w="setpriv --bounding-set=-all --inh-caps=-all"
mkfifo "$2/err" "$2/ready" || exit 91
printf 'trader\nsecret\n' | $w "$0" -c "$1" login >/dev/null 2>"$2/err" &
pid=$!
exec 3<"$2/err"; read -r first <&3
echo "$first"
awk '/^Max core file size/ { print "core", $5, $6 }' "/proc/$pid/limits"
$w cat "/proc/$pid/environ" >/dev/null 2>&1 && echo "login readable" || echo "login refused"
# The line comes once setpriv has dropped the capabilities and the shell runs.
$w sh -c 'echo ready; exec sleep 60' >"$2/ready" & other=$!
exec 4<"$2/ready"; read -r ready <&4
$w cat "/proc/$other/environ" >/dev/null 2>&1 && echo "sleep readable" || echo "sleep refused"
kill -KILL "$pid" "$other"
)sh";
    test::ProcessOptions options;
    options.env["HOME"] = dir.path().string();
    options.timeout = 60s;
    const auto result = test::run_process(
        "/bin/bash", {"-c", script, QVDESK_CLI_PATH, config, dir.path().string()}, options);
    ASSERT_FALSE(result.timed_out) << result.out << result.err;
    EXPECT_EQ(result.out, fmt::format("Connecting to {}...\ncore 0 0\nlogin refused\n"
                                      "sleep readable\n",
                                      silent.url("http")))
        << result.err;
}

}  // namespace
}  // namespace qvdesk
