#pragma once
// What the bodies write: a report on standard output, a failure as one line on standard error.

#include <string>
#include <string_view>

#include "commands/subcommand.hpp"
#include "qvdesk/core/error.hpp"
#include "qvdesk/core/state.hpp"

namespace qvdesk::cli {

// Writes the report to standard output; 0 (whether it arrived is for the front end to see).
int print_report(const std::string& text);

// One report on the session's state: its renderer per format. wide_text is null where the
// report has no wide form (render/tables.hpp).
struct StateReport {
    using Render = std::string (*)(const AppState& state);
    Render text;
    Render wide_text;
    Render json;
    Render csv;
};

// The report in the invocation's format (wide text for --wide, where there is one), from the
// session's state.
int print_state_report(const Invocation& invocation, const StateReport& report);

// The broker's words. ConfigError is the kind every IBKR failure carries, and "config error:"
// in front of a rejected order would send the user to the wrong file.
std::string words_of(const Error& error);

// "<prefix>: <text>" on standard error, the text's control characters escaped; status 1.
int fail_text(std::string_view prefix, std::string_view text);

// fail_text with the error's words.
int fail(std::string_view prefix, const Error& error);

}  // namespace qvdesk::cli
