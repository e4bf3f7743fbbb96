#pragma once
// "Did you mean": the known name closest to a mistyped one, for config keys and subcommands.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qvdesk {

// The name in `names` with the fewest edits (insertions, deletions, substitutions and swaps of
// two neighbours, letter case ignored) from `word`, when that is few enough to be a typo: one
// for words of up to three characters, two up to six, three beyond. Ties go to the first name.
// nullopt when nothing is that close or `word` is itself one of the names.
std::optional<std::string> nearest_name(std::string_view word, std::span<const std::string_view> names);

}  // namespace qvdesk
