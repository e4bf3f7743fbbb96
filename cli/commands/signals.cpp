#include "commands/signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

namespace qvdesk::cli {

namespace {

enum class Mode { die, keep, report };

// The signal thread reads these under the lock; the report is made and written under it too,
// so a StopReport ending meanwhile waits for the process to end instead.
std::mutex g_mutex;
Mode g_mode = Mode::die;
std::function<std::string(const char*)> g_report;
int g_report_status = 0;
std::atomic<int> g_kept{0};

const char* name_of(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        done += static_cast<std::size_t>(put);
    }
}

// The default action of the signal, as if nobody had taken it.
[[noreturn]] void die_of(int sig) {
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}

}  // namespace

void take_stop_signals_on_a_thread() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        int sig = 0;
        while (::sigwait(&set, &sig) == 0) {
            std::unique_lock lock(g_mutex);
            switch (g_mode) {
            case Mode::keep:
                g_kept.store(sig);
                break;
            case Mode::report:
                write_all(STDERR_FILENO, g_report(name_of(sig)));
                ::_exit(g_report_status);
            case Mode::die:
                lock.unlock();
                die_of(sig);
            }
        }
    }).detach();
}

void keep_stop_signals() {
    std::lock_guard lock(g_mutex);
    g_mode = Mode::keep;
}

int stop_signal() { return g_kept.load(); }

StopReport::StopReport(std::function<std::string(const char*)> line, int status) {
    std::lock_guard lock(g_mutex);
    g_mode = Mode::report;
    g_report = std::move(line);
    g_report_status = status;
}

StopReport::~StopReport() {
    std::lock_guard lock(g_mutex);
    g_mode = Mode::die;
    g_report = nullptr;
}

}  // namespace qvdesk::cli
