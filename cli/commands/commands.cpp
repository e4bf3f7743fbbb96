#include "commands/commands.hpp"

namespace qvdesk::cli {

int run_command(Command, BrokerSession&) { return 0; }

}  // namespace qvdesk::cli
