#include "Library/unStrings.h"

#include <string_view>

#include "Platform/textcase.h"

uint32_t RandSeed = 0;

std::string leftstr(const std::string& s, int32_t num) {
    if (num <= 0)
        return {};
    return s.substr(0, static_cast<size_t>(num));
}

std::string chopfront(const std::string& s, int32_t num) {
    if (num <= 0)
        return s;
    if (static_cast<size_t>(num) >= s.size())
        return {};
    return s.substr(static_cast<size_t>(num));
}

void vtUrlSplitter(const std::string& url, std::string& host, std::string& port, std::string& data) {
    std::string downurl = url;
    bool https = false;
    if (startsWithIgnoreCase(downurl, "http://")) {
        downurl = chopfront(downurl, 7);
    } else if (startsWithIgnoreCase(downurl, "https://")) {
        https = true;
        downurl = chopfront(downurl, 8);
    }

    std::string hostpart;
    std::string datapart;
    if (const size_t slash = downurl.find('/'); slash != std::string::npos) {
        hostpart = downurl.substr(0, slash);
        datapart = downurl.substr(slash);
    } else {
        hostpart = downurl;
        datapart.assign(1, '/');
    }

    if (const size_t colon = hostpart.find(':'); colon != std::string::npos) {
        host = hostpart.substr(0, colon);
        port = hostpart.substr(colon + 1);
    } else {
        host = hostpart;
        port = std::string(https ? "443" : "80");
    }
    data = datapart;
}

std::string strReplace(const std::string& mit, const std::string& mire, const std::string& hol) {
    if (mit.empty() || mit.size() > hol.size())
        return hol;
    std::string outstr;
    size_t from = 0;
    for (size_t at = hol.find(mit); at != std::string::npos; at = hol.find(mit, from)) {
        if (outstr.empty())
            outstr.reserve(hol.size());
        outstr.append(hol, from, at - from);
        outstr.append(mire);
        from = at + mit.size();
    }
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
    RandSeed = static_cast<uint32_t>(((sinceEpoch % kDay) + kDay) % kDay);
}

void randomize() {
    randomize(std::chrono::system_clock::now());
}

namespace {
// The unit's start-up step: seed once, before main() and so before any window.
[[maybe_unused]] const bool seededAtStart = (randomize(), true);
} // namespace

uint32_t randomInt(uint32_t n) {
    RandSeed = RandSeed * 134775813U + 1U;
    return static_cast<uint32_t>((static_cast<uint64_t>(RandSeed) * n) >> 32);
}

std::string randomStringL(int32_t len) {
    std::string result;
    if (len <= 0)
        return result;
    result.reserve(static_cast<size_t>(len));
    for (int32_t i = 0; i < len; ++i)
        result.push_back(static_cast<char>('A' + randomInt(26)));
    return result;
}

std::string randomString() {
    return randomStringL(10);
}
