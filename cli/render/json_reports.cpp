#include "render/json_reports.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "qvdesk/core/types.hpp"

namespace qvdesk::cli {

std::string terminal_safe_json(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        const auto byte = static_cast<unsigned char>(json[i]);
        const auto next = i + 1 < json.size() ? static_cast<unsigned char>(json[i + 1]) : 0;
        if (byte == 0x7F) {
            out += "\\u007f";
        } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
            out += fmt::format("\\u{:04x}", unsigned(next));
            ++i;
        } else {
            out += json[i];
        }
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
