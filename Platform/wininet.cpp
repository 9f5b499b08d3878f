// The HTTP layer's operations on requests: options, sending, reading the body and the error
// dialog. The other concerns live beside it in wininet_*.cpp.
#include "Platform/wininet.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "Platform/fingerprint.h"
#include "Platform/textcase.h"
#include "Platform/wininet_internal.h"

using namespace wininet_detail;

namespace {

// Created on first use, so the hook can be set even while other static objects are still being
// initialised.
std::mutex& hookMutex() {
    static std::mutex mutex;
    return mutex;
}

// Returns a reference to the shared hook, so callers hold hookMutex() while they read or replace
// it.
InternetErrorDialogHook& dialogHook() {
    static InternetErrorDialogHook hook;
    return hook;
}

std::atomic<HWND> desktopWindow{nullptr};

// Points into t, so setting and querying share one mapping. The plain and the DATA variant of an
// option lead to the same field, and null means that the option is not a timeout.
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

// These are the codes for which ignoreFlagFor has a flag; a code added to one must be added to the
// other, or Continue would lift nothing for it.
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

// The request is changed only after the file has loaded, so a failed choice leaves the earlier
// certificate and choice in place. The reason for the failure goes out as text with the error
// code.
bool selectClientCertificate(Request& r, const InternetClientCertificate& choice) {
    ClientCertificateLoad loaded = loadClientCertificate(choice);
    if (!loaded.certificate)
        return failWithText(ERROR_INTERNET_CLIENT_AUTH_NOT_SETUP, std::move(loaded.problem));
    r.clientCert = std::move(loaded.certificate);
    r.clientChoice = ClientCertificateChoice::Certificate;
    return succeedWithoutText();
}

} // namespace

// Timeouts can be set on a handle of any kind; the security options each insist on the kind that
// holds them, which also makes the casts below valid. A cancelled handle takes no more options.
bool InternetSetOptionA(HINTERNET hInternet, DWORD dwOption, const void* lpBuffer, DWORD dwBufferLength) {
    Handle* handle = findHandle(hInternet);
    if (handle == nullptr)
        return fail(static_cast<DWORD>(ERROR_INVALID_HANDLE));
    if (isCancelled(*handle))
        return fail(ERROR_INTERNET_OPERATION_CANCELLED);
    if (lpBuffer == nullptr)
        return fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Accepts a buffer longer than a DWORD and uses its first bytes. memcpy is used because the
    // caller's buffer need not be aligned, and a short buffer leaves the target unchanged.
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
        // Replaces the whole set of flags, whereas InternetErrorDlg adds to it.
        return readDword(static_cast<Request*>(handle)->securityFlags);
    }
    case INTERNET_OPTION_PINNED_CERTIFICATE_SHA256: {
        if (handle->kind != HandleKind::Internet)
            return fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        std::array<unsigned char, 32> fingerprint{};
        // The fingerprint is text of exactly dwBufferLength characters, so it needs no terminator.
        if (!parseFingerprint(std::string(static_cast<const char*>(lpBuffer), dwBufferLength), fingerprint))
            return fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        // Each call adds one more pin to the session; earlier ones stay.
        static_cast<InternetSession*>(handle)->pinnedCertificates.push_back(fingerprint);
        return true;
    }
    case INTERNET_OPTION_SECURITY_SELECT_CLIENT_CERT: {
        if (handle->kind != HandleKind::Request)
            return fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        auto& request = *static_cast<Request*>(handle);
        // The buffer length tells two forms apart: the size of the struct means a certificate to
        // load, anything else is read as a DWORD that must be 0 and means going without one. The
        // struct is used in place, so lpBuffer must point to a real InternetClientCertificate and
        // not to a copy of its bytes.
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
    // A null or short buffer is how a caller asks for the size: the length needed is stored and
    // the call fails with ERROR_INSUFFICIENT_BUFFER. On success the length becomes the number of
    // bytes copied.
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
        // The secure bit is worked out for the answer and not stored in the request's own flags.
        const DWORD value = request.effectiveSecurityFlags() | (isSecure(request) ? SECURITY_FLAG_SECURE : 0);
        return give(&value, sizeof value);
    }
    case INTERNET_OPTION_ACCEPTED_PUBLIC_KEY_SHA256: {
        if (handle->kind != HandleKind::Request)
            return fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        const auto& request = *static_cast<Request*>(handle);
        // There is a key to report only if the certificate was accepted by a decision; otherwise
        // the empty string leads to ERROR_INTERNET_ITEM_NOT_FOUND.
        const std::string pin = request.tls.acceptedByDecision
                                    ? publicKeySha256Base64(request.tls.serverCert.get())
                                    : std::string();
        if (pin.empty())
            return fail(ERROR_INTERNET_ITEM_NOT_FOUND);
        // The terminator is copied too, so a pin of 44 characters needs a buffer of 45 bytes.
        return give(pin.c_str(), static_cast<DWORD>(pin.size() + 1));
    }
    default:
        return fail(ERROR_INTERNET_INVALID_OPTION);
    }
}

