#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <QString>

#include "Platform/packedbytes.h"

class QXmlStreamReader;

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

/// The same formatting step by step, linear in the body: indentation stops growing at
/// MaxIndentLevels (deeper lines start there), and the text stops at MaxOutputBytes.
class TXmlFormatter final {
public:
    /// `body` must outlive the formatter.
    explicit TXmlFormatter(std::string_view body);
    /// A body that may be packed, unpacked a piece at a time as the parser needs it.
    explicit TXmlFormatter(const TPackedBytes& body);
    ~TXmlFormatter();
    TXmlFormatter(const TXmlFormatter&) = delete;
    TXmlFormatter& operator=(const TXmlFormatter&) = delete;

    /// Formats on for about `budget`; true when it is done.
    bool formatSome(std::chrono::milliseconds budget);
    [[nodiscard]] bool isDone() const { return Done; }
    /// Whether the text stopped at the size limit.
    [[nodiscard]] bool isCut() const { return Cut; }
    [[nodiscard]] bool wellFormed() const { return Done && !Failed; }

    /// The formatted lines so far as UTF-8, each line ended by CR LF except the last one
    /// written; taken away by the call.
    [[nodiscard]] std::string takeText();
    /// Once done: the text that replaces the formatted lines (the error, the note that only
    /// the first part is shown), or empty.
    [[nodiscard]] QString closingNote() const;
    [[nodiscard]] qint64 errorLine() const { return ErrorLine; }
    [[nodiscard]] qint64 errorColumn() const { return ErrorColumn; }
    [[nodiscard]] QString errorMessage() const { return ErrorMessage; }

    static constexpr int MaxIndentLevels = 64;
    static constexpr size_t MaxOutputBytes = size_t{64} << 20;
    /// The body goes to the parser in pieces this long, which it decodes one at a time.
    static constexpr size_t FeedBytes = TPackedBytes::PieceBytes;

private:
    TXmlFormatter(TPackedBytes::TReader body, bool empty);
    /// Gives the parser the next piece of the body; false when it has had all of it.
    bool feed();
    void readToken();
    void writeToken();
    void closeStartTag();
    void newLine();
    void append(QStringView text);
    void appendEscaped(QStringView text, bool attribute);

    std::unique_ptr<QXmlStreamReader> Reader;
    TPackedBytes::TReader Body;
    std::string Text;
    size_t Written = 0;
    int Depth = 0;
    bool InStartTag = false;
    bool WroteText = false;
    bool WroteAnything = false;
    bool Done = false;
    bool Failed = false;
    bool Cut = false;
    bool Empty = false;
    qint64 ErrorLine = 0;
    qint64 ErrorColumn = 0;
    QString ErrorMessage;
};
