/*
 * Asks the broker for one day's order history and dumps the order events that arrive afterwards.
 * The run starts the event stream, drains what was already queued, computes the time range from
 * the local date and New York midnight, sends the request and then listens until a fixed deadline.
 * Draining has to come before the request, or older orders would be counted as its answer. Order
 * dumps and the closing total go to standard output, while progress and errors go to standard
 * error, so redirected output holds only the results.
 */
#include "commands/probe_history.hpp"

#include "commands/subcommand.hpp"
#include "render/json_reports.hpp"

#include "qvdesk/core/channel.hpp"
#include "qvdesk/core/terminal.hpp"
#include "qvdesk/core/types.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <utility>
#include <variant>

namespace qvdesk::cli {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long to listen after the request. The closing message spells out "10s" in its own text, so
// the two have to change together.
constexpr auto k_window = 10s;
// Orders the broker pushed before the request (already in the socket when the stream starts)
// must not pass for its answer, but the stream thread needs a moment to read them: the drain
// waits until the channel has been quiet this long, and never longer than k_drain_limit.
constexpr auto k_drain_quiet = 500ms;
constexpr auto k_drain_limit = 3s;

constexpr const char* k_midnight_failed = "failed to compute midnight ET";

// "YYYY-MM-DD HH:MM:SS" and the fraction of a second, 3, 6 or 9 digits, only when not zero.
std::string wall_clock_text(date::local_time<std::chrono::nanoseconds> time) {
    // floor rounds towards the earlier day even before 1970, where a truncating cast would leave a
    // negative time of day.
    const auto day = date::floor<date::days>(time);
    const date::year_month_day ymd{day};
    const date::hh_mm_ss<std::chrono::nanoseconds> clock{time - day};
    std::string text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", int(ymd.year()),
                                   unsigned(ymd.month()), unsigned(ymd.day()),
                                   clock.hours().count(), clock.minutes().count(),
                                   clock.seconds().count());
    const auto nanos = clock.subseconds().count();
    // Picks the shortest of the three widths that loses nothing: 250'000'000 ns gives ".250",
    // 250'500'000 gives ".250500", and one more nanosecond needs all nine digits.
    if (nanos % 1'000'000 == 0) {
        if (nanos != 0) text += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
        text += fmt::format(".{:06}", nanos / 1'000);
    } else {
        text += fmt::format(".{:09}", nanos);
    }
    return text;
}

// "+01:00", "-05:00", "+05:45"; seconds of an offset are dropped.
std::string offset_text(std::chrono::seconds offset) {
    // The sign is taken first and the rest works on the absolute value, so division and remainder
    // stay positive: -18000 s is 300 minutes, hence "-05:00".
    const char sign = offset < 0s ? '-' : '+';
    const auto minutes = std::chrono::abs(offset).count() / 60;
    return fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
}

void write_out(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Before the request: what is queued, plus what the stream thread reads from its backlog.
// Orders are only counted; everything else is dropped.
void drain(Receiver<BrokerEvent>& events) {
    // Fixed once at the start, so a steady flow of events cannot hold the drain beyond it.
    const auto limit = Clock::now() + k_drain_limit;
    auto quiet_until = std::min(Clock::now() + k_drain_quiet, limit);
    for (;;) {
        auto event = events.recv_until(quiet_until);
        if (!event) return;  // quiet long enough, or disconnected
        if (const auto* orders = std::get_if<events::Orders>(&*event))
            fmt::print(stderr, "[pre-POST ws] got {} orders\n", orders->orders.size());
        // Ticks do not extend the quiet period, since constant quotes would otherwise keep the
        // drain going to its limit. Any other event moves it, capped: one arriving at 2.8 s sets
        // the end to 3.0 s, not 3.3 s.
        if (!std::holds_alternative<events::Tick>(*event))
            quiet_until = std::min(Clock::now() + k_drain_quiet, limit);
    }
}

}  // namespace

std::expected<HistoryWindow, std::string> history_window(
    std::chrono::sys_time<std::chrono::nanoseconds> now, std::chrono::seconds local_offset,
    std::string_view zone) {
    const date::local_time<std::chrono::nanoseconds> local{now.time_since_epoch() + local_offset};
    const date::local_days local_date = date::floor<date::days>(local);
    date::local_info info;
    try {
        // locate_zone throws for a name it does not know, which is why the lookup sits in a try
        // block and becomes an error text.
        info = date::locate_zone(std::string(zone))->get_info(local_date);
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("{}: {}", k_midnight_failed, e.what()));
    }
    // A clock change at midnight can make that time missing or make it happen twice; neither gives
    // a single starting instant.
    if (info.result != date::local_info::unique) return std::unexpected(k_midnight_failed);
    // UTC is local time minus the offset: with EST at -5 h, 2026-12-16 00:00 becomes 05:00 UTC.
    const date::sys_seconds midnight{local_date.time_since_epoch() - info.first.offset};

