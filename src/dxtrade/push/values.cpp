// Value helpers of push decoding: value trees from simdjson, compact JSON, value_to_string.
#include "dxtrade/push/detail.hpp"

#include <cstdio>

#include "qvdesk/core/error.hpp"
#include "qvdesk/core/json_simdjson.hpp"
#include "qvdesk/core/terminal.hpp"

namespace qvdesk::dxtrade {

namespace detail {

JsonValue to_json_value(simdjson::dom::element element) {
    return json::detail::Adapter<simdjson::dom::element>::to_tree(element);
}

std::string compact(const JsonValue& value) {
    // Trees built here hold valid UTF-8; replace keeps a caller's odd tree from throwing.
    return value.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

bool push_debug_enabled() { return debug_enabled(DebugArea::push_decoding); }

void write_line(std::string_view line) { write_diagnostic_line(line); }

simdjson::dom::element null_element() {
    static simdjson::dom::parser parser;
    static const simdjson::dom::element element = parser.parse(std::string_view("null")).value();
    return element;
}

}  // namespace detail

std::string value_to_string(const JsonValue& value) {
    if (value.is_null()) return {};
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_float()) return json::detail::number_text(value.get<double>());
    return detail::compact(value);
}

}  // namespace qvdesk::dxtrade
