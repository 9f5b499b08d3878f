#pragma once

// Internals of the HTTP layer shared by its units, one concern each: wininet.cpp (the
// operations on requests), wininet_handles (the handle table and tree, the last error),
// wininet_request (addresses and header lines), wininet_transfer (driving libcurl),
// wininet_response (status lines and header blocks), wininet_framing (where a body ends),
// wininet_redirect (hops), wininet_query (header queries), wininet_proxy, wininet_tls. Not for callers.

#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "Platform/opensslptr.h"
#include "Platform/ownedptr.h"
#include "Platform/wininet.h"

namespace wininet_detail {

using CurlEasyPtr = OwnedPtr<CURL, curl_easy_cleanup>;
using CurlMultiPtr = OwnedPtr<CURLM, curl_multi_cleanup>;
using CurlSlistPtr = OwnedPtr<curl_slist, curl_slist_free_all>;
using CurlUrlPtr = OwnedPtr<CURLU, curl_url_cleanup>;
using CurlStringPtr = OwnedPtr<char, curl_free>;

enum class HandleKind { Internet, Connect, Request };

struct Timeouts {
    DWORD connectMs = 60000;
    DWORD sendMs = 30000;
    DWORD receiveMs = 30000;
};

/// What every handle has; the handle's address is its HINTERNET.
struct Handle {
    explicit Handle(HandleKind k) : kind(k) {}
    virtual ~Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    /// Calls the status callback, if any, with this handle and its context.
    void notify(DWORD status, void* info = nullptr, DWORD length = 0);
    void notifyText(DWORD status, const std::string& text);

    HandleKind kind;
    DWORD_PTR context = 0;
    INTERNET_STATUS_CALLBACK callback = nullptr;
    Timeouts timeouts;
    Handle* parent = nullptr;
    std::vector<Handle*> children;
};

struct InternetSession final : Handle {
    InternetSession() : Handle(HandleKind::Internet) {}
    std::string agent;
    DWORD accessType = INTERNET_OPEN_TYPE_PRECONFIG;
    std::string proxy;
    /// SHA-256 of the only server certificates its requests accept; empty: no pin.
    std::vector<std::array<unsigned char, 32>> pinnedCertificates;
};

struct Connection final : Handle {
    Connection() : Handle(HandleKind::Connect) {}
    InternetSession* session = nullptr;
    std::string host;
    INTERNET_PORT port = 0;
    std::string userName;
    std::string password;
};

/// A loaded client certificate: leaf, its key and any chain certificates.
struct ClientCertificate {
    X509Ptr cert;
    EvpPkeyPtr key;
    std::vector<X509Ptr> chain;
};

enum class ClientCertificateChoice { NotChosen, None, Certificate };

/// What the TLS handshake of the current exchange showed; reset for each send.
struct TlsObservation {
    int verifyError = X509_V_OK;     // the certificate problem to report (the first one seen)
    DWORD problems = 0;              // SECURITY_FLAG_IGNORE_* that would let every problem seen pass
    X509Ptr serverCert;              // the server's leaf certificate
    bool acceptedByDecision = false; // it passed by a pin, a trust or an ignore flag, not by its checks
    bool clientCertRequested = false;
};

/// One hop of a request: where it goes and what it sends there.
struct Hop {
    std::string url;
    std::string host;
    INTERNET_PORT port = 0;
    std::string verb;
    bool withBody = true;
};

struct Request final : Handle {
    Request() : Handle(HandleKind::Request) {}
    ~Request() override;

    Connection* connection = nullptr;
    std::string verb;
    std::string exchangeVerb; // the verb the current exchange starts with (a resumed hop's own)
    std::string object;
    bool http10 = false;
    std::string referrer;
    std::string acceptLine; // "*/*, text/xml"; empty: none
    DWORD flags = 0;
    DWORD securityFlags = 0;
    ClientCertificateChoice clientChoice = ClientCertificateChoice::NotChosen;
    std::shared_ptr<const ClientCertificate> clientCert;

