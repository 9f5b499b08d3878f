#include "tester/TTextView.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include <QAction>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QVariant>

#include "tester/ByteText.h"
#include "tester/LargeBlocks.h"
#include "tester/LineBreaks.h"
#include "tester/ViewColours.h"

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

std::string_view view(QByteArrayView bytes) {
    return {bytes.data(), static_cast<size_t>(bytes.size())};
}

// Splits a text into the pieces a control holds: everything before its first zero byte.
std::pair<std::string_view, std::string_view> controlPieces(std::string_view head, std::string_view body) {
    const std::string_view first = view(upToNul(head));
    if (first.size() < head.size())
        return {first, {}};
    return {first, view(upToNul(body))};
}

// A document of one empty block holds either no line or one empty line; the memo marks
// which, and the mark holds until the document changes.
const char* const OneEmptyLineRevision = "zentrixOneEmptyLineRevision";

void setMemoLines(QPlainTextEdit* memo, std::string_view text) {
    const auto [first, second] = controlPieces(text, {});
    const QString lines = documentTextFromBytes(first, second);
    memo->setPlainText(lines);
    const bool oneEmptyLine = lines.isEmpty() && !first.empty();
    memo->document()->setProperty(OneEmptyLineRevision,
                                  oneEmptyLine ? QVariant(memo->document()->revision()) : QVariant());
}

std::string memoLines(const QPlainTextEdit* memo) {
    const QTextDocument* document = memo->document();
    const QString raw = document->toRawText();
    if (raw.isEmpty()) {
        const QVariant mark = document->property(OneEmptyLineRevision);
        return mark.isValid() && mark.toInt() == document->revision() ? std::string("\r\n") : std::string();
    }
    return bytesFromDocumentText(raw);
}

// The clipboard format that carries a copy's bytes exactly; the text format carries what other
// programs can read.
const QString BytesMimeType = QStringLiteral("application/x-zentrix-bytes");

// The indicators that colour the HTTP header block (the lexer sees only XML) and the find bar's
// matches.
constexpr int StartLineIndicator = 10;
constexpr int HeaderNameIndicator = 11;
// The header block is short; a body without one is not searched far for it.
constexpr size_t HeaderBlockLimit = size_t{64} * 1024;
// Room the component needs beyond its text: it ends the text with a zero byte when it is read
// in one run, and with a gap of one byte left it would grow (copy) the whole document for it.
constexpr size_t GapBytes = 2;
// How long a text may go in before the window's events are handled again.
constexpr qint64 SliceMilliseconds = 40;

// Runs the caller's work between slices every SliceMilliseconds.
class TSliceClock final {
public:
    explicit TSliceClock(const TTextView::BetweenSlices& betweenSlices) : BetweenSlices(betweenSlices) {
        SinceEvents.start();
    }
    void breathe() {
        if (BetweenSlices && SinceEvents.elapsed() >= SliceMilliseconds) {
            BetweenSlices();
            SinceEvents.restart();
        }
    }

private:
    const TTextView::BetweenSlices& BetweenSlices;
    QElapsedTimer SinceEvents;
};

bool isHttpStartLine(std::string_view line) {
    if (line.starts_with("HTTP/"))
        return true;
    const size_t space = line.find(' ');
    if (space == 0 || space == std::string_view::npos)
        return false;
    for (size_t i = 0; i < space; ++i)
        if (line[i] < 'A' || line[i] > 'Z')
            return false;
    return line.find(" HTTP/", space) != std::string_view::npos;
}

long colour(const QColor& c) {
    // The component takes colours as 0xBBGGRR.
    return c.red() | (c.green() << 8) | (c.blue() << 16);
}

} // namespace

std::string textOf(const QLineEdit* edit) {
    return bytesFromText(edit->text());
}

void setTextOf(QLineEdit* edit, const std::string& text) {
    edit->setText(textFromBytes(view(upToNul(text))));
}

std::string textOf(const QPlainTextEdit* memo) {
    return memoLines(memo);
}

void setTextOf(QPlainTextEdit* memo, const std::string& text) {
    setMemoLines(memo, text);
}

std::string textOf(const TTextView* view) {
    return view->text();
}

void setTextOf(TTextView* view, const std::string& text) {
    view->setText(text);
}

