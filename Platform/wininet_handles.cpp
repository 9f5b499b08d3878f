// The HTTP layer's handles: the table of live handles, the tree of parents and children, the
// last error of each thread, and the operations that open and close handles.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "Platform/livehandles.h"
#include "Platform/wininet.h"
#include "Platform/wininet_internal.h"

using namespace wininet_detail;

namespace {

thread_local DWORD tlsLastError = 0;
thread_local std::string tlsLastFileProblem;

LiveHandles<Handle>& liveHandles() {
    static LiveHandles<Handle> handles;
    return handles;
}

HINTERNET registerHandle(std::unique_ptr<Handle> handle) {
    return liveHandles().add(std::move(handle));
}

void ensureCurlInitialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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

Handle* findHandle(HINTERNET h) {
    return liveHandles().find(h);
}

bool isCancelled(const Handle& handle) {
    return handle.kind == HandleKind::Request && static_cast<const Request&>(handle).cancelled;
}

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
        touch(); // time spent in the callback (a question to the user, say) is no stall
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

void InternetCancelPendingRequests() {
    liveHandles().forEach([](Handle* handle) {
        if (handle->kind == HandleKind::Request)
            static_cast<Request*>(handle)->cancelled = true;
    });
}
