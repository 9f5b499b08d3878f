#include "Library/unHTTPClient.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "Library/unErrors.h"
#include "Library/unStrings.h"
#include "Platform/memoryadvice.h"

namespace {

// The code is 16 bits wide to match internetError, whose callers cut a DWORD down to that width
// before the lookup.
struct TErrorText {
    uint16_t code;
    std::string_view text;
};

// Every code the layer can report, with the name it goes by; 12029 reads as words.
constexpr TErrorText errorTexts[] = {
    {12001, "ERROR_INTERNET_OUT_OF_HANDLES"},
    {12002, "ERROR_INTERNET_TIMEOUT"},
    {12003, "ERROR_INTERNET_EXTENDED_ERROR"},
    {12004, "ERROR_INTERNET_INTERNAL_ERROR"},
    {12005, "ERROR_INTERNET_INVALID_URL"},
    {12006, "ERROR_INTERNET_UNRECOGNIZED_SCHEME"},
    {12007, "ERROR_INTERNET_NAME_NOT_RESOLVED"},
    {12008, "ERROR_INTERNET_PROTOCOL_NOT_FOUND"},
    {12009, "ERROR_INTERNET_INVALID_OPTION"},
    {12010, "ERROR_INTERNET_BAD_OPTION_LENGTH"},
    {12011, "ERROR_INTERNET_OPTION_NOT_SETTABLE"},
    {12012, "ERROR_INTERNET_SHUTDOWN"},
    {12013, "ERROR_INTERNET_INCORRECT_USER_NAME"},
    {12014, "ERROR_INTERNET_INCORRECT_PASSWORD"},
    {12015, "ERROR_INTERNET_LOGIN_FAILURE"},
    {12016, "ERROR_INTERNET_INVALID_OPERATION"},
    {12017, "ERROR_INTERNET_OPERATION_CANCELLED"},
    {12018, "ERROR_INTERNET_INCORRECT_HANDLE_TYPE"},
    {12019, "ERROR_INTERNET_INCORRECT_HANDLE_STATE"},
    {12020, "ERROR_INTERNET_NOT_PROXY_REQUEST"},
    {12021, "ERROR_INTERNET_REGISTRY_VALUE_NOT_FOUND"},
    {12022, "ERROR_INTERNET_BAD_REGISTRY_PARAMETER"},
    {12023, "ERROR_INTERNET_NO_DIRECT_ACCESS"},
    {12024, "ERROR_INTERNET_NO_CONTEXT"},
    {12025, "ERROR_INTERNET_NO_CALLBACK"},
    {12026, "ERROR_INTERNET_REQUEST_PENDING"},
    {12027, "ERROR_INTERNET_INCORRECT_FORMAT"},
    {12028, "ERROR_INTERNET_ITEM_NOT_FOUND"},
    {12029, "Cannot connect to host"},
    {12030, "ERROR_INTERNET_CONNECTION_ABORTED"},
    {12031, "ERROR_INTERNET_CONNECTION_RESET"},
    {12032, "ERROR_INTERNET_FORCE_RETRY"},
    {12033, "ERROR_INTERNET_INVALID_PROXY_REQUEST"},
    {12034, "ERROR_INTERNET_NEED_UI"},
    {12036, "ERROR_INTERNET_HANDLE_EXISTS"},
    {12037, "ERROR_INTERNET_SEC_CERT_DATE_INVALID"},
    {12038, "ERROR_INTERNET_SEC_CERT_CN_INVALID"},
    {12039, "ERROR_INTERNET_HTTP_TO_HTTPS_ON_REDIR"},
    {12040, "ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR"},
    {12041, "ERROR_INTERNET_MIXED_SECURITY"},
    {12042, "ERROR_INTERNET_CHG_POST_IS_NON_SECURE"},
    {12043, "ERROR_INTERNET_POST_IS_NON_SECURE"},
    {12044, "ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED"},
    {12045, "ERROR_INTERNET_INVALID_CA"},
    {12046, "ERROR_INTERNET_CLIENT_AUTH_NOT_SETUP"},
    {12047, "ERROR_INTERNET_ASYNC_THREAD_FAILED"},
    {12048, "ERROR_INTERNET_REDIRECT_SCHEME_CHANGE"},
    {12110, "ERROR_FTP_TRANSFER_IN_PROGRESS"},
    {12111, "ERROR_FTP_DROPPED"},
    {12130, "ERROR_GOPHER_PROTOCOL_ERROR"},
    {12131, "ERROR_GOPHER_NOT_FILE"},
    {12132, "ERROR_GOPHER_DATA_ERROR"},
    {12133, "ERROR_GOPHER_END_OF_DATA"},
    {12134, "ERROR_GOPHER_INVALID_LOCATOR"},
    {12135, "ERROR_GOPHER_INCORRECT_LOCATOR_TYPE"},
    {12136, "ERROR_GOPHER_NOT_GOPHER_PLUS"},
    {12137, "ERROR_GOPHER_ATTRIBUTE_NOT_FOUND"},
    {12138, "ERROR_GOPHER_UNKNOWN_LOCATOR"},
    {12150, "ERROR_HTTP_HEADER_NOT_FOUND"},
    {12151, "ERROR_HTTP_DOWNLEVEL_SERVER"},
    {12152, "ERROR_HTTP_INVALID_SERVER_RESPONSE"},
    {12153, "ERROR_HTTP_INVALID_HEADER"},
    {12154, "ERROR_HTTP_INVALID_QUERY_REQUEST"},
    {12155, "ERROR_HTTP_HEADER_ALREADY_EXISTS"},
    {12156, "ERROR_HTTP_REDIRECT_FAILED"},
    {12157, "ERROR_INTERNET_SECURITY_CHANNEL_ERROR"},
    {12158, "ERROR_INTERNET_UNABLE_TO_CACHE_FILE"},
    {12159, "ERROR_INTERNET_TCPIP_NOT_INSTALLED"},
    {12160, "ERROR_HTTP_NOT_REDIRECTED"},
};
// An entry added or dropped by accident stops the build, so this number changes together with the
// table. The codes have gaps: 12035, for example, has no entry and yields an empty text.
static_assert(std::size(errorTexts) == 69);

struct TStatusText {
    uint32_t status;
    std::string_view text;
};

// The texts of 10, 11 and 110 end in a colon and a space because the callback appends the name or
// address to them. The flags announced by 200 follow as a report of their own.
constexpr std::array<TStatusText, 18> statusTexts{{
    {10, "Attempting to resolve IP address of name: "},
    {11, "Successfully resolved the IP address of: "},
    {20, "Connecting to the server."},
    {21, "Connected to the server."},
    {30, "Sending a request to the server."},
    {31, "Request sent to the server."},
    {40, "Waiting for response from server."},
    {41, "Received a response from the server."},
    {42, "Not implemented."},
    {43, "Not implemented."},
    {50, "Connection to the server is being closed."},
    {51, "Connection to the server has been closed."},
    {60, "InternetConnect has created a new handle."},
    {70, "The handle is closing."},
    {100, "Asynchronous operation has completed."},
    {110, "An HTTP request is redirecting the request to: "},
    {120, "Received an intermediate status code message from the server."},
    {200, "Moved between a secure (HTTPS) and nonsecure (HTTP) site. lpvStatusInformation points to a DWORD "
          "containing one or more of the following flags:"},
}};

constexpr std::array<TStatusText, 5> stateTexts{{
    {1, "Connected (i.e. not disconnected)"},
    {2, "Disconnected - no network connection could be established.);"},
    {16, "Disconnected by user request."},
    {256, "No network requests are being made by WinInet."},
    {512, "Network requests are being made by WinInet."},
}};

// Returns the first match. The view refers to a table literal or to the caller's fallback, so the
// fallback must live as long as the result is used.
template <size_t N>
std::string_view lookup(const std::array<TStatusText, N>& table, uint32_t key, std::string_view fallback) {
    for (const TStatusText& entry : table)
        if (entry.status == key)
            return entry.text;
    return fallback;
}

// Statuses whose text is followed by the NUL-terminated text the layer hands over.
bool statusCarriesText(uint32_t status) {
    // This test decides how the callback's untyped pointer is read. For other statuses it need not
    // point to characters at all; for 200 it is read as a 32-bit number.
    return status == 10 || status == 11 || status == 110;
}

constexpr uint32_t stateChangeStatus = 200;

// Stands in for an empty useragent in both startRequest and ownHeaderLines, so the listed header
// matches the one sent.
const char* const fallbackAgent = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)";
// The closing nullptr is required: HttpOpenRequestA takes no count, and the loop in ownHeaderLines
// stops on it as well.
const char* const acceptTypes[] = {"*/*", "text/xml", nullptr};

