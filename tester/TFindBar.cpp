/*
 * Runs an incremental search on the attached view and shows its progress. Typing, toggling match
 * case and stepping start a seek in Search; work() spends a time budget on that seek first and on
 * counting with what is left, and WorkTimer calls it again until both are done. A finished seek
 * goes through sought() to select(), which sets Current, selects the match through Target and
 * redraws the marks. Target and Search exist only between attach() and detach(), and Target may be
 * called only while View is non-null.
 */
#include "tester/TFindBar.h"

#include <algorithm>
#include <chrono>

#include <QCheckBox>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QToolButton>

namespace {

using namespace std::chrono_literals;

// Searching and counting in slices of this length keeps typing and scrolling smooth in a
// large text.
constexpr auto Slice = 15ms;
// A longer first slice: in a text of ordinary size the match is selected and counted at once.
constexpr auto FirstSlice = 40ms;
// More highlighted matches than fit on a screen only cost time.
constexpr size_t MaxHighlights = 2000;
// A selection longer than this, or over several lines, is not taken as the text to find.
constexpr int MaxPrefill = 200;

// TabFocus keeps a mouse click from taking the focus, so a user who clicks Next can go on typing
// in the edit.
QToolButton* toolButton(QWidget* parent, const char* name, const QString& text, const QString& tip) {
    auto* button = new QToolButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setText(text);
    button->setToolTip(tip);
    button->setFocusPolicy(Qt::TabFocus);
    button->setAutoRaise(true);
    return button;
}

// A selection over a line break is not taken as the text to find.
bool isOneLine(const QString& text) {
    // QTextCursor::selectedText() reports a line break between paragraphs as U+2029 rather than a
    // newline, so all three characters are tested.
    return !text.contains(QChar::ParagraphSeparator) && !text.contains(QLatin1Char('\n')) &&
           !text.contains(QLatin1Char('\r'));
}

} // namespace

// Each child is created with this as parent, so Qt deletes it with the bar. The creation order is
// also the tab order, and it matches the order in the layout.
TFindBar::TFindBar(QWidget* parent)
    : QWidget(parent), Edit(new QLineEdit(this)),
      PreviousButton(toolButton(this, "FindPrevious", tr("Previous"), tr("Previous match (Shift+F3)"))),
      NextButton(toolButton(this, "FindNext", tr("Next"), tr("Next match (F3, Return)"))),
      MatchCase(new QCheckBox(tr("Match case"), this)), Count(new QLabel(this)),
      CloseButton(toolButton(this, "FindClose", tr("Close"), tr("Close the find bar (Escape)"))),
      WorkTimer(new QTimer(this)), HighlightTimer(new QTimer(this)), ChangeTimer(new QTimer(this)) {
    setObjectName(QStringLiteral("FindBar"));
    Edit->setObjectName(QStringLiteral("eFind"));
    Edit->setPlaceholderText(tr("Find"));
    Edit->setClearButtonEnabled(true);
    Edit->installEventFilter(this);
    MatchCase->setObjectName(QStringLiteral("FindMatchCase"));
    Count->setObjectName(QStringLiteral("FindCount"));
    // Room for a long count is reserved so that the buttons beside it do not shift as the numbers
    // grow.
    Count->setMinimumWidth(
        Count->fontMetrics().horizontalAdvance(QStringLiteral("888888 of at least 888888")));

    auto* findLabel = new QLabel(tr("&Find:"), this);
    findLabel->setBuddy(Edit);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 2, 4, 2);
    layout->addWidget(findLabel);
    layout->addWidget(Edit, 1);
    layout->addWidget(PreviousButton);
    layout->addWidget(NextButton);
    layout->addWidget(MatchCase);
    layout->addWidget(Count);
    layout->addStretch();
    layout->addWidget(CloseButton);

    // A timer with interval 0 fires once pending events are handled. WorkTimer repeats until
    // work() stops it; the other two are single-shot, so several starts before they fire lead to
    // one run.
    WorkTimer->setInterval(0);
    HighlightTimer->setSingleShot(true);
    HighlightTimer->setInterval(0);
    ChangeTimer->setSingleShot(true);
    ChangeTimer->setInterval(0);
    connect(WorkTimer, &QTimer::timeout, this, [this] { work(Slice); });
    connect(HighlightTimer, &QTimer::timeout, this, &TFindBar::highlightVisible);
    connect(ChangeTimer, &QTimer::timeout, this, &TFindBar::documentChanged);
    connect(Edit, &QLineEdit::textChanged, this, &TFindBar::searchFromAnchor);
    connect(MatchCase, &QCheckBox::toggled, this, &TFindBar::searchFromAnchor);
    connect(PreviousButton, &QToolButton::clicked, this, &TFindBar::findPrevious);
    connect(NextButton, &QToolButton::clicked, this, &TFindBar::findNext);
    connect(CloseButton, &QToolButton::clicked, this, &TFindBar::closeBar);
    // An explicitly hidden child stays hidden when its parent is shown; only retarget() shows the
    // bar.
    hide();
}

