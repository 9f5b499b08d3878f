// The address splitter against an independent reading of the URL grammar. For every address
// the client would request (http or https or no scheme, no user information, a port of digits
// that fits), scheme, host, port and data must be what the grammar gives.
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>

#include "Finding.h"
#include "Library/unStrings.h"

namespace {

constexpr size_t MaxAddressLength = 512;

struct TReading {
    std::string scheme; // lower case; empty when none was written
    std::string host;
    std::string port;
    std::string data;
};

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// scheme "://", then the authority up to '/', '?' or '#', then the rest.
bool readAddress(const std::string& url, TReading& reading) {
    static const std::regex address(R"(^(?:([A-Za-z][A-Za-z0-9+.\-]*)://)?([^/?#]*)([\s\S]*)$)");
    static const std::regex authority(R"(^(?:[\s\S]*@)?(\[[^\]]*\]|[^:]*)(?::([0-9]*))?$)");
    std::smatch parts;
    if (!std::regex_match(url, parts, address))
        return false;
    reading.scheme = lower(parts[1].str());
    const std::string hostPort = parts[2].str();
    reading.data = parts[3].str();
    if (!reading.data.starts_with('/'))
        reading.data.insert(0, "/");
    std::smatch server;
    if (!std::regex_match(hostPort, server, authority))
        return false;
    reading.host = server[1].str();
    reading.port = server[2].str();
    if (reading.port.empty())
        reading.port = reading.scheme == "https" ? "443" : "80";
    return true;
}

bool isPortNumber(const std::string& port) {
    if (port.empty() || port.size() > 5)
        return false;
    for (const char c : port)
        if (c < '0' || c > '9')
            return false;
    return std::stoi(port) <= 65535;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The grammar's reading recurses per byte; addresses are short.
    if (size > MaxAddressLength)
        return 0;
    const std::string url(reinterpret_cast<const char*>(data), size);
    const TUrlParts parts = splitUrl(url);
    if (parts.foreignScheme || parts.hasUserInfo || !isPortNumber(parts.port))
        return 0; // the client refuses these before anything is sent
    TReading reading;
    if (!readAddress(url, reading))
        reportFinding("the splitter accepts an address outside the grammar", url);
    if (parts.scheme != reading.scheme)
        reportFinding("scheme differs from the grammar's", url);
    if (parts.host != reading.host)
        reportFinding("host differs from the grammar's", url);
    if (parts.port != reading.port)
        reportFinding("port differs from the grammar's", url);
    if (parts.data != reading.data)
        reportFinding("path differs from the grammar's", url);
    return 0;
}
