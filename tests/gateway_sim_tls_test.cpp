// The simulator's TLS and HTTP as clients and scanners see a well-configured server: versions,
// suites and their order, the alert for old versions, the whole chain, the certificate it makes,
// Date and Vary.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "GatewaySimProcess.h"
#include "Identity.h"
#include "Platform/opensslptr.h"
#include "Platform/uniquefd.h"
#include "TempDir.h"
#include "TestCertificates.h"

namespace {

// What a client offers in its hello.
struct ClientOffer {
    int minVersion = TLS1_VERSION;
    int maxVersion = TLS1_3_VERSION;
    // This string governs the suites of TLS 1.2 and older. OpenSSL keeps the TLS 1.3 suites in a
    // list of their own, which stays at its default here.
    std::string tls12Suites = "ALL";
    std::filesystem::path trusted; // verify against this CA file when not empty
};

// Giving the same version twice pins the hello to it: offering(TLS1_1_VERSION, TLS1_1_VERSION)
// offers TLS 1.1 and nothing else.
ClientOffer offering(int minVersion, int maxVersion, std::string tls12Suites = "ALL",
                     std::filesystem::path trusted = {}) {
    return {minVersion, maxVersion, std::move(tls12Suites), std::move(trusted)};
}

// How the handshake ended.
struct Handshake {
    bool done = false;
    // The description byte of the last alert the server sent, or -1 for none. A byte lies in 0 to
    // 255, so -1 cannot be mistaken for an alert.
    int alertReceived = -1;
    // Version and suite stay empty unless the handshake completes, which is why the refused cases
    // expect empty strings.
    std::string version;
    std::string suite;
    bool verified = false;
};

// OpenSSL calls this for protocol messages in both directions. The last argument is the pointer
// set with SSL_set_msg_callback_arg, here the alertReceived field of the running handshake.
void noteAlert(int writing, int /*version*/, int contentType, const void* bytes, size_t length, SSL* /*ssl*/,
               void* alert) {
    // Only incoming alerts count. An alert is two bytes, level then description, so the bytes 2,
    // 70 store 70.
    if (writing == 0 && contentType == SSL3_RT_ALERT && length >= 2) {
        *static_cast<int*>(alert) = static_cast<const unsigned char*>(bytes)[1];
    }
}

// The caller owns the returned descriptor. A failed connect is recorded as a test failure but does
// not stop the test; the handshake on that descriptor then fails as well.
UniqueFd connectTo(int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // With a receive limit of ten seconds, a server that falls silent makes the handshake fail
    // instead of hanging the test run.
    const timeval limit{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "cannot connect to port " << port;
    }
    return fd;
}

// A client that may offer what no current client would (TLS 1.0, CBC alone), to see what the
// server does with it.
Handshake shakeHands(int port, const ClientOffer& offer) {
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                                    SSL_CTX_free);
    // At a higher security level OpenSSL may itself refuse old versions and weak suites. The
    // failure would then come from the client, and the server's alert would never be seen.
    SSL_CTX_set_security_level(context.get(), 0);
    SSL_CTX_set_min_proto_version(context.get(), offer.minVersion);
    SSL_CTX_set_max_proto_version(context.get(), offer.maxVersion);
    // The level is repeated in the suite string, so "ALL" becomes "ALL:@SECLEVEL=0". The result is
    // 1 when at least one suite was selected.
    EXPECT_EQ(SSL_CTX_set_cipher_list(context.get(), (offer.tls12Suites + ":@SECLEVEL=0").c_str()), 1);
    // The verify mode stays at the client default, which does not end the handshake on a bad
    // certificate. Trust therefore shows up in the verified field, not in done.
    if (!offer.trusted.empty()) {
        EXPECT_EQ(SSL_CTX_load_verify_locations(context.get(), offer.trusted.c_str(), nullptr), 1);
    }
    const UniqueFd fd = connectTo(port);
    const SslPtr ssl(SSL_new(context.get()));
    Handshake result;
    // The callback and its argument must be in place before SSL_connect, since the alerts of
    // interest arrive during the handshake.
    SSL_set_msg_callback(ssl.get(), noteAlert);
    SSL_set_msg_callback_arg(ssl.get(), &result.alertReceived);
    SSL_set_fd(ssl.get(), fd.get());
    // Verification now also requires the certificate to name this address, so verified covers the
    // name as well as the chain.
    SSL_set1_host(ssl.get(), "127.0.0.1");
    result.done = SSL_connect(ssl.get()) == 1;
    if (result.done) {
        result.version = SSL_get_version(ssl.get());
        result.suite = SSL_get_cipher_name(ssl.get());
        result.verified = SSL_get_verify_result(ssl.get()) == X509_V_OK;
    }
    // A refused handshake leaves entries in this thread's OpenSSL error queue. They are dropped so
    // that a later call does not find them.
    ERR_clear_error();
    return result;
}

