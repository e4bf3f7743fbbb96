// logout: the DXtrade credentials out of the kernel keyring.

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "commands/credentials.hpp"
#include "commands/print.hpp"
#include "commands/subcommand.hpp"
#include "qvdesk/core/keyring.hpp"

namespace qvdesk::cli {

namespace {

// Removes both entries (missing ones are fine). 0 unless the keyring refuses.
int run_logout(const Invocation&) {
    for (std::string_view name : k_credential_entries) {
        if (auto removed = get_entry(name).delete_password(); !removed) {
            fmt::print(stderr, "logout: Failed to remove {} from keyring: {}\n", name,
                       removed.error().payload());
            return 1;
        }
    }
    return print_report(
        "Logged out: the DXtrade user name and password are no longer in the keyring\n");
}

}  // namespace

extern const Subcommand k_logout_command{
    .name = "logout",
    .help = "Remove the DXtrade user name and password from the kernel keyring",
    .needs = Needs::nothing,
    .run = run_logout,
};

}  // namespace qvdesk::cli
