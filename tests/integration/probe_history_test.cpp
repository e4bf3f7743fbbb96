// `qvdesk-cli probe-history` as a user runs it, against the simulator over loopback: the
// DXtrade side (every run under `unshare --user --map-root-user`, for a private keyring that
// takes the config's credentials) and the TWS side. A run that listens to its end lasts ten
// seconds, so each test starts its runs side by side and only two of them wait the full window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sim/dxtrade_server.hpp"
#include "sim/scenario.hpp"
#include "sim/tws_server.hpp"
#include "support/dxtrade_waits.hpp"
#include "support/namespaces.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qvdesk {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::HasSubstr;

// The scenario the README's probe-history example serves, for both brokers.
sim::Scenario probe_scenario() {
    auto scenario = sim::load_scenario(QVDESK_SOURCE_DIR "/tools/sim/scenarios/probe_history.json");
    if (!scenario) {
        // ADD_FAILURE marks the test failed without leaving the function, which ASSERT_* cannot do
        // here because it needs a void return. The caller goes on with an empty scenario.
        ADD_FAILURE() << scenario.error();
        return {};
    }
    return std::move(*scenario);
}

// What one CLI run leaves for the checks. `elapsed` comes from the steady clock and the two stamps
// from the wall clock, so they are not interchangeable. run_probe leaves `base_url` and `requests`
// empty; run_dxtrade_probe fills them in.
struct ProbeRun {
    test::ProcessResult result;
    milliseconds elapsed{};
    std::int64_t started_ms = 0;  // wall clock around the run
    std::int64_t ended_ms = 0;
    std::string base_url;  // the DXtrade simulator's
    json requests;         // and its request log
};

// Rounding down matters for the start stamp: rounded up, it could pass a `to` that the CLI takes
// later in the same millisecond.
std::int64_t wall_ms() {
    return floor<milliseconds>(system_clock::now()).time_since_epoch().count();
}

// Runs the CLI once and blocks until it exits or times out. It may be called from several threads
// with the same `dir`, which the DXtrade test does.
ProbeRun run_probe(const test::TempDir& dir, const std::string& config_text,
                   std::map<std::string, std::string> env, bool private_keyring) {
    // Gives each concurrent run its own config file; with a shared name, one run could read the
    // base_url of another run's simulator.
    static std::atomic<int> serial{0};
    const std::string config = dir.write(fmt::format("probe-{}.toml", serial++), config_text);
    test::ProcessOptions options;
    options.env = std::move(env);
    options.env["HOME"] = dir.path().string();
    // insert keeps a value the caller has already set for the same key, whereas the assignment to
    // HOME above replaces it.
    options.env.insert(test::k_short_dxtrade_waits);
    options.unset_env = {"QVDESK_DEBUG"};
    options.timeout = 90s;
    std::vector<std::string> args{"-c", config, "probe-history"};
    ProbeRun run;
    run.started_ms = wall_ms();
    const auto start = steady_clock::now();
    run.result = private_keyring ? test::run_in_private_keyring(QVDESK_CLI_PATH, args, options)
                                 : test::run_process(QVDESK_CLI_PATH, args, options);
    run.elapsed = duration_cast<milliseconds>(steady_clock::now() - start);
    run.ended_ms = wall_ms();
    return run;
}

// One DXtrade run against its own simulator serving the demo data with `dxtrade` on top.
ProbeRun run_dxtrade_probe(const test::TempDir& dir, json dxtrade,
                           std::map<std::string, std::string> env = {}) {
    // A case that sets its own interval keeps it, as the refused run does with 1.
    if (!dxtrade.contains("quote_interval_ms")) dxtrade["quote_interval_ms"] = 0;
    sim::Scenario scenario;
    scenario.dxtrade = std::move(dxtrade);
    auto server = sim::start_dxtrade_server(scenario, {});
    if (!server) {
        ADD_FAILURE() << server.error();
        return {};
    }
    ProbeRun run = run_probe(dir,
                             fmt::format("[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"{}\"\n"
                                         "username = \"demo\"\npassword = \"demo-pass\"\n",
                                         (*server)->base_url()),
                             std::move(env), true);
    // The server is destroyed on return, so its address and log are copied out here, once the CLI
    // has exited and can add no more requests.
    run.base_url = (*server)->base_url();
    run.requests = (*server)->requests();
    return run;
}

