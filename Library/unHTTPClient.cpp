#include "Library/unHTTPClient.h"

#include <array>
#include <string_view>

namespace {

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
static_assert(std::size(errorTexts) == 69);

struct TStatusText {
    uint32_t status;
    std::string_view text;
};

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

template <size_t N>
std::string_view lookup(const std::array<TStatusText, N>& table, uint32_t key, std::string_view fallback) {
    for (const TStatusText& entry : table)
        if (entry.status == key)
            return entry.text;
    return fallback;
}

// Statuses whose text is followed by the NUL-terminated text the layer hands over.
bool statusCarriesText(uint32_t status) {
    return status == 10 || status == 11 || status == 110;
}

constexpr uint32_t stateChangeStatus = 200;

} // namespace

std::string internetError(uint16_t errorcode) {
    for (const TErrorText& entry : errorTexts)
        if (entry.code == errorcode)
            return std::string(entry.text);
    return {};
}

void InternetStatusCallback(HINTERNET /*hInet*/, uintptr_t dwContext, uint32_t dwInternetStatus,
                            void* lpvStatusInformation, uint32_t /*dwStatusInformationLength*/) {
    // A handle opened without a client as its context names nobody.
    if (dwContext == 0)
        return;
    TvtHTTPClient* myClient = reinterpret_cast<TvtHTTPClient*>(dwContext);
    const std::string prefix = "[WININET] " + std::to_string(dwInternetStatus) + " ";
    auto wininetreport = [&](const std::string& msg) {
        if (myClient->reportwininet)
            myClient->report(prefix + msg);
    };

    std::string text(lookup(statusTexts, dwInternetStatus, "Unknown status"));
    if (statusCarriesText(dwInternetStatus) && lpvStatusInformation != nullptr)
        text += static_cast<const char*>(lpvStatusInformation);
    wininetreport(text);

    if (dwInternetStatus == stateChangeStatus && lpvStatusInformation != nullptr) {
        const uint32_t state = *static_cast<const uint32_t*>(lpvStatusInformation);
        const std::string_view stateText = lookup(stateTexts, state, {});
        if (!stateText.empty())
            wininetreport(std::string(stateText));
    }
}

TvtHTTPClient::TvtHTTPClient() = default;

TvtHTTPClient::~TvtHTTPClient() = default;

std::string TvtHTTPClient::getData(const std::string& url) {
    errormessage.clear();
    errorcode = 0;
    httpcommand = "GET";
    AResponseStream.clear();
    ARequestStream.clear();
    requrl = url;
    startRequest();
    return AResponseStream;
}

std::string TvtHTTPClient::postData(const std::string& url, const std::string& datastring) {
    errorcode = 0;
    errormessage.clear();
    httpcommand = "POST";
    AResponseStream.clear();
    ARequestStream.clear();
    ARequestStream = datastring;
    if (!contentType.empty())
        headers.add("Content-Type: " + contentType);
    else
        headers.add("Content-Type: application/x-www-form-urlencoded");
    requrl = url;
    startRequest();
    return AResponseStream;
}

void TvtHTTPClient::report(const std::string& info) {
    infomessage = info;
    if (onReport)
        onReport(info);
}

void TvtHTTPClient::startRequest() {}
