// search: the broker's symbols matching a text.

#include <CLI/CLI.hpp>

#include "commands/print.hpp"
#include "render/lookups.hpp"

namespace qvdesk::cli {

namespace {

// The query is required, so the parser ends a run without one before the command body is reached.
void add_search_options(CLI::App& sub, CommandArgs& args) {
    sub.add_option("QUERY", args.query, "Text to look for in symbols and names")->required();
}

// Passes the query as typed to the broker. A failed lookup gives one line on standard error and
// status 1.
int run_search(const Invocation& invocation) {
    const std::string& query = invocation.args.query;
    auto found = invocation.session->handle->search_symbol(query);
    if (!found) return fail("Search failed", found.error());
    // The row below offers only text and JSON, so whatever is not JSON is rendered as text.
    return print_report(invocation.format == Format::json ? render_search_json(query, *found)
                                                          : render_search(query, *found));
}

}  // namespace

extern const Subcommand k_search_command{
    .name = "search",
    .help = "Look up symbols matching a text",
    .needs = Needs::connect,
    .formats = Formats::text_json,
    .add_options = add_search_options,
    .run = run_search,
};

}  // namespace qvdesk::cli
