/*
 * Formats the current time as UTC and filters text byte by byte, each into a new string with no
 * shared state.
 */
#include "LogText.h"

#include <chrono>
#include <ctime>

namespace gatewaysim {

std::string utcTimestamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return std::string(text, length);
}

std::string printableForLog(std::string_view text, size_t limit) {
    std::string out;
    for (const char c : text.substr(0, limit)) {
        // A space turns into '?' too, and bytes from 0x80 up fail the test whether char is signed
        // or not.
        out.push_back(c > ' ' && c < 0x7f ? c : '?');
    }
    if (text.size() > limit) {
        out.append("...");
    }
    return out;
}

} // namespace gatewaysim
