#include "tester/TTextView.h"

#include <cstring>
#include <functional>
#include <string_view>
#include <utility>

#include <QFontDatabase>
#include <QLineEdit>
#include <QSyntaxHighlighter>
#include <QTextCharFormat>
#include <QVariant>

#include "tester/ByteText.h"

namespace {

// A control's text ends at its first zero byte.
QByteArrayView upToNul(std::string_view text) {
    if (text.empty())
        return {};
    const void* nul = std::memchr(text.data(), 0, text.size());
    const size_t length =
        nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - text.data()) : text.size();
    return {text.data(), static_cast<qsizetype>(length)};
}

// Splits a text into the pieces a control holds: everything before its first zero byte.
std::pair<QByteArrayView, QByteArrayView> controlPieces(std::string_view head, std::string_view body) {
    const QByteArrayView first = upToNul(head);
    if (first.size() < static_cast<qsizetype>(head.size()))
        return {first, {}};
    return {first, upToNul(body)};
}

// A document of one empty block holds either no line or one empty line; the view marks
// which, and the mark holds until the document changes.
const char* const OneEmptyLineRevision = "zentrixOneEmptyLineRevision";

void setDocumentLines(QPlainTextEdit* edit, std::string_view head, std::string_view body,
                      const std::function<void(const QString&)>& setPlainText) {
    const auto [first, second] = controlPieces(head, body);
    const QString text = documentTextFromBytes({first.data(), static_cast<size_t>(first.size())},
                                               {second.data(), static_cast<size_t>(second.size())});
    setPlainText(text);
    const bool oneEmptyLine = text.isEmpty() && (!first.isEmpty() || !second.isEmpty());
    edit->document()->setProperty(OneEmptyLineRevision,
                                  oneEmptyLine ? QVariant(edit->document()->revision()) : QVariant());
}

std::string documentLines(const QPlainTextEdit* edit) {
    const QTextDocument* document = edit->document();
    const QString raw = document->toRawText();
    if (raw.isEmpty()) {
        const QVariant mark = document->property(OneEmptyLineRevision);
        return mark.isValid() && mark.toInt() == document->revision() ? std::string("\r\n") : std::string();
    }
    return bytesFromDocumentText(raw);
}

bool isXmlNameChar(QChar c) {
    return c.isLetterOrNumber() || c == QLatin1Char(':') || c == QLatin1Char('-') || c == QLatin1Char('_') ||
           c == QLatin1Char('.');
}

// Colours the header block of an HTTP request or response (start line, header names)
// and the XML that follows it (tags, attributes, values, comments).
class THttpXmlHighlighter final : public QSyntaxHighlighter {
public:
    explicit THttpXmlHighlighter(QObject* parent) : QSyntaxHighlighter(parent) {
        StartLine.setForeground(QColor(0x00, 0x00, 0x80));
        StartLine.setFontWeight(QFont::Bold);
        HeaderName.setForeground(QColor(0x80, 0x00, 0x00));
        Tag.setForeground(QColor(0x00, 0x00, 0xC0));
        AttributeName.setForeground(QColor(0xA0, 0x30, 0x00));
        AttributeValue.setForeground(QColor(0x00, 0x70, 0x00));
        Comment.setForeground(QColor(0x70, 0x70, 0x70));
        Comment.setFontItalic(true);
    }

protected:
    void highlightBlock(const QString& text) override {
        int state = previousBlockState();
        if (state == NotStarted) {
            if (isHttpStartLine(text)) {
                setFormat(0, static_cast<int>(text.size()), StartLine);
                setCurrentBlockState(HeaderBlock);
                return;
            }
            state = Body;
        }
        if (state == HeaderBlock) {
            if (text.isEmpty()) {
                setCurrentBlockState(Body);
                return;
            }
            const qsizetype colon = text.indexOf(QLatin1Char(':'));
            if (colon > 0)
                setFormat(0, static_cast<int>(colon + 1), HeaderName);
            setCurrentBlockState(HeaderBlock);
            return;
        }
        setCurrentBlockState(highlightXml(text, state));
    }

private:
    enum State { NotStarted = -1, HeaderBlock = 0, Body = 1, BodyInComment = 2, BodyInTag = 3 };

    static bool isHttpStartLine(const QString& text) {
        if (text.startsWith(QLatin1String("HTTP/")))
            return true;
        const qsizetype space = text.indexOf(QLatin1Char(' '));
        if (space <= 0)
            return false;
        for (qsizetype i = 0; i < space; ++i)
            if (!text[i].isUpper())
                return false;
        return text.indexOf(QLatin1String(" HTTP/"), space) > space;
    }

    void format(qsizetype start, qsizetype count, const QTextCharFormat& f) {
        setFormat(static_cast<int>(start), static_cast<int>(count), f);
    }

