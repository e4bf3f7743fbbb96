#pragma once
// Internal to the transports: the rules every libcurl transfer to the platform follows, shared
// by the HTTP client and the certificate check.

#include <curl/curl.h>

#include <string>
#include <string_view>

namespace qvdesk::dxtrade::detail {

// The TLS and proxy rules of every exchange, for a curl handle that talks to `host` (as
// parse_url gives it): TLS 1.2 or later against `roots` only, peer verified, the name taken
// only from the subject alternative names; no proxy for a loopback host, elsewhere a proxy only
// as a tunnel. `host` and `roots` must outlive the transfer.
void set_connection_rules(CURL* curl, const std::string& host, const curl_blob& roots);

// After a failed transfer: " (the certificate's subject alternative names do not name HOST)"
// when the name check failed it, else empty.
std::string name_mismatch_note(CURL* curl, std::string_view host);

}  // namespace qvdesk::dxtrade::detail
