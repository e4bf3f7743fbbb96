// libFuzzer target: bytes as a configuration file through Config::load. The first byte picks
// how the secret store behaves (takes everything, refuses the user name, refuses the password);
// the rest is the file, written into a private temporary folder. The target links an in-memory
// keyring (support/memory_keyring.cpp), never the kernel's, and never reads HOME.
//
// Checked beyond "no crash": only ConfigError comes back; a loaded config holds no credentials;
// a finished migration leaves nothing to migrate; the canonical text (to_toml) loads back as
// the same config.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "qvdesk/core/config.hpp"
#include "support/memory_keyring.hpp"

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
        a.broker.client_id != b.broker.client_id || a.account.id != b.account.id ||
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

std::optional<qvdesk::Config> load_checked() {
    auto loaded = qvdesk::Config::load(g_path);
    if (!loaded) {
        if (loaded.error().kind() != qvdesk::ErrorKind::ConfigError) __builtin_trap();
        return std::nullopt;
    }
    if (loaded->broker.username || loaded->broker.password) __builtin_trap();
    return std::move(*loaded);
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
    if (size == 0) return 0;
    auto& keyring = qvdesk::fuzz::memory_keyring();
    keyring.entries.clear();
    switch (data[0] % 3) {
    case 0: keyring.failing_account.clear(); break;
    case 1: keyring.failing_account = "username"; break;
    default: keyring.failing_account = "password"; break;
    }
    write_file(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));

    const auto config = load_checked();
    if (!config) return 0;

    // After a migration the file holds no credentials: loading it again stores nothing.
    if (keyring.entries.size() == 2) {
        keyring.entries.clear();
        if (!load_checked() || !keyring.entries.empty()) __builtin_trap();
    }

    keyring.entries.clear();
    write_file(qvdesk::to_toml(*config));
    const auto again = load_checked();
    if (!again || !same(*config, *again) || !keyring.entries.empty()) __builtin_trap();
    return 0;
}