// Splits at newlines and drops them. Empty lines in the middle are kept, but a final newline adds
// none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // Without a last newline `end` is npos, and the huge length that results is cut by substr
        // to what remains.
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// The progress line of the request, taken apart.
struct WindowLine {
    // The whole line as printed, which the exact stderr comparisons splice back in because its
    // times cannot be known beforehand.
    std::string text;
    std::int64_t from_ms = 0;
    std::int64_t to_ms = 0;
    // Kept as printed: `fraction` includes its dot and is empty when the seconds have none, and
    // `offset` has the form -05:00.
    std::string midnight_date, zone, now_date, now_clock, fraction, offset;
};

// Returns the first line that matches the pattern from end to end, or nullopt, which lets the
// caller fail with the full stderr in its message.
std::optional<WindowLine> window_line(const std::string& err) {
    // The adjacent raw strings form one pattern. A fraction must have exactly three, six or nine
    // digits, or be absent.
    static const std::regex pattern(
        R"(^POST /api/orders/historyToOrders from=(\d+) to=(\d+) \((\d{4}-\d\d-\d\d) 00:00:00 )"
        R"((EST|EDT) -> (\d{4}-\d\d-\d\d) (\d\d:\d\d:\d\d)(\.\d{3}|\.\d{6}|\.\d{9})? )"
        R"(([+-]\d\d:\d\d)\)$)");
    for (const std::string& line : lines_of(err)) {
        std::smatch m;
        if (!std::regex_match(line, m, pattern)) continue;
        // Groups 1 to 8 fill the members in declaration order, so the struct and the pattern have
        // to change together. A fraction that did not take part in the match converts to an empty
        // string.
        return WindowLine{line, std::stoll(m[1]), std::stoll(m[2]), m[3], m[4],
                          m[5], m[6], m[7], m[8]};
    }
    return std::nullopt;
}

// Pads to the width the CLI prints, so that dates can be compared as text: 7 March 2025 becomes
// 2025-03-07.
std::string date_text(sys_days day) {
    const year_month_day ymd{day};
    return fmt::format("{:04}-{:02}-{:02}", int(ymd.year()), unsigned(ymd.month()),
                       unsigned(ymd.day()));
}

// The window line must be the local reading of its own `to`, under `offset`, and start at New
// York's midnight of that local date (05:00 UTC under EST, 04:00 under EDT).
void expect_consistent_window(const WindowLine& line, minutes offset) {
    const sys_time<milliseconds> to{milliseconds(line.to_ms)};
    // Adding the offset makes the UTC-based type read as the local wall clock, so flooring to days
    // gives the local date. For 1700000000000 (22:13:20 UTC on 14 November 2023) and 107 minutes,
    // that is 00:00:20 on the 15th.
    const auto local = to + offset;
    const sys_days local_day = floor<days>(local);
    const hh_mm_ss clock{floor<seconds>(local) - local_day};
    EXPECT_EQ(line.now_date, date_text(local_day));
    EXPECT_EQ(line.now_clock, fmt::format("{:02}:{:02}:{:02}", clock.hours().count(),
                                          clock.minutes().count(), clock.seconds().count()));
    // A line without a fraction must stand for a whole second. Otherwise the three digits after
    // the dot must be the milliseconds of `to`; any further digits are not compared.
    if (line.fraction.empty()) EXPECT_EQ(line.to_ms % 1000, 0);
    else EXPECT_EQ(line.fraction.substr(1, 3), fmt::format("{:03}", line.to_ms % 1000));
    // The sign is printed separately, so hours and minutes are taken from the absolute value: -300
    // gives '-', 5 and 0, hence -05:00.
    const auto whole = abs(offset).count();
    EXPECT_EQ(line.offset, fmt::format("{}{:02}:{:02}", offset < 0min ? '-' : '+', whole / 60,
                                       whole % 60));
    EXPECT_EQ(line.midnight_date, line.now_date);
    // The hours to add follow from the zone the line itself names, which spares the test a time
    // zone lookup. With EST and a local date of 15 November 2023, `from` must be 05:00 UTC that
    // day, 1700024400000.
    const auto new_york_offset = line.zone == "EST" ? 5h : 4h;
    EXPECT_EQ(line.from_ms, duration_cast<milliseconds>(
                                (local_day + new_york_offset).time_since_epoch()).count());
}

// Gives method and target of the first history request, joined by a space, or an empty string if
// there was none. The log is filtered by kind, and the prefix match lets the query string through.
std::string history_target(const json& requests) {
    for (const auto& entry : requests)
        if (entry.value("kind", "") == "request" &&
            entry.value("target", "").starts_with("/api/orders/historyToOrders"))
            return entry["method"].get<std::string>() + " " + entry["target"].get<std::string>();
    return "";
}

