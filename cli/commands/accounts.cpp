// accounts: the accounts the login can see from the state of connect, as text, JSON or CSV.

#include "commands/print.hpp"
#include "render/json_reports.hpp"
#include "render/reports.hpp"
#include "render/tables.hpp"

namespace qvdesk::cli {

namespace {

int run_accounts(const Invocation& invocation) {
    return print_state_report(invocation, {render_accounts, nullptr,
                                           render_accounts_json, render_accounts_csv});
}

}  // namespace

extern const Subcommand k_accounts_command{
    .name = "accounts",
    .help = "Show accounts",
    .needs = Needs::connect,
    .formats = Formats::text_json_csv,
    .run = run_accounts,
};

}  // namespace qvdesk::cli
