#pragma once
// The subcommands of qvdesk-cli, one row each, in the order --help lists them.

#include <span>

#include "commands/subcommand.hpp"

namespace qvdesk::cli {

std::span<const Subcommand* const> subcommands();

}  // namespace qvdesk::cli
