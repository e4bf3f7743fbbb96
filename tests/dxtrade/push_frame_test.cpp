// Atmosphere framing: frames to (tracking id, message kinds), the diagnostic lines, and the
// kept fuzz finds replayed.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dxtrade/push/decode.hpp"
#include "support/debug_switch.hpp"

namespace qvdesk::dxtrade {
namespace {

// Evaluated before the tests start; both table tests assert it because their expected lines are
// diagnostics that depend on the switch.
const bool k_debug_on = test::debug_switch_on();

// A short name per message: the kind, with its list size or Other's type.
std::string kind_of(const DxTradeMessage& message) {
    return std::visit(
        [](const auto& m) -> std::string {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, msg::Quote>) return "QUOTE:" + std::to_string(m.quotes.size());
            if constexpr (std::is_same_v<T, msg::Instruments>) {
                std::string out = "INSTRUMENTS";
                // Appends each description in full, so a bar lost or doubled while rejoining
                // pieces changes the string. A missing description reads "?".
                for (const auto& i : m.instruments) out += ":" + i.description.value_or("?");
                return out;
            }
            if constexpr (std::is_same_v<T, msg::Orders>) return "ORDERS:" + std::to_string(m.orders.size());
            if constexpr (std::is_same_v<T, msg::Other>) return "OTHER:" + m.type;
            // Kinds without a branch of their own are named by their position in the variant,
            // which is found by wrapping the alternative in a DxTradeMessage again.
            return "KIND" + std::to_string(DxTradeMessage(m).index());
        },
        message);
}

std::string repeat(std::string_view unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += unit;
    return out;
}

const std::string k_uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
// This text is 26 characters long, yet the rows below send it after "27|". It still decodes,
// because the frame parser finds messages at the bars and does not hold them to the stated length.
const std::string k_quote = R"({"type":"QUOTE","body":[]})";

// A brace piece that does not parse is extended over the following bars until its object closes,
// which is how "A|B||C" survives inside a description. If it never closes, or text follows the
// object, only the first piece is reported as raw and the later pieces are judged on their own, so
// a good message behind it is kept. Cuts count characters, not bytes: 250 two-byte letters are
// reported as 250 and printed as 200, and a raw envelope stops at 300, the brace plus 299 euro
// signs.
TEST(PushFrame, SplitsPiecesByTheFourRules) {
    const struct {
        const char* name;
        std::string frame;
        // The first id-shaped piece wins and a later one is reported as non-JSON. Thirty-six
        // decimal digits count as a length, so that row expects no id.
        std::optional<std::string> tracking_id;
        // Tells the two failures apart: a bad envelope yields no message at all, while a bad body
        // under a good envelope yields "OTHER:" and the type.
        std::vector<std::string> kinds;
        // Only presence is checked: an additional diagnostic does not fail a row, and an empty
        // list does not demand silence.
        std::vector<std::string> lines;  // substrings expected on standard error
    } cases[] = {
        {"length prefix and tracking id", "36|" + k_uuid + "|", k_uuid, {}, {}},
        {"QUOTE with an empty body", "27|" + k_quote, std::nullopt, {"QUOTE:0"},
         {"[ws] Got message type=QUOTE accountId=null\n"}},
        {"two prefixed messages keep frame order",
         "27|" + k_quote + R"(|45|{"type":"ORDERS","accountId":"A1","body":[{}]})",
         std::nullopt,
         {"QUOTE:0", "ORDERS:1"},
         {"[ws] Got message type=ORDERS accountId=\"A1\"\n"}},
        {"second UUID-shaped piece is not an id",
         k_uuid + "|" + "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE|",
         k_uuid,
         {},
         {"[ws] Non-JSON frame part (36 chars): AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE\n"}},
        {"36 hex digits without dashes is an id", repeat("ab12", 9), repeat("ab12", 9), {}, {}},
        {"36 decimal digits are a length", repeat("123456", 6), std::nullopt, {}, {}},
        {"a single X", "X", std::nullopt, {}, {"[ws] Non-JSON frame part (1 chars): X\n"}},
        {"a lone bar", "|", std::nullopt, {}, {}},
        {"blanks are not JSON", "5|   |" + k_quote, std::nullopt, {"QUOTE:0"},
         {"[ws] Non-JSON frame part (3 chars):    \n"}},
        {"object without type",
         R"({"body":[]}|)", std::nullopt, {},
         {"[ws] Failed to parse envelope: missing key `type` | raw: {\"body\":[]}\n"}},
        {"type of another JSON kind", R"({"type":5})", std::nullopt, {},
         {"[ws] Failed to parse envelope: "}},
        {"envelope key twice", R"({"type":"QUOTE","type":"TRADE","body":[]})", std::nullopt, {},
         {"[ws] Failed to parse envelope: repeated key `type`"}},
        {"text after the value", k_quote + " x", std::nullopt, {},
         {"[ws] Failed to parse envelope: "}},
        {"white space around the value", " \n" + k_quote + "\t ", std::nullopt, {"QUOTE:0"}, {}},
        {"an array is not an envelope", R"(["QUOTE",null,[]])", std::nullopt, {},
         {"[ws] Non-JSON frame part (17 chars): "}},
        // simdjson cannot hold these numbers; the tree reader takes the piece over.
        {"an integer beyond 64 bits under an unknown key keeps the message",
         R"(56|{"type":"QUOTE","body":[],"x":18446744073709551616}|27|)" + k_quote, std::nullopt,
         {"QUOTE:0", "QUOTE:0"}, {"[ws] Got message type=QUOTE accountId=null\n"}},
        {"an integer beyond 64 bits in an integer field fails only that body",
         R"({"type":"ORDERS","accountId":-99999999999999999999,"body":[{"version":-99999999999999999999}]})",
         std::nullopt, {"OTHER:ORDERS"},
         {"[ws] Got message type=ORDERS accountId=-1e+20\n",
          "[ws] Failed to parse ORDERS body: [0].version: expected an integer, got -1e+20"}},
        {"the tree reader keeps the envelope rules",
         R"({"type":"QUOTE","type":"TRADE","body":[1e999999]})", std::nullopt, {},
         {"[ws] Failed to parse envelope: duplicate key \"type\""}},
        {"a malformed number still fails the piece", R"({"type":"QUOTE","body":[01]})",
         std::nullopt, {}, {"[ws] Failed to parse envelope: "}},
        {"nesting deeper than the limit fails the piece",
         R"({"type":"X","body":)" + repeat("[", 200) + repeat("]", 200) + "}", std::nullopt, {},
         {"[ws] Failed to parse envelope: "}},
        {"a bar inside a string value is rejoined",
         R"(60|{"type":"INSTRUMENTS","body":[{"description":"A|B||C"}]}|27|)" + k_quote,
         std::nullopt,
         {"INSTRUMENTS:A|B||C", "QUOTE:0"},
         {}},
        {"rejoined message at the end of the frame",
         R"({"type":"INSTRUMENTS","body":[{"description":"x|"}]} )", std::nullopt,
         {"INSTRUMENTS:x|"}, {}},
        {"a brace piece that never closes is skipped, the next message kept",
         R"({"a":"|)" + k_quote, std::nullopt, {"QUOTE:0"},
         {"[ws] Failed to parse envelope: ", "| raw: {\"a\":\"\n"}},
        {"a rejoin with text after the object is refused",
         R"({"type":"INSTRUMENTS","x":"a|b"} junk|)" + k_quote, std::nullopt, {"QUOTE:0"},
         {"| raw: {\"type\":\"INSTRUMENTS\",\"x\":\"a\n",
          "[ws] Non-JSON frame part (8 chars): b\"} junk\n"}},
        {"multi-byte text is cut by characters",
         repeat("\xc3\xa9", 250) + "|{" + repeat("\xe2\x82\xac", 400), std::nullopt, {},
         {"[ws] Non-JSON frame part (250 chars): " + repeat("\xc3\xa9", 200) + "\n",
          "| raw: {" + repeat("\xe2\x82\xac", 299) + "\n"}},
    };
    ASSERT_TRUE(k_debug_on);
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        testing::internal::CaptureStderr();
        const AtmosphereFrame frame = parse_atmosphere_frame(row.frame);
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(frame.tracking_id, row.tracking_id);
        std::vector<std::string> kinds;
        for (const auto& message : frame.messages) kinds.push_back(kind_of(message));
        // Compares the full list, so a message that is extra, missing or out of order fails the
        // row.
        EXPECT_EQ(kinds, row.kinds);
        for (const auto& line : row.lines) {
            EXPECT_NE(errors.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << errors;
        }
        // Whole frames pass the joiner untouched.
        MessageJoiner joiner;
        // A fresh joiner per row keeps one row's text from being held over into the next. Even
        // frames with wrong lengths or broken JSON must come back unchanged, since only a message
        // cut by the frame's end may be held.
        const MessageJoiner::Parts parts = joiner.feed(row.frame);
        EXPECT_EQ(parts.joined, "");
        EXPECT_EQ(parts.whole, row.frame);
    }
}

