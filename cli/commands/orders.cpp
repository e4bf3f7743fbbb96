// orders: the pending orders from the state of connect, as text, JSON or CSV.

#include "commands/print.hpp"
#include "render/json_reports.hpp"
#include "render/reports.hpp"
#include "render/tables.hpp"

namespace qvdesk::cli {

namespace {

int run_orders(const Invocation& invocation) {
    return print_state_report(invocation, {render_orders, render_orders_wide,
                                           render_orders_json, render_orders_csv});
}

}  // namespace

extern const Subcommand k_orders_command{
    .name = "orders",
    .help = "Connect and show pending orders",
    .needs = Needs::connect,
    .formats = Formats::text_json_csv,
    .wide = true,
    .run = run_orders,
};

}  // namespace qvdesk::cli
