#pragma once
// The four reports as one JSON document each (--format json): the records under their JSON
// names plus what the text report shows (current account, counts). Pure; cannot fail.

#include <string>

#include "qvdesk/core/state.hpp"

namespace qvdesk::cli {

// Each returns the document indented by two spaces, followed by a newline. A text that is
// not valid UTF-8 has its bad bytes replaced by U+FFFD, so the document always parses.
std::string render_status_json(const AppState& state);
std::string render_positions_json(const AppState& state);
std::string render_orders_json(const AppState& state);
std::string render_accounts_json(const AppState& state);

}  // namespace qvdesk::cli
