#include "LogText.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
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

std::string httpDate() {
    // Day and month names in English whatever the locale, as HTTP asks.
    static constexpr std::array<const char*, 7> days{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts{};
    gmtime_r(&now, &parts);
    std::array<char, 40> text{};
    const int length = std::snprintf(text.data(), text.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                                     days.at(static_cast<size_t>(parts.tm_wday)), parts.tm_mday,
                                     months.at(static_cast<size_t>(parts.tm_mon)), parts.tm_year + 1900,
                                     parts.tm_hour, parts.tm_min, parts.tm_sec);
    return std::string(text.data(), static_cast<size_t>(std::max(length, 0)));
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
