#pragma once
// The qvdesk-cli front end: parse the command line, load the config, connect, run one report.

#include <string>

namespace qvdesk::cli {

// The whole program. Returns the exit status: 0 done (also --help/--version), 1 config,
// connection or command failure (an order, cancel or close refused or not sent), 2 command line
// rejected (also a bare invocation), 3 an order, cancel or close sent whose outcome is unknown.
// Reports go to standard output, everything else to standard error.
int run(int argc, const char* const* argv);

// "0.5.40 (<short commit id>[-dirty])", or "0.5.40 (unknown)" when built outside git.
std::string version_text();

}  // namespace qvdesk::cli