TTextView::TTextView(QWidget* parent) : QsciScintilla(parent) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Asked for by its pitch too: the system's fixed font is only a family name, which a
    // machine may map to a proportional font.
    font.setFixedPitch(true);
    font.setStyleHint(QFont::Monospace);
    font.setPointSize(9);
    auto* lexer = new QsciLexerXML(this);
    lexer->setDefaultFont(font);
    lexer->setFont(font, -1);
    lexer->setFoldCompact(false);
    setUtf8(true);
    setLexer(lexer);
    setFont(font);
    QWidget::setFont(font); // what the window and its tools ask the view for
    for (int margin = 0; margin < 5; ++margin)
        setMarginWidth(margin, 0);
    setEolMode(EolWindows);
    setWrapMode(WrapNone);
    setTabWidth(4);
    SendScintilla(SCI_SETPASTECONVERTENDINGS, 1UL);
    resumeIdleStyling();
    SendScintilla(SCI_SETSCROLLWIDTH, 1UL);
    SendScintilla(SCI_SETSCROLLWIDTHTRACKING, 1UL);
    for (const int indicator : {StartLineIndicator, HeaderNameIndicator})
        SendScintilla(SCI_INDICSETSTYLE, static_cast<unsigned long>(indicator),
                      static_cast<long>(INDIC_TEXTFORE));
    applyColours();
    releaseWindowKeys();
}

void TTextView::applyColours() {
    // The lexer's own colours are meant for white paper; a dark palette gets a set of its own.
    const TViewColours& colours = viewColoursFor(palette());
    QsciLexer* own = lexer();
    own->setDefaultPaper(colours.paper);
    own->setDefaultColor(colours.text);
    own->setPaper(colours.paper, -1);
    own->setColor(colours.text, -1);
    // The colour set names the XML lexer's styles; another lexer keeps its own colours.
    if (qobject_cast<QsciLexerXML*>(own) != nullptr)
        for (const auto& [style, foreground] : colours.styles)
            own->setColor(foreground, style);
    setPaper(colours.paper);
    setColor(colours.text);
    // The default style colours the room after the text and what no lexer style covers.
    SendScintilla(SCI_STYLESETBACK, static_cast<unsigned long>(STYLE_DEFAULT), colour(colours.paper));
    SendScintilla(SCI_STYLESETFORE, static_cast<unsigned long>(STYLE_DEFAULT), colour(colours.text));
    setCaretForegroundColor(colours.text);
    setMarginsBackgroundColor(colours.margin);
    setMarginsForegroundColor(colours.marginText);
    setFoldMarginColors(colours.margin, colours.margin);
    setSelectionBackgroundColor(palette().color(QPalette::Active, QPalette::Highlight));
    setSelectionForegroundColor(palette().color(QPalette::Active, QPalette::HighlightedText));
    for (const auto& [indicator, foreground] :
         {std::pair{StartLineIndicator, colours.startLine}, {HeaderNameIndicator, colours.headerName}})
        SendScintilla(SCI_INDICSETFORE, static_cast<unsigned long>(indicator), colour(foreground));
}

void TTextView::useYamlLexer() {
    QsciLexer* previous = lexer();
    auto* yaml = new QsciLexerYAML(this);
    yaml->setDefaultFont(font());
    yaml->setFont(font(), -1);
    setLexer(yaml);
    delete previous;
    applyColours();
}

void TTextView::changeEvent(QEvent* event) {
    QsciScintilla::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        applyColours();
}

TTextView::~TTextView() = default;

void TTextView::releaseWindowKeys() {
    // The window's own shortcuts win over the component's bindings of the same keys.
    for (const QKeyCombination combination :
         {Qt::CTRL | Qt::Key_L, Qt::CTRL | Qt::Key_F, Qt::CTRL | Qt::Key_S, QKeyCombination(Qt::Key_F3),
          Qt::SHIFT | Qt::Key_F3, Qt::CTRL | Qt::Key_Return, Qt::CTRL | Qt::Key_Enter,
          Qt::CTRL | Qt::Key_PageUp, Qt::CTRL | Qt::Key_PageDown}) {
        const int key = combination.toCombined();
        while (QsciCommand* command = standardCommands()->boundTo(key)) {
            if (command->key() == key)
                command->setKey(0);
            else
                command->setAlternateKey(0);
        }
    }
}

