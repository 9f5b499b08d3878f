#pragma once

#include <string>

#include <openssl/x509.h>

/// The SHA-256 fingerprint of the certificate's DER form as upper-case hex pairs joined by ':',
/// as certificate viewers show it; empty when it cannot be computed.
[[nodiscard]] std::string fingerprintText(X509* certificate);

/// The Base64 SHA-256 of the certificate's public key (its DER SubjectPublicKeyInfo), the form
/// public key pins take; empty when it cannot be computed.
[[nodiscard]] std::string publicKeySha256Base64(X509* certificate);
