// Building a request: its address, the address a redirect leads to, and the header lines
// libcurl sends.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/percentencode.h"
#include "Platform/textcase.h"
#include "Platform/wininet_internal.h"

using namespace wininet_detail;

namespace {

bool appendHeader(CurlSlistPtr& list, const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr)
        return false;
    (void)list.release(); // the list lives on at the head of `next`
    list.reset(next);
    return true;
}

} // namespace

namespace wininet_detail {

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
    std::string object = percentEncodedUnsafe(r.object);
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

} // namespace wininet_detail
