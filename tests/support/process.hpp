#pragma once
// Runs a program the way a user would and captures what it did, for end-to-end tests.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qvdesk::test {

struct ProcessOptions {
    // Added to (or overriding) the inherited environment.
    std::map<std::string, std::string> env{};
    // Removed from the inherited environment (applied before `env`).
    std::vector<std::string> unset_env{};
    // Working directory of the child; the current one when empty.
    std::optional<std::string> cwd{};
    // Written to the child's standard input, which is then closed. /dev/null when absent.
    std::optional<std::string> stdin_text{};
    // The child (and its process group) is killed with SIGKILL when this expires.
    std::chrono::milliseconds timeout{30000};
    // Called on the caller's thread each time standard output grows, with all of it so far and
    // the child's process id: to signal the child once it has shown something, for example.
    std::function<void(const std::string& out, int pid)> on_output{};
    // The same for standard error.
    std::function<void(const std::string& err, int pid)> on_error{};
    // Standard output goes to a pipe that nobody reads (a stalled reader): once it is full,
    // the child's writes block. `out` stays empty.
    bool stdout_unread = false;
};

struct ProcessResult {
    std::string out;
    std::string err;
    // The exit status; 128 + signal number when killed by a signal; -1 when it could not start.
    int status = -1;
    bool timed_out = false;
};

// Runs `program` with `args` (argv[0] is `program`). Never blocks past the timeout.
// Thread-safe; the child runs in a session of its own, without a controlling terminal.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

}  // namespace qvdesk::test
