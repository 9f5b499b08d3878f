// The HTTP layer's header queries: header blocks as text, the values HttpQueryInfoA finds
// in them, and copying a result into the caller's buffer as the system library does.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/textcase.h"
#include "Platform/wininet_internal.h"

using namespace wininet_detail;

namespace wininet_detail {

// The result is a view into the caller's characters, so it must not outlive them. A text of blanks
// alone comes back empty, which is how headerLines recognises a line to drop.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The views point into `block`, which has to outlive the vector. Lines are kept untrimmed, and one
// holding only blanks counts as empty.
std::vector<std::string_view> headerLines(std::string_view block) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // Each CR or LF ends a line by itself: in "A\r\nB" the CR ends "A", the LF then ends an empty
    // line that is dropped, and "B" follows. `start` may equal the size after a final line end;
    // substr then gives an empty view instead of throwing.
    while (start <= block.size()) {
        const std::size_t end = block.find_first_of("\r\n", start);
        const std::string_view line = block.substr(start, end == std::string_view::npos ? end : end - start);
        if (!trim(line).empty())
            lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return lines;
}

std::optional<std::string> headerValue(std::string_view block, std::string_view name, DWORD index) {
    if (index == 0 && equalsIgnoreCase(name, "Content-Length"))
        return contentLengthText(block);
    DWORD seen = 0;
    for (HeaderField& field : headerFields(block)) {
        if (equalsIgnoreCase(field.name, name) && seen++ == index)
            return std::move(field.value);
    }
    return std::nullopt;
}

} // namespace wininet_detail

namespace {

struct HeaderLevel {
    DWORD level;
    const char* name;
};

// Query numbers that stand for a plain header line. Raw blocks, parts of the first line and
// HTTP_QUERY_CUSTOM are absent because HttpQueryInfoA handles them before it looks here. The order
// is free, as the lookup is a linear scan, and so is the case of the names, as headerValue ignores
// it.
constexpr HeaderLevel namedHeaders[] = {
    {HTTP_QUERY_MIME_VERSION, "MIME-Version"},
    {HTTP_QUERY_CONTENT_TYPE, "Content-Type"},
    {HTTP_QUERY_CONTENT_TRANSFER_ENCODING, "Content-Transfer-Encoding"},
    {HTTP_QUERY_CONTENT_ID, "Content-ID"},
    {HTTP_QUERY_CONTENT_DESCRIPTION, "Content-Description"},
    {HTTP_QUERY_CONTENT_LENGTH, "Content-Length"},
    {HTTP_QUERY_CONTENT_LANGUAGE, "Content-Language"},
    {HTTP_QUERY_ALLOW, "Allow"},
    {HTTP_QUERY_PUBLIC, "Public"},
    {HTTP_QUERY_DATE, "Date"},
    {HTTP_QUERY_EXPIRES, "Expires"},
    {HTTP_QUERY_LAST_MODIFIED, "Last-Modified"},
    {HTTP_QUERY_MESSAGE_ID, "Message-ID"},
    {HTTP_QUERY_DERIVED_FROM, "Derived-From"},
    {HTTP_QUERY_COST, "Cost"},
    {HTTP_QUERY_LINK, "Link"},
    {HTTP_QUERY_PRAGMA, "Pragma"},
    {HTTP_QUERY_CONNECTION, "Connection"},
    {HTTP_QUERY_ACCEPT, "Accept"},
    {HTTP_QUERY_ACCEPT_CHARSET, "Accept-Charset"},
    {HTTP_QUERY_ACCEPT_ENCODING, "Accept-Encoding"},
    {HTTP_QUERY_ACCEPT_LANGUAGE, "Accept-Language"},
    {HTTP_QUERY_AUTHORIZATION, "Authorization"},
    {HTTP_QUERY_CONTENT_ENCODING, "Content-Encoding"},
    {HTTP_QUERY_FORWARDED, "Forwarded"},
    {HTTP_QUERY_FROM, "From"},
    {HTTP_QUERY_IF_MODIFIED_SINCE, "If-Modified-Since"},
    {HTTP_QUERY_LOCATION, "Location"},
    {HTTP_QUERY_ORIG_URI, "Orig-URI"},
    {HTTP_QUERY_REFERER, "Referer"},
    {HTTP_QUERY_RETRY_AFTER, "Retry-After"},
    {HTTP_QUERY_SERVER, "Server"},
    {HTTP_QUERY_TITLE, "Title"},
    {HTTP_QUERY_USER_AGENT, "User-Agent"},
    {HTTP_QUERY_WWW_AUTHENTICATE, "WWW-Authenticate"},
    {HTTP_QUERY_PROXY_AUTHENTICATE, "Proxy-Authenticate"},
    {HTTP_QUERY_ACCEPT_RANGES, "Accept-Ranges"},
    {HTTP_QUERY_SET_COOKIE, "Set-Cookie"},
    {HTTP_QUERY_COOKIE, "Cookie"},
    {HTTP_QUERY_REFRESH, "Refresh"},
    {HTTP_QUERY_CONTENT_DISPOSITION, "Content-Disposition"},
    {HTTP_QUERY_AGE, "Age"},
    {HTTP_QUERY_CACHE_CONTROL, "Cache-Control"},
    {HTTP_QUERY_CONTENT_BASE, "Content-Base"},
    {HTTP_QUERY_CONTENT_LOCATION, "Content-Location"},
    {HTTP_QUERY_CONTENT_MD5, "Content-MD5"},
    {HTTP_QUERY_CONTENT_RANGE, "Content-Range"},
    {HTTP_QUERY_ETAG, "ETag"},
    {HTTP_QUERY_HOST, "Host"},
    {HTTP_QUERY_IF_MATCH, "If-Match"},
    {HTTP_QUERY_IF_NONE_MATCH, "If-None-Match"},
    {HTTP_QUERY_IF_RANGE, "If-Range"},
    {HTTP_QUERY_IF_UNMODIFIED_SINCE, "If-Unmodified-Since"},
    {HTTP_QUERY_MAX_FORWARDS, "Max-Forwards"},
    {HTTP_QUERY_PROXY_AUTHORIZATION, "Proxy-Authorization"},
    {HTTP_QUERY_RANGE, "Range"},
    {HTTP_QUERY_TRANSFER_ENCODING, "Transfer-Encoding"},
    {HTTP_QUERY_UPGRADE, "Upgrade"},
    {HTTP_QUERY_VARY, "Vary"},
    {HTTP_QUERY_VIA, "Via"},
    {HTTP_QUERY_WARNING, "Warning"},
    {HTTP_QUERY_EXPECT, "Expect"},
    {HTTP_QUERY_PROXY_CONNECTION, "Proxy-Connection"},
    {HTTP_QUERY_UNLESS_MODIFIED_SINCE, "Unless-Modified-Since"},
};

// Null means the number names no header in the table; the caller turns that into an invalid query.
const char* headerNameOf(DWORD level) {
    for (const auto& entry : namedHeaders)
        if (entry.level == level)
            return entry.name;
    return nullptr;
}

/// The n-th blank-separated part of the first line ("HTTP/1.1 200 OK": 0 version, 1 code, 2.. text).
std::optional<std::string> firstLinePart(std::string_view block, int part, bool rest) {
    const auto lines = headerLines(block);
    if (lines.empty())
        return std::nullopt;
    std::string_view line = lines.front();
    // Each round cuts one part and a single blank. For "HTTP/1.1 404 Not Found", two rounds leave
    // "Not Found", returned whole with `rest` and as "Not" without it. "HTTP/1.1 404" has no
    // second blank, so part 2 is nullopt.
    for (int i = 0; i < part; ++i) {
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos)
            return std::nullopt;
        line.remove_prefix(space + 1);
    }
    return std::string(rest ? line : line.substr(0, line.find(' ')));
}

