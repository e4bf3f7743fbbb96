// The history probe's pure parts: the request window (New York midnight of the local date)
// with its progress texts, the local offset under TZ, and the dump of an ORDERS event. The
// expected instants are worked out by hand from the zones' rules, not by the tz library.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/probe_history.hpp"

namespace qvdesk::cli {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using Nanos = sys_time<nanoseconds>;

// 2026-12-16T00:00:00Z and friends, as days since the epoch.
constexpr sys_days k_dec16{days{20803}};
constexpr sys_days k_dec17{days{20804}};

TEST(HistoryWindow, NewYorkMidnightOfTheLocalDate) {
    const struct {
        const char* name;
        Nanos now;
        seconds offset;
        std::int64_t from_ms;
        std::int64_t to_ms;
        const char* midnight;
        const char* now_text;
    } cases[] = {
        {"UTC machine, nine fraction digits", Nanos{k_dec16 + 14h + 35min + 6s + 647130250ns}, 0s,
         1797397200000, 1797431706647, "2026-12-16 00:00:00 EST",
         "2026-12-16 14:35:06.647130250 +00:00"},
        {"whole milliseconds: three digits", Nanos{k_dec16 + 14h + 35min + 6s + 250ms}, 0s,
         1797397200000, 1797431706250, "2026-12-16 00:00:00 EST",
         "2026-12-16 14:35:06.250 +00:00"},
        {"whole microseconds: six digits", Nanos{k_dec16 + 14h + 35min + 6s + 250us}, 0s,
         1797397200000, 1797431706000, "2026-12-16 00:00:00 EST",
         "2026-12-16 14:35:06.000250 +00:00"},
        {"whole second: no fraction", Nanos{k_dec16 + 14h + 35min + 6s}, 0s, 1797397200000,
         1797431706000, "2026-12-16 00:00:00 EST", "2026-12-16 14:35:06 +00:00"},
        // 2026-03-08: New York springs forward at 02:00, so its midnight is still EST.
        {"day clocks go forward, in New York after the change",
         Nanos{sys_days{days{20520}} + 7h + 15min}, -4h, 1772946000000, 1772954100000,
         "2026-03-08 00:00:00 EST", "2026-03-08 03:15:00 -04:00"},
        // 2026-11-01: back at 02:00, so midnight is still EDT.
        {"day clocks go back, in New York after the change",
         Nanos{sys_days{days{20758}} + 6h + 30min}, -5h, 1793505600000, 1793514600000,
         "2026-11-01 00:00:00 EDT", "2026-11-01 01:30:00 -05:00"},
        // Tokyo at 00:00:30 on the 17th; New York is still on the 16th, so the window starts
        // at New York's coming midnight, after now.
        {"east of New York just after local midnight", Nanos{k_dec16 + 15h + 30s}, 9h,
         1797483600000, 1797433230000, "2026-12-17 00:00:00 EST", "2026-12-17 00:00:30 +09:00"},
        // Honolulu at 23:30 on the 16th while New York is on the 17th: a day behind.
        {"west of New York late in the local day", Nanos{k_dec17 + 9h + 30min}, -10h,
         1797397200000, 1797499800000, "2026-12-16 00:00:00 EST", "2026-12-16 23:30:00 -10:00"},
        {"summer, offset with minutes", Nanos{sys_days{days{20638}} + 18h}, 5h + 45min,
         1783137600000, 1783188000000, "2026-07-04 00:00:00 EDT", "2026-07-04 23:45:00 +05:45"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto window = history_window(c.now, c.offset);
        ASSERT_TRUE(window.has_value()) << window.error();
        EXPECT_EQ(window->from_ms, c.from_ms);
        EXPECT_EQ(window->to_ms, c.to_ms);
        EXPECT_EQ(window->midnight_text, c.midnight);
        EXPECT_EQ(window->now_text, c.now_text);
    }
}

TEST(HistoryWindow, MidnightThatIsNotOneInstantFails) {
    const Nanos nov4_2018{sys_days{days{17839}} + 12h};
    const struct {
        const char* name;
        const char* zone;
        const char* error;
        bool whole;  // else the start of it
    } cases[] = {
        // Clocks jumped from 00:00 to 01:00 that day.
        {"skipped midnight", "America/Sao_Paulo", "failed to compute midnight ET", true},
        // Clocks went back from 01:00 to 00:00 that day.
        {"repeated midnight", "America/Havana", "failed to compute midnight ET", true},
        {"unknown zone", "Nowhere/Atlantis", "failed to compute midnight ET: ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto window = history_window(nov4_2018, 0s, c.zone);
        ASSERT_FALSE(window.has_value());
        if (c.whole) EXPECT_EQ(window.error(), c.error);
        else EXPECT_TRUE(window.error().starts_with(c.error)) << window.error();
    }
}

TEST(LocalUtcOffset, FollowsTz) {
    const char* saved = std::getenv("TZ");
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    const struct {
        const char* tz;
        sys_seconds at;
        seconds offset;
    } cases[] = {
        {"UTC0", sys_seconds{k_dec16 + 12h}, 0s},
        {"<+0530>-05:30", sys_seconds{k_dec16 + 12h}, 5h + 30min},
        {"America/New_York", sys_seconds{k_dec16 + 12h}, -5h},
        {"America/New_York", sys_seconds{sys_days{days{20638}} + 12h}, -4h},
        {"Asia/Tokyo", sys_seconds{k_dec16 + 12h}, 9h},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz);
        ::setenv("TZ", c.tz, 1);
        const auto offset = local_utc_offset(c.at);
        ASSERT_TRUE(offset.has_value()) << offset.error();
        EXPECT_EQ(*offset, c.offset);
    }
    if (previous) ::setenv("TZ", previous->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

TEST(RenderOrdersEvent, IndentedJsonPerOrderAndNoRawControls) {
    Order hostile;
    hostile.orderId = "7";
    hostile.instrument = "A\x7f" "B\xc2\x9b" "C\x1b[2J";
    hostile.quantity = 100.0;
    hostile.legs = std::vector<OrderLeg>{OrderLeg{}};
    hostile.legs->front().price = 1.5;
    Order unwritable;
    unwritable.orderId = "bad \xff";

    const events::Orders event{"acc\x1b]0;x\x07", {hostile, unwritable, Order{}}};
    const std::string out = render_orders_event(event);
    const std::string header = "=== ORDERS event: account=acc\\x1b]0;x\\x07 count=3 ===\n";
    const std::string first =
        "{\n"
        "  \"account\": null,\n"
        "  \"orderId\": \"7\",\n"
        "  \"orderCode\": null,\n"
        "  \"version\": null,\n"
        "  \"clientOrderId\": null,\n"
        "  \"actionCode\": null,\n"
        "  \"legCount\": null,\n"
        "  \"type\": null,\n"
        "  \"instrument\": \"A\\u007fB\\u009bC\\u001b[2J\",\n"
        "  \"status\": null,\n"
        "  \"finalStatus\": null,\n"
        "  \"side\": null,\n"
        "  \"tif\": null,\n"
        "  \"legs\": [\n"
        "    {\n"
        "      \"instrument\": null,\n"
        "      \"positionEffect\": null,\n"
        "      \"price\": 1.5,\n"
        "      \"legRatio\": null,\n"
        "      \"quantity\": null,\n"
        "      \"filledQuantity\": null,\n"
        "      \"remainingQuantity\": null,\n"
        "      \"averagePrice\": null\n"
        "    }\n"
        "  ],\n"
        "  \"issueTime\": null,\n"
        "  \"transactionTime\": null,\n"
        "  \"orderChainId\": null,\n"
        "  \"quantity\": 100.0,\n"
        "  \"limitPrice\": null,\n"
        "  \"averagePrice\": null,\n"
        "  \"filledQuantity\": null,\n"
        "  \"remainingQuantity\": null,\n"
        "  \"timeInForce\": null\n"
        "}\n";
    ASSERT_TRUE(out.starts_with(header + first)) << out;
    // The unwritable order leaves an empty line; the empty one is all nulls.
    const std::string rest = out.substr(header.size() + first.size());
    ASSERT_TRUE(rest.starts_with("\n{\n  \"account\": null,\n")) << rest;
    EXPECT_TRUE(rest.ends_with("  \"timeInForce\": null\n}\n")) << rest;

    // The escapes keep the text valid JSON with the broker's exact value.
    EXPECT_EQ(nlohmann::json::parse(first)["instrument"], *hostile.instrument);
}

TEST(RenderOrdersEvent, NoOrdersIsTheHeaderAlone) {
    EXPECT_EQ(render_orders_event(events::Orders{"default:1102453", {}}),
              "=== ORDERS event: account=default:1102453 count=0 ===\n");
}

}  // namespace
}  // namespace qvdesk::cli
