#pragma once
// The kernel keyring entries of the DXtrade credentials: login stores them, logout removes them.

#include <string_view>

namespace qvdesk::cli {

// The user name first, then the password.
inline constexpr std::string_view k_credential_entries[] = {"username", "password"};

}  // namespace qvdesk::cli
