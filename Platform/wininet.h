#pragma once

// The HTTP layer that stands in for the system's HTTP library: WinINet's operations,
// constants, status numbers and error codes, over libcurl (HTTP/1.1, OpenSSL).
//
// Everything is synchronous: status notifications arrive on the calling thread, inside
// the call that causes them. The last error is kept per thread (GetLastError).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/wintypes.h"

/// An internet, connection or request handle; nullptr is "none".
using HINTERNET = void*;
/// A window the error dialog is parented to; nullptr is "none".
using HWND = void*;
using DWORD_PTR = std::uintptr_t;
using INTERNET_PORT = std::uint16_t;

/// The status callback: handle, its context value, status number, status data, data length.
/// For statuses 10, 11, 20, 21 and 110 the data is a NUL-terminated text (host, address,
/// address, address, new URL); for 31 and 41 a DWORD byte count; for 60 an
/// INTERNET_ASYNC_RESULT; for 70 the HINTERNET being closed.
using INTERNET_STATUS_CALLBACK = void (*)(HINTERNET hInternet, DWORD_PTR dwContext, DWORD dwInternetStatus,
                                          void* lpvStatusInformation, DWORD dwStatusInformationLength);

/// The data of INTERNET_STATUS_HANDLE_CREATED: the new handle and 0.
struct INTERNET_ASYNC_RESULT {
    DWORD_PTR dwResult;
    DWORD dwError;
};

// ---- Results of calls ----------------------------------------------------------------
// ERROR_SUCCESS, ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER: Platform/wintypes.h.
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_CANCELLED = 1223;

inline constexpr DWORD INTERNET_ERROR_BASE = 12000;
inline constexpr DWORD ERROR_INTERNET_OUT_OF_HANDLES = 12001;
inline constexpr DWORD ERROR_INTERNET_TIMEOUT = 12002;
inline constexpr DWORD ERROR_INTERNET_EXTENDED_ERROR = 12003;
inline constexpr DWORD ERROR_INTERNET_INTERNAL_ERROR = 12004;
inline constexpr DWORD ERROR_INTERNET_INVALID_URL = 12005;
inline constexpr DWORD ERROR_INTERNET_UNRECOGNIZED_SCHEME = 12006;
inline constexpr DWORD ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
inline constexpr DWORD ERROR_INTERNET_PROTOCOL_NOT_FOUND = 12008;
inline constexpr DWORD ERROR_INTERNET_INVALID_OPTION = 12009;
inline constexpr DWORD ERROR_INTERNET_BAD_OPTION_LENGTH = 12010;
inline constexpr DWORD ERROR_INTERNET_OPTION_NOT_SETTABLE = 12011;
inline constexpr DWORD ERROR_INTERNET_SHUTDOWN = 12012;
inline constexpr DWORD ERROR_INTERNET_INCORRECT_USER_NAME = 12013;
inline constexpr DWORD ERROR_INTERNET_INCORRECT_PASSWORD = 12014;
inline constexpr DWORD ERROR_INTERNET_LOGIN_FAILURE = 12015;
inline constexpr DWORD ERROR_INTERNET_INVALID_OPERATION = 12016;
inline constexpr DWORD ERROR_INTERNET_OPERATION_CANCELLED = 12017;
inline constexpr DWORD ERROR_INTERNET_INCORRECT_HANDLE_TYPE = 12018;
inline constexpr DWORD ERROR_INTERNET_INCORRECT_HANDLE_STATE = 12019;
inline constexpr DWORD ERROR_INTERNET_NOT_PROXY_REQUEST = 12020;
inline constexpr DWORD ERROR_INTERNET_REGISTRY_VALUE_NOT_FOUND = 12021;
inline constexpr DWORD ERROR_INTERNET_BAD_REGISTRY_PARAMETER = 12022;
inline constexpr DWORD ERROR_INTERNET_NO_DIRECT_ACCESS = 12023;
inline constexpr DWORD ERROR_INTERNET_NO_CONTEXT = 12024;
inline constexpr DWORD ERROR_INTERNET_NO_CALLBACK = 12025;
inline constexpr DWORD ERROR_INTERNET_REQUEST_PENDING = 12026;
inline constexpr DWORD ERROR_INTERNET_INCORRECT_FORMAT = 12027;
inline constexpr DWORD ERROR_INTERNET_ITEM_NOT_FOUND = 12028;
inline constexpr DWORD ERROR_INTERNET_CANNOT_CONNECT = 12029;
inline constexpr DWORD ERROR_INTERNET_CONNECTION_ABORTED = 12030;
inline constexpr DWORD ERROR_INTERNET_CONNECTION_RESET = 12031;
inline constexpr DWORD ERROR_INTERNET_FORCE_RETRY = 12032;
inline constexpr DWORD ERROR_INTERNET_INVALID_PROXY_REQUEST = 12033;
inline constexpr DWORD ERROR_INTERNET_NEED_UI = 12034;
inline constexpr DWORD ERROR_INTERNET_HANDLE_EXISTS = 12036;
inline constexpr DWORD ERROR_INTERNET_SEC_CERT_DATE_INVALID = 12037;
inline constexpr DWORD ERROR_INTERNET_SEC_CERT_CN_INVALID = 12038;
inline constexpr DWORD ERROR_INTERNET_HTTP_TO_HTTPS_ON_REDIR = 12039;
inline constexpr DWORD ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR = 12040;
inline constexpr DWORD ERROR_INTERNET_MIXED_SECURITY = 12041;
inline constexpr DWORD ERROR_INTERNET_CHG_POST_IS_NON_SECURE = 12042;
inline constexpr DWORD ERROR_INTERNET_POST_IS_NON_SECURE = 12043;
inline constexpr DWORD ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED = 12044;
inline constexpr DWORD ERROR_INTERNET_INVALID_CA = 12045;
inline constexpr DWORD ERROR_INTERNET_CLIENT_AUTH_NOT_SETUP = 12046;
inline constexpr DWORD ERROR_INTERNET_ASYNC_THREAD_FAILED = 12047;
inline constexpr DWORD ERROR_INTERNET_REDIRECT_SCHEME_CHANGE = 12048;
inline constexpr DWORD ERROR_FTP_TRANSFER_IN_PROGRESS = 12110;
inline constexpr DWORD ERROR_FTP_DROPPED = 12111;
inline constexpr DWORD ERROR_GOPHER_PROTOCOL_ERROR = 12130;
inline constexpr DWORD ERROR_GOPHER_NOT_FILE = 12131;
inline constexpr DWORD ERROR_GOPHER_DATA_ERROR = 12132;
inline constexpr DWORD ERROR_GOPHER_END_OF_DATA = 12133;
inline constexpr DWORD ERROR_GOPHER_INVALID_LOCATOR = 12134;
inline constexpr DWORD ERROR_GOPHER_INCORRECT_LOCATOR_TYPE = 12135;
inline constexpr DWORD ERROR_GOPHER_NOT_GOPHER_PLUS = 12136;
inline constexpr DWORD ERROR_GOPHER_ATTRIBUTE_NOT_FOUND = 12137;
inline constexpr DWORD ERROR_GOPHER_UNKNOWN_LOCATOR = 12138;
inline constexpr DWORD ERROR_HTTP_HEADER_NOT_FOUND = 12150;
inline constexpr DWORD ERROR_HTTP_DOWNLEVEL_SERVER = 12151;
inline constexpr DWORD ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;
inline constexpr DWORD ERROR_HTTP_INVALID_HEADER = 12153;
inline constexpr DWORD ERROR_HTTP_INVALID_QUERY_REQUEST = 12154;
inline constexpr DWORD ERROR_HTTP_HEADER_ALREADY_EXISTS = 12155;
inline constexpr DWORD ERROR_HTTP_REDIRECT_FAILED = 12156;
inline constexpr DWORD ERROR_INTERNET_SECURITY_CHANNEL_ERROR = 12157;
inline constexpr DWORD ERROR_INTERNET_UNABLE_TO_CACHE_FILE = 12158;
inline constexpr DWORD ERROR_INTERNET_TCPIP_NOT_INSTALLED = 12159;
inline constexpr DWORD ERROR_HTTP_NOT_REDIRECTED = 12160;