// Each line gets a NUL and one more closes the list: "A\r\nB" becomes A, NUL, B, NUL, NUL. An
// empty block still gives one NUL, so the result has at least one byte.
std::string nulSeparated(std::string_view block) {
    std::string out;
    for (const auto line : headerLines(block)) {
        out.append(line);
        out += '\0';
    }
    out += '\0';
    return out;
}

// `length` has two meanings on return: the bytes needed with the closing NUL on failure, the
// text's length without it on success. For "200", a buffer of 3 fails and reports 4, while a
// buffer of 4 succeeds and reports 3. A null buffer therefore asks for the size. `length` itself
// must not be null.
bool copyResult(const std::string& text, void* buffer, DWORD* length) {
    const std::size_t needed = text.size() + 1;
    if (buffer == nullptr || *length < needed) {
        *length = static_cast<DWORD>(needed);
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    // Copied by size, not as a C string, because the raw header list has NULs inside.
    std::memcpy(buffer, text.data(), text.size());
    static_cast<char*>(buffer)[text.size()] = '\0';
    *length = static_cast<DWORD>(text.size());
    return true;
}

// The digits are checked first because from_chars would accept the front of "12abc" as 12. A text
// that is no number is thus reported even when the buffer is too small, but "4294967296", one
// beyond the range, only once the buffer is large enough.
bool copyNumber(const std::string& text, void* buffer, DWORD* length) {
    if (text.empty() || !std::all_of(text.begin(), text.end(),
                                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        return fail(ERROR_HTTP_INVALID_HEADER);
    if (buffer == nullptr || *length < sizeof(DWORD)) {
        *length = sizeof(DWORD);
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    DWORD value = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc())
        return fail(ERROR_HTTP_INVALID_HEADER); // beyond a DWORD
    // The caller's buffer is untyped and may not be aligned for a DWORD, so the bytes are copied
    // rather than assigned.
    std::memcpy(buffer, &value, sizeof value);
    *length = sizeof value;
    return true;
}

} // namespace

// Picks a stored header block, extracts one value from it and hands that to copyResult or
// copyNumber, which set the buffer and its length. No network traffic is involved.
bool HttpQueryInfoA(HINTERNET hRequest, DWORD dwInfoLevel, void* lpBuffer, DWORD* lpdwBufferLength,
                    DWORD* lpdwIndex) {
    auto* r = findUsableRequest(hRequest);
    // findUsableRequest has already set the last error.
    if (r == nullptr)
        return false;
    if (lpdwBufferLength == nullptr)
        return fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    if (!r->sent)
        return fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    const DWORD level = dwInfoLevel & HTTP_QUERY_HEADER_MASK;
    const bool ofRequest = (dwInfoLevel & HTTP_QUERY_FLAG_REQUEST_HEADERS) != 0;
    const bool asNumber = (dwInfoLevel & HTTP_QUERY_FLAG_NUMBER) != 0;
    if (dwInfoLevel & HTTP_QUERY_FLAG_SYSTEMTIME)
        return fail(ERROR_HTTP_INVALID_QUERY_REQUEST);
    // The response side reads the final block, not responseBlock, which is the one still being
    // received.
    const std::string& block = ofRequest ? r->requestBlock : r->finalResponseBlock;

    std::optional<std::string> value;
    switch (level) {
    // Both raw forms return here, so the number flag and the index have no effect on them.
    case HTTP_QUERY_RAW_HEADERS_CRLF:
        return copyResult(block, lpBuffer, lpdwBufferLength);
    case HTTP_QUERY_RAW_HEADERS: {
        const std::string raw = nulSeparated(block);
        // One NUL is taken off because copyResult adds its own; the list still ends in two.
        return copyResult(raw.substr(0, raw.size() - 1), lpBuffer, lpdwBufferLength);
    }
    // The version stands last in a request line ("GET /a HTTP/1.0", part 2) but first in a status
    // line (part 0).
    case HTTP_QUERY_VERSION:
        value = firstLinePart(block, ofRequest ? 2 : 0, false);
        break;
    case HTTP_QUERY_STATUS_CODE:
        value = ofRequest ? std::nullopt : firstLinePart(block, 1, false);
        break;
    case HTTP_QUERY_STATUS_TEXT:
        value = ofRequest ? std::nullopt : firstLinePart(block, 2, true);
        break;
    case HTTP_QUERY_REQUEST_METHOD:
        value = ofRequest ? firstLinePart(block, 0, false) : std::nullopt;
        break;
    case HTTP_QUERY_URI:
        value = ofRequest ? firstLinePart(block, 1, false) : std::nullopt;
        break;
    default: {
        std::string name;
        if (level == HTTP_QUERY_CUSTOM) {
            // For a custom query the buffer brings the header's name in and takes its value out,
            // so a null buffer cannot be used here to ask for the size.
            if (lpBuffer == nullptr)
                return fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
            const auto* text = static_cast<const char*>(lpBuffer);
            // The name is copied since the value will overwrite it, and strnlen keeps the read
            // within the buffer if no NUL ends the name.
            name.assign(text, strnlen(text, *lpdwBufferLength));
        } else if (const char* known = headerNameOf(level)) {
            name = known;
        } else {
            return fail(ERROR_HTTP_INVALID_QUERY_REQUEST);
        }
        const DWORD index = lpdwIndex != nullptr ? *lpdwIndex : 0;
        value = headerValue(block, name, index);
        if (!value)
            return fail(ERROR_HTTP_HEADER_NOT_FOUND);
        const bool ok = asNumber ? copyNumber(*value, lpBuffer, lpdwBufferLength)
                                 : copyResult(*value, lpBuffer, lpdwBufferLength);
        // The index moves on only after a successful copy, so a retry with a larger buffer gets
        // the same header. Repeated calls walk through headers of one name until
        // ERROR_HTTP_HEADER_NOT_FOUND.
        if (ok && lpdwIndex != nullptr)
            ++*lpdwIndex;
        return ok;
    }
    }
    // Only first-line queries get this far. The value is missing if the part belongs to the other
    // kind of block, such as a status code asked of the request, or if the line is too short.
    if (!value)
        return fail(ERROR_HTTP_HEADER_NOT_FOUND);
    return asNumber ? copyNumber(*value, lpBuffer, lpdwBufferLength)
                    : copyResult(*value, lpBuffer, lpdwBufferLength);
}