class GatewaySimTlsTest : public ::testing::Test {
protected:
    // Served with a leaf issued by an intermediate, both in the --cert file.
    static void SetUpTestSuite() {
        const TestCertificates& certificates = TestCertificates::shared();
        // The folder comes first because its path goes into the environment of the simulator,
        // which is started once and shared by all tests of this fixture.
        data_ = std::make_unique<TempDir>();
        simulator_ = std::make_unique<TGatewaySimProcess>(
            GATEWAY_SIM_EXE,
            std::vector<std::string>{"--cert", certificates.intermediateChain.string(), "--key",
                                     certificates.intermediateChainKey.string()},
            std::vector<std::pair<std::string, std::string>>{{"XDG_DATA_HOME", data_->path().string()}});
    }

    static void TearDownTestSuite() {
        // Reverse order of the setup: the process goes before the folder it was given for its
        // data.
        simulator_.reset();
        data_.reset();
    }

    static int port() { return simulator_->port(); }

    static inline std::unique_ptr<TempDir> data_;
    static inline std::unique_ptr<TGatewaySimProcess> simulator_;
};

TEST_F(GatewaySimTlsTest, OffersWhatTheGuidelinesAskInTheServersOrder) {
    // These two are the alert descriptions protocol_version and handshake_failure of the TLS
    // standard. Telling them apart shows whether the server refused the version or merely found no
    // common suite.
    constexpr int protocolVersion = 70;
    constexpr int handshakeFailure = 40;
    struct TlsCase {
        const char* name;
        ClientOffer offer;
        bool done;
        int alert; // -1: none
        std::string version;
        std::string suite;
    };
    // In the TLS 1.2 preference case the client names ECDHE-ECDSA-AES128-GCM-SHA256 last of four,
    // so a server following the client's order would pick another suite and fail the case.
    const std::vector<TlsCase> cases = {
        {"TLS 1.0 is refused as a version", offering(TLS1_VERSION, TLS1_VERSION), false, protocolVersion, "",
         ""},
        {"TLS 1.1 is refused as a version", offering(TLS1_1_VERSION, TLS1_1_VERSION), false, protocolVersion,
         "", ""},
        {"CBC suites alone are refused",
         offering(TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA"), false,
         handshakeFailure, "", ""},
        {"suites without forward secrecy are refused",
         offering(TLS1_2_VERSION, TLS1_2_VERSION, "AES128-GCM-SHA256:AES256-GCM-SHA384"), false,
         handshakeFailure, "", ""},
        {"TLS 1.2: the server's first choice, not the client's",
         offering(TLS1_2_VERSION, TLS1_2_VERSION,
                  "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:"
                  "ECDHE-ECDSA-AES128-GCM-SHA256"),
         true, -1, "TLSv1.2", "ECDHE-ECDSA-AES128-GCM-SHA256"},
        {"TLS 1.3", offering(TLS1_2_VERSION, TLS1_3_VERSION), true, -1, "TLSv1.3", "TLS_AES_128_GCM_SHA256"},
    };
    for (const TlsCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Handshake result = shakeHands(port(), c.offer);
        EXPECT_EQ(result.done, c.done);
        // For the completed handshakes this expects -1, so even a warning alert during the
        // handshake would fail the case.
        EXPECT_EQ(result.alertReceived, c.alert);
        EXPECT_EQ(result.version, c.version);
        EXPECT_EQ(result.suite, c.suite);
    }
}

// A client that trusts the root alone verifies: the intermediate of the --cert file is presented.
TEST_F(GatewaySimTlsTest, PresentsTheWholeChainOfTheCertificateFile) {
    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version);
        const Handshake result =
            shakeHands(port(), offering(version, version, "ALL", TestCertificates::shared().caCert));
        // Completion alone proves nothing about the chain, because this client also completes with
        // a certificate it cannot verify.
        EXPECT_TRUE(result.done);
        EXPECT_TRUE(result.verified);
    }
}

