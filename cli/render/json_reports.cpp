#include "render/json_reports.hpp"

#include <optional>
#include <string>

#include "qvdesk/core/types.hpp"

namespace qvdesk::cli {

namespace {

std::string document(const OrderedJson& root) {
    return root.dump(2, ' ', false, OrderedJson::error_handler_t::replace) + '\n';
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
