#pragma once

// Owning pointers for OpenSSL objects: each frees its object with the matching call on every path.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "Platform/ownedptr.h"

/// Frees the stack and every certificate still on it.
inline void freeX509Stack(STACK_OF(X509) * stack) {
    sk_X509_pop_free(stack, X509_free);
}

using X509Ptr = OwnedPtr<X509, X509_free>;
using X509StorePtr = OwnedPtr<X509_STORE, X509_STORE_free>;
using EvpPkeyPtr = OwnedPtr<EVP_PKEY, EVP_PKEY_free>;
using BioPtr = OwnedPtr<BIO, BIO_free>;
using Pkcs12Ptr = OwnedPtr<PKCS12, PKCS12_free>;
using X509ExtensionPtr = OwnedPtr<X509_EXTENSION, X509_EXTENSION_free>;
using BignumPtr = OwnedPtr<BIGNUM, BN_free>;
using CipherContextPtr = OwnedPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using SslPtr = OwnedPtr<SSL, SSL_free>;
using X509StackPtr = OwnedPtr<STACK_OF(X509), freeX509Stack>;
