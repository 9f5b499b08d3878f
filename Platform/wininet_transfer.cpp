// Driving libcurl: the socket and status callbacks, the options of a transfer, the loop that
// runs it between the wait hook's calls, and what a failed transfer means.
#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include "Platform/textcase.h"
#include "Platform/wininet.h"
#include "Platform/wininet_internal.h"

using namespace wininet_detail;

namespace {

std::mutex& waitHookMutex() {
    static std::mutex mutex;
    return mutex;
}

InternetWaitHook& waitHook() {
    static InternetWaitHook hook;
    return hook;
}

/// Time spent waiting for the network on this thread since the wait hook last ran. It carries
/// over from call to call, so that a body trickling in over many short reads still runs the hook.
thread_local std::chrono::steady_clock::duration waitedSinceHook{};

/// Counts one round of the transfer loop as waiting and calls the wait hook whenever a wait
/// slice has built up.
class WaitHookPacer final {
public:
    /// False if the hook threw; the exception is kept in the request.
    bool callIfDue(Request& r) {
        const auto now = std::chrono::steady_clock::now();
        waitedSinceHook += now - roundStart_;
        roundStart_ = now;
        if (waitedSinceHook < std::chrono::milliseconds(kWaitSliceMs))
            return true;
        waitedSinceHook = {};
        InternetWaitHook hook;
        {
            std::lock_guard lock(waitHookMutex());
            hook = waitHook();
        }
        if (hook) {
            try {
                hook();
            } catch (...) {
                r.pending = std::current_exception();
                return false;
            }
        }
        roundStart_ = std::chrono::steady_clock::now(); // the hook's own time is no waiting
        return true;
    }

private:
    std::chrono::steady_clock::time_point roundStart_ = std::chrono::steady_clock::now();
};

std::string addressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    else if (address->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    return text;
}

/// Names under the reserved top-level domain "invalid" never resolve; they fail at once
/// instead of going to the name servers.
bool isReservedInvalidName(std::string_view host) {
    while (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    return equalsIgnoreCase(host, "invalid") || (host.size() > 8 && endsWithIgnoreCase(host, ".invalid"));
}

/// What a connection of the request looks up: the proxy's name when it goes through one.
std::string nameBeingResolved(const Request& r) {
    return r.targetProxy.empty() ? r.targetHost : r.targetProxy + " (the proxy for " + r.targetHost + ")";
}

int onResolverStart(void* /*resolverState*/, void* /*reserved*/, void* userdata) {
    auto* r = static_cast<Request*>(userdata);
    r->touch();
    if (!r->resolvingReported) {
        r->resolvingReported = true;
        if (!r->notifyTextSafely(INTERNET_STATUS_RESOLVING_NAME, nameBeingResolved(*r)))
            return 1;
    }
    if (isReservedInvalidName(r->targetHost)) {
        r->reservedName = true;
        return 1;
    }
    return 0;
}

curl_socket_t onOpenSocket(void* userdata, curlsocktype /*purpose*/, curl_sockaddr* address) {
    auto* r = static_cast<Request*>(userdata);
    r->touch();
    if (!r->resolvingReported) { // a cached name skips the resolver
        r->resolvingReported = true;
        if (!r->notifyTextSafely(INTERNET_STATUS_RESOLVING_NAME, nameBeingResolved(*r)))
            return CURL_SOCKET_BAD;
    }
    const std::string ip = addressText(&address->addr);
    if (!r->notifyTextSafely(INTERNET_STATUS_NAME_RESOLVED, ip) ||
        !r->notifyTextSafely(INTERNET_STATUS_CONNECTING_TO_SERVER, ip))
        return CURL_SOCKET_BAD;
    const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    r->lastSocket = fd;
    return fd;
}

int onCloseSocket(void* userdata, curl_socket_t fd) {
    auto* r = static_cast<Request*>(userdata);
    const bool wasConnected = fd == r->connectedSocket;
    if (wasConnected) {
        r->connectedSocket = CURL_SOCKET_BAD;
        r->connected = false;
        r->notifySafely(INTERNET_STATUS_CLOSING_CONNECTION);
    }
    const int result = ::close(fd);
    if (wasConnected)
        r->notifySafely(INTERNET_STATUS_CONNECTION_CLOSED);
    return result;
}

int onPrerequest(void* userdata, char* /*remoteIp*/, char* /*localIp*/, int /*remotePort*/,
                 int /*localPort*/) {
    auto* r = static_cast<Request*>(userdata);
    r->touch();
    r->reportConnected();
    r->resolvingReported = false; // a later new connection (redirect) reports its own
    r->requestMayHaveGoneOut = true;
    r->hopRequestMayHaveGoneOut = true;
    if (r->pending || !r->notifySafely(INTERNET_STATUS_SENDING_REQUEST))
        return CURL_PREREQFUNC_ABORT;
    r->requestSentReported = false;
    return CURL_PREREQFUNC_OK;
}

std::size_t contentLengthOf(std::string_view requestBlock) {
    const auto value = headerValue(requestBlock, "Content-Length", 0);
    if (!value)
        return 0;
    std::size_t length = 0;
    for (const char c : *value) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return 0;
        length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    return length;
}

int onDebug(CURL* /*easy*/, curl_infotype type, char* data, std::size_t size, void* userdata) {
    auto* r = static_cast<Request*>(userdata);
    switch (type) {
    case CURLINFO_HEADER_OUT:
        r->touch();
        if (r->requestBlockComplete) {
            r->requestBlock.clear();
            r->requestBlockComplete = false;
            r->bodyBytesOut = 0;
        }
        r->requestBlock.append(data, size);
        if (r->requestBlock.size() >= 4 &&
            r->requestBlock.compare(r->requestBlock.size() - 4, 4, "\r\n\r\n") == 0) {
            r->requestBlockComplete = true;
            r->bodyBytesExpected = contentLengthOf(r->requestBlock);
            if (r->bodyBytesExpected == 0)
                r->reportRequestSent();
        }
        break;
    case CURLINFO_DATA_OUT:
        r->touch();
        r->bodyBytesOut += size;
        if (r->requestBlockComplete && r->bodyBytesOut >= r->bodyBytesExpected)
            r->reportRequestSent();
        break;
    case CURLINFO_HEADER_IN:
        r->touch();
        // Before the hop's request goes out, an answer can only be the proxy's to the tunnel.
        if (!r->hopRequestMayHaveGoneOut && !r->targetProxy.empty() && statusOf({data, size}))
            r->tunnelAnswer = std::string(trim({data, size}));
        break;
    case CURLINFO_DATA_IN:
    case CURLINFO_SSL_DATA_IN:
    case CURLINFO_SSL_DATA_OUT:
        r->touch();
        break;
    default:
        break;
    }
    return 0;
}

template <class T> bool setOption(CURL* easy, CURLoption option, T value) {
    return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

bool configureVerb(Request& r) {
    CURL* easy = r.easy.get();
    const bool hasBody = !r.body.empty();
    const auto postBody = [&] {
        return setOption(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size())) &&
               setOption(easy, CURLOPT_POSTFIELDS, r.body.data());
    };
    const std::string& verb = r.exchangeVerb;
    if (verb == "GET" && !hasBody)
        return setOption(easy, CURLOPT_HTTPGET, 1L);
    if (verb == "HEAD")
        return setOption(easy, CURLOPT_NOBODY, 1L);
    if (verb == "POST")
        return setOption(easy, CURLOPT_POST, 1L) && postBody();
    return setOption(easy, CURLOPT_CUSTOMREQUEST, verb.c_str()) && (!hasBody || postBody());
}

// ---- TLS sessions kept for resuming ----

std::array<std::mutex, CURL_LOCK_DATA_LAST>& shareLocks() {
    static std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    return locks;
}

void lockShare(CURL* /*easy*/, curl_lock_data data, curl_lock_access /*access*/, void* /*userdata*/) {
    shareLocks().at(static_cast<std::size_t>(data)).lock();
}

void unlockShare(CURL* /*easy*/, curl_lock_data data, void* /*userdata*/) {
    shareLocks().at(static_cast<std::size_t>(data)).unlock();
}

using CurlSharePtr = OwnedPtr<CURLSH, curl_share_cleanup>;

/// The TLS sessions of the process, shared by the requests that may resume them.
CURLSH* tlsSessionShare() {
    static const CurlSharePtr share = [] {
        (void)shareLocks(); // made first, so that they outlive the share at exit
        CurlSharePtr made(curl_share_init());
        if (made &&
            (curl_share_setopt(made.get(), CURLSHOPT_LOCKFUNC, lockShare) != CURLSHE_OK ||
             curl_share_setopt(made.get(), CURLSHOPT_UNLOCKFUNC, unlockShare) != CURLSHE_OK ||
             curl_share_setopt(made.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK))
            made.reset();
        return made;
    }();
    return share.get();
}

/// Whether the request's handshake is checked in full: nothing relaxed, no pin (a pin must see
/// the certificate every time), no client certificate chosen (a session carries the identity
/// it was made with). Only such handshakes leave sessions, and only such requests resume them,
/// so a resumed session was checked exactly as the request would check it.
bool resumesTlsSessions(const Request& r) {
    return r.effectiveSecurityFlags() == 0 && r.connection->session->pinnedCertificates.empty() &&
           r.clientChoice == ClientCertificateChoice::NotChosen && tlsSessionShare() != nullptr;
}

bool configureTransfer(Request& r) {
    CURL* easy = r.easy.get();
    const InternetSession& session = *r.connection->session;
    const Connection& connection = *r.connection;
    bool ok =
        setOption(easy, CURLOPT_URL, r.url.c_str()) && setOption(easy, CURLOPT_NOSIGNAL, 1L) &&
        setOption(easy, CURLOPT_PROTOCOLS_STR, "http,https") &&
        setOption(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") &&
        setOption(easy, CURLOPT_HTTP_VERSION, r.http10 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1) &&
        setOption(easy, CURLOPT_PATH_AS_IS, 1L) && setOption(easy, CURLOPT_BUFFERSIZE, kCurlBufferBytes) &&
        setOption(easy, CURLOPT_IGNORE_CONTENT_LENGTH, 1L) && // the body is framed here (takeFinalResponse)
        setOption(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS,
                  1L) && // a proxy's tunnel answer is not the server's
        setOption(easy, CURLOPT_FOLLOWLOCATION, followsRedirects(r) ? 1L : 0L) &&
        setOption(easy, CURLOPT_MAXREDIRS, kMaxRedirects) &&
        setOption(easy, CURLOPT_FORBID_REUSE, (r.flags & INTERNET_FLAG_KEEP_CONNECTION) ? 0L : 1L) &&
        setOption(easy, CURLOPT_HTTPHEADER, r.headerList.get()) && configureVerb(r);
    if (r.timeouts.connectMs != 0 && r.timeouts.connectMs != 0xFFFFFFFF)
        ok = ok && setOption(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.timeouts.connectMs));
    if (!session.agent.empty())
        ok = ok && setOption(easy, CURLOPT_USERAGENT, session.agent.c_str());
    if (!r.referrer.empty())
        ok = ok && setOption(easy, CURLOPT_REFERER, r.referrer.c_str());
    if (session.accessType == INTERNET_OPEN_TYPE_DIRECT)
        ok = ok && setOption(easy, CURLOPT_PROXY, "");
    else if (session.accessType == INTERNET_OPEN_TYPE_PROXY)
        ok = ok && setOption(easy, CURLOPT_PROXY, session.proxy.c_str());
    if (!connection.userName.empty() && !crossesOrigin(r))
        ok = ok && setOption(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC)) &&
             setOption(easy, CURLOPT_USERNAME, connection.userName.c_str()) &&
             setOption(easy, CURLOPT_PASSWORD, connection.password.c_str());
    // TLS: the peer and its name are always verified in the handshake (the context callback
    // relaxes what the flags allow, and brings the roots, parsed once per process). A resumed
    // session skips that check, so only requests that check everything take part in resuming.
    const bool resumes = resumesTlsSessions(r);
    ok = ok && setOption(easy, CURLOPT_SSL_VERIFYPEER, 1L) && setOption(easy, CURLOPT_SSL_VERIFYHOST, 0L) &&
         setOption(easy, CURLOPT_CAINFO, nullptr) && setOption(easy, CURLOPT_CAPATH, nullptr) &&
         setOption(easy, CURLOPT_SSL_SESSIONID_CACHE, resumes ? 1L : 0L) &&
         (!resumes || setOption(easy, CURLOPT_SHARE, tlsSessionShare())) &&
         setOption(easy, CURLOPT_SSL_CTX_FUNCTION, setUpTlsContext) &&
         setOption(easy, CURLOPT_SSL_CTX_DATA, &r);
    ok = ok && setOption(easy, CURLOPT_HEADERFUNCTION, onHeader) && setOption(easy, CURLOPT_HEADERDATA, &r) &&
         setOption(easy, CURLOPT_WRITEFUNCTION, onBody) && setOption(easy, CURLOPT_WRITEDATA, &r) &&
         setOption(easy, CURLOPT_VERBOSE, 1L) && setOption(easy, CURLOPT_DEBUGFUNCTION, onDebug) &&
         setOption(easy, CURLOPT_DEBUGDATA, &r) &&
         setOption(easy, CURLOPT_RESOLVER_START_FUNCTION, onResolverStart) &&
         setOption(easy, CURLOPT_RESOLVER_START_DATA, &r) &&
         setOption(easy, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket) &&
         setOption(easy, CURLOPT_OPENSOCKETDATA, &r) &&
         setOption(easy, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket) &&
         setOption(easy, CURLOPT_CLOSESOCKETDATA, &r) &&
         setOption(easy, CURLOPT_PREREQFUNCTION, onPrerequest) && setOption(easy, CURLOPT_PREREQDATA, &r);
    return ok;
}

} // namespace

namespace wininet_detail {

/// How long the transfer may go without any traffic in its current stage (0: no limit).
DWORD stallLimitMs(const Request& r) {
    if (!r.connected && !r.sent && !r.headersDone)
        return r.timeouts.connectMs;
    if (!r.requestSentReported)
        return r.timeouts.sendMs;
    return r.timeouts.receiveMs;
}

void collectFinishedTransfer(Request& r) {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(r.multi.get(), &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == r.easy.get()) {
            r.transferDone = true;
            r.result = message->data.result;
            long socketError = 0;
            curl_easy_getinfo(r.easy.get(), CURLINFO_OS_ERRNO, &socketError);
            r.socketError = static_cast<int>(socketError);
            // Not knowing the length, libcurl takes the connection's end for the body's.
            if (r.result == CURLE_OK && r.bodyLength && !r.bodyComplete)
                r.result = CURLE_PARTIAL_FILE;
        }
    }
}

/// Runs the transfer until done() holds, it ends, it stalls past the stage's timeout, or the
/// request is cancelled. The wait hook runs between the waits.
void drive(Request& r, const std::function<bool()>& done) {
    r.touch();
    WaitHookPacer pacer;
    while (!done() && !r.transferDone) {
        if (r.cancelled)
            return;
        int running = 0;
        const CURLMcode code = curl_multi_perform(r.multi.get(), &running);
        if (r.pending)
            return;
        if (code != CURLM_OK) {
            r.transferDone = true;
            r.result = code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
            return;
        }
        collectFinishedTransfer(r);
        if (done() || r.transferDone)
            return;
        int waitMs = 1000;
        if (const DWORD limit = stallLimitMs(r); limit != 0 && limit != 0xFFFFFFFF) {
            const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - r.lastActivity);
            if (idle.count() >= static_cast<long long>(limit)) {
                r.transferDone = true;
                r.stalled = true;
                r.result = CURLE_OPERATION_TIMEDOUT;
                return;
            }
            waitMs =
                static_cast<int>(std::min<long long>(waitMs, static_cast<long long>(limit) - idle.count()));
        }
        curl_multi_poll(r.multi.get(), nullptr, 0, std::clamp(waitMs, 1, kWaitSliceMs), nullptr);
        if (!pacer.callIfDue(r))
            return;
    }
}

