#include "Platform/wininet.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include <openssl/err.h>

#include "Platform/fingerprint.h"
#include "Platform/livehandles.h"
#include "Platform/textcase.h"
#include "Platform/wininet_internal.h"

using namespace wininet_detail;

namespace {

constexpr long kCurlBufferBytes = 128L * 1024;
constexpr long kMaxRedirects = 30;
// The most bytes one response header block, or the trailers of a body, may take. libcurl
// itself refuses a header line over 100 KiB and a block much over this.
constexpr std::size_t kHeaderBlockLimit = std::size_t{256} * 1024;
// The longest wait for a TLS server's hello when asking whether one listens.
constexpr long kTlsProbeMs = 2000;
// Interim (1xx) responses taken before the final one.
constexpr int kMaxInterimBlocks = 16;
// Longest single wait on the sockets: bounds how late the wait hook runs and a cancel is seen.
constexpr int kWaitSliceMs = 20;

thread_local DWORD tlsLastError = 0;
thread_local std::string tlsLastFileProblem;

} // namespace

namespace wininet_detail {

bool fail(DWORD code) {
    tlsLastError = code;
    return false;
}

bool failWithText(DWORD code, std::string text) {
    tlsLastFileProblem = std::move(text);
    return fail(code);
}

bool succeedWithoutText() {
    tlsLastFileProblem.clear();
    return true;
}

} // namespace wininet_detail

namespace {

// ---- Live handles ----

LiveHandles<Handle>& liveHandles() {
    static LiveHandles<Handle> handles;
    return handles;
}

HINTERNET registerHandle(std::unique_ptr<Handle> handle) {
    return liveHandles().add(std::move(handle));
}

Handle* findHandle(HINTERNET h) {
    return liveHandles().find(h);
}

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

bool isCancelled(const Handle& handle) {
    return handle.kind == HandleKind::Request && static_cast<const Request&>(handle).cancelled;
}

} // namespace

namespace wininet_detail {

InternetSession* findInternetSession(HINTERNET h) {
    return findHandleOf<InternetSession>(h, HandleKind::Internet);
}

Request* findUsableRequest(HINTERNET h) {
    auto* r = findHandleOf<Request>(h, HandleKind::Request);
    if (r != nullptr && r->cancelled) {
        r->dropTransfer();
        fail(ERROR_INTERNET_OPERATION_CANCELLED);
        return nullptr;
    }
    return r;
}

} // namespace wininet_detail

namespace {

void ensureCurlInitialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ---- Texts ----

bool hasLineBreak(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
}

bool isToken(std::string_view s) {
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
    });
}

std::string textOrEmpty(const char* s) {
    return s != nullptr ? std::string(s) : std::string();
}

std::string percentEncodeUnsafe(std::string_view object) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(object.size());
    for (const char c : object) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F) {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

std::string addressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    else if (address->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    return text;
}

// ---- The dialog hook and the registered window ----

std::mutex& hookMutex() {
    static std::mutex mutex;
    return mutex;
}

InternetErrorDialogHook& dialogHook() {
    static InternetErrorDialogHook hook;
    return hook;
}

std::atomic<HWND> desktopWindow{nullptr};

// ---- The wait hook ----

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

// ---- Building the exchange ----

bool isSecure(const Request& r) {
    return (r.flags & INTERNET_FLAG_SECURE) != 0;
}

INTERNET_PORT effectivePort(const Request& r) {
    if (r.connection->port != INTERNET_INVALID_PORT_NUMBER)
        return r.connection->port;
    return isSecure(r) ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
}

std::string hostForUrl(const std::string& host) {
    return host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
}

std::string schemeOf(std::string_view url) {
    const std::size_t colon = url.find(':');
    std::string scheme(url.substr(0, colon == std::string_view::npos ? 0 : colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), asciiLower);
    return scheme;
}

/// Whether the current hop leaves the origin (scheme, host, port) the request was made for.
/// Credentials stay with their origin, as libcurl keeps them on the redirects it follows.
bool crossesOrigin(const Request& r) {
    if (!r.redirectHop)
        return false;
    const auto bare = [](std::string_view host) {
        return host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2)
                                                                            : host;
    };
    return schemeOf(r.redirectHop->url) != (isSecure(r) ? "https" : "http") ||
           !equalsIgnoreCase(bare(r.redirectHop->host), bare(r.connection->host)) ||
           r.redirectHop->port != effectivePort(r);
}

