#pragma once
// What search, instrument and watch print: symbol suggestions, instrument details and one line
// per broker event, as text for a terminal or as JSON. Pure; they cannot fail. Broker text in
// the plain forms is shown with control characters escaped; JSON replaces bytes that are not
// UTF-8 with U+FFFD, so every document parses.

#include <string>
#include <string_view>
#include <vector>

#include "qvdesk/core/event.hpp"
#include "qvdesk/core/types.hpp"

namespace qvdesk::cli {

// A table of id, name, type and description ("?" for absent), or a line saying nothing matched.
std::string render_search(std::string_view query, const std::vector<SymbolSuggest>& found);
// {"query": ..., "count": N, "results": [{"id", "name", "description", "type"}...]}, indented.
std::string render_search_json(std::string_view query, const std::vector<SymbolSuggest>& found);

// One "key: value" line per present field, in the record's order.
std::string render_instrument(const Instrument& instrument);
// Every field under its JSON name, null when absent, indented.
std::string render_instrument_json(const Instrument& instrument);

// The lines of one event for watch (empty for a Tick): orders with symbol, side, quantity,
// price and status; positions; metrics; quotes; account changes. Each line begins with `time`
// and a blank when a time is given.
std::string render_event(const BrokerEvent& event, std::string_view time = {});
// One compact JSON object and a newline (JSON Lines); empty for a Tick. A `time` member
// follows `event` when a time is given.
std::string render_event_json(const BrokerEvent& event, std::string_view time = {});

}  // namespace qvdesk::cli
