#pragma once
// The one trust source of the desktop's TLS clients, the tunnel and the account calls alike:
// the system's certificate store plus one extra CA file (SSL_CERT_FILE when set), so a relay
// behind a private certificate authority is trusted by both or by neither.
#include "larkhome/common/result.h"

#include <string>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace larkhome::platform {

struct TlsTrust {
    // PEM file of certificate authorities trusted besides the system's; empty: none.
    std::string extra_ca_file;

    // The extra file named by SSL_CERT_FILE, if set and not empty.
    static TlsTrust from_environment();

    // Loads the system store and the extra file into `ctx` and turns on peer verification.
    // Error: the extra file could not be read (the system store is loaded all the same).
    Result<void> apply(ssl_ctx_st* ctx) const;
};

}  // namespace larkhome::platform
