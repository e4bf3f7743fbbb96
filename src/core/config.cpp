#include "qvdesk/core/config.hpp"

namespace qvdesk {

Result<Config> Config::load(std::optional<std::string>) {
    return std::unexpected(Error::config("not built yet"));
}

Result<std::string> default_config_path() {
    return std::unexpected(Error::config("Cannot determine home directory"));
}

std::vector<HotkeyBinding> default_hotkeys() { return {}; }

std::string to_toml(const Config&) { return {}; }

}  // namespace qvdesk
