#include "commands/commands.hpp"

#include <cstdio>
#include <string>

#include "commands/probe_history.hpp"
#include "render/json_reports.hpp"
#include "render/reports.hpp"

namespace qvdesk::cli {

namespace {

int print_report(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int run_command(Command command, BrokerSession& session, Format format) {
    const bool json = format == Format::json;
    const AppState& state = session.state;
    switch (command) {
        case Command::status:
            return print_report(json ? render_status_json(state) : render_status(state));
        case Command::positions:
            return print_report(json ? render_positions_json(state) : render_positions(state));
        case Command::orders:
            return print_report(json ? render_orders_json(state) : render_orders(state));
        case Command::accounts:
            return print_report(json ? render_accounts_json(state) : render_accounts(state));
        case Command::probe_history:
            return run_probe_history(session);
        default:
            break;
    }
    return 1;
}

}  // namespace qvdesk::cli
