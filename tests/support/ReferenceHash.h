#pragma once

#include <string>

#include <openssl/evp.h>
#include <openssl/hmac.h>

// OpenSSL's HMAC-SHA1 and Base64: an independent reference for what the tester composes.
inline std::string opensslHmacSha1(const std::string& key, const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &length);
    return {reinterpret_cast<const char*>(digest), length};
}

inline std::string opensslBase64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(written));
    return out;
}

// The message hash: Base64 of the HMAC-SHA1 of the challenge.
inline std::string expectedHash(const std::string& key, const std::string& data) {
    return opensslBase64(opensslHmacSha1(key, data));
}
