#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "Platform/opensslptr.h"

namespace gatewaysim {

/// The server's certificate and private key, and the file a client can trust the certificate from.
struct ServerIdentity {
    X509Ptr certificate;
    EvpPkeyPtr key;
    std::filesystem::path certificateFile;
    /// The certificates after the first in the certificate file (intermediates), presented with it.
    std::vector<X509Ptr> chain;
};

/// The longest validity the simulator gives a certificate it makes, as public CAs may issue.
inline constexpr long maxValidDays = 397;

/// A fresh self-signed certificate for 127.0.0.1 (also ::1 and localhost) on a new P-256 key.
[[nodiscard]] ServerIdentity makeSelfSignedIdentity();

/// Writes the key (mode 0600) and the certificate (mode 0644), each replaced atomically.
void saveIdentity(const ServerIdentity& identity, const std::filesystem::path& certificateFile,
                  const std::filesystem::path& keyFile);

/// Reads a PEM certificate, any certificates after it in the file (its chain), and its PEM private
/// key; throws std::runtime_error saying what failed.
[[nodiscard]] ServerIdentity loadIdentity(const std::filesystem::path& certificateFile,
                                          const std::filesystem::path& keyFile);

/// Loads the identity kept in `folder` (cert.pem, key.pem), or makes and keeps a new one when there
/// is none, it cannot be read, it has expired or it is valid longer than maxValidDays. The folder is created
/// with mode 0700.
[[nodiscard]] ServerIdentity loadOrCreateIdentity(const std::filesystem::path& folder);

/// $XDG_DATA_HOME/Vantry/gateway-sim, with ~/.local/share standing in for an unset XDG_DATA_HOME.
[[nodiscard]] std::filesystem::path defaultIdentityFolder();

/// The certificate's SHA-256 fingerprint as colon-separated upper-case hex pairs.
[[nodiscard]] std::string sha256Fingerprint(X509* certificate);

} // namespace gatewaysim
