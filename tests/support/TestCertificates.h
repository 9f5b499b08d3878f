#pragma once

#include <filesystem>
#include <string>

#include "TempDir.h"

/// Certificates made at test time in a temporary folder: a test CA, server certificates
/// signed by it (for 127.0.0.1, for a wrong name, an expired one, one not yet valid), one signed by a CA
/// nobody trusts, one issued by a certificate that may not issue any, and a client certificate as PEM
/// (certificate + key) and PKCS#12. Keys are EC P-256. Files are PEM unless named .p12.
class TestCertificates final {
public:
    TestCertificates();

    /// One set per test process, made on first use.
    static const TestCertificates& shared();

    /// Upper-case, colon-separated SHA-256 of the certificate in a PEM file.
    static std::string sha256Fingerprint(const std::filesystem::path& certFile);

    std::filesystem::path caCert;     // the test CA (trust this one)
    std::filesystem::path serverCert; // CN and IP SAN 127.0.0.1, signed by the CA
    std::filesystem::path serverKey;
    std::filesystem::path wrongNameCert; // DNS SAN wrong.name.test only, signed by the CA
    std::filesystem::path wrongNameKey;
    std::filesystem::path expiredCert; // 127.0.0.1, validity ended a day ago, signed by the CA
    std::filesystem::path expiredKey;
    std::filesystem::path notYetValidCert; // 127.0.0.1, valid from tomorrow on, signed by the CA
    std::filesystem::path notYetValidKey;
    std::filesystem::path untrustedCert; // 127.0.0.1, signed by an unknown CA
    std::filesystem::path untrustedKey;
    std::filesystem::path everyProblemCert; // wrong.name.test, signed by an unknown CA, expired
    std::filesystem::path everyProblemKey;
    /// 127.0.0.1, signed by a certificate that is no CA (itself signed by the CA); the file
    /// holds the leaf and that certificate, so a server presents both.
    std::filesystem::path nonCaIssuedChain;
    std::filesystem::path nonCaIssuedKey;
    /// 127.0.0.1, signed by an intermediate CA that the CA signed; the file holds the leaf and the
    /// intermediate, so a client that trusts the CA alone verifies only when both are presented.
    std::filesystem::path intermediateChain;
    std::filesystem::path intermediateChainKey;
    std::filesystem::path ipv6LoopbackCert; // CN and IP SAN ::1, signed by the CA
    std::filesystem::path ipv6LoopbackKey;
    std::filesystem::path wildcardCert; // DNS SAN *.zentrix.test, signed by the CA
    std::filesystem::path wildcardKey;
    std::filesystem::path partialWildcardCert; // DNS SAN w*.zentrix.test, signed by the CA
    std::filesystem::path partialWildcardKey;
    std::filesystem::path clientCert; // client certificate signed by the CA
    std::filesystem::path clientKey;  // its key, unencrypted
    std::filesystem::path clientP12;  // certificate and key as PKCS#12
    std::string clientP12Passphrase = "p12-test-pass";
    std::string clientSubjectCN = "Zentrix Test Client";

private:
    TempDir dir_;
};
