#pragma once
// Internal to qvdesk_core: what Config::load hands to the credential migration (the file as it
// was read, the credentials taken out of it), and a seam of the migration for tests.

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "qvdesk/core/config.hpp"
#include "qvdesk/core/file_trust.hpp"
#include "qvdesk/core/keyring.hpp"

namespace qvdesk {

namespace detail {

// The operating system's text for an errno value.
inline std::string os_error_text(int code) {
    char buffer[256];
    return ::strerror_r(code, buffer, sizeof buffer);
}

// The config file as it was read: the folder it is in (symlinks resolved), its name there and
// its identity, so that the rewrite replaces this file and no other; and whether another user
// could have changed it.
class ConfigFile {
public:
    ConfigFile() = default;
    ConfigFile(const ConfigFile&) = delete;
    ConfigFile& operator=(const ConfigFile&) = delete;
    ConfigFile(ConfigFile&& other) noexcept { *this = std::move(other); }
    ConfigFile& operator=(ConfigFile&& other) noexcept {
        std::swap(dir_fd, other.dir_fd);
        name = std::move(other.name);
        info = other.info;
        foreign = std::move(other.foreign);
        text = std::move(other.text);
        return *this;
    }
    ~ConfigFile() {
        if (dir_fd >= 0) ::close(dir_fd);
        ::explicit_bzero(text.data(), text.size());
    }

    int dir_fd = -1;
    std::string name;
    struct stat info {};  // of the file as opened
    std::optional<ForeignAccess> foreign;
    std::string text;
};

// Credentials taken out of [broker]; wiped when dropped.
struct Credentials {
    std::optional<Secret> username;
    std::optional<Secret> password;
};

// Called once the credentials are in the keyring, right before the config file is rewritten:
// a test swaps the file there to show that only the file that was read is ever replaced.
// Empty in the product; not thread-safe.
std::function<void()>& before_rewrite_hook();

}  // namespace detail

// The credentials load took out of [broker], with the file they came from.
struct FoundCredentials::State {
    std::string path;  // as the user gave it, for the messages
    detail::ConfigFile file;
    detail::Credentials credentials;
};

}  // namespace qvdesk