TEST(ProbeHistoryCli, DxtradeDumpsOnlyWhatTheRequestBrings) {
    QVDESK_SKIP_WITHOUT_PRIVATE_KEYRING();
    test::TempDir dir;

    // The README's example: orders the platform pushed before the request (E-1), then its
    // answer (H-1 and 42) and a quote.
    const json listening = probe_scenario().dxtrade;
    // An answer without orders, then the channel closes; under a TZ where it is just past
    // local midnight, east of New York.
    const auto now = floor<seconds>(system_clock::now());
    // The time left until UTC midnight, rounded up to a minute, puts the local clock within the
    // first minute of the next day. At 22:13:20 UTC, 1:46:40 remains, which rounds up to 107
    // minutes. The remainder turns a full 24 hours, at midnight exactly, into 0.
    const minutes offset = ceil<minutes>(24h - (now - floor<days>(now))) % 24h;
    // POSIX TZ strings count offsets west of Greenwich as positive, so a zone to the east needs
    // the minus sign, although its name shows a plus. 107 minutes gives <+0147>-01:47.
    const std::string tz = fmt::format("<+{0:02}{1:02}>-{0:02}:{1:02}", offset.count() / 60,
                                       offset.count() % 60);
    const json closing{{"history", {{"orders", json::array()}, {"close", true}}}};
    // Quotes all along: the run ends while the stream thread is reading them.
    const json refused{{"answers", {{"history", {{"status", 500}, {"body", "busy"}}}}},
                       {"quote_interval_ms", 1}};

    // The futures are declared after everything their lambdas capture by reference. If an ASSERT
    // leaves the test early, their destructors wait for the threads before `dir` and the scenarios
    // go away.
    auto listening_run = std::async(std::launch::async, [&] {
        return run_dxtrade_probe(dir, listening, {{"TZ", "America/New_York"}});
    });
    auto closing_run =
        std::async(std::launch::async, [&] { return run_dxtrade_probe(dir, closing, {{"TZ", tz}}); });
    auto refused_run = std::async(std::launch::async, [&] { return run_dxtrade_probe(dir, refused); });

    // Expected in all three runs, on stderr and ahead of the request line.
    const std::string handshake =
        "Orders from WS handshake: 2\n"
        "  [handshake] NVDA WORKING chain=?\n"
        "  [handshake] MSFT WORKING chain=?\n";
    {
        SCOPED_TRACE("orders before the request, then the answer and a quote");
        const ProbeRun run = listening_run.get();
        EXPECT_EQ(run.result.status, 0) << run.result.err;
        EXPECT_FALSE(run.result.timed_out);
        EXPECT_GE(run.elapsed, 10s);
        // The exact text also fixes the order of the keys and that a missing field prints as null,
        // as most of order 42 shows. E-1 must not appear here: it came before the request and is
        // only counted on stderr.
        EXPECT_EQ(run.result.out,
                  "=== ORDERS event: account=default:1102453 count=2 ===\n"
                  "{\n"
                  "  \"account\": \"default:1102453\",\n"
                  "  \"orderId\": \"H-1\",\n"
                  "  \"orderCode\": null,\n"
                  "  \"version\": 3,\n"
                  "  \"clientOrderId\": null,\n"
                  "  \"actionCode\": null,\n"
                  "  \"legCount\": null,\n"
                  "  \"type\": \"LIMIT\",\n"
                  "  \"instrument\": \"AAPL\",\n"
                  "  \"status\": \"COMPLETED\",\n"
                  "  \"finalStatus\": true,\n"
                  "  \"side\": \"SELL\",\n"
                  "  \"tif\": \"DAY\",\n"
                  "  \"legs\": [\n"
                  "    {\n"
                  "      \"instrument\": \"AAPL\",\n"
                  "      \"positionEffect\": \"OPENING\",\n"
                  "      \"price\": 190.25,\n"
                  "      \"legRatio\": null,\n"
                  "      \"quantity\": 5.0,\n"
                  "      \"filledQuantity\": 5.0,\n"
                  "      \"remainingQuantity\": null,\n"
                  "      \"averagePrice\": null\n"
                  "    }\n"
                  "  ],\n"
                  "  \"issueTime\": \"2023-11-14T22:13:20Z\",\n"
                  "  \"transactionTime\": \"2025-12-15T15:25:45Z\",\n"
                  "  \"orderChainId\": \"5001\",\n"
                  "  \"quantity\": -5.0,\n"
                  "  \"limitPrice\": 190.0,\n"
                  "  \"averagePrice\": null,\n"
                  "  \"filledQuantity\": null,\n"
                  "  \"remainingQuantity\": null,\n"
                  "  \"timeInForce\": \"DAY\"\n"
                  "}\n"
                  "{\n"
                  "  \"account\": \"default:1102453\",\n"
                  "  \"orderId\": \"42\",\n"
                  "  \"orderCode\": null,\n"
                  "  \"version\": null,\n"
                  "  \"clientOrderId\": null,\n"
                  "  \"actionCode\": null,\n"
                  "  \"legCount\": null,\n"
                  "  \"type\": null,\n"
                  "  \"instrument\": null,\n"
                  "  \"status\": \"CANCELED\",\n"
                  "  \"finalStatus\": null,\n"
                  "  \"side\": null,\n"
                  "  \"tif\": null,\n"
                  "  \"legs\": null,\n"
                  "  \"issueTime\": null,\n"
                  "  \"transactionTime\": null,\n"
                  "  \"orderChainId\": null,\n"
                  "  \"quantity\": null,\n"
                  "  \"limitPrice\": null,\n"
                  "  \"averagePrice\": null,\n"
                  "  \"filledQuantity\": null,\n"
                  "  \"remainingQuantity\": null,\n"
                  "  \"timeInForce\": null\n"
                  "}\n"
                  "Total orders received: 2\n");
        const auto line = window_line(run.result.err);
        ASSERT_TRUE(line) << run.result.err;
        EXPECT_EQ(run.result.err, "Connecting to " + run.base_url + "...\n" + handshake +
                                      "[pre-POST ws] got 1 orders\n" + line->text +
                                      "\nPOST sent, listening for WS response...\n"
                                      "[ws] other event: Discriminant(6)\n");
        // `to` has to be the moment of the request, so it falls between the stamps taken around
        // the process.
        EXPECT_GE(line->to_ms, run.started_ms);
        EXPECT_LE(line->to_ms, run.ended_ms);
        EXPECT_LE(line->from_ms, line->to_ms);
        // Ties the progress line to the wire: the log must show the same two numbers that were
        // printed.
        EXPECT_EQ(history_target(run.requests),
                  fmt::format("POST /api/orders/historyToOrders?from={}&to={}", line->from_ms,
                              line->to_ms));
    }
    {
        SCOPED_TRACE("no orders, then the channel closes; TZ " + tz);
        const ProbeRun run = closing_run.get();
        EXPECT_EQ(run.result.status, 0) << run.result.err;
        // An event without orders still prints its header, but it does not count as received, so
        // the closing message reports none.
        EXPECT_EQ(run.result.out,
                  "=== ORDERS event: account=default:1102453 count=0 ===\n"
                  "No ORDERS events received within 10s after POST.\n");
        EXPECT_THAT(run.result.err,
                    HasSubstr("POST sent, listening for WS response...\n[ws] disconnected\n"));
        EXPECT_THAT(run.result.err, HasSubstr(handshake));
        const auto line = window_line(run.result.err);
        ASSERT_TRUE(line) << run.result.err;
        expect_consistent_window(*line, offset);
        // Just past local midnight east of New York: New York has not reached that date yet.
        EXPECT_LT(line->now_clock, "01:00:00");
        // Local midnight falls at or before 00:00 UTC of its date, New York's four or five hours
        // after it, so the window runs backwards. In the 107-minute example `from` is 24400000 ms
        // past `to`, and the CLI must send it unchanged.
        EXPECT_GT(line->from_ms, line->to_ms);
        EXPECT_GE(line->to_ms, run.started_ms);
        EXPECT_LE(line->to_ms, run.ended_ms);
        EXPECT_EQ(history_target(run.requests),
                  fmt::format("POST /api/orders/historyToOrders?from={}&to={}", line->from_ms,
                              line->to_ms));
    }
    {
        SCOPED_TRACE("the request refused");
        const ProbeRun run = refused_run.get();
        EXPECT_EQ(run.result.status, 1) << run.result.err;
        EXPECT_EQ(run.result.out, "");
        const auto line = window_line(run.result.err);
        ASSERT_TRUE(line) << run.result.err;
        const std::string target = history_target(run.requests);
        // Has to stop the test here, since substr(5) below throws on an empty string.
        ASSERT_FALSE(target.empty());
        // substr(5) cuts "POST " off, leaving the path and query that the error message appends to
        // the base URL. No listening line follows, because the refused request ends the run.
        EXPECT_EQ(run.result.err, "Connecting to " + run.base_url + "...\n" + handshake +
                                      line->text + "\nPOST failed: HTTP error: HTTP 500 from " +
                                      run.base_url + target.substr(5) + ": busy\n");
    }
}

