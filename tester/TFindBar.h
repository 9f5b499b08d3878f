#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <QMetaObject>
#include <QPointer>
#include <QWidget>

#include "tester/TDocumentSearch.h"
#include "tester/TFindTarget.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QTimer;
class QToolButton;

/// A find bar for one text view or memo at a time: the line edit `eFind`, the number of the
/// current match ("3 of 17"), previous and next, match case, close. Matches in sight are
/// highlighted; the current one is the view's selection. In a large document looking
/// for the match and counting go on in steps while the window stays responsive.
class TFindBar final : public QWidget {
    Q_OBJECT

public:
    explicit TFindBar(QWidget* parent = nullptr);
    ~TFindBar() override;

    /// Shows the bar for `view` with the focus in `eFind` and its text selected. A short
    /// selection in the view becomes the text to find.
    void openFor(QWidget* view);
    /// Keeps the bar open but searches `view` from now on.
    void retarget(QWidget* view);
    void findNext();
    void findPrevious();
    void closeBar();

    [[nodiscard]] QWidget* view() const { return View; }
    [[nodiscard]] QString countText() const;
    /// Whether the match is still being looked for.
    [[nodiscard]] bool isSearching() const { return Search && Search->isSeeking(); }
    /// Whether the match has been looked for and the whole document counted.
    [[nodiscard]] bool isCounted() const;
    /// The start of the current match, if there is one.
    [[nodiscard]] std::optional<int> currentMatch() const { return Current; }

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void attach(QWidget* view);
    void detach();
    void searchFromAnchor();
    void step(bool forward);
    /// Looks for the match and then counts, for about `budget`; goes on later if need be.
    void work(std::chrono::milliseconds budget);
    void sought();
    void select(std::optional<int> match);
    void documentChanged();
    void scheduleHighlight();
    void highlightVisible();
    void updateCountText();
    [[nodiscard]] int patternLength() const;
    [[nodiscard]] bool viewSelectsCurrent() const;

    QLineEdit* Edit;
    QToolButton* PreviousButton;
    QToolButton* NextButton;
    QCheckBox* MatchCase;
    QLabel* Count;
    QToolButton* CloseButton;
    QTimer* WorkTimer;
    QTimer* HighlightTimer;
    QTimer* ChangeTimer;

    QPointer<QWidget> View;
    QPointer<QWidget> Viewport;
    // What the bar needs of View; used only while View lives.
    std::unique_ptr<TFindTarget> Target;
    std::vector<QMetaObject::Connection> ViewConnections;
    std::unique_ptr<TDocumentSearch> Search;
    std::optional<int> Current;
    // Whether the look under way was asked for by a step (else by typing).
    bool SeekIsStep = false;
    // Where typing searches from: where the view's selection was when the bar opened, or
    // the match last stepped to.
    int Anchor = 0;
};
