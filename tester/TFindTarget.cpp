/*
 * Gives the find bar one interface over two kinds of view: makeFindTarget picks the target by the
 * widget's class, and the target answers in that view's own positions. The pattern is kept in the
 * target's matcher, so setPattern has to come before a search or a call of patternLength. To mark
 * matches, the ranges from rangesInSight are searched with forEachMatch, and the starts found go
 * to showMatches, which replaces the earlier marks. Both targets keep plain pointers to their
 * widget and may be used only while it lives.
 */
#include "tester/TFindTarget.h"

#include <algorithm>
#include <string_view>

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

#include "tester/ByteFinder.h"
#include "tester/TTextView.h"
#include "tester/ViewColours.h"

namespace {

// The find bar's backgrounds, light or dark as the control's palette.
QColor matchColour(const QWidget* control) {
    return viewColoursFor(control->palette()).match;
}

QColor currentColour(const QWidget* control) {
    return viewColoursFor(control->palette()).currentMatch;
}

// Merges the ranges found line by line down the viewport into rising, disjoint ranges.
void addRange(std::vector<std::pair<int, int>>& ranges, int left, int right) {
    // Only the last range is looked at, so the calls have to come with rising left ends. After (0,
    // 10), the range (8, 20) widens it to (0, 20), while (25, 30) starts a new one.
    if (!ranges.empty() && left <= ranges.back().second)
        ranges.back().second = std::max(ranges.back().second, right);
    else
        ranges.emplace_back(left, right);
}

// Searches through TTextDocumentMatches and marks with extra selections, which are painted over
// the view and leave the document's own formats and its undo history alone.
class TPlainTextTarget final : public TFindTarget {
public:
    // Matches is tied to the document the edit has now, while the cursors below are made from the
    // edit's document at each call. The two agree as long as the edit keeps its document.
    explicit TPlainTextTarget(QPlainTextEdit* edit) : Edit(edit), Matches(edit->document()) {}

    void setPattern(const QString& pattern, Qt::CaseSensitivity sensitivity) override {
        Matches.setPattern(pattern, sensitivity);
    }
    [[nodiscard]] int patternLength() const override { return Matches.patternLength(); }
    [[nodiscard]] int end() const override { return Matches.end(); }
    bool forEachMatch(int from, int to, const std::function<bool(int)>& onMatch) const override {
        return Matches.forEachMatch(from, to, onMatch);
    }

    [[nodiscard]] QWidget* widget() const override { return Edit; }
    [[nodiscard]] QWidget* viewport() const override { return Edit->viewport(); }
    [[nodiscard]] int selectionStart() const override { return Edit->textCursor().selectionStart(); }
    [[nodiscard]] int selectionEnd() const override { return Edit->textCursor().selectionEnd(); }
    [[nodiscard]] int cursorPosition() const override { return Edit->textCursor().position(); }
    // Qt puts U+2029 instead of a newline between the lines of a selection that spans several
    // blocks.
    [[nodiscard]] QString selectedText() const override { return Edit->textCursor().selectedText(); }

    void select(int from, int to) override {
        QTextCursor cursor(Edit->document());
        // The anchor goes to the start and the cursor to the end, so cursorPosition() gives the
        // end of the match afterwards.
        cursor.setPosition(from);
        cursor.setPosition(to, QTextCursor::KeepAnchor);
        Edit->setTextCursor(cursor); // scrolls it into sight
    }

    void placeCursor(int position) override {
        QTextCursor cursor = Edit->textCursor();
        // QTextCursor refuses a position outside the document; clamped, one that lies beyond a
        // shortened text goes to its end. Moving without KeepAnchor also drops the selection.
        cursor.setPosition(std::clamp(position, 0, end()));
        Edit->setTextCursor(cursor);
    }

    [[nodiscard]] std::vector<std::pair<int, int>> rangesInSight(int patternLength) const override {
        // Line by line (a line may be scrolled sideways).
        const QRect area = Edit->viewport()->rect();
        // Half a line at a time, so that no line falls between two probes. The lower bound of 1
        // keeps the loop moving when the halved spacing is 0.
        const int step = std::max(1, Edit->fontMetrics().lineSpacing() / 2);
        std::vector<std::pair<int, int>> ranges;
        // With rows 0 to 99 and a step of 8 the last probe is at 104, so a line cut off by the
        // lower edge is asked for too. With a pattern of 5 and position 100 first in sight, the
        // range starts at 96: a match there shows just its last character.
        for (int y = area.top(); y <= area.bottom() + step; y += step)
            addRange(ranges, Edit->cursorForPosition(QPoint(area.left(), y)).position() - patternLength + 1,
                     Edit->cursorForPosition(QPoint(area.right(), y)).position() + 1);
        return ranges;
    }

