// Certificates for the HTTP layer: the verification policy of a connection (which checks
// the request's ignore flags relax), extra trusted roots, client certificates, the texts
// the error dialog shows, and the mapping of transfer failures to error codes.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include "Platform/fileio.h"
#include "Platform/fingerprint.h"
#include "Platform/textcase.h"
#include "Platform/wininet_internal.h"

namespace wininet_detail {
namespace {

// ---- Which certificate problem is which error, and which flag lets it pass ----

struct CertificateProblem {
    int x509Error;
    DWORD internetError;
    DWORD ignoredBy; // 0: never ignored
};

constexpr std::array certificateProblems{
    CertificateProblem{X509_V_ERR_CERT_HAS_EXPIRED, ERROR_INTERNET_SEC_CERT_DATE_INVALID,
                       SECURITY_FLAG_IGNORE_CERT_DATE_INVALID},
    CertificateProblem{X509_V_ERR_CERT_NOT_YET_VALID, ERROR_INTERNET_SEC_CERT_DATE_INVALID,
                       SECURITY_FLAG_IGNORE_CERT_DATE_INVALID},
    CertificateProblem{X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, ERROR_INTERNET_INVALID_CA,
                       SECURITY_FLAG_IGNORE_UNKNOWN_CA},
    CertificateProblem{X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, ERROR_INTERNET_INVALID_CA,
                       SECURITY_FLAG_IGNORE_UNKNOWN_CA},
    CertificateProblem{X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, ERROR_INTERNET_INVALID_CA,
                       SECURITY_FLAG_IGNORE_UNKNOWN_CA},
    CertificateProblem{X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, ERROR_INTERNET_INVALID_CA,
                       SECURITY_FLAG_IGNORE_UNKNOWN_CA},
    CertificateProblem{X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, ERROR_INTERNET_INVALID_CA,
                       SECURITY_FLAG_IGNORE_UNKNOWN_CA},
    CertificateProblem{X509_V_ERR_CERT_UNTRUSTED, ERROR_INTERNET_INVALID_CA, SECURITY_FLAG_IGNORE_UNKNOWN_CA},
    CertificateProblem{X509_V_ERR_INVALID_CA, ERROR_INTERNET_INVALID_CA, 0},
    CertificateProblem{X509_V_ERR_CERT_REJECTED, ERROR_INTERNET_INVALID_CA, 0},
    CertificateProblem{X509_V_ERR_INVALID_PURPOSE, ERROR_INTERNET_SECURITY_CHANNEL_ERROR,
                       SECURITY_FLAG_IGNORE_WRONG_USAGE},
    CertificateProblem{X509_V_ERR_HOSTNAME_MISMATCH, ERROR_INTERNET_SEC_CERT_CN_INVALID,
                       SECURITY_FLAG_IGNORE_CERT_CN_INVALID},
    CertificateProblem{X509_V_ERR_IP_ADDRESS_MISMATCH, ERROR_INTERNET_SEC_CERT_CN_INVALID,
                       SECURITY_FLAG_IGNORE_CERT_CN_INVALID},
};

const CertificateProblem* findProblem(int x509Error) {
    for (const auto& problem : certificateProblems)
        if (problem.x509Error == x509Error)
            return &problem;
    return nullptr;
}

// ---- The trust store: the system's roots and the added ones, parsed once per process ----

std::mutex& rootsMutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<X509Ptr>& extraRoots() {
    static std::vector<X509Ptr> roots;
    return roots;
}

/// Built on the first handshake; parsing the system's bundle for every request would cost more
/// than the handshake itself.
X509StorePtr& sharedStore() {
    static X509StorePtr store;
    return store;
}

/// The system's roots where libcurl finds them by default (never from the environment).
X509StorePtr loadSystemRoots(CURL* easy) {
    X509StorePtr store(X509_STORE_new());
    if (!store)
        return nullptr;
    char* file = nullptr;
    char* folder = nullptr;
    curl_easy_getinfo(easy, CURLINFO_CAINFO, &file);
    curl_easy_getinfo(easy, CURLINFO_CAPATH, &folder);
    // A bundle or folder that is missing leaves fewer roots, and so fails the checks they decide.
    if (file != nullptr)
        (void)X509_STORE_load_file(store.get(), file);
    if (folder != nullptr)
        (void)X509_STORE_load_path(store.get(), folder);
    // As libcurl sets up its own store: a certificate in the store is an anchor of trust,
    // whether or not it is self-signed.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    ERR_clear_error();
    return store;
}

/// The process's trust store, made on first use; nullptr if it cannot be made.
X509_STORE* trustStore(CURL* easy) {
    std::lock_guard lock(rootsMutex());
    X509StorePtr& store = sharedStore();
    if (!store) {
        store = loadSystemRoots(easy);
        if (!store)
            return nullptr;
        for (const auto& root : extraRoots())
            X509_STORE_add_cert(store.get(), root.get()); // a root already there is no failure
        ERR_clear_error();
    }
    return store.get();
}

// ---- Certificates trusted by their fingerprint ----

using Sha256 = std::array<unsigned char, 32>;

// A certificate the user accepted for the server it came from.
struct TrustedCertificate {
    Sha256 fingerprint;
    std::string server; // "host:port", host in lower case
};

std::mutex& trustedMutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<TrustedCertificate>& trustedCertificates() {
    static std::vector<TrustedCertificate> trusted;
    return trusted;
}

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), asciiLower);
    return text;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool fingerprintOf(X509* certificate, Sha256& digest) {
    unsigned int length = 0;
    return certificate != nullptr && X509_digest(certificate, EVP_sha256(), digest.data(), &length) == 1 &&
           length == digest.size();
}

