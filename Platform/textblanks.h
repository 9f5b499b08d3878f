#pragma once

// Blanks around a protocol or configuration word: spaces and tabs, never line ends.

#include <cstddef>
#include <string_view>

/// `text` without the spaces and tabs at either end.
[[nodiscard]] constexpr std::string_view trimmedBlanks(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}
