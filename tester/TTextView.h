#pragma once

#include <string>
#include <string_view>

#include <QPlainTextEdit>

class QLineEdit;
class QSyntaxHighlighter;

/// Texts of the window's controls as byte strings. Memos and views hold lines: setting
/// splits at CR LF, CR or LF; reading gives every line followed by CR LF. A control's
/// text ends at its first zero byte.
std::string textOf(const QLineEdit* edit);
void setTextOf(QLineEdit* edit, const std::string& text);
std::string textOf(const QPlainTextEdit* memo);
void setTextOf(QPlainTextEdit* memo, const std::string& text);

/// The request and response views: monospace, editable, no gutter, with highlighting of
/// the HTTP header block and XML that is left off for large texts.
class TTextView final : public QPlainTextEdit {
    Q_OBJECT

public:
    explicit TTextView(QWidget* parent = nullptr);
    ~TTextView() override;

    /// Replaces all lines with `text`.
    void setText(const std::string& text);
    /// Replaces all lines with `head` followed by `body`, without joining them first.
    void setText(std::string_view head, std::string_view body);
    /// Replaces all lines with the document text `text` (lines joined by LF).
    void setDocumentText(const QString& text);
    /// Every line followed by CR LF.
    [[nodiscard]] std::string text() const;
    /// Removes all lines.
    void clearLines();
    /// Whether the highlighter runs over the current text.
    [[nodiscard]] bool isHighlighting() const;

    /// Texts above this many characters are shown without highlighting: beyond it a full
    /// highlighting pass makes the window stall noticeably.
    static constexpr qsizetype HighlightLimit = qsizetype{512} * 1024;

private:
    QSyntaxHighlighter* Highlighter;
};
