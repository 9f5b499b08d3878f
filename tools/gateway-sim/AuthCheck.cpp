/*
 * Computes and checks two kinds of password proof: a keyed hash over partner name and message id,
 * and the bare password. verifyHashAuth builds the challenge, has hashAuthValue turn it into
 * Base64 text and compares that with the presented value, while verifyBasicAuth compares SHA-256
 * digests. Nothing is kept between calls, and both checks rest on CRYPTO_memcmp, whose running
 * time does not depend on the content.
 */
#include "AuthCheck.h"

#include <array>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace gatewaysim {

namespace {

std::string base64(const unsigned char* data, size_t size) {
    // Four characters for every three bytes begun: a 20-byte digest gives 4 * (22 / 3) = 28.
    // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
    std::string out(4 * ((size + 2) / 3), '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<size_t>(written));
    return out;
}

std::array<unsigned char, SHA256_DIGEST_LENGTH> sha256(std::string_view text) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    return digest;
}

} // namespace

std::string hashAuthValue(std::string_view password, std::string_view challenge) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // HMAC() wants a non-null key pointer even for an empty key.
    static const unsigned char emptyKey = 0;
    const void* key = password.empty() ? &emptyKey : static_cast<const void*>(password.data());
    if (HMAC(EVP_sha1(), key, static_cast<int>(password.size()),
             reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), digest.data(),
             &length) == nullptr) {
        throw std::runtime_error("HMAC-SHA1 failed");
    }
    return base64(digest.data(), length);
}

bool verifyHashAuth(std::string_view presented, std::string_view partnerName, std::string_view messageId,
                    std::string_view password) {
    std::string challenge;
    challenge.reserve(partnerName.size() + 1 + messageId.size());
    challenge.append(partnerName).append(1, ':').append(messageId);
    const std::string expected = hashAuthValue(password, challenge);
    // The expected length is public (always 28), so only the content needs constant time.
    return presented.size() == expected.size() &&
           CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

bool verifyBasicAuth(std::string_view presented, std::string_view password) {
    // Comparing digests keeps the time independent of the password's length too.
    const auto a = sha256(presented);
    // Both digests are 32 bytes, so inputs of unequal length need no size check first.
    const auto b = sha256(password);
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace gatewaysim