// Sends the request and returns once the headers of the final response are in; the body is left to
// InternetReadFile. On failure it also records what the query functions further down report, such
// as whether the server speaks TLS and where a new send may go on.
bool HttpSendRequestA(HINTERNET hRequest, const char* lpszHeaders, DWORD dwHeadersLength,
                      const void* lpOptional, DWORD dwOptionalLength) {
    auto* r = findUsableRequest(hRequest);
    if (r == nullptr)
        return false;
    // A header length of 0xFFFFFFFF means that the text ends at its terminator, so it is let
    // through here even with a null pointer, which counts as no headers.
    if ((lpOptional == nullptr && dwOptionalLength != 0) ||
        (lpszHeaders == nullptr && dwHeadersLength != 0 && dwHeadersLength != 0xFFFFFFFF))
        return fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Comes after the argument checks, so a call refused by them does not wipe the previous
    // exchange.
    resetExchange(*r);
    std::string_view callerHeaders;
    if (lpszHeaders != nullptr)
        callerHeaders = dwHeadersLength == 0xFFFFFFFF ? std::string_view(lpszHeaders)
                                                      : std::string_view(lpszHeaders, dwHeadersLength);
    r->body.clear();
    if (lpOptional != nullptr)
        r->body.assign(static_cast<const char*>(lpOptional), dwOptionalLength);
    // resumeAt is left by an earlier send that failed at a redirect hop. This send then starts at
    // that hop and not at the original URL, so the hops before it are not repeated.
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
    // Asks about exchangeVerb and not verb, because a send that goes on at a redirect hop may use
    // another verb than the caller's.
    if (!buildHeaderList(*r, callerHeaders, !r->body.empty() && r->exchangeVerb != "HEAD", error))
        return fail(error);
    if (!startTransfer(*r))
        return false;
    // drive can also come back without headers, after a cancel or a failed transfer, so the
    // outcomes are told apart below.
    drive(*r, [r] { return r->headersDone; });
    // Each round follows one redirect with the caller's headers and waits for the next response.
    // It ends when a response needs no following by hand, or on a pending error or a cancel.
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
        // Settled before the transfer is dropped and the TLS check runs, so neither can change the
        // code that is reported. A transfer that ended well but brought no headers counts as an
        // invalid response.
        const DWORD code = r->result == CURLE_OK ? ERROR_HTTP_INVALID_SERVER_RESPONSE : failureCode(*r);
        r->dropTransfer();
        // speaksTls is asked only when mayBeTlsServer allows it. Since a cancel can arrive
        // meanwhile, the pending error and the cancel flag are looked at once more afterwards.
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
    // InternetReadFile refuses to work until this is set.
    r->sent = true;
    return true;
}

// Serves bytes from the window and runs the transfer only when the window is empty, so a call may
// give fewer bytes than asked for. Success with a count of 0, when more than 0 was asked for,
// means the end of the body.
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
            // Cleared before curl is resumed, because curl may deliver data within that call and
            // the transfer may pause again; clearing it afterwards would lose that.
            r->paused = false;
            r->touch();
            curl_easy_pause(r->easy.get(), CURLPAUSE_CONT); // may hand over the held bytes at once
            rethrowPending(*r);
        }
        // Waits for data, a new pause or the end of the body, whichever comes first, so the body
        // is not gathered whole before the caller sees any of it.
        drive(*r, [r] { return r->buffered() > 0 || r->paused || r->bodyComplete; });
        rethrowPending(*r);
        if (r->cancelled) {
            r->dropTransfer();
            return fail(ERROR_INTERNET_OPERATION_CANCELLED);
        }
    }
    if (r->buffered() == 0) {
        // A failed transfer is reported only after the bytes that did arrive have been read. Once
        // the body is complete, a later error of the transfer no longer matters.
        if (r->transferDone && r->result != CURLE_OK && !r->bodyComplete)
            return fail(failureCode(*r));
        return true; // the end of the body
    }
    // With 10 bytes in the window, a read of 4 moves windowPos to 4; a following read of 100 gives
    // the remaining 6 and empties the window.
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

