#include "tester/TTextView.h"

#include <algorithm>
#include <cstring>

#include <QFontDatabase>
#include <QLineEdit>
#include <QSyntaxHighlighter>
#include <QTextCharFormat>

namespace {

// A control's text ends at its first zero byte.
QByteArrayView upToNul(const std::string& text) {
    const void* nul = std::memchr(text.data(), 0, text.size());
    const size_t length =
        nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - text.data()) : text.size();
    return {text.data(), static_cast<qsizetype>(length)};
}

// CR LF and lone CR become LF, copying whole spans between CRs.
std::string withLfBreaks(QByteArrayView bytes) {
    std::string result;
    result.reserve(static_cast<size_t>(bytes.size()));
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    while (p < end) {
        const void* cr = std::memchr(p, '\r', static_cast<size_t>(end - p));
        if (cr == nullptr) {
            result.append(p, end);
            break;
        }
        const char* at = static_cast<const char*>(cr);
        result.append(p, at);
        result.push_back('\n');
        p = at + 1;
        if (p < end && *p == '\n')
            ++p;
    }
    return result;
}

// The lines of `text` as a document holds them: joined by LF, with no break after the
// last line (a final break ends that line, it does not open another).
QString toDocumentText(const std::string& text) {
    QByteArrayView bytes = upToNul(text);
    std::string normalized;
    if (std::memchr(bytes.data(), '\r', static_cast<size_t>(bytes.size())) != nullptr) {
        normalized = withLfBreaks(bytes);
        bytes = QByteArrayView(normalized.data(), static_cast<qsizetype>(normalized.size()));
    }
    if (!bytes.isEmpty() && bytes.back() == '\n')
        bytes.chop(1);
    return QString::fromLocal8Bit(bytes);
}

// A document's raw text (blocks separated by the paragraph separator) as lines each
// followed by CR LF. The raw text keeps every character as typed, non-breaking spaces too.
std::string fromDocumentText(QString raw) {
    if (raw.isEmpty())
        return {};
    raw.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    const QByteArray bytes = raw.toLocal8Bit();
    raw = QString();
    const char* p = bytes.constData();
    const char* const end = p + bytes.size();
    const auto breaks = static_cast<size_t>(std::count(p, end, '\n'));
    std::string result;
    result.reserve(static_cast<size_t>(bytes.size()) + breaks + 2);
    while (true) {
        const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p));
        const char* lineEnd = lf != nullptr ? static_cast<const char*>(lf) : end;
        result.append(p, lineEnd);
        result.append("\r\n", 2);
        if (lf == nullptr)
            break;
        p = lineEnd + 1;
    }
    return result;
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
    return edit->text().toLocal8Bit().toStdString();
}

void setTextOf(QLineEdit* edit, const std::string& text) {
    edit->setText(QString::fromLocal8Bit(upToNul(text)));
}

std::string textOf(const QPlainTextEdit* memo) {
    return fromDocumentText(memo->document()->toRawText());
}

void setTextOf(QPlainTextEdit* memo, const std::string& text) {
    memo->setPlainText(toDocumentText(text));
}

TTextView::TTextView(QWidget* parent) : QPlainTextEdit(parent), Highlighter(new THttpXmlHighlighter(this)) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSize(9);
    setFont(font);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    viewport()->setCursor(Qt::IBeamCursor);
    Highlighter->setDocument(document());
}

TTextView::~TTextView() = default;

void TTextView::setText(const std::string& text) {
    const QString documentText = toDocumentText(text);
    const bool highlight = documentText.size() <= HighlightLimit;
    // Detach first: an attached highlighter would run over every inserted line.
    if (!highlight)
        Highlighter->setDocument(nullptr);
    setPlainText(documentText);
    if (highlight && Highlighter->document() == nullptr)
        Highlighter->setDocument(document());
}

std::string TTextView::text() const {
    return fromDocumentText(document()->toRawText());
}

void TTextView::clearLines() {
    clear();
}

bool TTextView::isHighlighting() const {
    return Highlighter->document() != nullptr;
}
