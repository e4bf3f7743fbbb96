// instrument: the details of one instrument, by its symbol.

#include <CLI/CLI.hpp>

#include "commands/print.hpp"
#include "render/lookups.hpp"

namespace qvdesk::cli {

namespace {

void add_instrument_options(CLI::App& sub, CommandArgs& args) {
    sub.add_option("SYMBOL", args.symbol, "The instrument's symbol")->required();
}

// Asks the broker for the instrument through the session's handle rather than reading the state of
// connect, so the lookup can fail on a working connection; no report is printed then.
int run_instrument(const Invocation& invocation) {
    auto info = invocation.session->handle->get_instrument_info(invocation.args.symbol);
    if (!info) return fail("Instrument lookup failed", info.error());
    return print_report(invocation.format == Format::json ? render_instrument_json(*info)
                                                          : render_instrument(*info));
}

}  // namespace

// `formats` leaves out CSV, which is why run_instrument tests for JSON alone; anything else is
// rendered as text.
extern const Subcommand k_instrument_command{
    .name = "instrument",
    .help = "Show the details of one instrument",
    .needs = Needs::connect,
    .formats = Formats::text_json,
    .add_options = add_instrument_options,
    .run = run_instrument,
};

}  // namespace qvdesk::cli
