// watch: the broker's events as they arrive, until Ctrl-C (status 0). A lost connection is
// reconnected with a backoff (1, 2, 4 ... 60 s, for ever) through a full connect, after which
// the current state goes out again; --no-reconnect ends with status 1 instead.
//
// SIGINT and SIGTERM are taken by a thread of ours (commands/signals.hpp) set up before the
// backend starts any. The main thread never blocks on standard output (a thread of OutputQueue
// writes) nor on a reconnect (it runs on a thread of its own), so it notices a kept signal
// within one receive slice.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "backends.hpp"
#include "commands/signals.hpp"
#include "commands/subcommand.hpp"
#include "commands/watch_output.hpp"
#include "qvdesk/core/progress.hpp"
#include "qvdesk/core/terminal.hpp"
#include "render/lookups.hpp"
#include "render/reports.hpp"

namespace qvdesk::cli {

namespace {

using Clock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

// How long the main thread waits for an event before it looks at the signal flag again.
constexpr std::chrono::milliseconds k_receive_slice{100};
// The reconnect backoff doubles from the first wait up to the last.
constexpr std::chrono::seconds k_first_backoff{1};
constexpr std::chrono::seconds k_max_backoff{60};
// Order events standard output may fall behind by before watch gives up.
constexpr std::size_t k_max_waiting_order_events = 10'000;
// At the end, how long what is still queued may take to go out.
constexpr std::chrono::milliseconds k_final_flush{500};
// Events folded into the redrawn report before it is drawn again.
constexpr int k_redraw_batch = 1000;

bool stop_requested() { return stop_signal() != 0; }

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

// "2026-12-16 16:35:06", local time: how text lines begin.
std::string local_time_text(WallClock::time_point at) {
    const std::time_t seconds = WallClock::to_time_t(at);
    std::tm parts{};
    ::localtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

// "2026-12-16T15:35:06.647Z": the JSON lines' time member.
std::string iso_time_text(WallClock::time_point at) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch());
    const std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    return fmt::format("{}.{:03}Z", text, ms.count() % 1000);
}

// Entries of one kind and account or symbol replace each other while unwritten; order events
// (no key) are all kept.
std::string coalescing_key(const BrokerEvent& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, events::PriceUpdate>) return "quote:" + e.quote.symbol;
            if constexpr (std::is_same_v<E, events::Metrics>) return "metrics:" + e.account_id;
            if constexpr (std::is_same_v<E, events::Positions>) return "positions:" + e.account_id;
            if constexpr (std::is_same_v<E, events::Accounts>) return "accounts";
            if constexpr (std::is_same_v<E, events::AccountSwitched>) return "switched";
            if constexpr (std::is_same_v<E, events::Instruments>) return "instruments";
            if constexpr (std::is_same_v<E, events::ShortLocateDestinations>) return "locates";
            return {};
        },
        event);
}

// The current state as the events a consumer resyncs from.
std::vector<BrokerEvent> state_events(const AppState& state) {
    std::vector<BrokerEvent> out;
    out.push_back(events::Accounts{state.accounts, state.current_account});
    const std::string id = state.current_account_id().value_or("");
    if (state.metrics) out.push_back(events::Metrics{*state.metrics, id});
    out.push_back(events::Positions{id, state.positions});
    out.push_back(events::Orders{id, state.orders});
    return out;
}

