// watch: the broker's events as they arrive, until Ctrl-C (status 0) or the connection ends
// (status 1).
//
// SIGINT and SIGTERM are taken by a thread of ours (commands/signals.hpp) set up before the
// backend starts any; the main thread notices a kept signal within one receive slice.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/signals.hpp"
#include "commands/trading.hpp"
#include "qvdesk/core/terminal.hpp"
#include "render/lookups.hpp"
#include "render/reports.hpp"

namespace qvdesk::cli {

namespace {

// How long the main thread waits for an event before it looks at the signal flag again.
constexpr std::chrono::milliseconds k_receive_slice{100};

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

std::optional<int> prepare_watch(const CommandArgs& args, const BrokerBackend& backend) {
    if (!backend.features.quote_subscription && !args.quotes.empty()) {
        fmt::print(stderr,
                   "error: --quotes is not available for {} accounts: the connection has no "
                   "quote subscription\n",
                   backend.name);
        return 2;
    }
    take_stop_signals_on_a_thread();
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

    keep_stop_signals();
    auto& events = started->events;
    for (;;) {
        if (const int sig = stop_signal(); sig != 0) {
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
