#pragma once

// Reading UTF-8 strictly: what a server or a file sends is checked, never trusted.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

/// The character of UTF-8 `text` at `pos`, advancing `pos` past it; none, with `pos` unchanged,
/// for bytes that are not UTF-8 (a cut or stray sequence, overlong forms, surrogates, beyond
/// U+10FFFF).
[[nodiscard]] std::optional<uint32_t> nextUtf8(std::string_view text, std::size_t& pos);

/// Whether all of `text` is UTF-8 as nextUtf8 reads it.
[[nodiscard]] bool isValidUtf8(std::string_view text);

/// Whether XML 1.0 allows the character `c` in a document.
[[nodiscard]] constexpr bool isXmlChar(uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}
