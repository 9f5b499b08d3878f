/*
 * Brings an http or https address to one spelling, so that two spellings of the same address can
 * be compared as text. splitUrl cuts the address into parts; host, port, path and query are then
 * rewritten on their own and joined again. Percent-encodings are settled before dot segments are
 * removed, because an encoded dot has to count as a dot.
 */
#include "Library/unAddress.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "Library/unStrings.h"
#include "Platform/textcase.h"

namespace {

// The unreserved set of RFC 3986: encoding one of these does not change what an address means, so
// normalizedPercentEncoding may decode them.
bool isUnreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    const char lower = asciiLower(c);
    return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

// Percent-encoded unreserved characters decoded, every other encoding in upper-case hex; with
// `lowerCase` the characters themselves in lower case (a host), never the hex digits.
std::string normalizedPercentEncoding(std::string_view text, bool lowerCase) {
    static constexpr std::string_view hexDigits = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size(); ++at) {
        char c = text[at];
        // A '%' without two hex digits after it, as in "%zz" or a final "%2", is copied like an
        // ordinary character.
        if (c == '%' && at + 2 < text.size() && hexValue(text[at + 1]) >= 0 && hexValue(text[at + 2]) >= 0) {
            const int value = hexValue(text[at + 1]) * 16 + hexValue(text[at + 2]);
            at += 2;
            c = static_cast<char>(value);
            // "%41" becomes "A" and "%2f" becomes "%2F". A decoded '%' is not unreserved, so
            // "%2541" stays as it is and is not decoded twice.
            if (!isUnreserved(c)) {
                out += '%';
                out += hexDigits[static_cast<size_t>(value) >> 4];
                out += hexDigits[static_cast<size_t>(value) & 0xF];
                continue;
            }
        }
        out += lowerCase ? asciiLower(c) : c;
    }
    return out;
}

// With no slash left the output becomes empty, so surplus ".." segments stop at the root.
void removeLastSegment(std::string& output) {
    const size_t slash = output.rfind('/');
    output.resize(slash == std::string::npos ? 0 : slash);
}

// RFC 3986 section 5.2.4, step by step.
std::string withoutDotSegments(std::string_view input) {
    // "/a/b/../c" moves "/a" and "/b" to the output, then "/../" leaves "/c" as input and cuts the
    // output to "/a"; the result is "/a/c".
    std::string output;
    while (!input.empty()) {
        if (input.starts_with("../")) {
            input.remove_prefix(3);
        } else if (input.starts_with("./") || input.starts_with("/./")) {
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.starts_with("/../")) {
            input.remove_prefix(3);
            removeLastSegment(output);
        } else if (input == "/..") {
            input = "/";
            removeLastSegment(output);
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            const size_t end = std::min(input.find('/', 1), input.size());
            output.append(input.substr(0, end));
            input.remove_prefix(end);
        }
    }
    return output;
}

// The port as the client reads it: a number with leading zeros or a '+' is that number.
std::string normalizedPort(const std::string& port) {
    const std::string_view digits = port.starts_with('+') ? std::string_view(port).substr(1) : port;
    uint32_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // Text that is no number, or one beyond 32 bits, comes back as written; "+0080" gives "80".
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
        return port;
    return std::to_string(number);
}

} // namespace

std::string normalizedAddress(std::string_view url) {
    const TUrlParts parts = splitUrl(std::string(url));
    if (parts.foreignScheme)
        return std::string(url);
    const std::string scheme = parts.scheme.empty() ? std::string("http") : parts.scheme;
    std::string address = scheme + "://" + normalizedPercentEncoding(parts.host, true);
    if (const std::string port = normalizedPort(parts.port); port != (scheme == "https" ? "443" : "80"))
        address += ":" + port;
    std::string_view data = parts.data;
    // The fragment goes first, so that a '?' inside it is not taken for the start of the query.
    data = data.substr(0, data.find('#'));
    const size_t query = std::min(data.find('?'), data.size());
    const std::string path = withoutDotSegments(normalizedPercentEncoding(data.substr(0, query), false));
    address += path.empty() ? "/" : path;
    address += normalizedPercentEncoding(data.substr(query), false);
    return address;
}
