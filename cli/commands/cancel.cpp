// cancel: a working order, by its id, guarded (commands/sending.hpp).

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "commands/print.hpp"
#include "commands/sending.hpp"
#include "render/reports.hpp"

namespace qvdesk::cli {

namespace {

void add_cancel_options(CLI::App& sub, CommandArgs& args) {
    sub.add_option("ORDER_ID", args.order_id, "The order's id (IBKR) or order chain id (DXtrade)")
        ->required()
        ->check(not_empty());
    add_confirmation(sub, args);
}

// An id the broker could not take as typed is refused before connecting.
std::optional<int> check_order_id(const CommandArgs& args, const BrokerBackend& backend) {
    if (auto ok = backend.check_order_id(args.order_id); !ok)
        return refuse_before_connect(words_of(ok.error()));
    return std::nullopt;
}

std::optional<std::string> text_of(const std::optional<double>& number) {
    if (!number) return std::nullopt;
    return fmt::format("{}", *number);
}

std::optional<std::string> symbol_of(const Order& order) {
    if (order.instrument) return order.instrument;
    if (order.legs && !order.legs->empty()) return order.legs->front().instrument;
    return std::nullopt;
}

// The summary lines of an order the broker listed, its quantity and price as the orders
// report shows them (a sell's quantity without its sign); "?" for what it did not say.
std::string order_lines(const Order& order) {
    const auto line = [](std::string_view name, const std::optional<std::string>& value) {
        return fmt::format("  {:<17}{}\n", fmt::format("{}:", name), shown(value.value_or("?")));
    };
    const bool market = order.type == "MARKET";
    return line("Symbol", symbol_of(order)) + line("Side", order.side) +
           line("Quantity", text_of(shown_quantity(order))) + line("Type", order.type) +
           line("Price", market ? std::optional<std::string>("none (market order)")
                                : text_of(shown_price(order)));
}

// Order ids as typed may differ from the listed ones in form only ("+42" for 42).
bool same_id(std::string_view typed, std::string_view listed) {
    if (typed == listed) return true;
    const auto number = [](std::string_view text) -> std::optional<long long> {
        if (text.starts_with('+')) text.remove_prefix(1);
        long long value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || ec != std::errc() || end != text.data() + text.size())
            return std::nullopt;
        return value;
    };
    const auto a = number(typed);
    return a && a == number(listed);
}

const Order* find_order(const std::vector<Order>& orders, std::string_view id) {
    for (const Order& order : orders)
        if (order.orderChainId && same_id(id, *order.orderChainId)) return &order;
    for (const Order& order : orders)
        if (order.orderId && same_id(id, *order.orderId)) return &order;
    return nullptr;
}

// What the cancel summary says of the order: from the broker's list of every account's open
// orders, which must hold it in the selected account; else from the orders the session saw at
// connect, when it saw them (the broker then judges the id).
[[nodiscard]] Result<std::string> cancel_details(const BrokerBackend& backend,
                                                 BrokerSession& session, const std::string& id,
                                                 const std::string& account) {
    if (!backend.features.lists_all_orders) {
        const Order* seen = find_order(session.state.orders, id);
        return seen ? order_lines(*seen)
                    : std::string("  Order:           not among the orders seen at connect\n");
    }
    auto orders = session.handle->get_orders();
    if (!orders)
        return std::unexpected(Error::io(
            fmt::format("the open orders could not be listed: {}", words_of(orders.error()))));
    const Order* found = find_order(*orders, id);
    if (!found)
        return std::unexpected(
            Error::config(fmt::format("no open order {} in account {}", id, account)));
    if (found->account && !found->account->empty() && *found->account != account)
        return std::unexpected(Error::config(fmt::format(
            "order {} belongs to account {}, not to the selected account {}", id, *found->account,
            account)));
    return order_lines(*found);
}

int run_cancel(const Invocation& invocation) {
    BrokerSession& session = *invocation.session;
    if (session.account_problem) return fail_text("Cancel failed", *session.account_problem);
    const std::string& id = invocation.args.order_id;
    BrokerHandle& handle = *session.handle;
    const std::string account = session.state.current_account_id().value_or("");
    auto details = cancel_details(*invocation.backend, session, id, account);
    if (!details) return fail("Cancel failed", details.error());
    std::string summary = "Cancel to send:\n";
    summary += fmt::format("  Order id:        {}\n", shown(id));
    summary += *details;
    summary += fmt::format("  Account:         {}\n", account_line(session.state, account));
    summary += fmt::format("  Broker:          {}\n", handle.broker_name());
    const Request request{
        .summary = std::move(summary),
        .question = "Cancel this order?",
        .failed = "Cancel failed",
        .subject = subject_of("order", id),
        .what = "order",
        .done = "cancelled",
    };
    return confirm_and_send(request, invocation, account,
                            [&] { return handle.cancel_order(account, id); });
}

}  // namespace

extern const Subcommand k_cancel_command{
    .name = "cancel",
    .help = "Cancel a working order (asks first; --yes, --dry-run)",
    .needs = Needs::connect,
    .sends = true,
    .add_options = add_cancel_options,
    .before_connect = check_order_id,
    .run = run_cancel,
};

}  // namespace qvdesk::cli
