#pragma once
// Internal to qvdesk_core: a light pass over configuration text before the TOML reader sees it.
// It follows TOML's lexical rules (strings, comments, quoted keys, arrays, inline tables) just
// far enough to measure nesting and to find where the credentials sit.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qvdesk::detail {

// The TOML reader recurses once per level of nesting and overflows the stack a few tens of
// thousands of levels down; a real config uses two or three. Counted as tables of a header,
// parts of a dotted key and open arrays or inline tables, added up from the root.
inline constexpr std::size_t k_max_toml_nesting = 128;

struct TomlScan {
    // 1-based line where the nesting first goes past k_max_toml_nesting; 0 when it never does.
    std::size_t too_deep_line = 0;

    // A `username` or `password` entry: lines from its key to the end of its value.
    struct Credential {
        std::string name;  // as written, when quoted with escapes
        std::size_t first_line = 0;
        std::size_t last_line = 0;
    };
    std::vector<Credential> credentials;

    // The entry whose lines hold `line`, or nullptr.
    const Credential* credential_at(std::size_t line) const;
};

// Never fails: text that is not TOML is skipped line by line, so the reader reports it.
TomlScan scan_toml(std::string_view text);

}  // namespace qvdesk::detail
