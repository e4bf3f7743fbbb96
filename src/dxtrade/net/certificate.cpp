/*
 * Learns when a server's certificate expires by opening a verified TLS connection and sending no
 * request over it. The URL is parsed first, because its host feeds the name check; libcurl then
 * connects and keeps the chain as text, and OpenSSL parses the first certificate from that text.
 * Each failure returns early, marked with whether the server had been reached.
 */
#include "dxtrade/net/certificate.hpp"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <string>

#include "dxtrade/net/curl_rules.hpp"
#include "dxtrade/net/tls_roots.hpp"

namespace qvdesk::dxtrade {

namespace {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

}  // namespace

std::expected<CertificateInfo, CertificateProblem> check_certificate(
    std::string_view url, const HttpClientOptions& options) {
    const auto problem = [](bool reached, std::string text) {
        return std::unexpected(CertificateProblem{reached, std::move(text)});
    };
    const std::string target(url);
    auto parts = parse_url(target);
    if (!parts) return problem(false, parts.error());
    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl) return problem(false, "curl_easy_init failed");
    const std::string roots =
        options.roots_pem.empty() ? std::string(builtin_roots_pem()) : options.roots_pem;
    // NOCOPY makes curl read the roots in place, so the string must stay alive and unchanged until
    // the transfer ends.
    curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
    char error_text[CURL_ERROR_SIZE] = {};
    // No progress callback watches for stalls here, so the stall allowance is added to the total
    // instead: 5000 ms and 20000 ms give 25000 ms.
    const auto limit = static_cast<long>((options.connect_timeout + options.stall_timeout).count());
    curl_easy_setopt(curl.get(), CURLOPT_URL, target.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
    // The TLS handshake and no request.
    curl_easy_setopt(curl.get(), CURLOPT_CONNECT_ONLY, 1L);
    // Must be set before the transfer, or curl keeps no chain to read afterwards.
    curl_easy_setopt(curl.get(), CURLOPT_CERTINFO, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, limit);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error_text);
    // As the session's requests will meet it: the same TLS, name and proxy rules.
    detail::set_connection_rules(curl.get(), parts->host, blob);
    if (const CURLcode code = curl_easy_perform(curl.get()); code != CURLE_OK) {
        // An expired certificate fails verification and counts as reached; a refused connection or
        // a time-out does not.
        const bool reached = code == CURLE_SSL_CONNECT_ERROR ||
                             code == CURLE_PEER_FAILED_VERIFICATION ||
                             code == CURLE_SSL_CERTPROBLEM || code == CURLE_SSL_CACERT_BADFILE;
        std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
        return problem(reached, text + detail::name_mismatch_note(curl.get(), parts->host));
    }
    // The server's own certificate comes first, with its PEM under "Cert:".
    curl_certinfo* chain = nullptr;
    if (curl_easy_getinfo(curl.get(), CURLINFO_CERTINFO, &chain) != CURLE_OK || !chain ||
        chain->num_of_certs < 1)
        return problem(true, "the server sent no certificate");
    // A view into memory the curl handle owns, valid only while the handle lives. If no entry
    // matches it stays empty, no certificate is parsed, and the expiry is reported as unreadable.
    std::string_view pem;
    for (const curl_slist* item = chain->certinfo[0]; item; item = item->next) {
        const std::string_view entry = item->data;
        if (entry.starts_with("Cert:")) pem = entry.substr(5);
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> peer(
        bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
    std::tm expiry{};
    if (!peer || ASN1_TIME_to_tm(X509_get0_notAfter(peer.get()), &expiry) != 1)
        return problem(true, "the certificate's expiry is unreadable");
    // The broken-down time is in UTC, so timegm converts it; mktime would shift it by the local
    // zone.
    return CertificateInfo{static_cast<std::int64_t>(::timegm(&expiry))};
}

}  // namespace qvdesk::dxtrade
