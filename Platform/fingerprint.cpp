/*
 * Gives two SHA-256 texts for a certificate, one over all of it and one over its public key only,
 * so the second survives a renewal that keeps the key.
 */
#include "Platform/fingerprint.h"

#include <vector>

#include <openssl/evp.h>
#include <openssl/sha.h>

std::string fingerprintText(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), digest, &length) != 1)
        return {};
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    // Two digits and a colon per byte; 32 bytes need 95 characters.
    text.reserve(std::size_t{length} * 3);
    for (unsigned int i = 0; i < length; ++i) {
        if (i != 0)
            text += ':';
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0x0F];
    }
    return text;
}

std::string publicKeySha256Base64(X509* certificate) {
    X509_PUBKEY* key = certificate != nullptr ? X509_get_X509_PUBKEY(certificate) : nullptr;
    // Without a buffer, the call only measures.
    const int length = key != nullptr ? i2d_X509_PUBKEY(key, nullptr) : 0;
    if (length <= 0)
        return {};
    std::vector<unsigned char> der(static_cast<std::size_t>(length));
    // The encoder moves this pointer past what it wrote, so der.data() itself is not passed.
    unsigned char* end = der.data();
    unsigned char digest[SHA256_DIGEST_LENGTH];
    if (i2d_X509_PUBKEY(key, &end) != length ||
        EVP_Digest(der.data(), der.size(), digest, nullptr, EVP_sha256(), nullptr) != 1)
        return {};
    // 32 digest bytes make 44 characters, plus the NUL that EVP_EncodeBlock adds but does not
    // count.
    unsigned char text[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    const int written = EVP_EncodeBlock(text, digest, SHA256_DIGEST_LENGTH);
    return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(written)};
}