// ---- InternetOpenA ---------------------------------------------------------------------
inline constexpr DWORD INTERNET_OPEN_TYPE_PRECONFIG = 0; // the system's proxy settings (the environment here)
inline constexpr DWORD INTERNET_OPEN_TYPE_DIRECT = 1;
inline constexpr DWORD INTERNET_OPEN_TYPE_PROXY = 3;

// ---- InternetConnectA ------------------------------------------------------------------
inline constexpr INTERNET_PORT INTERNET_INVALID_PORT_NUMBER = 0; // the service's default port
inline constexpr INTERNET_PORT INTERNET_DEFAULT_HTTP_PORT = 80;
inline constexpr INTERNET_PORT INTERNET_DEFAULT_HTTPS_PORT = 443;
inline constexpr DWORD INTERNET_SERVICE_FTP = 1;
inline constexpr DWORD INTERNET_SERVICE_GOPHER = 2;
inline constexpr DWORD INTERNET_SERVICE_HTTP = 3;

// ---- Request flags (HttpOpenRequestA) ------------------------------------------------------
inline constexpr DWORD INTERNET_FLAG_RELOAD = 0x80000000;
inline constexpr DWORD INTERNET_FLAG_RAW_DATA = 0x40000000;
inline constexpr DWORD INTERNET_FLAG_EXISTING_CONNECT = 0x20000000;
inline constexpr DWORD INTERNET_FLAG_ASYNC = 0x10000000;
inline constexpr DWORD INTERNET_FLAG_PASSIVE = 0x08000000;
inline constexpr DWORD INTERNET_FLAG_NO_CACHE_WRITE = 0x04000000;
inline constexpr DWORD INTERNET_FLAG_DONT_CACHE = INTERNET_FLAG_NO_CACHE_WRITE;
inline constexpr DWORD INTERNET_FLAG_MAKE_PERSISTENT = 0x02000000;
inline constexpr DWORD INTERNET_FLAG_FROM_CACHE = 0x01000000;
inline constexpr DWORD INTERNET_FLAG_OFFLINE = INTERNET_FLAG_FROM_CACHE;
inline constexpr DWORD INTERNET_FLAG_SECURE = 0x00800000;
inline constexpr DWORD INTERNET_FLAG_KEEP_CONNECTION = 0x00400000;
inline constexpr DWORD INTERNET_FLAG_NO_AUTO_REDIRECT = 0x00200000;
inline constexpr DWORD INTERNET_FLAG_READ_PREFETCH = 0x00100000;
inline constexpr DWORD INTERNET_FLAG_NO_COOKIES = 0x00080000;
inline constexpr DWORD INTERNET_FLAG_NO_AUTH = 0x00040000;
inline constexpr DWORD INTERNET_FLAG_CACHE_IF_NET_FAIL = 0x00010000;
inline constexpr DWORD INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTP = 0x00008000;
inline constexpr DWORD INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTPS = 0x00004000;
inline constexpr DWORD INTERNET_FLAG_IGNORE_CERT_DATE_INVALID = 0x00002000;
inline constexpr DWORD INTERNET_FLAG_IGNORE_CERT_CN_INVALID = 0x00001000;
inline constexpr DWORD INTERNET_FLAG_RESYNCHRONIZE = 0x00000800;
inline constexpr DWORD INTERNET_FLAG_HYPERLINK = 0x00000400;
inline constexpr DWORD INTERNET_FLAG_NO_UI = 0x00000200;
inline constexpr DWORD INTERNET_FLAG_PRAGMA_NOCACHE = 0x00000100;
inline constexpr DWORD INTERNET_FLAG_CACHE_ASYNC = 0x00000080;
inline constexpr DWORD INTERNET_FLAG_FORMS_SUBMIT = 0x00000040;
inline constexpr DWORD INTERNET_FLAG_NEED_FILE = 0x00000010;

