#pragma once
// The DXtrade checks of doctor.

#include <chrono>
#include <string>

#include "qvdesk/core/config.hpp"
#include "qvdesk/core/doctor.hpp"

namespace qvdesk::dxtrade {

// Bounds of the checks; tests shorten them and bring their own TLS roots.
struct DoctorOptions {
    std::string roots_pem;  // empty: the built-in set
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds stall_timeout{15'000};
    // The channel's collection: up to the accounts message, then a moment for the rest.
    std::chrono::milliseconds accounts_wait{12'000};
    std::chrono::milliseconds after_accounts_wait{500};
};

// In order: base_url parses and is https (or plain http on loopback), the certificate's
// validity and expiry, the login page with its CSRF token, the credentials in the keyring, the
// login (not tried for a config another user could have changed, as connect refuses it), the
// push channel, the account the config selects. A check whose prerequisite failed is not run. No value of a secret or a session cookie is ever part of a result.
void run_checks(const Config& config, const CheckSink& sink, const DoctorOptions& options = {});

}  // namespace qvdesk::dxtrade