void rethrowPending(Request& r) {
    if (!r.pending)
        return;
    std::exception_ptr pending = std::exchange(r.pending, nullptr);
    r.dropTransfer();
    std::rethrow_exception(pending);
}

DWORD failureCode(const Request& r) {
    if (r.cancelled)
        return ERROR_INTERNET_OPERATION_CANCELLED;
    if (r.reservedName)
        return ERROR_INTERNET_NAME_NOT_RESOLVED;
    if (r.refusal != 0)
        return r.refusal;
    if (const auto tunnel = statusOf(r.tunnelAnswer); tunnel && (*tunnel < 200 || *tunnel > 299))
        return ERROR_INTERNET_CANNOT_CONNECT; // the proxy would not connect us
    TransferFailure failure;
    failure.code = r.result;
    failure.stalled = r.stalled;
    failure.secure = isSecure(r) || startsWithIgnoreCase(r.url, "https:");
    failure.verifyError = r.tls.verifyError;
    failure.clientCertRequested = r.tls.clientCertRequested;
    failure.clientChoice = r.clientChoice;
    failure.requestSent = r.requestMayHaveGoneOut;
    failure.chunkedBody = r.chunkedBody;
    failure.socketError = r.socketError;
    return toInternetError(failure);
}

void resetExchange(Request& r) {
    r.dropTransfer();
    r.sent = r.headersDone = r.transferDone = r.stalled = r.reservedName = r.paused = false;
    r.requestMayHaveGoneOut = r.chunkedBody = r.hopRequestMayHaveGoneOut = r.bodyComplete = false;
    r.bodyLength.reset();
    r.bodyBytesIn = 0;
    r.redirectHop.reset();
    r.followByHand = false;
    r.redirectsTaken = 0;
    r.tunnelAnswer.clear();
    r.serverSpeaksTls = false;
    r.atBlockStart = true;
    r.blockBytes = 0;
    r.interimBlocks = 0;
    r.refusal = 0;
    r.socketError = 0;
    r.result = CURLE_OK;
    r.requestBlock.clear();
    r.requestBlockComplete = true;
    r.responseBlock.clear();
    r.finalResponseBlock.clear();
    r.responseStatus = 0;
    r.responseHasLocation = false;
    r.window.clear();
    r.windowPos = 0;
    r.resolvingReported = false;
    r.requestSentReported = true;
    r.bodyBytesExpected = r.bodyBytesOut = 0;
    r.tls = TlsObservation{};
    r.targetHost = r.connection->host;
    r.targetPort = effectivePort(r);
    r.targetProxy = proxyFor(*r.connection->session, isSecure(r), r.targetHost);
}

