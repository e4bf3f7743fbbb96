// status: the account status from the state of connect, as text, JSON or CSV.

#include "commands/print.hpp"
#include "render/json_reports.hpp"
#include "render/reports.hpp"
#include "render/tables.hpp"

namespace qvdesk::cli {

namespace {

int run_status(const Invocation& invocation) {
    return print_state_report(invocation, {render_status, nullptr,
                                           render_status_json, render_status_csv});
}

}  // namespace

extern const Subcommand k_status_command{
    .name = "status",
    .help = "Connect and show account status",
    .needs = Needs::connect,
    .formats = Formats::text_json_csv,
    .run = run_status,
};

}  // namespace qvdesk::cli