bool isTrusted(X509* leaf, const std::string& server) {
    std::lock_guard lock(trustedMutex());
    Sha256 digest{};
    if (trustedCertificates().empty() || !fingerprintOf(leaf, digest))
        return false;
    const std::string wanted = lowerCase(server);
    return std::any_of(
        trustedCertificates().begin(), trustedCertificates().end(),
        [&](const TrustedCertificate& t) { return t.fingerprint == digest && t.server == wanted; });
}

// ---- Certificates pinned for one internet handle ----

enum class Pin { None, Matches, DoesNotMatch };

Pin pinOf(const Request& request, X509* leaf) {
    const auto& pinned = request.connection->session->pinnedCertificates;
    if (pinned.empty())
        return Pin::None;
    Sha256 digest{};
    if (fingerprintOf(leaf, digest) && std::find(pinned.begin(), pinned.end(), digest) != pinned.end())
        return Pin::Matches;
    return Pin::DoesNotMatch;
}

// ---- The connection's verification ----

/// The host name or address the certificate must name. It is checked in the handshake, beside
/// the chain, rather than by libcurl afterwards, so that one callback sees every problem.
bool expectName(SSL_CTX* ctx, std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1)
        return true;
    ERR_clear_error();
    return X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
}

int requestIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

Request* requestOf(SSL* ssl) {
    return static_cast<Request*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), requestIndex()));
}

// The problems the certificate dialog asks about; the user can let all of them pass at once.
constexpr DWORD dialogProblems = SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_UNKNOWN_CA |
                                 SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;

/// A handshake that passed by a decision rather than by its checks leaves no session to resume:
/// resuming skips the checks, and with them the decision and what it tells the caller.
void keepNoSession(SSL* ssl) {
    SSL_CTX_set_session_cache_mode(SSL_get_SSL_CTX(ssl), SSL_SESS_CACHE_OFF);
}

