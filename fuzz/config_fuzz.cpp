// libFuzzer target: bytes as a configuration file through load_config, written into a private
// temporary folder. Loading writes nothing (the credential migration is a step of its own, which
// the target never runs), so no input reaches the secret store; HOME is never read.
//
// Checked beyond "no crash": only ConfigError comes back; a loaded config holds no credentials;
// the canonical text (to_toml) holds none either and loads back as the same config.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "qvdesk/core/config.hpp"

namespace {

namespace fs = std::filesystem;

fs::path g_dir;
std::string g_path;

void remove_dir() {
    std::error_code ec;
    fs::remove_all(g_dir, ec);
}

void write_file(std::string_view bytes) {
    const int fd = ::open(g_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put <= 0) std::abort();
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    ::close(fd);
}

bool same_number(const std::optional<double>& a, const std::optional<double>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a || (std::isnan(*a) && std::isnan(*b))) return true;
    return *a == *b && std::signbit(*a) == std::signbit(*b);
}

bool same(const qvdesk::Config& a, const qvdesk::Config& b) {
    if (a.broker.broker_type != b.broker.broker_type || a.broker.base_url != b.broker.base_url ||
        a.broker.gateway_address != b.broker.gateway_address ||
        a.broker.client_id != b.broker.client_id ||
        a.broker.liveness_timeout_s != b.broker.liveness_timeout_s || a.account.id != b.account.id ||
        a.account.allow_live != b.account.allow_live || a.tui.refresh_ms != b.tui.refresh_ms ||
        a.tui.debug_log != b.tui.debug_log || a.theme != b.theme ||
        a.hotkeys.size() != b.hotkeys.size())
        return false;
    for (std::size_t i = 0; i < a.hotkeys.size(); ++i) {
        const auto& x = a.hotkeys[i];
        const auto& y = b.hotkeys[i];
        if (x.key != y.key || x.action != y.action || !same_number(x.quantity, y.quantity) ||
            !same_number(x.price_offset, y.price_offset))
            return false;
    }
    return true;
}

// The config, and whether the file held a username or a password.
std::optional<std::pair<qvdesk::Config, bool>> load_checked() {
    qvdesk::LoadedConfig loaded = qvdesk::load_config(g_path);
    if (!loaded.config) {
        if (loaded.config.error().kind() != qvdesk::ErrorKind::ConfigError) __builtin_trap();
        return std::nullopt;
    }
    const qvdesk::Config& config = *loaded.config;
    if (config.broker.username || config.broker.password) __builtin_trap();
    return std::pair{config, !loaded.credentials.empty()};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = (fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
                           "qvdesk-config-fuzz.XXXXXX")
                              .string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();  // mode 0700: ours alone
    g_dir = pattern;
    g_path = (g_dir / "config.toml").string();
    std::atexit(remove_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    write_file(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto config = load_checked();
    if (!config) return 0;

    write_file(qvdesk::to_toml(config->first));
    const auto again = load_checked();
    if (!again || again->second || !same(config->first, again->first)) __builtin_trap();
    return 0;
}
