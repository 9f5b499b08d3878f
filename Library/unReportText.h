#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Texts of the reports that zentrix-cli and the window write. Every text goes out as UTF-8: a
// byte that is no part of a UTF-8 character is written as \xHH (two upper-case hex digits), and
// so is each byte of a character the output cannot hold.

/// What a terminal shows as text: no control characters, C1 included (some terminals act on them).
[[nodiscard]] bool isPrintable(uint32_t c);

/// `bytes` with every byte that is not UTF-8, and every byte of a character `keep` refuses,
/// written as \xHH.
[[nodiscard]] std::string escapedText(std::string_view bytes, bool (*keep)(uint32_t));

/// `bytes` fit for a terminal: each line escaped (control characters as \xHH), the line ends
/// (LF, CR LF) and tabs kept.
[[nodiscard]] std::string terminalText(std::string_view bytes);

/// `text` as a JSON string literal, quotes included.
[[nodiscard]] std::string jsonString(const std::string& text);
/// `text` fit for an XML attribute or text: markup escaped, characters XML 1.0 cannot hold
/// written as \xHH.
[[nodiscard]] std::string xmlEscaped(const std::string& text);

/// `text` cut to at most `limit` bytes without splitting a UTF-8 character.
[[nodiscard]] std::string cutBetweenCharacters(const std::string& text, size_t limit);
