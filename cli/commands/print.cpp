/*
 * Turns a command's result into output and an exit status: reports go to standard output with
 * status 0, failures go to standard error as one escaped line with status 1. State reports pick a
 * renderer by format and then share the same writing path.
 */
#include "commands/print.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "qvdesk/core/terminal.hpp"

namespace qvdesk::cli {

int print_report(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return 0;
}

int print_state_report(const Invocation& invocation, const StateReport& report) {
    const AppState& state = invocation.session->state;
    switch (invocation.format) {
    case Format::json: return print_report(report.json(state));
    case Format::csv: return print_report(report.csv(state));
    case Format::text: break;
    }
    // Only text reaches this point. A null wide_text falls back to the plain renderer, so --wide
    // never calls a null pointer.
    return print_report(invocation.wide && report.wide_text ? report.wide_text(state)
                                                            : report.text(state));
}

std::string words_of(const Error& error) {
    return error.kind() == ErrorKind::ConfigError ? error.payload() : error.to_string();
}

int fail_text(std::string_view prefix, std::string_view text) {
    fmt::print(stderr, "{}: {}\n", prefix, escape_for_terminal(text));
    return 1;
}

int fail(std::string_view prefix, const Error& error) { return fail_text(prefix, words_of(error)); }

}  // namespace qvdesk::cli