// ---- Options (InternetSetOptionA / InternetQueryOptionA) ------------------------------------
inline constexpr DWORD INTERNET_OPTION_CALLBACK = 1;
inline constexpr DWORD INTERNET_OPTION_CONNECT_TIMEOUT = 2; // DWORD milliseconds
inline constexpr DWORD INTERNET_OPTION_CONNECT_RETRIES = 3;
inline constexpr DWORD INTERNET_OPTION_CONNECT_BACKOFF = 4;
inline constexpr DWORD INTERNET_OPTION_SEND_TIMEOUT = 5; // DWORD milliseconds
inline constexpr DWORD INTERNET_OPTION_CONTROL_SEND_TIMEOUT = INTERNET_OPTION_SEND_TIMEOUT;
inline constexpr DWORD INTERNET_OPTION_RECEIVE_TIMEOUT = 6; // DWORD milliseconds
inline constexpr DWORD INTERNET_OPTION_CONTROL_RECEIVE_TIMEOUT = INTERNET_OPTION_RECEIVE_TIMEOUT;
inline constexpr DWORD INTERNET_OPTION_DATA_SEND_TIMEOUT = 7;    // same as SEND_TIMEOUT here
inline constexpr DWORD INTERNET_OPTION_DATA_RECEIVE_TIMEOUT = 8; // same as RECEIVE_TIMEOUT here
inline constexpr DWORD INTERNET_OPTION_HANDLE_TYPE = 9;          // query only
inline constexpr DWORD INTERNET_OPTION_CONTEXT_VALUE = 45;       // DWORD_PTR
inline constexpr DWORD INTERNET_OPTION_SECURITY_FLAGS = 31;      // DWORD of SECURITY_FLAG_*; request handles
/// Request handles. A DWORD 0 (length 4) sends no client certificate when the server asks for
/// one; an InternetClientCertificate (length sizeof) presents that certificate.
inline constexpr DWORD INTERNET_OPTION_SECURITY_SELECT_CLIENT_CERT = 47;
/// This layer's own option, on an internet handle: a SHA-256 fingerprint as text (as for
/// InternetTrustCertificate). The requests of that handle then accept only server certificates
/// with a fingerprint so set (each setting adds one), even when their checks fail; any other
/// certificate fails with ERROR_INTERNET_INVALID_CA, which no security flag relaxes.
inline constexpr DWORD INTERNET_OPTION_PINNED_CERTIFICATE_SHA256 = 0x5A000001;
/// This layer's own option, read from a request handle after a send: the Base64 SHA-256 of the
/// public key (DER SubjectPublicKeyInfo) of the server certificate when it was accepted by a
/// decision rather than by its checks (a security flag the dialog set, a certificate trusted
/// with InternetTrustCertificate, a pinned certificate), as text; fails with
/// ERROR_INTERNET_ITEM_NOT_FOUND when the certificate was verified or there was none.
inline constexpr DWORD INTERNET_OPTION_ACCEPTED_PUBLIC_KEY_SHA256 = 0x5A000002;