// Frames in the order they come, through one joiner, as the push channel reads them.
TEST(PushFrame, JoinsMessagesCutAcrossFrames) {
    const std::string orders = R"({"type":"ORDERS","accountId":"A1","body":[{}]})";  // 46 units
    // Carries its own prefix, unlike k_quote; substr(3) in a row below strips "26|" to put a
    // different length in front.
    const std::string quote = "26|" + std::string(R"({"type":"QUOTE","body":[]})");
    // 61 UTF-16 code units, 67 bytes: the euro sign is one unit, the emoji two.
    const std::string named = "61|" + std::string(R"({"type":"INSTRUMENTS","body":[{"description":"Soci)");
    const struct {
        const char* name;
        // In the UTF-16 row the first frame brings 57 of the 61 units, so the joiner must wait for
        // the last four. Counted in bytes it would already hold 63, more than the prefix asks for,
        // and the cut would go unnoticed.
        std::vector<std::string> frames;
        std::vector<std::string> kinds;
        // The 99999999 row exceeds the limit of 67108864, so its text is dropped at once and the
        // next frame still decodes. In the abandoned row 20 of 46 characters arrived, hence the 26
        // reported.
        std::vector<std::string> lines;  // substrings expected on standard error
        bool abandon = false;            // the channel ends after the frames
    } cases[] = {
        {"cut in two", {"46|" + orders.substr(0, 20), orders.substr(20)}, {"ORDERS:1"}, {}},
        {"the prefix alone, then the message in two",
         {"46|", orders.substr(0, 10), orders.substr(10)}, {"ORDERS:1"}, {}},
        {"lengths count UTF-16 code units",
         {named + "\xc3\xa9t\xc3\xa9 \xe2\x82\xac\xf0\x9f\x98\x80", R"("}]})" + quote},
         {"INSTRUMENTS:Soci\xc3\xa9t\xc3\xa9 \xe2\x82\xac\xf0\x9f\x98\x80", "QUOTE:0"}, {}},
        {"whole messages before and after keep their order",
         {quote + "46|" + orders.substr(0, 30), orders.substr(30) + "|" + quote},
         {"QUOTE:0", "ORDERS:1", "QUOTE:0"}, {}},
        {"a whole message with a prefix too large is not held",
         {"27|" + quote.substr(3), quote}, {"QUOTE:0", "QUOTE:0"}, {}},
        {"tracking id and heartbeat frames pass", {"36|" + k_uuid + "|", " ", quote}, {"QUOTE:0"},
         {}},
        {"a length past the 64 MiB limit is not joined",
         {"99999999|" + orders.substr(0, 20), quote}, {"QUOTE:0"},
         {"[ws] Dropped a push message of 99999999 characters cut across frames: it runs past "
          "the 64 MiB limit\n"}},
        {"a join the channel ends first is dropped",
         {quote + "46|" + orders.substr(0, 20)}, {"QUOTE:0"},
         {"[ws] Dropped a push message cut across frames: 26 of its 46 characters never came\n"},
         true},
    };
    ASSERT_TRUE(k_debug_on);
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        testing::internal::CaptureStderr();
        // Must live across all frames of the row, because it holds the unfinished message between
        // calls to feed.
        MessageJoiner joiner;
        std::vector<std::string> kinds;
        for (const std::string& frame : row.frames) {
            const MessageJoiner::Parts parts = joiner.feed(frame);
            // The joined message comes first because its end lies ahead of the rest of the frame.
            // Swapping the two would turn QUOTE, ORDERS, QUOTE into QUOTE, QUOTE, ORDERS in the
            // row with whole messages on both sides.
            for (const std::string_view text : {std::string_view(parts.joined), parts.whole}) {
                // Either part can be empty: nothing was completed by this frame, or all of it is
                // being held.
                if (text.empty()) continue;
                for (const auto& message : parse_atmosphere_frame(text).messages)
                    kinds.push_back(kind_of(message));
            }
        }
        // Has to run before the capture is read, since this call writes the line about the
        // characters that never came.
        if (row.abandon) joiner.abandon();
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(kinds, row.kinds);
        for (const auto& line : row.lines) {
            EXPECT_NE(errors.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << errors;
        }
    }
}

// No results are compared: a file passes when both parsing and event conversion get through its
// bytes without a crash or an exception.
TEST(PushFrame, ReplaysKeptFuzzFinds) {
    const std::filesystem::path dir = std::filesystem::path(QVDESK_SOURCE_DIR) / "tests/data/push";
    // Stops here with a clear failure, as directory_iterator would throw on a missing directory.
    ASSERT_TRUE(std::filesystem::is_directory(dir));
    int replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        SCOPED_TRACE(entry.path().string());
        // Binary mode keeps the bytes exact, with no line-ending translation on platforms that do
        // it.
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        testing::internal::CaptureStderr();
        AtmosphereFrame frame = parse_atmosphere_frame(bytes);
        // Feeds the decoded messages onward, so an input that only upsets the conversion to events
        // is covered as well.
        for (auto& message : frame.messages) (void)into_broker_events(std::move(message));
        (void)testing::internal::GetCapturedStderr();
        ++replayed;
    }
    // Without this, an empty directory would pass with nothing replayed.
    EXPECT_GT(replayed, 0);
}

}  // namespace
}  // namespace qvdesk::dxtrade