TFindBar::~TFindBar() {
    // Timers, connections and marks must go while Target and the child widgets still exist.
    detach();
}

// Retargeting comes first because it creates the Target that the selection is read from. View
// stays null for a widget that makeFindTarget() does not support.
void TFindBar::openFor(QWidget* view) {
    retarget(view);
    if (!View)
        return;
    const QString selected = Target->selectedText();
    // The comparison ignores case so that a selected match such as "Foo" does not replace the
    // typed "foo". Where the text does differ, setText() emits textChanged, which runs
    // searchFromAnchor().
    if (!selected.isEmpty() && selected.size() <= MaxPrefill && isOneLine(selected) &&
        selected.compare(Edit->text(), Qt::CaseInsensitive) != 0)
        Edit->setText(selected); // searches
    Edit->setFocus(Qt::ShortcutFocusReason);
    Edit->selectAll();
}

void TFindBar::retarget(QWidget* view) {
    const bool wasVisible = isVisible();
    if (view != View) {
        attach(view);
        searchFromAnchor();
    } else if (!wasVisible && View) {
        // The same view is being reopened: its selection may have moved since the bar was closed,
        // so the anchor is read again.
        Anchor = Target->selectionStart();
        searchFromAnchor();
    }
    show();
}

void TFindBar::attach(QWidget* view) {
    // The old Target is still needed to clear its marks, so detaching precedes the assignment. For
    // an unsupported widget the bar is then left with no view at all.
    detach();
    Target = makeFindTarget(view);
    if (!Target)
        return;
    View = view;
    // Search keeps a reference to Target, so Target must outlive it.
    Search = std::make_unique<TDocumentSearch>(*Target);
    Anchor = Target->selectionStart();
    // Changes of the text come in bursts (a new response clears, then fills the view).
    ViewConnections = Target->watch(
        this, [this] { ChangeTimer->start(0); }, [this] { scheduleHighlight(); });
    Viewport = Target->viewport();
    Viewport->installEventFilter(this);
}

void TFindBar::detach() {
    for (const auto& connection : ViewConnections)
        disconnect(connection);
    ViewConnections.clear();
    WorkTimer->stop();
    HighlightTimer->stop();
    ChangeTimer->stop();
    if (Viewport)
        Viewport->removeEventFilter(this);
    // View turns null by itself when the widget is destroyed. Target then holds a dangling pointer
    // and must not be called, only deleted.
    if (View)
        Target->showMatches({}, 0);
    View = nullptr;
    Viewport = nullptr;
    // Search goes before the Target it refers to.
    Search.reset();
    Target.reset();
    Current.reset();
}

// The view stays attached, so findNext() and findPrevious() still work while the bar is hidden.
// ChangeTimer is left alone, so changes of the text still reset the count.
void TFindBar::closeBar() {
    WorkTimer->stop();
    HighlightTimer->stop();
    if (View) {
        Target->showMatches({}, 0);
        // The focus is moved before hide(), since Qt would otherwise choose the next widget itself
        // when the focused edit disappears.
        if (View->isVisible())
            View->setFocus(Qt::OtherFocusReason);
    }
    hide();
}

int TFindBar::patternLength() const {
    return View ? Target->patternLength() : 0;
}

// With Current at 40 and a pattern of length 3, the selection must be exactly 40 to 43. Once the
// user clicks elsewhere this is false, and step() starts from the view's cursor.
bool TFindBar::viewSelectsCurrent() const {
    if (!Current || !View)
        return false;
    return Target->selectionStart() == *Current && Target->selectionEnd() == *Current + patternLength();
}

// Anchor is not moved here, so each edit of the pattern searches from the same place. With Anchor
// 10, "a" may match at 12 and "ab" at 30; deleting the "b" leads back to 12.
void TFindBar::searchFromAnchor() {
    if (!View)
        return;
    Search->setPattern(Edit->text(), MatchCase->isChecked() ? Qt::CaseSensitive : Qt::CaseInsensitive);
    Current.reset();
    SeekIsStep = false;
    Search->startSeek(Anchor, true);
    work(FirstSlice);
}

void TFindBar::findNext() {
    step(true);
}

void TFindBar::findPrevious() {
    step(false);
}

void TFindBar::step(bool forward) {
    if (!View || Search->pattern().isEmpty())
        return;
    // From the current match while the view still selects it, else from the view's cursor.
    const bool onCurrent = viewSelectsCurrent();
    // A forward seek includes its origin, so it starts one past the current match; "aa" in "aaa"
    // is thus found at 0 and then at 1. A backward seek excludes its origin and needs no shift.
    const int origin = forward ? (onCurrent ? *Current + 1 : Target->cursorPosition())
                               : (onCurrent ? *Current : Target->selectionStart());
    SeekIsStep = true;
    Search->startSeek(origin, forward);
    work(FirstSlice);
}