TEST_F(GatewaySimTlsTest, EveryAnswerIsDatedAndACompressedOneVaries) {
    // regex_match must cover the entire header value, so a missing GMT, a one-digit day or
    // trailing text fails.
    const std::regex httpDate(
        R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");
    struct HeaderCase {
        std::string path;
        bool compressed;
    };
    const std::vector<HeaderCase> cases = {
        {"/premiumsms/sender?session=DATED", true},
        {"/premiumsms/confirm?session=DATED", false},
        {"/premiumsms/nowhere", false},
        {"/premiumsms/sender", true}, // 400 missing-session: still the sender's answer
    };
    httplib::SSLClient client("127.0.0.1", port());
    // This client is not given the test CA, so verification would fail before any header could be
    // looked at.
    client.enable_server_certificate_verification(false);
    client.set_decompress(false);
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.path);
        // Every path gets the same Accept-Encoding, so a difference in the headers comes from the
        // answer and not from the request.
        const httplib::Result result = client.Get(c.path.c_str(), {{"Accept-Encoding", "gzip, deflate, br"}});
        ASSERT_TRUE(result) << httplib::to_string(result.error());
        EXPECT_TRUE(std::regex_match(result->get_header_value("Date"), httpDate))
            << result->get_header_value("Date");
        EXPECT_EQ(result->has_header("Content-Encoding"), c.compressed);
        // An absent header reads as an empty string, so the uncompressed answers must come without
        // a Vary value.
        EXPECT_EQ(result->get_header_value("Vary"), c.compressed ? "Accept-Encoding" : "");
    }
}

// testssl.sh, when installed: its protocol, cipher, preference and vulnerability checks find
// nothing to flag. The certificate's own checks are left out: a test CA is no public one.
TEST_F(GatewaySimTlsTest, ScannerFindsNothingToFlag) {
    const char* const scanners[] = {"/usr/bin/testssl", "/usr/bin/testssl.sh"};
    std::optional<std::string> scanner;
    // The loop does not stop at the first hit: when both paths exist, the later one is used.
    for (const char* candidate : scanners) {
        if (std::filesystem::exists(candidate)) {
            scanner = candidate;
        }
    }
    if (!scanner) {
        GTEST_SKIP()
            << "testssl.sh is not installed (Debian package testssl.sh; scripts/install-deps installs it)";
    }
    // popen reads standard output alone, so 2>&1 brings the scanner's error messages into the
    // report too.
    const std::string command = *scanner + " --quiet --color 0 --warnings off --ip one --add-ca " +
                                TestCertificates::shared().caCert.string() +
                                " -p -s -P -U 127.0.0.1:" + std::to_string(port()) + " 2>&1";
    // The deleter pclose waits for the scanner to end. Its exit status is not looked at; the
    // verdict rests on the text of the report.
    const std::unique_ptr<FILE, decltype(&pclose)> output(popen(command.c_str(), "r"), pclose);
    ASSERT_TRUE(output);
    std::string report;
    std::array<char, 4096> buffer{};
    while (fgets(buffer.data(), static_cast<int>(buffer.size()), output.get()) != nullptr) {
        report += buffer.data();
    }
    // These two lines must be present. Without them an empty or broken-off report would pass,
    // since the loop below only looks for bad words.
    EXPECT_NE(report.find("TLS 1.3    offered"), std::string::npos) << report;
    EXPECT_NE(report.find("Has server cipher order?     yes"), std::string::npos) << report;
    size_t start = 0;
    while (start < report.size()) {
        // A last line without a newline gives npos, which min cuts to the report's size. start
        // then becomes size + 1 and the loop ends.
        const size_t end = std::min(report.find('\n', start), report.size());
        const std::string line = report.substr(start, end - start);
        EXPECT_EQ(line.find("NOT ok"), std::string::npos) << line;
        // The search is case-sensitive, so a line saying "not vulnerable" in small letters passes.
        EXPECT_EQ(line.find("VULNERABLE"), std::string::npos) << line;
        start = end + 1;
    }
}

TEST(GatewaySimIdentityTest, MadeCertificateIsValidAtMost397Days) {
    const gatewaysim::ServerIdentity made = gatewaysim::makeSelfSignedIdentity();
    int days = 0;
    int seconds = 0;
    // The lifetime comes back split into whole days and remaining seconds, so both parts are
    // needed to judge the limit.
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(made.certificate.get()),
                             X509_get0_notAfter(made.certificate.get())),
              1);
    // Exactly 397 days and 0 seconds passes; 397 days and 1 second does not. The next check sets
    // the lower bound at 396 days.
    EXPECT_TRUE(days < 397 || (days == 397 && seconds == 0)) << days << " days " << seconds << " s";
    EXPECT_GE(days, 396);
    // A negative result means the start is not in the future. Zero stands for an error and fails
    // here too.
    EXPECT_LT(X509_cmp_current_time(X509_get0_notBefore(made.certificate.get())), 0);
}

} // namespace