    void showMatches(const std::vector<TShownMatch>& matches, int length) override {
        QTextCharFormat plain;
        plain.setBackground(matchColour(Edit));
        QTextCharFormat current;
        current.setBackground(currentColour(Edit));
        QList<QTextEdit::ExtraSelection> selections;
        for (const TShownMatch& match : matches) {
            // Each mark holds its own cursor, which Qt moves along with edits, so the marks stay
            // with their text until the next call.
            QTextCursor cursor(Edit->document());
            cursor.setPosition(match.start);
            cursor.setPosition(match.start + length, QTextCursor::KeepAnchor);
            selections.append({cursor, match.current ? current : plain});
        }
        // Sets the list as a whole; with no matches it is empty and the marks are gone.
        Edit->setExtraSelections(selections);
    }

    [[nodiscard]] bool isFilling() const override { return false; }

    [[nodiscard]] std::vector<QMetaObject::Connection>
    watch(QObject* context, const std::function<void()>& changed,
          const std::function<void()>& moved) const override {
        // contentsChange also comes when only formatting changes, so `changed` must not take it as
        // proof of new text. Both scroll bars matter, since rangesInSight depends on the sideways
        // position as well.
        return {
            QObject::connect(Edit->document(), &QTextDocument::contentsChange, context, changed),
            QObject::connect(Edit->verticalScrollBar(), &QScrollBar::valueChanged, context, moved),
            QObject::connect(Edit->horizontalScrollBar(), &QScrollBar::valueChanged, context, moved),
        };
    }

private:
    QPlainTextEdit* Edit;
    TTextDocumentMatches Matches;
};

// The text view searches its bytes where they lie.
class TTextViewTarget final : public TFindTarget {
public:
    // The colours are set once, from the palette of this moment; a later palette takes effect only
    // with a new target. The plain text target reads them at each showMatches.
    explicit TTextViewTarget(TTextView* view) : View(view) {
        for (const auto& [indicator, colour] :
             {std::pair{MatchIndicator, matchColour(view)}, {CurrentIndicator, currentColour(view)}}) {
            send(QsciScintillaBase::SCI_INDICSETSTYLE, indicator, QsciScintillaBase::INDIC_FULLBOX);
            // Not through `send`, which passes numbers only: this overload takes a QColor and
            // converts it to the component's own colour format.
            View->SendScintilla(QsciScintillaBase::SCI_INDICSETFORE, static_cast<unsigned long>(indicator),
                                colour);
            // Opaque: the colour set's contrast holds for the colour as it is.
            send(QsciScintillaBase::SCI_INDICSETALPHA, indicator, 255);
            // Drawn beneath the text; an opaque box above it would hide the characters.
            send(QsciScintillaBase::SCI_INDICSETUNDER, indicator, 1);
        }
    }