// Size of the first attempt at reading a header block; queryHeader enlarges the buffer when a
// block needs more.
constexpr DWORD headerBufferSize = 4095;
constexpr int chunksPerProgress = 100;
// The change-options flag lets the dialog store the user's choice on the request handle, so
// sending the same handle again can turn out differently.
constexpr DWORD errorDialogFlags = FLAGS_ERROR_UI_FILTER_FOR_ERRORS | FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS |
                                   FLAGS_ERROR_UI_FLAGS_GENERATE_DATA;
// Never reserve more than this up front on the word of a server's Content-Length. Once this
// much has arrived the claim has proven itself, and the rest of it is reserved in one step
// rather than grown into by doubling and copying.
constexpr uint64_t reserveLimit = uint64_t{64} << 20;
constexpr uint64_t largeBodyBytes = uint64_t{4} << 20;

// Serves both the connection and the request handle. unique_ptr does not call the deleter for a
// null handle.
struct TRequestCloser {
    void operator()(void* handle) const { (void)InternetCloseHandle(handle); }
};
using TRequestGuard = std::unique_ptr<void, TRequestCloser>;

// The internet handle also carries the status callback, which goes before the handle does.
struct TInternetCloser {
    void operator()(void* handle) const {
        // With the callback cleared first, closing this handle no longer calls back into the
        // client.
        InternetSetStatusCallback(handle, nullptr);
        (void)InternetCloseHandle(handle);
    }
};
using TInternetGuard = std::unique_ptr<void, TInternetCloser>;