int verifyCertificate(int preverified, X509_STORE_CTX* store) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    Request* request = ssl != nullptr ? requestOf(ssl) : nullptr;
    if (request == nullptr)
        return preverified;
    if (!request->tls.serverCert) {
        if (X509* leaf = X509_STORE_CTX_get0_cert(store); leaf != nullptr && X509_up_ref(leaf) == 1)
            request->tls.serverCert.reset(leaf);
    }
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    const Pin pin = pinOf(*request, leaf);
    if (pin == Pin::Matches)
        request->tls.acceptedByDecision = true; // only that certificate would do, valid or not
    if (pin == Pin::DoesNotMatch) {
        // Refused at once, even if the chain would verify: only the pinned certificate will do.
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
        if (request->tls.verifyError == X509_V_OK)
            request->tls.verifyError = X509_V_ERR_CERT_REJECTED;
        return 0;
    }
    if (preverified == 1)
        return 1;
    const int error = X509_STORE_CTX_get_error(store);
    const CertificateProblem* problem = findProblem(error);
    const DWORD ignoredBy = problem != nullptr ? problem->ignoredBy : 0;
    // Trust the user gave lifts only what the dialog could have lifted, on that server.
    if (pin == Pin::Matches ||
        ((ignoredBy & dialogProblems) != 0 && isTrusted(leaf, request->serverName()))) {
        request->tls.acceptedByDecision = true;
        keepNoSession(ssl);
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }
    if (ignoredBy != 0 && (request->effectiveSecurityFlags() & ignoredBy)) {
        // Cleared so that the handshake's final verdict does not carry it either.
        request->tls.acceptedByDecision = true;
        keepNoSession(ssl);
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }
    if (ignoredBy & dialogProblems) {
        // Go on looking, so that one question covers every problem of the certificate;
        // verifyChain fails the handshake at the end.
        request->tls.problems |= ignoredBy;
        if (request->tls.verifyError == X509_V_OK)
            request->tls.verifyError = error;
        return 1;
    }
    // No answer lets this one pass: it is the failure to report.
    request->tls.verifyError = error;
    return 0;
}

int verifyChain(X509_STORE_CTX* store, void* arg) {
    auto* request = static_cast<Request*>(arg);
    const int verified = X509_verify_cert(store);
    if (verified == 1 && request->tls.problems != 0) {
        X509_STORE_CTX_set_error(store, request->tls.verifyError);
        return 0;
    }
    return verified;
}

int selectClientCertificate(SSL* ssl, X509** /*cert*/, EVP_PKEY** /*key*/) {
    Request* request = requestOf(ssl);
    if (request == nullptr)
        return 0;
    request->tls.clientCertRequested = true;
    // Stop the handshake until the caller has chosen (a certificate or none), as the
    // platform reports 12044 for the first request a server asks a certificate for.
    return request->clientChoice == ClientCertificateChoice::NotChosen ? -1 : 0;
}

bool useClientCertificate(SSL_CTX* ctx, const ClientCertificate& certificate) {
    if (SSL_CTX_use_certificate(ctx, certificate.cert.get()) != 1)
        return false;
    if (SSL_CTX_use_PrivateKey(ctx, certificate.key.get()) != 1)
        return false;
    for (const auto& link : certificate.chain)
        if (SSL_CTX_add1_chain_cert(ctx, link.get()) != 1)
            return false;
    return SSL_CTX_check_private_key(ctx) == 1;
}

// ---- Loading files ----

BioPtr memoryBio(const std::string& bytes) {
    return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

int passphraseCallback(char* buffer, int size, int /*rwflag*/, void* userdata) {
    const auto* passphrase = static_cast<const std::string*>(userdata);
    const int length =
        static_cast<int>(std::min<std::size_t>(passphrase->size(), static_cast<std::size_t>(size)));
    std::copy_n(passphrase->data(), length, buffer);
    return length;
}

std::vector<X509Ptr> readPemCertificates(const std::string& bytes) {
    std::vector<X509Ptr> certs;
    auto bio = memoryBio(bytes);
    if (!bio)
        return certs;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
        certs.emplace_back(cert);
    return certs;
}

/// The words for a file that could not be read with readRegularFile, errno telling why.
std::string fileProblem(const std::string& file) {
    std::string why;
    switch (errno) {
    case ENOENT:
    case ENOTDIR:
        why = "not found";
        break;
    case EISDIR:
        why = "a folder, not a file";
        break;
    case EINVAL:
        why = "not a regular file";
        break;
    case EFBIG:
        why = "larger than " + std::to_string(INTERNET_CERTIFICATE_FILE_LIMIT >> 20) + " MiB";
        break;
    default:
        why = std::string("cannot be read (") + std::strerror(errno) + ")";
        break;
    }
    return file + ": " + why;
}

constexpr const char* damaged = "damaged, or not a PEM or PKCS#12 certificate file";
constexpr const char* wrongPassphrase = "the passphrase is wrong, or none was given";

/// A loaded certificate, or why there is none.
struct Loading {
    std::shared_ptr<ClientCertificate> certificate;
    std::string problem;
};

Loading refused(std::string problem) {
    return {nullptr, std::move(problem)};
}

/// The private key of a PEM text, or why there is none.
EvpPkeyPtr readPemKey(const std::string& bytes, const std::string& passphrase, std::string& problem) {
    if (bytes.find("PRIVATE KEY-----") == std::string::npos) {
        problem = "holds no private key";
        return nullptr;
    }
    auto bio = memoryBio(bytes);
    EvpPkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, passphraseCallback,
                                                 const_cast<std::string*>(&passphrase))
                       : nullptr);
    if (!key)
        problem = bytes.find("ENCRYPTED") != std::string::npos ? wrongPassphrase : damaged;
    return key;
}

