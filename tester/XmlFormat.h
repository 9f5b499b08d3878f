#pragma once

#include <string_view>

#include <QString>

/// A response body as the Formatted tab shows it: XML indented by two spaces, or, for a
/// body that is not well-formed XML, where the first error is and what it is.
struct TFormattedBody {
    bool wellFormed = false;
    /// Lines ended by LF.
    QString text;
    /// Where the first error was found (line from 1) and what it is; 0 and empty when none.
    qint64 errorLine = 0;
    qint64 errorColumn = 0;
    QString errorMessage;
};

/// Parses `body` (bytes as received; the XML declaration or a byte order mark says the
/// encoding) and writes it again with indentation. Text, comments, CDATA and processing
/// instructions are kept; whitespace between elements is replaced by the indentation.
[[nodiscard]] TFormattedBody formatXmlBody(std::string_view body);