// Handle types (INTERNET_OPTION_HANDLE_TYPE)
inline constexpr DWORD INTERNET_HANDLE_TYPE_INTERNET = 1;
inline constexpr DWORD INTERNET_HANDLE_TYPE_CONNECT_HTTP = 3;
inline constexpr DWORD INTERNET_HANDLE_TYPE_HTTP_REQUEST = 13;

// Security flags (INTERNET_OPTION_SECURITY_FLAGS)
inline constexpr DWORD SECURITY_FLAG_SECURE = 0x00000001;
inline constexpr DWORD SECURITY_FLAG_STRENGTH_WEAK = 0x10000000;
inline constexpr DWORD SECURITY_FLAG_STRENGTH_MEDIUM = 0x40000000;
inline constexpr DWORD SECURITY_FLAG_STRENGTH_STRONG = 0x20000000;
inline constexpr DWORD SECURITY_FLAG_IGNORE_REVOCATION = 0x00000080;
inline constexpr DWORD SECURITY_FLAG_IGNORE_UNKNOWN_CA = 0x00000100;
inline constexpr DWORD SECURITY_FLAG_IGNORE_WRONG_USAGE = 0x00000200;
inline constexpr DWORD SECURITY_FLAG_IGNORE_CERT_CN_INVALID = INTERNET_FLAG_IGNORE_CERT_CN_INVALID;
inline constexpr DWORD SECURITY_FLAG_IGNORE_CERT_DATE_INVALID = INTERNET_FLAG_IGNORE_CERT_DATE_INVALID;
inline constexpr DWORD SECURITY_FLAG_IGNORE_REDIRECT_TO_HTTPS = INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTPS;
inline constexpr DWORD SECURITY_FLAG_IGNORE_REDIRECT_TO_HTTP = INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTP;
inline constexpr DWORD SECURITY_SET_MASK =
    SECURITY_FLAG_IGNORE_REVOCATION | SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
    SECURITY_FLAG_IGNORE_CERT_DATE_INVALID | SECURITY_FLAG_IGNORE_WRONG_USAGE;

// ---- Status numbers -------------------------------------------------------------------
inline constexpr DWORD INTERNET_STATUS_RESOLVING_NAME = 10;
inline constexpr DWORD INTERNET_STATUS_NAME_RESOLVED = 11;
inline constexpr DWORD INTERNET_STATUS_CONNECTING_TO_SERVER = 20;
inline constexpr DWORD INTERNET_STATUS_CONNECTED_TO_SERVER = 21;
inline constexpr DWORD INTERNET_STATUS_SENDING_REQUEST = 30;
inline constexpr DWORD INTERNET_STATUS_REQUEST_SENT = 31;
inline constexpr DWORD INTERNET_STATUS_RECEIVING_RESPONSE = 40;
inline constexpr DWORD INTERNET_STATUS_RESPONSE_RECEIVED = 41;
inline constexpr DWORD INTERNET_STATUS_CTL_RESPONSE_RECEIVED = 42;
inline constexpr DWORD INTERNET_STATUS_PREFETCH = 43;
inline constexpr DWORD INTERNET_STATUS_CLOSING_CONNECTION = 50;
inline constexpr DWORD INTERNET_STATUS_CONNECTION_CLOSED = 51;
inline constexpr DWORD INTERNET_STATUS_HANDLE_CREATED = 60;
inline constexpr DWORD INTERNET_STATUS_HANDLE_CLOSING = 70;
inline constexpr DWORD INTERNET_STATUS_REQUEST_COMPLETE = 100;
inline constexpr DWORD INTERNET_STATUS_REDIRECT = 110;
inline constexpr DWORD INTERNET_STATUS_INTERMEDIATE_RESPONSE = 120;
inline constexpr DWORD INTERNET_STATUS_STATE_CHANGE = 200;

// States of INTERNET_STATUS_STATE_CHANGE
inline constexpr DWORD INTERNET_STATE_CONNECTED = 1;
inline constexpr DWORD INTERNET_STATE_DISCONNECTED = 2;
inline constexpr DWORD INTERNET_STATE_DISCONNECTED_BY_USER = 16;
inline constexpr DWORD INTERNET_STATE_IDLE = 256;
inline constexpr DWORD INTERNET_STATE_BUSY = 512;

