#pragma once

// The bytes of a request target that go out percent-encoded: controls, the blank and every byte
// beyond ASCII. The HTTP layer sends an object so, and a copied curl command must name it so.

#include <string>
#include <string_view>

/// `text` with every byte at or below 0x20 and from 0x7F on written as %HH (upper-case hex).
[[nodiscard]] inline std::string percentEncodedUnsafe(std::string_view text) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F) {
            out += '%';
            out += Hex[c >> 4];
            out += Hex[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}
