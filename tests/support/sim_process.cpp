/*
 * Spawns the simulator with its standard output on a pipe, reads that pipe until the address line
 * appears, and ties the child's life to the object. A start that fails or announces nothing in
 * time leaves address_ empty, so callers test that. The destructor relies on the process group
 * made at spawn to stop the child.
 */
#include "support/sim_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <regex>

extern char** environ;

namespace qvdesk::test {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto k_start_limit = std::chrono::seconds(10);
constexpr auto k_stop_limit = std::chrono::seconds(5);

// Clamps to 0 because poll takes a negative timeout as "wait forever": 3 ms past the deadline
// gives 0, and poll returns at once.
int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

SimProcess::SimProcess(const std::string& sim_path, std::vector<std::string> args) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that adddup2 makes on
    // descriptor 1 does not inherit the flag and survives.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv_store{sim_path};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    argv_store.insert(argv_store.end(), {"--tws-port", "0"});
    // These pointers refer to the strings in argv_store, which must not change until the spawn
    // returns.
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 makes the child's pid its group id, which is what kill(-pid_) in the destructor
    // depends on.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    const int rc = ::posix_spawn(&pid_, sim_path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    out_fd_ = out[0];
    if (rc != 0) {
        pid_ = -1;
        return;
    }

    const std::regex line(R"(TWS (127\.0\.0\.1:\d+)\n)");
    std::smatch match;
    std::string text;
    const auto deadline = Clock::now() + k_start_limit;
    while (!std::regex_search(text, match, line)) {
        pollfd p{out_fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        char buf[256];
        const ssize_t n = ::read(out_fd_, buf, sizeof buf);
        if (n <= 0) return;
        text.append(buf, static_cast<std::size_t>(n));
    }
    address_ = match[1];
}

SimProcess::~SimProcess() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGTERM);
        int status = 0;
        const auto deadline = Clock::now() + k_stop_limit;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() >= deadline) {
                ::kill(-pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            ::poll(nullptr, 0, 10);
        }
    }
    if (out_fd_ >= 0) ::close(out_fd_);
}

}  // namespace qvdesk::test
