#pragma once

#include <string>

#include <openssl/x509.h>

/// The SHA-256 fingerprint of the certificate's DER form as upper-case hex pairs joined by ':',
/// as certificate viewers show it; empty when it cannot be computed.
[[nodiscard]] std::string fingerprintText(X509* certificate);