    int highlightXml(const QString& text, int state) {
        const qsizetype n = text.size();
        qsizetype i = 0;
        while (i < n) {
            if (state == BodyInComment) {
                const qsizetype end = text.indexOf(QLatin1String("-->"), i);
                if (end < 0) {
                    format(i, n - i, Comment);
                    return BodyInComment;
                }
                format(i, end + 3 - i, Comment);
                i = end + 3;
                state = Body;
            } else if (state == BodyInTag) {
                bool closed = false;
                i = highlightAttributes(text, i, closed);
                if (!closed)
                    return BodyInTag;
                state = Body;
            } else {
                const qsizetype lt = text.indexOf(QLatin1Char('<'), i);
                if (lt < 0)
                    return Body;
                if (QStringView(text).mid(lt, 4) == QLatin1String("<!--")) {
                    format(lt, 4, Comment);
                    i = lt + 4;
                    state = BodyInComment;
                    continue;
                }
                qsizetype j = lt + 1;
                if (j < n && (text[j] == QLatin1Char('/') || text[j] == QLatin1Char('?') ||
                              text[j] == QLatin1Char('!')))
                    ++j;
                while (j < n && isXmlNameChar(text[j]))
                    ++j;
                format(lt, j - lt, Tag);
                i = j;
                state = BodyInTag;
            }
        }
        return state;
    }

    // Attributes up to the end of a tag; `closed` tells whether the tag ended on this line.
    qsizetype highlightAttributes(const QString& text, qsizetype i, bool& closed) {
        const qsizetype n = text.size();
        while (i < n) {
            const QChar c = text[i];
            if (c == QLatin1Char('>')) {
                format(i, 1, Tag);
                closed = true;
                return i + 1;
            }
            if ((c == QLatin1Char('/') || c == QLatin1Char('?')) && i + 1 < n &&
                text[i + 1] == QLatin1Char('>')) {
                format(i, 2, Tag);
                closed = true;
                return i + 2;
            }
            if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
                const qsizetype close = text.indexOf(c, i + 1);
                const qsizetype end = close < 0 ? n : close + 1;
                format(i, end - i, AttributeValue);
                i = end;
            } else if (isXmlNameChar(c)) {
                qsizetype j = i;
                while (j < n && isXmlNameChar(text[j]))
                    ++j;
                format(i, j - i, AttributeName);
                i = j;
            } else {
                ++i;
            }
        }
        return i;
    }

    QTextCharFormat StartLine;
    QTextCharFormat HeaderName;
    QTextCharFormat Tag;
    QTextCharFormat AttributeName;
    QTextCharFormat AttributeValue;
    QTextCharFormat Comment;
};

} // namespace

std::string textOf(const QLineEdit* edit) {
    return bytesFromText(edit->text());
}

void setTextOf(QLineEdit* edit, const std::string& text) {
    const QByteArrayView bytes = upToNul(text);
    edit->setText(textFromBytes({bytes.data(), static_cast<size_t>(bytes.size())}));
}

std::string textOf(const QPlainTextEdit* memo) {
    return documentLines(memo);
}

void setTextOf(QPlainTextEdit* memo, const std::string& text) {
    setDocumentLines(memo, text, {}, [memo](const QString& lines) { memo->setPlainText(lines); });
}

TTextView::TTextView(QWidget* parent) : QPlainTextEdit(parent), Highlighter(new THttpXmlHighlighter(this)) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSize(9);
    setFont(font);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setTabStopDistance(4 * fontMetrics().horizontalAdvance(QLatin1Char(' ')));
    viewport()->setCursor(Qt::IBeamCursor);
    Highlighter->setDocument(document());
}

TTextView::~TTextView() = default;

void TTextView::setText(const std::string& text) {
    setText(text, {});
}

void TTextView::setText(std::string_view head, std::string_view body) {
    setDocumentLines(this, head, body, [this](const QString& lines) { setDocumentText(lines); });
}

void TTextView::setDocumentText(const QString& documentText) {
    const bool highlight = documentText.size() <= HighlightLimit;
    // Detach first: an attached highlighter would run over every inserted line.
    if (!highlight)
        Highlighter->setDocument(nullptr);
    setPlainText(documentText);
    if (highlight && Highlighter->document() == nullptr)
        Highlighter->setDocument(document());
    document()->setProperty(OneEmptyLineRevision, QVariant());
}

std::string TTextView::text() const {
    return documentLines(this);
}

void TTextView::clearLines() {
    clear();
    document()->setProperty(OneEmptyLineRevision, QVariant());
}

bool TTextView::isHighlighting() const {
    return Highlighter->document() != nullptr;
}
