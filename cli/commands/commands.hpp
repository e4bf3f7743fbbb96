#pragma once
// The subcommand bodies, run on a connected session. Return the process exit status.

#include "qvdesk/core/broker.hpp"

namespace qvdesk::cli {

enum class Command { status, positions, orders, accounts, probe_history };

int run_command(Command command, BrokerSession& session);

}  // namespace qvdesk::cli
