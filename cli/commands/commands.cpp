/*
 * Turns a command and a format into one report on standard output and an exit status. For the four
 * state reports, a table of render functions per command is narrowed to one by format and width,
 * and its text is printed. The history probe takes the whole session instead and supplies its own
 * status.
 */
#include "commands/commands.hpp"

#include <cstdio>
#include <string>

#include "commands/probe_history.hpp"
#include "render/json_reports.hpp"
#include "render/reports.hpp"
#include "render/tables.hpp"

namespace qvdesk::cli {

namespace {

int print_report(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int run_command(Command command, BrokerSession& session, Format format, bool wide) {
    const AppState& state = session.state;
    // Per report: text, wide text (where there is one), JSON, CSV.
    using Render = std::string (*)(const AppState&);
    // Takes the renderers in a fixed order; as all share one type, swapped arguments would still
    // compile.
    const auto pick = [&](Render text, Render wide_text, Render json, Render csv) {
        switch (format) {
        case Format::json: return json(state);
        case Format::csv: return csv(state);
        case Format::text: break;
        }
        // Width matters for text only, and a null wide renderer falls back to the plain one.
        return wide && wide_text ? wide_text(state) : text(state);
    };
    switch (command) {
        case Command::status:
            return print_report(
                pick(render_status, nullptr, render_status_json, render_status_csv));
        case Command::positions:
            return print_report(pick(render_positions, render_positions_wide,
                                     render_positions_json, render_positions_csv));
        case Command::orders:
            return print_report(
                pick(render_orders, render_orders_wide, render_orders_json, render_orders_csv));
        case Command::accounts:
            return print_report(
                pick(render_accounts, nullptr, render_accounts_json, render_accounts_csv));
        case Command::probe_history:
            return run_probe_history(session);
        default:
            break;
    }
    // Reached by commands without a case above, such as login or buy; nothing is printed.
    return 1;
}

}  // namespace qvdesk::cli
