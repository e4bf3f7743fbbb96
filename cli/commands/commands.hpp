#pragma once
// The subcommand bodies. Return the process exit status.

#include <functional>
#include <optional>

#include "qvdesk/core/broker.hpp"
#include "qvdesk/core/config.hpp"
#include "qvdesk/core/keyring.hpp"

namespace qvdesk::cli {

enum class Command {
    status, positions, orders, accounts, probe_history, login, logout,
    search, instrument, buy, sell, cancel, close, watch,
};

// How a report is written: the plain-text report (default) or one JSON document.
enum class Format { text, json };

// The reports and the probe, run on a connected session.
int run_command(Command command, BrokerSession& session, Format format);

// Connects with the given DXtrade credentials and the front end's progress and failure lines;
// nullopt when it failed (the line is written already).
using ConnectWith =
    std::function<std::optional<BrokerSession>(const Config&, const Secret&, const Secret&)>;

// login: reads the DXtrade user name and password (prompted on a terminal, else two lines of
// standard input), logs in with them and, once the platform took them, stores them in the
// keyring. Until then the keyring is not touched. 0 when confirmed and stored.
int run_login(const Config& config, const ConnectWith& connect);

// logout: removes both keyring entries (missing ones are fine). 0 unless the keyring refuses.
int run_logout();

}  // namespace qvdesk::cli
