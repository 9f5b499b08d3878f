/*
 * Cuts addresses, byte strings and header lines, and keeps the process-wide random source.
 * splitUrl does the real parsing of an address, and vtUrlSplitter hands on three of its parts;
 * maskedAddress looks for the authority by itself, so the two must be changed with each other in
 * mind. The random functions share RandSeed: it is seeded once during static initialisation, and
 * each draw steps it under one mutex.
 */
#include "Library/unStrings.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <utility>

#include "Library/unLog.h"
#include "Platform/textblanks.h"
#include "Platform/textcase.h"

// Zero only until the start-up step below seeds it; each draw then overwrites it with the next
// state.
uint32_t RandSeed = 0;

std::string leftstr(const std::string& s, int32_t num) {
    // Tested before the cast, because a negative `num` turned into size_t would be huge and return
    // all of `s`.
    if (num <= 0)
        return {};
    return s.substr(0, static_cast<size_t>(num));
}

std::string chopfront(const std::string& s, int32_t num) {
    if (num <= 0)
        return s;
    // substr throws when its start lies past the end, so this case is answered first.
    if (static_cast<size_t>(num) >= s.size())
        return {};
    return s.substr(static_cast<size_t>(num));
}

namespace {

bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isSchemeCharacter(char c) {
    return isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The length of "name://" at the start, with a name as schemes are written; 0 if none.
size_t schemePrefixLength(std::string_view url) {
    const size_t mark = url.find("://");
    if (mark == std::string_view::npos || mark == 0 || !isAsciiLetter(url[0]))
        return 0;
    const std::string_view name = url.substr(0, mark);
    return std::all_of(name.begin(), name.end(), isSchemeCharacter) ? mark + 3 : 0;
}

// The ':' before the port; an IPv6 literal's own colons are inside its brackets.
size_t portColon(std::string_view hostport) {
    // For "[::1]:8080" the bracket closes at 4 and the colon at 5 is the one returned; "[::1]"
    // alone has no port. A bracket that is not closed falls back to the first colon.
    const size_t bracket = hostport.starts_with('[') ? hostport.find(']') : std::string_view::npos;
    if (bracket == std::string_view::npos)
        return hostport.find(':');
    if (bracket + 1 == hostport.size())
        return std::string_view::npos;
    return hostport[bracket + 1] == ':' ? bracket + 1 : hostport.find(':');
}

} // namespace

TUrlParts splitUrl(const std::string& url) {
    TUrlParts parts;
    std::string_view rest = url;
    if (startsWithIgnoreCase(rest, "http://")) {
        parts.scheme = "http";
        rest.remove_prefix(7);
    } else if (startsWithIgnoreCase(rest, "https://")) {
        parts.scheme = "https";
        rest.remove_prefix(8);
    } else if (const size_t length = schemePrefixLength(rest); length != 0) {
        // Not removed: such an address is cut as plain text, and the client refuses it.
        parts.scheme.resize(length - 3);
        std::transform(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(length - 3),
                       parts.scheme.begin(), asciiLower);
        parts.foreignScheme = true;
    }

    const size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, authorityEnd);
    const std::string_view tail = rest.substr(authorityEnd);
    // The path sent must start with '/', even when the address goes straight to its query:
    // "host?x=1" gives the data "/?x=1".
    if (!tail.starts_with('/'))
        parts.data.push_back('/');
    parts.data.append(tail);

    // The last '@' counts, so a password that itself holds an '@' is dropped whole and leaves
    // nothing in the host.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
        parts.hasUserInfo = true;
        authority.remove_prefix(at + 1);
    }
    // An address without a scheme is treated as http here and gets port 80.
    const std::string defaultPort = parts.scheme == "https" ? "443" : "80";
    const size_t colon = portColon(authority);
    parts.host = authority.substr(0, colon);
    if (colon == std::string_view::npos)
        parts.port = defaultPort;
    else
        parts.port = authority.substr(colon + 1);
    if (parts.port.empty() && !parts.foreignScheme)
        parts.port = defaultPort;
    return parts;
}

std::string maskedAddress(std::string_view url) {
    // The authority follows the first "://" when only a scheme can stand before it.
    size_t authorityStart = url.find("://");
    if (authorityStart == std::string_view::npos ||
        url.substr(0, authorityStart).find_first_of("/?#@") != std::string_view::npos)
        authorityStart = 0;
    else
        authorityStart += 3;
    const size_t authorityEnd = std::min(url.find_first_of("/?#", authorityStart), url.size());
    const size_t at = url.substr(0, authorityEnd).rfind('@');
    if (at == std::string_view::npos || at < authorityStart)
        return std::string(url);
    std::string masked(url.substr(0, authorityStart));
    masked.append(MaskedValue);
    masked.append(url.substr(at));
    return masked;
}

