#pragma once
// The secret store: Linux kernel keyring, service "qvdesk", entries "username" and "password",
// kept in the user keyring so every later run of the same user finds them.

#include <string>
#include <string_view>

#include "qvdesk/core/error.hpp"

namespace qvdesk {

// One secret-store entry (service "qvdesk", the given account name). Failures carry the
// secret store's own message as the payload of a ConfigError; callers add their prefix.
class KeyringEntry {
public:
    explicit KeyringEntry(std::string account) : account_(std::move(account)) {}

    const std::string& account() const noexcept { return account_; }
    Result<std::string> get_password() const;
    Status set_password(std::string_view secret) const;

private:
    std::string account_;
};

KeyringEntry get_entry(std::string_view account);

}  // namespace qvdesk
