#pragma once
// A subcommand as one row of the front end's table (commands/table.cpp): its name and help, its
// options, what the front end prepares before its body runs, and the body. Each row is defined
// in the file of its subcommand, commands/<name>.cpp; the front end (app.cpp) builds the parser,
// the checks before connecting and the dispatch from the rows alone.

#include <optional>
#include <string>

#include "qvdesk/core/broker.hpp"
#include "qvdesk/core/config.hpp"

namespace CLI {
class App;
}

namespace qvdesk::cli {

// How a report is written: the plain-text report (default), one JSON document, or CSV.
enum class Format { text, json, csv };

// What the front end prepares before the body runs; each includes the ones before it.
// nothing: no config is loaded (logout; doctor, which loads it itself so that a broken one is a
// failed check). config: the loaded config (login, which connects with typed credentials).
// connect: a connected session without its streamer, which is dropped unstarted after the
// body. stream: the session with its streamer, for the body to start.
enum class Needs { nothing, config, connect, stream };

// The --format values a subcommand takes; none: no --format at all.
enum class Formats { none, text_json, text_json_csv };

// What the command line gave the subcommands beyond --format and --wide. Texts are kept as
// typed; numbers are checked by the parser (finite, in range) and read again by the body.
struct CommandArgs {
    std::string symbol;           // buy, sell, close, instrument
    std::string quantity;         // buy, sell
    std::string limit;            // buy, sell: empty for a market order
    std::string tif = "DAY";      // buy, sell
    std::string instrument_id;    // buy, sell (DXtrade)
    std::string position_effect;  // buy, sell (DXtrade)
    std::string order_id;         // cancel
    std::string code;             // close
    std::string query;            // search
    std::string quotes;           // watch: SYM,SYM,...
    bool status = false;          // watch --status
    bool no_reconnect = false;    // watch --no-reconnect
    bool yes = false;
    bool dry_run = false;
};

// What a body runs with: the command line, and what its row's needs made ready.
struct Invocation {
    const CommandArgs& args;
    const std::optional<std::string>& config_path;  // -c/--config as given
    Format format = Format::text;
    bool wide = false;
    const Config* config = nullptr;    // Needs::config and up; null below
    // Needs::connect and up, the backend the session connected through; null below.
    const BrokerBackend* backend = nullptr;
    BrokerSession* session = nullptr;  // Needs::connect and up; null below
};

// Rows name their members (designated initializers); what a row leaves out is off.
struct Subcommand {
    const char* name;
    const char* help;
    Needs needs;
    Formats formats = Formats::none;
    bool wide = false;  // --wide: the text report with every column
    // An order, cancel or close: something the broker acts on. Its help ends with the exit
    // statuses, SIGPIPE is ignored and stop signals are taken before connecting (an answer
    // must not be lost), and an account the session could not select refuses it instead of
    // being a warning.
    bool sends = false;
    // Adds the subcommand's own positionals and options, bound to `args`.
    void (*add_options)(CLI::App& sub, CommandArgs& args) = nullptr;
    // What must be refused once the broker is known and before anything connects (an option
    // the broker does not offer, a number or an order id it could not take as shown): the
    // status to exit with, the message written. nullopt: go on.
    std::optional<int> (*before_connect)(const CommandArgs& args,
                                         const BrokerBackend& backend) = nullptr;
    // The body; returns the exit status.
    int (*run)(const Invocation& invocation);
};

}  // namespace qvdesk::cli
