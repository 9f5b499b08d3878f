/*
 * Turns an XML body into indented UTF-8 text, a slice of time at a time, so that a window can stay
 * responsive while a large body is formatted. Pieces of the body are fed to a stream reader as it
 * runs short, and each token it returns is written to a buffer that the caller empties between
 * slices. Formatting ends at the end of the document, at the first error or at the output limit.
 * After that the closing note is either empty or a message to show in place of the text. The
 * function at the end runs all of this in one call.
 */
#include "tester/XmlFormat.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QXmlStreamReader>

namespace {

// The body's own declaration is shown as it was.
QString declaration(const QXmlStreamReader& reader) {
    QString data = QStringLiteral("version=\"%1\"").arg(reader.documentVersion());
    if (!reader.documentEncoding().isEmpty())
        data += QStringLiteral(" encoding=\"%1\"").arg(reader.documentEncoding());
    if (reader.isStandaloneDocument())
        data += QStringLiteral(" standalone=\"yes\"");
    return data;
}

QString tr(const char* text) {
    return QCoreApplication::translate("TFormattedBody", text);
}

// The reference that stands for `c` in text or in an attribute's value, or empty when `c`
// stands for itself.
std::string_view referenceFor(char16_t c, bool attribute) {
    switch (c) {
    case u'<':
        return "&lt;";
    case u'>':
        return "&gt;";
    case u'&':
        return "&amp;";
    case u'"':
        return "&quot;";
    // An XML parser turns a literal line break or tab in an attribute's value into a space, so one
    // that is still there came from a reference and must go out as one.
    case u'\n':
        return attribute ? "&#10;" : "";
    case u'\r':
        return attribute ? "&#13;" : "";
    case u'\t':
        return attribute ? "&#9;" : "";
    default:
        return "";
    }
}

// Tokens read between two looks at the clock.
constexpr int TokensPerLook = 512;

} // namespace

TXmlFormatter::TXmlFormatter(std::string_view body)
    : TXmlFormatter(TPackedBytes::TReader(body), body.empty()) {}

TXmlFormatter::TXmlFormatter(const TPackedBytes& body)
    : TXmlFormatter(TPackedBytes::TReader(body), body.empty()) {}

TXmlFormatter::TXmlFormatter(TPackedBytes::TReader body, bool empty)
    : Reader(std::make_unique<QXmlStreamReader>()), Body(std::move(body)), Empty(empty) {
    // Prefixes and namespace declarations are shown as written.
    Reader->setNamespaceProcessing(false);
    feed();
    // An empty body is finished from the start, so the first formatSome returns true without
    // reading.
    if (Empty) {
        Done = true;
        Failed = true;
    }
}

// Hands the next piece to the reader, which gets its own copy of the bytes; false means the body
// is used up.
bool TXmlFormatter::feed() {
    const std::string_view next = Body.next();
    if (next.empty())
        return false;
    Reader->addData(QByteArray(next.data(), static_cast<qsizetype>(next.size())));
    return true;
}

// Depth still counts the element being closed here, because writeToken lowers it afterwards; an
// end tag at depth 1 is therefore the root's.
void TXmlFormatter::readToken() {
    // The reader stops where what it was given ends, inside the root element; it goes on
    // with more.
    Reader->readNext();
    // When no piece is left the error stays, and formatSome reports a body that breaks off as not
    // well-formed.
    while (Reader->error() == QXmlStreamReader::PrematureEndOfDocumentError && feed())
        Reader->readNext();
    // After the root element it would take the end of what it was given for the end of the
    // body: it gets the rest.
    if (Reader->tokenType() == QXmlStreamReader::EndElement && Depth == 1)
        while (feed()) {
        }
}

TXmlFormatter::~TXmlFormatter() = default;

// The clock is read after each batch of tokens, so a slice may overrun its budget, but even a
// budget of zero makes progress.
bool TXmlFormatter::formatSome(std::chrono::milliseconds budget) {
    QElapsedTimer clock;
    clock.start();
    while (!Done) {
        for (int i = 0; i < TokensPerLook && !Done; ++i) {
            if (Reader->atEnd()) {
                Done = true;
                break;
            }
            readToken();
            if (Reader->hasError()) {
                ErrorLine = Reader->lineNumber();
                ErrorColumn = Reader->columnNumber();
                ErrorMessage = Reader->errorString();
                Failed = true;
                Done = true;
                break;
            }
            writeToken();
            // Checked after a whole token, so the output can pass the limit by that token's
            // length. An error beyond the cut is not seen.
            if (Written >= MaxOutputBytes) {
                Cut = true;
                Done = true;
            }
        }
        if (clock.elapsed() >= budget.count())
            break;
    }
    return Done;
}

// Written is not reset here: the output limit counts everything produced, not what waits in the
// buffer.
std::string TXmlFormatter::takeText() {
    std::string text;
    text.swap(Text);
    return text;
}

QString TXmlFormatter::closingNote() const {
    // Tested first, because an empty body also counts as failed but has no error position to show.
    if (Empty)
        return tr("The response has no body.");
    if (Failed)
        return tr("The response body is not well-formed XML.\nLine %1, column %2: %3")
            .arg(ErrorLine)
            .arg(ErrorColumn)
            .arg(ErrorMessage);
    return {};
}

