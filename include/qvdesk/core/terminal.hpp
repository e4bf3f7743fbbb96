#pragma once
// Text from a broker on its way to a terminal. Account ids, symbols, statuses and answer bodies
// come from the platform; written raw, a hostile one could send escape sequences that rewrite
// the screen, retitle the window or fake earlier lines.

#include <cstddef>
#include <string>
#include <string_view>

namespace qvdesk {

// Characters in text, for cutting a broker's answer to a length that a line can show: each
// well-formed UTF-8 sequence counts one, and so does each byte that starts none.
std::size_t utf8_length(std::string_view text);
// The first `chars` characters of text, counted so; never splits a well-formed sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t chars);

// True for a code point that a terminal acts on or shows as nothing, so that text around it
// would not read as it is: the C0 and C1 controls, DEL, and the invisible format characters
// (bidirectional embeddings, overrides and isolates U+202A..U+202E and U+2066..U+2069, marks,
// zero-width characters, the line and paragraph separators, tags and the like).
bool is_hidden_from_view(char32_t code);

// Replaces what is hidden from view with visible escapes: U+0000..U+001F and U+007F as "\x1b",
// other code points as "\u202e" (or "\U000e0001" past U+FFFF), and a byte that starts no
// valid UTF-8 sequence as "\xff". Printable UTF-8 is kept as it is. keep_line_feeds leaves
// "\n" alone, for text whose line breaks are the program's own. Thread-safe.
std::string escape_for_terminal(std::string_view text, bool keep_line_feeds = false);

// Writes one diagnostic line to standard error through escape_for_terminal; the line ends with
// exactly one "\n" (a final one in `line` is kept, a missing one added).
void write_diagnostic_line(std::string_view line);

}  // namespace qvdesk