// ---- HttpQueryInfoA info levels and modifiers -----------------------------------------------
inline constexpr DWORD HTTP_QUERY_MIME_VERSION = 0;
inline constexpr DWORD HTTP_QUERY_CONTENT_TYPE = 1;
inline constexpr DWORD HTTP_QUERY_CONTENT_TRANSFER_ENCODING = 2;
inline constexpr DWORD HTTP_QUERY_CONTENT_ID = 3;
inline constexpr DWORD HTTP_QUERY_CONTENT_DESCRIPTION = 4;
inline constexpr DWORD HTTP_QUERY_CONTENT_LENGTH = 5;
inline constexpr DWORD HTTP_QUERY_CONTENT_LANGUAGE = 6;
inline constexpr DWORD HTTP_QUERY_ALLOW = 7;
inline constexpr DWORD HTTP_QUERY_PUBLIC = 8;
inline constexpr DWORD HTTP_QUERY_DATE = 9;
inline constexpr DWORD HTTP_QUERY_EXPIRES = 10;
inline constexpr DWORD HTTP_QUERY_LAST_MODIFIED = 11;
inline constexpr DWORD HTTP_QUERY_MESSAGE_ID = 12;
inline constexpr DWORD HTTP_QUERY_URI = 13;
inline constexpr DWORD HTTP_QUERY_DERIVED_FROM = 14;
inline constexpr DWORD HTTP_QUERY_COST = 15;
inline constexpr DWORD HTTP_QUERY_LINK = 16;
inline constexpr DWORD HTTP_QUERY_PRAGMA = 17;
inline constexpr DWORD HTTP_QUERY_VERSION = 18;     // "HTTP/1.1"
inline constexpr DWORD HTTP_QUERY_STATUS_CODE = 19; // "200"
inline constexpr DWORD HTTP_QUERY_STATUS_TEXT = 20; // "OK"
inline constexpr DWORD HTTP_QUERY_RAW_HEADERS = 21; // lines NUL-separated, ending in two NULs
inline constexpr DWORD HTTP_QUERY_RAW_HEADERS_CRLF = 22;
inline constexpr DWORD HTTP_QUERY_CONNECTION = 23;
inline constexpr DWORD HTTP_QUERY_ACCEPT = 24;
inline constexpr DWORD HTTP_QUERY_ACCEPT_CHARSET = 25;
inline constexpr DWORD HTTP_QUERY_ACCEPT_ENCODING = 26;
inline constexpr DWORD HTTP_QUERY_ACCEPT_LANGUAGE = 27;
inline constexpr DWORD HTTP_QUERY_AUTHORIZATION = 28;
inline constexpr DWORD HTTP_QUERY_CONTENT_ENCODING = 29;
inline constexpr DWORD HTTP_QUERY_FORWARDED = 30;
inline constexpr DWORD HTTP_QUERY_FROM = 31;
inline constexpr DWORD HTTP_QUERY_IF_MODIFIED_SINCE = 32;
inline constexpr DWORD HTTP_QUERY_LOCATION = 33;
inline constexpr DWORD HTTP_QUERY_ORIG_URI = 34;
inline constexpr DWORD HTTP_QUERY_REFERER = 35;
inline constexpr DWORD HTTP_QUERY_RETRY_AFTER = 36;
inline constexpr DWORD HTTP_QUERY_SERVER = 37;
inline constexpr DWORD HTTP_QUERY_TITLE = 38;
inline constexpr DWORD HTTP_QUERY_USER_AGENT = 39;
inline constexpr DWORD HTTP_QUERY_WWW_AUTHENTICATE = 40;
inline constexpr DWORD HTTP_QUERY_PROXY_AUTHENTICATE = 41;
inline constexpr DWORD HTTP_QUERY_ACCEPT_RANGES = 42;
inline constexpr DWORD HTTP_QUERY_SET_COOKIE = 43;
inline constexpr DWORD HTTP_QUERY_COOKIE = 44;
inline constexpr DWORD HTTP_QUERY_REQUEST_METHOD = 45;
inline constexpr DWORD HTTP_QUERY_REFRESH = 46;
inline constexpr DWORD HTTP_QUERY_CONTENT_DISPOSITION = 47;
inline constexpr DWORD HTTP_QUERY_AGE = 48;
inline constexpr DWORD HTTP_QUERY_CACHE_CONTROL = 49;
inline constexpr DWORD HTTP_QUERY_CONTENT_BASE = 50;
inline constexpr DWORD HTTP_QUERY_CONTENT_LOCATION = 51;
inline constexpr DWORD HTTP_QUERY_CONTENT_MD5 = 52;
inline constexpr DWORD HTTP_QUERY_CONTENT_RANGE = 53;
inline constexpr DWORD HTTP_QUERY_ETAG = 54;
inline constexpr DWORD HTTP_QUERY_HOST = 55;
inline constexpr DWORD HTTP_QUERY_IF_MATCH = 56;
inline constexpr DWORD HTTP_QUERY_IF_NONE_MATCH = 57;
inline constexpr DWORD HTTP_QUERY_IF_RANGE = 58;
inline constexpr DWORD HTTP_QUERY_IF_UNMODIFIED_SINCE = 59;
inline constexpr DWORD HTTP_QUERY_MAX_FORWARDS = 60;
inline constexpr DWORD HTTP_QUERY_PROXY_AUTHORIZATION = 61;
inline constexpr DWORD HTTP_QUERY_RANGE = 62;
inline constexpr DWORD HTTP_QUERY_TRANSFER_ENCODING = 63;
inline constexpr DWORD HTTP_QUERY_UPGRADE = 64;
inline constexpr DWORD HTTP_QUERY_VARY = 65;
inline constexpr DWORD HTTP_QUERY_VIA = 66;
inline constexpr DWORD HTTP_QUERY_WARNING = 67;
inline constexpr DWORD HTTP_QUERY_EXPECT = 68;
inline constexpr DWORD HTTP_QUERY_PROXY_CONNECTION = 69;
inline constexpr DWORD HTTP_QUERY_UNLESS_MODIFIED_SINCE = 70;
inline constexpr DWORD HTTP_QUERY_MAX = 78;
/// The header name is read from the buffer (NUL-terminated) and its value written back.
inline constexpr DWORD HTTP_QUERY_CUSTOM = 65535;
inline constexpr DWORD HTTP_QUERY_HEADER_MASK = 0x0000FFFF;
inline constexpr DWORD HTTP_QUERY_MODIFIER_FLAGS_MASK = 0xF0000000;
inline constexpr DWORD HTTP_QUERY_FLAG_REQUEST_HEADERS = 0x80000000;
inline constexpr DWORD HTTP_QUERY_FLAG_SYSTEMTIME =
    0x40000000;                                             // not supported: ERROR_HTTP_INVALID_QUERY_REQUEST