void TFindBar::work(std::chrono::milliseconds budget) {
    if (!Search || !View)
        return;
    QElapsedTimer timer;
    timer.start();
    // sought() runs once per seek, in the slice that finishes it.
    if (Search->isSeeking() && Search->seekSome(budget))
        sought();
    // Counting gets the rest of the budget: a seek that took 25 of 40 ms leaves 15. The lower
    // bound of 0 covers a seek that overran.
    if (!Search->isSeeking())
        Search->countSome(std::max(budget - std::chrono::milliseconds(timer.elapsed()), 0ms));
    if (Search->isSeeking() || !Search->isCounted())
        WorkTimer->start();
    else
        WorkTimer->stop();
    updateCountText();
}

void TFindBar::sought() {
    const std::optional<int> match = Search->sought();
    if (match && SeekIsStep)
        Anchor = *match; // typing goes on from where stepping stopped
    // A failed step skips both branches, so neither the anchor nor the view's cursor moves; only
    // Current is cleared.
    if (!match && !SeekIsStep)
        Target->placeCursor(Anchor); // nothing to select: leave the view where typing started
    select(match);
}

void TFindBar::select(std::optional<int> match) {
    // Current is set before the redraw because highlightVisible() compares each match with it.
    Current = match;
    if (match)
        Target->select(*match, *match + patternLength());
    // Called directly because a match already in sight causes no scrolling, and so no scheduled
    // redraw.
    highlightVisible();
}

void TFindBar::documentChanged() {
    if (!View)
        return;
    if (Target->isFilling()) {
        // This start also sets the timer's interval to 50 ms, which is why the change callback in
        // attach() passes 0 explicitly.
        ChangeTimer->start(50); // counting a text that is still coming in is wasted
        return;
    }
    // The current match may be gone; the count starts again.
    Current.reset();
    // The text may have shrunk: an anchor of 5000 in a text that now ends at 300 becomes 300.
    Anchor = std::clamp(Anchor, 0, Target->end());
    Search->restartCount();
    work(FirstSlice);
    // work() redraws only when a seek finishes, so the marks are renewed here for the changed
    // text.
    highlightVisible();
}

bool TFindBar::isCounted() const {
    return Search && !Search->isSeeking() && Search->isCounted();
}

QString TFindBar::countText() const {
    return Count->text();
}

void TFindBar::updateCountText() {
    if (!Search || Search->pattern().isEmpty()) {
        Count->clear();
        return;
    }
    if (Search->isSeeking()) {
        Count->setText(tr("Searching..."));
        return;
    }
    const int total = Search->countedMatches();
    // A total of 0 is final only once the whole document is counted.
    if (Search->isCounted() && total == 0) {
        Count->setText(tr("No matches"));
        return;
    }
    const QString of = Search->isCounted() ? QString::number(total) : tr("at least %1").arg(total);
    // There is no ordinal until counting has passed the current match. The text then goes from "at
    // least 900 matches" to "3 of at least 900" and ends as "3 of 1200".
    const std::optional<int> ordinal = Current ? Search->ordinalOf(*Current) : std::nullopt;
    if (ordinal)
        Count->setText(tr("%1 of %2").arg(*ordinal).arg(of));
    else if (Search->isCounted())
        Count->setText(total == 1 ? tr("1 match") : tr("%1 matches").arg(total));
    else
        Count->setText(tr("%1 matches").arg(of));
}

void TFindBar::scheduleHighlight() {
    if (isVisible())
        HighlightTimer->start();
}

// With the bar hidden or the pattern empty, the list stays empty and showMatches() just removes
// the old marks.
void TFindBar::highlightVisible() {
    if (!View)
        return;
    std::vector<TShownMatch> shown;
    const int length = patternLength();
    if (length > 0 && isVisible()) {
        for (const auto& [from, to] : Target->rangesInSight(length)) {
            const bool more = Search->forEachMatch(from, to, [&](int position) {
                // The match is added before the limit is tested, so the 2000th is still shown; the
                // false result then ends the loop over the ranges too.
                shown.push_back({position, Current && *Current == position});
                return shown.size() < MaxHighlights;
            });
            if (!more)
                break;
        }
    }
    Target->showMatches(shown, length);
}

bool TFindBar::event(QEvent* event) {
    // While the bar has the focus, Escape is the bar's, not a window shortcut's.
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) {
            // Accepting the override makes Qt send the key as an ordinary key press, which reaches
            // keyPressEvent() when the focused child does not handle it.
            event->accept();
            return true;
        }
    }
    return QWidget::event(event);
}

void TFindBar::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        closeBar();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool TFindBar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == Edit && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            // Shift steps backwards. Returning true consumes the key, so it cannot also press a
            // dialog's default button.
            step((key->modifiers() & Qt::ShiftModifier) == 0);
            return true;
        }
    }
    // Compared by address: while the view is being destroyed its viewport still sends events,
    // and the view must not be touched then.
    if (event->type() == QEvent::Resize && Viewport && watched == Viewport)
        scheduleHighlight();
    return QWidget::eventFilter(watched, event);
}
