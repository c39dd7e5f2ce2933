#include "platform/tls_trust.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>

namespace larkhome::platform {

namespace {

std::string openssl_error() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

}  // namespace

TlsTrust TlsTrust::from_environment() {
    TlsTrust trust;
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) trust.extra_ca_file = file;
    return trust;
}

Result<void> TlsTrust::apply(ssl_ctx_st* ctx) const {
    // The compiled-in locations, not SSL_CTX_set_default_verify_paths: that one lets
    // SSL_CERT_FILE replace the system bundle instead of adding to it.
    (void)SSL_CTX_load_verify_locations(ctx, X509_get_default_cert_file(), X509_get_default_cert_dir());
    ERR_clear_error();  // a missing system bundle leaves the other source working
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (extra_ca_file.empty()) return {};
    if (SSL_CTX_load_verify_locations(ctx, extra_ca_file.c_str(), nullptr) != 1)
        return Error{"cannot read the CA file " + extra_ca_file + ": " + openssl_error()};
    return {};
}

}  // namespace larkhome::platform