// The parts are complete before an output is written, so `url` may be the same string as one of
// them. The scheme and both flags are lost here.
void vtUrlSplitter(const std::string& url, std::string& host, std::string& port, std::string& data) {
    TUrlParts parts = splitUrl(url);
    host = std::move(parts.host);
    port = std::move(parts.port);
    data = std::move(parts.data);
}

std::string strReplace(const std::string& mit, const std::string& mire, const std::string& hol) {
    // An empty `mit` would be found again and again at the same place and the loop would not end.
    if (mit.empty() || mit.size() > hol.size())
        return hol;
    std::string outstr;
    size_t from = 0;
    for (size_t at = hol.find(mit); at != std::string::npos; at = hol.find(mit, from)) {
        if (outstr.empty())
            outstr.reserve(hol.size());
        outstr.append(hol, from, at - from);
        outstr.append(mire);
        // The search goes on behind the match in `hol`, so matches do not overlap: "aa" replaced
        // by "b" in "aaa" gives "ba".
        from = at + mit.size();
    }
    // `mit` is not empty, so a match would have moved `from` past 0; still 0 means there was none.
    if (from == 0)
        return hol;
    outstr.append(hol, from);
    return outstr;
}

void randomize(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    // The clock counts no leap seconds, so the remainder of a whole day is the time of day in UTC.
    const auto sinceEpoch = floor<milliseconds>(now.time_since_epoch()).count();
    constexpr int64_t kDay = 24LL * 60 * 60 * 1000;
    // The remainder is negative for times before 1970, so a day is added: -1 ms becomes 86399999.
    // The largest result fits 32 bits easily.
    RandSeed = static_cast<uint32_t>(((sinceEpoch % kDay) + kDay) % kDay);
}

void randomize() {
    randomize(std::chrono::system_clock::now());
}

namespace {
// The unit's start-up step: seed once, before main() and so before any window.
[[maybe_unused]] const bool seededAtStart = (randomize(), true);
} // namespace

namespace {

// Suites run on several threads at once draw from the one source.
std::mutex& randomMutex() {
    // Built at the first call, which the language does once even when threads arrive together.
    static std::mutex mutex;
    return mutex;
}

// Steps the state modulo 2^32, then scales it to the range by keeping the upper half of the
// product: state 2^31 with n = 26 gives 13. The result stays below n, and is 0 for n = 0. The
// caller must hold randomMutex.
uint32_t nextRandom(uint32_t n) {
    RandSeed = RandSeed * 134775813U + 1U;
    return static_cast<uint32_t>((static_cast<uint64_t>(RandSeed) * n) >> 32);
}

} // namespace

uint32_t randomInt(uint32_t n) {
    const std::lock_guard lock(randomMutex());
    return nextRandom(n);
}

std::string randomStringL(int32_t len) {
    std::string result;
    if (len <= 0)
        return result;
    result.reserve(static_cast<size_t>(len));
    // Held for the whole string, so its letters are consecutive draws. The loop calls nextRandom
    // and not randomInt, which would lock the same non-recursive mutex again.
    const std::lock_guard lock(randomMutex());
    for (int32_t i = 0; i < len; ++i)
        result.push_back(static_cast<char>('A' + nextRandom(26)));
    return result;
}

std::string randomString() {
    return randomStringL(10);
}

bool isCredentialHeaderLine(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return false;
    const std::string_view name = trimmedBlanks(line.substr(0, colon));
    return equalsIgnoreCase(name, "Authorization") || equalsIgnoreCase(name, "Proxy-Authorization");
}

std::string takeContentType(std::string& headers) {
    for (size_t at = 0; at < headers.size();) {
        // The last line may lack its line end; `end` is then the size of the text, and the step to
        // end + 1 finishes the loop.
        const size_t end = std::min(headers.find('\n', at), headers.size());
        const std::string_view line = std::string_view(headers).substr(at, end - at);
        if (startsWithIgnoreCase(line, "content-type:")) {
            std::string value(line.substr(13));
            value.erase(0, value.find_first_not_of(" \t"));
            // The '\r' of a CR LF line end goes with the blanks. A value of blanks alone ends up
            // empty, since npos + 1 is 0.
            value.erase(value.find_last_not_of(" \t\r") + 1);
            // Takes the line end along, so no blank line is left among the headers.
            headers.erase(at, std::min(end + 1, headers.size()) - at);
            return value;
        }
        at = end + 1;
    }
    return {};
}
