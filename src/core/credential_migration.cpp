// The credential migration: the secret store first, then the file that was read, rewritten
// through the folder it was opened in.
#include "core/config_internal.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "qvdesk/core/config.hpp"
#include "qvdesk/core/keyring.hpp"

namespace qvdesk {

namespace {

using detail::ConfigFile;
using detail::Credentials;
using detail::os_error_text;

// True while the entry `name` in the folder is still the file that was read.
bool still_the_file_read(const ConfigFile& file) {
    struct stat now {};
    return ::fstatat(file.dir_fd, file.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(now.st_mode) && now.st_dev == file.info.st_dev &&
           now.st_ino == file.info.st_ino;
}

// Replaces the file that was read with `text` so that a crash or a full disk leaves either the
// old file or the new one: a temporary file in the same folder, fsync, rename, all through the
// folder as it was opened. Keeps mode and owner. Refused when the name there no longer is the
// file that was read, so nothing swapped in since (a symlink flipped, another file moved over
// it) is ever replaced. `shown` is the path as the user gave it, for the messages.
[[nodiscard]] Status replace_file(const ConfigFile& file, const std::string& shown,
                                  std::string_view text) {
    auto fail = [&](std::string_view what, int code) -> Status {
        return std::unexpected(
            Error::io(fmt::format("{} {}: {}", what, shown, os_error_text(code))));
    };
    const auto changed = [&]() -> Status {
        return std::unexpected(Error::io(fmt::format(
            "{} is no longer the file that was read (it was replaced or moved meanwhile)", shown)));
    };
    if (detail::before_rewrite_hook()) detail::before_rewrite_hook()();
    if (!still_the_file_read(file)) return changed();

    std::string temp;
    int fd = -1;
    std::random_device random;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = fmt::format(".{}.{:08x}", file.name, random());
        fd = ::openat(file.dir_fd, temp.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return fail("create temporary file for", errno);

    auto abandon = [&](std::string_view what, int code) {
        ::close(fd);
        ::unlinkat(file.dir_fd, temp.c_str(), 0);
        return fail(what, code);
    };
    if (::fchmod(fd, file.info.st_mode & 07777) != 0) return abandon("set mode of", errno);
    // Only matters when root rewrites someone else's file; failing it is harmless.
    if (::fchown(fd, file.info.st_uid, file.info.st_gid) != 0) {
    }
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t put = ::write(fd, rest.data(), rest.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return abandon("write", errno);
        }
        rest.remove_prefix(static_cast<std::size_t>(put));
    }
    if (::fsync(fd) != 0) return abandon("sync", errno);
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlinkat(file.dir_fd, temp.c_str(), 0);
        return fail("close", code);
    }
    if (!still_the_file_read(file)) {
        ::unlinkat(file.dir_fd, temp.c_str(), 0);
        return changed();
    }
    if (::renameat(file.dir_fd, temp.c_str(), file.dir_fd, file.name.c_str()) != 0) {
        const int code = errno;
        ::unlinkat(file.dir_fd, temp.c_str(), 0);
        return fail("rename over", code);
    }
    (void)::fsync(file.dir_fd);
    return {};
}

// The credential migration, step one: both into the secret store, the user name first.
[[nodiscard]] Status store_credentials(const Credentials& credentials) {
    if (auto stored = get_entry("username").set_password(credentials.username->reveal()); !stored)
        return std::unexpected(Error::config(fmt::format("Failed to save username to keyring: {}",
                                                         stored.error().payload())));
    if (auto stored = get_entry("password").set_password(credentials.password->reveal()); !stored)
        return std::unexpected(Error::config(fmt::format("Failed to save password to keyring: {}",
                                                         stored.error().payload())));
    return {};
}

// Step two, once both are stored: the file that was read rewritten without them (a symlinked
// config keeps its link: the file it pointed at is the one replaced).
[[nodiscard]] Status rewrite_without_credentials(const std::string& path, const ConfigFile& file,
                                                 const Config& config) {
    const std::string text = to_toml(config);
    if (auto written = replace_file(file, path, text); !written)
        return std::unexpected(Error::config(
            fmt::format("Failed to write {}: {}", path, written.error().payload())));
    return {};
}

// The one always-on line of credentials left in the file; never either value.
std::string credentials_kept(const std::string& path, std::string_view why,
                             std::string_view advice) {
    return fmt::format("[config] credentials stay in the clear in {}: {}. {}", path, why, advice);
}

}  // namespace

std::function<void()>& detail::before_rewrite_hook() {
    static std::function<void()> hook;
    return hook;
}

FoundCredentials::FoundCredentials() noexcept = default;
FoundCredentials::FoundCredentials(std::unique_ptr<State> state) noexcept
    : state_(std::move(state)) {}
FoundCredentials::FoundCredentials(FoundCredentials&&) noexcept = default;
FoundCredentials& FoundCredentials::operator=(FoundCredentials&&) noexcept = default;
FoundCredentials::~FoundCredentials() = default;

std::optional<std::string> migrate_credentials(const Config& config, FoundCredentials found) {
    if (!found.state_) return std::nullopt;
    const auto& [path, file, credentials] = *found.state_;
    // A migration that does not finish never fails the run, but it leaves the credentials
    // readable in the file: say so on every run until the user acts.
    const bool has_username = credentials.username && !credentials.username->empty();
    const bool has_password = credentials.password && !credentials.password->empty();
    if (has_username && has_password && file.foreign) {
        // Another user may have written them, or may swap the file while it is rewritten.
        return credentials_kept(path,
                                fmt::format("{}, so they were not moved into the keyring",
                                            file.foreign->problem),
                                file.foreign->fix);
    }
    if (has_username && has_password) {
        if (auto stored = store_credentials(credentials); !stored)
            return credentials_kept(
                path, fmt::format("the keyring did not take them ({})", stored.error().payload()),
                "Fix that and run again, or remove them from the file.");
        if (auto written = rewrite_without_credentials(path, file, config); !written)
            return credentials_kept(path,
                                    fmt::format("they are in the keyring now, but the file could "
                                                "not be rewritten ({})",
                                                written.error().payload()),
                                    "Remove username and password from the file.");
        return std::nullopt;
    }
    if (has_username || has_password) {
        const char* set = has_username ? "username" : "password";
        const char* other = has_username ? "password" : "username";
        const bool other_present = has_username ? credentials.password.has_value()
                                                : credentials.username.has_value();
        return credentials_kept(path,
                                fmt::format("{} is set but {} is {}, so neither was moved into "
                                            "the keyring",
                                            set, other, other_present ? "empty" : "missing"),
                                "Set both, or remove them from the file.");
    }
    return std::nullopt;
}

}  // namespace qvdesk