void TTextView::setText(const QString& text) {
    setPlainText(text);
}

void TTextView::setText(const std::string& text) {
    setText(text, std::string_view());
}

void TTextView::setText(std::string_view head, std::string_view body, const BetweenSlices& betweenSlices) {
    const std::pair<std::string_view, std::string_view> shown = controlPieces(head, body);
    replaceBytes(
        crLfSize(shown.first, shown.second),
        [shown](const PieceWriter& write) {
            write(shown.first);
            write(shown.second);
        },
        betweenSlices);
}

void TTextView::setText(std::string_view head, const TPackedBytes& body, const BetweenSlices& betweenSlices) {
    const std::string_view first = view(upToNul(head));
    const bool bodyShown = first.size() == head.size();
    // The body is unpacked twice, piece by piece: once to measure what the document will
    // hold, once to fill it.
    TSliceClock clock(betweenSlices);
    const auto bodyPieces = [&](const PieceWriter& write) {
        if (!bodyShown)
            return;
        TPackedBytes::TReader reader(body);
        for (std::string_view piece = reader.next(); !piece.empty(); piece = reader.next()) {
            const std::string_view kept = view(upToNul(piece));
            write(kept);
            if (kept.size() < piece.size())
                return;
        }
    };
    size_t size = crLfSize(first, {});
    bodyPieces([&](std::string_view piece) {
        size += crLfPieceSize(piece);
        clock.breathe();
    });
    replaceBytes(
        size,
        [&](const PieceWriter& write) {
            write(first);
            bodyPieces(write);
        },
        betweenSlices);
}

void TTextView::replaceBytes(size_t crLfBytes, const TextPieces& pieces, const BetweenSlices& betweenSlices) {
    const bool wasReadOnly = isReadOnly();
    const bool wasModified = isModified();
    const int linesBefore = lines();
    setReadOnly(false);
    SendScintilla(SCI_SETUNDOCOLLECTION, 0UL);
    // The component tells its listeners of every insertion, and one of them (the accessibility
    // bridge) counts the characters of the whole document each time: the text goes in unheard,
    // and the listeners hear of the change once, when it is in. Nothing is styled in the
    // background meanwhile, which would only slow the filling down.
    const auto eventMask = static_cast<unsigned long>(SendScintilla(SCI_GETMODEVENTMASK));
    SendScintilla(SCI_SETMODEVENTMASK, 0UL);
    SendScintilla(SCI_SETIDLESTYLING, static_cast<unsigned long>(SC_IDLESTYLING_NONE));
    SendScintilla(SCI_CLEARALL);
    // Room for the whole text at once: growing a large document step by step copies it again
    // and again.
    Filling = true;
    allocate(crLfBytes + GapBytes, betweenSlices);

    TSliceClock clock(betweenSlices);
    TCrLfWriter writer;
    std::string slice;
    slice.reserve(SliceBytes + SliceBytes / 2 + 2);
    const auto flush = [&] {
        SendScintilla(SCI_APPENDTEXT, static_cast<unsigned long>(slice.size()), slice.data());
        slice.clear();
        clock.breathe();
    };
    pieces([&](std::string_view piece) {
        for (size_t at = 0; at < piece.size(); at += SliceBytes) {
            writer.write(piece.substr(at, SliceBytes), slice);
            flush();
        }
    });
    writer.finish(slice);
    flush();
    Filling = false;

    SendScintilla(SCI_SETMODEVENTMASK, eventMask);
    resumeIdleStyling();
    SendScintilla(SCI_EMPTYUNDOBUFFER);
    SendScintilla(SCI_SETUNDOCOLLECTION, 1UL);
    SendScintilla(SCI_GOTOPOS, 0UL);
    markHeaderBlock();
    updateLineNumberWidth();
    setModified(wasModified);
    setReadOnly(wasReadOnly);
    Q_EMIT textChanged();
    if (lines() != linesBefore)
        Q_EMIT linesChanged();
}

void TTextView::pauseIdleStyling() {
    SendScintilla(SCI_SETIDLESTYLING, static_cast<unsigned long>(SC_IDLESTYLING_NONE));
}