/// Runs a transfer beside the request's own to its end (within the transfer's own time limit),
/// with the wait hook between the waits. False if it failed, the request was cancelled or the
/// hook threw (the exception is kept in the request).
bool runBeside(Request& r, CURL* easy) {
    const CurlMultiPtr multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK)
        return false;
    WaitHookPacer pacer;
    bool succeeded = false;
    for (bool done = false; !done && !r.cancelled;) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK)
            break;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &left))
            if (message->msg == CURLMSG_DONE) {
                done = true;
                succeeded = message->data.result == CURLE_OK;
            }
        if (!done)
            curl_multi_poll(multi.get(), nullptr, 0, kWaitSliceMs, nullptr);
        if (!done && !pacer.callIfDue(r))
            break;
    }
    curl_multi_remove_handle(multi.get(), easy);
    return succeeded;
}

/// Whether a TLS server answers at host and port: a handshake alone, no request, certificate
/// unchecked, within a short time.
bool speaksTls(Request& r) {
    CurlEasyPtr easy(curl_easy_init());
    if (!easy)
        return false;
    const std::string url = "https://" + hostForUrl(r.targetHost) + ":" + std::to_string(r.targetPort) + "/";
    const InternetSession& session = *r.connection->session;
    CURL* e = easy.get();
    bool ok = setOption(e, CURLOPT_URL, url.c_str()) && setOption(e, CURLOPT_CONNECT_ONLY, 1L) &&
              setOption(e, CURLOPT_NOSIGNAL, 1L) && setOption(e, CURLOPT_SSL_VERIFYPEER, 0L) &&
              setOption(e, CURLOPT_SSL_VERIFYHOST, 0L) && setOption(e, CURLOPT_TIMEOUT_MS, kTlsProbeMs);
    if (session.accessType == INTERNET_OPEN_TYPE_DIRECT)
        ok = ok && setOption(e, CURLOPT_PROXY, "");
    else if (session.accessType == INTERNET_OPEN_TYPE_PROXY)
        ok = ok && setOption(e, CURLOPT_PROXY, session.proxy.c_str());
    return ok && runBeside(r, e);
}

/// A plain request that got no answer at all, the connection closed or reset: is it a TLS
/// server that took the request for a broken handshake?
bool mayBeTlsServer(const Request& r) {
    const bool reset =
        r.socketError == ECONNRESET && (r.result == CURLE_RECV_ERROR || r.result == CURLE_SEND_ERROR);
    const std::string& hopUrl = r.redirectHop ? r.redirectHop->url : r.url;
    return startsWithIgnoreCase(hopUrl, "http:") && r.responseBlock.empty() && r.refusal == 0 &&
           !r.cancelled && (r.result == CURLE_GOT_NOTHING || reset);
}

bool startTransfer(Request& r) {
    r.multi.reset(curl_multi_init());
    r.easy.reset(curl_easy_init());
    if (!r.multi || !r.easy || !configureTransfer(r) ||
        curl_multi_add_handle(r.multi.get(), r.easy.get()) != CURLM_OK) {
        r.dropTransfer();
        return fail(ERROR_INTERNET_INTERNAL_ERROR);
    }
    return true;
}

} // namespace wininet_detail

InternetWaitHook SetInternetWaitHook(InternetWaitHook hook) {
    std::lock_guard lock(waitHookMutex());
    return std::exchange(waitHook(), std::move(hook));
}
