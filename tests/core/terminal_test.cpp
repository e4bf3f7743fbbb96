// Broker text made safe for a terminal: control characters shown, printable UTF-8 kept.

#include "qvdesk/core/terminal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qvdesk {
namespace {

TEST(EscapeForTerminal, ShowsControlCharactersAndKeepsPrintableText) {
    const struct {
        const char* name;
        // A std::string and not a char pointer, because one row holds a zero byte: it gives its
        // length, 10, and a bare literal would end before that byte.
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain", "AAPL 12.5 acc:1001", "AAPL 12.5 acc:1001"},
        {"printable UTF-8 and a backslash", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \\",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \\"},
        {"C0, line breaks and DEL", std::string("\x1b[2J\r\n\t\x07\x7f\0", 10),
         "\\x1b[2J\\x0d\\x0a\\x09\\x07\\x7f\\x00"},
        {"C1 as code points", "\xc2\x80\xc2\x9b\xc2\x9f\xc2\xa0", "\\u0080\\u009b\\u009f\xc2\xa0"},
        {"bytes that are not UTF-8", "\x9b\xff\xc3(\xed\xa0\x80\xe2\x82",
         "\\x9b\\xff\\xc3(\\xed\\xa0\\x80\\xe2\\x82"},
        {"an overlong form", "\xc0\x9b", "\\xc0\\x9b"},
        // Format characters that reorder or hide text: bidirectional override, embedding and
        // isolates, marks, zero-width characters, separators, a byte order mark, a tag.
        {"right-to-left override", "evil\xe2\x80\xaetxt.exe", "evil\\u202etxt.exe"},
        {"embeddings and isolates",
         "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad"
         "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
         "\\u202a\\u202b\\u202c\\u202d\\u2066\\u2067\\u2068\\u2069"},
        {"marks and zero-width characters",
         "a\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c\xe2\x80\x8b\xe2\x80\x8d\xe2\x81\xa0\xc2\xad" "b",
         "a\\u200e\\u200f\\u061c\\u200b\\u200d\\u2060\\u00adb"},
        {"separators and byte order mark", "\xe2\x80\xa8\xe2\x80\xa9\xef\xbb\xbf",
         "\\u2028\\u2029\\ufeff"},
        {"a tag past the basic plane", "x\xf3\xa0\x80\x81y", "x\\U000e0001y"},
        {"their printable neighbours stay", "\xe2\x80\x90\xe2\x80\xaf\xe2\x81\xb0",
         "\xe2\x80\x90\xe2\x80\xaf\xe2\x81\xb0"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(escape_for_terminal(row.text), row.shown);
    }
    // With the second argument true line feeds stay, but the escape and the carriage return are
    // still shown as \x1b and \x0d.
    EXPECT_EQ(escape_for_terminal("a\nb\x1b\r", true), "a\nb\\x1b\\x0d");
}

TEST(EscapeForTerminal, DiagnosticLinesEndWithOneLineFeed) {
    // With or without its own line feed, the text must come out the same.
    for (const char* line : {"[ws] x\x1b", "[ws] x\x1b\n"}) {
        testing::internal::CaptureStderr();
        write_diagnostic_line(line);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ws] x\\x1b\n");
    }
    testing::internal::CaptureStderr();
    // Just the last line feed ends the line; the one inside is shown as \x0a, so one message stays
    // on one line.
    write_diagnostic_line("[auth] a\nb\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[auth] a\\x0ab\n");
}

TEST(Utf8Prefix, CutsBetweenCharactersAndCountsAStrayByteAsOne) {
    const struct {
        const char* name;
        std::string text;
        // Counted in characters, not bytes: 3 takes nine bytes in the mixed row, 2 + 3 + 4.
        std::size_t chars;
        std::string prefix;
        // Does not depend on `chars`. A cut-off e2 82 followed by "a" counts 3, one for each byte.
        std::size_t length;  // of the whole text
    } cases[] = {
        {"ASCII", "abcdef", 3, "abc", 6},
        {"longer than the text", "ab", 5, "ab", 2},
        {"two-, three- and four-byte characters", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z", 3,
         "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 4},
        {"a sequence cut short is one byte each", "\xe2\x82" "a", 1, "\xe2", 3},
        {"a stray continuation byte", "\x80\x80" "b", 2, "\x80\x80", 3},
        {"a surrogate is no character", "\xed\xa0\x80", 1, "\xed", 3},
        {"nothing", "", 4, "", 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(utf8_prefix(row.text, row.chars), row.prefix);
        EXPECT_EQ(utf8_length(row.text), row.length);
    }
}

}  // namespace
}  // namespace qvdesk
