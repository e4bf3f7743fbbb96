#pragma once
// The subcommand bodies. Return the process exit status.

#include <functional>
#include <optional>
#include <string>

#include "qvdesk/core/broker.hpp"
#include "qvdesk/core/config.hpp"
#include "qvdesk/core/keyring.hpp"

namespace qvdesk::cli {

enum class Command {
    status, positions, orders, accounts, probe_history, login, logout,
    search, instrument, buy, sell, cancel, close, watch, doctor,
};

// How a report is written: the plain-text report (default), one JSON document, or CSV.
enum class Format { text, json, csv };

// The reports and the probe, run on a connected session. `wide`: the orders and positions
// text reports with every column (render/tables.hpp).
int run_command(Command command, BrokerSession& session, Format format, bool wide = false);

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

// doctor: checks the config, the way to the broker and the login, one "ok" or "FAIL" line each
// on standard output, and never shows a secret. Loads the config itself (the given path, else
// the default one), so a broken config is a failed check. 0 when every check passed, else 1.
int run_doctor(const std::optional<std::string>& config_path);

}  // namespace qvdesk::cli