    // The current exchange.
    CurlMultiPtr multi;
    CurlEasyPtr easy;
    CurlSlistPtr headerList;
    std::string url;
    std::string body;
    std::string targetHost;                // host of the address being requested (changes on redirect)
    INTERNET_PORT targetPort = 0;          // and its port
    std::string targetProxy;               // the proxy that address is requested through; empty: none
    bool sent = false;                     // HttpSendRequestA succeeded: headers may be queried, body read
    bool requestMayHaveGoneOut = false;    // a connection was ready to take the request
    std::optional<Hop> redirectHop;        // the hop a followed redirect leads to, in this exchange
    bool followByHand = false;             // the transfer ended at a redirect this layer follows itself
    int redirectsTaken = 0;                // redirects followed in this exchange, by libcurl or by hand
    std::string tunnelAnswer;              // the proxy's status line to the hop's tunnel (CONNECT)
    bool hopRequestMayHaveGoneOut = false; // as above, for the current hop alone
    /// Where the next send goes on: the redirect hop on which the last send failed before its
    /// request went out. The hops before it are never asked again.
    std::optional<Hop> resumeAt;
    bool serverSpeaksTls = false;       // the last send failed because a TLS server was asked in clear text
    std::atomic<bool> cancelled{false}; // InternetCancelPendingRequests: every call fails
    bool headersDone = false;
    bool transferDone = false;
    CURLcode result = CURLE_OK;
    bool stalled = false;
    bool reservedName = false; // the name is one that never resolves; it was not looked up
    bool paused = false;
    std::exception_ptr pending;

    std::string requestBlock; // raw request header block of the latest request sent
    bool requestBlockComplete = true;
    std::string responseBlock;  // header block being received
    bool atBlockStart = true;   // the next line received is a status line
    std::size_t blockBytes = 0; // of the current header block, or of the trailers
    int interimBlocks = 0;      // 1xx responses of this exchange
    DWORD refusal = 0;          // why this layer ended the transfer itself (12152, 12040, ...)
    bool chunkedBody = false;   // chunked is the final response's last transfer coding
    // The body is framed here by the final response's Content-Length, not by libcurl, which
    // refuses a whole response over a length that is no number before its block can be read.
    std::optional<curl_off_t> bodyLength; // none: the body runs to its chunked or connection end
    curl_off_t bodyBytesIn = 0;
    bool bodyComplete = false; // all of bodyLength arrived: the transfer is not driven any further
    int socketError = 0;
    int responseStatus = 0;
    bool responseHasLocation = false;
    std::string responseLocation;
    std::string finalResponseBlock;

    std::vector<char> window; // body bytes waiting for InternetReadFile
    std::size_t windowPos = 0;

    // Status bookkeeping.
    bool resolvingReported = false;
    bool connected = false; // a connection is open and was reported as connected
    curl_socket_t lastSocket = CURL_SOCKET_BAD;
    curl_socket_t connectedSocket = CURL_SOCKET_BAD;
    bool requestSentReported = true;
    std::size_t bodyBytesExpected = 0;
    std::size_t bodyBytesOut = 0;
    std::chrono::steady_clock::time_point lastActivity;

    TlsObservation tls;

