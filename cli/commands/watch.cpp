// watch: the broker's events as they arrive, until Ctrl-C (status 0) or the connection ends
// (status 1).
//
// SIGINT and SIGTERM are blocked in every thread before the backend starts any, and one thread
// of ours takes them with sigwait: no handler runs inside a thread that is busy with a socket,
// and no read of a backend is cut short by EINTR. The main thread notices within one receive
// slice.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "commands/trading.hpp"
#include "qvdesk/core/terminal.hpp"
#include "render/lookups.hpp"
#include "render/reports.hpp"

namespace qvdesk::cli {

namespace {

// How long the main thread waits for an event before it looks at the signal flag again.
constexpr std::chrono::milliseconds k_receive_slice{100};

std::atomic<bool> g_watching{false};
std::atomic<int> g_stop_signal{0};

// Blocks SIGINT and SIGTERM here (every later thread inherits the mask) and starts the thread
// that takes them. Before the watch loop runs, a signal ends the process as it would anyway.
void take_signals_on_a_thread() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        int sig = 0;
        while (::sigwait(&set, &sig) == 0) {
            if (g_watching.load()) {
                g_stop_signal.store(sig);
                continue;
            }
            // Still connecting: die of the signal, as without watch.
            ::signal(sig, SIG_DFL);
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, sig);
            ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            ::raise(sig);
        }
    }).detach();
}

std::vector<std::string> split_symbols(const std::string& list) {
    std::vector<std::string> out;
    std::istringstream in(list);
    std::string item;
    while (std::getline(in, item, ',')) {
        const auto first = item.find_first_not_of(' ');
        if (first == std::string::npos) continue;
        out.push_back(item.substr(first, item.find_last_not_of(' ') - first + 1));
    }
    return out;
}

bool write_out(const std::string& text) {
    if (text.empty()) return true;
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return std::ferror(stdout) == 0;
}

}  // namespace

std::optional<int> prepare_before_connect(Command command, const CommandArgs& args,
                                          const Config& config) {
    const bool ibkr = config.broker.broker_type == BrokerType::ibkr;
    if ((command == Command::buy || command == Command::sell) && ibkr) {
        for (const auto& [given, name] : {std::pair{!args.instrument_id.empty(), "--instrument-id"},
                                          std::pair{!args.position_effect.empty(), "--position-effect"}}) {
            if (given) {
                fmt::print(stderr, "error: {} applies to DXtrade accounts only\n", name);
                return 2;
            }
        }
    }
    if (command != Command::watch) return std::nullopt;
    if (ibkr && !args.quotes.empty()) {
        fmt::print(stderr,
                   "error: --quotes is not available for IBKR accounts: the IBKR connection has no "
                   "quote subscription\n");
        return 2;
    }
    take_signals_on_a_thread();
    return std::nullopt;
}

int run_watch(const CommandArgs& args, BrokerSession& session, Format format) {
    auto started = std::move(*session.streamer).start();
    if (!started) {
        fmt::print(stderr, "Failed to start WS stream: {}\n",
                   escape_for_terminal(started.error().to_string()));
        return 1;
    }
    session.streamer.reset();
    if (const auto symbols = split_symbols(args.quotes); !symbols.empty()) {
        if (auto subscribed = session.handle->subscribe_quotes(symbols); !subscribed) {
            fmt::print(stderr, "Quote subscription failed: {}\n",
                       escape_for_terminal(subscribed.error().to_string()));
            return 1;
        }
    }
    // The status report redrawn in place only makes sense on a screen.
    const bool redraw = args.status && format == Format::text && ::isatty(STDOUT_FILENO) == 1;
    AppState state = session.state;
    if (redraw && !write_out("\x1b[H\x1b[2J" + render_status(state))) return 1;

    g_watching.store(true);
    auto& events = started->events;
    for (;;) {
        if (const int sig = g_stop_signal.load(); sig != 0) {
            fmt::print(stderr, "[watch] stopped by {}\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
            session.handle->disconnect();
            return 0;
        }
        auto event = events.recv_until(std::chrono::steady_clock::now() + k_receive_slice);
        if (!event) {
            if (event.error() != RecvError::disconnected) continue;
            fmt::print(stderr, "[ws] disconnected\n");
            return 1;
        }
        if (std::holds_alternative<events::Tick>(*event)) continue;
        bool written = true;
        if (redraw) {
            state.apply(std::move(*event));
            written = write_out("\x1b[H\x1b[2J" + render_status(state));
        } else {
            written = write_out(format == Format::json ? render_event_json(*event)
                                                       : render_event(*event));
        }
        if (!written) return 1;
    }
}

}  // namespace qvdesk::cli
