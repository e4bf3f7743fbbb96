#include "commands/table.hpp"

namespace qvdesk::cli {

// Each row is defined in the file of its subcommand (buy and sell share commands/order.cpp). A
// new subcommand is that file and its row named here.
extern const Subcommand k_status_command, k_positions_command, k_orders_command,
    k_accounts_command, k_probe_history_command, k_login_command, k_logout_command,
    k_search_command, k_instrument_command, k_buy_command, k_sell_command, k_cancel_command,
    k_close_command, k_watch_command, k_doctor_command;

namespace {

constexpr const Subcommand* k_table[] = {
    &k_status_command,
    &k_positions_command,
    &k_orders_command,
    &k_accounts_command,
    &k_probe_history_command,
    &k_login_command,
    &k_logout_command,
    &k_search_command,
    &k_instrument_command,
    &k_buy_command,
    &k_sell_command,
    &k_cancel_command,
    &k_close_command,
    &k_watch_command,
    &k_doctor_command,
};

}  // namespace

std::span<const Subcommand* const> subcommands() { return k_table; }

}  // namespace qvdesk::cli
