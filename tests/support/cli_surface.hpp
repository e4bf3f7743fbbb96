#pragma once
// What the real qvdesk-cli parser offers, read from its own --help texts, so tests of the man
// page and the shell completions check against the parser rather than a second list.

#include <map>
#include <string>
#include <vector>

namespace qvdesk::test {

struct CliSurface {
    // "-h", "--help", "-c", "--config", ... of the top-level command.
    std::vector<std::string> options;
    // "status", ..., "help", in the order --help lists them.
    std::vector<std::string> subcommands;
    // The options of each subcommand, from `qvdesk-cli <subcommand> --help`.
    std::map<std::string, std::vector<std::string>> subcommand_options;
    // The values a checked option accepts anywhere, e.g. "--format" -> {"text", "json", "csv"}.
    std::map<std::string, std::vector<std::string>> option_values;
    // The same per subcommand: "status" -> "--format" -> {"text", "json", "csv"}.
    std::map<std::string, std::map<std::string, std::vector<std::string>>> subcommand_option_values;
};

// Runs QVDESK_CLI_PATH --help and each subcommand's --help; fails the calling test (and
// returns what it found) when a help text cannot be read.
CliSurface read_cli_surface();

}  // namespace qvdesk::test