void TTextView::resumeIdleStyling() {
    // Styling goes on in idle time, so a jump into a large document never waits for it.
    SendScintilla(SCI_SETIDLESTYLING, static_cast<unsigned long>(SC_IDLESTYLING_ALL));
}

void TTextView::allocate(size_t size, const BetweenSlices& betweenSlices) {
    if (size < TPreparedBlocks::LargeBlockBytes) {
        SendScintilla(SCI_ALLOCATE, static_cast<unsigned long>(size));
        return;
    }
    // The component keeps the text and its styles in one block each.
    TPreparedBlocks blocks(2, size);
    while (betweenSlices && !blocks.ready()) {
        betweenSlices();
        std::this_thread::sleep_for(std::chrono::milliseconds(SliceMilliseconds / 4));
    }
    const TPreparedBlocks::TOffer offer(blocks);
    SendScintilla(SCI_ALLOCATE, static_cast<unsigned long>(size));
}

void TTextView::appendCrLfText(std::string_view text) {
    if (text.empty())
        return;
    const bool wasReadOnly = isReadOnly();
    setReadOnly(false);
    SendScintilla(SCI_SETUNDOCOLLECTION, 0UL);
    // The component reports every insertion to the accessibility layer with the number of
    // characters before it, counted from the start: a large document appended to slice by
    // slice would be counted again and again. The change is signalled once, below.
    const long events = SendScintilla(SCI_GETMODEVENTMASK);
    SendScintilla(SCI_SETMODEVENTMASK, 0UL);
    SendScintilla(SCI_APPENDTEXT, static_cast<unsigned long>(text.size()), text.data());
    SendScintilla(SCI_SETMODEVENTMASK, static_cast<unsigned long>(events));
    SendScintilla(SCI_SETUNDOCOLLECTION, 1UL);
    updateLineNumberWidth();
    setReadOnly(wasReadOnly);
    Q_EMIT textChanged();
}

void TTextView::reserve(size_t bytes) {
    allocate(bytes, {});
}

void TTextView::markHeaderBlock() {
    const std::string_view all = bytes();
    const std::string_view text = all.substr(0, std::min(all.size(), HeaderBlockLimit));
    size_t lineEnd = text.find("\r\n");
    if (lineEnd == std::string_view::npos || !isHttpStartLine(text.substr(0, lineEnd)))
        return;
    const auto fill = [this](int indicator, size_t from, size_t length) {
        SendScintilla(SCI_SETINDICATORCURRENT, static_cast<unsigned long>(indicator));
        SendScintilla(SCI_INDICATORFILLRANGE, static_cast<unsigned long>(from), static_cast<long>(length));
    };
    fill(StartLineIndicator, 0, lineEnd);
    for (size_t lineStart = lineEnd + 2; lineStart < text.size(); lineStart = lineEnd + 2) {
        lineEnd = text.find("\r\n", lineStart);
        if (lineEnd == std::string_view::npos || lineEnd == lineStart)
            break; // the empty line ends the block
        const size_t colon = text.find(':', lineStart);
        if (colon != std::string_view::npos && colon > lineStart && colon < lineEnd)
            fill(HeaderNameIndicator, lineStart, colon + 1 - lineStart);
    }
}

std::string_view TTextView::bytes() const {
    const auto length = static_cast<size_t>(SendScintilla(SCI_GETLENGTH));
    if (length == 0)
        return {};
    // Gathers the text into one run (moving the editing gap to the end), then points at it.
    const auto* data = static_cast<const char*>(SendScintillaPtrResult(SCI_GETCHARACTERPOINTER));
    return {data, length};
}

std::string TTextView::text() const {
    const std::string_view all = view(upToNul(bytes()));
    std::string result;
    result.reserve(all.size() + 2);
    TCrLfWriter writer;
    writer.write(all, result);
    writer.finish(result);
    return result;
}

void TTextView::clearLines() {
    setText(std::string_view(), std::string_view());
}

QString TTextView::toPlainText() const {
    return documentTextFromBytes(text(), {});
}

void TTextView::setPlainText(const QString& text) {
    setText(bytesFromText(text));
}

QString TTextView::selectedText() const {
    const auto from = static_cast<size_t>(SendScintilla(SCI_GETSELECTIONSTART));
    const auto to = static_cast<size_t>(SendScintilla(SCI_GETSELECTIONEND));
    return textFromBytes(bytes().substr(from, to - from));
}

