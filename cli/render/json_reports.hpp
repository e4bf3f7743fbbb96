#pragma once
// The four reports as one JSON document each (--format json): the records under their JSON
// names plus what the text report shows (current account, counts). Pure; cannot fail.

#include <string>
#include <string_view>

#include "qvdesk/core/state.hpp"

namespace qvdesk::cli {

// JSON text as the writer made it, with what it leaves as it is but a terminal would act on or
// hide (DEL, the C1 controls, the invisible format characters such as the bidirectional
// controls) turned into \u escapes: still the same JSON, and harmless on a terminal.
std::string terminal_safe_json(std::string_view json);

// Each returns the document indented by two spaces, followed by a newline. A text that is
// not valid UTF-8 has its bad bytes replaced by U+FFFD, so the document always parses; no
// broker text reaches a terminal as a control character.
std::string render_status_json(const AppState& state);
std::string render_positions_json(const AppState& state);
std::string render_orders_json(const AppState& state);
std::string render_accounts_json(const AppState& state);

}  // namespace qvdesk::cli