/// The request's address, or nothing if the parts do not make one.
std::optional<std::string> buildUrl(const Request& r) {
    CurlUrlPtr url(curl_url());
    if (!url)
        return std::nullopt;
    std::string object = percentEncodeUnsafe(r.object);
    if (object.empty() || object.front() != '/')
        object.insert(0, 1, '/');
    std::string query;
    if (const std::size_t q = object.find('?'); q != std::string::npos) {
        query = object.substr(q + 1);
        object.erase(q);
    }
    const std::string port = std::to_string(effectivePort(r));
    const std::string host = hostForUrl(r.connection->host);
    if (curl_url_set(url.get(), CURLUPART_SCHEME, isSecure(r) ? "https" : "http", 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_PORT, port.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_PATH, object.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    if (!query.empty() && curl_url_set(url.get(), CURLUPART_QUERY, query.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    char* text = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK)
        return std::nullopt;
    CurlStringPtr owner(text);
    return std::string(text);
}

/// An absolute address for a Location value seen on base, with its host and port; empty if
/// it makes none.
std::string resolveLocation(const std::string& base, const std::string& location, std::string& host,
                            INTERNET_PORT& port) {
    CurlUrlPtr url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
        return {};
    char* text = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK)
        return {};
    CurlStringPtr owner(text);
    char* hostText = nullptr;
    if (curl_url_get(url.get(), CURLUPART_HOST, &hostText, 0) == CURLUE_OK) {
        CurlStringPtr hostOwner(hostText);
        host = hostText;
    }
    char* portText = nullptr;
    if (curl_url_get(url.get(), CURLUPART_PORT, &portText, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        CurlStringPtr portOwner(portText);
        unsigned value = 0;
        if (std::from_chars(portText, portText + std::strlen(portText), value).ec == std::errc() &&
            value <= 0xFFFF)
            port = static_cast<INTERNET_PORT>(value);
    }
    return text;
}

bool appendHeader(CurlSlistPtr& list, const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr)
        return false;
    (void)list.release(); // the list lives on at the head of `next`
    list.reset(next);
    return true;
}

/// The curl header list: the caller's lines (each replacing libcurl's line of that name),
/// then this layer's own lines unless the caller gave them. False on a malformed line.
bool buildHeaderList(Request& r, std::string_view callerBlock, bool hasBody, DWORD& error) {
    CurlSlistPtr list;
    std::vector<std::string> names;
    for (const std::string_view line : headerLines(callerBlock)) {
        const std::size_t colon = line.find(':');
        const std::string_view name =
            colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
        if (!isToken(name)) {
            error = ERROR_HTTP_INVALID_HEADER;
            return false;
        }
        if (HttpIsFramingHeader(name) || (crossesOrigin(r) && (equalsIgnoreCase(name, "Authorization") ||
                                                               equalsIgnoreCase(name, "Cookie"))))
            continue;
        const std::string_view value = trim(line.substr(colon + 1));
        // libcurl reads "Name:" as "remove Name"; "Name;" sends it empty.
        const std::string entry =
            value.empty() ? std::string(name) + ";" : std::string(name) + ": " + std::string(value);
        if (!appendHeader(list, entry)) {
            error = ERROR_NOT_ENOUGH_MEMORY;
            return false;
        }
        names.emplace_back(name);
    }
    const auto given = [&](std::string_view name) {
        return std::any_of(names.begin(), names.end(),
                           [&](const std::string& n) { return equalsIgnoreCase(n, name); });
    };
    std::vector<std::string> own;
    if (!given("Accept"))
        own.push_back(r.acceptLine.empty() ? "Accept:" : "Accept: " + r.acceptLine);
    if ((r.flags & INTERNET_FLAG_KEEP_CONNECTION) && !given("Connection"))
        own.emplace_back("Connection: Keep-Alive");
    if ((r.flags & INTERNET_FLAG_RELOAD) && !given("Cache-Control"))
        own.emplace_back("Cache-Control: no-cache");
    if ((r.flags & INTERNET_FLAG_PRAGMA_NOCACHE) && !given("Pragma"))
        own.emplace_back("Pragma: no-cache");
    if (hasBody && !given("Content-Type"))
        own.emplace_back("Content-Type:"); // libcurl would label the body as a form
    own.emplace_back("Expect:");
    for (const auto& line : own) {
        if (!appendHeader(list, line)) {
            error = ERROR_NOT_ENOUGH_MEMORY;
            return false;
        }
    }
    r.headerList = std::move(list);
    return true;
}

// ---- libcurl callbacks ----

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

bool isDigit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

/// The status code of a status line ("HTTP/1.1 200 OK"), or nothing if the line is not one:
/// "HTTP/", a digit, ".", a digit, a blank, three digits, then a blank or the line's end.
std::optional<int> statusOf(std::string_view line) {
    line = trim(line);
    if (line.size() < 12 || line.substr(0, 5) != "HTTP/" || !isDigit(line[5]) || line[6] != '.' ||
        !isDigit(line[7]) || line[8] != ' ' || !isDigit(line[9]) || !isDigit(line[10]) ||
        !isDigit(line[11]) || (line.size() > 12 && line[12] != ' '))
        return std::nullopt;
    return (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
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

/// Ends the transfer from inside a libcurl callback for a reason of this layer's own.
std::size_t refuse(Request& r, DWORD code) {
    r.refusal = code;
    return 0;
}

bool followsRedirects(const Request& r) {
    return (r.flags & INTERNET_FLAG_NO_AUTO_REDIRECT) == 0;
}

/// The hop a redirect to `url` makes, as libcurl goes on: 307 and 308 repeat the method and
/// body, 303 asks with GET (HEAD stays HEAD), 301 and 302 turn a POST into a GET.
Hop nextHop(const Request& r, const std::string& url) {
    const Hop from =
        r.redirectHop ? *r.redirectHop : Hop{r.url, r.targetHost, r.targetPort, r.exchangeVerb, true};
    Hop hop{url, r.targetHost, r.targetPort, from.verb, from.withBody};
    const bool toGet = (r.responseStatus == 303 && from.verb != "HEAD") ||
                       ((r.responseStatus == 301 || r.responseStatus == 302) && from.verb == "POST");
    if (toGet) {
        hop.verb = "GET";
        hop.withBody = false;
    }
    return hop;
}

/// The verb of the hop the current response answers.
const std::string& hopVerb(const Request& r) {
    return r.redirectHop ? r.redirectHop->verb : r.exchangeVerb;
}

/// The final response's block is complete. A body framed by its length is cut there by this
/// layer (libcurl is told to ignore lengths, so that a length that is no number still leaves
/// the block to read); one that is chunked or runs to the connection's end is read as libcurl
/// reads it. A length that is no number leaves no body that could be told apart from what
/// follows, so none is read.
void takeFinalResponse(Request& r) {
    r.finalResponseBlock = r.responseBlock;
    r.headersDone = true;
    const BodyFraming framing = responseFraming(r.finalResponseBlock, r.responseStatus, hopVerb(r) == "HEAD");
    r.chunkedBody = framing.kind == BodyFraming::Chunked;
    if (framing.kind != BodyFraming::Length && framing.kind != BodyFraming::NotANumber)
        return;
    r.bodyLength = framing.kind == BodyFraming::Length ? framing.length : 0;
    r.bodyComplete = *r.bodyLength == 0;
}

/// A header block has ended: an interim response, a redirect libcurl follows, or the final one.
bool onResponseBlockEnd(Request& r) {
    r.reportRequestSent();
    auto received = static_cast<DWORD>(r.responseBlock.size());
    if (!r.notifySafely(INTERNET_STATUS_RESPONSE_RECEIVED, &received, sizeof received))
        return false;
    if (r.responseStatus < 200) {
        // A server that only ever says "not yet" would hold the request for good.
        if (++r.interimBlocks > kMaxInterimBlocks) {
            r.refusal = ERROR_HTTP_INVALID_SERVER_RESPONSE;
            return false;
        }
        return r.notifySafely(INTERNET_STATUS_INTERMEDIATE_RESPONSE, &received, sizeof received);
    }
    const BodyFraming framing = responseFraming(r.responseBlock, r.responseStatus, hopVerb(r) == "HEAD");
    // Lengths that disagree, or that no body can have, make the answer unreadable: a sound
    // client neither reads nor follows it.
    if (framing.kind == BodyFraming::Invalid) {
        r.refusal = ERROR_HTTP_INVALID_SERVER_RESPONSE;
        return false;
    }
    if (followsRedirects(r) && r.responseStatus >= 300 && r.responseStatus < 400 && r.responseHasLocation) {
        char* effective = nullptr;
        curl_easy_getinfo(r.easy.get(), CURLINFO_EFFECTIVE_URL, &effective);
        std::string host = r.targetHost;
        INTERNET_PORT port = r.targetPort;
        const std::string from = effective != nullptr ? effective : r.url;
        const std::string next = resolveLocation(from, r.responseLocation, host, port);
        if (!next.empty()) {
            // What was asked over TLS never goes on in clear text.
            if (schemeOf(from) == "https" && schemeOf(next) == "http" &&
                (r.flags & INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTP) == 0) {
                r.refusal = ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR;
                return false;
            }
            if (schemeOf(next) != "http" && schemeOf(next) != "https")
                r.refusal = ERROR_INTERNET_UNRECOGNIZED_SCHEME; // libcurl refuses to go there
            r.targetHost = host;
            r.targetPort = port;
            r.redirectHop = nextHop(r, next);
            r.hopRequestMayHaveGoneOut = false;
            r.targetProxy = proxyFor(*r.connection->session, schemeOf(next) == "https", host);
            if (++r.redirectsTaken > kMaxRedirects) {
                r.refusal = ERROR_HTTP_REDIRECT_FAILED;
                return false;
            }
            if (framing.kind == BodyFraming::NotANumber) {
                r.refusal = ERROR_HTTP_INVALID_SERVER_RESPONSE;
                return false;
            }
            if (!r.notifyTextSafely(INTERNET_STATUS_REDIRECT, next))
                return false;
            // Ignoring lengths, libcurl would wait for the connection's end before it goes on;
            // the length says the body is over, so the hop is asked for here.
            r.followByHand = framing.kind == BodyFraming::Length && r.refusal == 0;
            return !r.followByHand;
        }
    }
    takeFinalResponse(r);
    return true;
}

std::size_t onHeader(char* buffer, std::size_t size, std::size_t count, void* userdata) {
    auto* r = static_cast<Request*>(userdata);
    const std::size_t length = size * count;
    const std::string_view line(buffer, length);
    r->touch();
    // Header blocks and trailers are held back to a bound, whatever the server sends.
    r->blockBytes += length;
    if (r->blockBytes > kHeaderBlockLimit)
        return refuse(*r, ERROR_HTTP_INVALID_SERVER_RESPONSE);
    if (r->headersDone)
        return length; // trailers of a chunked body: counted, not kept
    if (r->atBlockStart) {
        const auto status = statusOf(line);
        if (!status)
            return refuse(*r, ERROR_HTTP_INVALID_SERVER_RESPONSE);
        r->atBlockStart = false;
        r->responseBlock.assign(line);
        r->responseStatus = *status;
        r->responseHasLocation = false;
        r->responseLocation.clear();
        return length;
    }
    r->responseBlock.append(line);
    if (trim(line).empty()) {
        r->atBlockStart = true;
        r->blockBytes = 0;
        return onResponseBlockEnd(*r) ? length : 0;
    }
    if (startsWithIgnoreCase(line, "Location:")) {
        r->responseLocation = std::string(trim(line.substr(9)));
        r->responseHasLocation = !r->responseLocation.empty();
    }
    return length;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* userdata) {
    auto* r = static_cast<Request*>(userdata);
    const std::size_t length = size * count;
    r->touch();
    if (!r->headersDone) // a response libcurl did not follow after all
        takeFinalResponse(*r);
    if (r->bodyComplete)
        return length; // bytes past the body's length are no part of it
    if (r->buffered() > 0 && r->buffered() + length > INTERNET_BODY_WINDOW_BYTES) {
        r->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (r->window.capacity() == 0)
        r->window.reserve(INTERNET_BODY_WINDOW_BYTES + kCurlBufferBytes);
    if (r->windowPos > 0) {
        r->window.erase(r->window.begin(), r->window.begin() + static_cast<std::ptrdiff_t>(r->windowPos));
        r->windowPos = 0;
    }
    std::size_t taken = length;
    if (r->bodyLength)
        taken = static_cast<std::size_t>(
            std::min(static_cast<curl_off_t>(length), *r->bodyLength - r->bodyBytesIn));
    r->window.insert(r->window.end(), data, data + taken);
    r->bodyBytesIn += static_cast<curl_off_t>(taken);
    r->bodyComplete = r->bodyLength && r->bodyBytesIn == *r->bodyLength;
    return length;
}

// ---- Configuring and driving a transfer ----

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
template <class Done> void drive(Request& r, Done done) {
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

/// Sends this exchange to a redirect hop instead of the request's own address.
void goOnAt(Request& r, const Hop& hop) {
    r.url = hop.url;
    r.targetHost = hop.host;
    r.targetPort = hop.port;
    r.exchangeVerb = hop.verb;
    if (!hop.withBody)
        r.body.clear();
    r.redirectHop = hop;
    r.targetProxy = proxyFor(*r.connection->session, startsWithIgnoreCase(hop.url, "https:"), hop.host);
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

/// Asks the hop of a redirect whose body its length has ended, on a transfer of its own: what
/// went out before stays gone out, and the redirects count on.
bool followRedirectByHand(Request& r, std::string_view callerHeaders) {
    const Hop hop = *r.redirectHop;
    const bool requestWentOut = r.requestMayHaveGoneOut;
    const int redirects = r.redirectsTaken;
    resetExchange(r);
    r.requestMayHaveGoneOut = requestWentOut;
    r.redirectsTaken = redirects;
    goOnAt(r, hop);
    DWORD error = 0;
    if (!buildHeaderList(r, callerHeaders, !r.body.empty() && r.exchangeVerb != "HEAD", error))
        return fail(error);
    return startTransfer(r);
}

// ---- Options ----

DWORD* timeoutField(Timeouts& t, DWORD option) {
    switch (option) {
    case INTERNET_OPTION_CONNECT_TIMEOUT:
        return &t.connectMs;
    case INTERNET_OPTION_SEND_TIMEOUT:
    case INTERNET_OPTION_DATA_SEND_TIMEOUT:
        return &t.sendMs;
    case INTERNET_OPTION_RECEIVE_TIMEOUT:
    case INTERNET_OPTION_DATA_RECEIVE_TIMEOUT:
        return &t.receiveMs;
    default:
        return nullptr;
    }
}

DWORD handleTypeOf(const Handle& h) {
    switch (h.kind) {
    case HandleKind::Internet:
        return INTERNET_HANDLE_TYPE_INTERNET;
    case HandleKind::Connect:
        return INTERNET_HANDLE_TYPE_CONNECT_HTTP;
    case HandleKind::Request:
        break;
    }
    return INTERNET_HANDLE_TYPE_HTTP_REQUEST;
}

bool isCertificateDialog(DWORD error) {
    return error == ERROR_INTERNET_SEC_CERT_CN_INVALID || error == ERROR_INTERNET_SEC_CERT_DATE_INVALID ||
           error == ERROR_INTERNET_INVALID_CA;
}

DWORD ignoreFlagFor(DWORD error) {
    switch (error) {
    case ERROR_INTERNET_SEC_CERT_CN_INVALID:
        return SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
    case ERROR_INTERNET_SEC_CERT_DATE_INVALID:
        return SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
    case ERROR_INTERNET_INVALID_CA:
        return SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    default:
        return 0;
    }
}

bool selectClientCertificate(Request& r, const InternetClientCertificate& choice) {
    ClientCertificateLoad loaded = loadClientCertificate(choice);
    if (!loaded.certificate)
        return failWithText(ERROR_INTERNET_CLIENT_AUTH_NOT_SETUP, std::move(loaded.problem));
    r.clientCert = std::move(loaded.certificate);
    r.clientChoice = ClientCertificateChoice::Certificate;
    return succeedWithoutText();
}

void closeTree(Handle* handle) {
    while (!handle->children.empty()) {
        Handle* child = handle->children.back();
        closeTree(child);
    }
    if (handle->kind == HandleKind::Request)
        static_cast<Request*>(handle)->dropTransfer();
    std::unique_ptr<Handle> owner = liveHandles().remove(handle);
    if (handle->parent != nullptr) {
        auto& siblings = handle->parent->children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), handle), siblings.end());
    }
    HINTERNET closing = handle;
    handle->notify(INTERNET_STATUS_HANDLE_CLOSING, &closing, sizeof closing);
}

void adopt(Handle& parent, Handle& child) {
    child.parent = &parent;
    child.callback = parent.callback;
    child.timeouts = parent.timeouts;
    parent.children.push_back(&child);
}

void announceCreated(Handle& handle) {
    INTERNET_ASYNC_RESULT created{reinterpret_cast<DWORD_PTR>(&handle), 0};
    handle.notify(INTERNET_STATUS_HANDLE_CREATED, &created, sizeof created);
}

} // namespace

// ---- Handle members ----

namespace wininet_detail {

void Handle::notify(DWORD status, void* info, DWORD length) {
    if (callback != nullptr)
        callback(this, context, status, info, length);
}

void Handle::notifyText(DWORD status, const std::string& text) {
    notify(status, const_cast<char*>(text.c_str()), static_cast<DWORD>(text.size() + 1));
}

Request::~Request() {
    dropTransfer();
}

DWORD Request::effectiveSecurityFlags() const {
    return (securityFlags & SECURITY_SET_MASK) |
           (flags & (INTERNET_FLAG_IGNORE_CERT_CN_INVALID | INTERNET_FLAG_IGNORE_CERT_DATE_INVALID));
}

bool Request::notifySafely(DWORD status, void* info, DWORD length) {
    try {
        notify(status, info, length);
        return true;
    } catch (...) {
        if (!pending)
            pending = std::current_exception();
        return false;
    }
}

bool Request::notifyTextSafely(DWORD status, const std::string& text) {
    return notifySafely(status, const_cast<char*>(text.c_str()), static_cast<DWORD>(text.size() + 1));
}

void Request::reportConnected() {
    if (connected || lastSocket == CURL_SOCKET_BAD)
        return;
    connected = true;
    connectedSocket = lastSocket;
    char* ip = nullptr;
    curl_easy_getinfo(easy.get(), CURLINFO_PRIMARY_IP, &ip);
    notifyTextSafely(INTERNET_STATUS_CONNECTED_TO_SERVER, ip != nullptr ? ip : "");
}

void Request::reportRequestSent() {
    if (requestSentReported)
        return;
    requestSentReported = true;
    auto bytes = static_cast<DWORD>(requestBlock.size() + bodyBytesOut);
    if (notifySafely(INTERNET_STATUS_REQUEST_SENT, &bytes, sizeof bytes))
        notifySafely(INTERNET_STATUS_RECEIVING_RESPONSE);
}

void Request::dropTransfer() {
    if (multi && easy)
        curl_multi_remove_handle(multi.get(), easy.get());
    multi.reset(); // closes the connections it kept
    easy.reset();
    headerList.reset();
    connected = false;
    connectedSocket = lastSocket = CURL_SOCKET_BAD;
}

} // namespace wininet_detail

// ---- The operations ----

HINTERNET InternetOpenA(const char* lpszAgent, DWORD dwAccessType, const char* lpszProxy,
                        const char* /*lpszProxyBypass*/, DWORD dwFlags) {
    const std::string agent = textOrEmpty(lpszAgent);
    if (hasLineBreak(agent) || (dwFlags & INTERNET_FLAG_ASYNC) ||
        (dwAccessType != INTERNET_OPEN_TYPE_PRECONFIG && dwAccessType != INTERNET_OPEN_TYPE_DIRECT &&
         dwAccessType != INTERNET_OPEN_TYPE_PROXY) ||
        (dwAccessType == INTERNET_OPEN_TYPE_PROXY && (lpszProxy == nullptr || *lpszProxy == '\0'))) {
        fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        return nullptr;
    }
    ensureCurlInitialised();
    auto session = std::make_unique<InternetSession>();
    session->agent = agent;
    session->accessType = dwAccessType;
    session->proxy = textOrEmpty(lpszProxy);
    return registerHandle(std::move(session));
}

INTERNET_STATUS_CALLBACK InternetSetStatusCallback(HINTERNET hInternet,
                                                   INTERNET_STATUS_CALLBACK lpfnInternetCallback) {
    Handle* handle = findHandle(hInternet);
    if (handle == nullptr) {
        fail(static_cast<DWORD>(ERROR_INVALID_HANDLE));
        return nullptr;
    }
    return std::exchange(handle->callback, lpfnInternetCallback);
}

HINTERNET InternetConnectA(HINTERNET hInternet, const char* lpszServerName, INTERNET_PORT nServerPort,
                           const char* lpszUserName, const char* lpszPassword, DWORD dwService,
                           DWORD /*dwFlags*/, DWORD_PTR dwContext) {
    auto* session = findHandleOf<InternetSession>(hInternet, HandleKind::Internet);
    if (session == nullptr)
        return nullptr;
    const std::string host = textOrEmpty(lpszServerName);
    if (dwService != INTERNET_SERVICE_HTTP || host.empty() || hasLineBreak(host)) {
        fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        return nullptr;
    }
    auto connection = std::make_unique<Connection>();
    connection->session = session;
    connection->host = host;
    connection->port = nServerPort;
    connection->userName = textOrEmpty(lpszUserName);
    connection->password = textOrEmpty(lpszPassword);
    connection->context = dwContext;
    adopt(*session, *connection);
    Connection& created = *connection;
    HINTERNET handle = registerHandle(std::move(connection));
    announceCreated(created);
    return handle;
}

HINTERNET HttpOpenRequestA(HINTERNET hConnect, const char* lpszVerb, const char* lpszObjectName,
                           const char* lpszVersion, const char* lpszReferrer,
                           const char* const* lplpszAcceptTypes, DWORD dwFlags, DWORD_PTR dwContext) {
    auto* connection = findHandleOf<Connection>(hConnect, HandleKind::Connect);
    if (connection == nullptr)
        return nullptr;
    const std::string verb = lpszVerb != nullptr && *lpszVerb != '\0' ? lpszVerb : "GET";
    const std::string version = textOrEmpty(lpszVersion);
    const std::string referrer = textOrEmpty(lpszReferrer);
    if (!isToken(verb) || hasLineBreak(referrer) ||
        !(version.empty() || version == "HTTP/1.1" || version == "HTTP/1.0")) {
        fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        return nullptr;
    }
    auto request = std::make_unique<Request>();
    request->connection = connection;
    request->verb = verb;
    request->object = textOrEmpty(lpszObjectName);
    request->http10 = version == "HTTP/1.0";
    request->referrer = referrer;
    for (const char* const* type = lplpszAcceptTypes; type != nullptr && *type != nullptr; ++type) {
        if (hasLineBreak(*type) || **type == '\0')
            continue;
        if (!request->acceptLine.empty())
            request->acceptLine += ", ";
        request->acceptLine += *type;
    }
    request->flags = dwFlags;
    request->context = dwContext;
    request->targetHost = connection->host;
    adopt(*connection, *request);
    Request& created = *request;
    HINTERNET handle = registerHandle(std::move(request));
    announceCreated(created);
    return handle;
}

bool InternetSetOptionA(HINTERNET hInternet, DWORD dwOption, const void* lpBuffer, DWORD dwBufferLength) {
    Handle* handle = findHandle(hInternet);
    if (handle == nullptr)
        return fail(static_cast<DWORD>(ERROR_INVALID_HANDLE));
    if (isCancelled(*handle))
        return fail(ERROR_INTERNET_OPERATION_CANCELLED);
    if (lpBuffer == nullptr)
        return fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    const auto readDword = [&](DWORD& into) {
        if (dwBufferLength < sizeof(DWORD))
            return fail(ERROR_INTERNET_BAD_OPTION_LENGTH);
        std::memcpy(&into, lpBuffer, sizeof into);
        return true;
    };
    if (DWORD* field = timeoutField(handle->timeouts, dwOption))
        return readDword(*field);
    switch (dwOption) {
    case INTERNET_OPTION_CONTEXT_VALUE:
        if (dwBufferLength != sizeof(DWORD_PTR))
            return fail(ERROR_INTERNET_BAD_OPTION_LENGTH);
        std::memcpy(&handle->context, lpBuffer, sizeof(DWORD_PTR));
        return true;
    case INTERNET_OPTION_SECURITY_FLAGS: {
        if (handle->kind != HandleKind::Request)
            return fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        return readDword(static_cast<Request*>(handle)->securityFlags);
    }
    case INTERNET_OPTION_PINNED_CERTIFICATE_SHA256: {
        if (handle->kind != HandleKind::Internet)
            return fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        std::array<unsigned char, 32> fingerprint{};
        if (!parseFingerprint(std::string(static_cast<const char*>(lpBuffer), dwBufferLength), fingerprint))
            return fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        static_cast<InternetSession*>(handle)->pinnedCertificates.push_back(fingerprint);
        return true;
    }
    case INTERNET_OPTION_SECURITY_SELECT_CLIENT_CERT: {
        if (handle->kind != HandleKind::Request)
            return fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        auto& request = *static_cast<Request*>(handle);
        if (dwBufferLength == sizeof(InternetClientCertificate))
            return selectClientCertificate(request, *static_cast<const InternetClientCertificate*>(lpBuffer));
        DWORD none = 0;
        if (!readDword(none))
            return false;
        if (none != 0)
            return fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        request.clientCert.reset();
        request.clientChoice = ClientCertificateChoice::None;
        return true;
    }
    default:
        return fail(ERROR_INTERNET_INVALID_OPTION);
    }
}

bool InternetQueryOptionA(HINTERNET hInternet, DWORD dwOption, void* lpBuffer, DWORD* lpdwBufferLength) {
    Handle* handle = findHandle(hInternet);
    if (handle == nullptr)
        return fail(static_cast<DWORD>(ERROR_INVALID_HANDLE));
    if (lpdwBufferLength == nullptr)
        return fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    const auto give = [&](const void* value, DWORD size) {
        if (lpBuffer == nullptr || *lpdwBufferLength < size) {
            *lpdwBufferLength = size;
            return fail(ERROR_INSUFFICIENT_BUFFER);
        }
        std::memcpy(lpBuffer, value, size);
        *lpdwBufferLength = size;
        return true;
    };
    if (DWORD* field = timeoutField(handle->timeouts, dwOption))
        return give(field, sizeof(DWORD));
    switch (dwOption) {
    case INTERNET_OPTION_HANDLE_TYPE: {
        const DWORD type = handleTypeOf(*handle);
        return give(&type, sizeof type);
    }
    case INTERNET_OPTION_CONTEXT_VALUE:
        return give(&handle->context, sizeof handle->context);
    case INTERNET_OPTION_SECURITY_FLAGS: {
        if (handle->kind != HandleKind::Request)
            return fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        const auto& request = *static_cast<Request*>(handle);
        const DWORD value = request.effectiveSecurityFlags() | (isSecure(request) ? SECURITY_FLAG_SECURE : 0);
        return give(&value, sizeof value);
    }
    case INTERNET_OPTION_ACCEPTED_PUBLIC_KEY_SHA256: {
        if (handle->kind != HandleKind::Request)
            return fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        const auto& request = *static_cast<Request*>(handle);
        const std::string pin = request.tls.acceptedByDecision
                                    ? publicKeySha256Base64(request.tls.serverCert.get())
                                    : std::string();
        if (pin.empty())
            return fail(ERROR_INTERNET_ITEM_NOT_FOUND);
        return give(pin.c_str(), static_cast<DWORD>(pin.size() + 1));
    }
    default:
        return fail(ERROR_INTERNET_INVALID_OPTION);
    }
}

bool HttpSendRequestA(HINTERNET hRequest, const char* lpszHeaders, DWORD dwHeadersLength,
                      const void* lpOptional, DWORD dwOptionalLength) {
    auto* r = findUsableRequest(hRequest);
    if (r == nullptr)
        return false;
    if ((lpOptional == nullptr && dwOptionalLength != 0) ||
        (lpszHeaders == nullptr && dwHeadersLength != 0 && dwHeadersLength != 0xFFFFFFFF))
        return fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    resetExchange(*r);
    std::string_view callerHeaders;
    if (lpszHeaders != nullptr)
        callerHeaders = dwHeadersLength == 0xFFFFFFFF ? std::string_view(lpszHeaders)
                                                      : std::string_view(lpszHeaders, dwHeadersLength);
    r->body.clear();
    if (lpOptional != nullptr)
        r->body.assign(static_cast<const char*>(lpOptional), dwOptionalLength);
    if (r->resumeAt) {
        goOnAt(*r, *r->resumeAt);
    } else {
        const auto url = buildUrl(*r);
        if (!url)
            return fail(ERROR_INTERNET_INVALID_URL);
        r->url = *url;
        r->exchangeVerb = r->verb;
    }
    DWORD error = 0;
    if (!buildHeaderList(*r, callerHeaders, !r->body.empty() && r->exchangeVerb != "HEAD", error))
        return fail(error);
    if (!startTransfer(*r))
        return false;
    drive(*r, [r] { return r->headersDone; });
    while (r->followByHand && !r->pending && !r->cancelled) {
        if (!followRedirectByHand(*r, callerHeaders))
            return false;
        drive(*r, [r] { return r->headersDone; });
    }
    rethrowPending(*r);
    if (r->cancelled) {
        r->dropTransfer();
        return fail(ERROR_INTERNET_OPERATION_CANCELLED);
    }
    if (!r->headersDone && r->transferDone && r->result == CURLE_OK && !r->responseBlock.empty())
        takeFinalResponse(*r); // a redirect that was not followed after all
    if (!r->headersDone) {
        const DWORD code = r->result == CURLE_OK ? ERROR_HTTP_INVALID_SERVER_RESPONSE : failureCode(*r);
        r->dropTransfer();
        r->serverSpeaksTls = mayBeTlsServer(*r) && speaksTls(*r);
        rethrowPending(*r);
        if (r->cancelled)
            return fail(ERROR_INTERNET_OPERATION_CANCELLED);
        // A redirect hop that failed before its request went out is where a new send goes on.
        r->resumeAt.reset();
        if (r->redirectHop && !r->hopRequestMayHaveGoneOut)
            r->resumeAt = r->redirectHop;
        return fail(code);
    }
    r->resumeAt.reset();
    r->sent = true;
    return true;
}

bool InternetReadFile(HINTERNET hFile, void* lpBuffer, DWORD dwNumberOfBytesToRead,
                      DWORD* lpdwNumberOfBytesRead) {
    auto* r = findUsableRequest(hFile);
    if (r == nullptr)
        return false;
    if (lpdwNumberOfBytesRead == nullptr || (lpBuffer == nullptr && dwNumberOfBytesToRead != 0))
        return fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    *lpdwNumberOfBytesRead = 0;
    if (!r->sent)
        return fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    if (dwNumberOfBytesToRead == 0)
        return true;
    if (r->buffered() == 0 && !r->transferDone && !r->bodyComplete && r->easy) {
        if (r->paused) {
            r->paused = false;
            r->touch();
            curl_easy_pause(r->easy.get(), CURLPAUSE_CONT); // may hand over the held bytes at once
            rethrowPending(*r);
        }
        drive(*r, [r] { return r->buffered() > 0 || r->paused || r->bodyComplete; });
        rethrowPending(*r);
        if (r->cancelled) {
            r->dropTransfer();
            return fail(ERROR_INTERNET_OPERATION_CANCELLED);
        }
    }
    if (r->buffered() == 0) {
        if (r->transferDone && r->result != CURLE_OK && !r->bodyComplete)
            return fail(failureCode(*r));
        return true; // the end of the body
    }
    const std::size_t count = std::min<std::size_t>(dwNumberOfBytesToRead, r->buffered());
    std::memcpy(lpBuffer, r->window.data() + r->windowPos, count);
    r->windowPos += count;
    if (r->windowPos == r->window.size()) {
        r->window.clear();
        r->windowPos = 0;
    }
    *lpdwNumberOfBytesRead = static_cast<DWORD>(count);
    return true;
}

DWORD InternetErrorDlg(HWND hWnd, HINTERNET hRequest, DWORD dwError, DWORD dwFlags, void** /*lppvData*/) {
    auto* r = findUsableRequest(hRequest);
    if (r == nullptr)
        return GetLastError();
    // A certificate problem that Continue cannot lift is not asked about.
    const bool hasDialog = (isCertificateDialog(dwError) && isLiftableByDialog(r->tls.verifyError)) ||
                           dwError == ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED;
    if (!hasDialog || (dwFlags & FLAGS_ERROR_UI_FLAGS_NO_UI))
        return ERROR_CANCELLED;
    InternetErrorDialogHook hook;
    {
        std::lock_guard lock(hookMutex());
        hook = dialogHook();
    }
    if (!hook)
        return ERROR_CANCELLED;
    InternetErrorDialogRequest question;
    question.parent = hWnd;
    question.request = hRequest;
    question.error = dwError;
    question.flags = dwFlags;
    question.serverName = r->serverName();
    describeCertificate(r->tls.serverCert.get(), question);
    // Continue lets every problem of the certificate pass, not only the one reported.
    const DWORD relaxed = isCertificateDialog(dwError) ? ignoreFlagFor(dwError) | r->tls.problems : 0;
    if (relaxed != 0)
        question.certificateProblems = certificateProblemCodes(relaxed);
    const InternetErrorDialogAnswer answer = hook(question);
    if (!answer.accepted)
        return ERROR_CANCELLED;
    if (dwFlags & FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS) {
        if (isCertificateDialog(dwError)) {
            r->securityFlags |= relaxed;
        } else if (answer.clientCertificate.certificateFile.empty()) {
            r->clientCert.reset();
            r->clientChoice = ClientCertificateChoice::None;
        } else if (!selectClientCertificate(*r, answer.clientCertificate)) {
            return ERROR_CANCELLED;
        }
    }
    return static_cast<DWORD>(ERROR_SUCCESS);
}

bool InternetCloseHandle(HINTERNET hInternet) {
    Handle* handle = findHandle(hInternet);
    if (handle == nullptr)
        return fail(static_cast<DWORD>(ERROR_INVALID_HANDLE));
    closeTree(handle);
    return true;
}

DWORD GetLastError() {
    return tlsLastError;
}

void SetLastError(DWORD dwErrCode) {
    tlsLastError = dwErrCode;
}

std::string InternetLastFileProblem() {
    return tlsLastFileProblem;
}

HWND GetDesktopWindow() {
    return desktopWindow.load();
}

void SetDesktopWindow(HWND hWnd) {
    desktopWindow.store(hWnd);
}

InternetErrorDialogHook SetInternetErrorDialogHook(InternetErrorDialogHook hook) {
    std::lock_guard lock(hookMutex());
    return std::exchange(dialogHook(), std::move(hook));
}

std::size_t InternetBufferedBodyBytes(HINTERNET hRequest) {
    auto* r = findHandleOf<Request>(hRequest, HandleKind::Request);
    return r != nullptr ? r->buffered() : 0;
}

InternetWaitHook SetInternetWaitHook(InternetWaitHook hook) {
    std::lock_guard lock(waitHookMutex());
    return std::exchange(waitHook(), std::move(hook));
}

void InternetCancelPendingRequests() {
    liveHandles().forEach([](Handle* handle) {
        if (handle->kind == HandleKind::Request)
            static_cast<Request*>(handle)->cancelled = true;
    });
}

bool HttpIsFramingHeader(std::string_view name) {
    return equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Transfer-Encoding");
}

std::string HttpProxyRefusal(HINTERNET hRequest) {
    auto* r = findHandleOf<Request>(hRequest, HandleKind::Request);
    if (r == nullptr || r->sent || r->tunnelAnswer.empty())
        return {};
    const auto status = statusOf(r->tunnelAnswer);
    if (!status || (*status >= 200 && *status <= 299))
        return {};
    // "HTTP/1.1 407 Proxy Authentication Required": the code and its reason.
    return "the proxy " + r->targetProxy + " refused the tunnel to " + r->serverName() + ": " +
           r->tunnelAnswer.substr(std::min(r->tunnelAnswer.find(' ') + 1, r->tunnelAnswer.size()));
}

bool HttpServerSpeaksTls(HINTERNET hRequest) {
    auto* r = findHandleOf<Request>(hRequest, HandleKind::Request);
    return r != nullptr && r->serverSpeaksTls;
}

bool HttpRequestCanBeSentAgain(HINTERNET hRequest) {
    auto* r = findHandleOf<Request>(hRequest, HandleKind::Request);
    return r != nullptr && (!r->requestMayHaveGoneOut || r->resumeAt.has_value());
}

bool HttpRequestMayHaveBeenSent(HINTERNET hRequest) {
    auto* r = findHandleOf<Request>(hRequest, HandleKind::Request);
    return r != nullptr && r->requestMayHaveGoneOut;
}

std::string HttpRequestHeadersWritten(HINTERNET hRequest) {
    auto* r = findHandleOf<Request>(hRequest, HandleKind::Request);
    return r != nullptr && r->requestMayHaveGoneOut ? r->requestBlock : std::string();
}
