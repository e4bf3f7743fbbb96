// The keyring interface of qvdesk_core over a map (see memory_keyring.hpp).
#include "memory_keyring.hpp"

#include "qvdesk/core/keyring.hpp"

namespace qvdesk {

namespace fuzz {
// The static is built on the first call and lives until exit, so entries carry over from one input
// to the next unless the caller clears them.
MemoryKeyring& memory_keyring() {
    static MemoryKeyring keyring;
    return keyring;
}
}  // namespace fuzz

Result<std::string> KeyringEntry::get_password() const {
    const auto& entries = fuzz::memory_keyring().entries;
    const auto it = entries.find(account_);
    if (it == entries.end()) return std::unexpected(Error::config("Required key not available"));
    return it->second;
}

Result<Secret> KeyringEntry::get_secret() const {
    auto text = get_password();
    // A missing account passes on get_password's error; otherwise the moved text is a copy, so the
    // stored entry stays intact.
    if (!text) return std::unexpected(text.error());
    return Secret(std::move(*text));
}

Status KeyringEntry::set_password(std::string_view secret) const {
    auto& keyring = fuzz::memory_keyring();
    // Tested before the write, so a failed set keeps the old value.
    if (account_ == keyring.failing_account)
        return std::unexpected(Error::config("Disk quota exceeded"));
    keyring.entries.insert_or_assign(account_, std::string(secret));
    return {};
}

Status KeyringEntry::delete_password() const {
    // Erasing an absent account does nothing and still succeeds.
    fuzz::memory_keyring().entries.erase(account_);
    return {};
}

KeyringEntry get_entry(std::string_view account) { return KeyringEntry(std::string(account)); }

}  // namespace qvdesk