TEST(ProbeHistoryCli, IbkrDumpsWhatTheStreamsDeliverInTheWindow) {
    // The README's example. Order 77 changes 4 s after the P&L request, which connect sends
    // last: inside the window. P&L updates every 3 s give Metrics events there too.
    auto server = sim::TwsServer::start(probe_scenario(), {});
    ASSERT_TRUE(server) << server.error();
    test::TempDir dir;
    const std::string address = fmt::format("127.0.0.1:{}", (*server)->port());
    const ProbeRun run = run_probe(
        dir,
        fmt::format("[broker]\nbroker_type = \"ibkr\"\nbase_url = \"tws://{0}\"\n"
                    "gateway_address = \"{0}\"\n",
                    address),
        {{"TZ", "America/New_York"}}, false);

    EXPECT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_FALSE(run.result.timed_out);
    EXPECT_GE(run.elapsed, 10s);
    // Builds the expected dump of order 77 in either state. Status and the three fill lines are
    // the parts that change; doubled braces are fmt's escape for a literal one.
    const auto order_77 = [](const char* status, const char* fills) {
        return fmt::format(
            "=== ORDERS event: account=DU5550001 count=1 ===\n"
            "{{\n"
            "  \"account\": \"DU5550001\",\n"
            "  \"orderId\": \"77\",\n"
            "  \"orderCode\": null,\n"
            "  \"version\": null,\n"
            "  \"clientOrderId\": null,\n"
            "  \"actionCode\": null,\n"
            "  \"legCount\": null,\n"
            "  \"type\": \"LIMIT\",\n"
            "  \"instrument\": \"AAPL\",\n"
            "  \"status\": \"{}\",\n"
            "  \"finalStatus\": null,\n"
            "  \"side\": \"SELL\",\n"
            "  \"tif\": \"DAY\",\n"
            "  \"legs\": null,\n"
            "  \"issueTime\": null,\n"
            "  \"transactionTime\": null,\n"
            "  \"orderChainId\": \"77\",\n"
            "  \"quantity\": 10.0,\n"
            "  \"limitPrice\": 187.5,\n"
            "{}"
            "  \"timeInForce\": \"DAY\"\n"
            "}}\n",
            status, fills);
    };
    // The same order is dumped once for each state, and the total counts both, so it is a sum over
    // events and not a number of distinct orders.
    EXPECT_EQ(run.result.out, order_77("WORKING",
                                       "  \"averagePrice\": null,\n"
                                       "  \"filledQuantity\": null,\n"
                                       "  \"remainingQuantity\": null,\n") +
                                  order_77("FILLED",
                                           "  \"averagePrice\": 187.55,\n"
                                           "  \"filledQuantity\": 10.0,\n"
                                           "  \"remainingQuantity\": 0.0,\n") +
                                  "Total orders received: 2\n");
    // The order with chain 42 was there at connect and is listed only here; stdout has dumps of
    // order 77 alone.
    EXPECT_THAT(run.result.err,
                HasSubstr("Orders from WS handshake: 1\n  [handshake] AAPL WORKING chain=42\n"));
    const auto line = window_line(run.result.err);
    ASSERT_TRUE(line) << run.result.err;
    EXPECT_LE(line->from_ms, line->to_ms);
    EXPECT_LT(line->to_ms - line->from_ms, 86400000);
    // The process runs under New York's TZ, so the offset of the local time must agree with the
    // zone named for midnight.
    EXPECT_EQ(line->offset, line->zone == "EST" ? "-05:00" : "-04:00");
    const std::string err = run.result.err;
    // The position is the starting point of the search below, so an event printed before the
    // listening began cannot satisfy it.
    const std::size_t listening = err.find("POST sent, listening for WS response...\n");
    ASSERT_NE(listening, std::string::npos) << err;
    EXPECT_NE(err.find("[ws] other event: Discriminant(2)\n", listening), std::string::npos) << err;
}

}  // namespace
}  // namespace qvdesk
