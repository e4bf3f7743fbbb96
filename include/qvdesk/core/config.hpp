#pragma once
// The TOML configuration: Config::load with its defaults, the credential migration into the
// secret store, and the default path.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qvdesk/core/error.hpp"

namespace qvdesk {

enum class BrokerType { dxtrade, ibkr };

inline constexpr std::int32_t k_default_liveness_timeout_s = 60;

struct BrokerConfig {
    BrokerType broker_type = BrokerType::dxtrade;
    std::string base_url;
    std::optional<std::string> gateway_address;
    std::optional<std::int32_t> client_id;
    // Always absent after Config::load: credentials live in the secret store only.
    std::optional<std::string> username;
    std::optional<std::string> password;
    // Seconds without a sign of life after which a watched connection counts as lost
    // (k_default_liveness_timeout_s when absent): a DXtrade push channel with no frame,
    // heartbeat or pong, or TWS without its link to IB after error 1100.
    std::optional<std::int32_t> liveness_timeout_s;
};

struct AccountConfig {
    std::optional<std::string> id;
    bool allow_live = false;
};

struct TuiConfig {
    std::uint64_t refresh_ms = 100;
    std::optional<std::string> debug_log;
};

struct HotkeyBinding {
    std::string key;
    std::string action;
    std::optional<double> quantity;
    std::optional<double> price_offset;

    friend bool operator==(const HotkeyBinding&, const HotkeyBinding&) = default;
};

struct Config {
    BrokerConfig broker;
    AccountConfig account;
    TuiConfig tui;
    std::vector<HotkeyBinding> hotkeys;
    std::optional<std::string> theme;
    // Set by load when another user could have changed the file: it, or a folder above it, is
    // writable by group or others (a sticky folder aside) or belongs to someone other than the
    // user or root. The text names the problem and the command that fixes it. Credentials are
    // then neither moved out of the file nor sent to the base_url it names. Never written.
    std::optional<std::string> untrusted;

    // Reads the file (default path when none is given), applies defaults, and moves
    // username/password into the secret store, rewriting the file without them. Writes one
    // "[config] unknown key ..." line to standard error per key or table it does not know.
    // Fails with ConfigError only.
    static Result<Config> load(std::optional<std::string> path = std::nullopt);
};

// What Config::load read, beside the settings.
struct LoadedConfig {
    Result<Config> config;
    std::string path;  // the file read; empty when no default path could be made
    // One note per unknown key or table, in line order, with the nearest known name when one
    // is close: "unknown key 'gateway_adress' at line 4; did you mean 'gateway_address'?".
    // Filled once the file parsed as TOML, also when its settings are wrong.
    std::vector<std::string> unknown_keys;
};

// Config::load, with the unknown keys handed back instead of written to standard error (for a
// caller that shows them itself). The config fails with ConfigError only.
LoadedConfig load_config(std::optional<std::string> path = std::nullopt);

// The file read when no path is given: $QVDESK_CONFIG when set and not empty; else
// $XDG_CONFIG_HOME/qvdesk/config.toml when XDG_CONFIG_HOME is an absolute path; else
// $HOME/.config/qvdesk/config.toml. ConfigError "Cannot determine home directory" when HOME is
// needed and unset.
Result<std::string> default_config_path();

std::vector<HotkeyBinding> default_hotkeys();

// The canonical TOML text of a config (without credentials), as the rewrite writes it.
std::string to_toml(const Config& config);

}  // namespace qvdesk