// Thrown through the layer from the status callback: the request ends before the redirect.
struct TRedirectRefused {
    std::string next;
};

[[noreturn]] void throwNotANumber(const std::string& text) {
    throw EConvertError("'" + text + "' is not a valid integer value");
}

// A whole decimal number, optionally signed, with nothing around it.
int64_t wholeNumber(const std::string& text) {
    const char* first = text.data();
    const char* last = first + text.size();
    // from_chars takes no '+' but a '-': a '+' must not lead to one ("+-5" is no number).
    if (first != last && *first == '+' && (first + 1 == last || first[1] != '-'))
        ++first;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    if (first == last || error != std::errc() || end != last)
        throwNotANumber(text);
    return value;
}

// The size a Content-Length text announces. Digits beyond any size are a claim no memory
// holds, not a conversion error; other text raises as any conversion does.
uint64_t announcedSize(const std::string& text) {
    // Only a pure digit text may overflow quietly. "99999999999999999999" exceeds int64_t and
    // becomes the uint64_t maximum, which the callers cap before reserving; an empty or mixed text
    // goes on to wholeNumber and throws there.
    const bool digitsOnly =
        !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    int64_t size = 0;
    if (digitsOnly &&
        std::from_chars(text.data(), text.data() + text.size(), size).ec == std::errc::result_out_of_range)
        return std::numeric_limits<uint64_t>::max();
    const int64_t value = wholeNumber(text);
    // A negative number keeps only its low 32 bits: "-1" becomes 4294967295, not the 64-bit
    // maximum.
    return value < 0 ? static_cast<uint32_t>(value) : static_cast<uint64_t>(value);
}

// Room for a body of `size` bytes. A large body is written once from start to end, so it is
// backed by huge pages: touching fresh memory page by page costs more than the bytes' copy.
void reserveBody(std::string& body, uint64_t size) {
    // The reservation has to come first, because the advice below concerns the address of the new
    // buffer. reserve can throw std::bad_alloc or std::length_error, which readResponse and
    // reserveProvenSize catch.
    body.reserve(static_cast<size_t>(size));
    if (size >= largeBodyBytes)
        preferHugePages(body.data(), body.capacity());
}

// part / whole * 100, rounded to the nearest whole number, halves to the even neighbour.
uint64_t percentOf(uint64_t part, uint64_t whole) {
    // whole must not be zero; readBody checks that. The product fits as long as part stays below
    // about 1.8e17 bytes.
    const uint64_t scaled = part * 100;
    uint64_t quotient = scaled / whole;
    const uint64_t remainder = scaled % whole;
    const uint64_t rest = whole - remainder;
    // Comparing the remainder with what is missing to the next whole avoids doubling it. 1 of 8
    // gives 12 with 4 against 4, a tie on an even number, and stays 12; 3 of 8 gives 37 with the
    // same tie and becomes 38.
    if (remainder > rest || (remainder == rest && quotient % 2 == 1))
        ++quotient;
    return quotient;
}

} // namespace

std::string internetError(uint16_t errorcode) {
    for (const TErrorText& entry : errorTexts)
        if (entry.code == errorcode)
            return std::string(entry.text);
    return {};
}

