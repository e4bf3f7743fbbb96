/*
 * Spawns a program with its output streams on pipes, feeds and reads it from a single thread, and
 * turns the way it ended into a ProcessResult. build_environment first merges the caller's changes
 * into the environment of this process; run_process then spawns, loops in poll until the outputs
 * it reads are closed or time runs out, and reaps the child. One deadline covers both the reading
 * and the wait for the exit. A failure to make the pipes or to spawn comes back as text in err,
 * not as an exception.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

extern char** environ;

namespace qvdesk::test {

namespace {

struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    // Marks the end as closed with -1, so later calls and the destructor cannot close a number
    // that the system has since reused.
    void close_end(int i) {
        if (fd[i] >= 0) ::close(fd[i]);
        fd[i] = -1;
    }
};

std::vector<std::string> build_environment(const ProcessOptions& options) {
    std::map<std::string, std::string> merged;
    std::vector<std::string> raw;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        merged[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
    // Removal comes before the additions, so a name in both unset_env and env ends up set.
    for (const auto& name : options.unset_env) merged.erase(name);
    for (const auto& [name, value] : options.env) merged[name] = value;
    for (const auto& [name, value] : merged) raw.push_back(name + "=" + value);
    return raw;
}

}  // namespace

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
    ProcessResult result;
    Pipe out, err, in;
    // Close-on-exec keeps the pipes' own descriptors out of the child; the dup2 copies made below
    // lose the flag. A child still holding the write end of its own input would never see that
    // input end.
    if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0 ||
        ::pipe2(in.fd, O_CLOEXEC) != 0) {
        result.err = std::string("pipe: ") + std::strerror(errno);
        return result;
    }

    std::vector<std::string> env = build_environment(options);
    std::vector<char*> envp;
    // These pointers, like those in argv, point into the strings, so env and argv_store must not
    // change until the spawn.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_store{program};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.stdin_text) {
        posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
    // Takes effect in the child before the exec, so a relative program path is resolved against
    // cwd.
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Own session, so a timeout kills grandchildren too (its process group) and no terminal
    // of whoever runs the tests becomes the child's: a question on /dev/tty would stop it
    // there; default signal handling.
    sigset_t no_signals, default_signals;
    sigemptyset(&no_signals);
    sigfillset(&default_signals);
    // Blocked and ignored signals survive an exec, so without these two attributes the child would
    // inherit the mask and the ignored signals of the test process.
    posix_spawnattr_setsigmask(&attr, &no_signals);
    posix_spawnattr_setsigdefault(&attr, &default_signals);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The child's ends must be closed here, or the reads below would never report end of file.
    out.close_end(1);
    err.close_end(1);
    in.close_end(0);
    if (rc != 0) {
        result.err = "spawn " + program + ": " + std::strerror(rc);
        return result;
    }

    std::string_view pending_in = options.stdin_text ? std::string_view(*options.stdin_text)
                                                     : std::string_view();
    // With nothing to send, the close gives the child end of file at once. Otherwise writes must
    // not block, so that a long input cannot stall this loop while the child waits for its output
    // to be read.
    if (pending_in.empty()) in.close_end(1);
    else ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);

    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    char buffer[65536];
    // An unread standard output stays open until the child has gone.
    const auto reading_out = [&] { return out.fd[0] >= 0 && !options.stdout_unread; };
    while (reading_out() || err.fd[0] >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            break;
        }
        pollfd fds[3];
        int n = 0;
        int out_i = -1, err_i = -1, in_i = -1;
        if (reading_out()) { out_i = n; fds[n++] = {out.fd[0], POLLIN, 0}; }
        if (err.fd[0] >= 0) { err_i = n; fds[n++] = {err.fd[0], POLLIN, 0}; }
        if (in.fd[1] >= 0) { in_i = n; fds[n++] = {in.fd[1], POLLOUT, 0}; }
        int ready = ::poll(fds, n, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Any event leads to one read, hang-up included; a read of 0 bytes closes the pipe and so
        // takes it out of the next poll.
        auto drain = [&](int index, Pipe& pipe, std::string& sink) {
            if (index < 0 || fds[index].revents == 0) return;
            ssize_t got = ::read(pipe.fd[0], buffer, sizeof buffer);
            if (got > 0) sink.append(buffer, static_cast<std::size_t>(got));
            else if (got == 0 || errno != EINTR) pipe.close_end(0);
        };
        const std::size_t shown = result.out.size();
        drain(out_i, out, result.out);
        // The callback gets all the output so far, not just the new part, and only when it has
        // grown.
        if (options.on_output && result.out.size() != shown) options.on_output(result.out, pid);
        const std::size_t said = result.err.size();
        drain(err_i, err, result.err);
        if (options.on_error && result.err.size() != said) options.on_error(result.err, pid);
        if (in_i >= 0 && fds[in_i].revents != 0) {
            ssize_t put = ::write(in.fd[1], pending_in.data(), pending_in.size());
            // A write may take only a part: if 65536 of 100000 bytes go, the other 34464 wait for
            // the next round.
            if (put > 0) pending_in.remove_prefix(static_cast<std::size_t>(put));
            if (put < 0 && errno != EAGAIN && errno != EINTR) pending_in = {};
            if (pending_in.empty()) in.close_end(1);
        }
    }
    // The loop can end with input still pending; a child that reads to the end of its input needs
    // this close to finish.
    in.close_end(1);

    int wstatus = 0;
    if (result.timed_out) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {}
    } else {
        // Both pipes closed: the child has exited or closed its outputs; bound the wait anyway.
        for (;;) {
            pid_t w = ::waitpid(pid, &wstatus, WNOHANG);
            if (w == pid) break;
            if (w < 0 && errno != EINTR) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                result.timed_out = true;
                ::kill(-pid, SIGKILL);
                ::kill(pid, SIGKILL);
                while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {}
                break;
            }
            ::poll(nullptr, 0, 5);
        }
    }
    // Signals follow the shell convention: a child ended by SIGKILL (9) reports 137.
    if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus)) result.status = 128 + WTERMSIG(wstatus);
    return result;
}

}  // namespace qvdesk::test