bool TTextView::wordWrap() const {
    return wrapMode() != WrapNone;
}

void TTextView::setWordWrap(bool wrap) {
    setWrapMode(wrap ? WrapWord : WrapNone);
}

void TTextView::setLineNumbers(bool shown) {
    if (shown == LineNumbers)
        return;
    LineNumbers = shown;
    setMarginLineNumbers(0, shown);
    if (shown)
        connect(this, &QsciScintilla::linesChanged, this, &TTextView::updateLineNumberWidth);
    else
        disconnect(this, &QsciScintilla::linesChanged, this, &TTextView::updateLineNumberWidth);
    updateLineNumberWidth();
}

void TTextView::updateLineNumberWidth() {
    if (!LineNumbers) {
        setMarginWidth(0, 0);
        return;
    }
    const QString widest(static_cast<qsizetype>(QString::number(std::max(lines(), 1)).size()) + 1,
                         QLatin1Char('9'));
    setMarginWidth(0, widest);
}

void TTextView::setXmlFolding(bool on) {
    if (on == XmlFolding)
        return;
    XmlFolding = on;
    SendScintilla(SCI_SETPROPERTY, "fold", on ? "1" : "0");
    if (on) {
        setFolding(BoxedTreeFoldStyle, 2);
    } else {
        // Unfold first: a folded part must not stay hidden without the margin to open it.
        SendScintilla(SCI_FOLDALL, static_cast<unsigned long>(SC_FOLDACTION_EXPAND));
        setFolding(NoFoldStyle, 2);
        setMarginWidth(2, 0);
    }
    recolor();
}

QMenu* TTextView::createStandardContextMenu() {
    QMenu* menu = QsciScintilla::createStandardContextMenu();
    menu->addSeparator();
    QAction* numbers = menu->addAction(tr("Line numbers"));
    numbers->setObjectName(QStringLiteral("actionLineNumbers"));
    numbers->setCheckable(true);
    numbers->setChecked(LineNumbers);
    connect(numbers, &QAction::toggled, this, &TTextView::setLineNumbers);
    QAction* folding = menu->addAction(tr("Fold XML"));
    folding->setObjectName(QStringLiteral("actionXmlFolding"));
    folding->setCheckable(true);
    folding->setChecked(XmlFolding);
    connect(folding, &QAction::toggled, this, &TTextView::setXmlFolding);
    return menu;
}

void TTextView::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = createStandardContextMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

void TTextView::keyPressEvent(QKeyEvent* event) {
    const bool tab = event->key() == Qt::Key_Tab || event->key() == Qt::Key_Backtab;
    if (tab && (event->modifiers() & Qt::ControlModifier) != 0) {
        event->ignore(); // the tab widget's
        return;
    }
    if (tab && TabChangesFocus) {
        const bool back = event->key() == Qt::Key_Backtab || (event->modifiers() & Qt::ShiftModifier) != 0;
        // The component keeps Tab for itself; the widget's own focus chain is what is wanted.
        QWidget::focusNextPrevChild(!back); // NOLINT(bugprone-parent-virtual-call)
        return;
    }
    QsciScintilla::keyPressEvent(event);
}

QMimeData* TTextView::toMimeData(const QByteArray& text, bool rectangular) const {
    QMimeData* data = QsciScintilla::toMimeData(text, rectangular);
    data->setText(textFromBytes(view(text)));
    data->setData(BytesMimeType, text);
    return data;
}

QByteArray TTextView::fromMimeData(const QMimeData* source, bool& rectangular) const {
    if (source->hasFormat(BytesMimeType)) {
        rectangular = false;
        return source->data(BytesMimeType);
    }
    QByteArray fromComponent = QsciScintilla::fromMimeData(source, rectangular);
    if (!source->hasText())
        return fromComponent;
    const std::string bytes = bytesFromText(source->text());
    return {bytes.data(), static_cast<qsizetype>(bytes.size())};
}

bool TTextView::canInsertFromMimeData(const QMimeData* source) const {
    return source->hasFormat(BytesMimeType) || QsciScintilla::canInsertFromMimeData(source);
}
