#pragma once
// The probe-history subcommand (its row: probe_history.cpp) asks the broker for the day's order
// history and dumps what arrives on the event channel in the following ten seconds. The pure
// pieces (the time window, the dump of an ORDERS event) are declared here so they can be tested
// without a broker.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "qvdesk/core/event.hpp"

namespace qvdesk::cli {

// The history request's range: New York midnight of the local calendar date, until now.
struct HistoryWindow {
    std::int64_t from_ms = 0;
    std::int64_t to_ms = 0;       // now, sub-millisecond part dropped
    std::string midnight_text;    // "2026-12-16 00:00:00 EST"
    std::string now_text;         // "2026-12-16 15:30:00.250 +01:00": local time and offset; the
                                  // fraction (3, 6 or 9 digits) only when it is not zero
};

// Computes the window for `now`, whose local UTC offset is `local_offset`: the local date of
// `now`, its 00:00:00 read as wall-clock time in `zone` (IANA name), and both times as text.
// Fails with the text to show when that midnight is not exactly one instant in the zone, or
// the zone cannot be loaded. Thread-safe; reads the system's tz database.
[[nodiscard]] std::expected<HistoryWindow, std::string> history_window(
    std::chrono::sys_time<std::chrono::nanoseconds> now, std::chrono::seconds local_offset,
    std::string_view zone = "America/New_York");

// The machine's UTC offset at `now` in its local zone, honouring TZ. Fails with a text.
[[nodiscard]] std::expected<std::chrono::seconds, std::string> local_utc_offset(
    std::chrono::sys_seconds now);

// What an ORDERS event in the window puts on standard output: the header line, then each
// order as two-space indented JSON and a line feed (an empty line for one that cannot be
// written). Broker text cannot reach the terminal as control characters.
std::string render_orders_event(const events::Orders& event);

}  // namespace qvdesk::cli