    HistoryWindow window;
    window.from_ms = date::floor<std::chrono::milliseconds>(midnight).time_since_epoch().count();
    window.to_ms = date::floor<std::chrono::milliseconds>(now).time_since_epoch().count();
    window.midnight_text = wall_clock_text(local_date) + " " + info.first.abbrev;
    window.now_text = wall_clock_text(local) + " " + offset_text(local_offset);
    return window;
}

std::expected<std::chrono::seconds, std::string> local_utc_offset(std::chrono::sys_seconds now) {
    ::tzset();
    const std::time_t seconds = now.time_since_epoch().count();
    std::tm local{};
    if (::localtime_r(&seconds, &local) == nullptr)
        return std::unexpected("failed to read the local time zone");
    return std::chrono::seconds(local.tm_gmtoff);
}

std::string render_orders_event(const events::Orders& event) {
    std::string out = fmt::format("=== ORDERS event: account={} count={} ===\n",
                                  escape_for_terminal(event.account_id), event.orders.size());
    for (const Order& order : event.orders) {
        if (auto json = write_order_json(order, 2)) out += terminal_safe_json(*json);
        out += '\n';
    }
    return out;
}

namespace {

// 0, or 1 when the stream cannot start, the window cannot be computed or the request fails.
int run_probe_history(const Invocation& invocation) {
    BrokerSession& session = *invocation.session;
    fmt::print(stderr, "Orders from WS handshake: {}\n", session.state.orders.size());
    for (const Order& order : session.state.orders)
        write_diagnostic_line(fmt::format("  [handshake] {} {} chain={}",
                                          order.instrument.value_or("?"),
                                          order.status.value_or("?"),
                                          order.orderChainId.value_or("?")));

    if (!session.streamer) {
        fmt::print(stderr, "Failed to start WS stream: the stream was already started\n");
        return 1;
    }
    // start is called on an rvalue and uses the streamer up, so it can be done once per session.
    auto started = std::move(*session.streamer).start();
    if (!started) {
        write_diagnostic_line("Failed to start WS stream: " + started.error().to_string());
        return 1;
    }
    Receiver<BrokerEvent>& events = started->events;
    drain(events);

    // Taken after the drain, so the range's end lies close to the moment of the request.
    const auto now = std::chrono::system_clock::now();
    auto offset = local_utc_offset(date::floor<std::chrono::seconds>(now));
    if (!offset) {
        fmt::print(stderr, "{}: {}\n", k_midnight_failed, offset.error());
        return 1;
    }
    const auto window = history_window(now, *offset);
    if (!window) {
        fmt::print(stderr, "{}\n", window.error());
        return 1;
    }
    fmt::print(stderr, "POST /api/orders/historyToOrders from={} to={} ({} -> {})\n",
               window->from_ms, window->to_ms, window->midnight_text, window->now_text);

    if (auto sent = session.handle->request_order_history(window->from_ms, window->to_ms); !sent) {
        write_diagnostic_line("POST failed: " + sent.error().to_string());
        return 1;
    }
    fmt::print(stderr, "POST sent, listening for WS response...\n");

    // One deadline for the whole loop: arriving events do not prolong it.
    const auto deadline = Clock::now() + k_window;
    std::size_t total = 0;
    while (Clock::now() < deadline) {
        auto event = events.recv_until(deadline);
        // Timeout and disconnection both end the loop, and the total is still printed with status
        // 0.
        if (!event) {
            if (event.error() == RecvError::disconnected) fmt::print(stderr, "[ws] disconnected\n");
            break;
        }
        if (std::holds_alternative<events::Tick>(*event)) continue;
        if (const auto* orders = std::get_if<events::Orders>(&*event)) {
            total += orders->orders.size();
            write_out(render_orders_event(*orders));
        } else {
            // The number is the alternative's position in the BrokerEvent variant, so reordering
            // its types changes what is printed.
            fmt::print(stderr, "[ws] other event: Discriminant({})\n", event->index());
        }
    }
    write_out(total > 0 ? fmt::format("Total orders received: {}\n", total)
                        : std::string("No ORDERS events received within 10s after POST.\n"));
    // The stream thread is left running; it ends with the process.
    return 0;
}

}  // namespace

extern const Subcommand k_probe_history_command{
    .name = "probe-history",
    .help = "Probe trade journal and trade history endpoints (dumps raw JSON)",
    .needs = Needs::stream,
    .run = run_probe_history,
};

}  // namespace qvdesk::cli
