#include "commands/commands.hpp"

#include <cstdio>
#include <string>

#include "commands/probe_history.hpp"
#include "render/reports.hpp"

namespace qvdesk::cli {

namespace {

int print_report(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int run_command(Command command, BrokerSession& session) {
    switch (command) {
        case Command::status:
            return print_report(render_status(session.state));
        case Command::positions:
            return print_report(render_positions(session.state));
        case Command::orders:
            return print_report(render_orders(session.state));
        case Command::accounts:
            return print_report(render_accounts(session.state));
        case Command::probe_history:
            return run_probe_history(session);
    }
    return 1;
}

}  // namespace qvdesk::cli
