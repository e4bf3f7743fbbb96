#pragma once
// The subcommand bodies. Return the process exit status.

#include <functional>
#include <optional>

#include "qvdesk/core/broker.hpp"
#include "qvdesk/core/config.hpp"

namespace qvdesk::cli {

enum class Command {
    status, positions, orders, accounts, probe_history, login, logout,
    search, instrument, buy, sell, cancel, close, watch,
};

// How a report is written: the plain-text report (default) or one JSON document.
enum class Format { text, json };

// The reports and the probe, run on a connected session.
int run_command(Command command, BrokerSession& session, Format format);

// Connects with the front end's progress and failure lines; nullopt when it failed (the line
// is written already).
using Connect = std::function<std::optional<BrokerSession>(const Config&)>;

// login: reads the DXtrade user name and password (prompted on a terminal, else two lines of
// standard input), stores them in the keyring and confirms them by connecting. Unconfirmed
// credentials never stay: the entries go back to what they held before. 0 when confirmed.
int run_login(const Config& config, const Connect& connect);

// logout: removes both keyring entries (missing ones are fine). 0 unless the keyring refuses.
int run_logout();

}  // namespace qvdesk::cli