inline constexpr DWORD HTTP_QUERY_FLAG_NUMBER = 0x20000000; // the value as a DWORD
inline constexpr DWORD HTTP_QUERY_FLAG_COALESCE = 0x10000000;

// ---- InternetErrorDlg -------------------------------------------------------------------
inline constexpr DWORD FLAGS_ERROR_UI_FILTER_FOR_ERRORS = 0x01;
inline constexpr DWORD FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS = 0x02;
inline constexpr DWORD FLAGS_ERROR_UI_FLAGS_GENERATE_DATA = 0x04;
inline constexpr DWORD FLAGS_ERROR_UI_FLAGS_NO_UI = 0x08;
inline constexpr DWORD FLAGS_ERROR_UI_SERIALIZE_DIALOGS = 0x10;

/// A client certificate for INTERNET_OPTION_SECURITY_SELECT_CLIENT_CERT. certificateFile is PEM
/// (certificate, optionally followed by its chain and key) or PKCS#12, told apart by content;
/// keyFile is a PEM key file, empty when the key is in certificateFile; passphrase opens the
/// key or the PKCS#12 file. The layer loads it when the option is set and keeps no passphrase.
struct InternetClientCertificate {
    std::string certificateFile;
    std::string keyFile;
    std::string passphrase;
};

/// What the error dialog is asked about.
struct InternetErrorDialogRequest {
    HWND parent = nullptr;       // the window the dialog belongs to (GetDesktopWindow of the caller)
    HINTERNET request = nullptr; // the request handle that failed
    DWORD error = 0;             // 12037, 12038, 12045 or 12044
    DWORD flags = 0;             // the FLAGS_ERROR_UI_* the caller passed
    std::string serverName;      // host and port the request went to, "host:port"
    /// The server certificate of the failed handshake (certificate errors; usually also 12044).
    bool hasCertificate = false;
    std::string subject;           // one line, RFC 2253 order
    std::string issuer;            // one line, RFC 2253 order
    std::string validFrom;         // "YYYY-MM-DD hh:mm:ssZ"
    std::string validTo;           // "YYYY-MM-DD hh:mm:ssZ"
    std::string sha256Fingerprint; // upper-case hex pairs joined by ':'
    /// Every problem of that certificate (12038, 12045, 12037; error among them): Continue
    /// lets all of them pass for this request.
    std::vector<DWORD> certificateProblems;
};

/// The user's answer. For a certificate error accepted means "continue anyway". For 12044
/// accepted means "go on", with the certificate in clientCertificate (certificateFile not
/// empty) or without any (certificateFile empty).
struct InternetErrorDialogAnswer {
    bool accepted = false;
    InternetClientCertificate clientCertificate;
};

/// Shows the error dialog and returns the answer; called on the thread that called
/// InternetErrorDlg. What it throws passes through InternetErrorDlg.
using InternetErrorDialogHook = std::function<InternetErrorDialogAnswer(const InternetErrorDialogRequest&)>;

// ---- Operations ----------------------------------------------------------------------------

/// Opens an internet handle with the agent text (nullptr or empty: no User-Agent line).
/// lpszProxy is the proxy for INTERNET_OPEN_TYPE_PROXY. Fails with nullptr and GetLastError.
[[nodiscard]] HINTERNET InternetOpenA(const char* lpszAgent, DWORD dwAccessType, const char* lpszProxy,
                                      const char* lpszProxyBypass, DWORD dwFlags);

/// Sets the status callback of a handle (nullptr removes it); handles created from it later
/// take it over. Returns the previous callback (nullptr if none).
INTERNET_STATUS_CALLBACK InternetSetStatusCallback(HINTERNET hInternet,
                                                   INTERNET_STATUS_CALLBACK lpfnInternetCallback);

