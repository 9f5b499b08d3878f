#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <QPlainTextEdit>

#include "Platform/packedbytes.h"
#include "tester/Qsci.h"

class QLineEdit;
class QMenu;

/// Texts of the window's controls as byte strings. Memos and views hold lines: setting
/// splits at CR LF, CR or LF; reading gives every line followed by CR LF. A control's
/// text ends at its first zero byte.
std::string textOf(const QLineEdit* edit);
void setTextOf(QLineEdit* edit, const std::string& text);
std::string textOf(const QPlainTextEdit* memo);
void setTextOf(QPlainTextEdit* memo, const std::string& text);

class TTextView;
std::string textOf(const TTextView* view);
void setTextOf(TTextView* view, const std::string& text);

/// The request and response views: monospace, editable, no gutter, with highlighting of
/// the HTTP header block and XML. The document is held as the bytes it was given (lines
/// ended by CR LF), laid out only where it is seen, so a body of any size shows at once.
class TTextView final : public QsciScintilla {
    Q_OBJECT
    Q_PROPERTY(QString plainText READ toPlainText WRITE setPlainText)
    Q_PROPERTY(bool readOnly READ isReadOnly WRITE setReadOnly)
    Q_PROPERTY(QString selectedText READ selectedText)

public:
    explicit TTextView(QWidget* parent = nullptr);
    ~TTextView() override;
    TTextView(const TTextView&) = delete;
    TTextView& operator=(const TTextView&) = delete;

    /// Runs between the slices of a large text while it goes into the view.
    using BetweenSlices = std::function<void()>;

    /// Replaces all lines with `text`.
    void setText(const std::string& text);
    void setText(const char* text) { setText(std::string(text)); }
    /// Replaces all lines with the lines of `text` (as setPlainText).
    void setText(const QString& text) override;
    /// Replaces all lines with `head` followed by `body`, without joining them first. A large
    /// text goes in slice by slice, `betweenSlices` running every few milliseconds meanwhile.
    void setText(std::string_view head, std::string_view body, const BetweenSlices& betweenSlices = {});
    /// The same with a body that may be packed: it is unpacked a slice at a time.
    void setText(std::string_view head, const TPackedBytes& body, const BetweenSlices& betweenSlices = {});
    /// Adds `text`, whose line breaks are CR LF already, at the end, read-only or not.
    void appendCrLfText(std::string_view text);
    /// Makes room for a document of `bytes`, so that appending up to it copies nothing.
    void reserve(size_t bytes);
    /// Every line followed by CR LF.
    [[nodiscard]] std::string text() const;
    /// Removes all lines.
    void clearLines();
    /// Whether a text is going in slice by slice just now.
    [[nodiscard]] bool isFilling() const { return Filling; }
    /// Stops styling the document in the background (styling what is shown goes on), for a
    /// view whose text is about to be replaced; the next text that goes in is styled again.
    void pauseIdleStyling();
    /// Styles the document in the background again.
    void resumeIdleStyling();

    /// The document's bytes where they lie; valid until the document changes. A text that was
    /// set reads here exactly as text() gives it, until it is edited.
    [[nodiscard]] std::string_view bytes() const;
    /// The lines joined by LF, as a plain text edit gives them (bytes that are not UTF-8 as
    /// in ByteText.h).
    [[nodiscard]] QString toPlainText() const;
    void setPlainText(const QString& text);
    [[nodiscard]] QString selectedText() const;

    [[nodiscard]] bool wordWrap() const;
    void setWordWrap(bool wrap);
    [[nodiscard]] bool lineNumbers() const { return LineNumbers; }
    void setLineNumbers(bool shown);
    [[nodiscard]] bool xmlFolding() const { return XmlFolding; }
    void setXmlFolding(bool on);
    /// Lexes the document as YAML instead of XML (an editor of suite files).
    void useYamlLexer();
    /// Tab and Shift+Tab move the focus on instead of indenting.
    void setTabChangesFocus(bool changes) { TabChangesFocus = changes; }

    /// The component's own entries (undo, copy, select all ...) and the view options.
    [[nodiscard]] QMenu* createStandardContextMenu();

    /// Bytes moved into the view at once while it fills.
    static constexpr size_t SliceBytes = size_t{1} << 20;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    /// A new palette brings the light or the dark colours.
    void changeEvent(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    [[nodiscard]] QMimeData* toMimeData(const QByteArray& text, bool rectangular) const override;
    [[nodiscard]] QByteArray fromMimeData(const QMimeData* source, bool& rectangular) const override;
    [[nodiscard]] bool canInsertFromMimeData(const QMimeData* source) const override;

private:
    using PieceWriter = std::function<void(std::string_view piece)>;
    /// Hands the pieces of a text to the writer, in order.
    using TextPieces = std::function<void(const PieceWriter& write)>;
    /// Replaces the document with `pieces`, which take `crLfBytes` (or less) once written.
    void replaceBytes(size_t crLfBytes, const TextPieces& pieces, const BetweenSlices& betweenSlices);
    /// Room for a document of `size` bytes; `betweenSlices` runs while it is made ready.
    void allocate(size_t size, const BetweenSlices& betweenSlices);
    void markHeaderBlock();
    void applyColours();
    void updateLineNumberWidth();
    void releaseWindowKeys();

    bool LineNumbers = false;
    bool XmlFolding = false;
    bool TabChangesFocus = false;
    bool Filling = false;
};
