#include "qvdesk/core/keyring.hpp"

#include <keyutils.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace qvdesk {

namespace {

constexpr std::string_view k_service = "qvdesk";

std::string description_of(const std::string& account) {
    return std::string(k_service) + ":" + account;
}

Error store_error(int code) {
    char buffer[256];
    return Error::config(::strerror_r(code, buffer, sizeof buffer));
}

// The kernel lets a process read only keys it possesses; a run started in a fresh session
// keyring finds the user keyring's keys but cannot read them until the user keyring is
// linked into its process keyring.
void possess_user_keyring() {
    static std::once_flag once;
    std::call_once(once, [] { (void)::keyctl_link(KEY_SPEC_USER_KEYRING, KEY_SPEC_PROCESS_KEYRING); });
}

// Owns the buffer keyctl_read_alloc hands out; wipes it before freeing.
class KeyPayload {
public:
    KeyPayload() = default;
    KeyPayload(const KeyPayload&) = delete;
    KeyPayload& operator=(const KeyPayload&) = delete;
    ~KeyPayload() {
        if (data_ != nullptr) {
            ::explicit_bzero(data_, size_);
            std::free(data_);
        }
    }
    void** slot() { return &data_; }
    void set_size(std::size_t size) { size_ = size; }
    std::string_view view() const { return {static_cast<const char*>(data_), size_}; }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

// The key of an entry; nullopt when there is none.
[[nodiscard]] Result<std::optional<key_serial_t>> find_key(const std::string& description) {
    possess_user_keyring();
    const long id = ::keyctl_search(KEY_SPEC_USER_KEYRING, "user", description.c_str(), 0);
    if (id < 0) {
        if (errno == ENOKEY) return std::nullopt;
        return std::unexpected(store_error(errno));
    }
    return static_cast<key_serial_t>(id);
}

}  // namespace

Result<std::optional<std::string>> KeyringEntry::get_password() const {
    auto id = find_key(description_of(account_));
    if (!id) return std::unexpected(id.error());
    if (!*id) return std::nullopt;
    KeyPayload payload;
    const long size = ::keyctl_read_alloc(**id, payload.slot());
    if (size < 0) {
        // Removed between the search and the read.
        if (errno == ENOKEY) return std::nullopt;
        return std::unexpected(store_error(errno));
    }
    payload.set_size(static_cast<std::size_t>(size));
    return std::string(payload.view());
}

Result<std::optional<Secret>> KeyringEntry::get_secret() const {
    auto text = get_password();
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::nullopt;
    Secret secret(**text);
    ::explicit_bzero((*text)->data(), (*text)->size());
    return secret;
}

Status KeyringEntry::set_password(std::string_view secret) const {
    possess_user_keyring();
    const std::string description = description_of(account_);
    const key_serial_t id = ::add_key("user", description.c_str(), secret.data(), secret.size(),
                                      KEY_SPEC_USER_KEYRING);
    if (id < 0) return std::unexpected(store_error(errno));
    return {};
}

Status KeyringEntry::delete_password() const {
    const auto id = find_key(description_of(account_));
    if (!id) return std::unexpected(id.error());
    if (!*id) return {};
    if (::keyctl_unlink(**id, KEY_SPEC_USER_KEYRING) < 0)
        return std::unexpected(store_error(errno));
    return {};
}

KeyringEntry get_entry(std::string_view account) { return KeyringEntry(std::string(account)); }

std::string missing_entry_text() { return store_error(ENOKEY).payload(); }

}  // namespace qvdesk
