// Certificates trusted by their fingerprint, for the process or pinned for one internet handle.
// The trust for the process lasts, so these tests have a process of their own.
#include "Platform/wininet.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LoopbackServer.h"
#include "ScriptedServer.h"
#include "TestCertificates.h"

namespace {

struct Handles {
    HINTERNET internet = nullptr;
    HINTERNET connect = nullptr;
    HINTERNET request = nullptr;

    Handles() = default;
    Handles(const Handles&) = delete;
    Handles& operator=(const Handles&) = delete;
    ~Handles() {
        for (HINTERNET handle : {request, connect, internet})
            if (handle != nullptr)
                InternetCloseHandle(handle);
    }
};

std::string errorText(DWORD code) {
    return std::string("error ").append(std::to_string(code));
}

// An HTTPS server on 127.0.0.1 that answers "ok" with the given certificate.
std::unique_ptr<LoopbackServer> serverWith(const std::filesystem::path& cert,
                                           const std::filesystem::path& key) {
    TlsSettings tls;
    tls.certFile = cert;
    tls.keyFile = key;
    auto server = std::make_unique<LoopbackServer>(tls);
    server->routes().Get(
        "/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    server->start();
    return server;
}

// GET / from the server on `port` (under `host`, with `pins` on the internet handle and
// `securityFlags` on the request); the body, or "error <code>".
std::string fetchFrom(int port, const std::string& host, const std::vector<std::string>& pins,
                      DWORD securityFlags) {
    Handles h;
    h.internet = InternetOpenA("Test Agent", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    for (const std::string& pin : pins)
        if (!InternetSetOptionA(h.internet, INTERNET_OPTION_PINNED_CERTIFICATE_SHA256, pin.data(),
                                static_cast<DWORD>(pin.size())))
            return errorText(GetLastError()).append(" pinning");
    h.connect = InternetConnectA(h.internet, host.c_str(), static_cast<INTERNET_PORT>(port), nullptr, nullptr,
                                 INTERNET_SERVICE_HTTP, 0, 0);
    h.request = HttpOpenRequestA(h.connect, "GET", "/", nullptr, nullptr, nullptr,
                                 INTERNET_FLAG_RELOAD | INTERNET_FLAG_SECURE, 0);
    if (h.request == nullptr)
        return errorText(GetLastError()).append(" opening");
    if (securityFlags != 0 &&
        !InternetSetOptionA(h.request, INTERNET_OPTION_SECURITY_FLAGS, &securityFlags, sizeof securityFlags))
        return errorText(GetLastError()).append(" flags");
    if (!HttpSendRequestA(h.request, nullptr, 0, nullptr, 0))
        return errorText(GetLastError());
    std::string body;
    char chunk[256];
    DWORD got = 0;
    while (InternetReadFile(h.request, chunk, sizeof chunk, &got) && got > 0)
        body.append(chunk, got);
    return body;
}

std::string fetch(const LoopbackServer& server, const std::string& host = "127.0.0.1",
                  const std::vector<std::string>& pins = {}, DWORD securityFlags = 0) {
    return fetchFrom(server.port(), host, pins, securityFlags);
}

// The fingerprint as a user might paste it: lower case, no separators.
std::string plainLowerHex(std::string fingerprint) {
    std::erase(fingerprint, ':');
    std::transform(fingerprint.begin(), fingerprint.end(), fingerprint.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return fingerprint;
}

// First of all (GoogleTest runs a suite's tests together): before any trust is added to the process.
TEST(PinnedCertificate, AcceptsOnlyThePinnedCertificatesOfThatHandle) {
    const TestCertificates& certs = TestCertificates::shared();
    ASSERT_TRUE(InternetAddTrustedRootsFile(certs.caCert.string()));
    const auto unknownCa = serverWith(certs.untrustedCert, certs.untrustedKey);
    const auto valid = serverWith(certs.serverCert, certs.serverKey);
    const auto wrongName = serverWith(certs.wrongNameCert, certs.wrongNameKey);
    const std::string pin = TestCertificates::sha256Fingerprint(certs.untrustedCert);

    // The pinned certificate passes its checks; any other fails, even a valid one, whatever the flags.
    EXPECT_EQ(fetch(*unknownCa, "127.0.0.1", {pin}), "ok");
    EXPECT_EQ(fetch(*unknownCa, "localhost", {pin}), "ok");
    EXPECT_EQ(fetch(*valid, "127.0.0.1", {pin}), errorText(ERROR_INTERNET_INVALID_CA));
    EXPECT_EQ(fetch(*valid, "127.0.0.1", {pin}, SECURITY_SET_MASK), errorText(ERROR_INTERNET_INVALID_CA));
    EXPECT_EQ(fetch(*wrongName, "127.0.0.1", {pin}, SECURITY_FLAG_IGNORE_CERT_CN_INVALID),
              errorText(ERROR_INTERNET_INVALID_CA));
    // Each setting adds one.
    EXPECT_EQ(fetch(*valid, "127.0.0.1", {pin, TestCertificates::sha256Fingerprint(certs.serverCert)}), "ok");

    // Other handles are not pinned.
    EXPECT_EQ(fetch(*valid), "ok");
    EXPECT_EQ(fetch(*unknownCa), errorText(ERROR_INTERNET_INVALID_CA));

    // A text that is no fingerprint is refused, and only an internet handle takes the option.
    EXPECT_EQ(fetch(*valid, "127.0.0.1", {pin.substr(1)}),
              errorText(ERROR_INVALID_PARAMETER).append(" pinning"));
    Handles h;
    h.internet = InternetOpenA("Test Agent", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    h.connect = InternetConnectA(h.internet, "127.0.0.1", static_cast<INTERNET_PORT>(valid->port()), nullptr,
                                 nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    EXPECT_FALSE(InternetSetOptionA(h.connect, INTERNET_OPTION_PINNED_CERTIFICATE_SHA256, pin.data(),
                                    static_cast<DWORD>(pin.size())));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
}

// Before any certificate served here is trusted by its fingerprint: a session that is resumed skips the
// certificate checks, so it may only come from a handshake that checked everything the later
// request would check.
TEST(TlsSessions, AreResumedOnlyWhereEveryCheckWouldPassAgain) {
    const TestCertificates& certs = TestCertificates::shared();
    ASSERT_TRUE(InternetAddTrustedRootsFile(certs.caCert.string()));
    const ConnectionScript answerOk{script::readRequest(),
                                    script::send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")};
    const std::string otherPin = TestCertificates::sha256Fingerprint(certs.untrustedCert);
    struct Fetch {
        std::string host;
        std::vector<std::string> pins;
        DWORD securityFlags;
        std::string result;
    };
    struct Case {
        const char* name;
        std::filesystem::path TestCertificates::*cert;
        std::filesystem::path TestCertificates::*key;
        std::vector<Fetch> fetches;
        int resumed;
    };
    constexpr auto trusted = &TestCertificates::serverCert;
    constexpr auto trustedKey = &TestCertificates::serverKey;
    const Fetch strict{"127.0.0.1", {}, 0, "ok"};
    const std::vector<Case> cases{
        {"checked in full, then again", trusted, trustedKey, {strict, strict, strict}, 2},
        {"a relaxed handshake leaves nothing to resume",
         &TestCertificates::untrustedCert,
         &TestCertificates::untrustedKey,
         {{"127.0.0.1", {}, SECURITY_FLAG_IGNORE_UNKNOWN_CA, "ok"},
          {"127.0.0.1", {}, 0, errorText(ERROR_INTERNET_INVALID_CA)}},
         0},
        {"a pinned request sees the certificate",
         trusted,
         trustedKey,
         {strict, {"127.0.0.1", {otherPin}, 0, errorText(ERROR_INTERNET_INVALID_CA)}},
         0},
        {"a session belongs to the name it was checked for",
         trusted,
         trustedKey,
         {strict, {"localhost", {}, 0, errorText(ERROR_INTERNET_SEC_CERT_CN_INVALID)}},
         0},
        {"a certificate trusted by its fingerprint is looked at every time",
         &TestCertificates::everyProblemCert,
         &TestCertificates::everyProblemKey,
         {strict, strict},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({answerOk}, certs.*c.cert, certs.*c.key);
        // Trusted on the server it is met on; nothing later in this program serves it.
        if (c.cert == &TestCertificates::everyProblemCert)
            InternetTrustCertificate(TestCertificates::sha256Fingerprint(certs.everyProblemCert),
                                     "127.0.0.1:" + std::to_string(server.port()));
        for (const Fetch& f : c.fetches)
            EXPECT_EQ(fetchFrom(server.port(), f.host, f.pins, f.securityFlags), f.result);
        server.stop();
        EXPECT_EQ(server.resumedHandshakes(), c.resumed);
    }
}

// Before any trust is added.
TEST(InternetTrustCertificate, NamesAreCheckedInTheHandshake) {
    const TestCertificates& certs = TestCertificates::shared();
    ASSERT_TRUE(InternetAddTrustedRootsFile(certs.caCert.string()));
    const auto valid = serverWith(certs.serverCert, certs.serverKey);
    // The certificate names 127.0.0.1 only.
    EXPECT_EQ(fetch(*valid), "ok");
    EXPECT_EQ(fetch(*valid, "localhost"), errorText(ERROR_INTERNET_SEC_CERT_CN_INVALID));
}

std::string serverName(const LoopbackServer& server, const std::string& host = "127.0.0.1") {
    return host + ":" + std::to_string(server.port());
}

// Runs in order: each step adds trust that the later ones see.
TEST(InternetTrustCertificate, AcceptsExactlyTheTrustedCertificateFromItsServer) {
    const TestCertificates& certs = TestCertificates::shared();
    ASSERT_TRUE(InternetAddTrustedRootsFile(certs.caCert.string()));
    const auto unknownCa = serverWith(certs.untrustedCert, certs.untrustedKey);
    const auto sameCertElsewhere = serverWith(certs.untrustedCert, certs.untrustedKey);
    const auto expired = serverWith(certs.expiredCert, certs.expiredKey);
    const auto wrongName = serverWith(certs.wrongNameCert, certs.wrongNameKey);
    const auto valid = serverWith(certs.serverCert, certs.serverKey);
    ASSERT_EQ(fetch(*unknownCa), errorText(ERROR_INTERNET_INVALID_CA));
    ASSERT_EQ(fetch(*valid), "ok");

    // Texts that are not that fingerprint trust nothing.
    const std::string fingerprint = TestCertificates::sha256Fingerprint(certs.untrustedCert);
    const std::string hex = plainLowerHex(fingerprint);
    ASSERT_EQ(hex.size(), 64u);
    std::string otherDigit = hex;
    otherDigit[0] = otherDigit[0] == '0' ? '1' : '0';
    std::string notHex = hex;
    notHex[63] = 'g';
    const std::string tooLong = hex + "00";
    for (const std::string& near :
         {hex.substr(1), tooLong, otherDigit, notHex, std::string(), std::string(":")}) {
        SCOPED_TRACE(near);
        InternetTrustCertificate(near, serverName(*unknownCa));
        EXPECT_EQ(fetch(*unknownCa), errorText(ERROR_INTERNET_INVALID_CA));
    }
    // Another certificate's fingerprint (here its issuer's) does not help this one, nor the right
    // one without a server.
    InternetTrustCertificate(TestCertificates::sha256Fingerprint(certs.caCert), serverName(*unknownCa));
    InternetTrustCertificate(fingerprint, "");
    EXPECT_EQ(fetch(*unknownCa), errorText(ERROR_INTERNET_INVALID_CA));
    EXPECT_EQ(fetch(*valid), "ok");

    // Lower case without separators is the same fingerprint as the colon-separated upper case.
    InternetTrustCertificate(plainLowerHex(fingerprint), serverName(*unknownCa));
    EXPECT_EQ(fetch(*unknownCa), "ok");
    EXPECT_EQ(fetch(*unknownCa), "ok"); // and for every later request
    EXPECT_EQ(fetch(*expired), errorText(ERROR_INTERNET_SEC_CERT_DATE_INVALID));
    EXPECT_EQ(fetch(*wrongName), errorText(ERROR_INTERNET_SEC_CERT_CN_INVALID));
    // Only from the server it was accepted on: another port, another name for the host.
    EXPECT_EQ(fetch(*sameCertElsewhere), errorText(ERROR_INTERNET_INVALID_CA));
    EXPECT_EQ(fetch(*unknownCa, "localhost"), errorText(ERROR_INTERNET_INVALID_CA));
    InternetTrustCertificate(fingerprint, serverName(*unknownCa, "LocalHost"));
    EXPECT_EQ(fetch(*unknownCa, "localhost"), "ok"); // host names are compared in any case

    // A trusted certificate passes the date and the name check too.
    InternetTrustCertificate(TestCertificates::sha256Fingerprint(certs.expiredCert), serverName(*expired));
    InternetTrustCertificate(TestCertificates::sha256Fingerprint(certs.wrongNameCert),
                             serverName(*wrongName));
    EXPECT_EQ(fetch(*expired), "ok");
    EXPECT_EQ(fetch(*wrongName), "ok");
}

TEST(InternetTrustCertificate, NeverLiftsAnIssuerThatMayNotIssue) {
    const TestCertificates& certs = TestCertificates::shared();
    ASSERT_TRUE(InternetAddTrustedRootsFile(certs.caCert.string()));
    const auto server = serverWith(certs.nonCaIssuedChain, certs.nonCaIssuedKey);
    ASSERT_EQ(fetch(*server), errorText(ERROR_INTERNET_INVALID_CA));
    InternetTrustCertificate(TestCertificates::sha256Fingerprint(certs.nonCaIssuedChain),
                             serverName(*server));
    EXPECT_EQ(fetch(*server), errorText(ERROR_INTERNET_INVALID_CA));
    EXPECT_EQ(fetch(*server, "127.0.0.1", {}, SECURITY_SET_MASK), errorText(ERROR_INTERNET_INVALID_CA));
}

} // namespace
