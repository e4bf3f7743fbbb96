// positions: the open positions from the state of connect, as text, JSON or CSV.

#include "commands/print.hpp"
#include "render/json_reports.hpp"
#include "render/reports.hpp"
#include "render/tables.hpp"

namespace qvdesk::cli {

namespace {

int run_positions(const Invocation& invocation) {
    return print_state_report(invocation, {render_positions, render_positions_wide,
                                           render_positions_json, render_positions_csv});
}

}  // namespace

extern const Subcommand k_positions_command{
    .name = "positions",
    .help = "Connect and show open positions",
    .needs = Needs::connect,
    .formats = Formats::text_json_csv,
    .wide = true,
    .run = run_positions,
};

}  // namespace qvdesk::cli
