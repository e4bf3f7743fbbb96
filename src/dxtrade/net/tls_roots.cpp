#include "dxtrade/net/tls_roots.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>

namespace qvdesk::dxtrade {

std::string_view builtin_roots_pem() { return detail::embedded_roots_pem(); }

X509_STORE* new_root_store(std::string_view pem) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) std::abort();
    if (pem.empty()) pem = builtin_roots_pem();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) std::abort();
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);  // duplicates are harmless
        X509_free(cert);
    }
    BIO_free(bio);
    // The loop ends on "no start line" at the end of the bundle; keep it off the error queue so
    // a later TLS failure reports its own reason.
    ERR_clear_error();
    return store;
}

std::string verify_failure_text(long verify_result) {
    return std::string("certificate verify failed: ") +
           X509_verify_cert_error_string(verify_result);
}

}  // namespace qvdesk::dxtrade