// Returns ERROR_SUCCESS when the user chose to continue and ERROR_CANCELLED when not, when no
// dialog may be shown or when no hook is set. It does not send anything itself; the caller has to
// send the request again.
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
        // The hook is copied under the lock and called without it. A dialog can stay open for
        // long, and a hook that calls SetInternetErrorDialogHook would otherwise block on itself.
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
    // If a wrong name was reported and the certificate has also expired, relaxed holds both flags,
    // and the dialog lists both problems before Continue lifts them.
    if (relaxed != 0)
        question.certificateProblems = certificateProblemCodes(relaxed);
    const InternetErrorDialogAnswer answer = hook(question);
    if (!answer.accepted)
        return ERROR_CANCELLED;
    // Without this flag the answer shows only in the return value, and the request stays as it
    // was.
    if (dwFlags & FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS) {
        if (isCertificateDialog(dwError)) {
            // Added to the flags already set, so what was allowed earlier remains allowed.
            r->securityFlags |= relaxed;
        } else if (answer.clientCertificate.certificateFile.empty()) {
            r->clientCert.reset();
            r->clientChoice = ClientCertificateChoice::None;
        } else if (!selectClientCertificate(*r, answer.clientCertificate)) {
            // A certificate that cannot be loaded counts as a cancel, so the caller does not send
            // again with a choice that did not take effect.
            return ERROR_CANCELLED;
        }
    }
    return static_cast<DWORD>(ERROR_SUCCESS);
}

HWND GetDesktopWindow() {
    return desktopWindow.load();
}

void SetDesktopWindow(HWND hWnd) {
    // Stores the bare handle; the window remains its owner's to destroy.
    desktopWindow.store(hWnd);
}

// Returns the previous hook, so a caller can put it back later. An empty hook makes
// InternetErrorDlg answer ERROR_CANCELLED.
InternetErrorDialogHook SetInternetErrorDialogHook(InternetErrorDialogHook hook) {
    std::lock_guard lock(hookMutex());
    return std::exchange(dialogHook(), std::move(hook));
}

std::size_t InternetBufferedBodyBytes(HINTERNET hRequest) {
    auto* r = findHandleOf<Request>(hRequest, HandleKind::Request);
    return r != nullptr ? r->buffered() : 0;
}

bool HttpIsFramingHeader(std::string_view name) {
    // Header names are case-insensitive, so "content-length" matches as well.
    return equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Transfer-Encoding");
}

std::optional<int64_t> HttpServerCertificateNotAfter(HINTERNET hRequest) {
    auto* r = findHandleOf<Request>(hRequest, HandleKind::Request);
    if (r == nullptr || !r->tls.serverCert)
        return std::nullopt;
    std::tm until{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(r->tls.serverCert.get()), &until) != 1)
        return std::nullopt;
    // The certificate's time is in UTC and timegm reads it so; mktime would shift it by the local
    // time zone.
    return static_cast<int64_t>(timegm(&until));
}

// True only for a redirect hop that carries the body under a verb other than GET and HEAD; without
// a hop the answer is false.
bool HttpRedirectRepostsBody(HINTERNET hRequest) {
    auto* r = findHandleOf<Request>(hRequest, HandleKind::Request);
    return r != nullptr && r->redirectHop && r->redirectHop->withBody && r->redirectHop->verb != "GET" &&
           r->redirectHop->verb != "HEAD";
}

// Empty unless the proxy answered the tunnel request with a status outside 200 to 299 and the
// request was not sent. In the example below the first space is at index 8, so the text is cut
// from index 9, at "407". Without a space, npos + 1 wraps to 0 and the whole answer is kept.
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

// Repeating is possible in two cases: the request cannot have gone out yet, or resumeAt names the
// redirect hop where the next HttpSendRequestA goes on, so that what was already sent is not sent
// twice.
bool HttpRequestCanBeSentAgain(HINTERNET hRequest) {
    auto* r = findHandleOf<Request>(hRequest, HandleKind::Request);
    return r != nullptr && (!r->requestMayHaveGoneOut || r->resumeAt.has_value());
}

bool HttpRequestMayHaveBeenSent(HINTERNET hRequest) {
    auto* r = findHandleOf<Request>(hRequest, HandleKind::Request);
    return r != nullptr && r->requestMayHaveGoneOut;
}

// The header block may have been built without being sent, so it is given only when the request
// may have gone out.
std::string HttpRequestHeadersWritten(HINTERNET hRequest) {
    auto* r = findHandleOf<Request>(hRequest, HandleKind::Request);
    return r != nullptr && r->requestMayHaveGoneOut ? r->requestBlock : std::string();
}
