#pragma once
// Internals of push decoding shared by its translation units. Not part of the public surface.

#include <cstddef>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "dxtrade/push/decode.hpp"

namespace qvdesk::dxtrade::detail {

// The value tree of a simdjson element. Repeated keys: the last one wins, as when the tree
// reader parses text.
JsonValue to_json_value(simdjson::dom::element element);

// Compact JSON as the debug lines show it (object keys in ascending byte order).
std::string compact(const JsonValue& value);

// Writes one diagnostic line to standard error when push-decoding debugging is on.
bool push_debug_enabled();
void write_line(std::string_view line);

// Classifies one envelope. A null body or account id stands for an absent one.
DxTradeMessage classify(std::string_view type, const JsonValue& account_id, const JsonValue& body);
DxTradeMessage classify(std::string_view type, simdjson::dom::element account_id,
                        simdjson::dom::element body);

// End (one past the closing brace) of the JSON object that starts at frame[start], found by
// matching brackets outside strings; npos when the frame ends first or the budget runs out.
std::size_t object_end(std::string_view frame, std::size_t start, std::size_t& budget);

// A simdjson element holding JSON null, valid for the life of the process.
simdjson::dom::element null_element();

}  // namespace qvdesk::dxtrade::detail
