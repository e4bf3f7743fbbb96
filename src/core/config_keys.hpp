#pragma once
// Internal to qvdesk_core: the keys and tables a config may hold, and a note for each one it
// holds that is none of them, so a misspelt setting is named instead of silently ignored.

#include <string>
#include <vector>

#include "core/toml.hpp"

namespace qvdesk::detail {

// One note per unknown key or table, in line order, with the nearest known name when one is
// close: "unknown key 'gateway_adress' at line 4; did you mean 'gateway_address'?",
// "unknown table [acount] at line 3; did you mean [account]?". Never a value.
std::vector<std::string> unknown_key_notes(const toml::table& root);

}  // namespace qvdesk::detail
