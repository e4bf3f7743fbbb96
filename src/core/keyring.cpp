#include "qvdesk/core/keyring.hpp"

namespace qvdesk {

Result<std::string> KeyringEntry::get_password() const {
    return std::unexpected(Error::config("not built yet"));
}

Status KeyringEntry::set_password(std::string_view) const {
    return std::unexpected(Error::config("not built yet"));
}

KeyringEntry get_entry(std::string_view account) { return KeyringEntry(std::string(account)); }

}  // namespace qvdesk
