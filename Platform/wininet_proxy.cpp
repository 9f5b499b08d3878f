// Which proxy a request goes through: the environment's proxy variables read as libcurl reads
// them, so that the status texts name the machine the connection really goes to.

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/textcase.h"
#include "Platform/wininet_internal.h"

namespace wininet_detail {
namespace {

/// A variable's value; an empty one counts as not set.
std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::optional<std::string>(value) : std::nullopt;
}

/// The proxy variable for the scheme: <scheme>_proxy, then (except for http, which a CGI
/// environment lets a client set) <SCHEME>_PROXY, then all_proxy and ALL_PROXY.
std::string proxyVariable(bool secure) {
    auto value = environment(secure ? "https_proxy" : "http_proxy");
    if (!value && secure)
        value = environment("HTTPS_PROXY");
    if (!value)
        value = environment("all_proxy");
    if (!value)
        value = environment("ALL_PROXY");
    return value.value_or(std::string());
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

/// Whether the first `bits` bits of two addresses agree (all of them for 0).
bool prefixMatches(const unsigned char* a, const unsigned char* b, std::size_t bytes, unsigned long bits) {
    if (bits == 0)
        bits = bytes * 8;
    if (bits > bytes * 8)
        return false;
    const std::size_t whole = bits / 8;
    if (std::memcmp(a, b, whole) != 0)
        return false;
    const unsigned rest = bits % 8;
    if (rest == 0)
        return true;
    const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

/// An address against a pattern "address" or "address/bits".
bool addressMatches(int family, const unsigned char* address, std::string_view pattern) {
    unsigned long bits = 0;
    if (const std::size_t slash = pattern.find('/'); slash != std::string_view::npos) {
        bits = std::strtoul(std::string(pattern.substr(slash + 1)).c_str(), nullptr, 10);
        pattern = pattern.substr(0, slash);
    }
    std::array<unsigned char, 16> network{};
    if (inet_pton(family, std::string(pattern).c_str(), network.data()) != 1)
        return false;
    return prefixMatches(address, network.data(), family == AF_INET ? 4 : 16, bits);
}

/// A host name against a pattern: the name itself or a domain above it ("example.com" and
/// ".example.com" both cover www.example.com, not nonexample.com).
bool nameMatches(std::string_view name, std::string_view pattern) {
    if (!pattern.empty() && pattern.back() == '.')
        pattern.remove_suffix(1);
    if (!pattern.empty() && pattern.front() == '.')
        pattern.remove_prefix(1);
    if (pattern.size() == name.size())
        return equalsIgnoreCase(pattern, name);
    return pattern.size() < name.size() && name[name.size() - pattern.size() - 1] == '.' &&
           equalsIgnoreCase(name.substr(name.size() - pattern.size()), pattern);
}

/// Whether no_proxy (or NO_PROXY) exempts the host: "*", or a comma-separated list of names,
/// domains and addresses (with an optional /bits).
bool exemptFromProxy(std::string host) {
    const std::string list = environment("no_proxy").value_or(environment("NO_PROXY").value_or(""));
    if (list.empty())
        return false;
    if (list == "*")
        return true;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    std::array<unsigned char, 16> address{};
    int family = 0;
    if (inet_pton(AF_INET, host.c_str(), address.data()) == 1)
        family = AF_INET;
    else if (inet_pton(AF_INET6, host.c_str(), address.data()) == 1)
        family = AF_INET6;
    else if (!host.empty() && host.back() == '.')
        host.pop_back();
    std::string_view rest = list;
    while (!rest.empty()) {
        while (!rest.empty() && isBlank(rest.front()))
            rest.remove_prefix(1);
        std::size_t length = 0;
        while (length < rest.size() && !isBlank(rest[length]) && rest[length] != ',')
            ++length;
        const std::string_view pattern = rest.substr(0, length);
        rest.remove_prefix(length);
        if (!pattern.empty() &&
            (family != 0 ? addressMatches(family, address.data(), pattern) : nameMatches(host, pattern)))
            return true;
        while (!rest.empty() && isBlank(rest.front()))
            rest.remove_prefix(1);
        if (rest.empty() || rest.front() != ',')
            break; // as libcurl reads the list: what follows a blank without a comma is not looked at
        while (!rest.empty() && rest.front() == ',')
            rest.remove_prefix(1);
    }
    return false;
}

/// "host:port" of a proxy setting, with its scheme in front unless it is http; never the user
/// name or password it may carry.
std::string proxyName(const std::string& setting) {
    CurlUrlPtr url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, setting.c_str(),
                             CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return "a proxy";
    const auto part = [&](CURLUPart which) {
        char* text = nullptr;
        if (curl_url_get(url.get(), which, &text, 0) != CURLUE_OK)
            return std::string();
        const CurlStringPtr owner(text);
        return std::string(text);
    };
    std::string scheme = part(CURLUPART_SCHEME);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), asciiLower);
    std::string port = part(CURLUPART_PORT);
    if (port.empty())
        port = scheme == "https" ? "443" : "1080"; // libcurl's ports for a proxy given without one
    const std::string name = part(CURLUPART_HOST) + ":" + port;
    return scheme == "http" ? name : scheme + "://" + name;
}

} // namespace

std::string proxyFor(const InternetSession& session, bool secure, const std::string& host) {
    if (session.accessType == INTERNET_OPEN_TYPE_DIRECT || exemptFromProxy(host))
        return {};
    const std::string setting =
        session.accessType == INTERNET_OPEN_TYPE_PROXY ? session.proxy : proxyVariable(secure);
    return setting.empty() ? std::string() : proxyName(setting);
}

} // namespace wininet_detail

std::string InternetProxyFor(HINTERNET hInternet, bool secure, const std::string& host) {
    using namespace wininet_detail;
    auto* session = findInternetSession(hInternet);
    return session != nullptr ? proxyFor(*session, secure, host) : std::string();
}
