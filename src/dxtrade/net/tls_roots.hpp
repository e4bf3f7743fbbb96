#pragma once
// The built-in TLS root set (Mozilla's roots as Debian ships them, embedded at build time).
// HTTPS and WSS verify servers against it alone: the system store, SSL_CERT_FILE and
// SSL_CERT_DIR are never consulted.

#include <cstddef>
#include <string>
#include <string_view>

typedef struct x509_store_st X509_STORE;

namespace qvdesk::dxtrade {

// All roots as one PEM bundle; lives for the whole process.
std::string_view builtin_roots_pem();

// A fresh OpenSSL store holding the given PEM roots (the built-in set when empty); the caller
// owns it (X509_STORE_free, or hand it to SSL_CTX_set_cert_store). Never null; aborts only on
// allocation failure.
X509_STORE* new_root_store(std::string_view pem = {});

// "certificate verify failed: self-signed certificate" for an OpenSSL verify result.
std::string verify_failure_text(long verify_result);

namespace detail {
// Defined by the source that cmake/EmbedRoots.cmake generates.
std::string_view embedded_roots_pem();
std::size_t embedded_roots_count();
}  // namespace detail

}  // namespace qvdesk::dxtrade
