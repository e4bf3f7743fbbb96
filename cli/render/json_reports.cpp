/*
 * The reports are built as ordered JSON objects from AppState, dumped to text and passed through
 * terminal_safe_json, which decodes the UTF-8 one character at a time and rewrites the hidden ones
 * as escapes. The four render functions all end in document, so the filter and the closing newline
 * are applied in one place. A missing current account or missing metrics become null, so the keys
 * stay in place for a parser.
 */
#include "render/json_reports.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "qvdesk/core/terminal.hpp"
#include "qvdesk/core/types.hpp"

namespace qvdesk::cli {

std::string terminal_safe_json(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size();) {
        // The writer's output is valid UTF-8 (bad bytes were replaced), its C0 controls escaped.
        const auto lead = static_cast<unsigned char>(json[i]);
        // The lead byte gives the length: 0xC2 is below 0xE0, so 2 bytes; 0xE2 is below 0xF0, so
        // 3.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // Input cut off inside a character is copied as it is, so the decoding below stays within
        // the text.
        if (length > json.size() - i) {
            out.append(json.substr(i));
            break;
        }
        // The mask drops the length bits. For the bytes E2 80 AE the length is 3 and the mask
        // 0x0F, so code starts at 0x2, becomes 0x80 and ends as 0x202E.
        char32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k)
            code = (code << 6) | (static_cast<unsigned char>(json[i + k]) & 0x3F);
        // Codes below 0x7F pass untested, which keeps the line breaks of the indented dump.
        if (code < 0x7F || !is_hidden_from_view(code)) {
            out.append(json.substr(i, length));
        } else if (code <= 0xFFFF) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(code));
        } else {
            // Past the basic plane JSON writes a surrogate pair.
            const char32_t offset = code - 0x10000;
            // For U+E0001 the offset is 0xD0001: its upper bits 0x340 give db40, its lower ten
            // bits give dc01.
            out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (offset >> 10),
                               0xDC00 + (offset & 0x3FF));
        }
        i += length;
    }
    return out;
}

namespace {

std::string document(const OrderedJson& root) {
    return terminal_safe_json(root.dump(2, ' ', false, OrderedJson::error_handler_t::replace)) +
           '\n';
}

OrderedJson current_account_id(const AppState& state) {
    const std::optional<std::string> id = state.current_account_id();
    return id ? OrderedJson(*id) : OrderedJson(nullptr);
}

template <class Record>
OrderedJson list(const std::vector<Record>& records) {
    OrderedJson out = OrderedJson::array();
    for (const Record& record : records) out.push_back(to_json_object(record));
    return out;
}

}  // namespace

std::string render_status_json(const AppState& state) {
    OrderedJson root = OrderedJson::object();
    root["currentAccount"] =
        state.current_account ? to_json_object(*state.current_account) : OrderedJson(nullptr);
    root["metrics"] = state.metrics ? to_json_object(*state.metrics) : OrderedJson(nullptr);
    root["positionCount"] = state.positions.size();
    root["orderCount"] = state.orders.size();
    return document(root);
}

std::string render_positions_json(const AppState& state) {
    OrderedJson root = OrderedJson::object();
    root["currentAccountId"] = current_account_id(state);
    root["positionCount"] = state.positions.size();
    root["positions"] = list(state.positions);
    return document(root);
}

std::string render_orders_json(const AppState& state) {
    OrderedJson root = OrderedJson::object();
    root["currentAccountId"] = current_account_id(state);
    root["orderCount"] = state.orders.size();
    root["orders"] = list(state.orders);
    return document(root);
}

std::string render_accounts_json(const AppState& state) {
    OrderedJson root = OrderedJson::object();
    root["currentAccountId"] = current_account_id(state);
    root["accountCount"] = state.accounts.size();
    root["accounts"] = list(state.accounts);
    return document(root);
}

}  // namespace qvdesk::cli
