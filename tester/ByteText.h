#pragma once

#include <string>
#include <string_view>

#include <QString>
#include <QStringView>

// The window's texts are bytes; Qt's are UTF-16. These conversions lose no byte: what is
// not valid UTF-8 is held as one lone surrogate per byte (U+DC00 + the byte), which the
// controls show as a replacement glyph and which turns back into that very byte.

/// `bytes` as Qt text, every byte kept.
[[nodiscard]] QString textFromBytes(std::string_view bytes);

/// The bytes that textFromBytes was given; a lone surrogate that stands for no byte becomes
/// U+FFFD.
[[nodiscard]] std::string bytesFromText(QStringView text);

/// The lines of `head` followed by `body` as a plain text document holds them: split at
/// CR LF, CR or LF, joined by LF, without a break after the last line. Characters that a
/// document would take as a break of its own (U+2028, U+2029 and its frame marks) are held
/// as their bytes, so they stay part of their line.
[[nodiscard]] QString documentTextFromBytes(std::string_view head, std::string_view body);

/// A document's raw text (blocks separated by U+2029) as bytes, every line followed by CR LF.
[[nodiscard]] std::string bytesFromDocumentText(QStringView raw);