bool same_file(int a, int b) {
    struct stat sa {}, sb {};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

using ConnectBroker = Result<BrokerSession> (*)(const Config&);

// A reconnect's connect, run on a thread of its own so that a signal is seen while it takes
// its time.
class ReconnectAttempt {
public:
    ReconnectAttempt(ConnectBroker connect, const Config& config)
        : state_(std::make_shared<State>()) {
        std::thread([state = state_, connect, config] {
            Result<BrokerSession> session = connect(config);
            std::unique_lock lock(state->mutex);
            if (!state->abandoned) {
                state->result = std::move(session);
                state->changed.notify_all();
                return;
            }
            // Nobody waits any more and the process is ending: torn down now, the session would
            // race the exit. It stays with this thread instead.
            lock.unlock();
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        }).detach();
    }

    // The outcome once it came; nothing when a signal came first.
    std::optional<Result<BrokerSession>> wait() {
        std::unique_lock lock(state_->mutex);
        while (!state_->result) {
            if (stop_requested()) {
                state_->abandoned = true;
                return std::nullopt;
            }
            state_->changed.wait_for(lock, k_receive_slice);
        }
        return std::move(state_->result);
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<Result<BrokerSession>> result;
        bool abandoned = false;
    };
    std::shared_ptr<State> state_;
};

// What stays alive after a signal until the process ends: dropped, the stream threads would
// end first and say so on standard error.
struct Kept {
    std::shared_ptr<BrokerHandle> handle;
    Receiver<BrokerEvent> events;
};
std::vector<Kept*>* g_kept = nullptr;

void keep_to_the_end(std::shared_ptr<BrokerHandle> handle, Receiver<BrokerEvent> events) {
    if (g_kept == nullptr) g_kept = new std::vector<Kept*>();
    g_kept->push_back(new Kept{std::move(handle), std::move(events)});
}

class Watch {
public:
    Watch(const CommandArgs& args, const Config& config, Format format, ConnectBroker connect)
        : config_(config),
          format_(format),
          connect_(connect),
          symbols_(split_symbols(args.quotes)),
          wanted_quotes_(symbols_.begin(), symbols_.end()),
          reconnect_(!args.no_reconnect),
          // The status report redrawn in place only makes sense on a screen.
          redraw_(args.status && format == Format::text && ::isatty(STDOUT_FILENO) == 1),
          diagnostics_in_queue_(same_file(STDOUT_FILENO, STDERR_FILENO)),
          out_(STDOUT_FILENO, k_max_waiting_order_events) {}

    int run(BrokerSession& first) {
        tag_ = fmt::format("[{}]", first.handle->broker_name());
        BrokerSession session = std::move(first);
        state_ = session.state;
        if (redraw_) draw();
        keep_stop_signals();
        bool initial = true;
        for (;;) {
            std::string reason;
            const End end = pump(session, initial, reason);
            initial = false;
            if (end == End::stopped) return finish(0);
            if (end == End::failed) return finish(1);
            if (!reconnect_) {
                note(fmt::format("{} connection lost: {}\n", tag_, reason));
                return finish(1);
            }
            note(fmt::format("{} connection lost: {}; reconnecting in {} s\n", tag_, reason,
                             k_first_backoff.count()));
            // What the old connection holds (a TWS client id, a socket) goes before the new one.
            session = BrokerSession{};
            auto fresh = reconnected();
            if (!fresh) return finish(0);
            session = std::move(*fresh);
            resync(session.state);
        }
    }

private:
    enum class End { stopped, lost, failed };

    // Starts the stream of one session and shows its events until a signal, the end of the
    // connection (`reason`) or a failure of standard output.
    End pump(BrokerSession& session, bool initial, std::string& reason) {
        auto started = std::move(*session.streamer).start();
        session.streamer.reset();
        if (!started) {
            if (initial) {
                note(fmt::format("Failed to start WS stream: {}\n",
                                 escape_for_terminal(started.error().to_string())));
                return End::failed;
            }
            reason = escape_for_terminal(started.error().to_string());
            return End::lost;
        }
        if (!symbols_.empty()) {
            if (auto subscribed = session.handle->subscribe_quotes(symbols_); !subscribed) {
                note(fmt::format("Quote subscription failed: {}\n",
                                 escape_for_terminal(subscribed.error().to_string())));
                if (initial) return End::failed;
            }
        }
        auto& events = started->events;
        for (;;) {
            if (stop_requested()) {
                keep_to_the_end(std::move(session.handle), std::move(events));
                return End::stopped;
            }
            if (out_.error() != 0 || overflowed_) return End::failed;
            auto event = events.recv_until(Clock::now() + k_receive_slice);
            if (!event) {
                if (event.error() != RecvError::disconnected) continue;
                reason = escape_for_terminal(started->end_reason->get());
                if (reason.empty()) reason = "the broker's stream ended";
                return End::lost;
            }
            if (redraw_) {
                // A burst is folded in whole before the report is drawn again.
                state_.apply(std::move(*event));
                for (int more = 0; more < k_redraw_batch; ++more) {
                    auto next = events.try_recv();
                    if (!next) break;
                    state_.apply(std::move(*next));
                }
                draw();
            } else if (!show(*event)) {
                return End::failed;
            }
        }
    }

    // One event as its lines; false when order events backed up past the bound.
    bool show(const BrokerEvent& event) {
        if (std::holds_alternative<events::Tick>(event)) return true;
        if (const auto* price = std::get_if<events::PriceUpdate>(&event);
            price && !wanted_quotes_.contains(price->quote.symbol))
            return true;  // the platform pushes quotes nobody asked for
        const auto now = WallClock::now();
        std::string text = format_ == Format::json ? render_event_json(event, iso_time_text(now))
                                                   : render_event(event, local_time_text(now));
        if (text.empty()) return true;
        switch (out_.push(coalescing_key(event), std::move(text))) {
        case OutputQueue::Queued::added: return true;
        case OutputQueue::Queued::replaced:
            if (!said_behind_) {
                said_behind_ = true;
                note("[watch] standard output is not keeping up: quotes, metrics and positions "
                     "are shown with their latest values only until it does\n");
            }
            return true;
        case OutputQueue::Queued::full:
            if (!overflowed_) {
                note(fmt::format("[watch] standard output is not keeping up: {} order events "
                                 "are waiting to be written; stopping (`orders` shows the "
                                 "current ones)\n",
                                 k_max_waiting_order_events));
            }
            overflowed_ = true;
            return false;
        }
        return true;
    }

    // The status report again, when it changed, with the time it last changed.
    void draw() {
        std::string frame = render_status(state_);
        if (frame == last_frame_) return;
        last_frame_ = frame;
        out_.push("frame", "\x1b[H\x1b[2J" + frame + "\nUpdated:  " +
                               local_time_text(WallClock::now()) + "\n");
    }

    // Connects again until it works (backoff 1, 2, 4 ... 60 s) or a signal comes (nullopt).
    std::optional<BrokerSession> reconnected() {
        const auto lost_at = Clock::now();
        std::chrono::seconds wait = k_first_backoff;
        for (;;) {
            // The flag is looked at once more after the last slice: a signal kept during it
            // ends the wait instead of starting another attempt.
            for (const auto until = Clock::now() + wait;;) {
                if (stop_requested()) return std::nullopt;
                const auto now = Clock::now();
                if (now >= until) break;
                std::this_thread::sleep_for(std::min<Clock::duration>(k_receive_slice, until - now));
            }
            auto outcome = ReconnectAttempt(connect_, config_).wait();
            if (!outcome) return std::nullopt;
            if (Result<BrokerSession>& session = *outcome) {
                const auto down = std::chrono::duration_cast<std::chrono::seconds>(
                    Clock::now() - lost_at);
                note(fmt::format("{} reconnected after {} s\n", tag_, down.count()));
                return std::move(*session);
            }
            wait = std::min(wait * 2, k_max_backoff);
            const Error& error = outcome->error();
            note(fmt::format(
                "{} reconnect failed: {}; retrying in {} s\n", tag_,
                escape_for_terminal(error.to_string(), error.kind() == ErrorKind::LoginFailed),
                wait.count()));
        }
    }

    // After a reconnect: the marker, then the state as events, so that a reader resyncs.
    void resync(const AppState& fresh) {
        state_ = fresh;
        if (redraw_) {
            last_frame_.clear();
            draw();
            return;
        }
        const auto now = WallClock::now();
        if (format_ == Format::json) {
            out_.push_to(STDOUT_FILENO,
                         fmt::format(R"({{"event":"reconnected","time":"{}","broker":"{}"}})"
                                     "\n",
                                     iso_time_text(now), tag_.substr(1, tag_.size() - 2)));
        } else {
            out_.push_to(STDOUT_FILENO, fmt::format("{} reconnected\n", local_time_text(now)));
        }
        for (const BrokerEvent& event : state_events(fresh)) show(event);
    }

    // A line of watch's own on standard error. When standard error is the same pipe or file as
    // standard output, it waits in the queue with the rest: written here it could block.
    void note(const std::string& line) {
        if (diagnostics_in_queue_) {
            out_.push_to(STDERR_FILENO, line);
        } else {
            write_to_stderr(line);
        }
    }

    // The last lines out (within a bound: a blocked reader does not hold up the end).
    int finish(int status) {
        if (const int sig = stop_signal(); sig != 0) {
            note(fmt::format("[watch] stopped by {}\n", sig == SIGINT ? "SIGINT" : "SIGTERM"));
            status = 0;
        }
        out_.flush_until(Clock::now() + k_final_flush);
        if (const int code = out_.error(); code != 0) {
            char buffer[256];
            write_to_stderr(fmt::format("Failed to write standard output: {}\n",
                                        ::strerror_r(code, buffer, sizeof buffer)));
            status = 1;
        }
        return status;
    }

    const Config& config_;
    Format format_;
    ConnectBroker connect_;
    std::vector<std::string> symbols_;
    std::set<std::string> wanted_quotes_;
    bool reconnect_;
    bool redraw_;
    bool diagnostics_in_queue_;
    std::string tag_;
    AppState state_;
    std::string last_frame_;
    bool said_behind_ = false;
    bool overflowed_ = false;
    OutputQueue out_;
};

void add_watch_options(CLI::App& sub, CommandArgs& args) {
    sub.add_option("--quotes", args.quotes, "DXtrade: also stream quotes for these symbols")
        ->type_name("SYMBOLS");
    sub.add_flag("--status", args.status,
                 "On a terminal: redraw the status report in place on each change");
    sub.add_flag("--no-reconnect", args.no_reconnect,
                 "End with status 1 when the connection is lost instead of reconnecting");
}

// --quotes needs a broker that streams them. The signals are taken before any thread starts.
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

// Reconnects with connect_broker and the config.
int run_watch(const Invocation& invocation) {
    return Watch(invocation.args, *invocation.config, invocation.format, connect_broker)
        .run(*invocation.session);
}

}  // namespace

extern const Subcommand k_watch_command{
    .name = "watch",
    .help = "Print orders, positions, metrics and quotes as they arrive, until Ctrl-C",
    .needs = Needs::stream,
    .formats = Formats::text_json,
    .add_options = add_watch_options,
    .before_connect = prepare_watch,
    .run = run_watch,
};

}  // namespace qvdesk::cli
