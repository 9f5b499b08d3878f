#include "Platform/fingerprint.h"

#include <openssl/evp.h>

std::string fingerprintText(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), digest, &length) != 1)
        return {};
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(std::size_t{length} * 3);
    for (unsigned int i = 0; i < length; ++i) {
        if (i != 0)
            text += ':';
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0x0F];
    }
    return text;
}