void InternetStatusCallback(HINTERNET hInet, uintptr_t dwContext, uint32_t dwInternetStatus,
                            void* lpvStatusInformation, uint32_t /*dwStatusInformationLength*/) {
    // A handle opened without a client as its context names nobody.
    if (dwContext == 0)
        return;
    auto* myClient = reinterpret_cast<TvtHTTPClient*>(dwContext);
    const std::string prefix = "[WININET] " + std::to_string(dwInternetStatus) + " ";
    auto wininetreport = [&](const std::string& msg) {
        if (myClient->reportwininet)
            myClient->report(prefix + msg);
    };

    std::string text(lookup(statusTexts, dwInternetStatus, "Unknown status"));
    if (statusCarriesText(dwInternetStatus) && lpvStatusInformation != nullptr)
        text += static_cast<const char*>(lpvStatusInformation);
    wininetreport(text);
    // Only a redirect that posts the body again can send a message somewhere else.
    if (dwInternetStatus == INTERNET_STATUS_REDIRECT && lpvStatusInformation != nullptr &&
        HttpRedirectRepostsBody(hInet))
        myClient->checkRedirect(static_cast<const char*>(lpvStatusInformation));

    if (dwInternetStatus == stateChangeStatus && lpvStatusInformation != nullptr) {
        const uint32_t state = *static_cast<const uint32_t*>(lpvStatusInformation);
        const std::string_view stateText = lookup(stateTexts, state, {});
        if (!stateText.empty())
            wininetreport(std::string(stateText));
    }
}

TvtHTTPClient::TvtHTTPClient() = default;

// No handle is closed here: the guards in startRequest have done so by the time a request returns,
// also when it ends by an exception.
TvtHTTPClient::~TvtHTTPClient() = default;

std::string TvtHTTPClient::getData(const std::string& url) {
    sentRequestHeaders.clear();
    errormessage.clear();
    acceptedPublicKey.clear();
    serverCertificateNotAfter.reset();
    errorcode = 0;
    serverSpeaksHttps = false;
    proxyRefusal.clear();
    httpcommand = "GET";
    AResponseStream.clear();
    ARequestStream.clear();
    requrl = url;
    startRequest();
    return responseText();
}

std::string TvtHTTPClient::postData(const std::string& url, const std::string& datastring) {
    return sendData("POST", url, datastring);
}

std::string TvtHTTPClient::sendData(const std::string& method, const std::string& url,
                                    const std::string& datastring) {
    if (method == "GET" && datastring.empty())
        return getData(url);
    sentRequestHeaders.clear();
    errorcode = 0;
    errormessage.clear();
    serverSpeaksHttps = false;
    proxyRefusal.clear();
    acceptedPublicKey.clear();
    serverCertificateNotAfter.reset();
    httpcommand = method;
    AResponseStream.clear();
    ARequestStream.clear();
    ARequestStream = datastring;
    if (!contentType.empty())
        headers.add("Content-Type: " + contentType);
    else
        headers.add("Content-Type: application/x-www-form-urlencoded");
    requrl = url;
    startRequest();
    return responseText();
}

std::vector<std::string> TvtHTTPClient::ownHeaderLines(bool post) const {
    // As startRequest opens the request: the accept types joined as the layer joins them, and
    // the lines of the keep-alive and reload flags.
    std::string accept;
    for (const char* const* type = acceptTypes; *type != nullptr; ++type)
        accept += (accept.empty() ? "" : ", ") + std::string(*type);
    // These lines are written out by hand and not asked from the layer, so a change to the agent,
    // accept types or flags in startRequest has to be repeated here.
    std::vector<std::string> lines = {
        "User-Agent: " + (useragent.empty() ? std::string(fallbackAgent) : useragent), "Accept: " + accept,
        "Connection: Keep-Alive", "Cache-Control: no-cache"};
    if (post)
        lines.push_back("Content-Type: " +
                        (contentType.empty() ? "application/x-www-form-urlencoded" : contentType));
    return lines;
}

void TvtHTTPClient::report(const std::string& info) {
    // Stored before the handler runs, so a handler that looks at infomessage sees the text it was
    // just given. Without a handler the latest text can still be read there.
    infomessage = info;
    if (onReport)
        onReport(info);
}

// Records without reporting, for failures whose report has already gone out. Only the text lookup
// is cut to 16 bits; errorcode takes the code itself.
void TvtHTTPClient::noteFailure(DWORD code) {
    errormessage = internetError(static_cast<uint16_t>(code));
    errorcode = static_cast<int32_t>(code);
}

void TvtHTTPClient::recordFailure(DWORD code, const std::string& why) {
    // Must come before the report, which reads the errormessage set here. A timeout reads
    // "Download error: 12002 (ERROR_INTERNET_TIMEOUT)".
    noteFailure(code);
    report("Download error: " + std::to_string(code) + " (" + errormessage + ")" +
           (why.empty() ? "" : ": " + why));
}