    [[nodiscard]] DWORD effectiveSecurityFlags() const;
    /// "host:port" of the server the current hop goes to.
    [[nodiscard]] std::string serverName() const { return targetHost + ":" + std::to_string(targetPort); }
    [[nodiscard]] std::size_t buffered() const { return window.size() - windowPos; }
    void touch() { lastActivity = std::chrono::steady_clock::now(); }
    /// Runs a status notification from inside a libcurl callback: an exception is kept and
    /// rethrown once libcurl has returned. False if it threw.
    bool notifySafely(DWORD status, void* info = nullptr, DWORD length = 0);
    bool notifyTextSafely(DWORD status, const std::string& text);
    void reportConnected();
    void reportRequestSent();
    /// Ends the current exchange: libcurl handles cleaned up (50, 51 for an open connection).
    void dropTransfer();
};

// ---- wininet_framing.cpp ----

/// One field of a header block, read as HTTP/1.1 reads it: the name a token right before its
/// colon, the value without blanks around it, an obsolete fold joined to it by a blank.
struct HeaderField {
    std::string name;
    std::string value;
};

/// The fields of a raw header block; the first line, the status or request line, is skipped.
[[nodiscard]] std::vector<HeaderField> headerFields(std::string_view block);

/// How a response's body ends.
struct BodyFraming {
    enum Kind {
        None,       // no body: an answer to HEAD, 1xx, 204, 304
        Chunked,    // chunked is the last transfer coding
        UntilClose, // the connection's end ends it
        Length,     // one valid Content-Length, or repeated values that agree
        NotANumber, // one Content-Length value that is no number at all
        Invalid,    // lengths that disagree, are no number among several, or no body can have
    };
    Kind kind = UntilClose;
    curl_off_t length = 0;
};

/// The framing of a response's body: a bodyless answer, then Transfer-Encoding, then
/// Content-Length decide, in that order.
[[nodiscard]] BodyFraming responseFraming(std::string_view block, int status, bool answersHead);

/// What a query for the block's Content-Length answers; nothing if it has none.
[[nodiscard]] std::optional<std::string> contentLengthText(std::string_view block);

// ---- Limits shared by the units ----

inline constexpr long kCurlBufferBytes = 128L * 1024;
inline constexpr long kMaxRedirects = 30;
// The most bytes one response header block, or the trailers of a body, may take. libcurl
// itself refuses a header line over 100 KiB and a block much over this.
inline constexpr std::size_t kHeaderBlockLimit = std::size_t{256} * 1024;
// The longest wait for a TLS server's hello when asking whether one listens.
inline constexpr long kTlsProbeMs = 2000;
// Interim (1xx) responses taken before the final one.
inline constexpr int kMaxInterimBlocks = 16;
// Longest single wait on the sockets: bounds how late the wait hook runs and a cancel is seen.
inline constexpr int kWaitSliceMs = 20;

// ---- wininet_handles.cpp ----

/// Records `code` as the calling thread's last error; false, for `return fail(code);`.
bool fail(DWORD code);

/// The live handle behind `h`, or null.
[[nodiscard]] Handle* findHandle(HINTERNET h);

/// The live handle behind `h` if it is of `kind`; null after setting the last error.
template <class T> T* findHandleOf(HINTERNET h, HandleKind kind) {
    Handle* handle = findHandle(h);
    if (handle == nullptr) {
        fail(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (handle->kind != kind) {
        fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        return nullptr;
    }
    return static_cast<T*>(handle);
}

/// Whether `handle` is a request that InternetCancelPendingRequests has cancelled.
[[nodiscard]] bool isCancelled(const Handle& handle);

/// As fail, with the words InternetLastFileProblem gives for it.
bool failWithText(DWORD code, std::string text);

/// Clears the words of an earlier failure; true.
bool succeedWithoutText();

/// The internet handle behind `h`; null after setting the last error.
[[nodiscard]] InternetSession* findInternetSession(HINTERNET h);

/// The request behind `h` while it may still be used; null after setting the last error
/// (a handle that is not live or not a request, or a cancelled request).
[[nodiscard]] Request* findUsableRequest(HINTERNET h);

// ---- wininet_request.cpp ----

[[nodiscard]] bool hasLineBreak(std::string_view s);
/// Whether `s` is an HTTP token: a method or a header name.
[[nodiscard]] bool isToken(std::string_view s);
[[nodiscard]] std::string textOrEmpty(const char* s);
[[nodiscard]] bool isSecure(const Request& r);
/// The port of the request's own address: the connection's, else the scheme's default.
[[nodiscard]] INTERNET_PORT effectivePort(const Request& r);
/// A host as an address writes it: an IPv6 literal in brackets.
[[nodiscard]] std::string hostForUrl(const std::string& host);
/// An address's scheme in lower case; empty if it has none.
[[nodiscard]] std::string schemeOf(std::string_view url);
/// Whether the current hop leaves the origin (scheme, host, port) the request was made for.
[[nodiscard]] bool crossesOrigin(const Request& r);
/// The request's address, or nothing if the parts do not make one.
[[nodiscard]] std::optional<std::string> buildUrl(const Request& r);
/// An absolute address for a Location value seen on base, with its host and port; empty if
/// it makes none.
[[nodiscard]] std::string resolveLocation(const std::string& base, const std::string& location,
                                          std::string& host, INTERNET_PORT& port);
/// The curl header list: the caller's lines (each replacing libcurl's line of that name),
/// then this layer's own lines unless the caller gave them. False on a malformed line.
bool buildHeaderList(Request& r, std::string_view callerBlock, bool hasBody, DWORD& error);

// ---- wininet_response.cpp ----

/// The status code of a status line ("HTTP/1.1 200 OK"), or nothing if the line is not one.
[[nodiscard]] std::optional<int> statusOf(std::string_view line);
/// The final response's header block is complete: it is kept, and its body framed.
void takeFinalResponse(Request& r);
/// libcurl's header and body callbacks.
std::size_t onHeader(char* buffer, std::size_t size, std::size_t count, void* userdata);
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* userdata);

// ---- wininet_redirect.cpp ----

[[nodiscard]] bool followsRedirects(const Request& r);
/// The verb of the hop the current response answers.
[[nodiscard]] const std::string& hopVerb(const Request& r);
/// A redirect's block has ended: nothing if it is no redirect to follow (it is the final
/// answer), else whether the transfer goes on (false: it ends here, refused or followed by hand).
[[nodiscard]] std::optional<bool> takeRedirect(Request& r, const BodyFraming& framing);
/// Sends this exchange to a redirect hop instead of the request's own address.
void goOnAt(Request& r, const Hop& hop);
/// Asks the hop of a redirect whose length ended its body, on a transfer of its own.
bool followRedirectByHand(Request& r, std::string_view callerHeaders);

// ---- wininet_transfer.cpp ----

/// Runs the transfer until done() holds, it ends, it stalls past the stage's timeout, or the
/// request is cancelled. The wait hook runs between the waits.
void drive(Request& r, const std::function<bool()>& done);
/// Throws what a callback kept, after the transfer was dropped.
void rethrowPending(Request& r);
/// The error code of a failed transfer.
[[nodiscard]] DWORD failureCode(const Request& r);
/// A new exchange: everything of the last one forgotten, the target the request's own.
void resetExchange(Request& r);
/// A plain request that got no answer at all: is it a TLS server that took it for a broken
/// handshake? And does one answer a handshake alone there?
[[nodiscard]] bool mayBeTlsServer(const Request& r);
[[nodiscard]] bool speaksTls(Request& r);
/// A new libcurl transfer for the exchange; false after setting the last error.
bool startTransfer(Request& r);

// ---- wininet_query.cpp ----

/// `s` without blanks and tabs in front and blanks, tabs and line ends behind.
[[nodiscard]] std::string_view trim(std::string_view s);

/// Splits a header block into lines at CR LF, CR or LF; empty lines are dropped.
[[nodiscard]] std::vector<std::string_view> headerLines(std::string_view block);

/// The value of the index-th field named `name` (any case) in a raw block, fields read as
/// headerFields reads them. Repeated Content-Length values that agree are one value.
[[nodiscard]] std::optional<std::string> headerValue(std::string_view block, std::string_view name,
                                                     DWORD index);

// ---- wininet_proxy.cpp ----

/// The proxy ("host:port", with its scheme unless http) that the session's requests for an
/// http (or https, `secure`) address on `host` go through; empty when they go direct.
[[nodiscard]] std::string proxyFor(const InternetSession& session, bool secure, const std::string& host);

// ---- wininet_tls.cpp ----

/// Installs the layer's TLS set-up on a connection's SSL_CTX (CURLOPT_SSL_CTX_FUNCTION).
CURLcode setUpTlsContext(CURL* easy, void* sslCtx, void* userdata);

/// Maps how a transfer failed to the layer's error code: the one place that knows both
/// libcurl's and OpenSSL's failures.
struct TransferFailure {
    CURLcode code = CURLE_OK;
    bool stalled = false;
    bool secure = false;
    int verifyError = X509_V_OK;
    bool clientCertRequested = false;
    ClientCertificateChoice clientChoice = ClientCertificateChoice::NotChosen;
    bool requestSent = false; // the request may have gone out: what failed is the answer
    bool chunkedBody = false; // the final response's body came in chunks
    int socketError = 0;      // errno of the failed socket call, if any
};
[[nodiscard]] DWORD toInternetError(const TransferFailure& failure);

/// A client certificate loaded from its files, or why it could not be.
struct ClientCertificateLoad {
    std::shared_ptr<const ClientCertificate> certificate;
    std::string problem; // the file and what is wrong with it; never the passphrase
};

/// Loads a client certificate (PEM or PKCS#12).
[[nodiscard]] ClientCertificateLoad loadClientCertificate(const InternetClientCertificate& choice);

/// Whether the certificate dialog's Continue can let this verification problem pass.
[[nodiscard]] bool isLiftableByDialog(int verifyError);

/// The error codes (12038, 12045, 12037) of a handshake's certificate problems.
[[nodiscard]] std::vector<DWORD> certificateProblemCodes(DWORD problems);

/// Reads a SHA-256 fingerprint: 64 hex digits, any case, ':' anywhere. False for anything else.
[[nodiscard]] bool parseFingerprint(const std::string& text, std::array<unsigned char, 32>& into);

/// Subject, issuer, dates and fingerprint of a certificate for the error dialog.
void describeCertificate(X509* cert, InternetErrorDialogRequest& into);

} // namespace wininet_detail