Loading loadPem(const std::string& file, const std::string& bytes, const InternetClientCertificate& choice) {
    auto certs = readPemCertificates(bytes);
    if (certs.empty())
        return refused(file + ": " + damaged);
    auto loaded = std::make_shared<ClientCertificate>();
    loaded->cert = std::move(certs.front());
    for (std::size_t i = 1; i < certs.size(); ++i)
        loaded->chain.push_back(std::move(certs[i]));
    std::string keyFile = file;
    std::optional<std::string> keyBytes = bytes;
    if (!choice.keyFile.empty()) {
        keyFile = choice.keyFile;
        keyBytes = readRegularFile(keyFile, INTERNET_CERTIFICATE_FILE_LIMIT);
        if (!keyBytes)
            return refused(fileProblem(keyFile));
    }
    std::string problem;
    loaded->key = readPemKey(*keyBytes, choice.passphrase, problem);
    if (!loaded->key)
        return refused(keyFile + ": " + problem);
    return {loaded, {}};
}

bool passphraseOpens(PKCS12* p12, const std::string& passphrase) {
    if (PKCS12_mac_present(p12) != 1)
        return true; // nothing to check it against before the parse
    if (PKCS12_verify_mac(p12, passphrase.c_str(), static_cast<int>(passphrase.size())) == 1)
        return true;
    // No passphrase may also mean a missing one rather than an empty one.
    return passphrase.empty() && PKCS12_verify_mac(p12, nullptr, 0) == 1;
}

Loading loadPkcs12(const std::string& file, const std::string& bytes,
                   const InternetClientCertificate& choice) {
    auto bio = memoryBio(bytes);
    Pkcs12Ptr p12(bio ? d2i_PKCS12_bio(bio.get(), nullptr) : nullptr);
    if (!p12)
        return refused(file + ": " + damaged);
    if (!passphraseOpens(p12.get(), choice.passphrase))
        return refused(file + ": " + wrongPassphrase);
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* chain = nullptr;
    if (PKCS12_parse(p12.get(), choice.passphrase.c_str(), &key, &cert, &chain) != 1)
        return refused(file + ": " + damaged);
    auto loaded = std::make_shared<ClientCertificate>();
    loaded->key.reset(key);
    loaded->cert.reset(cert);
    X509StackPtr chainOwner(chain);
    while (chain != nullptr && sk_X509_num(chain) > 0)
        loaded->chain.emplace_back(sk_X509_shift(chain));
    if (!loaded->cert)
        return refused(file + ": holds no certificate");
    if (!loaded->key)
        return refused(file + ": holds no private key");
    return {loaded, {}};
}

// ---- Texts for the dialog ----

std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

std::string nameText(const X509_NAME* name) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0)
        return {};
    return bioText(bio.get());
}

std::string timeText(const ASN1_TIME* time) {
    struct tm parts {};
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1)
        return {};
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

bool isTlsFailure(CURLcode code) {
    switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
        return true;
    default:
        return false;
    }
}

} // namespace

// ---- Shared with wininet.cpp ----

bool isLiftableByDialog(int verifyError) {
    const CertificateProblem* problem = findProblem(verifyError);
    return problem != nullptr && (problem->ignoredBy & dialogProblems) != 0;
}