    void setPattern(const QString& pattern, Qt::CaseSensitivity sensitivity) override {
        // The view is searched as bytes, so the pattern's length counts bytes too: "ü" has a
        // length of 2, not 1.
        const QByteArray bytes = pattern.toUtf8();
        Finder = TByteFinder(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())),
                             sensitivity == Qt::CaseSensitive);
    }
    [[nodiscard]] int patternLength() const override { return static_cast<int>(Finder.patternLength()); }
    [[nodiscard]] int end() const override { return ask(QsciScintillaBase::SCI_GETLENGTH); }

    bool forEachMatch(int from, int to, const std::function<bool(int)>& onMatch) const override {
        // As the component's own search, which ignores the case of ASCII letters only; the
        // pattern is UTF-8, so it matches only where a character starts.
        const std::string_view text = View->bytes();
        // Near the start of the text a range from rangesInSight can begin below 0, and -4 turned
        // into size_t would be a huge position; hence the lower bound before the cast.
        return Finder.forEachMatch(text, static_cast<size_t>(std::max(from, 0)),
                                   static_cast<size_t>(std::max(to, 0)),
                                   [&onMatch](size_t at) { return onMatch(static_cast<int>(at)); });
    }

    [[nodiscard]] QWidget* widget() const override { return View; }
    [[nodiscard]] QWidget* viewport() const override { return View->viewport(); }
    [[nodiscard]] int selectionStart() const override {
        return ask(QsciScintillaBase::SCI_GETSELECTIONSTART);
    }
    [[nodiscard]] int selectionEnd() const override { return ask(QsciScintillaBase::SCI_GETSELECTIONEND); }
    [[nodiscard]] int cursorPosition() const override { return ask(QsciScintillaBase::SCI_GETCURRENTPOS); }
    [[nodiscard]] QString selectedText() const override { return View->selectedText(); }

    void select(int from, int to) override {
        // Unfolds what hides the match, then scrolls the whole of it into sight.
        send(QsciScintillaBase::SCI_ENSUREVISIBLE, ask(QsciScintillaBase::SCI_LINEFROMPOSITION, from));
        // The message takes the caret first and the anchor second, so the caret ends up behind the
        // match, as in the plain text edit.
        send(QsciScintillaBase::SCI_SETSELECTION, to, from);
        // The second position has priority: if the match is too wide for the view, its start is
        // what stays in sight.
        send(QsciScintillaBase::SCI_SCROLLRANGE, to, from);
    }

    void placeCursor(int position) override {
        // SCI_GOTOPOS also drops the selection and scrolls the caret into sight.
        send(QsciScintillaBase::SCI_GOTOPOS, std::clamp(position, 0, end()));
    }

    [[nodiscard]] std::vector<std::pair<int, int>> rangesInSight(int patternLength) const override {
        const QRect area = View->viewport()->rect();
        const int step = std::max(1, ask(QsciScintillaBase::SCI_TEXTHEIGHT, 0) / 2);
        std::vector<std::pair<int, int>> ranges;
        // SCI_POSITIONFROMPOINT gives the closest position even for a point beyond a line's end or
        // below the text, so short lines need no special case. Probes that hit the same line twice
        // give equal ranges, which addRange joins.
        for (int y = area.top(); y <= area.bottom() + step; y += step)
            addRange(ranges,
                     ask(QsciScintillaBase::SCI_POSITIONFROMPOINT, area.left(), y) - patternLength + 1,
                     ask(QsciScintillaBase::SCI_POSITIONFROMPOINT, area.right(), y) + 1);
        return ranges;
    }

    void showMatches(const std::vector<TShownMatch>& matches, int length) override {
        // Indicators stay on the text until cleared, so both are wiped over the whole document
        // before any is filled. Clearing and filling act on the indicator made current just
        // before, so that message has to come first each time.
        const int last = end();
        for (const int indicator : {MatchIndicator, CurrentIndicator}) {
            send(QsciScintillaBase::SCI_SETINDICATORCURRENT, indicator);
            send(QsciScintillaBase::SCI_INDICATORCLEARRANGE, 0, last);
        }
        for (const TShownMatch& match : matches) {
            send(QsciScintillaBase::SCI_SETINDICATORCURRENT,
                 match.current ? CurrentIndicator : MatchIndicator);
            send(QsciScintillaBase::SCI_INDICATORFILLRANGE, match.start, length);
        }
    }

    [[nodiscard]] bool isFilling() const override { return View->isFilling(); }

    [[nodiscard]] std::vector<QMetaObject::Connection>
    watch(QObject* context, const std::function<void()>& changed,
          const std::function<void()>& moved) const override {
        return {
            QObject::connect(View, &QsciScintilla::textChanged, context, changed),
            QObject::connect(View->verticalScrollBar(), &QScrollBar::valueChanged, context, moved),
            QObject::connect(View->horizontalScrollBar(), &QScrollBar::valueChanged, context, moved),
        };
    }

    /// The indicators that mark the matches; the view's own use lower numbers.
    static constexpr int MatchIndicator = 12;
    static constexpr int CurrentIndicator = 13;

private:
    [[nodiscard]] int ask(unsigned int message, long wParam = 0, long lParam = 0) const {
        return static_cast<int>(View->SendScintilla(message, static_cast<unsigned long>(wParam), lParam));
    }
    // Const because it changes the widget, not this object.
    void send(unsigned int message, long wParam = 0, long lParam = 0) const {
        View->SendScintilla(message, static_cast<unsigned long>(wParam), lParam);
    }

    TTextView* View;
    TByteFinder Finder;
};

} // namespace

std::unique_ptr<TFindTarget> makeFindTarget(QWidget* view) {
    if (auto* textView = qobject_cast<TTextView*>(view))
        return std::make_unique<TTextViewTarget>(textView);
    // qobject_cast accepts derived classes too, so a widget built on QPlainTextEdit also gets this
    // target.
    if (auto* edit = qobject_cast<QPlainTextEdit*>(view))
        return std::make_unique<TPlainTextTarget>(edit);
    // A null `view` ends here as well, since qobject_cast gives null for null.
    return nullptr;
}