void TvtHTTPClient::startRequest() {
    const std::string url = requrl;
    report("Initializing wininet");
    const std::string agent = useragent.empty() ? std::string(fallbackAgent) : useragent;
    // The preconfigured type takes the proxy settings from the system. Flags of 0 leave out
    // asynchronous mode, so the calls below block until they are done.
    NetHandle = InternetOpenA(agent.c_str(), INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    InternetSetStatusCallback(NetHandle, InternetStatusCallback);
    if (NetHandle == nullptr) {
        report("Could not initialize wininet");
        return;
    }
    // The guards are destroyed in reverse order on every way out: request, connection, session.
    // The handle members keep their old values afterwards, so the stages that use hRequest may run
    // only inside this call.
    const TInternetGuard netGuard(NetHandle);
    // The pins go on the session handle before a connection exists, so no handshake can take place
    // without them. The first one the layer refuses ends the request.
    for (const std::string& fingerprint : pinnedCertificates)
        if (!InternetSetOptionA(NetHandle, INTERNET_OPTION_PINNED_CERTIFICATE_SHA256, fingerprint.data(),
                                static_cast<DWORD>(fingerprint.size()))) {
            // Going on would accept certificates the caller meant to refuse.
            recordFailure(GetLastError());
            return;
        }

    const TUrlParts parts = splitUrl(url);
    // The refusal has already been recorded and reported by the check. It comes before the
    // connection is opened, which is what makes its "Nothing was sent" true.
    if (!isRequestableAddress(parts))
        return;
    const std::string& host = parts.host;
    const std::string& port = parts.port;
    const std::string& object = parts.data;
    const DWORD vtFlags = parts.scheme == "https" ? INTERNET_FLAG_SECURE : 0;
    // Where a proxy carries the request, the report says so: the connection goes there.
    const std::string proxy = InternetProxyFor(NetHandle, vtFlags != 0, host);
    report("Connecting to " + host + " on port " + port +
           (proxy.empty() ? "" : " through the proxy " + proxy));

    // Throws EConvertError when the port is not a number, and netGuard closes the session on the
    // way out. The range is tested before the cast because 70000 cut to 16 bits would be port
    // 4464.
    const int64_t portNumber = wholeNumber(port);
    const auto context = reinterpret_cast<DWORD_PTR>(this);
    // A number that is no port would otherwise be cut down to some other port.
    hConnect = portNumber < 0 || portNumber > std::numeric_limits<INTERNET_PORT>::max()
                   ? nullptr
                   : InternetConnectA(NetHandle, host.c_str(), static_cast<INTERNET_PORT>(portNumber),
                                      username.empty() ? nullptr : username.c_str(),
                                      password.empty() ? nullptr : password.c_str(), INTERNET_SERVICE_HTTP, 0,
                                      context);
    // Reached both when the connection handle could not be opened and when the port number was out
    // of range.
    if (hConnect == nullptr) {
        report("Could not open connection handle to " + host + " on port " + port);
        return;
    }
    const TRequestGuard connectGuard(hConnect);

    // The null version leaves the HTTP version to the layer's default. The reload flag asks the
    // server instead of a cache, and an empty referer is passed as null rather than as an empty
    // text.
    hRequest = HttpOpenRequestA(hConnect, httpcommand.c_str(), object.c_str(), nullptr,
                                referer.empty() ? nullptr : referer.c_str(), acceptTypes,
                                vtFlags | INTERNET_FLAG_RELOAD | INTERNET_FLAG_KEEP_CONNECTION, context);
    if (hRequest == nullptr)
        return;
    const TRequestGuard requestGuard(hRequest);

    // The timeouts are options of the request handle, so they can be set only once it is open and
    // must be in place before the first send.
    setTimeouts();
    sendLoop(url);
}

bool TvtHTTPClient::isRequestableAddress(const TUrlParts& parts) {
    if (parts.foreignScheme) {
        refuseAddress(ERROR_INTERNET_UNRECOGNIZED_SCHEME,
                      "The address begins with the scheme \"" + requrl.substr(0, parts.scheme.size()) +
                          "://\": only http:// and https:// can be requested. Nothing was sent.");
        return false;
    }
    if (parts.hasUserInfo) {
        // The text before '@' is not repeated: it is likely a password.
        refuseAddress(ERROR_INTERNET_INVALID_URL,
                      "The address holds a user name or password before '@': credentials belong in the "
                      "Basic mode or a header line, never in the address. Nothing was sent.");
        return false;
    }
    return true;
}

// Fills the same fields as noteFailure, but reports the explanation alone, without the "Download
// error" prefix.
void TvtHTTPClient::refuseAddress(DWORD code, const std::string& why) {
    errormessage = internetError(static_cast<uint16_t>(code));
    errorcode = static_cast<int32_t>(code);
    report(why);
}

void TvtHTTPClient::setTimeouts() {
    // Widened before the multiplication, since large second counts would overflow 32 bits. 30
    // becomes 30000; a negative value becomes 0, and 5000000 seconds is held at 4294967295
    // milliseconds.
    const int64_t milliseconds = static_cast<int64_t>(downloadTimeOut) * 1000;
    const DWORD timeout =
        static_cast<DWORD>(std::clamp<int64_t>(milliseconds, 0, std::numeric_limits<DWORD>::max()));
    (void)InternetSetOptionA(hRequest, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout);
    (void)InternetSetOptionA(hRequest, INTERNET_OPTION_SEND_TIMEOUT, &timeout, sizeof timeout);
}

// Only tells the user: headers stays as it is, and sendLoop still passes the whole block to the
// layer.
void TvtHTTPClient::reportFramingLinesLeftOut() {
    std::string names;
    for (int i = 0; i < headers.count(); ++i) {
        const std::string& line = headers[i];
        // For a line without a colon, find returns npos and the whole line counts as the name.
        const std::string name = line.substr(0, line.find(':'));
        if (HttpIsFramingHeader(name) && names.find(name) == std::string::npos)
            names += (names.empty() ? "" : ", ") + name;
    }
    if (!names.empty())
        report("Header lines not sent: " + names + " (the request frames its body itself)");
}

void TvtHTTPClient::sendLoop(const std::string& url) {
    reportFramingLinesLeftOut();
    const std::string headerBlock = headers.text();
    const char* headerData = headers.count() == 0 ? nullptr : headerBlock.data();
    const DWORD headerLength = headers.count() == 0 ? 0 : static_cast<DWORD>(headerBlock.size());
    const void* body = ARequestStream.empty() ? nullptr : ARequestStream.data();
    const auto bodyLength = static_cast<DWORD>(ARequestStream.size());

    bool tryagain = true;
    DWORD lastpoperror = 0;
    void* lppvData = nullptr;
    while (tryagain) {
        tryagain = false;
        bool sent = false;
        try {
            sent = HttpSendRequestA(hRequest, headerData, headerLength, body, bodyLength);
        } catch (const TRedirectRefused& refused) {
            sentRequestHeaders = HttpRequestHeadersWritten(hRequest);
            recordFailure(ERROR_INTERNET_OPERATION_CANCELLED,
                          "the redirect to " + refused.next +
                              " was not followed, so the POST was not sent there");
            break;
        }
        const DWORD code = GetLastError();
        sentRequestHeaders = HttpRequestHeadersWritten(hRequest);
        if (sent) {
            recordAcceptedPublicKey();
            readResponse(url);
            break;
        }
        serverSpeaksHttps = HttpServerSpeaksTls(hRequest);
        proxyRefusal = HttpProxyRefusal(hRequest);
        const std::string noticemessage = internetError(static_cast<uint16_t>(code));
        report("Download error: " + std::to_string(code) + " (" + noticemessage + ")");

        const bool certificateFailure =
            code == ERROR_INTERNET_SEC_CERT_CN_INVALID || code == ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED;
        // Without the dialog a wrong name ends the request with the report above alone.
        if (code == ERROR_INTERNET_SEC_CERT_CN_INVALID && !popforcert)
            break;
        if (certificateFailure && !HttpRequestCanBeSentAgain(hRequest)) {
            // A server already has the request: no answer may send it once more. The failure
            // stands as reported above.
            noteFailure(code);
            break;
        }
        if (code == ERROR_INTERNET_SEC_CERT_CN_INVALID) {
            if (InternetErrorDlg(GetDesktopWindow(), hRequest, code, errorDialogFlags, &lppvData) ==
                ERROR_SUCCESS)
                tryagain = true;
            else
                recordFailure(code);
        } else if (code == ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED) {
            try {
                lppvData = nullptr;
                if (popforcert) {
                    if (InternetErrorDlg(GetDesktopWindow(), hRequest, code, errorDialogFlags, &lppvData) ==
                        ERROR_SUCCESS)
                        tryagain = true;
                    else if (GetLastError() == ERROR_INTERNET_CLIENT_AUTH_NOT_SETUP)
                        recordFailure(ERROR_INTERNET_CLIENT_AUTH_NOT_SETUP,
                                      "the chosen certificate could not be loaded: " +
                                          InternetLastFileProblem());
                    else
                        recordFailure(code);
                } else {
                    const DWORD dwCert = 0;
                    (void)InternetSetOptionA(hRequest, INTERNET_OPTION_SECURITY_SELECT_CLIENT_CERT, &dwCert,
                                             sizeof dwCert);
                    tryagain = true;
                }
            } catch (const std::exception& error) {
                report(error.what());
            }
        } else if (popforcert && code != lastpoperror && mayResend(code)) {
            lastpoperror = code;
            (void)InternetErrorDlg(GetDesktopWindow(), hRequest, code, errorDialogFlags, &lppvData);
            tryagain = true;
        } else {
            recordFailure(code);
        }
    }
}

void TvtHTTPClient::checkRedirect(const std::string& next) const {
    if (httpcommand == "POST" && mayRedirectPost && !mayRedirectPost(next))
        throw TRedirectRefused{next};
}

void TvtHTTPClient::recordAcceptedPublicKey() {
    char pin[128] = {};
    DWORD length = sizeof pin;
    const DWORD lastError = GetLastError(); // a failed query must not stand for the request's
    serverCertificateNotAfter = HttpServerCertificateNotAfter(hRequest);
    acceptedPublicKey =
        InternetQueryOptionA(hRequest, INTERNET_OPTION_ACCEPTED_PUBLIC_KEY_SHA256, pin, &length)
            ? std::string(pin)
            : std::string();
    SetLastError(lastError);
}

bool TvtHTTPClient::mayResend(DWORD code) const {
    // Sending again is safe only when no server can have seen the request (a failed redirect hop
    // is asked again alone); a cancel is the user's word to stop.
    return code != ERROR_INTERNET_OPERATION_CANCELLED && HttpRequestCanBeSentAgain(hRequest);
}

// buffer must hold at least headerBufferSize bytes, since that length is announced without a look
// at its real size. text is changed only on success; on failure the caller reads the reason from
// GetLastError, so nothing may come between.
bool TvtHTTPClient::queryHeader(DWORD infoLevel, std::vector<char>& buffer, DWORD& index, std::string& text) {
    DWORD length = headerBufferSize;
    bool queried = HttpQueryInfoA(hRequest, infoLevel, buffer.data(), &length, &index);
    // A block longer than the buffer is read whole: once more with the size asked for.
    if (!queried && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        // One byte more than the size asked for leaves room for a terminator, so 6000 gives 6001.
        // Taking the maximum keeps a buffer enlarged by an earlier block from shrinking.
        buffer.resize(std::max<size_t>(buffer.size(), size_t{length} + 1));
        length = static_cast<DWORD>(buffer.size());
        queried = HttpQueryInfoA(hRequest, infoLevel, buffer.data(), &length, &index);
    }
    // Stops at the first NUL but never reads past the buffer, even if the data came without one.
    if (queried)
        text.assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
    return queried;
}

void TvtHTTPClient::queryHeaderBlock(DWORD infoLevel, std::vector<char>& buffer, DWORD& index,
                                     TLineList& target, const std::string& doneText) {
    std::string block;
    if (queryHeader(infoLevel, buffer, index, block)) {
        // Reported before the list is filled, so a handler of this report does not yet see the new
        // lines in target.
        report(doneText);
        target.setText(block);
        return;
    }
    // Fetched before the lookup and the report, either of which could disturb the last error.
    const DWORD code = GetLastError();
    errormessage = internetError(static_cast<uint16_t>(code));
    errorcode = static_cast<int32_t>(code);
    report("Headers could not be read. Error = " + std::to_string(code) + " (" + errormessage + ")");
}

void TvtHTTPClient::readResponse(const std::string& url) {
    report("Opened: " + url);

    // Stays 0 when no length is announced; then nothing is reserved in advance, progress shows no
    // percentage, and the body is simply read to its end.
    uint64_t expectedSize = 0;
    {
        // One buffer serves the three header queries, and the inner block frees it before the body
        // is read.
        std::vector<char> buffer(headerBufferSize);
        DWORD index = 0;
        // The request-headers flag turns the query around: it returns the block that was sent, not
        // the one received.
        queryHeaderBlock(HTTP_QUERY_RAW_HEADERS_CRLF | HTTP_QUERY_FLAG_REQUEST_HEADERS, buffer, index,
                         ARequestHeaders, "Request headers read");
        queryHeaderBlock(HTTP_QUERY_RAW_HEADERS_CRLF, buffer, index, AResponseHeaders,
                         "Response headers read");

        std::string contentLength;
        if (queryHeader(HTTP_QUERY_CONTENT_LENGTH, buffer, index, contentLength)) {
            report("Content-Length: " + contentLength);
            expectedSize = announcedSize(contentLength);
        } else {
            const DWORD code = GetLastError();
            errormessage = internetError(static_cast<uint16_t>(code));
            errorcode = static_cast<int32_t>(code);
        }
    }
    // Memory is a limit like any other: running out of it ends the request as a failure.
    try {
        // The stream was emptied by getData or postData, so any announced size above 0 reserves. A
        // claim of 1 GiB gets 64 MiB at first.
        if (expectedSize > AResponseStream.size())
            reserveBody(AResponseStream, std::min(expectedSize, reserveLimit));
        readBody(expectedSize);
    } catch (const std::bad_alloc&) {
        // Bytes already received stay in AResponseStream. The error table has no text for this
        // code, so the parentheses in the report are empty.
        recordFailure(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    } catch (const std::length_error&) {
        recordFailure(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    }
}

namespace {

// Grows the buffer to the announced size in one step once the body has proven itself. A claim
// beyond what memory gives is no failure here: the body then grows as it comes.
void reserveProvenSize(std::string& body, uint64_t expectedSize) {
    // Does nothing until 64 MiB have arrived, or when the capacity already covers the claim. An
    // unannounced size of 0 always falls under the second case.
    if (body.size() < reserveLimit || expectedSize <= body.capacity())
        return;
    try {
        // The cap keeps an absurd claim within what a string may ask for. A failed reserve leaves
        // the contents untouched, so the caller can go on appending.
        reserveBody(body, std::min<uint64_t>(expectedSize, body.max_size()));
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
}

} // namespace

std::string TvtHTTPClient::responseText() {
    // Moves the body out and leaves the member empty, so a large body exists only once.
    if (!keepResponseStream)
        return std::exchange(AResponseStream, {});
    std::string text;
    // Reserving first gives a large copy the same huge-page advice as the original; a plain copy
    // would allocate without it.
    reserveBody(text, AResponseStream.size());
    text.append(AResponseStream);
    return text;
}

void TvtHTTPClient::readBody(uint64_t expectedSize) {
    char chunk[chunkSize];
    uint64_t totalBytes = 0;
    int repx = 0;
    for (;;) {
        DWORD failure = 0;
        const DWORD bytesRead = readChunk(chunk, failure);
        // Checked before the append, because the append itself would enlarge the string in its own
        // steps and copy the contents each time.
        if (AResponseStream.size() + bytesRead > AResponseStream.capacity())
            reserveProvenSize(AResponseStream, expectedSize);
        // Comes before the failure test so that the bytes of a chunk cut short by an error are
        // kept.
        AResponseStream.append(chunk, bytesRead);
        totalBytes += bytesRead;
        // A body that ends early is kept as far as it came, and the failure told.
        if (failure != 0) {
            recordFailure(failure);
            break;
        }
        // An empty chunk without a failure is the regular end of the body.
        if (bytesRead == 0)
            break;
        // The counter passes 100 on the 101st chunk, so the first progress report comes after 101
        // * 1025 = 103525 bytes. With 1000000 announced it reads "Downloaded 103525 bytes (10%)".
        if (++repx <= chunksPerProgress)
            continue;
        repx = 0;
        std::string progress = "Downloaded " + std::to_string(totalBytes) + " bytes";
        // Also protects percentOf from dividing by zero. A body longer than announced can show
        // more than 100%.
        if (expectedSize != 0)
            progress += " (" + std::to_string(percentOf(AResponseStream.size(), expectedSize)) + "%)";
        report(progress);
    }
}

DWORD TvtHTTPClient::readChunk(char (&chunk)[chunkSize], DWORD& failure) {
    // The layer may hand over less than asked while more is on its way; a chunk is full
    // unless the body ends or the read fails.
    DWORD filled = 0;
    // Each pass asks only for the space left: if 1000 bytes arrive first, the next read asks for
    // 25.
    while (filled < sizeof chunk) {
        DWORD bytesRead = 0;
        if (!InternetReadFile(hRequest, chunk + filled, static_cast<DWORD>(sizeof chunk) - filled,
                              &bytesRead)) {
            // Set only on a failed read, which is why readBody zeroes it before each call. The
            // bytes filled so far are still returned.
            failure = GetLastError();
            break;
        }
        // A successful read of zero bytes is how InternetReadFile signals the end of the data.
        if (bytesRead == 0)
            break;
        filled += bytesRead;
    }
    return filled;
}
