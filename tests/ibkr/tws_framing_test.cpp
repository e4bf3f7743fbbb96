// TWS framing and field values: hand-written byte streams fed whole, split at every offset and
// byte by byte.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "ibkr/tws/fields.hpp"
#include "ibkr/tws/framing.hpp"

namespace tws = qvdesk::ibkr::tws;
using namespace std::string_literals;

namespace {

// Replays byte streams through FrameReader and split_fields and records the frames and the first
// error as an Outcome, which must be the same however the bytes were cut. The feeding helper hands
// over one piece at a time and empties the reader after each, so partial headers and payloads have
// to survive between calls. The other tests cover the bytes written by encode_frame, the typed
// reads of FieldReader, which move through the fields in order, and the decoding of Unicode
// escapes.
struct Outcome {
    std::vector<std::vector<std::string>> frames;
    std::string error;
    bool operator==(const Outcome&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Outcome;
// without it a failure would not show the fields.
void PrintTo(const Outcome& o, std::ostream* os) {
    for (const auto& f : o.frames) {
        *os << "[";
        for (const auto& x : f) *os << '"' << x << "\" ";
        *os << "] ";
    }
    *os << "error=\"" << o.error << '"';
}

// Takes frames until the reader needs more bytes or an error occurs. An error stays in out, so
// later calls read nothing more and the first error is the one reported.
void drain(tws::FrameReader& reader, Outcome& out) {
    while (out.error.empty()) {
        auto next = reader.next();
        if (!next) {
            out.error = next.error();
            return;
        }
        // A result without a frame means that the bytes so far are incomplete, which is no error.
        if (!*next) return;
        // The first star unwraps the result, the second the optional frame.
        auto fields = tws::split_fields(**next);
        if (!fields) {
            out.error = fields.error();
            return;
        }
        out.frames.emplace_back(fields->begin(), fields->end());
    }
}

// Cuts are ascending offsets into bytes. With {4} the reader gets the length alone and then the
// rest; with none it gets the whole stream at once.
Outcome feed_in_pieces(std::string_view bytes, const std::vector<std::size_t>& cuts) {
    tws::FrameReader reader;
    Outcome out;
    std::size_t at = 0;
    for (const auto cut : cuts) {
        reader.feed(bytes.substr(at, cut - at));
        drain(reader, out);
        at = cut;
    }
    reader.feed(bytes.substr(at));
    drain(reader, out);
    return out;
}

}  // namespace

TEST(TwsFraming, SameResultWhateverTheSplit) {
    const struct {
        const char* name;
        std::string bytes;
        Outcome expected;
    } cases[] = {
        {"handshake reply", "\0\0\0\x1A" "176\0" "20230228 17:24:14 EST\0"s,
         {{{"176", "20230228 17:24:14 EST"}}, ""}},
        {"two frames in one read, one with empty fields",
         "\0\0\0\x0D" "15\0" "1\0" "DU12345\0" "\0\0\0\x0E" "4\0" "2\0" "-1\0" "2104\0" "\0" "\0"s,
         {{{"15", "1", "DU12345"}, {"4", "2", "-1", "2104", "", ""}}, ""}},
        {"zero-length frame between two", "\0\0\0\x02" "9\0" "\0\0\0\0" "\0\0\0\x02" "9\0"s,
         {{{"9"}, {}, {"9"}}, ""}},
        {"incomplete frame waits", "\0\0\0\x09" "9\0" "1\0" "117"s, {{}, ""}},
        {"oversized length after a good frame",
         "\0\0\0\x02" "9\0" "\x01\0\0\0" "junk"s,
         {{{"9"}}, "frame length 16777216 exceeds the limit of 16777215 bytes"}},
        {"unterminated last field", "\0\0\0\x05" "9\0" "117"s, {{}, "last field is not NUL-terminated"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(feed_in_pieces(c.bytes, {}), c.expected);
        // Both ends are included, so an empty piece is fed first at 0 and last at the full size.
        for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
            SCOPED_TRACE(cut);
            ASSERT_EQ(feed_in_pieces(c.bytes, {cut}), c.expected);
        }
        std::vector<std::size_t> every;
        // Cuts at 1 to size - 1 give pieces of one byte; the last byte goes in with the final
        // feed.
        for (std::size_t i = 1; i < c.bytes.size(); ++i) every.push_back(i);
        EXPECT_EQ(feed_in_pieces(c.bytes, every), c.expected);
    }
}

TEST(TwsFraming, OversizedLengthFailsBeforeThePayloadArrives) {
    tws::FrameReader reader;
    reader.feed("\xFF\xFF\xFF\xFF"s);
    EXPECT_FALSE(reader.next().has_value());
    // The refused length is still in the buffer, so the error did not consume it.
    EXPECT_EQ(reader.buffered(), 4u);
    // The largest allowed length only waits.
    tws::FrameReader ok;
    ok.feed("\0\xFF\xFF\xFF"s);
    auto next = ok.next();
    ASSERT_TRUE(next.has_value());
    EXPECT_FALSE(next->has_value());
}

TEST(TwsFraming, EncodesLengthAndTerminators) {
    EXPECT_EQ(tws::encode_frame({"17", "1"}), "\0\0\0\x05" "17\0" "1\0"s);
    // The empty last field still costs its NUL: 2 + 2 + 5 + 1 = 10 bytes.
    EXPECT_EQ(tws::encode_frame({"4", "1", "1001", ""}), "\0\0\0\x0A" "4\0" "1\0" "1001\0" "\0"s);
}

TEST(TwsFields, UnsetMarkersAndKinds) {
    const std::vector<std::string_view> f{"",  "2147483647", "-1", "1.7976931348623157E308",
                                          "1.7976931348623157e+308", "1.0E-4", "0.0",
                                          "9223372036854775807", "-0.5", "abc"};
    {
        // Each call takes the next field, so the order of these lines must follow the order of f.
        tws::FieldReader r(f);
        EXPECT_EQ(r.integer(), 0);
        EXPECT_EQ(r.int_or_unset(), std::nullopt);
        EXPECT_EQ(r.int_or_unset(), -1);
        EXPECT_EQ(r.real_or_unset(), std::nullopt);
        EXPECT_EQ(r.real_or_unset(), std::nullopt);
        EXPECT_EQ(r.real(), 1.0e-4);
        EXPECT_EQ(r.decimal(), 0.0);
        EXPECT_EQ(r.decimal(), std::nullopt);
        EXPECT_EQ(r.decimal(), -0.5);
        EXPECT_THROW(r.integer(), tws::DecodeError);
        // The failed read before this one had already moved past "abc", the last field, so nothing
        // is left.
        EXPECT_THROW(r.raw(), tws::DecodeError);
    }
    {
        tws::FieldReader r(f);
        // The same empty field that integer() reads as 0 is absent as a decimal.
        EXPECT_EQ(r.decimal(), std::nullopt);  // empty
        EXPECT_EQ(r.decimal(), std::nullopt);  // INT_MAX
        EXPECT_FALSE(r.flag() == false);       // -1 is true
        EXPECT_EQ(r.real_or_unset(), std::nullopt);
    }
    try {
        // Starts at index 9, the field "abc", and the error text must name that index.
        tws::FieldReader r(f, 9);
        (void)r.integer();
        FAIL();
    } catch (const tws::DecodeError& e) {
        EXPECT_STREQ(e.what(), "field 9: not an integer: \"abc\"");
    }
}

TEST(TwsFields, UnicodeEscapes) {
    const struct {
        std::string in, out;
    } rows[] = {
        {"caf\\u00e9", "caf\xC3\xA9"},
        {"\\u20AC 5", "\xE2\x82\xAC 5"},
        {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
        {"bad \\u12 and \\uZZZZ", "bad \\u12 and \\uZZZZ"},
        {"lone \\ud83d!", "lone \\ud83d!"},
        {"plain", "plain"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        // A surrogate pair gives one code point: d83d and de00 make U+1F600, four bytes in UTF-8.
        // Half a pair or an escape without four hex digits stays as written.
        EXPECT_EQ(tws::decode_unicode_escapes(r.in), r.out);
    }
}
