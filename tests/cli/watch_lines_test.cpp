// watch's lines: the time in front of every line of an event, and as the JSON line's second
// member.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "render/lookups.hpp"

namespace qvdesk::cli {
namespace {

TEST(WatchLines, CarryTheTimeOnEveryLine) {
    events::Positions two;
    two.account_id = "A1";
    for (const char* symbol : {"AAPL", "MSFT"}) {
        Position p;
        p.symbol = symbol;
        p.quantity = 3;
        two.positions.push_back(p);
    }
    EXPECT_EQ(render_event(two, "2026-12-16 16:35:06"),
              "2026-12-16 16:35:06 position AAPL: 3 cost basis ?\n"
              "2026-12-16 16:35:06 position MSFT: 3 cost basis ?\n");
    EXPECT_EQ(render_event(events::Tick{}, "2026-12-16 16:35:06"), "");

    const std::string line = render_event_json(two, "2026-12-16T15:35:06.647Z");
    const auto doc = nlohmann::ordered_json::parse(line);
    ASSERT_GE(doc.size(), 2u);
    EXPECT_EQ(doc.begin().key(), "event");
    EXPECT_EQ(std::next(doc.begin()).key(), "time");
    EXPECT_EQ(doc["time"], "2026-12-16T15:35:06.647Z");
    EXPECT_EQ(line.back(), '\n');
}

}  // namespace
}  // namespace qvdesk::cli