/// Makes a connection handle for host and port (0: 80, or 443 for secure requests). Nothing
/// goes over the network until a request is sent. A user name turns on Basic authentication.
[[nodiscard]] HINTERNET InternetConnectA(HINTERNET hInternet, const char* lpszServerName,
                                         INTERNET_PORT nServerPort, const char* lpszUserName,
                                         const char* lpszPassword, DWORD dwService, DWORD dwFlags,
                                         DWORD_PTR dwContext);

/// Makes a request handle. lpszVerb nullptr means "GET"; lpszVersion nullptr means HTTP/1.1;
/// lplpszAcceptTypes is a nullptr-ended list joined into one Accept line (nullptr: no Accept line).
[[nodiscard]] HINTERNET HttpOpenRequestA(HINTERNET hConnect, const char* lpszVerb, const char* lpszObjectName,
                                         const char* lpszVersion, const char* lpszReferrer,
                                         const char* const* lplpszAcceptTypes, DWORD dwFlags,
                                         DWORD_PTR dwContext);

/// Sets an option on a handle; handles created from it later take over timeouts.
[[nodiscard]] bool InternetSetOptionA(HINTERNET hInternet, DWORD dwOption, const void* lpBuffer,
                                      DWORD dwBufferLength);

/// Reads an option (timeouts, security flags, handle type, context). *lpdwBufferLength is
/// in/out; a small buffer fails with ERROR_INSUFFICIENT_BUFFER and the size needed.
[[nodiscard]] bool InternetQueryOptionA(HINTERNET hInternet, DWORD dwOption, void* lpBuffer,
                                        DWORD* lpdwBufferLength);

/// Sends the request with extra header lines (CR LF separated; length DWORD(-1): up to the NUL)
/// and an optional body, following redirects. Returns once the final response's header block
/// has arrived; the body is then read with InternetReadFile. Can be called again on the same
/// handle (after InternetErrorDlg, say): the earlier exchange is dropped.
[[nodiscard]] bool HttpSendRequestA(HINTERNET hRequest, const char* lpszHeaders, DWORD dwHeadersLength,
                                    const void* lpOptional, DWORD dwOptionalLength);

/// Reads a header or a whole header block of the last exchange. Text results are
/// NUL-terminated and *lpdwBufferLength becomes their length without the NUL; a buffer that is
/// too small fails with ERROR_INSUFFICIENT_BUFFER and *lpdwBufferLength the bytes needed.
/// lpdwIndex (may be nullptr) picks the n-th occurrence of a named header and is advanced.
[[nodiscard]] bool HttpQueryInfoA(HINTERNET hRequest, DWORD dwInfoLevel, void* lpBuffer,
                                  DWORD* lpdwBufferLength, DWORD* lpdwIndex);

/// Reads up to dwNumberOfBytesToRead bytes of the body; true with 0 bytes at its end.
[[nodiscard]] bool InternetReadFile(HINTERNET hFile, void* lpBuffer, DWORD dwNumberOfBytesToRead,
                                    DWORD* lpdwNumberOfBytesRead);

/// Offers a failure to the error dialog hook. Certificate errors (12037, 12038, 12045) and
/// 12044 go to the hook; on acceptance (with FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS) the request's
/// matching ignore flag or client certificate choice is set, and the result is ERROR_SUCCESS.
/// A refusal, no hook, or a chosen certificate that cannot be loaded (GetLastError is then
/// ERROR_INTERNET_CLIENT_AUTH_NOT_SETUP) give ERROR_CANCELLED. Other codes have no dialog:
/// ERROR_CANCELLED at once, without calling the hook. An invalid handle: ERROR_INVALID_HANDLE.
DWORD InternetErrorDlg(HWND hWnd, HINTERNET hRequest, DWORD dwError, DWORD dwFlags, void** lppvData);

/// Closes a handle and every handle made from it; sends 70 (and 50, 51 for an open connection).
bool InternetCloseHandle(HINTERNET hInternet);

/// The error code of the calling thread's last failed call of this layer.
[[nodiscard]] DWORD GetLastError();
void SetLastError(DWORD dwErrCode);

/// The window registered with SetDesktopWindow, or nullptr.
[[nodiscard]] HWND GetDesktopWindow();
/// Registers the application's main window as the parent of the error dialog.
void SetDesktopWindow(HWND hWnd);

/// Installs the error dialog hook (an empty function removes it: every dialog then counts as
/// refused). Returns the previous hook.
InternetErrorDialogHook SetInternetErrorDialogHook(InternetErrorDialogHook hook);

/// Called on the calling thread while a call of this layer waits for the network.
using InternetWaitHook = std::function<void()>;

/// Installs the wait hook (an empty function removes it). While any call waits for the network
/// (resolving, connecting, TLS, sending, waiting for the answer, reading the body) it is called
/// at least every 50 ms on the calling thread, outside every status notification. What it
/// throws ends the exchange and passes through the call. Returns the previous hook.
InternetWaitHook SetInternetWaitHook(InternetWaitHook hook);

/// Cancels every request handle open now: a call waiting on it (typically from inside the wait
/// hook) or any later call on it fails with ERROR_INTERNET_OPERATION_CANCELLED within 200 ms;
/// its connection is closed. Handles opened later are not affected. Any thread may call it.
void InternetCancelPendingRequests();

