#include "tester/TTextView.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include <QFontDatabase>
#include <QLineEdit>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QSyntaxHighlighter>
#include <QTextCharFormat>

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

// CR LF and lone CR become LF, in place, moving whole spans between CRs.
void toLfBreaks(QString& text) {
    char16_t* const begin = reinterpret_cast<char16_t*>(text.data());
    char16_t* const end = begin + text.size();
    char16_t* in = std::find(begin, end, u'\r');
    char16_t* out = in;
    while (in < end) {
        *out++ = u'\n';
        ++in;
        if (in < end && *in == u'\n')
            ++in;
        char16_t* const next = std::find(in, end, u'\r');
        std::memmove(out, in, static_cast<size_t>(next - in) * sizeof(char16_t));
        out += next - in;
        in = next;
    }
    text.truncate(out - begin);
}

// The lines of `head` and `body` (one text, ended at its first zero byte) as a document
// holds them: joined by LF, with no break after the last line (a final break ends that
// line, it does not open another). Large texts make every extra buffer expensive, so
// the pieces are decoded straight into one string and the breaks mended in place.
QString toDocumentText(std::string_view head, std::string_view body) {
    QByteArrayView pieces[2] = {upToNul(head), {}};
    if (pieces[0].size() == static_cast<qsizetype>(head.size()))
        pieces[1] = upToNul(body);
    QStringDecoder decoder(QStringDecoder::System);
    QString text(decoder.requiredSpace(pieces[0].size() + pieces[1].size()), Qt::Uninitialized);
    QChar* out = text.data();
    for (const QByteArrayView piece : pieces)
        out = decoder.appendToBuffer(out, piece);
    text.truncate(out - text.constData());
    toLfBreaks(text);
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text;
}

// Appends `bytes` with CR LF in place of every LF.
void appendWithCrLf(std::string& result, const char* p, const char* const end) {
    while (p < end) {
        const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p));
        if (lf == nullptr) {
            result.append(p, end);
            return;
        }
        const char* const lineEnd = static_cast<const char*>(lf);
        result.append(p, lineEnd);
        result.append("\r\n", 2);
        p = lineEnd + 1;
    }
}

// A document's raw text (blocks separated by the paragraph separator) as lines each
// followed by CR LF. The raw text keeps every character as typed, non-breaking spaces too.
// Encoded in slices through a small buffer, so no second full-size copy is made.
std::string fromDocumentText(QString raw) {
    if (raw.isEmpty())
        return {};
    raw.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    const QStringView all(raw);
    const auto breaks = static_cast<size_t>(std::count(all.begin(), all.end(), QLatin1Char('\n')));
    std::string result;
    result.reserve(static_cast<size_t>(raw.size()) + breaks + 2);

    constexpr qsizetype Slice = 16 * 1024;
    QStringEncoder encoder(QStringEncoder::System);
    std::vector<char> buffer(static_cast<size_t>(encoder.requiredSpace(Slice)));
    for (qsizetype at = 0; at < all.size(); at += Slice) {
        const char* const end = encoder.appendToBuffer(buffer.data(), all.mid(at, Slice));
        appendWithCrLf(result, buffer.data(), end);
    }
    result.append("\r\n", 2);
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
    memo->setPlainText(toDocumentText(text, {}));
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
    setDocumentText(toDocumentText(head, body));
}

void TTextView::setDocumentText(const QString& documentText) {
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
