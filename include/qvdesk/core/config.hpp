#pragma once
// The TOML configuration: loading with its defaults, the credential migration into the secret
// store as a step of its own, and the default path.

#include <cstdint>
#include <memory>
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

struct Config;

// What a config file held as [broker] username and password, with the file as it was read,
// for migrate_credentials. Move-only; the credentials are wiped when it is dropped.
class FoundCredentials {
public:
    FoundCredentials() noexcept;
    FoundCredentials(FoundCredentials&&) noexcept;
    FoundCredentials& operator=(FoundCredentials&&) noexcept;
    ~FoundCredentials();

    // Defined where the config is read; only load_config makes one.
    struct State;
    explicit FoundCredentials(std::unique_ptr<State> state) noexcept;

    // True when the file held neither key.
    bool empty() const noexcept { return state_ == nullptr; }

private:
    friend std::optional<std::string> migrate_credentials(const Config&, FoundCredentials);
    std::unique_ptr<State> state_;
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

    // Reads the file (default path when none is given) once, checks it and applies the
    // defaults; username and password never reach the Config and are wiped. Writes nothing but
    // one "[config] unknown key ..." line to standard error per key or table it does not know:
    // no secret store, no file (the credential migration is migrate_credentials, after
    // load_config). Fails with ConfigError only.
    [[nodiscard]] static Result<Config> load(std::optional<std::string> path = std::nullopt);
};

// What Config::load read, beside the settings.
struct LoadedConfig {
    Result<Config> config;
    std::string path;  // the file read; empty when no default path could be made
    // One note per unknown key or table, in line order, with the nearest known name when one
    // is close: "unknown key 'gateway_adress' at line 4; did you mean 'gateway_address'?".
    // Filled once the file parsed as TOML, also when its settings are wrong.
    std::vector<std::string> unknown_keys;
    // The file's username and password, for migrate_credentials; empty when the config did not
    // load or the file held neither.
    FoundCredentials credentials;
};

// Config::load, with the unknown keys and the credentials handed back instead of written to
// standard error and wiped (for a caller that shows the notes and migrates the credentials
// itself). The config fails with ConfigError only.
[[nodiscard]] LoadedConfig load_config(std::optional<std::string> path = std::nullopt);

// The credential migration of a loaded config, run once right after load_config. When the file
// held both a username and a password, neither empty, and no other user could have changed
// it, both go into the secret store (the user name first), then the file that was read, and no
// other, is replaced by to_toml(config). It never fails the run: when the credentials stay in
// the file, the result is the one line to show on standard error (without its newline), which
// says why and what to do and never holds either value.
[[nodiscard]] std::optional<std::string> migrate_credentials(const Config& config,
                                                             FoundCredentials credentials);

// The file read when no path is given: $QVDESK_CONFIG when set and not empty; else
// $XDG_CONFIG_HOME/qvdesk/config.toml when XDG_CONFIG_HOME is an absolute path; else
// $HOME/.config/qvdesk/config.toml. ConfigError "Cannot determine home directory" when HOME is
// needed and unset.
[[nodiscard]] Result<std::string> default_config_path();

std::vector<HotkeyBinding> default_hotkeys();

// The canonical TOML text of a config (without credentials), as the rewrite writes it.
std::string to_toml(const Config& config);

}  // namespace qvdesk