/// Whether some byte of the request of the latest HttpSendRequestA on this handle may have
/// reached the server (on any hop of a redirect). False when that send failed before the
/// request went out: the name did not resolve, the connection or the TLS handshake failed.
/// A failed send that returns false here can be repeated without the server seeing it twice.
[[nodiscard]] bool HttpRequestMayHaveBeenSent(HINTERNET hRequest);

/// The raw request header block of the latest HttpSendRequestA on this handle as far as it was
/// written to the connection, also when that send then failed; empty when none was written.
[[nodiscard]] std::string HttpRequestHeadersWritten(HINTERNET hRequest);

/// Whether sending this request again reaches no server that may already have it. After a
/// send that failed on a redirect hop before that hop's request went out (a certificate or
/// connection failure at the new address), the next HttpSendRequestA goes on at that hop, with
/// the method and body the redirect asked for; the hops before it are not asked again.
[[nodiscard]] bool HttpRequestCanBeSentAgain(HINTERNET hRequest);

/// After a send over TLS: the end of the server certificate's validity (notAfter), in seconds
/// since 1970 UTC; nothing for a plain request or before a handshake.
[[nodiscard]] std::optional<int64_t> HttpServerCertificateNotAfter(HINTERNET hRequest);

/// While INTERNET_STATUS_REDIRECT is being reported: whether the hop it announces repeats the
/// method with its body (a 307 or 308 of a POST), where other redirects ask with GET.
[[nodiscard]] bool HttpRedirectRepostsBody(HINTERNET hRequest);

/// After a send that failed because the proxy refused the tunnel to the server (its CONNECT
/// answered 403, 407, 503 ...): which proxy, to where, and its answer ("the proxy
/// 127.0.0.1:3128 refused the tunnel to gw:443: 407 Proxy Authentication Required"); the send
/// failed with 12029. Empty otherwise.
[[nodiscard]] std::string HttpProxyRefusal(HINTERNET hRequest);

/// Whether the last send, a plain-HTTP request that got no answer at all (the connection was
/// closed or reset), failed because a TLS server listens there: the layer then tries a TLS
/// handshake with it, sending no request.
[[nodiscard]] bool HttpServerSpeaksTls(HINTERNET hRequest);

/// Whether a header of this name (any case) frames the body: Content-Length, Transfer-Encoding.
/// The layer frames the body itself; such lines of the caller are left out of the request.
[[nodiscard]] bool HttpIsFramingHeader(std::string_view name);

/// The proxy that requests of this internet handle for an http (or https, `secure`) address on
/// `host` go through, as "host:port" (with its scheme in front unless it is http, and never with
/// a user name or password); empty when they go direct. INTERNET_OPEN_TYPE_PRECONFIG reads the
/// environment as libcurl does: http_proxy (lower case only), https_proxy or HTTPS_PROXY,
/// all_proxy or ALL_PROXY, and no_proxy or NO_PROXY for the hosts that go direct.
[[nodiscard]] std::string InternetProxyFor(HINTERNET hInternet, bool secure, const std::string& host);

/// The largest certificate, key or CA file the layer reads. Such files must be regular files:
/// a folder, a device or a FIFO is refused at once, as is a larger file.
inline constexpr std::size_t INTERNET_CERTIFICATE_FILE_LIMIT = std::size_t{4} << 20;

/// Adds the certificates of a PEM file to the roots trusted for every later request, beside
/// the system's. False (GetLastError, InternetLastFileProblem) if the file cannot be read, is
/// not a regular file of at most INTERNET_CERTIFICATE_FILE_LIMIT bytes, or holds no certificate.
[[nodiscard]] bool InternetAddTrustedRootsFile(const std::string& path);

/// Why the calling thread's last certificate, key or CA file could not be used
/// (InternetAddTrustedRootsFile, or a client certificate chosen with
/// INTERNET_OPTION_SECURITY_SELECT_CLIENT_CERT or in InternetErrorDlg: 12046): the file and what
/// is wrong with it ("/x/client.p12: the passphrase is wrong, or none was given"), never the
/// passphrase. Empty once such a file was used.
[[nodiscard]] std::string InternetLastFileProblem();

// Accepts, for the rest of the process, the server certificate whose SHA-256 fingerprint (of the DER
// leaf certificate; hex, case and ':' separators ignored) is exactly this, from the server named
// "host:port" (as InternetErrorDialogRequest::serverName), even when its name, date or issuer
// check fails. Other problems (an issuer that may not issue, a revoked certificate) stay.
void InternetTrustCertificate(const std::string& sha256Hex, const std::string& serverName);

/// The most body bytes the layer holds for one request while InternetReadFile is not called.
inline constexpr std::size_t INTERNET_BODY_WINDOW_BYTES = std::size_t{256} * 1024;

/// The body bytes the request handle holds now, waiting for InternetReadFile (for tests).
[[nodiscard]] std::size_t InternetBufferedBodyBytes(HINTERNET hRequest);