bool parseFingerprint(const std::string& text, std::array<unsigned char, 32>& into) {
    std::size_t digits = 0;
    for (const char c : text) {
        if (c == ':')
            continue;
        const int value = hexValue(c);
        if (value < 0 || digits == 2 * into.size())
            return false;
        unsigned char& byte = into[digits / 2];
        byte = static_cast<unsigned char>(digits % 2 == 0 ? value << 4 : byte | value);
        ++digits;
    }
    return digits == 2 * into.size();
}

CURLcode setUpTlsContext(CURL* easy, void* sslCtx, void* userdata) {
    auto* ctx = static_cast<SSL_CTX*>(sslCtx);
    auto* request = static_cast<Request*>(userdata);
    request->reportConnected(); // the TLS set-up comes once the TCP connection stands
    if (request->pending)
        return CURLE_ABORTED_BY_CALLBACK;
    request->tls.serverCert.reset(); // this handshake's certificate is the one to show
    if (SSL_CTX_set_ex_data(ctx, requestIndex(), request) != 1)
        return CURLE_SSL_CONNECT_ERROR;
    // Always verify; the callback lets through exactly what the request's flags ignore.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verifyCertificate);
    SSL_CTX_set_cert_verify_callback(ctx, verifyChain, request);
    if (!expectName(ctx, request->targetHost))
        return CURLE_SSL_CONNECT_ERROR;
    X509_STORE* store = trustStore(easy);
    if (store == nullptr)
        return CURLE_OUT_OF_MEMORY;
    SSL_CTX_set1_cert_store(ctx, store);
    SSL_CTX_set_client_cert_cb(ctx, selectClientCertificate);
    if (request->clientChoice == ClientCertificateChoice::Certificate && request->clientCert &&
        !useClientCertificate(ctx, *request->clientCert)) {
        ERR_clear_error();
        return CURLE_SSL_CERTPROBLEM;
    }
    return CURLE_OK;
}

DWORD toInternetError(const TransferFailure& failure) {
    if (failure.stalled || failure.code == CURLE_OPERATION_TIMEDOUT)
        return ERROR_INTERNET_TIMEOUT;
    if (failure.verifyError != X509_V_OK) {
        const CertificateProblem* problem = findProblem(failure.verifyError);
        return problem != nullptr ? problem->internetError : ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
    }
    if (failure.clientCertRequested && failure.clientChoice == ClientCertificateChoice::NotChosen)
        return ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED;
    if (failure.code == CURLE_PEER_FAILED_VERIFICATION)
        return ERROR_INTERNET_SEC_CERT_CN_INVALID; // the chain passed, so the name check failed
    if (failure.secure && isTlsFailure(failure.code))
        return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
    if (failure.secure && failure.clientCertRequested &&
        (failure.code == CURLE_SEND_ERROR || failure.code == CURLE_RECV_ERROR))
        return ERROR_INTERNET_SECURITY_CHANNEL_ERROR; // the server refused the certificate (or none)
    if (failure.socketError == ECONNRESET &&
        (failure.code == CURLE_RECV_ERROR || failure.code == CURLE_SEND_ERROR))
        return ERROR_INTERNET_CONNECTION_RESET;
    if (failure.requestSent) {
        switch (failure.code) {
        case CURLE_UNSUPPORTED_PROTOCOL: // the answer is not HTTP
        case CURLE_OUT_OF_MEMORY:        // a header line beyond what is held
            return ERROR_HTTP_INVALID_SERVER_RESPONSE;
        case CURLE_RECV_ERROR: // not a reset: broken framing, or the peer's TLS ended badly
        case CURLE_PARTIAL_FILE:
            return failure.chunkedBody ? ERROR_HTTP_INVALID_SERVER_RESPONSE
                                       : ERROR_INTERNET_CONNECTION_ABORTED;
        default:
            break;
        }
    }
    switch (failure.code) {
    case CURLE_OK:
        return ERROR_SUCCESS;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
    case CURLE_URL_MALFORMAT:
        return ERROR_INTERNET_INVALID_URL;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
        return ERROR_INTERNET_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
        return ERROR_INTERNET_CANNOT_CONNECT;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_BAD_CONTENT_ENCODING:
        return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_ERROR:
        return ERROR_INTERNET_CONNECTION_ABORTED;
    case CURLE_RECV_ERROR:
        return ERROR_INTERNET_CONNECTION_RESET;
    case CURLE_TOO_MANY_REDIRECTS:
        return ERROR_HTTP_REDIRECT_FAILED;
    case CURLE_ABORTED_BY_CALLBACK:
        return ERROR_INTERNET_OPERATION_CANCELLED;
    case CURLE_LOGIN_DENIED:
        return ERROR_INTERNET_LOGIN_FAILURE;
    case CURLE_OUT_OF_MEMORY:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return isTlsFailure(failure.code) ? ERROR_INTERNET_SECURITY_CHANNEL_ERROR
                                          : ERROR_INTERNET_INTERNAL_ERROR;
    }
}

