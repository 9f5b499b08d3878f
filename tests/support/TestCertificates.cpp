#include "TestCertificates.h"

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "Platform/opensslptr.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("test certificates: ") + what);
}

EvpPkeyPtr makeKey() {
    EvpPkeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// Defaults describe a server certificate that is already valid: the day counts are offsets from
// now, so -1 and 365 mean from yesterday until a year ahead. A test case overrides only the fields
// it wants to differ.
struct CertRecipe {
    std::string commonName;
    std::string subjectAltName; // e.g. "IP:127.0.0.1"; empty: none
    bool isCa = false;
    bool forClient = false;
    // Takes precedence over isCa in makeCert.
    bool signsWithoutBeingCa = false; // CA:FALSE, yet its key usage allows signing certificates
    long notBeforeDays = -1;
    long notAfterDays = 365;
};

// The context carries both certificates because some values are computed from them, such as the
// key identifier made from the subject's public key. X509_add_ext stores a copy, so the local
// extension is still freed here; -1 appends it after the existing ones.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    check(ext != nullptr, "extension");
    check(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

// issuer/issuerKey nullptr: self-signed.
X509Ptr makeCert(const CertRecipe& recipe, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
    // Incremented before use, so the first certificate gets 1001 and certificates from the same
    // issuer have distinct serials.
    static long serial = 1000;
    X509Ptr cert(X509_new());
    check(cert != nullptr, "X509_new");
    // The field counts from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
    // Offsets are in seconds from the current time: -30 days becomes -2592000.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), recipe.notBeforeDays * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), recipe.notAfterDays * 86400L);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Zentrix Tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(recipe.commonName.c_str()), -1, -1, 0);
    // A self-signed certificate acts as its own issuer. Its subject name must be complete by now,
    // because the issuer name is copied from it.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    // Basic constraints and key usage disagree on purpose here: the key may sign certificates, but
    // CA:FALSE forbids acting as an issuer. A verifier therefore has to reject the chain on the CA
    // flag, not on a missing key usage.
    if (recipe.signsWithoutBeingCa) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,digitalSignature");
    } else if (recipe.isCa) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        addExtension(cert.get(), signer, NID_ext_key_usage, recipe.forClient ? "clientAuth" : "serverAuth");
    }
    // "hash" digests the certificate's public key, so X509_set_pubkey has to come first.
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (!recipe.subjectAltName.empty())
        addExtension(cert.get(), signer, NID_subject_alt_name, recipe.subjectAltName);
    // Signing comes last because the signature covers all fields and extensions set above.
    // X509_sign returns the signature's size, or 0 on failure, hence the comparison with > 0.
    check(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "sign");
    return cert;
}

// Mode "wb" truncates, so writing to the same path again replaces the earlier content.
BioPtr openForWrite(const std::filesystem::path& path) {
    BioPtr bio(BIO_new_file(path.c_str(), "wb"));
    check(bio != nullptr, "open output file");
    return bio;
}

void writeCert(const std::filesystem::path& path, X509* cert) {
    auto bio = openForWrite(path);
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
}

// No cipher and no passphrase are given, so the key is stored unencrypted.
void writeKey(const std::filesystem::path& path, EVP_PKEY* key) {
    auto bio = openForWrite(path);
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
}

// "client" is the friendly name stored with the entry. The zeros leave the encryption algorithms
// and iteration counts to the library's defaults, and no CA certificates are included.
void writeP12(const std::filesystem::path& path, X509* cert, EVP_PKEY* key, const std::string& pass) {
    Pkcs12Ptr p12(PKCS12_create(pass.c_str(), "client", key, cert, nullptr, 0, 0, 0, 0, 0));
    check(p12 != nullptr, "PKCS12_create");
    auto bio = openForWrite(path);
    check(i2d_PKCS12_bio(bio.get(), p12.get()) == 1, "write PKCS#12");
}

} // namespace

