#pragma once
// Text from a broker on its way to a terminal. Account ids, symbols, statuses and answer bodies
// come from the platform; written raw, a hostile one could send escape sequences that rewrite
// the screen, retitle the window or fake earlier lines.

#include <string>
#include <string_view>

namespace qvdesk {

// Replaces control characters with visible escapes: U+0000..U+001F and U+007F as "\x1b",
// U+0080..U+009F as "\u009b", and a byte that starts no valid UTF-8 sequence as "\xff".
// Printable UTF-8 is kept as it is. keep_line_feeds leaves "\n" alone, for text whose line
// breaks are the program's own. Thread-safe.
std::string escape_for_terminal(std::string_view text, bool keep_line_feeds = false);

// Writes one diagnostic line to standard error through escape_for_terminal; the line ends with
// exactly one "\n" (a final one in `line` is kept, a missing one added).
void write_diagnostic_line(std::string_view line);

}  // namespace qvdesk
