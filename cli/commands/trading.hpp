#pragma once
// The trading, lookup and watch subcommands: their command-line arguments, the checks that run
// before connecting, and their bodies on a connected session.
//
// Nothing reaches the broker by accident: an order, cancel or close is described and sent only
// after a "y" typed on the controlling terminal in answer to the question, or with --yes;
// without a terminal and without --yes it is refused; --dry-run sends nothing. What became of
// it is said as it is, or as unknown (status 3) when it may have reached the broker unanswered.

#include <optional>
#include <string>
#include <string_view>

#include "commands/commands.hpp"

namespace CLI {
class App;
}

namespace qvdesk::cli {

// What the command line gave the new subcommands. Texts are kept as typed; numbers are checked
// by the parser (finite, in range) and read again by the command.
struct CommandArgs {
    std::string symbol;         // buy, sell, close, instrument
    std::string quantity;       // buy, sell
    std::string limit;          // buy, sell: empty for a market order
    std::string tif = "DAY";    // buy, sell
    std::string instrument_id;  // buy, sell (DXtrade)
    std::string position_effect;  // buy, sell (DXtrade)
    std::string order_id;       // cancel
    std::string code;           // close
    std::string query;          // search
    std::string quotes;         // watch: SYM,SYM,...
    bool status = false;        // watch --status
    bool no_reconnect = false;  // watch --no-reconnect
    bool yes = false;
    bool dry_run = false;
};

// The whole text as one finite decimal number ("1e3" yes; "5x", "nan", "inf" no).
std::optional<double> parse_finite_number(std::string_view text);

// Adds the positionals and options of `command` to its subcommand; nothing for the others.
void add_command_options(CLI::App& sub, Command command, CommandArgs& args);

// True for the subcommands this file runs.
bool is_trading_command(Command command);

// True for buy, sell, cancel and close: they send something the broker acts on.
bool sends_to_broker(Command command);

// What must be refused once the broker is known and before anything connects (an option the
// broker does not offer, a number or an order id it could not take as shown): the status to
// exit with (2), the message written. nullopt: go on. For watch and the subcommands that send,
// also prepares the signal handling, which must be in place before any thread starts.
std::optional<int> prepare_before_connect(Command command, const CommandArgs& args,
                                          const Config& config);

// watch's part of prepare_before_connect.
std::optional<int> prepare_watch(const CommandArgs& args, const BrokerBackend& backend);

// Runs search, instrument, buy, sell, cancel, close or watch on the session.
int run_trading_command(Command command, const CommandArgs& args, const Config& config,
                        BrokerSession& session, Format format);

// watch: the session's events until a signal, reconnecting (with connect_broker and `config`)
// when the connection is lost unless --no-reconnect.
int run_watch(const CommandArgs& args, const Config& config, BrokerSession& session,
              Format format);

}  // namespace qvdesk::cli