TestCertificates::TestCertificates() {
    caCert = dir_.file("ca.pem");
    serverCert = dir_.file("server.pem");
    serverKey = dir_.file("server.key");
    wrongNameCert = dir_.file("wrongname.pem");
    wrongNameKey = dir_.file("wrongname.key");
    expiredCert = dir_.file("expired.pem");
    expiredKey = dir_.file("expired.key");
    notYetValidCert = dir_.file("notyetvalid.pem");
    notYetValidKey = dir_.file("notyetvalid.key");
    untrustedCert = dir_.file("untrusted.pem");
    untrustedKey = dir_.file("untrusted.key");
    everyProblemCert = dir_.file("everyproblem.pem");
    everyProblemKey = dir_.file("everyproblem.key");
    nonCaIssuedChain = dir_.file("nonca-issued.pem");
    nonCaIssuedKey = dir_.file("nonca-issued.key");
    intermediateChain = dir_.file("intermediate-chain.pem");
    intermediateChainKey = dir_.file("intermediate-chain.key");
    ipv6LoopbackCert = dir_.file("ipv6-loopback.pem");
    ipv6LoopbackKey = dir_.file("ipv6-loopback.key");
    wildcardCert = dir_.file("wildcard.pem");
    wildcardKey = dir_.file("wildcard.key");
    partialWildcardCert = dir_.file("partial-wildcard.pem");
    partialWildcardKey = dir_.file("partial-wildcard.key");
    clientCert = dir_.file("client.pem");
    clientKey = dir_.file("client.key");
    clientP12 = dir_.file("client.p12");

    auto caKey = makeKey();
    auto ca =
        makeCert({.commonName = "Zentrix Test CA", .subjectAltName = "", .isCa = true, .notAfterDays = 3650},
                 caKey.get(), nullptr, nullptr);
    writeCert(caCert, ca.get());

    auto rogueKey = makeKey();
    auto rogue = makeCert({.commonName = "Zentrix Unknown CA", .subjectAltName = "", .isCa = true},
                          rogueKey.get(), nullptr, nullptr);

    auto issue = [&](const CertRecipe& recipe, X509* issuer, EVP_PKEY* issuerKey,
                     const std::filesystem::path& certPath, const std::filesystem::path& keyPath) {
        auto key = makeKey();
        auto cert = makeCert(recipe, key.get(), issuer, issuerKey);
        writeCert(certPath, cert.get());
        writeKey(keyPath, key.get());
        return std::make_pair(std::move(cert), std::move(key));
    };
    const CertRecipe loopback{.commonName = "127.0.0.1", .subjectAltName = "IP:127.0.0.1"};
    issue(loopback, ca.get(), caKey.get(), serverCert, serverKey);
    issue({.commonName = "wrong.name.test", .subjectAltName = "DNS:wrong.name.test"}, ca.get(), caKey.get(),
          wrongNameCert, wrongNameKey);
    issue({.commonName = "::1", .subjectAltName = "IP:::1"}, ca.get(), caKey.get(), ipv6LoopbackCert,
          ipv6LoopbackKey);
    issue({.commonName = "*.zentrix.test", .subjectAltName = "DNS:*.zentrix.test"}, ca.get(), caKey.get(),
          wildcardCert, wildcardKey);
    issue({.commonName = "w*.zentrix.test", .subjectAltName = "DNS:w*.zentrix.test"}, ca.get(), caKey.get(),
          partialWildcardCert, partialWildcardKey);
    issue({.commonName = "127.0.0.1",
           .subjectAltName = "IP:127.0.0.1",
           .notBeforeDays = -30,
           .notAfterDays = -1},
          ca.get(), caKey.get(), expiredCert, expiredKey);
    issue({.commonName = "127.0.0.1",
           .subjectAltName = "IP:127.0.0.1",
           .notBeforeDays = 1,
           .notAfterDays = 365},
          ca.get(), caKey.get(), notYetValidCert, notYetValidKey);
    issue(loopback, rogue.get(), rogueKey.get(), untrustedCert, untrustedKey);
    issue({.commonName = "wrong.name.test",
           .subjectAltName = "DNS:wrong.name.test",
           .notBeforeDays = -30,
           .notAfterDays = -1},
          rogue.get(), rogueKey.get(), everyProblemCert, everyProblemKey);
    {
        auto [notCa, notCaKey] =
            issue({.commonName = "Zentrix Not A CA", .subjectAltName = "", .signsWithoutBeingCa = true},
                  ca.get(), caKey.get(), nonCaIssuedChain, nonCaIssuedKey);
        issue(loopback, notCa.get(), notCaKey.get(), nonCaIssuedChain, nonCaIssuedKey);
        auto bio = BioPtr(BIO_new_file(nonCaIssuedChain.c_str(), "ab"));
        check(bio != nullptr && PEM_write_bio_X509(bio.get(), notCa.get()) == 1, "append chain certificate");
    }
    {
        auto [intermediate, intermediateKey] =
            issue({.commonName = "Zentrix Test Intermediate CA", .subjectAltName = "", .isCa = true},
                  ca.get(), caKey.get(), intermediateChain, intermediateChainKey);
        issue(loopback, intermediate.get(), intermediateKey.get(), intermediateChain, intermediateChainKey);
        auto bio = BioPtr(BIO_new_file(intermediateChain.c_str(), "ab"));
        check(bio != nullptr && PEM_write_bio_X509(bio.get(), intermediate.get()) == 1,
              "append the intermediate certificate");
    }
    auto [client, clientPrivate] =
        issue({.commonName = clientSubjectCN, .subjectAltName = "", .isCa = false, .forClient = true},
              ca.get(), caKey.get(), clientCert, clientKey);
    writeP12(clientP12, client.get(), clientPrivate.get(), clientP12Passphrase);
}

// Initialization of the local static is thread-safe, and the folder is removed when the process
// exits normally. If the constructor throws, the next call tries again.
const TestCertificates& TestCertificates::shared() {
    static const TestCertificates certificates;
    return certificates;
}

// Hashes the DER encoding, so the PEM line layout does not matter. Only the first certificate in
// the file is read, which for nonCaIssuedChain is the leaf.
std::string TestCertificates::sha256Fingerprint(const std::filesystem::path& certFile) {
    BioPtr bio(BIO_new_file(certFile.c_str(), "rb"));
    check(bio != nullptr, "open certificate");
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    check(cert != nullptr, "read certificate");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    check(X509_digest(cert.get(), EVP_sha256(), digest, &length) == 1, "digest");
    std::string text;
    // Room for a colon, two hex digits and the terminating null. The 32 bytes of SHA-256 give 95
    // characters: 64 digits and 31 colons, as the first byte has none.
    char hex[4];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : ":%02X", digest[i]);
        text += hex;
    }
    return text;
}