ClientCertificateLoad loadClientCertificate(const InternetClientCertificate& choice) {
    const std::string& file = choice.certificateFile;
    const auto read = readRegularFile(file, INTERNET_CERTIFICATE_FILE_LIMIT);
    if (!read)
        return {nullptr, fileProblem(file)};
    const std::string& bytes = *read;
    const bool pem = bytes.find("-----BEGIN") != std::string::npos;
    Loading loaded = pem ? loadPem(file, bytes, choice) : loadPkcs12(file, bytes, choice);
    if (loaded.certificate &&
        X509_check_private_key(loaded.certificate->cert.get(), loaded.certificate->key.get()) != 1)
        loaded = refused(file + ": the key does not belong to the certificate");
    ERR_clear_error();
    return {std::move(loaded.certificate), std::move(loaded.problem)};
}

std::vector<DWORD> certificateProblemCodes(DWORD problems) {
    std::vector<DWORD> codes;
    for (const auto& [flag, code] :
         {std::pair{SECURITY_FLAG_IGNORE_CERT_CN_INVALID, ERROR_INTERNET_SEC_CERT_CN_INVALID},
          std::pair{SECURITY_FLAG_IGNORE_UNKNOWN_CA, ERROR_INTERNET_INVALID_CA},
          std::pair{SECURITY_FLAG_IGNORE_CERT_DATE_INVALID, ERROR_INTERNET_SEC_CERT_DATE_INVALID}})
        if (problems & flag)
            codes.push_back(code);
    return codes;
}

void describeCertificate(X509* cert, InternetErrorDialogRequest& into) {
    if (cert == nullptr)
        return;
    into.hasCertificate = true;
    into.subject = nameText(X509_get_subject_name(cert));
    into.issuer = nameText(X509_get_issuer_name(cert));
    into.validFrom = timeText(X509_get0_notBefore(cert));
    into.validTo = timeText(X509_get0_notAfter(cert));
    into.sha256Fingerprint = fingerprintText(cert);
}

} // namespace wininet_detail

bool InternetAddTrustedRootsFile(const std::string& path) {
    using namespace wininet_detail;
    const auto bytes = readRegularFile(path, INTERNET_CERTIFICATE_FILE_LIMIT);
    if (!bytes) {
        const DWORD code = errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND
                           : errno == EACCES                   ? ERROR_ACCESS_DENIED
                                                               : ERROR_INVALID_PARAMETER;
        return failWithText(code, fileProblem(path));
    }
    auto certs = readPemCertificates(*bytes);
    ERR_clear_error();
    if (certs.empty())
        return failWithText(static_cast<DWORD>(ERROR_INVALID_PARAMETER), path + ": holds no PEM certificate");
    std::lock_guard lock(rootsMutex());
    for (auto& cert : certs) {
        if (sharedStore())
            X509_STORE_add_cert(sharedStore().get(), cert.get());
        extraRoots().push_back(std::move(cert));
    }
    ERR_clear_error();
    return succeedWithoutText();
}

void InternetTrustCertificate(const std::string& sha256Hex, const std::string& serverName) {
    using namespace wininet_detail;
    Sha256 fingerprint{};
    // A text that is no fingerprint would match no certificate; it is not kept.
    if (!parseFingerprint(sha256Hex, fingerprint) || serverName.empty())
        return;
    std::lock_guard lock(trustedMutex());
    trustedCertificates().push_back({fingerprint, lowerCase(serverName)});
}