void TXmlFormatter::append(QStringView text) {
    // Markup is mostly ASCII, which goes in as it is; the rest through the toolkit's encoder.
    const auto* firstWide =
        std::find_if(text.begin(), text.end(), [](QChar c) { return c.unicode() >= 0x80; });
    const size_t before = Text.size();
    for (const auto* c = text.begin(); c != firstWide; ++c)
        Text.push_back(static_cast<char>(c->unicode()));
    // From the first non-ASCII character on, the whole remainder is encoded: "aéb" copies one
    // byte, then adds three, and Written grows by 4.
    if (firstWide != text.end()) {
        const QByteArray rest = text.sliced(firstWide - text.begin()).toUtf8();
        Text.append(rest.constData(), static_cast<size_t>(rest.size()));
    }
    Written += Text.size() - before;
}

void TXmlFormatter::appendEscaped(QStringView text, bool attribute) {
    // Runs of plain characters go in whole, between the characters that need a reference.
    qsizetype runStart = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const std::string_view reference = referenceFor(text[i].unicode(), attribute);
        if (reference.empty())
            continue;
        // For "a<b" the run "a" goes in, then "&lt;", and the last run "b" after the loop: 6
        // bytes.
        append(text.sliced(runStart, i - runStart));
        Text.append(reference);
        Written += reference.size();
        runStart = i + 1;
    }
    append(text.sliced(runStart));
}

// A start tag stays open until the next token shows whether the element has content; if its end
// comes first, the tag closes as "/>".
void TXmlFormatter::closeStartTag() {
    if (InStartTag) {
        append(u">");
        InStartTag = false;
    }
}

void TXmlFormatter::newLine() {
    // Every item after the first starts a line; deep ones at the deepest indentation.
    if (WroteAnything)
        append(u"\r\n");
    // The cap keeps deeply nested input from spending the output limit on spaces.
    const int levels = std::min(Depth, MaxIndentLevels);
    Text.append(static_cast<size_t>(levels) * 2, ' ');
    Written += static_cast<size_t>(levels) * 2;
    WroteAnything = true;
}

void TXmlFormatter::writeToken() {
    // Text (and CDATA) keeps the markup that follows on its line, so mixed content reads as
    // written.
    const QXmlStreamReader& r = *Reader;
    switch (r.tokenType()) {
    case QXmlStreamReader::StartDocument:
        // The reader reports a document start even without a declaration; none is made up then.
        if (!r.documentVersion().isEmpty()) {
            newLine();
            append(QString(QStringLiteral("<?xml ") + declaration(r) + QStringLiteral("?>")));
        }
        break;
    case QXmlStreamReader::StartElement: {
        closeStartTag();
        if (!WroteText)
            newLine();
        WroteText = false;
        append(u"<");
        append(r.qualifiedName());
        for (const QXmlStreamAttribute& attribute : r.attributes()) {
            append(u" ");
            append(attribute.qualifiedName());
            append(u"=\"");
            appendEscaped(attribute.value(), true);
            append(u"\"");
        }
        InStartTag = true;
        ++Depth;
        break;
    }
    case QXmlStreamReader::EndElement:
        // Lowered before newLine, so that the end tag lines up with its start tag.
        --Depth;
        if (InStartTag) {
            append(u"/>");
            InStartTag = false;
        } else {
            if (!WroteText)
                newLine();
            append(u"</");
            append(r.qualifiedName());
            append(u">");
        }
        WroteText = false;
        break;
    // Whitespace between tags is dropped and leaves the start tag open, so "<a> </a>" becomes
    // "<a/>"; whitespace in CDATA is kept.
    case QXmlStreamReader::Characters:
        if (r.isCDATA()) {
            closeStartTag();
            append(u"<![CDATA[");
            append(r.text());
            append(u"]]>");
            WroteText = true;
        } else if (!r.isWhitespace()) {
            closeStartTag();
            appendEscaped(r.text(), false);
            WroteText = true;
        }
        break;
    case QXmlStreamReader::Comment:
        closeStartTag();
        if (!WroteText)
            newLine();
        WroteText = false;
        append(u"<!--");
        append(r.text());
        append(u"-->");
        break;
    case QXmlStreamReader::ProcessingInstruction:
        closeStartTag();
        if (!WroteText)
            newLine();
        WroteText = false;
        append(u"<?");
        append(r.processingInstructionTarget());
        if (!r.processingInstructionData().isEmpty()) {
            append(u" ");
            append(r.processingInstructionData());
        }
        append(u"?>");
        break;
    case QXmlStreamReader::DTD:
        newLine();
        append(r.text());
        break;
    // A reference the reader could not resolve is written back, and counts as text for the line
    // breaks.
    case QXmlStreamReader::EntityReference:
        closeStartTag();
        append(u"&");
        append(r.name());
        append(u";");
        WroteText = true;
        break;
    default:
        break;
    }
}

TFormattedBody formatXmlBody(std::string_view body) {
    TXmlFormatter formatter(body);
    while (!formatter.formatSome(std::chrono::milliseconds(1000))) {
    }
    TFormattedBody result;
    result.wellFormed = formatter.wellFormed();
    result.errorLine = formatter.errorLine();
    result.errorColumn = formatter.errorColumn();
    result.errorMessage = formatter.errorMessage();
    // Text formatted before an error is dropped in favour of the note.
    const QString note = formatter.closingNote();
    if (!note.isEmpty()) {
        result.text = note;
        return result;
    }
    const std::string text = formatter.takeText();
    result.text = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    result.text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    result.text += QLatin1Char('\n');
    return result;
}
