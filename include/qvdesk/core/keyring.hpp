#pragma once
// The secret store: Linux kernel keyring, service "qvdesk", entries "username" and "password",
// kept in the user keyring so every later run of the same user finds them. Kernel keyring
// entries do not survive a reboot.

#include <fmt/format.h>

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "qvdesk/core/error.hpp"

namespace qvdesk {

// A secret (password, session token): wipes its buffer when freed or moved from, and prints
// as "***" through streams and fmt. Read it with reveal() only where it is sent.
class Secret {
public:
    Secret() = default;
    explicit Secret(std::string text) : text_(std::move(text)) {}
    Secret(const Secret& other) : text_(other.text_) {}
    Secret(Secret&& other) noexcept : text_(other.text_) { other.wipe(); }
    Secret& operator=(const Secret& other);
    Secret& operator=(Secret&& other) noexcept;
    ~Secret() { wipe(); }

    const std::string& reveal() const noexcept { return text_; }
    bool empty() const noexcept { return text_.empty(); }
    // Zeroes the buffer and leaves the secret empty.
    void wipe() noexcept;

    friend bool operator==(const Secret&, const Secret&) = default;

private:
    std::string text_;
};

std::ostream& operator<<(std::ostream& out, const Secret&);

// One secret-store entry (service "qvdesk", the given account name). A missing entry is a
// value (nullopt), not an error; other failures carry the secret store's own message as the
// payload of a ConfigError, and callers add their prefix. Thread-safe.
class KeyringEntry {
public:
    explicit KeyringEntry(std::string account) : account_(std::move(account)) {}

    const std::string& account() const noexcept { return account_; }
    // The stored text; nullopt when there is no such entry.
    [[nodiscard]] Result<std::optional<std::string>> get_password() const;
    // The same as get_password, in a wiping holder.
    [[nodiscard]] Result<std::optional<Secret>> get_secret() const;
    // Creates or replaces the entry in the user keyring.
    [[nodiscard]] Status set_password(std::string_view secret) const;
    // Removes the entry from the user keyring (a missing entry is not an error).
    [[nodiscard]] Status delete_password() const;

private:
    std::string account_;
};

// The secret store's own words for a missing entry ("Required key not available"), for the
// messages that tell the user an entry is not there.
std::string missing_entry_text();

KeyringEntry get_entry(std::string_view account);

}  // namespace qvdesk

// fmt::format("{}", secret) gives "***".
template <>
struct fmt::formatter<qvdesk::Secret> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const qvdesk::Secret&, Context& context) const {
        return fmt::formatter<std::string_view>::format("***", context);
    }
};
