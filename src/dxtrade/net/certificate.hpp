#pragma once
// A look at a server's TLS certificate, for doctor: the handshake alone, under the rules every
// exchange of the HTTP client follows.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "dxtrade/net/http.hpp"

namespace qvdesk::dxtrade {

// What the TLS handshake showed of the server's certificate, once it was verified.
struct CertificateInfo {
    std::int64_t not_after = 0;  // seconds since the epoch
};

// Why no verified certificate came.
struct CertificateProblem {
    bool reached = false;  // the server answered: the TLS handshake or the certificate failed
    std::string text;      // the transport's reason ("SSL certificate problem: ...")
};

// A TLS handshake with `url`'s host and port under the HTTP client's TLS, name and proxy rules
// against options.roots_pem (the built-in set when empty), verifying the chain and the host
// name, sending no request; within options.connect_timeout to connect and
// connect_timeout + stall_timeout in all.
[[nodiscard]] std::expected<CertificateInfo, CertificateProblem> check_certificate(
    std::string_view url, const HttpClientOptions& options);

}  // namespace qvdesk::dxtrade
